#include "relay/internal/wsnet/wsnet.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/websocket/error.hpp>

#include "relay/internal/protocol/protocol.hpp"

namespace relay::wsnet {

using asio::as_tuple;
using asio::use_awaitable;

mux::Settings tunnel_settings() { return mux::Settings{}; }

void configure(WebSocket& ws) {
    ws.read_message_max(0); // no limit
    ws.auto_fragment(false);
    ws.binary(true);
    // The client masks each message through this buffer, one send per fill: room for a
    // window of data frames with their headers makes that one send per message.
    ws.write_buffer_bytes(tunnel_settings().window + 4096);
    // The multiplexer batches its frames itself; waiting for more would only delay
    // window updates and the small frames of interactive streams.
    boost::system::error_code ec;
    ws.next_layer().tcp().socket().set_option(asio::ip::tcp::no_delay(true), ec);
    beast::websocket::stream_base::timeout t{};
    t.handshake_timeout = beast::websocket::stream_base::none();
    t.idle_timeout = beast::websocket::stream_base::none();
    t.keep_alive_pings = false;
    ws.set_option(t);
    ws.next_layer().tcp().expires_never();
}

Conn::Conn(WebSocket ws)
    : ws_(std::move(ws)), read_timer_(ws_.get_executor()), write_timer_(ws_.get_executor()),
      read_turn_(ws_.get_executor()), write_turn_(ws_.get_executor()) {
    read_turn_.expires_at(Clock::time_point::max());
    write_turn_.expires_at(Clock::time_point::max());
    configure(ws_);
}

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
    if (ec == beast::websocket::error::closed) return Error{"websocket: close received"};
    return protocol::io_error(ec);
}

} // namespace

asio::awaitable<Result<std::size_t>> Conn::read(asio::mutable_buffer buffer) {
    auto self = shared_from_this();
    while (reading_) co_await read_turn_.async_wait(as_tuple(use_awaitable));
    if (read_deadline_ && Clock::now() >= *read_deadline_) co_return fail("i/o timeout", ErrorKind::timeout);
    reading_ = true;
    arm(read_timer_, read_deadline_, weak_from_this(), timed_out_);
    Result<std::size_t> result;
    for (;;) {
        auto [ec, n] = co_await ws_.async_read_some(buffer, as_tuple(use_awaitable));
        if (ec) {
            result = fail(timed_out_ ? Error{"i/o timeout", ErrorKind::timeout} : ws_error(ec));
            break;
        }
        if (ws_.got_text() || n == 0) continue; // text is not ours; an empty read is no data
        result = n;
        break;
    }
    read_timer_.cancel();
    reading_ = false;
    read_turn_.cancel();
    co_return result;
}

asio::awaitable<Result<void>> Conn::write(std::span<const asio::const_buffer> buffers) {
    auto self = shared_from_this();
    while (writing_) co_await write_turn_.async_wait(as_tuple(use_awaitable));
    if (write_deadline_ && Clock::now() >= *write_deadline_) co_return fail("i/o timeout", ErrorKind::timeout);
    writing_ = true;
    arm(write_timer_, write_deadline_, weak_from_this(), timed_out_);
    ws_.binary(true);
    std::vector<asio::const_buffer> list(buffers.begin(), buffers.end());
    auto [ec, n] = co_await ws_.async_write(list, as_tuple(use_awaitable));
    write_timer_.cancel();
    writing_ = false;
    write_turn_.cancel();
    if (ec) co_return fail(timed_out_ ? Error{"i/o timeout", ErrorKind::timeout} : ws_error(ec));
    co_return Result<void>{};
}

asio::awaitable<Result<void>> Conn::write(std::string_view bytes) {
    asio::const_buffer b(bytes.data(), bytes.size());
    co_return co_await write(std::span<const asio::const_buffer>(&b, 1));
}

void Conn::close() { ws_.next_layer().close(); }

std::string Conn::local_address() {
    boost::system::error_code ec;
    auto e = ws_.next_layer().tcp().socket().local_endpoint(ec);
    return ec ? std::string() : net::endpoint_text(e);
}

std::string Conn::remote_address() {
    boost::system::error_code ec;
    auto e = ws_.next_layer().tcp().socket().remote_endpoint(ec);
    return ec ? std::string() : net::endpoint_text(e);
}

} // namespace relay::wsnet
