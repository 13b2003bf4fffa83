#pragma once
// The LAN guard: the agent dials every target through it. Unless LAN access is allowed
// it refuses the user's own network and other special-purpose addresses, also behind
// host names, and it bounds the time of the whole dial.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "relay/internal/base/clock.hpp"
#include "relay/internal/base/result.hpp"
#include "relay/internal/base/stop.hpp"

namespace relay::agent {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Whether the address is off limits.
bool blocked(const asio::ip::address& address);

// Name resolution and connecting as the guard uses them: the system's in production, a
// table of answers in tests. `abandon` stopping ends the operation in progress.
class Network {
public:
    virtual ~Network() = default;
    // The addresses of a host name in the resolver's order, or the resolver's error text.
    virtual asio::awaitable<Result<std::vector<asio::ip::address>>> resolve(const std::string& host, StopSource& abandon) = 0;
    virtual asio::awaitable<Result<tcp::socket>> connect(const tcp::endpoint& target, StopSource& abandon) = 0;
};
std::shared_ptr<Network> system_network();

struct Guard {
    bool allow_lan = false;
    std::chrono::steady_clock::duration timeout{}; // zero or negative: 15 seconds
    std::shared_ptr<Network> network = system_network();
    std::shared_ptr<Clock> clock = steady_clock(); // the time of the dial's limit

    // An open connection to host:port, or the error whose `reason` is the refusal word.
    // `stop` abandons the dial.
    asio::awaitable<Result<tcp::socket>> dial(StopSource& stop, std::string host, std::int64_t port) const;
};

// "blocked", "timeout", "dns" or "refused" for an error of `Guard::dial`.
std::string reason(const Error& error);

} // namespace relay::agent
