#pragma once
// One WebSocket connection as a byte stream for the multiplexer: the stream is the
// payloads of the binary messages in order (text messages skipped), and each write is
// one binary message. The connection lives in wsnet.cpp, its frames in frame.hpp.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "relay/internal/mux/mux.hpp"
#include "relay/internal/net/stream.hpp"

namespace relay::net {
class Exchange;
}

namespace relay::wsnet {

namespace asio = boost::asio;
using Headers = std::vector<std::pair<std::string, std::string>>;

// The multiplexer settings both ends of a tunnel use.
mux::Settings tunnel_settings();

class Conn : public mux::Transport, public std::enable_shared_from_this<Conn> {
public:
    class WebSocket; // in wsnet.cpp
    explicit Conn(std::unique_ptr<WebSocket> ws);
    ~Conn() override;

    asio::any_io_executor executor() override;
    asio::awaitable<Result<std::size_t>> read(asio::mutable_buffer buffer) override;
    asio::awaitable<Result<void>> write(std::span<const asio::const_buffer> buffers) override;
    asio::awaitable<Result<void>> write(std::string_view bytes);
    // A text message, which the reader at the other end skips (tunnels carry none).
    asio::awaitable<Result<void>> write_text(std::string_view text);
    // Closes the network connection at once; no close message is sent.
    void close() override;
    bool data_ready() override;
    // Sends a close message and waits for the peer's answer to it (which a read of this
    // side takes in), then ends the connection.
    asio::awaitable<Result<void>> close_gracefully();

    std::string local_address();
    std::string remote_address();
    // The clock the deadlines are times of (at first the steady clock); set before any
    // read or write.
    void set_clock(std::shared_ptr<Clock> clock);
    Clock& clock() const { return *clock_; }
    // An operation pending when its deadline passes fails and ends the connection; reads
    // and writes started after it fail at once.
    void set_read_deadline(std::optional<std::chrono::steady_clock::time_point> t) { read_deadline_ = t; }
    void set_write_deadline(std::optional<std::chrono::steady_clock::time_point> t) { write_deadline_ = t; }
    void set_deadline(std::optional<std::chrono::steady_clock::time_point> t) {
        set_read_deadline(t);
        set_write_deadline(t);
    }

private:
    asio::awaitable<Result<void>> send(std::span<const asio::const_buffer> buffers, bool binary);
    // Runs `deadline` against one operation on `alarm`: when it passes first, the
    // connection is closed and the operation fails as timed out.
    void arm(mux::Alarm& alarm, std::optional<std::chrono::steady_clock::time_point> deadline);

    std::unique_ptr<WebSocket> ws_;
    std::shared_ptr<Clock> clock_;
    std::optional<mux::Alarm> read_alarm_;
    std::optional<mux::Alarm> write_alarm_;
    std::optional<std::chrono::steady_clock::time_point> read_deadline_;
    std::optional<std::chrono::steady_clock::time_point> write_deadline_;
    bool timed_out_ = false;
};

// The HTTP answer of a refused handshake (status 0: there was none).
struct Answer {
    unsigned status = 0;
    std::string reason;
};

// The client's opening handshake over `stream` for `target` at `host` (the Host
// header) with `headers` added to the request; `answer` gets the server's answer line
// when it refused. The error is the WebSocket layer's text.
asio::awaitable<Result<std::shared_ptr<Conn>>> handshake(net::AnyStream stream, const std::string& host, const std::string& target,
                                                         const Headers& headers, Answer& answer);

// Whether the request asks for a WebSocket.
bool is_upgrade(const net::Exchange& ex);
// The server's answer to the upgrade request of `ex`, whose connection it takes over.
// `headers` go on a refusal answer (a refusal is an answer of the server like any
// other); the answer carries no Server header.
asio::awaitable<Result<std::shared_ptr<Conn>>> accept(net::Exchange& ex, const Headers& headers);
// The same for an upgrade request the server reads from `stream` itself.
asio::awaitable<Result<std::shared_ptr<Conn>>> accept(net::AnyStream stream);

// Both ends of a WebSocket over `client` and `server`, two ends of one connection:
// the client's handshake and the server's answer run together.
asio::awaitable<Result<std::pair<std::shared_ptr<Conn>, std::shared_ptr<Conn>>>> join(net::AnyStream client, net::AnyStream server);

} // namespace relay::wsnet
