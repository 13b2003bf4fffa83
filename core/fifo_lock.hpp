#pragma once
// An asynchronous lock that hands itself to its waiters in the order they came, and that
// a cancelled waiter can neither take nor lose: cancelled while queued, it leaves the
// queue and gets an error; cancelled once the lock was handed to it, it still gets the
// lock (and gives it back when its guard goes). A hand-over that never reaches its waiter
// (the waiting task dropped with its runtime) releases the lock as it is destroyed.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

#include "core/error.hpp"
#include "core/runtime.hpp"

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
        namespace asio = boost::asio;
        auto token = asio::as_tuple(asio::use_awaitable);
        // Named before the co_await: g++ 12 destroys a capturing lambda made inside a
        // co_await expression twice.
        auto initiate = [self = this->shared_from_this()](auto handler) { self->enqueue(std::move(handler)); };
        auto [ec, guard] = co_await asio::async_initiate<decltype(token), void(boost::system::error_code, Guard)>(
            std::move(initiate), token);
        if (ec || !guard) co_return fail(std::string(kCanceledText));
        co_return std::move(guard);
    }

    // Whether anybody holds the lock now (for tests).
    bool locked() const {
        std::lock_guard g(mu_);
        return locked_;
    }

private:
    using Handler = std::move_only_function<void(boost::system::error_code, Guard)>;
    struct Waiter {
        Handler handler;
        boost::asio::any_io_executor executor;
        bool queued = true;
    };

    // Completes a waiter on its own executor; the guard travels with the completion, so
    // a completion destroyed unrun gives the lock back.
    static void complete(Waiter& waiter, boost::system::error_code ec, Guard guard) {
        boost::asio::post(waiter.executor, [handler = std::move(waiter.handler), ec, guard = std::move(guard)]() mutable {
            std::move(handler)(ec, std::move(guard));
        });
    }

    template <class H>
    void enqueue(H handler) {
        auto slot = boost::asio::get_associated_cancellation_slot(handler);
        auto waiter = std::make_shared<Waiter>();
        waiter->executor = boost::asio::get_associated_executor(handler);
        waiter->handler = Handler(std::move(handler));
        {
            std::lock_guard g(mu_);
            if (locked_) {
                queue_.push_back(waiter);
                if (slot.is_connected()) {
                    slot.assign([self = this->shared_from_this(), waiter](boost::asio::cancellation_type) {
                        {
                            std::lock_guard hold(self->mu_);
                            if (!waiter->queued) return; // already handed the lock: it keeps it
                            waiter->queued = false;
                            std::erase(self->queue_, waiter);
                        }
                        complete(*waiter, boost::asio::error::operation_aborted, Guard());
                    });
                }
                return;
            }
            locked_ = true;
        }
        waiter->queued = false;
        complete(*waiter, {}, Guard(this->shared_from_this()));
    }

    void unlock() {
        std::shared_ptr<Waiter> next;
        {
            std::lock_guard g(mu_);
            if (queue_.empty()) {
                locked_ = false;
                return;
            }
            next = std::move(queue_.front());
            queue_.pop_front();
            next->queued = false;
        }
        complete(*next, {}, Guard(this->shared_from_this()));
    }

    mutable std::mutex mu_;
    bool locked_ = false;
    std::deque<std::shared_ptr<Waiter>> queue_;
    T value_;
};

} // namespace zerva::core
