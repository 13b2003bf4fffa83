#include "objects/task_group.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

#include <exception>
#include <mutex>

#include "core/blocking.hpp"
#include "core/event.hpp"
#include "core/runtime.hpp"

namespace zerva::objects {

namespace asio = boost::asio;

struct TaskGroup::State {
    std::mutex mu;
    size_t running = 0;
    uint64_t bytes = 0;
    std::optional<ObjectError> failed;
    // The event of the task waiting, if one is. It belongs to that wait (and so to the
    // runtime it runs on) and is only looked at from here: a group may outlive the runtime
    // of one wait and be waited on from another. A signal the waiter has not taken yet
    // stands for the later ones: the waiter looks at the counts again either way.
    std::weak_ptr<core::Event> waiter;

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
        std::shared_ptr<core::Event> wake;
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
        if (wake) wake->signal();
    });
}

Task<ObjectResult<>> TaskGroup::wait(size_t tasks, uint64_t bytes) {
    const auto ex = co_await asio::this_coro::executor;
    std::shared_ptr<core::Event> wake;
    for (;;) {
        {
            std::lock_guard hold(state_->mu);
            if (state_->ready(tasks, bytes)) {
                state_->waiter.reset();
                if (state_->failed) co_return object_fail(*state_->failed);
                co_return ObjectResult<>{};
            }
            if (!wake) {
                wake = std::make_shared<core::Event>(ex);
                state_->waiter = wake;
            }
        }
        if (!co_await wake->wait()) {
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
