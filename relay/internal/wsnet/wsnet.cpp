#include "relay/internal/wsnet/wsnet.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstring>
#include <random>

#include "relay/internal/base/text.hpp"
#include "relay/internal/net/copy.hpp"
#include "relay/internal/net/exchange.hpp"
#include "relay/internal/protocol/protocol.hpp"
#include "relay/internal/wsnet/frame.hpp"

namespace relay::net {

// What Beast's WebSocket layer does to end a connection whose upgrade it refused: found
// by argument lookup on the stream.
void teardown(boost::beast::role_type, AnyStream& stream, boost::system::error_code& ec) {
    stream.close();
    ec = {};
}
template <class Handler>
void async_teardown(boost::beast::role_type, AnyStream& stream, Handler&& handler) {
    stream.close();
    auto ex = stream.get_executor();
    asio::post(ex, [h = std::forward<Handler>(handler)]() mutable { std::move(h)(boost::system::error_code{}); });
}
void beast_close_socket(AnyStream& stream) { stream.close(); }

} // namespace relay::net

#include <boost/beast/websocket/stream.hpp>

namespace relay::wsnet {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace http = beast::http;
using asio::as_tuple;
using asio::use_awaitable;
using error_code = boost::system::error_code;

namespace {

// Bytes one socket read may bring in beside a frame's payload: a window of tunnel data.
std::size_t read_buffer_size() { return tunnel_settings().window + 4096; }
// The client masks each message into one buffer and sends it with one system call:
// room for a window of data frames with their headers.
std::size_t write_buffer_size() { return tunnel_settings().window + 4096; }
// The server sends payload where it lies; pieces up to this size are copied beside the
// frame header instead, so a batch of small multiplexer frames stays one gathered write.
constexpr std::size_t kCoalesce = 2048;

error_code fault_error(Fault f) {
    using E = websocket::error;
    switch (f) {
    case Fault::bad_opcode: return E::bad_opcode;
    case Fault::bad_data_frame: return E::bad_data_frame;
    case Fault::bad_continuation: return E::bad_continuation;
    case Fault::bad_reserved_bits: return E::bad_reserved_bits;
    case Fault::bad_control_fragment: return E::bad_control_fragment;
    case Fault::bad_control_size: return E::bad_control_size;
    case Fault::bad_unmasked_frame: return E::bad_unmasked_frame;
    case Fault::bad_masked_frame: return E::bad_masked_frame;
    case Fault::bad_size: return E::bad_size;
    case Fault::bad_frame_payload: return E::bad_frame_payload;
    case Fault::bad_close_code: return E::bad_close_code;
    case Fault::bad_close_size: return E::bad_close_size;
    case Fault::bad_close_payload: return E::bad_close_payload;
    case Fault::message_too_big: return E::message_too_big;
    case Fault::none: break;
    }
    return {};
}

void random_bytes(unsigned char* p, std::size_t n) {
    if (RAND_bytes(p, static_cast<int>(n)) == 1) return;
    std::random_device rd;
    for (std::size_t i = 0; i < n; ++i) p[i] = static_cast<unsigned char>(rd());
}

// Mask keys from the cryptographic source, drawn a batch at a time.
class KeySource {
public:
    MaskKey next() {
        if (used_ == pool_.size()) {
            random_bytes(pool_.data(), pool_.size());
            used_ = 0;
        }
        MaskKey k;
        std::memcpy(k.data(), pool_.data() + used_, 4);
        used_ += 4;
        return k;
    }

private:
    std::array<unsigned char, 256> pool_{};
    std::size_t used_ = pool_.size();
};

std::string accept_key(std::string_view key) {
    std::string in(key);
    in += "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    EVP_Digest(in.data(), in.size(), md, &len, EVP_sha1(), nullptr);
    return base64_encode(std::string_view(reinterpret_cast<const char*>(md), len));
}

bool has_token(std::string_view list, std::string_view token) { return http::token_list{list}.exists(token); }

// Why the server's answer to our upgrade request does not open a WebSocket, or nothing.
error_code check_answer(const http::response<http::string_body>& res, std::string_view key) {
    using E = websocket::error;
    if (res.result() != http::status::switching_protocols) return E::upgrade_declined;
    if (res.version() != 11) return E::bad_http_version;
    auto connection = res.find(http::field::connection);
    if (connection == res.end()) return E::no_connection;
    if (!has_token(connection->value(), "upgrade")) return E::no_connection_upgrade;
    auto upgrade = res.find(http::field::upgrade);
    if (upgrade == res.end()) return E::no_upgrade;
    if (!has_token(upgrade->value(), "websocket")) return E::no_upgrade_websocket;
    auto accept = res.find(http::field::sec_websocket_accept);
    if (accept == res.end()) return E::no_sec_accept;
    if (accept->value() != accept_key(key)) return E::bad_sec_accept;
    return {};
}

Error ws_error(const error_code& ec) {
    if (ec == websocket::error::closed) return Error{"websocket: close received"};
    return protocol::io_error(ec);
}

} // namespace

// Operations of one kind, one at a time. Not a queue: the end of a turn wakes every
// waiter and the first to run takes it (the others wait again), and one that asks while
// the turn is free takes it at once, ahead of any waiter not yet resumed.
class Turn {
public:
    explicit Turn(const asio::any_io_executor& ex) : wake_(ex) { wake_.expires_at(asio::steady_timer::time_point::max()); }
    asio::awaitable<void> take() {
        while (busy_) co_await wake_.async_wait(as_tuple(use_awaitable));
        busy_ = true;
    }
    void end() {
        busy_ = false;
        wake_.cancel();
    }

private:
    bool busy_ = false;
    asio::steady_timer wake_; // never expires: cancelled to wake the waiters
};

// The connection after the handshake: the frames are this side's own (frame.hpp).
class Conn::WebSocket {
public:
    WebSocket(net::AnyStream s, Role r, std::string_view early)
        : stream(std::move(s)), role(r), reader(r, /*max_message=*/0, read_buffer_size()), read_turn(stream.get_executor()),
          write_turn(stream.get_executor()) {
        reader.preload(early);
        // The multiplexer batches its frames itself; waiting for more would only delay
        // window updates and the small frames of interactive streams.
        stream.set_no_delay();
        stream.expires_never();
    }

