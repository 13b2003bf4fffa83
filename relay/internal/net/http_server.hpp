#pragma once
// The HTTP/1.1 server of the rendezvous server and the agent's control API: plain or
// TLS, a time limit on reading each request's header, handlers that may take the
// connection over (WebSocket upgrades, CONNECT tunnels), and a shut-down that stops
// accepting and closes idle connections. Beast's HTTP types and the listening socket
// live in the sources; a handler sees the request through exchange.hpp.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <string_view>

#include "relay/internal/base/clock.hpp"
#include "relay/internal/base/result.hpp"
#include "relay/internal/net/stream.hpp"

namespace relay::net {

class Exchange; // exchange.hpp

using Handler = std::function<asio::awaitable<void>(Exchange&)>;

struct ServerOptions {
    std::chrono::steady_clock::duration header_timeout = std::chrono::seconds(10);
    std::shared_ptr<asio::ssl::context> tls; // serve TLS with it when set
    std::shared_ptr<Clock> clock;            // the time of the pause after a failed accept (empty: the steady clock)
};

// A TLS server context from PEM files.
Result<std::shared_ptr<asio::ssl::context>> tls_server_context(const std::string& cert_file, const std::string& key_file);

class HttpServer : public std::enable_shared_from_this<HttpServer> {
public:
    HttpServer(asio::any_io_executor ex, Handler handler, ServerOptions options);
    ~HttpServer();
    Result<void> listen(std::string_view address);
    std::uint16_t port() const;
    // Accepts until `shutdown`, which ends it with success; another failure is its error.
    asio::awaitable<Result<void>> serve();
    void shutdown();

private:
    struct Conn {
        AnyStream* stream = nullptr;
        bool idle = true;
    };
    class Acceptor; // the listening socket, in http_server.cpp
    asio::awaitable<void> session(AnyStream stream);

    asio::any_io_executor ex_;
    Handler handler_;
    ServerOptions options_;
    std::unique_ptr<Acceptor> acceptor_;
    bool shutting_down_ = false;
    std::list<Conn> conns_;
};

} // namespace relay::net
