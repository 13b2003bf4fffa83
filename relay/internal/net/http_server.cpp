/*
 * Accepts connections, runs one coroutine per connection, and answers the requests on it one after
 * another through a handler. The accept loop spawns a session, which does the TLS handshake if
 * configured, then reads a header, hands the handler an Exchange, and loops while the connection
 * can carry another request. The Exchange records what became of the body and the stream, and the
 * session reads that record to choose between reuse, closing and letting go. A successful listen
 * must come before serve. Shutdown ends the accept loop and the idle connections, while busy ones
 * finish their current answer.
 */
#include "relay/internal/net/http_server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "relay/internal/net/bounded_parser.hpp"
#include "relay/internal/net/exchange.hpp"
#include "relay/internal/net/socket.hpp"

namespace relay::net {

using asio::as_tuple;
using asio::use_awaitable;

http::response<http::string_body> Exchange::make_response(http::status status) const {
    // 11 is HTTP/1.1. The fields are inserted, not set, so a name that occurs twice in the headers
    // keeps both values.
    http::response<http::string_body> res{status, 11};
    for (const auto& f : headers_) res.insert(f.name_string(), f.value());
    return res;
}

asio::awaitable<Result<void>> Exchange::write(http::response<http::string_body>& res) {
    // The answer announces a close whenever the session will not loop again, for example when the
    // handler left an unread body. The body must be final by now, since prepare_payload derives
    // the length from it.
    res.keep_alive(keep_alive_ && reusable());
    res.prepare_payload();
    auto [ec, n] = co_await http::async_write(*stream_, res, as_tuple(use_awaitable));
    if (ec) co_return fail(ec.message());
    co_return Result<void>{};
}

asio::awaitable<Result<void>> Exchange::plain_error(http::status status, std::string_view text) {
    auto res = make_response(status);
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.set("X-Content-Type-Options", "nosniff");
    res.body() = std::string(text) + "\n";
    co_return co_await write(res);
}

asio::awaitable<Result<std::string>> Exchange::read_body(std::size_t limit) {
    BoundedParser<true, http::buffer_body> p{std::move(parser_)};
    // Set before the first read because the parser has just been moved out: reusable() must no
    // longer ask it whether it is done.
    body_state_ = Body::consumed;
    std::string body;
    char chunk[4096];
    while (!p.is_done()) {
        p.get().body().data = chunk;
        p.get().body().size = sizeof chunk;
        auto [ec, n] = co_await http::async_read(*stream_, buffer_, p, as_tuple(use_awaitable));
        // need_buffer only means that the chunk is full; the next turn offers it again.
        if (ec == http::error::need_buffer) ec = {};
        if (ec) {
            body_state_ = Body::abandoned;
            co_return fail(ec.message());
        }
        // Beast leaves the unused room in size, so the difference is what arrived.
        std::size_t got = sizeof chunk - p.get().body().size;
        if (body.size() + got > limit) {
            // With a limit of 5000 and two full chunks, 4096 + 4096 exceeds it and only 904 bytes
            // of the second are kept. The caller gets the cut body as a success; a body of exactly
            // the limit is not cut.
            body.append(chunk, limit - body.size());
            // The rest is left unread: this connection cannot carry another request.
            body_state_ = Body::abandoned;
            co_return body;
        }
        body.append(chunk, got);
    }
    co_return body;
}

AnyStream Exchange::take_over() {
    taken_ = true;
    return std::move(*stream_);
}

bool Exchange::reusable() const {
    if (body_state_ == Body::abandoned) return false;
    // An untouched body is harmless only if there was none: otherwise its bytes would be parsed as
    // the next request.
    if (body_state_ == Body::untouched && !parser_.is_done()) return false;
    return true;
}

Result<std::shared_ptr<asio::ssl::context>> tls_server_context(const std::string& cert_file, const std::string& key_file) {
    auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
    // Leaves TLS 1.2 and later.
    ctx->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                     asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 | asio::ssl::context::no_tlsv1_1);
    boost::system::error_code ec;
    ctx->use_certificate_chain_file(cert_file, ec);
    if (ec) return fail("tls: certificate " + cert_file + ": " + ec.message());
    // Loaded after the certificate, so that OpenSSL can check that the two belong together.
    ctx->use_private_key_file(key_file, asio::ssl::context::pem, ec);
    if (ec) return fail("tls: key " + key_file + ": " + ec.message());
    return ctx;
}

class HttpServer::Acceptor {
public:
    explicit Acceptor(tcp::acceptor a) : socket(std::move(a)) {}
    tcp::acceptor socket;
};

