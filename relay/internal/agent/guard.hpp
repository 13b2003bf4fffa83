#pragma once
// The LAN guard: the agent dials every target through it. Unless LAN access is allowed
// it refuses the user's own network and other special-purpose addresses, also behind
// host names, and it bounds the time of the whole dial.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <string>

#include "relay/internal/base/result.hpp"
#include "relay/internal/base/stop.hpp"

namespace relay::agent {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Whether the address is off limits.
bool blocked(const asio::ip::address& address);

struct Guard {
    bool allow_lan = false;
    std::chrono::steady_clock::duration timeout{}; // zero or negative: 15 seconds

    // An open connection to host:port, or the error whose `reason` is the refusal word.
    // `stop` abandons the dial.
    asio::awaitable<Result<tcp::socket>> dial(StopSource& stop, std::string host, std::int64_t port) const;
};

// "blocked", "timeout", "dns" or "refused" for an error of `Guard::dial`.
std::string reason(const Error& error);

} // namespace relay::agent
