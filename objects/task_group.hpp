#pragma once
// TaskGroup: store calls run side by side, started by one task that goes on with its own
// work and waits for them only when it must (too many running, too many bytes held, or
// at the end). The calls may end on any thread of the runtime; what they share with the
// waiting task sits behind a mutex, and each end wakes the waiter through a channel that
// is safe to use from any thread.

#include <boost/asio/any_io_executor.hpp>

#include <cstdint>
#include <memory>
#include <optional>

#include "objects/object_store.hpp"

namespace zerva::objects {

class TaskGroup {
public:
    TaskGroup();
    ~TaskGroup();
    TaskGroup(const TaskGroup&) = delete;
    TaskGroup& operator=(const TaskGroup&) = delete;

    // Starts `task` on `ex` and counts it, with the `bytes` it holds, until it ends. The
    // task owns whatever it uses: it may outlive the group (whoever dropped the group
    // without waiting gets nothing of its result).
    void start(const boost::asio::any_io_executor& ex, Task<ObjectResult<>> task, uint64_t bytes);

    // Waits until fewer than `tasks` are running and, while any runs, they hold at most
    // `bytes`; then gives the first failure of a task that ended, if any. A wait that is
    // cancelled fails with Other "context canceled".
    Task<ObjectResult<>> wait(size_t tasks, uint64_t bytes);

    // Waits until none is running; the first failure, if any.
    Task<ObjectResult<>> wait_all() { return wait(1, UINT64_MAX); }

    size_t running() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

} // namespace zerva::objects
