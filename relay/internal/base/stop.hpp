#pragma once
// A cancellation context for tasks that all run on one thread: stopped once, it wakes
// every task that waits on it and runs the callbacks registered with it.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <functional>
#include <map>
#include <memory>

namespace relay {

class StopSource {
public:
    explicit StopSource(boost::asio::any_io_executor executor);
    StopSource(const StopSource&) = delete;
    StopSource& operator=(const StopSource&) = delete;

    void stop();
    bool stopped() const { return state_->stopped; }
    // Runs `callback` once stopped (at once when already stopped); the returned id
    // unregisters it.
    std::uint64_t on_stop(std::function<void()> callback);
    void forget(std::uint64_t id);
    // Waits until stopped.
    boost::asio::awaitable<void> wait();

private:
    struct State {
        bool stopped = false;
        std::uint64_t next_id = 0;
        std::map<std::uint64_t, std::function<void()>> callbacks;
        boost::asio::steady_timer timer;
        explicit State(boost::asio::any_io_executor ex) : timer(ex) {}
    };
    std::shared_ptr<State> state_;
};

// Registers a stop callback for as long as it lives.
class StopCallback {
public:
    StopCallback(StopSource& source, std::function<void()> callback)
        : source_(source), id_(source.on_stop(std::move(callback))) {}
    ~StopCallback() { source_.forget(id_); }
    StopCallback(const StopCallback&) = delete;
    StopCallback& operator=(const StopCallback&) = delete;

private:
    StopSource& source_;
    std::uint64_t id_;
};

} // namespace relay
