#pragma once
// One TCP connection, plain, TLS, or TLS inside the TLS of a proxy, behind a single
// type: the HTTP server, the WebSocket layer and the agent's dialer handle all alike.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/core/role.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "relay/internal/base/result.hpp"

namespace relay::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

// A TLS stream as the layer below another TLS stream (which wants the lowest layer
// named): the rendezvous server's TLS inside a proxy's.
class TlsLink {
public:
    using executor_type = asio::any_io_executor;
    using next_layer_type = beast::ssl_stream<beast::tcp_stream>;
    using lowest_layer_type = tcp::socket;

    explicit TlsLink(next_layer_type s) : s_(std::move(s)) {}
    TlsLink(TlsLink&&) = default;
    TlsLink& operator=(TlsLink&&) = default;

    executor_type get_executor() { return s_.get_executor(); }
    next_layer_type& next_layer() { return s_; }
    lowest_layer_type& lowest_layer() { return beast::get_lowest_layer(s_).socket(); }
    template <class MutableBuffers, class Token>
    auto async_read_some(const MutableBuffers& buffers, Token&& token) {
        return s_.async_read_some(buffers, std::forward<Token>(token));
    }
    template <class ConstBuffers, class Token>
    auto async_write_some(const ConstBuffers& buffers, Token&& token) {
        return s_.async_write_some(buffers, std::forward<Token>(token));
    }

private:
    next_layer_type s_;
};

class AnyStream {
public:
    using executor_type = asio::any_io_executor;
    using Tls = beast::ssl_stream<beast::tcp_stream>;
    using TlsInTls = beast::ssl_stream<TlsLink>;

    explicit AnyStream(beast::tcp_stream plain) : v_(std::move(plain)) {}
    explicit AnyStream(Tls tls) : v_(std::move(tls)) {}
    explicit AnyStream(TlsInTls tls) : v_(std::move(tls)) {}
    AnyStream(AnyStream&&) = default;
    AnyStream& operator=(AnyStream&&) = default;

    executor_type get_executor() { return tcp().get_executor(); }
    beast::tcp_stream& tcp() {
        return std::visit([](auto& s) -> beast::tcp_stream& { return beast::get_lowest_layer(s); }, v_);
    }
    Tls* tls() { return std::get_if<Tls>(&v_); }
    bool encrypted() const { return !std::holds_alternative<beast::tcp_stream>(v_); }

    template <class MutableBuffers, class Token>
    auto async_read_some(const MutableBuffers& buffers, Token&& token) {
        return std::visit([&](auto& s) { return s.async_read_some(buffers, std::forward<Token>(token)); }, v_);
    }
    template <class ConstBuffers, class Token>
    auto async_write_some(const ConstBuffers& buffers, Token&& token) {
        return std::visit([&](auto& s) { return s.async_write_some(buffers, std::forward<Token>(token)); }, v_);
    }

    // Closes the socket at once (no TLS close notification).
    void close() {
        boost::system::error_code ec;
        tcp().socket().close(ec);
    }
    // Ends the sending side: a TCP half-close (TLS has none, there it closes).
    void shutdown_send() {
        boost::system::error_code ec;
        if (encrypted()) tcp().socket().close(ec);
        else tcp().socket().shutdown(tcp::socket::shutdown_send, ec);
    }

private:
    std::variant<beast::tcp_stream, Tls, TlsInTls> v_;
};

// How Beast's own time limits close the connection.
inline void beast_close_socket(AnyStream& stream) { stream.close(); }

// What the WebSocket layer does to end the connection after a close message.
void teardown(beast::role_type role, AnyStream& stream, boost::system::error_code& ec);
template <class Handler>
void async_teardown(beast::role_type, AnyStream& stream, Handler&& handler) {
    stream.close();
    auto ex = stream.get_executor();
    asio::post(ex, [h = std::forward<Handler>(handler)]() mutable { std::move(h)(boost::system::error_code{}); });
}

struct HostPort {
    std::string host;
    std::string port;
};
// host:port, with an IPv6 host in brackets (which may hold a "%" zone); the error of
// a missing port or stray colons or brackets.
Result<HostPort> split_host_port(std::string_view address);
// "host:port", the host in brackets when it holds a colon.
std::string join_host_port(std::string_view host, std::string_view port);

// A listening socket on "host:port" (an empty host: every interface).
Result<tcp::acceptor> listen(asio::any_io_executor ex, std::string_view address);

std::string endpoint_text(const tcp::endpoint& e);

} // namespace relay::net
