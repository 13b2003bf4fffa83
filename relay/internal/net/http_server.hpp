#pragma once
// The HTTP/1.1 server of the rendezvous server and the agent's control API: plain or
// TLS, a time limit on reading each request's header, handlers that may take the
// connection over (WebSocket upgrades, CONNECT tunnels), and a shut-down that stops
// accepting and closes idle connections.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <chrono>
#include <functional>
#include <list>
#include <memory>
#include <optional>

#include "relay/internal/base/result.hpp"
#include "relay/internal/net/socket.hpp"

namespace relay::net {

namespace beast = boost::beast;
namespace http = beast::http;

// One request being answered.
class Exchange {
public:
    Exchange(AnyStream& stream, beast::flat_buffer& buffer, http::request_parser<http::empty_body>& parser)
        : stream_(&stream), buffer_(buffer), parser_(parser), keep_alive_(parser.get().keep_alive()) {}

    const http::request<http::empty_body>& request() const { return parser_.get(); }
    // Header fields every answer carries, set before the answer is made.
    http::fields& headers() { return headers_; }
    // An answer of `status` with the headers above.
    http::response<http::string_body> make_response(http::status status) const;
    asio::awaitable<Result<void>> write(http::response<http::string_body>& res);
    // Plain-text error answer: the text and a newline, with nosniff.
    asio::awaitable<Result<void>> plain_error(http::status status, std::string_view text);
    // The body, of which at most `limit` bytes are kept; more closes the connection after
    // the answer.
    asio::awaitable<Result<std::string>> read_body(std::size_t limit);

    // Taking the connection over: the stream and the bytes read past the header.
    AnyStream& stream() { return *stream_; }
    beast::flat_buffer& buffer() { return buffer_; }
    http::request_parser<http::empty_body>& parser() { return parser_; }
    // The caller owns the connection from now on; the server forgets it.
    AnyStream take_over();
    bool taken_over() const { return taken_; }
    // The body has been read to its end by the handler (the parser was moved out).
    void body_consumed() { body_state_ = Body::consumed; }
    void close_after() { keep_alive_ = false; }
    bool keep_alive() const { return keep_alive_; }
    bool reusable() const;

private:
    enum class Body { untouched, consumed, abandoned };
    AnyStream* stream_;
    beast::flat_buffer& buffer_;
    http::request_parser<http::empty_body>& parser_;
    http::fields headers_;
    bool keep_alive_;
    bool taken_ = false;
    Body body_state_ = Body::untouched;
};

using Handler = std::function<asio::awaitable<void>(Exchange&)>;

struct ServerOptions {
    std::chrono::steady_clock::duration header_timeout = std::chrono::seconds(10);
    std::shared_ptr<asio::ssl::context> tls; // serve TLS with it when set
};

// A TLS server context from PEM files.
Result<std::shared_ptr<asio::ssl::context>> tls_server_context(const std::string& cert_file, const std::string& key_file);

class HttpServer : public std::enable_shared_from_this<HttpServer> {
public:
    HttpServer(asio::any_io_executor ex, Handler handler, ServerOptions options);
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
    asio::awaitable<void> session(tcp::socket socket);

    asio::any_io_executor ex_;
    Handler handler_;
    ServerOptions options_;
    std::optional<tcp::acceptor> acceptor_;
    bool shutting_down_ = false;
    std::list<Conn> conns_;
};

} // namespace relay::net
