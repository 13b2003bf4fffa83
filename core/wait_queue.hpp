#pragma once
// A line of tasks waiting to be handed something: a lock, a permit, a pool's admission.
// The owner decides, under a lock of its own that guards the line too, when the longest
// waiter is served and with what; each owner keeps its own policy (how many may hold,
// which of several lines goes first) on top.
//
// What is handed over is never lost. A waiter whose wait is cancelled while it is in the
// line leaves it, served with nothing; one cancelled once served still takes its value;
// one whose task is dropped after it was served destroys its value, so a value that gives
// itself back as it goes (a guard, a permit) passes on to the next. The wake-up goes
// through an Event, whose wait Asio cancels through the task's cancellation slot and
// whose runtime, as it ends, drops the waiting task, so that it leaves the line.

#include <boost/asio/any_io_executor.hpp>

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

#include "core/event.hpp"
#include "core/runtime.hpp"

namespace zerva::core {

template <class T, class Note = std::monostate>
class WaitQueue {
    struct Entry {
        explicit Entry(asio::any_io_executor ex) : wake(std::move(ex)) {}
        Event wake;
        // All below is guarded by the owner's lock, `mu` once the waiter joined a line.
        std::mutex* mu = nullptr;
        WaitQueue* line = nullptr; // while it waits in one
        Note note{};
        std::move_only_function<void()> on_leave;
        std::optional<T> value; // once served
    };

public:
    // One task's place in a line. Made outside the owner's lock (making its event takes a
    // lock that every channel of the process shares), placed in the line under it.
    class Waiter {
    public:
        explicit Waiter(asio::any_io_executor ex) : entry_(std::make_shared<Entry>(std::move(ex))) {}
        Waiter(const Waiter&) = delete;
        Waiter& operator=(const Waiter&) = delete;
        // A waiter dropped in the line leaves it; one dropped once served destroys its
        // value here, outside the owner's lock (giving it back may take that lock).
        ~Waiter() { std::optional<T> dropped = leave(); }

        // The value it was served with; none when the wait was cancelled first.
        Task<std::optional<T>> wait() {
            (void)co_await entry_->wake.wait();
            co_return leave();
        }

    private:
        friend class WaitQueue;
        // Takes the value once served, else leaves the line.
        std::optional<T> leave() {
            Entry& e = *entry_;
            if (!e.mu) return std::nullopt;
            std::lock_guard lock(*e.mu);
            e.mu = nullptr;
            if (!e.line) return std::exchange(e.value, std::nullopt);
            // The line may go with the owner's `on_leave`: it is not touched after.
            std::erase(e.line->waiters_, entry_);
            e.line = nullptr;
            if (e.on_leave) e.on_leave();
            return std::nullopt;
        }
        std::shared_ptr<Entry> entry_;
    };

    // A served waiter, woken when this goes (or at `wake()`): the owner lets it go after
    // its own lock, as waking another thread takes a system call that others would wait
    // out for the lock.
    class Wake {
    public:
        Wake() = default;
        Wake(Wake&&) noexcept = default;
        // The one it held before wakes as `other` goes.
        Wake& operator=(Wake other) noexcept {
            entry_.swap(other.entry_);
            return *this;
        }
        ~Wake() { wake(); }
        void wake() noexcept {
            if (auto entry = std::move(entry_)) entry->wake.signal();
        }

    private:
        friend class WaitQueue;
        explicit Wake(std::shared_ptr<Entry> entry) : entry_(std::move(entry)) {}
        std::shared_ptr<Entry> entry_;
    };

    // `mu` is the owner's lock: every call below but take() is made holding it.
    explicit WaitQueue(std::mutex& mu) : mu_(&mu) {}
    WaitQueue(const WaitQueue&) = delete;
    WaitQueue& operator=(const WaitQueue&) = delete;

    bool empty() const { return waiters_.empty(); }
    // The longest waiter's note, which the owner may change.
    Note& front() { return waiters_.front()->note; }

    // Places `waiter` at the back. `on_leave` runs, under the owner's lock, if it leaves
    // the line unserved (cancelled or dropped).
    void push(Waiter& waiter, Note note = {}, std::move_only_function<void()> on_leave = {}) {
        Entry& e = *waiter.entry_;
        e.mu = mu_;
        e.line = this;
        e.note = std::move(note);
        e.on_leave = std::move(on_leave);
        waiters_.push_back(waiter.entry_);
    }

    // Serves the longest waiter with `value`.
    [[nodiscard]] Wake serve_front(T value) {
        auto entry = std::move(waiters_.front());
        waiters_.pop_front();
        entry->line = nullptr;
        entry->value.emplace(std::move(value));
        return Wake(std::move(entry));
    }

    // Takes a value (not holding the owner's lock): at once when `now()`, run under the
    // owner's lock `mu`, gives one (an std::optional<T>), else by waiting in the line that
    // `join(waiter)`, run under the same lock, places the task in. None when cancelled.
    template <class Now, class Join>
    static Task<std::optional<T>> take(std::mutex& mu, asio::any_io_executor ex, Now now, Join join) {
        {
            std::lock_guard lock(mu);
            if (auto value = now()) co_return value;
        }
        Waiter waiter(std::move(ex));
        {
            std::lock_guard lock(mu);
            if (auto value = now()) co_return value;
            join(waiter);
        }
        co_return co_await waiter.wait();
    }
    // The same, waiting at the back of this line.
    template <class Now>
    Task<std::optional<T>> take(asio::any_io_executor ex, Now now) {
        auto join = [this](Waiter& waiter) { push(waiter); };
        return take(*mu_, std::move(ex), std::move(now), join);
    }

private:
    std::mutex* mu_;
    std::deque<std::shared_ptr<Entry>> waiters_;
};

} // namespace zerva::core
