#pragma once
// One WebSocket connection as a byte stream for the multiplexer: the stream is the
// payloads of the binary messages in order (text messages skipped), and each write is
// one binary message.

#include <boost/asio/steady_timer.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <chrono>
#include <optional>

#include "relay/internal/mux/mux.hpp"
#include "relay/internal/net/stream.hpp"

namespace relay::wsnet {

namespace asio = boost::asio;
namespace beast = boost::beast;
using WebSocket = beast::websocket::stream<net::AnyStream>;
using Clock = std::chrono::steady_clock;

// The multiplexer settings both ends of a tunnel use.
mux::Settings tunnel_settings();

// Options every tunnel WebSocket gets: no size limit on incoming messages, no
// compression, no time limits or pings of the WebSocket layer's own.
void configure(WebSocket& ws);

class Conn : public mux::Transport, public std::enable_shared_from_this<Conn> {
public:
    explicit Conn(WebSocket ws);

    asio::any_io_executor executor() override { return ws_.get_executor(); }
    asio::awaitable<Result<std::size_t>> read(asio::mutable_buffer buffer) override;
    asio::awaitable<Result<void>> write(std::span<const asio::const_buffer> buffers) override;
    asio::awaitable<Result<void>> write(std::string_view bytes);
    // Closes the network connection at once; no close message is sent.
    void close() override;

    std::string local_address();
    std::string remote_address();
    // A read pending when the deadline passes fails and ends the connection; reads and
    // writes started after it fail at once.
    void set_read_deadline(std::optional<Clock::time_point> t) { read_deadline_ = t; }
    void set_write_deadline(std::optional<Clock::time_point> t) { write_deadline_ = t; }
    void set_deadline(std::optional<Clock::time_point> t) {
        set_read_deadline(t);
        set_write_deadline(t);
    }

private:
    WebSocket ws_;
    bool reading_ = false;
    bool writing_ = false;
    std::optional<Clock::time_point> read_deadline_;
    std::optional<Clock::time_point> write_deadline_;
    asio::steady_timer read_timer_;
    asio::steady_timer write_timer_;
    asio::steady_timer read_turn_;   // wakes the next reader
    asio::steady_timer write_turn_;  // wakes the next writer
    bool timed_out_ = false;
};

} // namespace relay::wsnet
