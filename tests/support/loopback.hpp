#pragma once
// Plain TCP sockets on 127.0.0.1 for the stand-in servers and relays of tests.

#include <netinet/in.h>

#include <cstdint>

namespace zerva::testing {

// The address 127.0.0.1:port.
sockaddr_in loopback_address(std::uint16_t port);

// A listening socket (close-on-exec) on a port the system picks, which lands in `port`;
// -1 when it cannot be made.
int listen_on_loopback(std::uint16_t& port, int backlog = 64);

// A socket connected to 127.0.0.1:port, or -1.
int connect_to_loopback(std::uint16_t port);

} // namespace zerva::testing
