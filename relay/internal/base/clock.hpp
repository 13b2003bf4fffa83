#pragma once
// Time as the relay's waits see it: the steady clock in production, and in tests a
// clock that is moved by hand, so that a wait of 32 seconds is checked without taking
// them.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>

#include "relay/internal/base/stop.hpp"

namespace relay {

class Clock {
public:
    virtual ~Clock() = default;
    virtual std::chrono::steady_clock::time_point now() const = 0;
    // The date, for what is shown as one; never used to measure how long.
    virtual std::chrono::system_clock::time_point wall_now() const { return std::chrono::system_clock::now(); }
    // Waits for `d`, or until `stop` is stopped; true when the whole time passed.
    virtual boost::asio::awaitable<bool> sleep(std::chrono::nanoseconds d, StopSource& stop) = 0;
};

// The steady clock of the process.
std::shared_ptr<Clock> steady_clock();

} // namespace relay
