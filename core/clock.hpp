#pragma once
// Time as an input. The code whose behaviour depends on how much time passes (limits,
// back-off, periodic work, deadlines) or on the date (expiries, stamps) reads the time
// and waits through a Clock, so that the same code runs on the machine's clocks in
// production and on a clock that is steered by hand where that behaviour is checked.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace zerva::core {

class Clock {
public:
    using TimePoint = std::chrono::steady_clock::time_point;
    using Duration = std::chrono::steady_clock::duration;
    using WallTime = std::chrono::system_clock::time_point;

    virtual ~Clock() = default;
    virtual TimePoint now() const = 0;
    // The date: the system clock, which may step; never used to measure how long.
    virtual WallTime wall_now() const;

    // A Timer starts a wait to `at` on this clock: the answer is the steady-clock instant
    // at which the wait may end by itself. The steady clock answers `at`; a steered clock
    // answers never and calls `wake` (from any thread, once) when its reading reaches
    // `at`, until `disarm` forgets the wait `id`.
    virtual TimePoint arm(std::uint64_t id, TimePoint at, std::function<void()> wake);
    virtual void disarm(std::uint64_t id);
    // Whether arm and disarm need to be called at all (the steady clock: no).
    virtual bool steered() const { return false; }
};

// The process's clock: the steady clock, and the system clock for the date.
const std::shared_ptr<Clock>& steady_clock();

// The wall reading as whole seconds, or nanoseconds, since 1970-01-01 UTC (negative
// before it); of the process's clock when a component was given none.
std::int64_t unix_seconds(const Clock& clock);
std::int64_t unix_nanos(const Clock& clock);
std::int64_t unix_seconds(const std::shared_ptr<Clock>& clock);

// `from` + `d`, or the clock's end when that cannot be represented.
Clock::TimePoint saturating_add(Clock::TimePoint from, Clock::Duration d);

// One wait at a time on a clock, like a steady timer: an expiry, waits on it, and
// cancellation. Used from one executor at a time (a strand or a single thread).
class Timer {
public:
    // `clock` none: the steady clock.
    explicit Timer(boost::asio::any_io_executor ex, std::shared_ptr<Clock> clock = nullptr);
    ~Timer();
    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;

    Clock& clock() const;
    Clock::TimePoint expiry() const;
    void expires_at(Clock::TimePoint at);
    void expires_after(Clock::Duration d);

    // True once the clock has reached the expiry; false when the wait was cancelled
    // (cancel(), or the awaiting task's cancellation, as when it loses a race).
    boost::asio::awaitable<bool> wait();
    // The same as a callback, called on the timer's executor.
    void async_wait(std::function<void(bool)> done);
    // Ends a pending wait with false.
    void cancel();

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

// Waits on `clock` until it reads `at` or later, or for `d`. False when cancelled.
boost::asio::awaitable<bool> sleep_until(std::shared_ptr<Clock> clock, Clock::TimePoint at);
boost::asio::awaitable<bool> sleep_for(std::shared_ptr<Clock> clock, Clock::Duration d);

} // namespace zerva::core
