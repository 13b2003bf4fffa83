/*
 * Implements the steady clock: sleep arms a timer, and a stop callback cancels it so that the wait
 * ends early.
 */
#include "relay/internal/base/clock.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace relay {

namespace asio = boost::asio;

namespace {

class SteadyClock final : public Clock {
public:
    std::chrono::steady_clock::time_point now() const override { return std::chrono::steady_clock::now(); }
    asio::awaitable<bool> sleep(std::chrono::nanoseconds d, StopSource& stop) override {
        if (stop.stopped()) co_return false;
        asio::steady_timer timer(co_await asio::this_coro::executor, d);
        StopCallback wake(stop, [&] { timer.cancel(); });
        co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        // The wait's own error is ignored: a stop that arrives just as the timer expires still
        // counts as stopped.
        co_return !stop.stopped();
    }
};

} // namespace

std::shared_ptr<Clock> steady_clock() {
    static const auto clock = std::make_shared<SteadyClock>();
    return clock;
}

} // namespace relay
