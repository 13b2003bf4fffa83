#pragma once
// The asynchronous lock of one mirror: one holder at a time, waiters served in the order
// they came, and a waiter that is dropped (its task cancelled by a deadline or a client
// that went away) leaves the queue without taking the lock. Waiting suspends the task,
// never a thread, and the lock may be taken on one thread and released on another.

#include <memory>
#include <utility>

#include "core/runtime.hpp"

namespace zerva::proxy {

class AsyncMutex {
    struct State;

public:
    AsyncMutex();
    AsyncMutex(const AsyncMutex&) = delete;
    AsyncMutex& operator=(const AsyncMutex&) = delete;

    // Holds the lock until it is dropped.
    class Guard {
    public:
        Guard(Guard&& other) noexcept : state_(std::move(other.state_)) {}
        Guard& operator=(Guard&&) = delete;
        Guard(const Guard&) = delete;
        ~Guard();

    private:
        friend class AsyncMutex;
        explicit Guard(std::shared_ptr<State> state) : state_(std::move(state)) {}
        std::shared_ptr<State> state_;
    };

    // Waits for the lock. A cancelled wait ends the awaiting task as cancellation does
    // (Asio's operation_aborted), and the lock goes to the next waiter.
    core::Task<Guard> lock();

private:
    std::shared_ptr<State> state_;
};

// A value that only the holder of its lock may touch.
template <class T>
class AsyncLock {
public:
    class Guard {
    public:
        T& operator*() const { return *value_; }
        T* operator->() const { return value_; }

    private:
        friend class AsyncLock;
        Guard(AsyncMutex::Guard held, T* value) : held_(std::move(held)), value_(value) {}
        AsyncMutex::Guard held_;
        T* value_;
    };

    core::Task<Guard> lock() {
        AsyncMutex::Guard held = co_await mutex_.lock();
        co_return Guard(std::move(held), &value_);
    }

private:
    AsyncMutex mutex_;
    T value_{};
};

} // namespace zerva::proxy
