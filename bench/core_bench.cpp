/*
 * Times the core hashing, tree encoding, tree checking and text escaping routines on inputs made
 * in memory from fixed values, so that runs can be compared. The large hashing benchmarks share
 * one lazily built 64 MiB buffer, fetched before each timed loop, and so hash the same bytes. The
 * two tree benchmarks share make_tree in the same way. The run of the external tool sets its own
 * time, which leaves writing its input file out of the figure.
 */
#include <benchmark/benchmark.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "core/check.hpp"
#include "core/jsontext.hpp"
#include "core/quote.hpp"
#include "core/sha256.hpp"

namespace {

using namespace zerva::core;

constexpr size_t k64MiB = 64u << 20;

// The static is filled on the first call and returned by reference afterwards. Call it before the
// timed loop, or the first pass also pays for the fill.
const std::string& big_buffer() {
    static const std::string data = [] {
        std::string s(k64MiB, '\0');
        // The seed must not be zero: these shifts and xors would keep a zero state at zero and
        // fill the buffer with one repeated byte.
        uint64_t x = 0x9E3779B97F4A7C15ull;
        for (size_t i = 0; i < s.size(); ++i) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            s[i] = static_cast<char>(x);
        }
        return s;
    }();
    return data;
}

void BM_Sha256Hex64MiB(benchmark::State& state) {
    const std::string& data = big_buffer();
    for (auto _ : state) benchmark::DoNotOptimize(sha256_hex(data));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_Sha256Hex64MiB)->Unit(benchmark::kMillisecond);

// The same 64 MiB through Sha256::update in 64 KiB pieces, as streamed uploads hash.
void BM_Sha256Streaming64MiB(benchmark::State& state) {
    const std::string& data = big_buffer();
    for (auto _ : state) {
        Sha256 h;
        // 67,108,864 / 65,536 gives exactly 1024 updates. With another size, substr would clip the
        // last piece.
        for (size_t at = 0; at < data.size(); at += 65536) h.update(std::string_view(data).substr(at, 65536));
        benchmark::DoNotOptimize(h.hex_digest());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_Sha256Streaming64MiB)->Unit(benchmark::kMillisecond);

// The reference: the system's sha256sum over the same bytes, from a file in the page
// cache (the figure to compare BM_Sha256Hex64MiB with; process start is included).
void BM_Sha256sumTool64MiB(benchmark::State& state) {
    const char* tmp = std::getenv("TMPDIR");
    const std::string path = std::string(tmp && *tmp ? tmp : "/tmp") + "/zerva-bench-64mib.bin";
    {
        // The inner scope closes the stream, flushing its buffer before a child process opens the
        // file.
        std::ofstream out(path, std::ios::binary);
        out.write(big_buffer().data(), static_cast<std::streamsize>(big_buffer().size()));
    }
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        pid_t pid = fork();
        if (pid == 0) {
            freopen("/dev/null", "w", stdout);
            execlp("sha256sum", "sha256sum", path.c_str(), static_cast<char*>(nullptr));
            // Reached only if execlp fails. _exit skips the exit handlers and stdio buffers
            // inherited from the parent, and 127 makes the parent report the failure.
            _exit(127);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        const auto end = std::chrono::steady_clock::now();
        // A failed child gives no usable time. Leaving by break still reaches the removal of the
        // file.
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            state.SkipWithError("sha256sum failed");
            break;
        }
        state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    }
    std::remove(path.c_str());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * k64MiB));
}
BENCHMARK(BM_Sha256sumTool64MiB)->UseManualTime()->Unit(benchmark::kMillisecond);

// Short inputs: ids of small blobs and manifests.
void BM_Sha256Hex200B(benchmark::State& state) {
    const std::string data(200, 'x');
    for (auto _ : state) benchmark::DoNotOptimize(sha256_hex(data));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_Sha256Hex200B);

// Each k is distinct, so no path repeats. For n = 5000 the first entry has k = 5000: path
// src/module53/component_5000.tsx, number 655000, and false, since 5000 % 7 is 2.
std::vector<TreeEntry> make_tree(size_t n) {
    std::vector<TreeEntry> tree;
    tree.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        // Paths of realistic length, given in reverse order so the sort has work to do.
        const size_t k = n - i;
        tree.push_back({"src/module" + std::to_string(k % 97) + "/component_" + std::to_string(k) + ".tsx",
                        sha256_hex(std::to_string(k)), static_cast<int64_t>(k * 131), k % 7 == 0});
    }
    return tree;
}

void BM_EncodeTreeJson5000(benchmark::State& state) {
    const auto tree = make_tree(5000);
    size_t bytes = 0;
    for (auto _ : state) {
        auto enc = encode_tree_json(tree);
        bytes = enc.json.size();
        benchmark::DoNotOptimize(enc);
    }
    state.counters["json_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_EncodeTreeJson5000)->Unit(benchmark::kMicrosecond);

void BM_CheckTree5000(benchmark::State& state) {
    const auto tree = make_tree(5000);
    for (auto _ : state) {
        // A fresh copy keeps any change to the argument out of the next pass. Its cost is part of
        // the measured time.
        auto copy = tree;
        benchmark::DoNotOptimize(check_tree(copy));
    }
}
BENCHMARK(BM_CheckTree5000)->Unit(benchmark::kMicrosecond);

void BM_JsonEscapeMessage(benchmark::State& state) {
    std::string msg;
    for (int i = 0; i < 200; ++i) msg += "Fix the \"parser\" <edge> case\tand déjà vu\n";
    std::string out;
    for (auto _ : state) {
        // Emptying the string rather than making a new one lets later passes reuse its storage, so
        // growth weighs mainly on the first.
        out.clear();
        append_json_escaped(out, msg, true);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * msg.size()));
}
BENCHMARK(BM_JsonEscapeMessage);

void BM_QuoteText(benchmark::State& state) {
    const std::string text = "src/components/Button name with blanks\tand ünïcödé.tsx";
    for (auto _ : state) benchmark::DoNotOptimize(quote_text(text));
}
BENCHMARK(BM_QuoteText);

} // namespace
