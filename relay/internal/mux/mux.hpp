#pragma once
// A stream multiplexer over one byte-stream connection, with the public yamux framing:
// a 12-byte header (version, type, flags, stream id, length) and the frame types data,
// window update, ping and go-away; SYN/ACK/FIN/RST flags; per-stream flow control.
//
// Everything of one session (its streams included) runs on the one thread that runs its
// executor: there are no locks, and no operation may be started from another thread.

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "relay/internal/base/clock.hpp"
#include "relay/internal/base/result.hpp"

namespace relay::mux {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// The connection a session runs over. Each `write` hands the bytes to the peer as one
// unit; `read` gives whatever arrived next.
class Transport {
public:
    virtual ~Transport() = default;
    virtual asio::any_io_executor executor() = 0;
    virtual asio::awaitable<Result<std::size_t>> read(asio::mutable_buffer buffer) = 0;
    virtual asio::awaitable<Result<void>> write(std::span<const asio::const_buffer> buffers) = 0;
    // Closes the connection at once; pending reads and writes fail.
    virtual void close() = 0;
    // Whether a read would give data without waiting for the network: the session reads
    // it into the same batch, so its readers and writers wake once for both.
    virtual bool data_ready() { return false; }
};

struct Settings {
    std::size_t accept_backlog = 256;             // streams opened by the peer, not yet accepted
    bool keep_alive = true;
    std::chrono::steady_clock::duration keep_alive_interval = 20s;
    std::chrono::steady_clock::duration write_timeout = 20s;   // also the wait for a ping's answer
    std::uint32_t window = 256 * 1024;            // initial and maximum receive window per stream
    std::chrono::steady_clock::duration open_timeout = 75s;    // unacknowledged open ends the session
    std::chrono::steady_clock::duration close_timeout = 300s;  // half-closed stream is reset after this
    // Answers owed to the peer (pongs to its pings, refusals of its opens) and not yet
    // written: while this many wait, nothing more is read from the peer. A peer that
    // sends and never reads thus holds at most this many, and one that has not taken
    // all it is owed within the write timeout of reaching the limit ends the session.
    std::size_t answer_limit = 64;
    // Streams the peer opened that are open at once (accepted or not); a further open
    // is refused.
    std::size_t peer_stream_limit = 1024;
    std::shared_ptr<Clock> clock;                 // the time of every wait above (empty: the steady clock)
};

// One pending wake-up on a clock: `at` runs the callback once the time has come,
// unless `cancel` (or another `at`) comes first.
class Alarm {
public:
    Alarm(asio::any_io_executor executor, std::shared_ptr<Clock> clock);
    ~Alarm();
    Alarm(const Alarm&) = delete;
    Alarm& operator=(const Alarm&) = delete;

    void at(std::chrono::steady_clock::time_point t, std::function<void()> callback);
    void after(std::chrono::steady_clock::duration d, std::function<void()> callback);
    void cancel();

private:
    asio::any_io_executor executor_;
    std::shared_ptr<Clock> clock_;
    std::shared_ptr<StopSource> pending_;
};

// Frame types and flags of the wire format.
enum class FrameType : std::uint8_t { data = 0, window_update = 1, ping = 2, go_away = 3 };
enum Flag : std::uint16_t { kSyn = 1, kAck = 2, kFin = 4, kRst = 8 };
inline constexpr std::size_t kHeaderSize = 12;

struct Header {
    std::uint8_t version = 0;
    FrameType type = FrameType::data;
    std::uint16_t flags = 0;
    std::uint32_t stream_id = 0;
    std::uint32_t length = 0;
};
std::array<char, kHeaderSize> encode_header(const Header& h);
Header decode_header(const char* p);

class Session;

// One stream: an Asio AsyncReadStream and AsyncWriteStream (its operations may be used
// with asio::async_write, Beast's HTTP reader and writer, and coroutines).
class Stream : public std::enable_shared_from_this<Stream> {
public:
    using executor_type = asio::any_io_executor;
    using Handler = asio::any_completion_handler<void(boost::system::error_code, std::size_t)>;

    Stream(std::shared_ptr<Session> session, std::uint32_t id, std::uint32_t window);
    ~Stream();

    executor_type get_executor() const { return executor_; }
    std::uint32_t id() const { return id_; }

