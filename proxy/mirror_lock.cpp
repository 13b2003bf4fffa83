/*
 * Implements a mutex whose waiters are suspended coroutines, kept in a first-come queue. A free
 * lock is taken without suspending; otherwise the caller's completion handler is queued, and a
 * release passes the lock on to the first handler in line. The shared state is owned jointly by
 * the mutex, its guards and the cancellation callbacks, so it outlives whichever of them goes
 * first.
 */
#include "proxy/mirror_lock.hpp"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <list>
#include <mutex>
#include <optional>

namespace zerva::proxy {

namespace asio = boost::asio;
using boost::system::error_code;
using Handler = asio::any_completion_handler<void(error_code)>;

namespace {

// Completes a waiter on its task's executor, never inside our mutex or the releaser's
// stack.
void complete(const asio::any_io_executor& ex, Handler handler, error_code ec) {
    asio::post(ex, [handler = std::move(handler), ec]() mutable { std::move(handler)(ec); });
}

} // namespace

struct AsyncMutex::State : std::enable_shared_from_this<State> {
    struct Waiter {
        asio::any_io_executor executor;
        std::optional<Handler> handler; // empty once granted or cancelled
    };

    // Guards `locked`, `queue` and the handler of every queued waiter. It is held for short steps
    // and not across a suspension.
    std::mutex mu;
    bool locked = false;
    std::list<std::shared_ptr<Waiter>> queue;

    // Hands the lock straight to the first waiter, or frees it.
    void release() {
        std::unique_lock guard(mu);
        while (!queue.empty()) {
            std::shared_ptr<Waiter> next = std::move(queue.front());
            queue.pop_front();
            if (!next->handler) continue;
            // Whoever empties the handler under `mu` decides the waiter's fate: a grant here or a
            // cancellation in enqueue's callback, not both. `locked` stays true during the
            // handover, so a newcomer cannot slip in before the waiter resumes.
            Handler handler = std::move(*next->handler);
            next->handler.reset();
            guard.unlock();
            complete(next->executor, std::move(handler), {});
            return;
        }
        locked = false;
    }

    void enqueue(const asio::any_io_executor& ex, Handler handler) {
        // The slot has to be read before the handler is moved into the waiter.
        auto slot = asio::get_associated_cancellation_slot(handler);
        std::unique_lock guard(mu);
        // Tested again because the holder may have released the lock since lock() looked. Queueing
        // without this test could leave a waiter that no release would wake.
        if (!locked) {
            locked = true;
            guard.unlock();
            complete(ex, std::move(handler), {});
            return;
        }
        auto waiter = std::make_shared<Waiter>();
        waiter->executor = ex;
        waiter->handler.emplace(std::move(handler));
        queue.push_back(waiter);
        if (slot.is_connected()) {
            // `mu` is still held, so no release can grant this waiter before its callback is in
            // place. The weak pointer lets a callback that fires after the waiter is gone do
            // nothing.
            slot.assign([self = shared_from_this(), weak = std::weak_ptr<Waiter>(waiter)](asio::cancellation_type) {
                auto w = weak.lock();
                if (!w) return;
                std::unique_lock g(self->mu);
                if (!w->handler) return; // already granted: the guard will release it
                Handler h = std::move(*w->handler);
                w->handler.reset();
                self->queue.remove(w);
                g.unlock();
                complete(w->executor, std::move(h), asio::error::operation_aborted);
            });
        }
    }
};

AsyncMutex::AsyncMutex() : state_(std::make_shared<State>()) {}

AsyncMutex::Guard::~Guard() {
    if (state_) state_->release();
}

core::Task<AsyncMutex::Guard> AsyncMutex::lock() {
    {
        std::lock_guard guard(state_->mu);
        if (!state_->locked) {
            state_->locked = true;
            co_return Guard(state_);
        }
    }
    auto state = state_;
    auto ex = co_await asio::this_coro::executor;
    auto initiate = [state, ex](Handler handler) { state->enqueue(ex, std::move(handler)); };
    // A cancelled wait throws here, before a Guard is made, so nothing is released that was not
    // taken.
    co_await asio::async_initiate<decltype(asio::use_awaitable), void(error_code)>(initiate, asio::use_awaitable);
    co_return Guard(std::move(state));
}

} // namespace zerva::proxy