    // closing: our close frame is out; closed: the connection has ended.
    enum class State { open, closing, closed };

    net::AnyStream stream;
    Role role;
    FrameReader reader;
    State state = State::open;
    bool close_received = false;
    Turn read_turn;
    Turn write_turn;

    // One whole message of one frame; the caller holds the write turn.
    asio::awaitable<error_code> write_frame(Opcode op, std::span<const asio::const_buffer> buffers);
    // A control frame of ours, in its turn.
    asio::awaitable<error_code> write_control(Opcode op, std::string_view payload) {
        co_await write_turn.take();
        asio::const_buffer b(payload.data(), payload.size());
        auto ec = co_await write_frame(op, std::span<const asio::const_buffer>(&b, 1));
        write_turn.end();
        co_return ec;
    }
    // Answers the peer's close (unless ours went first) and ends the connection.
    asio::awaitable<error_code> finish(std::uint16_t code) {
        error_code ec;
        if (state == State::open) {
            state = State::closing;
            char payload[2];
            ec = co_await write_control(Opcode::close, std::string_view(payload, put_close_payload(payload, code)));
        }
        state = State::closed;
        stream.close();
        co_return ec;
    }
    // Payload of the binary messages into `dest`, handling the control frames on the way;
    // the caller holds the read turn.
    asio::awaitable<Result<std::size_t>> pump(asio::mutable_buffer dest);

private:
    KeySource keys_;
    std::vector<char> out_;
    std::vector<asio::const_buffer> gather_;
};

asio::awaitable<error_code> Conn::WebSocket::write_frame(Opcode op, std::span<const asio::const_buffer> buffers) {
    const std::size_t total = asio::buffer_size(buffers);
    if (role == Role::client) {
        // Masked while copied into one buffer: a message of a window goes out in one
        // system call.
        const std::size_t want = std::min(write_buffer_size(), kMaxFrameHeader + total);
        if (out_.size() < want) out_.resize(want);
        const MaskKey key = keys_.next();
        std::size_t at = put_frame_header(out_.data(), op, true, total, &key);
        std::size_t phase = 0;
        for (const auto& b : buffers) {
            const char* src = static_cast<const char*>(b.data());
            std::size_t left = b.size();
            while (left > 0) {
                if (at == out_.size()) {
                    auto [ec, n] = co_await net::write_all(stream, asio::buffer(out_.data(), at));
                    if (ec) co_return ec;
                    at = 0;
                }
                std::size_t n = std::min(left, out_.size() - at);
                phase = mask_copy(out_.data() + at, src, n, key, phase);
                at += n;
                src += n;
                left -= n;
            }
        }
        auto [ec, n] = co_await net::write_all(stream, asio::buffer(out_.data(), at));
        co_return ec;
    }
    // Unmasked: the header and the payload where it lies, in one gathered write.
    std::size_t small = 0;
    for (const auto& b : buffers)
        if (b.size() <= kCoalesce) small += b.size();
    if (out_.size() < kMaxFrameHeader + small) out_.resize(kMaxFrameHeader + small);
    char* base = out_.data();
    std::size_t at = put_frame_header(base, op, true, total, nullptr);
    gather_.clear();
    gather_.emplace_back(base, at);
    bool tail = true; // the last piece ends at base + at
    for (const auto& b : buffers) {
        if (b.size() == 0) continue;
        if (b.size() > kCoalesce) {
            gather_.push_back(b);
            tail = false;
            continue;
        }
        std::memcpy(base + at, b.data(), b.size());
        if (tail) gather_.back() = asio::const_buffer(gather_.back().data(), gather_.back().size() + b.size());
        else gather_.emplace_back(base + at, b.size());
        at += b.size();
        tail = true;
    }
    auto [ec, n] = co_await net::write_all(stream, gather_);
    co_return ec;
}

asio::awaitable<Result<std::size_t>> Conn::WebSocket::pump(asio::mutable_buffer dest) {
    std::span<char> to(static_cast<char*>(dest.data()), dest.size());
    for (;;) {
        auto ev = reader.next(to);
        switch (ev.kind) {
        case FrameReader::Event::data: co_return ev.size;
        case FrameReader::Event::failed: {
            co_await finish(close_code_for(ev.fault));
            co_return fail(ws_error(fault_error(ev.fault)));
        }
        case FrameReader::Event::control:
            if (ev.op == Opcode::ping) {
                if (state != State::open) continue; // closing: no answer
                if (auto ec = co_await write_control(Opcode::pong, ev.payload)) {
                    state = State::closed;
                    stream.close();
                    co_return fail(ws_error(ec));
                }
                continue;
            }
            if (ev.op == Opcode::pong) continue;
            close_received = true;
            if (auto ec = co_await finish(ev.close_code ? ev.close_code : kCloseNormal)) co_return fail(ws_error(ec));
            co_return fail(ws_error(websocket::error::closed));
        case FrameReader::Event::read: {
            auto spaces = reader.spaces(to);
            std::array<asio::mutable_buffer, 2> into{asio::buffer(spaces[0].data(), spaces[0].size()),
                                                     asio::buffer(spaces[1].data(), spaces[1].size())};
            auto [ec, n] = co_await stream.async_read_some(into, as_tuple(use_awaitable));
            std::size_t got = reader.filled(to, n);
            if (got > 0) co_return got;
            if (ec) {
                state = State::closed;
                co_return fail(ws_error(ec));
            }
            continue;
        }
        }
    }
}

mux::Settings tunnel_settings() { return mux::Settings{}; }

Conn::Conn(std::unique_ptr<WebSocket> ws) : ws_(std::move(ws)) { set_clock(steady_clock()); }
Conn::~Conn() = default;

asio::any_io_executor Conn::executor() { return ws_->stream.get_executor(); }

void Conn::set_clock(std::shared_ptr<Clock> clock) {
    clock_ = std::move(clock);
    read_alarm_.emplace(executor(), clock_);
    write_alarm_.emplace(executor(), clock_);
}

void Conn::arm(mux::Alarm& alarm, std::optional<std::chrono::steady_clock::time_point> deadline) {
    if (!deadline) return;
    alarm.at(*deadline, [conn = weak_from_this()] {
        if (auto c = conn.lock()) {
            c->timed_out_ = true;
            c->close();
        }
    });
}

asio::awaitable<Result<std::size_t>> Conn::read(asio::mutable_buffer buffer) {
    auto self = shared_from_this();
    auto& ws = *ws_;
    co_await ws.read_turn.take();
    if (read_deadline_ && clock_->now() >= *read_deadline_) {
        ws.read_turn.end();
        co_return fail("i/o timeout", ErrorKind::timeout);
    }
    arm(*read_alarm_, read_deadline_);
    Result<std::size_t> result;
    if (ws.state == WebSocket::State::closed) result = fail(ws_error(asio::error::operation_aborted));
    else if (buffer.size() > 0) result = co_await ws.pump(buffer);
    else result = 0;
    if (!result && timed_out_) result = fail("i/o timeout", ErrorKind::timeout);
    read_alarm_->cancel();
    ws.read_turn.end();
    co_return result;
}

asio::awaitable<Result<void>> Conn::send(std::span<const asio::const_buffer> buffers, bool binary) {
    auto self = shared_from_this();
    auto& ws = *ws_;
    co_await ws.write_turn.take();
    if (write_deadline_ && clock_->now() >= *write_deadline_) {
        ws.write_turn.end();
        co_return fail("i/o timeout", ErrorKind::timeout);
    }
    arm(*write_alarm_, write_deadline_);
    error_code ec = asio::error::operation_aborted;
    if (ws.state == WebSocket::State::open) ec = co_await ws.write_frame(binary ? Opcode::binary : Opcode::text, buffers);
    write_alarm_->cancel();
    ws.write_turn.end();
    if (ec) co_return fail(timed_out_ ? Error{"i/o timeout", ErrorKind::timeout} : ws_error(ec));
    co_return Result<void>{};
}

asio::awaitable<Result<void>> Conn::write(std::span<const asio::const_buffer> buffers) { return send(buffers, true); }

asio::awaitable<Result<void>> Conn::write(std::string_view bytes) {
    asio::const_buffer b(bytes.data(), bytes.size());
    co_return co_await send(std::span<const asio::const_buffer>(&b, 1), true);
}

asio::awaitable<Result<void>> Conn::write_text(std::string_view text) {
    asio::const_buffer b(text.data(), text.size());
    co_return co_await send(std::span<const asio::const_buffer>(&b, 1), false);
}

void Conn::close() { ws_->stream.close(); }

bool Conn::data_ready() { return ws_->state == WebSocket::State::open && ws_->reader.data_buffered(); }

asio::awaitable<Result<void>> Conn::close_gracefully() {
    auto self = shared_from_this();
    auto& ws = *ws_;
    if (ws.state != WebSocket::State::open) co_return fail(ws_error(asio::error::operation_aborted));
    ws.state = WebSocket::State::closing;
    char payload[2];
    if (auto ec = co_await ws.write_control(Opcode::close, std::string_view(payload, put_close_payload(payload, kCloseNormal)))) {
        ws.state = WebSocket::State::closed;
        ws.stream.close();
        co_return fail(ws_error(ec));
    }
    // The peer's answer ends it: a read in progress takes it in, or this one does (the
    // data still coming is dropped).
    co_await ws.read_turn.take();
    Result<void> result;
    std::vector<char> dropped(ws.close_received ? 0 : 16 * 1024);
    while (!ws.close_received && ws.state != WebSocket::State::closed) {
        auto r = co_await ws.pump(asio::buffer(dropped));
        if (!r && !ws.close_received) result = fail(r.error());
    }
    if (!ws.close_received && result) result = fail(ws_error(asio::error::operation_aborted));
    ws.read_turn.end();
    co_return result;
}

std::string Conn::local_address() { return ws_->stream.local_address(); }
std::string Conn::remote_address() { return ws_->stream.remote_address(); }

asio::awaitable<Result<std::shared_ptr<Conn>>> handshake(net::AnyStream stream, const std::string& host, const std::string& target,
                                                         const Headers& headers, Answer& answer) {
    unsigned char nonce[16];
    random_bytes(nonce, sizeof nonce);
    const std::string key = base64_encode(std::string_view(reinterpret_cast<const char*>(nonce), sizeof nonce));
    http::request<http::empty_body> req{http::verb::get, target, 11};
    req.set(http::field::host, host);
    req.set(http::field::upgrade, "websocket");
    req.set(http::field::connection, "upgrade");
    req.set(http::field::sec_websocket_key, key);
    req.set(http::field::sec_websocket_version, "13");
    for (const auto& [k, v] : headers) req.set(k, v);
    auto [wec, wn] = co_await http::async_write(stream, req, as_tuple(use_awaitable));
    if (wec) co_return fail(wec.message());
    // What the server sends after its answer is already the tunnel's: the bytes read
    // past the answer go to the frame reader first.
    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    auto [rec, rn] = co_await http::async_read(stream, buffer, parser, as_tuple(use_awaitable));
    if (rec) co_return fail(rec.message());
    const auto& res = parser.get();
    if (auto ec = check_answer(res, key)) {
        answer.status = res.result_int();
        answer.reason = std::string(res.reason());
        co_return fail(ec.message());
    }
    auto early = buffer.cdata();
    co_return std::make_shared<Conn>(std::make_unique<Conn::WebSocket>(
        std::move(stream), Role::client, std::string_view(static_cast<const char*>(early.data()), early.size())));
}

bool is_upgrade(const net::Exchange& ex) { return websocket::is_upgrade(ex.request()); }

namespace {

// Beast answers the upgrade request (its checks and its refusals); the frames after are
// this side's own, starting with `early`, what the client sent behind its request.
asio::awaitable<Result<std::shared_ptr<Conn>>> answer_upgrade(net::AnyStream stream, const http::request<http::empty_body>& req,
                                                              std::string early, const Headers& headers) {
    error_code ec;
    {
        websocket::stream<net::AnyStream&> ws(stream);
        ws.set_option(websocket::stream_base::decorator([headers](websocket::response_type& res) {
            res.erase(http::field::server);
            if (res.result() != http::status::switching_protocols)
                for (const auto& [k, v] : headers) res.set(k, v);
        }));
        websocket::stream_base::timeout t{};
        t.handshake_timeout = websocket::stream_base::none();
        t.idle_timeout = websocket::stream_base::none();
        t.keep_alive_pings = false;
        ws.set_option(t);
        std::tie(ec) = co_await ws.async_accept(req, as_tuple(use_awaitable));
    }
    if (ec) {
        stream.close();
        co_return fail(ec.message());
    }
    co_return std::make_shared<Conn>(std::make_unique<Conn::WebSocket>(std::move(stream), Role::server, early));
}

std::string taken_bytes(beast::flat_buffer& buffer) {
    auto d = buffer.cdata();
    std::string out(static_cast<const char*>(d.data()), d.size());
    buffer.consume(buffer.size());
    return out;
}

} // namespace

asio::awaitable<Result<std::shared_ptr<Conn>>> accept(net::Exchange& ex, const Headers& headers) {
    std::string early = taken_bytes(ex.buffer());
    auto stream = ex.take_over();
    co_return co_await answer_upgrade(std::move(stream), ex.request(), std::move(early), headers);
}

asio::awaitable<Result<std::shared_ptr<Conn>>> accept(net::AnyStream stream) {
    beast::flat_buffer buffer;
    http::request_parser<http::empty_body> parser;
    auto [ec, n] = co_await http::async_read(stream, buffer, parser, as_tuple(use_awaitable));
    if (ec) {
        stream.close();
        co_return fail(ec.message());
    }
    co_return co_await answer_upgrade(std::move(stream), parser.get(), taken_bytes(buffer), {});
}

asio::awaitable<Result<std::pair<std::shared_ptr<Conn>, std::shared_ptr<Conn>>>> join(net::AnyStream client, net::AnyStream server) {
    using namespace asio::experimental::awaitable_operators;
    const std::string host = client.remote_address();
    const std::string target = "/";
    const Headers none;
    Answer answer;
    auto both = accept(std::move(server)) && handshake(std::move(client), host, target, none, answer);
    auto [accepted, opened] = co_await std::move(both);
    if (!accepted) co_return fail(accepted.error());
    if (!opened) co_return fail(opened.error());
    co_return std::pair{std::move(*opened), std::move(*accepted)};
}

} // namespace relay::wsnet
