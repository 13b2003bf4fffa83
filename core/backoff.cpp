/*
 * Computes a retry's wait by capped doubling, then adds a random share of the capped result, drawn
 * from the caller's source or else a per-thread generator.
 */
#include "core/backoff.hpp"

#include <algorithm>
#include <memory>
#include <mutex>
#include <random>

namespace zerva::core {

namespace {

std::uint64_t uniform(std::mt19937_64& rng, std::uint64_t most) {
    return std::uniform_int_distribution<std::uint64_t>(0, most)(rng);
}

std::uint64_t thread_draw(std::uint64_t most) {
    // Seeded once, at a thread's first draw; being unshared, it needs no lock.
    thread_local std::mt19937_64 rng{std::random_device{}()};
    return uniform(rng, most);
}

} // namespace

Backoff::Duration Backoff::base(unsigned retry) const {
    Duration d = std::max(first, Duration::zero());
    // Stops at the cap, so a huge `retry` stays cheap: first 100, cap 1000, retry 5 goes 200, 400,
    // 800, 1600, then is cut to 1000.
    for (unsigned i = 0; i < retry && d > Duration::zero() && d < cap; ++i) d = d > Duration::max() / 2 ? Duration::max() : d * 2;
    return std::min(d, cap);
}

Backoff::Duration Backoff::jitter(Duration pause) const {
    if (jitter_percent == 0 || pause <= Duration::zero()) return Duration::zero();
    const auto n = static_cast<std::uint64_t>(pause.count());
    const unsigned pct = std::min(jitter_percent, 100u);
    // n·pct/100 without overflow; for 50 exactly n/2.
    const std::uint64_t most = n / 100 * pct + n % 100 * pct / 100;
    const std::uint64_t extra = draw ? std::min(draw(most), most) : thread_draw(most);
    return Duration(static_cast<Duration::rep>(extra));
}

Backoff::Duration Backoff::pause(unsigned retry) const {
    const Duration b = base(retry);
    const Duration extra = jitter(b);
    // Compared before adding, since signed overflow is undefined.
    return b > Duration::max() - extra ? Duration::max() : b + extra;
}

Backoff::Draw Backoff::seeded(std::uint64_t seed) {
    struct Seeded {
        std::mutex mu;
        std::mt19937_64 rng;
    };
    auto state = std::make_shared<Seeded>();
    state->rng.seed(seed);
    // Copies of the returned function share one state, hence one sequence, and the lock serialises
    // its advance.
    return [state](std::uint64_t most) {
        std::lock_guard lock(state->mu);
        return uniform(state->rng, most);
    };
}

} // namespace zerva::core