HttpServer::HttpServer(asio::any_io_executor ex, Handler handler, ServerOptions options)
    : ex_(std::move(ex)), handler_(std::move(handler)), options_(std::move(options)) {
    if (!options_.clock) options_.clock = steady_clock();
}

HttpServer::~HttpServer() = default;

Result<void> HttpServer::listen(std::string_view address) {
    auto a = net::listen(ex_, address);
    if (!a) return fail(a.error());
    acceptor_ = std::make_unique<Acceptor>(std::move(*a));
    return {};
}

std::uint16_t HttpServer::port() const {
    boost::system::error_code ec;
    // Gives the port the system really bound, which matters when port 0 was asked for; 0 before
    // listen or once the acceptor is closed.
    return acceptor_ ? acceptor_->socket.local_endpoint(ec).port() : 0;
}

asio::awaitable<Result<void>> HttpServer::serve() {
    auto self = shared_from_this();
    for (;;) {
        auto [ec, socket] = co_await acceptor_->socket.async_accept(as_tuple(use_awaitable));
        // Tested before the error: shutdown closes the acceptor, which fails the pending accept,
        // and that counts as a normal end.
        if (shutting_down_) co_return Result<void>{};
        if (ec) {
            // Out of descriptors or a connection reset while queued: keep serving.
            if (ec == asio::error::no_descriptors || ec == asio::error::connection_aborted) {
                // The pause keeps the loop from spinning while descriptors are short; nothing here
                // stops it early.
                StopSource never(ex_);
                co_await options_.clock->sleep(std::chrono::milliseconds(100), never);
                continue;
            }
            co_return fail("accept: " + ec.message());
        }
        asio::co_spawn(ex_, session(plain_stream(std::move(socket))), asio::detached);
    }
}

void HttpServer::shutdown() {
    shutting_down_ = true;
    boost::system::error_code ec;
    if (acceptor_) acceptor_->socket.close(ec);
    // A connection in the middle of a request is left alone; its session sees shutting_down_ when
    // it comes round.
    for (auto& c : conns_)
        if (c.idle && c.stream) c.stream->close();
}

asio::awaitable<void> HttpServer::session(AnyStream stream) {
    // Keeps the server, and so conns_, alive until after Forget has erased the entry: locals are
    // destroyed in reverse order.
    auto self = shared_from_this();
    if (options_.tls) {
        stream.expires_after(options_.header_timeout);
        if (auto ec = co_await stream.tls_accept(*options_.tls)) co_return;
    }
    auto entry = conns_.insert(conns_.end(), Conn{&stream, true});
    // Erases the entry on every way out. List iterators stay valid while other sessions add and
    // remove theirs.
    struct Forget {
        std::list<Conn>& list;
        std::list<Conn>::iterator it;
        ~Forget() { list.erase(it); }
    } forget{conns_, entry};

    // Outlives the single request: bytes read past one message are the start of the next.
    beast::flat_buffer buffer;
    while (!shutting_down_) {
        entry->idle = true;
        BoundedParser<true, http::empty_body> parser;
        parser.header_limit(1 << 20);
        // No limit here, as a handler picks its own through read_body.
        parser.body_limit(boost::none);
        stream.expires_after(options_.header_timeout);
        auto [ec, n] = co_await http::async_read_header(stream, buffer, parser, as_tuple(use_awaitable));
        if (ec) {
            // A peer that left, stayed silent or was closed by shutdown gets no answer; what
            // remains is mostly a malformed or oversized header.
            if (ec != http::error::end_of_stream && ec != beast::error::timeout && ec != asio::error::operation_aborted &&
                ec != asio::error::connection_reset && ec != asio::error::eof) {
                static constexpr std::string_view bad =
                    "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n400 Bad Request";
                static constexpr std::string_view too_large =
                    "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; charset=utf-8\r\n"
                    "Connection: close\r\n\r\n431 Request Header Fields Too Large";
                bool large = ec == http::error::header_limit || ec == http::error::buffer_overflow;
                stream.expires_after(std::chrono::seconds(5));
                co_await asio::async_write(stream, asio::buffer(large ? too_large : bad), as_tuple(use_awaitable));
            }
            break;
        }
        // The header deadline must not cut off a slow handler or a long body.
        stream.expires_never();
        entry->idle = false;
        Exchange ex(stream, buffer, parser);
        bool threw = false;
        try {
            co_await handler_(ex);
        } catch (...) {
            // A handler that throws loses its connection, not the server.
            threw = true;
        }
        // Comes before the check for a throw: once taken over, the stream here is moved from and
        // must not be shut down, even if the handler failed afterwards.
        if (ex.taken_over()) co_return;
        if (threw) break;
        if (!ex.keep_alive() || !ex.reusable()) break;
    }
    stream.shutdown_send();
    stream.close();
}

} // namespace relay::net
