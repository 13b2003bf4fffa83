#pragma once
// Figures beside a reference measured in the same run. Each run times our operation and
// the reference one right after the other, so that both see the same disk and the same
// load (the machine may be shared with other work); what is reported is the minimum (the
// least disturbed run) and the median of several runs, for each side and for the ratio
// of ours to the reference.
//
// Used from a Google Benchmark loop with manual time: one iteration is one run, its time
// is ours; the counters carry the rest:
//   ours_ms_min, ours_ms_median         our time
//   <ref>_ms_min, <ref>_ms_median       the reference's time
//   ratio_min, ratio_median             ours over the reference: min over min, median
//                                       over median (below 1: we are faster)
//   target                              the most the ratio should be
//   load_1m_median, load_1m_max         the machine's load average over the last minute,
//                                       read at the end of each run
// BENCH_RUNS sets the number of runs of every such benchmark.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

namespace zerva::bench {

// Seconds `f` takes.
template <class F>
double seconds_of(F&& f) {
    const auto t0 = std::chrono::steady_clock::now();
    std::forward<F>(f)();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Writes back what earlier work left dirty, so that neither side pays for the other's
// writes. Call it, untimed, before each timed side.
inline void settle() { ::sync(); }

// The number of runs: BENCH_RUNS when set to a positive number, else `fallback`.
inline int runs(int fallback) {
    if (const char* e = std::getenv("BENCH_RUNS"); e && *e) {
        const int n = std::atoi(e);
        if (n > 0) return n;
    }
    return fallback;
}

struct MinMedian {
    double min = 0;
    double median = 0;
};

inline MinMedian min_median(std::vector<double> v) {
    if (v.empty()) return {};
    std::sort(v.begin(), v.end());
    const std::size_t mid = v.size() / 2;
    return {v.front(), v.size() % 2 ? v[mid] : (v[mid - 1] + v[mid]) / 2};
}

class Comparison {
public:
    // `reference` names the reference in the counters ("git", "empty_repo", ...).
    Comparison(std::string reference, double target) : name_(std::move(reference)), target_(target) {}

    void add(double ours_seconds, double reference_seconds) {
        ours_.push_back(ours_seconds);
        reference_.push_back(reference_seconds);
        double load = 0;
        if (::getloadavg(&load, 1) == 1) load_.push_back(load);
    }

    void report(benchmark::State& state) const {
        const MinMedian ours = min_median(ours_), ref = min_median(reference_);
        state.counters["ours_ms_min"] = ours.min * 1e3;
        state.counters["ours_ms_median"] = ours.median * 1e3;
        state.counters[name_ + "_ms_min"] = ref.min * 1e3;
        state.counters[name_ + "_ms_median"] = ref.median * 1e3;
        state.counters["ratio_min"] = ref.min > 0 ? ours.min / ref.min : 0;
        state.counters["ratio_median"] = ref.median > 0 ? ours.median / ref.median : 0;
        state.counters["target"] = target_;
        if (!load_.empty()) {
            state.counters["load_1m_median"] = min_median(load_).median;
            state.counters["load_1m_max"] = *std::max_element(load_.begin(), load_.end());
        }
    }

private:
    std::string name_;
    std::vector<double> ours_, reference_, load_;
    double target_;
};

} // namespace zerva::bench
