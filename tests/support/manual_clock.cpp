/*
 * Keeps simulated time and a table of pending waits, both guarded by mu_. Code under test enters a
 * wait through arm, and advance moves the time, takes out the waits now due and calls their wakes.
 * Each change made by arm or disarm also wakes those who watch the number of waits, through
 * changed_ for threads and through watchers_ for tasks. Callbacks run with the mutex released, so
 * they may call back into the clock.
 */
#include "tests/support/manual_clock.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <vector>

namespace zerva::testing {

namespace asio = boost::asio;

ManualClock::TimePoint ManualClock::now() const {
    std::lock_guard lock(mu_);
    return now_;
}

ManualClock::WallTime ManualClock::wall_now() const {
    std::lock_guard lock(mu_);
    if (wall_) return *wall_;
    const WallTime real = std::chrono::system_clock::now();
    // Compares against the room left instead of adding first, so a huge lead gives the latest date
    // rather than an overflow.
    return ahead_ > WallTime::max() - real ? WallTime::max() : real + ahead_;
}

void ManualClock::set_wall(WallTime at) {
    std::lock_guard lock(mu_);
    wall_ = at;
}

// All due waits are taken out under the lock and woken after it is released. With waits at 5 s and
// 3 s from now, advance(10 s) wakes the 3 s one first, and both already see the time 10 s on.
void ManualClock::advance(Duration d) {
    std::vector<std::pair<TimePoint, std::function<void()>>> due;
    {
        std::lock_guard lock(mu_);
        const TimePoint before = now_;
        now_ = core::saturating_add(now_, d);
        // The date moves by the step really taken, which is shorter than d when now_ saturates.
        const Duration moved = now_ - before;
        if (!wall_) ahead_ = ahead_ > Duration::max() - moved ? Duration::max() : ahead_ + moved;
        else wall_ = *wall_ > WallTime::max() - moved ? WallTime::max() : *wall_ + moved;
        for (auto it = waits_.begin(); it != waits_.end();) {
            if (it->second.at <= now_) {
                due.emplace_back(it->second.at, std::move(it->second.wake));
                it = waits_.erase(it);
            } else {
                ++it;
            }
        }
    }
    // The map is ordered by id, not by time, hence the sort; waits with equal expiry keep their id
    // order.
    std::stable_sort(due.begin(), due.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (auto& [at, wake] : due) wake();
}

std::size_t ManualClock::sleepers() const {
    std::lock_guard lock(mu_);
    return waits_.size();
}

ManualClock::TimePoint ManualClock::next_expiry() const {
    std::lock_guard lock(mu_);
    TimePoint first = TimePoint::max();
    for (const auto& [id, wait] : waits_) first = std::min(first, wait.at);
    return first;
}

// The returned time is for the caller's steady timer: the minimum ends it at once, the maximum
// leaves the ending to wake. A wait already due is not recorded, so its wake is never called from
// here.
ManualClock::TimePoint ManualClock::arm(std::uint64_t id, TimePoint at, std::function<void()> wake) {
    std::unique_lock lock(mu_);
    if (at <= now_) return TimePoint::min(); // due already: the steady timer ends the wait at once
    waits_[id] = Wait{at, std::move(wake)};
    notify_watchers(lock);
    return TimePoint::max();
}

void ManualClock::disarm(std::uint64_t id) {
    std::unique_lock lock(mu_);
    if (waits_.erase(id)) notify_watchers(lock);
}

// Needs the lock held and returns with it released, so callers must not touch guarded state
// afterwards. Watchers are taken out and called once; a task that still sees too few waits
// registers again.
void ManualClock::notify_watchers(std::unique_lock<std::mutex>& lock) {
    auto watchers = std::move(watchers_);
    watchers_.clear();
    lock.unlock();
    changed_.notify_all();
    for (auto& [id, w] : watchers) w();
}

core::Task<void> ManualClock::until_sleepers(std::size_t n) {
    auto ex = co_await asio::this_coro::executor;
    for (;;) {
        auto poke = std::make_shared<asio::steady_timer>(ex, asio::steady_timer::time_point::max());
        std::uint64_t id = 0;
        {
            // The count is checked and the watcher added under one lock, so a wait armed in
            // between cannot be missed.
            std::lock_guard lock(mu_);
            if (waits_.size() >= n) co_return;
            id = ++next_watcher_;
            watchers_[id] = [poke] { asio::post(poke->get_executor(), [poke] { poke->cancel(); }); };
        }
        // A task cancelled here (or whose runtime ends) leaves no watcher behind to post
        // to an executor that may be gone.
        struct Forget {
            ManualClock* clock;
            std::uint64_t id;
            ~Forget() {
                std::lock_guard lock(clock->mu_);
                clock->watchers_.erase(id);
            }
        } forget{this, id};
        co_await poke->async_wait(asio::as_tuple(asio::use_awaitable));
    }
}

// Pauses are measured from the current simulated time. Two waits pending at 2 s and 5 s are noted
// as 2 s and 3 s, because the first advance has already used up 2 s of the second.
core::Task<void> ManualClock::follow(std::vector<Duration>& waits) {
    for (;;) {
        co_await until_sleepers(1);
        if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) co_return;
        const TimePoint at = next_expiry();
        if (at == TimePoint::max()) continue; // gone again before it could be ended
        const Duration d = at - now();
        waits.push_back(d);
        advance(d);
    }
}

// The count is tested again under the mutex after each wake, so a spurious wake does no harm.
bool ManualClock::wait_sleepers(std::size_t n, std::chrono::seconds limit) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, limit, [&] { return waits_.size() >= n; });
}

} // namespace zerva::testing
