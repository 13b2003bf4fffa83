#include "relay/internal/wsnet/wsnet.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include "relay/internal/net/exchange.hpp"
#include "relay/internal/protocol/protocol.hpp"

namespace relay::net {

// What the WebSocket layer does to end the connection after a close message, and how
// its own time limits close it: found by argument lookup on the stream.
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

class Conn::WebSocket : public websocket::stream<net::AnyStream> {
public:
    explicit WebSocket(net::AnyStream s)
        : websocket::stream<net::AnyStream>(std::move(s)), read_timer(get_executor()), write_timer(get_executor()),
          read_turn(get_executor()), write_turn(get_executor()) {
        read_turn.expires_at(Clock::time_point::max());
        write_turn.expires_at(Clock::time_point::max());
        configure();
    }

    asio::steady_timer read_timer;
    asio::steady_timer write_timer;
    asio::steady_timer read_turn;  // wakes the next reader
    asio::steady_timer write_turn; // wakes the next writer

private:
    // Options every tunnel WebSocket gets: no size limit on incoming messages, no
    // compression, no time limits or pings of the WebSocket layer's own.
    void configure() {
        read_message_max(0); // no limit
        auto_fragment(false);
        binary(true);
        // The client masks each message through this buffer, one send per fill: room for a
        // window of data frames with their headers makes that one send per message.
        write_buffer_bytes(tunnel_settings().window + 4096);
        // The multiplexer batches its frames itself; waiting for more would only delay
        // window updates and the small frames of interactive streams.
        next_layer().set_no_delay();
        websocket::stream_base::timeout t{};
        t.handshake_timeout = websocket::stream_base::none();
        t.idle_timeout = websocket::stream_base::none();
        t.keep_alive_pings = false;
        set_option(t);
        next_layer().expires_never();
    }
};

mux::Settings tunnel_settings() { return mux::Settings{}; }

Conn::Conn(std::unique_ptr<WebSocket> ws) : ws_(std::move(ws)) {}
Conn::~Conn() = default;

asio::any_io_executor Conn::executor() { return ws_->get_executor(); }

namespace {

// Runs `deadline` against one operation: when it passes first, the connection is closed
// and `timed_out` set, which fails the operation.
void arm(asio::steady_timer& timer, std::optional<Clock::time_point> deadline, std::weak_ptr<Conn> conn, bool& timed_out) {
    if (!deadline) return;
    timer.expires_at(*deadline);
    timer.async_wait([conn, &timed_out](boost::system::error_code ec) {
        if (ec) return;
        if (auto c = conn.lock()) {
            timed_out = true;
            c->close();
        }
    });
}

Error ws_error(const boost::system::error_code& ec) {
    if (ec == websocket::error::closed) return Error{"websocket: close received"};
    return protocol::io_error(ec);
}

} // namespace

asio::awaitable<Result<std::size_t>> Conn::read(asio::mutable_buffer buffer) {
    auto self = shared_from_this();
    auto& ws = *ws_;
    while (reading_) co_await ws.read_turn.async_wait(as_tuple(use_awaitable));
    if (read_deadline_ && Clock::now() >= *read_deadline_) co_return fail("i/o timeout", ErrorKind::timeout);
    reading_ = true;
    arm(ws.read_timer, read_deadline_, weak_from_this(), timed_out_);
    Result<std::size_t> result;
    for (;;) {
        auto [ec, n] = co_await ws.async_read_some(buffer, as_tuple(use_awaitable));
        if (ec) {
            result = fail(timed_out_ ? Error{"i/o timeout", ErrorKind::timeout} : ws_error(ec));
            break;
        }
        if (ws.got_text() || n == 0) continue; // text is not ours; an empty read is no data
        result = n;
        break;
    }
    ws.read_timer.cancel();
    reading_ = false;
    ws.read_turn.cancel();
    co_return result;
}

asio::awaitable<Result<void>> Conn::send(std::span<const asio::const_buffer> buffers, bool binary) {
    auto self = shared_from_this();
    auto& ws = *ws_;
    while (writing_) co_await ws.write_turn.async_wait(as_tuple(use_awaitable));
    if (write_deadline_ && Clock::now() >= *write_deadline_) co_return fail("i/o timeout", ErrorKind::timeout);
    writing_ = true;
    arm(ws.write_timer, write_deadline_, weak_from_this(), timed_out_);
    ws.binary(binary);
    std::vector<asio::const_buffer> list(buffers.begin(), buffers.end());
    auto [ec, n] = co_await ws.async_write(list, as_tuple(use_awaitable));
    ws.binary(true);
    ws.write_timer.cancel();
    writing_ = false;
    ws.write_turn.cancel();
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

void Conn::close() { ws_->next_layer().close(); }

asio::awaitable<Result<void>> Conn::close_gracefully() {
    auto self = shared_from_this();
    auto [ec] = co_await ws_->async_close(websocket::close_code::normal, as_tuple(use_awaitable));
    if (ec) co_return fail(ws_error(ec));
    co_return Result<void>{};
}

std::string Conn::local_address() { return ws_->next_layer().local_address(); }
std::string Conn::remote_address() { return ws_->next_layer().remote_address(); }

asio::awaitable<Result<std::shared_ptr<Conn>>> handshake(net::AnyStream stream, const std::string& host, const std::string& target,
                                                         const Headers& headers, Answer& answer) {
    auto ws = std::make_unique<Conn::WebSocket>(std::move(stream));
    ws->set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
        for (const auto& [k, v] : headers) req.set(k, v);
    }));
    websocket::response_type res;
    auto [ec] = co_await ws->async_handshake(res, host, target, as_tuple(use_awaitable));
    if (ec) {
        answer.status = res.result_int();
        answer.reason = std::string(res.reason());
        co_return fail(ec.message());
    }
    co_return std::make_shared<Conn>(std::move(ws));
}

