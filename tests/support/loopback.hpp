#pragma once
// Plain TCP sockets on 127.0.0.1 for the stand-in servers and relays of tests.

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace zerva::testing {

// The address 127.0.0.1:port.
sockaddr_in loopback_address(std::uint16_t port);

// A listening socket (close-on-exec) on a port the system picks, which lands in `port`;
// -1 when it cannot be made.
int listen_on_loopback(std::uint16_t& port, int backlog = 64);

// A port on 127.0.0.1 that was free a moment ago, for a peer that binds its own (lighttpd,
// PostgreSQL). Another process may take it before the peer does, so such a peer is
// started through start_on_free_ports; a stand-in server in the test itself takes the
// listening socket of listen_on_loopback instead, which nobody can take from it.
std::uint16_t free_port();

// Starts a peer on `count` ports that were free a moment ago: `start` gets the ports and
// answers true once the peer is up, false when it found one of them taken; then it is
// tried again on new ports, up to `attempts` times in all. Other failures are start's to
// throw. Throws when every attempt found a port taken.
void start_on_free_ports(std::size_t count, const std::function<bool(const std::vector<std::uint16_t>&)>& start,
                         int attempts = 10);

// A socket connected to 127.0.0.1:port, or -1.
int connect_to_loopback(std::uint16_t port);

} // namespace zerva::testing
