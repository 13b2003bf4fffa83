#pragma once
// A clock the test moves by hand. Code under test that waits on it wakes only when the
// test advances the clock past its expiry, so limits, back-off and schedules are checked
// as exact counts on simulated time, however busy the machine is. Its date is the system
// clock's, ahead by as much as the clock was moved on, so that it agrees with real peers;
// or, once set by hand, exactly what was set, moved on with the clock.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "core/clock.hpp"
#include "core/runtime.hpp"

namespace zerva::testing {

class ManualClock final : public core::Clock {
public:
    static std::shared_ptr<ManualClock> create() { return std::make_shared<ManualClock>(); }

    TimePoint now() const override;
    WallTime wall_now() const override;
    // Moves the time (and the date with it) on and wakes every wait that is then due,
    // earliest first.
    void advance(Duration d);
    // Sets the date alone, as a system clock that steps, and from then on holds it but for
    // advance(); the waits are left as they are.
    void set_wall(WallTime at);
    // Waits pending on the clock now.
    std::size_t sleepers() const;
    // The earliest pending expiry (max when nothing waits).
    TimePoint next_expiry() const;

    // Until at least `n` waits are pending: from a task (the wake travels through the
    // task's executor), or from a thread that is not the runtime's, up to `limit` of real
    // time (false when it ran out: a generous bound against a hang, not a measurement).
    core::Task<void> until_sleepers(std::size_t n);
    bool wait_sleepers(std::size_t n, std::chrono::seconds limit = std::chrono::seconds(60));
    // From a task raced against the work that waits (`||`): ends each wait as it comes by
    // moving the clock to its expiry, and notes in `waits` how long each was, until
    // cancelled. The pauses a retry loop took, exactly.
    core::Task<void> follow(std::vector<Duration>& waits);

    TimePoint arm(std::uint64_t id, TimePoint at, std::function<void()> wake) override;
    void disarm(std::uint64_t id) override;
    bool steered() const override { return true; }

private:
    struct Wait {
        TimePoint at;
        std::function<void()> wake;
    };
    void notify_watchers(std::unique_lock<std::mutex>& lock);

    mutable std::mutex mu_;
    std::condition_variable changed_;
    TimePoint now_ = TimePoint{} + std::chrono::hours(24);
    std::optional<WallTime> wall_; // set by hand
    Duration ahead_{};             // of the system clock, while the date is not set
    std::map<std::uint64_t, Wait> waits_;
    std::map<std::uint64_t, std::function<void()>> watchers_; // tasks in until_sleepers
    std::uint64_t next_watcher_ = 0;
};

} // namespace zerva::testing
