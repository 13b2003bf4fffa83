#pragma once
// The agent's WebSocket dial: TCP (through the proxy the environment names), TLS with
// the system's verification for wss, and the upgrade, all within one time limit.

#include <boost/asio/awaitable.hpp>

#include <string_view>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "relay/internal/base/clock.hpp"
#include "relay/internal/base/result.hpp"
#include "relay/internal/base/stop.hpp"
#include "relay/internal/wsnet/wsnet.hpp"

namespace relay::agent {

struct DialOptions {
    std::vector<std::pair<std::string, std::string>> headers;
    std::chrono::steady_clock::duration handshake_timeout = std::chrono::seconds(20);
    std::shared_ptr<Clock> clock = steady_clock(); // the time of the handshake's limit
};

boost::asio::awaitable<Result<std::shared_ptr<wsnet::Conn>>> dial_websocket(StopSource& stop, const std::string& url,
                                                                            const DialOptions& options);

// The proxy URL for a request to host:port over http or https, as HTTP_PROXY,
// HTTPS_PROXY and NO_PROXY (or their lower-case forms) say; nothing for a direct
// connection. Loopback targets are never proxied.
std::optional<std::string> proxy_for(bool https, std::string_view host, std::string_view port);

// The URL as it may be logged: without the user and password written into it (text that
// is no URL stays as it is).
std::string without_credentials(std::string_view url);

} // namespace relay::agent
