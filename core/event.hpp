#pragma once
// A signal that wakes one waiting task, from any thread: a pool granting its next
// waiter, a finished child or flush telling the task that waits for it. A signal given
// before the wait begins is kept for it; a second one before the wait takes the first
// is the same signal. Asio's channel, which does the work, stays inside event.cpp, so
// its compile cost is paid once: a value handed over once comes through an Event too
// (core/oneshot.hpp), and only a stream of many values (the proxy's upload-pack) keeps a
// channel of its own.

#include <boost/asio/any_io_executor.hpp>

#include <memory>

#include "core/runtime.hpp"

namespace zerva::core {

class Event {
public:
    // The wait resumes on `ex`.
    explicit Event(asio::any_io_executor ex);
    ~Event();
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;

    // Any thread, any number of times; never blocks.
    void signal() noexcept;
    // True once signalled (taking the signal), false when the wait is cancelled.
    Task<bool> wait();

private:
    struct Channel;
    std::unique_ptr<Channel> channel_;
};

} // namespace zerva::core