    template <class MutableBuffers, class Token>
    auto async_read_some(const MutableBuffers& buffers, Token&& token) {
        return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
            [this](auto handler, const MutableBuffers& b) {
                std::vector<asio::mutable_buffer> list(asio::buffer_sequence_begin(b), asio::buffer_sequence_end(b));
                start_read(std::move(list), Handler(std::move(handler)));
            },
            token, buffers);
    }

    template <class ConstBuffers, class Token>
    auto async_write_some(const ConstBuffers& buffers, Token&& token) {
        return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
            [this](auto handler, const ConstBuffers& b) {
                std::vector<asio::const_buffer> list(asio::buffer_sequence_begin(b), asio::buffer_sequence_end(b));
                start_write(std::move(list), Handler(std::move(handler)));
            },
            token, buffers);
    }

    // Ends this side's data (the peer reads the end); reading goes on.
    void close_write();
    // Ends this side's data and gives up reading: pending operations fail with
    // operation_aborted, and data the peer still sends is dropped.
    void close();
    // Resets the stream on both ends.
    void reset();
    // Reads pending at `deadline` (a time of the session's clock), or started after it,
    // fail with timed_out.
    void set_read_deadline(std::optional<std::chrono::steady_clock::time_point> deadline);
    // The session's clock.
    Clock& clock() const;

private:
    friend class Session;
    void start_read(std::vector<asio::mutable_buffer> buffers, Handler handler);
    void start_write(std::vector<asio::const_buffer> buffers, Handler handler);
    void try_read();
    void try_write();
    void finish_read(boost::system::error_code ec, std::size_t n);
    // `n` bytes were handed to the reader (`drained`: all it had): grants window back
    // when due.
    void consumed(std::size_t n, bool drained);
    void complete(Handler& handler, boost::system::error_code ec, std::size_t n);
    void arm_read_deadline();

    // Called by the session. Data a waiting reader takes, and window a waiting writer
    // gets, are handed over once the session has parsed all it read (`flush`): one
    // wake-up per batch of frames.
    void on_data(std::string_view payload);
    void queue_flush();
    void flush();
    void on_flags(std::uint16_t flags);
    void on_window(std::uint32_t delta);
    void on_session_closed();
    // Gives the peer `n` more bytes of window. One update of a stream waits in the
    // queue at a time and carries everything granted until it is written.
    void grant(std::uint32_t n);

    std::shared_ptr<Session> session_;
    asio::any_io_executor executor_;
    std::uint32_t id_;
    std::uint32_t max_window_;
    std::uint32_t recv_window_;   // what the peer may still send
    std::uint32_t unacked_ = 0;   // read by us, not yet granted back
    std::uint32_t send_window_;   // what we may still send
    std::uint32_t granted_ = 0;   // window given back, waiting in the queued update
    bool grant_queued_ = false;
    std::string recv_;
    std::size_t recv_off_ = 0;
    bool local_closed_ = false;
    bool remote_closed_ = false;
    bool reset_ = false;
    bool aborted_ = false;
    bool session_closed_ = false;
    bool write_in_flight_ = false;
    std::optional<Handler> read_handler_;
    std::vector<asio::mutable_buffer> read_buffers_; // the part not yet filled
    std::size_t read_filled_ = 0;                    // bytes put in the reader's buffers, not yet handed over
    bool flush_queued_ = false;
    std::optional<Handler> write_handler_;
    std::vector<asio::const_buffer> write_buffers_;
    std::optional<std::chrono::steady_clock::time_point> read_deadline_;
    Alarm deadline_alarm_;
    Alarm open_alarm_;
    Alarm close_alarm_;
};

class Session : public std::enable_shared_from_this<Session> {
public:
    // The end that opens streams (odd ids) and the end that accepts them (even ids).
    static std::shared_ptr<Session> client(std::shared_ptr<Transport> transport, Settings settings = {});
    static std::shared_ptr<Session> server(std::shared_ptr<Transport> transport, Settings settings = {});

    Session(std::shared_ptr<Transport> transport, Settings settings, bool client);
    ~Session();