bool is_upgrade(const net::Exchange& ex) { return websocket::is_upgrade(ex.request()); }

asio::awaitable<Result<std::shared_ptr<Conn>>> accept(net::Exchange& ex, const Headers& headers) {
    auto ws = std::make_unique<Conn::WebSocket>(ex.take_over());
    ws->set_option(websocket::stream_base::decorator([headers](websocket::response_type& res) {
        res.erase(http::field::server);
        if (res.result() != http::status::switching_protocols)
            for (const auto& [k, v] : headers) res.set(k, v);
    }));
    auto [ec] = co_await ws->async_accept(ex.request(), as_tuple(use_awaitable));
    if (ec) {
        ws->next_layer().close();
        co_return fail(ec.message());
    }
    co_return std::make_shared<Conn>(std::move(ws));
}

asio::awaitable<Result<std::pair<std::shared_ptr<Conn>, std::shared_ptr<Conn>>>> join(net::AnyStream client, net::AnyStream server) {
    using namespace asio::experimental::awaitable_operators;
    std::string host = client.remote_address();
    auto cws = std::make_unique<Conn::WebSocket>(std::move(client));
    auto sws = std::make_unique<Conn::WebSocket>(std::move(server));
    auto accept = [&]() -> asio::awaitable<boost::system::error_code> {
        auto [ec] = co_await sws->async_accept(as_tuple(use_awaitable));
        co_return ec;
    };
    auto open = [&]() -> asio::awaitable<boost::system::error_code> {
        auto [ec] = co_await cws->async_handshake(host, "/", as_tuple(use_awaitable));
        co_return ec;
    };
    auto both = accept() && open();
    auto [accepted, opened] = co_await std::move(both);
    if (accepted) co_return fail(accepted.message());
    if (opened) co_return fail(opened.message());
    co_return std::pair{std::make_shared<Conn>(std::move(cws)), std::make_shared<Conn>(std::move(sws))};
}

} // namespace relay::wsnet
