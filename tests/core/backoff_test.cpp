// The pauses between attempts: doubling from the first, held at the ceiling, never
// overflowing, and a random part within its share that a seed or a draw makes exact.

#include "core/backoff.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

namespace zerva::core {
namespace {

using namespace std::chrono_literals;
using D = Backoff::Duration;

std::vector<D> pauses(const Backoff& b, unsigned n) {
    std::vector<D> out;
    for (unsigned i = 0; i < n; ++i) out.push_back(b.pause(i));
    return out;
}

std::uint64_t most(std::uint64_t m) { return m; }
std::uint64_t least(std::uint64_t) { return 0; }

// g++ 12 at -O3 reports the destruction of the table's draws (std::function) as reading
// members never set: a false positive (the -O2 build does not see it).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
TEST(Backoff, PausesDoubleUpToTheCeilingWithTheirRandomPart) {
    const D big = D::max() / 3;
    struct Case {
        std::string name;
        Backoff backoff;
        std::vector<D> want;
    } cases[] = {
        {"doubling to a ceiling",
         {.first = 5ms, .cap = 1s},
         {5ms, 10ms, 20ms, 40ms, 80ms, 160ms, 320ms, 640ms, 1000ms, 1000ms, 1000ms}},
        {"no ceiling", {.first = 200ms}, {200ms, 400ms, 800ms}},
        {"the largest random part", {.first = 250ms, .jitter_percent = 50, .draw = most}, {375ms, 750ms, 1500ms, 3000ms}},
        {"no random part drawn", {.first = 250ms, .jitter_percent = 50, .draw = least}, {250ms, 500ms, 1000ms, 2000ms}},
        {"the random part rounds down", {.first = 3ns, .jitter_percent = 50, .draw = most}, {4ns, 9ns, 18ns}},
        {"a draw beyond the share is held to it", {.first = 10ns, .jitter_percent = 10, .draw = [](std::uint64_t) {
                                                        return std::uint64_t{1000};
                                                    }},
         {11ns, 22ns}},
        {"saturating at the largest duration", {.first = big}, {big, big * 2, D::max(), D::max()}},
        {"saturating with the random part", {.first = big, .jitter_percent = 50, .draw = most}, {big + big / 2, big * 3, D::max()}},
        {"a ceiling below the first pause", {.first = 2s, .cap = 1s}, {1s, 1s}},
        {"no pause", {}, {0ns, 0ns}},
        {"a negative first pause is none", {.first = -5ms, .jitter_percent = 50}, {0ns, 0ns}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(pauses(c.backoff, static_cast<unsigned>(c.want.size())), c.want) << c.name;
    }
    // Far past the ceiling the pause stays there (no overflow of the doubling).
    const Backoff capped{.first = 5ms, .cap = 1s};
    EXPECT_EQ(capped.pause(4'000'000'000u), 1s);
    const Backoff uncapped{.first = 1ns};
    EXPECT_EQ(uncapped.pause(4'000'000'000u), D::max());
}
#pragma GCC diagnostic pop

TEST(Backoff, TheRandomPartStaysWithinItsShareAndASeedRepeatsIt) {
    const Backoff free{.first = 1000ns, .jitter_percent = 50};
    for (int i = 0; i < 200; ++i) {
        const D p = free.pause(static_cast<unsigned>(i % 4));
        const D base = free.base(static_cast<unsigned>(i % 4));
        EXPECT_GE(p, base);
        EXPECT_LE(p, base + base / 2);
    }
    const Backoff all{.jitter_percent = 100};
    EXPECT_EQ(all.jitter(0ns), 0ns);
    const Backoff none{.jitter_percent = 0, .draw = most};
    EXPECT_EQ(none.jitter(1s), 0ns);

    // One seed, the same pauses; they vary within the share.
    const Backoff a{.first = 1s, .jitter_percent = 50, .draw = Backoff::seeded(7)};
    const Backoff b{.first = 1s, .jitter_percent = 50, .draw = Backoff::seeded(7)};
    const std::vector<D> from_a = pauses(a, 20);
    EXPECT_EQ(from_a, pauses(b, 20));
    std::vector<D> extras;
    for (unsigned i = 0; i < 20; ++i) extras.push_back(from_a[i] - a.base(i));
    EXPECT_NE(std::count(extras.begin(), extras.end(), extras[0]), 20) << "a random part that never changes";

    // A seeded draw is shared by the threads of a store.
    const Backoff shared{.first = 1ms, .jitter_percent = 50, .draw = Backoff::seeded(1)};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 1000; ++i) {
                const D p = shared.pause(0);
                EXPECT_TRUE(p >= 1ms && p <= 1500us);
            }
        });
    for (auto& t : threads) t.join();
}

} // namespace
} // namespace zerva::core
