#pragma once
// An asynchronous lock that hands itself to its waiters in the order they came, and that
// a cancelled waiter can neither take nor lose: cancelled while queued, it leaves the
// queue and gets an error; cancelled once the lock was handed to it, it still gets the
// lock (and gives it back when its guard goes). A hand-over that never reaches its waiter
// (the waiting task dropped with its runtime) releases the lock as it is destroyed.

#include <boost/asio/this_coro.hpp>

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "core/error.hpp"
#include "core/runtime.hpp"
#include "core/wait_queue.hpp"

namespace zerva::core {

template <class T>
class FifoLock : public std::enable_shared_from_this<FifoLock<T>> {
    struct Private {};

public:
    // Holds the lock while it lives; gives access to the guarded value.
    class Guard {
    public:
        Guard() = default;
        Guard(Guard&&) noexcept = default;
        Guard& operator=(Guard&& other) noexcept {
            if (this != &other) {
                release();
                lock_ = std::move(other.lock_);
            }
            return *this;
        }
        ~Guard() { release(); }
        explicit operator bool() const { return lock_ != nullptr; }
        T& operator*() const { return lock_->value_; }
        T* operator->() const { return &lock_->value_; }

    private:
        friend class FifoLock;
        explicit Guard(std::shared_ptr<FifoLock> lock) : lock_(std::move(lock)) {}
        void release() {
            if (auto lock = std::move(lock_)) lock->unlock();
        }
        std::shared_ptr<FifoLock> lock_;
    };

    static std::shared_ptr<FifoLock> create(T value = T()) {
        return std::make_shared<FifoLock>(Private{}, std::move(value));
    }
    FifoLock(Private, T value) : value_(std::move(value)) {}

    // Waits for the lock. A cancelled wait gives "context canceled".
    Task<Result<Guard>> lock() {
        auto self = this->shared_from_this();
        auto now = [&]() -> std::optional<Guard> {
            if (locked_) return std::nullopt;
            locked_ = true;
            return Guard(self);
        };
        auto guard = co_await queue_.take(co_await asio::this_coro::executor, now);
        if (!guard) co_return fail(std::string(kCanceledText));
        co_return std::move(*guard);
    }

    // Whether anybody holds the lock now (for tests).
    bool locked() const {
        std::lock_guard g(mu_);
        return locked_;
    }

private:
    void unlock() {
        typename WaitQueue<Guard>::Wake next;
        {
            std::lock_guard g(mu_);
            if (queue_.empty()) {
                locked_ = false;
                return;
            }
            next = queue_.serve_front(Guard(this->shared_from_this()));
        }
    }

    mutable std::mutex mu_;
    bool locked_ = false;
    WaitQueue<Guard> queue_{mu_};
    T value_;
};

} // namespace zerva::core
