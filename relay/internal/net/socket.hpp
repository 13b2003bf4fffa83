#pragma once
// The sockets under the streams: listening, and a connected socket made a stream.
// Included by the few sources that make connections.

#include <boost/asio/ip/tcp.hpp>

#include <string>
#include <string_view>

#include "relay/internal/base/result.hpp"
#include "relay/internal/net/stream.hpp"

namespace relay::net {

using tcp = asio::ip::tcp;

// A connected socket as a plain stream.
AnyStream plain_stream(tcp::socket socket);

// A listening socket on "host:port" (an empty host: every interface).
Result<tcp::acceptor> listen(asio::any_io_executor ex, std::string_view address);

std::string endpoint_text(const tcp::endpoint& e);

} // namespace relay::net
