// One exchange: the name lookup, the connection and its TLS handshake, the request
// written (a head text and the body pieces), the answer's head, and its body parsed by
// Beast straight into the caller's buffer.

#include "core/http_client_conn.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <array>
#include <cstdio>

#include "core/oneshot.hpp"
#include "core/resolver.hpp"

namespace zerva::core::http {

using namespace asio::experimental::awaitable_operators;

namespace detail {

namespace {

// Carries one request to the server and hands back its answer, on a connection owned by the
// caller. exchange() connects if asked, writes the head and body, and reads answer heads until a
// final one; the parser it returns has consumed that head and goes on to parse the body.
// ClientResponse then pulls the body through the same parser, first from bytes already in the
// connection's buffer, then from the socket on the connection's strand. Waits on the socket go
// through limited(), so a limit that runs out shows up as a failed operation and is told apart by
// timed_out(). The body's end or a failure gives up both parser and connection.
bool is_ip_literal(const Url& url) {
    error_code ec;
    (void)asio::ip::make_address(url.host, ec);
    return !ec;
}

// Name lookup, raced against the limit: a lookup cannot be cancelled, so it runs in a
// task of its own that owns the resolver's answer, and a late answer is dropped.
Task<ClientResult<std::vector<tcp::endpoint>>> resolve(std::shared_ptr<const Resolver> resolver, const Url& url,
                                                       std::shared_ptr<Clock> clock,
                                                       std::optional<Clock::TimePoint> at) {
    auto ex = co_await asio::this_coro::executor;
    error_code ec;
    auto addr = asio::ip::make_address(url.host, ec);
    if (!ec) co_return std::vector<tcp::endpoint>{tcp::endpoint(addr, url.port)};

    using Answer = std::expected<std::vector<std::string>, IoError>;
    // The lambda captures nothing and takes its arguments by value, so they live in the lookup's
    // own frame and stay valid if this caller gives up first.
    auto lookup = [](std::shared_ptr<const Resolver> r, std::string host) -> Task<Answer> {
        co_return co_await r->resolve(host);
    };
    auto answered = spawn_oneshot(ex, lookup(std::move(resolver), url.host));

    std::string where = "lookup " + url.host;
    Answer answer;
    if (!at) {
        auto got = co_await answered->receive();
        if (!got) co_return std::unexpected(transport(std::move(where), asio::error::operation_aborted));
        answer = std::move(*got);
    } else {
        core::Timer timer(ex, clock);
        timer.expires_at(*at);
        // Index 0 is the lookup's answer, index 1 the timer. When the timer wins, only the wait
        // for the answer is given up; the lookup itself runs on.
        auto r = co_await (answered->receive() || timer.wait());
        if (r.index() == 1) co_return std::unexpected(timeout("timeout looking up " + url.host));
        auto got = std::get<0>(std::move(r));
        if (!got) co_return std::unexpected(transport(std::move(where), asio::error::operation_aborted));
        answer = std::move(*got);
    }
    if (!answer)
        co_return std::unexpected(ClientError{ClientErrorKind::Transport, Error(std::move(where), Error(answer.error().text())),
                                              answer.error().code});
    std::vector<tcp::endpoint> endpoints;
    // Texts that are no address are skipped and the resolver's order is kept. An empty list, or
    // one with nothing usable in it, ends as "no such host" below.
    for (const auto& text : *answer) {
        auto a = asio::ip::make_address(text, ec);
        if (!ec) endpoints.emplace_back(a, url.port);
    }
    if (endpoints.empty())
        co_return std::unexpected(ClientError{ClientErrorKind::Transport, Error(std::move(where), Error("no such host"))});
    co_return endpoints;
}

Task<ClientResult<void>> connect(const ClientSettings& settings, Connection& c, const Url& url,
                                 std::optional<Clock::TimePoint> deadline) {
    // Computed once and shared by lookup, TCP connect and handshake: with a limit of 10 s and a
    // lookup that takes 4 s, the other two have 6 s left between them. A request deadline that
    // comes earlier wins. settings.clock must be set by now, as it is dereferenced here.
    auto at = expiry(*settings.clock, settings.connect_timeout, deadline);
    // The host as a URL writes it: an IPv6 address in brackets, so that the port after it stays readable.
    const std::string host = url.host.find(':') != std::string::npos ? "[" + url.host + "]" : url.host;
    const std::string where = host + ":" + std::to_string(url.port);
    CO_TRY(auto endpoints, co_await resolve(settings.resolver ? settings.resolver : system_resolver(), url, settings.clock, at));
    auto& low = c.lowest();
    // The endpoints are tried one after another until one accepts, all under the one limit; the
    // error left over is that of the last attempt.
    auto [ec, ep] = co_await limited(c, at, [&] { return low.async_connect(endpoints, kAwait); });
    (void)ep;
    // Asked before the plain error check: the limit works by closing the socket, so its error code
    // alone would read as an aborted operation and not as a timeout.
    if (c.timed_out(ec)) co_return std::unexpected(timeout("timeout connecting to " + where));
    if (ec) {
        auto e = transport("connect " + where, ec);
        e.connecting = true;
        e.host = host;
        e.port = url.port;
        co_return std::unexpected(std::move(e));
    }
    // These options only tune the connection, so a failure to set them does not fail the request.
    // Without no_delay, small writes such as chunks could be held back until earlier data is
    // acknowledged.
    error_code ignored;
    low.socket().set_option(tcp::no_delay(true), ignored);
    if (settings.tcp_keepalive) {
        low.socket().set_option(asio::socket_base::keep_alive(true), ignored);
        // At least 1, since the system refuses 0. A setting of 30 sends the first probe after 30 s
        // of silence and further ones 30 s apart.
        int secs = static_cast<int>(std::max<std::int64_t>(1, settings.tcp_keepalive->count()));
        ::setsockopt(low.socket().native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
        ::setsockopt(low.socket().native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
    }
    if (!c.tls) co_return ClientResult<void>{};

    SSL* ssl_handle = c.tls->native_handle();
    // Must come before the handshake, which sends the name and checks the certificate. An address
    // is matched against the certificate's IP entries and gets no SNI, which carries only names.
    // For names, the flag refuses wildcards within a label, such as "w*.example", while
    // "*.example" still matches.
    if (is_ip_literal(url)) {
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_handle), url.host.c_str());
    } else {
        SSL_set_tlsext_host_name(ssl_handle, url.host.c_str());
        SSL_set_hostflags(ssl_handle, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        SSL_set1_host(ssl_handle, url.host.c_str());
    }
    auto [hec] = co_await limited(c, at, [&] { return c.tls->async_handshake(ssl::stream_base::client, kAwait); });
    if (c.timed_out(hec)) co_return std::unexpected(timeout("timeout in the TLS handshake with " + where));
    if (hec) {
        // A rejected certificate gives its reason here, more exactly than the handshake's own
        // error does. X509_V_OK means that the failure lies elsewhere, so the handshake error is
        // reported.
        long verify = SSL_get_verify_result(ssl_handle);
        std::string what = "TLS handshake with " + where;
        if (verify != X509_V_OK)
            co_return std::unexpected(ClientError{
                ClientErrorKind::Transport,
                Error(what, Error(std::string("certificate verify failed: ") + X509_verify_cert_error_string(verify)))});
        co_return std::unexpected(transport(std::move(what), hec));
    }
    co_return ClientResult<void>{};
}

// A template so that visit_stream can call it with the plain or the TLS stream. async_write goes
// on until all buffers are sent or an error comes, so a partial write is never reported as
// success.
template <class Stream>
Task<error_code> write_buffers(Stream& s, std::span<const asio::const_buffer> bufs) {
    auto [ec, n] = co_await asio::async_write(s, bufs, kAwait);
    (void)n;
    co_return ec;
}

} // namespace

// On return exactly one of `parser` and `error` is set. After an error the connection may be
// closed or stand in the middle of a message, so it must not carry another request.
Task<Exchange> exchange(const ClientSettings& settings, Connection& c, const Url& url, ClientRequest& req,
                        const std::string& head, std::optional<Clock::TimePoint> deadline, bool connect_first) {
    Exchange out;
    if (connect_first) {
        auto r = co_await connect(settings, c, url, deadline);
        if (!r) {
            out.error = std::move(r.error());
            co_return out;
        }
    }
    // The limit is worked out anew for each write, while the deadline stays fixed. With a read
    // limit of 30 s and a deadline at 45 s, a write begun at 0 s may last until 30 s, and one
    // begun at 20 s until 45 s, not 50 s.
    auto write = [&](std::span<const asio::const_buffer> bufs) -> Task<error_code> {
        co_return co_await limited(c, expiry(*settings.clock, settings.read_timeout, deadline),
                                   [&] { return visit_stream(c, [&](auto& s) { return write_buffers(s, bufs); }); });
    };
    auto write_failed = [&](const error_code& ec) {
        if (c.timed_out(ec)) out.error = timeout("timeout sending the request to " + url.authority());
        else out.error = transport("sending the request to " + url.authority(), ec);
        // Holds for a write that starts the request. The writes of streamed pieces set it back to
        // false, because pieces already pulled from the source cannot be sent again on another
        // connection.
        out.nothing_received = true;
    };

    if (!req.body_stream) {
        std::array<asio::const_buffer, 2> bufs{asio::buffer(head), asio::buffer(req.body)};
        if (auto ec = co_await write(bufs)) {
            write_failed(ec);
            co_return out;
        }
    } else {
        std::array<asio::const_buffer, 1> hb{asio::buffer(head)};
        if (auto ec = co_await write(hb)) {
            write_failed(ec);
            co_return out;
        }
        std::uint64_t sent = 0;
        for (;;) {
            auto piece = co_await req.body_stream->next();
            if (!piece) {
                out.error = ClientError{ClientErrorKind::Transport,
                                        Error("reading the request body", std::move(piece.error()))};
                co_return out;
            }
            std::string_view p = *piece;
            if (req.content_length) {
                if (p.empty()) {
                    if (sent != *req.content_length)
                        out.error = ClientError{ClientErrorKind::Transport,
                                                Error("the request body is shorter than its Content-Length")};
                    break;
                }
                // Compared by subtraction so that nothing overflows; `sent` never exceeds the
                // length. With a length of 10 and 8 bytes sent, a piece of 3 is more than the 2
                // left and fails before any of it is written.
                if (p.size() > *req.content_length - sent) {
                    out.error = ClientError{ClientErrorKind::Transport,
                                            Error("the request body is longer than its Content-Length")};
                    co_return out;
                }
                sent += p.size();
                std::array<asio::const_buffer, 1> b{asio::buffer(p)};
                if (auto ec = co_await write(b)) {
                    write_failed(ec);
                    out.nothing_received = false;
                    co_return out;
                }
            } else {
                // Chunk framing: the size in hex, the data, a line end. A piece of 26 bytes goes
                // out as "1a\r\n", the bytes, "\r\n". An empty piece marks the source's end and
                // becomes the closing chunk "0\r\n\r\n". The explicit buffer sizes leave out the
                // literals' terminating zero.
                char size_line[32];
                int n = std::snprintf(size_line, sizeof size_line, "%zx\r\n", p.size());
                std::array<asio::const_buffer, 3> b{asio::buffer(size_line, static_cast<std::size_t>(n)), asio::buffer(p),
                                                    asio::buffer("\r\n", 2)};
                if (p.empty()) b = {asio::buffer("0\r\n\r\n", 5), asio::const_buffer(), asio::const_buffer()};
                if (auto ec = co_await write(b)) {
                    write_failed(ec);
                    out.nothing_received = false;
                    co_return out;
                }
                if (p.empty()) break;
            }
        }
        // Reached with an error only for a body that came up short, whose break leaves just the
        // loop. The server still expects the missing bytes, so waiting for its answer would be
        // pointless.
        if (out.error) co_return out;
    }

    for (;;) {
        // A parser handles a single message, so each interim answer needs a fresh one. Bytes read
        // past an interim head stay in c.buffer for the next round.
        auto parser = std::make_unique<Parser>();
        parser->header_limit(kMaxResponseHead);
        // Lifts Beast's default body limit, which would fail large downloads; callers bound what
        // they read themselves.
        parser->body_limit(boost::none);
        // An answer to HEAD may announce a Content-Length but has no body; without this the parser
        // would wait for bytes that never come.
        if (req.method == "HEAD") parser->skip(true);
        auto [ec, n] = co_await limited(c, expiry(*settings.clock, settings.read_timeout, deadline), [&] {
            return visit_stream(c, [&](auto& s) { return bhttp::async_read_header(s, c.buffer, *parser, kAwait); });
        });
        (void)n;
        if (ec) {
            out.nothing_received = !parser->got_some();
            if (c.timed_out(ec)) out.error = timeout("timeout awaiting response headers");
            else if (ec == bhttp::error::end_of_stream)
                out.error = ClientError{ClientErrorKind::Transport,
                                        Error("reading the answer from " + url.authority(),
                                              Error("the server closed the connection"))};
            else out.error = transport("reading the answer from " + url.authority(), ec);
            co_return out;
        }
        unsigned status = parser->get().result_int();
        // 101 is final although it is a 1xx: the connection changes protocol after it, and no
        // further HTTP head follows.
        if (status >= 100 && status < 200 && status != 101) continue; // an interim answer
        out.parser = std::move(parser);
        co_return out;
    }
}

} // namespace detail

using namespace detail;

namespace {

// The end of one read into a caller's buffer, `got` bytes in it: the parser lets go of
// the buffer, a failure drops the connection, and a body read to its end finishes.
ClientResult<std::size_t> end_body_piece(ClientResponse::Impl& r, std::size_t got) {
    auto& p = *r.parser;
    p.get().body().data = nullptr;
    p.get().body().size = 0;
    if (r.failure) {
        r.parser.reset();
        r.conn.reset();
        return std::unexpected(*r.failure);
    }
    // finish() destroys the parser, so `p` must not be touched after this. The last bytes are
    // still reported through `got`; the next read returns 0.
    if (p.is_done()) r.finish();
    return got;
}

Task<ClientResult<std::size_t>> read_body_piece(ClientResponse::Impl& r, std::span<char> buf) {
    auto& p = *r.parser;
    auto& c = *r.conn;
    p.get().body().data = buf.data();
    p.get().body().size = buf.size();
    std::size_t got = 0;
    // Goes round again when a read yielded only framing, such as a chunk's size line: a result of
    // 0 tells the caller that the body has ended, so it may be returned only then.
    while (!p.is_done()) {
        auto [ec, n] = co_await limited(c, expiry(*r.clock, r.read_timeout, r.deadline), [&] {
            return visit_stream(c, [&](auto& s) { return bhttp::async_read_some(s, c.buffer, p, kAwait); });
        });
        (void)n;
        // Beast's sign that the caller's buffer is full while more body follows, not a failure.
        if (ec == bhttp::error::need_buffer) ec = {};
        // need_eof() holds only for a body with neither a length nor chunks. Where the framing
        // tells the end, a cut connection stays an error, so a truncated body is not taken for a
        // whole one.
        if (ec == ssl::error::stream_truncated && p.is_header_done() && p.need_eof()) {
            // A server that ends a body by closing may skip TLS's close message.
            ec = {};
            p.put_eof(ec);
        }
        // The parser lowers `size` as it fills the buffer, so it holds the room left: 4096 given
        // and 3096 left means 1000 bytes read.
        got = buf.size() - p.get().body().size;
        if (ec) {
            if (c.timed_out(ec)) r.failure = timeout("timeout reading the response body");
            else r.failure = transport("reading the response body", ec);
            break;
        }
        if (got > 0) break;
    }
    co_return end_body_piece(r, got);
}

// The body bytes that came in with the head or an earlier read, parsed straight from the
// connection's buffer on the caller's own thread: most answers of a download arrive whole
// with their head, and a trip to the connection's strand for bytes already at hand costs
// more than the rest of their reading. Nothing when the buffer holds none that the parser
// can take: the caller then reads from the socket. No operation of the connection is
// pending between reads, so nothing else touches it meanwhile.
std::optional<ClientResult<std::size_t>> read_buffered_piece(ClientResponse::Impl& r, std::span<char> buf) {
    auto& p = *r.parser;
    auto& c = *r.conn;
    if (c.buffer.size() == 0 || p.is_done()) return std::nullopt;
    p.get().body().data = buf.data();
    p.get().body().size = buf.size();
    error_code ec;
    while (c.buffer.size() > 0 && !p.is_done()) {
        // With 10 body bytes buffered and room for 4, put() takes 4 and reports need_buffer; the
        // other 6 stay for the next call, which again needs no socket. need_more means that the
        // buffer ends within some framing.
        const std::size_t used = p.put(c.buffer.data(), ec);
        c.buffer.consume(used);
        if (ec == bhttp::error::need_more || ec == bhttp::error::need_buffer) {
            ec = {};
            break;
        }
        if (ec || used == 0) break;
    }
    const std::size_t got = buf.size() - p.get().body().size;
    // This and `answered` must be settled before end_body_piece(), which may destroy the parser.
    if (ec) r.failure = transport("reading the response body", ec);
    // Nothing taken and nothing ended: the socket has the rest. (`p` goes with a failure.)
    const bool answered = ec || got > 0 || p.is_done();
    auto result = end_body_piece(r, got);
    if (!answered) return std::nullopt;
    return result;
}

} // namespace

// Defaulted here and not in the header, where Impl is incomplete and unique_ptr could not destroy
// it.
ClientResponse::ClientResponse() = default;
ClientResponse::ClientResponse(ClientResponse&&) noexcept = default;
ClientResponse& ClientResponse::operator=(ClientResponse&&) noexcept = default;
ClientResponse::~ClientResponse() = default;

bool ClientResponse::body_complete() const { return !impl_ || impl_->done; }

// `buf` and this response must outlive the returned task, and only one read may run at a time,
// since the parser holds a single target buffer. The check of `done` comes first because a
// finished body has no parser or connection left.
Task<ClientResult<std::size_t>> ClientResponse::read_some(std::span<char> buf) {
    if (!impl_ || impl_->done) co_return std::size_t{0};
    if (impl_->failure) co_return std::unexpected(*impl_->failure);
    // Here 0 does not mean the body's end. With no room to fill, read_body_piece could gain no
    // byte and would keep looping.
    if (buf.empty()) co_return std::size_t{0};
    if (auto at_hand = read_buffered_piece(*impl_, buf)) co_return std::move(*at_hand);
    co_return co_await on_strand(*impl_->conn, read_body_piece(*impl_, buf));
}

Task<ClientResult<std::string>> ClientResponse::read_body(std::size_t limit) {
    std::string out;
    if (impl_ && impl_->parser) {
        // Reserves only for an announced length within the limit; a larger one reserves nothing,
        // and the text grows as bytes arrive.
        if (auto len = impl_->parser->content_length(); len && *len <= limit) out.reserve(static_cast<std::size_t>(*len));
    }
    while (out.size() < limit) {
        std::size_t old = out.size();
        std::size_t want = std::min<std::size_t>(limit - old, kChunkSize);
        // Grown to give the read room, then cut back to what came: with 4 bytes held and 6 wanted,
        // a read of 3 leaves 7. Stopping at the limit does not look for the end, so
        // body_complete() may still be false even if the body is exactly that long.
        out.resize(old + want);
        auto n = co_await read_some(std::span<char>(out.data() + old, want));
        if (!n) co_return std::unexpected(std::move(n.error()));
        out.resize(old + *n);
        if (*n == 0) break;
    }
    co_return out;
}

} // namespace zerva::core::http
