#pragma once
// The pause between attempts at something that fails for a while and then passes: a
// request sent again, an accept tried again. Each pause doubles the one before, up to a
// ceiling, optionally lengthened by a random part so that many callers that failed
// together do not all come back at the same instant. The pauses themselves are waited
// on a Clock by the caller.

#include <chrono>
#include <cstdint>
#include <functional>

namespace zerva::core {

struct Backoff {
    using Duration = std::chrono::nanoseconds;
    // A whole number from 0 to `most`, both included, drawn at random.
    using Draw = std::function<std::uint64_t(std::uint64_t most)>;

    Duration first{0};              // the pause before the first retry
    Duration cap = Duration::max(); // no pause grows past this (the random part aside)
    unsigned jitter_percent = 0;    // the random part: up to this share of the pause
    Draw draw{};                    // none: a per-thread generator (not cryptographic)

    // The pause before retry `retry` (0: the first) without its random part: `first`
    // doubled `retry` times, at most `cap` (and at most the largest duration).
    Duration base(unsigned retry) const;
    // A random part for a pause of `pause`: 0 up to jitter_percent of it (rounded down).
    Duration jitter(Duration pause) const;
    // base(retry) and its random part.
    Duration pause(unsigned retry) const;

    // A draw from a generator of its own started at `seed`: the same seed gives the same
    // pauses. Safe to share between threads.
    static Draw seeded(std::uint64_t seed);
};

} // namespace zerva::core
