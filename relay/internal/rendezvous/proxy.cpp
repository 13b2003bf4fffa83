// The rendezvous server as an HTTP proxy: CONNECT tunnels and absolute-URI requests,
// each over a new stream through the device's tunnel.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/url/parse.hpp>

#include <charconv>

#include "relay/internal/base/text.hpp"
#include "relay/internal/net/bounded_parser.hpp"
#include "relay/internal/net/copy.hpp"
#include "relay/internal/net/exchange.hpp"
#include "relay/internal/protocol/protocol.hpp"
#include "relay/internal/rendezvous/rendezvous.hpp"

namespace relay::rendezvous {

namespace http = beast::http;

using asio::as_tuple;
using asio::use_awaitable;
using namespace asio::experimental::awaitable_operators;

// An address that net::split_host_port cannot split is taken whole as the host, with the default
// port. The sign is taken off by hand because std::from_chars reads no leading '+'. The number is
// handed on as parsed, so a port of "-1" becomes -1.
Target split_target(std::string_view address, std::int64_t default_port) {
    auto hp = net::split_host_port(address);
    if (!hp) return Target{std::string(address), default_port};
    std::string_view digits = hp->port;
    bool negative = false;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    std::int64_t port = 0;
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
    // The digits must be used up to the last one: "80x" stops at the x and gets the default port,
    // as do an empty port and a number too large for 64 bits.
    if (digits.empty() || ec != std::errc() || p != digits.data() + digits.size()) return Target{hp->host, default_port};
    return Target{hp->host, negative ? -port : port};
}

// The user name carries the device id and an optional label, the password is the secret derived
// for that device. Each refusal has its own text, which refuse_auth sends to the client.
Result<Auth> Server::parse_auth(std::string_view header) const {
    if (header.empty()) return fail("missing proxy credentials");
    if (!header.starts_with("Basic ")) return fail("unsupported proxy auth scheme");
    auto decoded = base64_decode(trim_space(header.substr(6)));
    if (!decoded) return fail("malformed proxy credentials");
    // The first colon splits, so a password may contain colons and a user name may not.
    auto colon = decoded->find(':');
    if (colon == std::string::npos) return fail("malformed proxy credentials");
    std::string user = decoded->substr(0, colon);
    std::string password = decoded->substr(colon + 1);
    Auth auth;
    // Only the first tilde counts: "dev~a~b" gives device "dev" and label "a~b". Without one,
    // substr takes the whole name and the label stays empty.
    auto tilde = user.find('~');
    auth.device_id = user.substr(0, tilde);
    if (tilde != std::string::npos) auth.label = user.substr(tilde + 1);
    if (auth.device_id.empty()) return fail("malformed proxy credentials");
    // The label takes no part in the derivation, so one password serves a device under whatever
    // label the client chooses.
    if (!protocol::equal(password, protocol::desktop_secret(cfg_.secret, auth.device_id))) return fail("bad proxy credentials");
    return auth;
}

// A 407 answer has to name the accepted scheme in Proxy-Authenticate, so the field is set before
// the answer is written.
asio::awaitable<void> Server::refuse_auth(net::Exchange& ex, const Error& error) {
    ex.headers().set(http::field::proxy_authenticate, "Basic realm=\"pelm-relay\"");
    (void)co_await ex.plain_error(http::status::proxy_authentication_required, error.text);
}

// Dialling is one exchange on a fresh stream: the dial line goes out, the device's answer line
// comes back. Once the stream is open, each failure closes it before returning, so callers own a
// stream only on success.
asio::awaitable<Result<Server::Opened>> Server::open_stream(const Auth& auth, const Target& target) {
    auto self = shared_from_this();
    auto device = lookup(auth.device_id);
    if (!device) co_return fail("device " + auth.device_id + " offline");
    auto stream = device->session->open();
    if (!stream) co_return fail("device " + auth.device_id + " unreachable: " + stream.error().text);
    auto s = std::move(*stream);
    protocol::Dial dial{target.host, target.port, auth.label};
    if (auto w = co_await protocol::write_dial(*s, dial); !w) {
        s->close();
        co_return fail(w.error());
    }
    // One read may bring in more than the answer line. Those extra bytes have left the stream for
    // good, so the buffer is handed to the caller together with it. Until the answer is read, its
    // size is capped.
    auto buffer = std::make_unique<beast::flat_buffer>(protocol::kMaxHeader);
    s->set_read_deadline(s->clock().now() + std::chrono::seconds(30));
    auto resp = co_await protocol::read_dial_resp(*s, *buffer);
    if (!resp) {
        s->close();
        co_return fail(resp.error());
    }
    // The 30 seconds cover the device's answer only. Left in place, the deadline would also apply
    // to the tunnelled traffic, which may be idle for longer.
    s->set_read_deadline(std::nullopt);
    if (!resp->ok) {
        s->close();
        co_return fail("device refused: " + resp->err);
    }
    // Past the answer line the buffer carries the target's data: no limit any more.
    buffer->max_size(std::numeric_limits<std::size_t>::max());
    co_return Opened{std::move(s), std::move(buffer)};
}

// Credentials and dialling come first because their failures are still answered in HTTP. After
// take_over the connection carries plain bytes and an error can only close it.
asio::awaitable<void> Server::handle_connect(net::Exchange& ex) {
    auto self = shared_from_this();
    auto auth = parse_auth(ex.request()[http::field::proxy_authorization]);
    if (!auth) co_return co_await refuse_auth(ex, auth.error());
    Target target = split_target(ex.request().target(), 443);
    auto opened = co_await open_stream(*auth, target);
    if (!opened) {
        (void)co_await ex.plain_error(http::status::bad_gateway, opened.error().text);
        co_return;
    }
    auto stream = opened->stream;
    net::AnyStream client = ex.take_over();
    static constexpr std::string_view established = "HTTP/1.1 200 Connection Established\r\n\r\n";
    // The 200 goes out only after the device has accepted the dial, since the client may treat
    // everything behind it as the target's own bytes.
    auto [ec, n] = co_await asio::async_write(client, asio::buffer(established), as_tuple(use_awaitable));
    if (ec) {
        client.close();
        stream->close();
        co_return;
    }
    // A direction whose source ends passes that end on (a half-close) and the other goes
    // on until it ends too: a client that ends its side after its request still gets the
    // whole answer. A failure in either direction ends both.
    auto end_both = [&] {
        client.close();
        stream->close();
    };
    // These bytes have already been read off the connection, so a copy that started from the
    // client alone would miss them.
    beast::flat_buffer& early = ex.buffer(); // what the client sent right behind its request
    // A coroutine lambda reaches its captures through the lambda object, so up and down are named
    // locals: they live in this frame until both have finished.
    auto up = [&]() -> asio::awaitable<void> {
        auto copied = co_await net::copy_stream(client, &early, *stream);
        if (copied.source_ended) stream->close_write();
        else end_both();
    };
    auto down = [&]() -> asio::awaitable<void> {
        auto copied = co_await net::copy_stream(*stream, opened->buffer.get(), client);
        if (copied.source_ended) client.shutdown_send();
        else end_both();
    };
    // The operator waits for both to return and cancels the other side only when one throws. A
    // copy failure that is merely reported in the result therefore has to stop the other direction
    // through end_both.
    auto both = up() && down();
    co_await std::move(both);
    // After two orderly ends each side is only half-closed, so both are closed fully here.
    end_both();
}

// The request is rewritten and streamed to the target, then the answer is streamed back, one chunk
// at a time with neither body held whole. Until the final answer's headers go out, a failure can
// still be reported as an error status.
asio::awaitable<void> Server::handle_absolute(net::Exchange& ex) {
    auto self = shared_from_this();
    auto auth = parse_auth(ex.request()[http::field::proxy_authorization]);
    if (!auth) co_return co_await refuse_auth(ex, auth.error());
    // The parsed URL is a view into the request's target string. Whatever is needed from it must
    // be copied out before req.target(origin) replaces that string below.
    auto url = boost::urls::parse_uri(ex.request().target());
    if (!url) {
        (void)co_await ex.plain_error(http::status::bad_request, "malformed request uri");
        co_return;
    }
    // Carried as written, any other scheme's request would leave in plain HTTP (an https
    // one to port 80, unencrypted): those go through CONNECT.
    if (url->scheme_id() != boost::urls::scheme::http) {
        std::string scheme(url->scheme());
        for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        (void)co_await ex.plain_error(http::status::bad_request, "unsupported proxy scheme " + json_quote(scheme) + " (use CONNECT)");
        co_return;
    }
    std::string authority(url->encoded_host_and_port());
    std::string host_address(url->host_address());
    Target target = split_target(url->has_port() ? net::join_host_port(host_address, url->port()) : host_address, 80);
    auto opened = co_await open_stream(*auth, target);
    if (!opened) {
        (void)co_await ex.plain_error(http::status::bad_gateway, opened.error().text);
        co_return;
    }
    auto stream = opened->stream;
    // Closes the stream on each way out of this coroutine, the early returns below included.
    struct CloseStream {
        std::shared_ptr<mux::Stream> s;
        ~CloseStream() { s->close(); }
    } close_stream{stream};

    // The request: origin form, without proxy and forwarding headers, framed as it came.
    bool client_close = !ex.keep_alive();
    // Moving the parser into one with a buffer_body keeps its progress: the headers are already
    // parsed, and the body can now be read piecewise into memory supplied here.
    net::BoundedParser<true, http::buffer_body> in{std::move(ex.parser())};
    ex.body_consumed();
    auto& req = in.get();
    // A client that waits for a go-ahead before it sends its body gets it here, once the
    // target is reached; the expectation itself goes no further.
    bool expect_continue = !in.is_done() && req.version() >= 11 && beast::iequals(req[http::field::expect], "100-continue");
    if (expect_continue) req.erase(http::field::expect);
    std::string origin = url->encoded_path().empty() ? "/" : std::string(url->encoded_path());
    if (url->has_query()) origin += "?" + std::string(url->encoded_query());
    bool head = req.method() == http::verb::head;
    req.target(origin);
    req.version(11);
    // These fields concern the client's connection to this proxy, and Proxy-Authorization holds
    // the device's password, which must not reach the target. Content-Length and Transfer-Encoding
    // are left out of the list because the serializer takes the framing from them.
    for (auto name : {"Proxy-Authorization", "Proxy-Connection", "Connection", "Keep-Alive", "Te", "Trailer", "Upgrade",
                      "X-Forwarded-For", "X-Forwarded-Host", "X-Forwarded-Proto", "X-Forwarded-Port", "X-Real-Ip",
                      "Forwarded", "Via"})
        req.erase(name);
    // The authority of the URI replaces whatever Host the client sent, so the target sees the host
    // that was dialled.
    req.set(http::field::host, authority);
    if (client_close) req.set(http::field::connection, "close");

    char chunk[16 * 1024];
    bool failed = false;
    if (expect_continue) {
        static constexpr std::string_view go_on = "HTTP/1.1 100 Continue\r\n\r\n";
        auto [cec, cn] = co_await asio::async_write(ex.stream(), asio::buffer(go_on), as_tuple(use_awaitable));
        if (cec) failed = true;
    }
    if (!failed) {
        http::serializer<true, http::buffer_body> sr{req};
        // The body runs at least once, because the first write also carries the headers, even for
        // a request without a body. It ends only when the parser has read everything and the
        // serializer has written everything.
        do {
            if (!in.is_done()) {
                // Parser and serializer share one message, so its body fields change meaning
                // within a pass: first the free room for the read, then the bytes to write.
                req.body().data = chunk;
                req.body().size = sizeof chunk;
                auto [rec, rn] = co_await http::async_read(ex.stream(), ex.buffer(), in, as_tuple(use_awaitable));
                // For a buffer_body, need_buffer only says that the supplied chunk is full, not
                // that the read failed.
                if (rec == http::error::need_buffer) rec = {};
                if (rec) {
                    failed = true;
                    break;
                }
                // After the read, size holds the room left over. With 16384 offered and 11384
                // left, 5000 bytes were read and are written next.
                req.body().size = sizeof chunk - req.body().size;
                req.body().data = chunk;
                req.body().more = !in.is_done();
            } else {
                // The parser is done but the serializer is not: an empty last piece with more set
                // to false lets it finish, for a chunked body with the final chunk.
                req.body().data = nullptr;
                req.body().size = 0;
                req.body().more = false;
            }
            auto [wec, wn] = co_await http::async_write(*stream, sr, as_tuple(use_awaitable));
            // Here need_buffer means that the piece has been written and the serializer wants the
            // next one.
            if (wec == http::error::need_buffer) wec = {};
            if (wec) {
                failed = true;
                break;
            }
        } while (!in.is_done() || !sr.is_done());
    }
    if (failed) {
        // Part of the request body may still be unread on the connection, where it would be taken
        // for the next request, so the connection is not reused.
        ex.close_after();
        (void)co_await ex.plain_error(http::status::bad_gateway, "upstream write failed");
        co_return;
    }

    // The answer, streamed back behind the headers this server sets. Interim answers
    // (1xx) before it are passed on as they come; the final one follows them.
    std::optional<net::BoundedParser<false, http::buffer_body>> parser;
    for (;;) {
        // A Beast parser handles a single message, so each interim answer and the final one need a
        // fresh parser.
        parser.emplace();
        // Beast limits body sizes by default. The limit is lifted because the body passes through
        // in chunks.
        parser->body_limit(boost::none);
        // An answer to HEAD may state a Content-Length with no body behind it. Without skip the
        // parser would wait for bytes that never come.
        if (head) parser->skip(true);
        auto [hec, hn] = co_await http::async_read_header(*stream, *opened->buffer, *parser, as_tuple(use_awaitable));
        if (hec) {
            (void)co_await ex.plain_error(http::status::bad_gateway, "upstream read failed");
            co_return;
        }
        unsigned code = parser->get().result_int();
        if (code / 100 != 1 || code == 101) break;
        // The client got its 100 before the body was read, so the target's own is dropped rather
        // than sent as a second one.
        if (code == 100 && expect_continue) continue; // answered already
        // By number: codes the HTTP library has no name for (103) keep theirs.
        http::response<http::empty_body> interim;
        interim.version(11);
        interim.result(code);
        interim.reason(parser->get().reason());
        for (const auto& f : parser->get())
            if (f.name() != http::field::connection && f.name() != http::field::keep_alive) interim.insert(f.name_string(), f.value());
        http::response_serializer<http::empty_body> isr{interim};
        auto [iec, in_] = co_await http::async_write_header(ex.stream(), isr, as_tuple(use_awaitable));
        if (iec) {
            ex.close_after();
            co_return;
        }
    }
    auto& up = *parser;
    http::response<http::buffer_body> res{up.get().result(), 11};
    // The server's own headers go in first and the target's are added by insert, which keeps both
    // when a name occurs twice.
    for (const auto& f : ex.headers()) res.insert(f.name_string(), f.value());
    for (const auto& f : up.get()) {
        // The parser has already removed any chunk framing, so the target's Transfer-Encoding no
        // longer describes the bytes, and the two connection fields apply to the stream only.
        if (f.name() == http::field::transfer_encoding || f.name() == http::field::connection || f.name() == http::field::keep_alive) continue;
        res.insert(f.name_string(), f.value());
    }
    bool sized = up.get().has_content_length();
    bool bodyless = head || up.get().result_int() / 100 == 1 || up.get().result_int() == 204 || up.get().result_int() == 304;
    // Without a length the client could not tell where the body ends. An answer that simply ran
    // until the target closed therefore becomes chunked.
    if (!sized && !bodyless) res.chunked(true);
    res.keep_alive(ex.keep_alive());
    http::serializer<false, http::buffer_body> out{res};
    // Works like the request loop, but with separate messages for reading and writing, so data,
    // size and more are carried over from one to the other.
    do {
        if (!up.is_done()) {
            up.get().body().data = chunk;
            up.get().body().size = sizeof chunk;
            auto [rec, rn] = co_await http::async_read(*stream, *opened->buffer, up, as_tuple(use_awaitable));
            if (rec == http::error::need_buffer) rec = {};
            if (rec) {
                ex.close_after();
                break; // the client sees the body end early
            }
            res.body().size = sizeof chunk - up.get().body().size;
            res.body().data = chunk;
            res.body().more = !up.is_done();
        } else {
            res.body().data = nullptr;
            res.body().size = 0;
            res.body().more = false;
        }
        auto [wec, wn] = co_await http::async_write(ex.stream(), out, as_tuple(use_awaitable));
        if (wec == http::error::need_buffer) wec = {};
        if (wec) {
            ex.close_after();
            break;
        }
    } while (!up.is_done() || !out.is_done());
    // An unfinished answer leaves the client unable to find the start of a next one, so the
    // connection must end.
    if (!out.is_done()) ex.close_after();
}

} // namespace relay::rendezvous
