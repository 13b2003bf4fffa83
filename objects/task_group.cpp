#include "objects/task_group.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <mutex>

#include "core/runtime.hpp"

namespace zerva::objects {

namespace asio = boost::asio;

using Wake = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

struct TaskGroup::State {
    std::mutex mu;
    size_t running = 0;
    uint64_t bytes = 0;
    std::optional<ObjectError> failed;
    // The channel of the task waiting, if one is. It belongs to that wait (and so to the
    // runtime it runs on) and is only looked at from here: a group may outlive the runtime
    // of one wait and be waited on from another. One slot is enough: a signal that finds
    // it full finds one the waiter has not yet taken, so the waiter looks at the counts
    // again either way.
    std::weak_ptr<Wake> waiter;

    bool ready(size_t tasks, uint64_t max_bytes) const {
        return running < tasks && (running == 0 || bytes <= max_bytes);
    }
};

TaskGroup::TaskGroup() : state_(std::make_shared<State>()) {}
TaskGroup::~TaskGroup() = default;

void TaskGroup::start(const asio::any_io_executor& ex, Task<ObjectResult<>> task, uint64_t bytes) {
    {
        std::lock_guard hold(state_->mu);
        ++state_->running;
        state_->bytes += bytes;
    }
    asio::co_spawn(ex, std::move(task), [state = state_, bytes](std::exception_ptr thrown, ObjectResult<> r) {
        std::shared_ptr<Wake> wake;
        {
            std::lock_guard hold(state->mu);
            --state->running;
            state->bytes -= bytes;
            if (!state->failed) {
                if (thrown) state->failed = ObjectError::other(core::detail::internal_error_text(thrown));
                else if (!r) state->failed = std::move(r).error();
            }
            wake = state->waiter.lock();
        }
        if (wake) wake->try_send(boost::system::error_code{});
    });
}

Task<ObjectResult<>> TaskGroup::wait(size_t tasks, uint64_t bytes) {
    const auto ex = co_await asio::this_coro::executor;
    std::shared_ptr<Wake> wake;
    for (;;) {
        {
            std::lock_guard hold(state_->mu);
            if (state_->ready(tasks, bytes)) {
                state_->waiter.reset();
                if (state_->failed) co_return object_fail(*state_->failed);
                co_return ObjectResult<>{};
            }
            if (!wake) {
                wake = std::make_shared<Wake>(ex, 1);
                state_->waiter = wake;
            }
        }
        auto [ec] = co_await wake->async_receive(asio::as_tuple(asio::use_awaitable));
        if (ec) {
            std::lock_guard hold(state_->mu);
            state_->waiter.reset();
            co_return object_fail(ObjectError::other(std::string(core::kCanceledText)));
        }
    }
}

size_t TaskGroup::running() const {
    std::lock_guard hold(state_->mu);
    return state_->running;
}

} // namespace zerva::objects
