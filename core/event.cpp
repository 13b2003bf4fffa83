#include "core/event.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace zerva::core {

struct Event::Channel {
    // One slot: a signal the waiter has not taken yet stands for every later one.
    explicit Channel(asio::any_io_executor ex) : wake(std::move(ex), 1) {}
    asio::experimental::concurrent_channel<void(boost::system::error_code)> wake;
};

Event::Event(asio::any_io_executor ex) : channel_(std::make_unique<Channel>(std::move(ex))) {}
Event::~Event() = default;

void Event::signal() noexcept { channel_->wake.try_send(boost::system::error_code{}); }

Task<bool> Event::wait() {
    auto [ec] = co_await channel_->wake.async_receive(asio::as_tuple(asio::use_awaitable));
    co_return !ec;
}

} // namespace zerva::core