    asio::any_io_executor executor() const { return executor_; }
    const std::shared_ptr<Clock>& clock() const { return settings_.clock; }
    // Opens a stream; the peer acknowledges it later (a stream not acknowledged within
    // the open timeout ends the session).
    Result<std::shared_ptr<Stream>> open();
    // The next stream the peer opened; fails once the session has ended, with the
    // error that ended it.
    asio::awaitable<Result<std::shared_ptr<Stream>>> accept();
    // Ends the session and closes the transport; accept fails with "session shutdown".
    void close();
    // Waits until the session has ended.
    asio::awaitable<void> wait_closed();
    bool closed() const { return closed_; }
    const Error& error() const { return error_; }
    std::size_t stream_count() const { return streams_.size(); }
    // What waits for the peer to take it: the units of the write queue (a control frame,
    // or one write of a stream's data) queued or being written, and the answers owed
    // among them; and whether reading waits until the peer has taken its answers.
    std::size_t queued() const { return out_.size() + in_flight_; }
    std::size_t owed_answers() const { return answers_; }
    bool reading_held() const { return held_; }

private:
    friend class Stream;
    using Done = std::function<void(Result<void>)>;
    // One unit of the write queue, written whole within one message: frames whose
    // headers (and control frames whole) live in `owned` and whose data stays in the
    // writer's buffers until `done` runs. A vector's storage survives moves, so
    // `pieces` may point into `owned`.
    struct Out {
        std::vector<char> owned;
        std::vector<asio::const_buffer> pieces;
        std::size_t size = 0;
        Done done;
        bool urgent = false; // a control frame that goes ahead of queued data
        bool answer = false; // owed to the peer for a frame it sent (counted in answers_)
        // A window update whose frame is made when it is written, from what `stream`
        // granted up to then.
        bool grant = false;
        std::weak_ptr<Stream> stream;
    };

    void start();
    asio::awaitable<void> read_loop();
    asio::awaitable<void> write_loop();
    void keep_alive();
    void ping();
    // A frame's header: everything but a data frame's payload, which `deliver` hands to
    // the stream a piece at a time as it arrives, and its closing flags, which
    // `end_frame` applies after the last piece.
    Result<void> handle_frame(const Header& h);
    void deliver(std::uint32_t id, std::string_view piece);
    void end_frame(std::uint32_t id, std::uint16_t flags);
    void flush_streams();
    void send(Out out);
    void send_header(const Header& h, bool answer = false);
    // Waits while the peer has not taken the answers it is owed.
    bool owes_too_much() const { return answers_ >= settings_.answer_limit; }
    asio::awaitable<void> hold_for_answers();
    // The error that ends the session: `otherwise`, unless the peer is behind with its
    // answers, which is then why.
    Error stalled(Error otherwise) const;
    Error behind() const;
    // Makes the frame of a queued window update; false when its stream is gone.
    bool take_grant(Out& out);
    bool peer_opened(std::uint32_t id) const { return (id % 2 == 1) != client_; }
    void close_with(Error error);
    void remove(std::uint32_t id);

    std::shared_ptr<Transport> transport_;
    asio::any_io_executor executor_;
    Settings settings_;
    bool client_;
    std::uint32_t next_id_;
    std::unordered_map<std::uint32_t, std::shared_ptr<Stream>> streams_;
    std::deque<std::shared_ptr<Stream>> accept_queue_;
    std::vector<std::shared_ptr<Stream>> flush_; // streams whose readers got data or writers window in this batch
    std::deque<Out> out_;
    std::size_t urgent_ = 0; // the urgent units at the front of out_
    std::size_t in_flight_ = 0; // units being written
    std::size_t answers_ = 0;   // answers queued or being written
    bool held_ = false;
    bool owing_ = false; // answers reached the limit and the peer has not taken all since
    std::size_t peer_streams_ = 0; // entries of streams_ the peer opened
    bool closed_ = false;
    bool remote_go_away_ = false;
    Error error_;
    std::uint32_t ping_id_ = 0;
    bool pong_pending_ = false;
    // Wake-ups: each timer never expires by itself and is cancelled to wake its waiter.
    asio::steady_timer accept_signal_;
    asio::steady_timer write_signal_;
    asio::steady_timer closed_signal_;
    asio::steady_timer answers_taken_;
    Alarm pong_alarm_;
    Alarm tick_alarm_;
    Alarm write_watchdog_;
    Alarm owing_alarm_;
};

} // namespace relay::mux
