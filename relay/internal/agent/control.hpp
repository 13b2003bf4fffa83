#pragma once
// The agent's control API on loopback: browser extensions (and local tools, which send
// no Origin) read the agent's status and pause or resume it.

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>

#include "relay/internal/agent/agent.hpp"
#include "relay/internal/net/http_server.hpp"

namespace relay::agent {

bool origin_allowed(std::string_view origin);

class ControlServer {
public:
    ControlServer(boost::asio::any_io_executor ex, std::shared_ptr<Agent> agent, std::string address);
    // Listens and serves until `stop`; a failure to listen is its error.
    boost::asio::awaitable<Result<void>> run(StopSource& stop);
    // The port it listens on, once listening.
    std::uint16_t port() const { return server_->port(); }

private:
    boost::asio::awaitable<void> handle(net::Exchange& ex);
    // Whether the request's Host names this machine's loopback or the listen address.
    bool host_allowed(std::string_view host_header) const;

    std::shared_ptr<Agent> agent_;
    std::string address_;
    std::shared_ptr<net::HttpServer> server_;
};

} // namespace relay::agent
