// Timers on the steady clock and on a clock the test steers: a wait ends exactly when the
// clock reaches its expiry, at once when that has passed, and with false when cancelled
// or when it loses a race (and then no longer waits on the clock).

#include "core/clock.hpp"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <optional>

#include "tests/support/async.hpp"
#include "tests/support/manual_clock.hpp"

namespace zerva::core {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

TEST(Clock, AWaitEndsWhenTheSteeredClockReachesItsExpiry) {
    auto clock = testing::ManualClock::create();
    auto steer = [&]() -> Task<void> {
        auto ex = co_await asio::this_coro::executor;
        Timer timer(ex, clock);
        const auto start = clock->now();

        timer.expires_after(100ms);
        auto waited = [&]() -> Task<bool> { co_return co_await timer.wait(); };
        auto advance = [&]() -> Task<void> {
            co_await clock->until_sleepers(1);
            clock->advance(99ms);
            EXPECT_EQ(clock->sleepers(), 1u); // not yet
            clock->advance(1ms);
        };
        auto both = co_await (waited() && advance());
        EXPECT_TRUE(both);
        EXPECT_EQ(clock->now(), start + 100ms);
        EXPECT_EQ(clock->sleepers(), 0u);

        // An expiry that has passed ends the wait without the clock moving.
        timer.expires_at(start);
        EXPECT_TRUE(co_await timer.wait());

        // Cancelled: false, and the clock is free of it.
        timer.expires_after(1h);
        auto cancel = [&]() -> Task<void> {
            co_await clock->until_sleepers(1);
            timer.cancel();
        };
        auto cancelled = co_await (waited() && cancel());
        EXPECT_FALSE(cancelled);
        EXPECT_EQ(clock->sleepers(), 0u);

        // A race: the earlier wait wins, the later one is dropped from the clock.
        auto race = [&]() -> Task<std::size_t> {
            auto outcome = co_await (sleep_for(clock, 10ms) || sleep_for(clock, 20ms));
            co_return outcome.index();
        };
        auto step = [&]() -> Task<void> {
            co_await clock->until_sleepers(2);
            clock->advance(10ms);
        };
        auto winner = co_await (race() && step());
        EXPECT_EQ(winner, 0u);
        EXPECT_EQ(clock->sleepers(), 0u);
        EXPECT_EQ(clock->next_expiry(), Clock::TimePoint::max());
    };
    testing::run(steer(), 1);
}

TEST(Clock, ATimerSetAgainKeepsItsNewWaitOnTheSteeredClock) {
    // The end of the replaced wait is delivered after the new wait has started; it must
    // leave the new one on the clock, else that one sleeps for ever.
    auto clock = testing::ManualClock::create();
    auto steer = [&]() -> Task<void> {
        auto ex = co_await asio::this_coro::executor;
        Timer timer(ex, clock);
        auto settle = [&](const std::optional<bool>& until) -> Task<void> {
            for (int i = 0; i < 100 && !until; ++i) co_await asio::post(ex, asio::use_awaitable);
        };
        struct Case {
            bool first_due; // the replaced wait had reached its expiry, its end not yet delivered
        };
        for (const Case c : {Case{false}, Case{true}}) {
            std::optional<bool> first, second;
            timer.expires_after(c.first_due ? 5ms : 1h);
            timer.async_wait([&](bool came) { first = came; });
            if (c.first_due) clock->advance(5ms);
            timer.expires_after(10ms);
            timer.async_wait([&](bool came) { second = came; });
            co_await settle(first);
            EXPECT_EQ(first, std::optional<bool>(false)) << c.first_due;
            EXPECT_EQ(clock->sleepers(), 1u) << c.first_due;
            clock->advance(9ms);
            EXPECT_FALSE(second) << c.first_due;
            clock->advance(1ms);
            co_await settle(second);
            EXPECT_EQ(second, std::optional<bool>(true)) << c.first_due;
            EXPECT_EQ(clock->sleepers(), 0u);
        }
    };
    testing::run(steer(), 1);
}

TEST(Clock, TheSteadyClockSleepsAndSaturates) {
    EXPECT_TRUE(testing::run(sleep_for(steady_clock(), 1ms), 1));
    const auto now = steady_clock()->now();
    EXPECT_EQ(saturating_add(now, Clock::Duration::max()), Clock::TimePoint::max());
    EXPECT_EQ(saturating_add(now, -1s), now);
    EXPECT_EQ(saturating_add(now, 1s), now + 1s);
}

TEST(Clock, TheDateMovesWithTheSteeredTimeAndStepsAlone) {
    auto clock = testing::ManualClock::create();
    // Not set: the system's date, ahead by the steered time.
    const auto real = std::chrono::system_clock::now();
    clock->advance(1h);
    const auto ahead = clock->wall_now();
    EXPECT_GE(ahead, real + 1h);
    EXPECT_LE(ahead, std::chrono::system_clock::now() + 1h);

    const auto epoch_plus = Clock::WallTime{} + 1'700'000'000s + 250ms;
    clock->set_wall(epoch_plus);
    const auto steady = clock->now();
    EXPECT_EQ(unix_seconds(*clock), 1'700'000'000);
    EXPECT_EQ(unix_nanos(*clock), 1'700'000'000'250'000'000);

    clock->advance(1750ms);
    EXPECT_EQ(clock->wall_now(), epoch_plus + 1750ms);
    EXPECT_EQ(unix_seconds(*clock), 1'700'000'002);

    // A step back of the date leaves the steady time alone.
    clock->set_wall(Clock::WallTime{} - 1500ms);
    EXPECT_EQ(clock->now(), steady + 1750ms);
    EXPECT_EQ(clock->wall_now(), Clock::WallTime{} - 1500ms);
    EXPECT_EQ(unix_seconds(*clock), -2);
    EXPECT_EQ(unix_nanos(*clock), -1'500'000'000);

    // The process's clock reads the system's date.
    const auto before = std::chrono::system_clock::now();
    const auto read = steady_clock()->wall_now();
    EXPECT_LE(before, read);
    EXPECT_LE(read, std::chrono::system_clock::now());
}

} // namespace
} // namespace zerva::core
