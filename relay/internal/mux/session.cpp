// A session: the frames read and written over its connection, its streams, its keep-alive
// and its shut-down.

#include "relay/internal/mux/mux.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cstring>

#include "relay/internal/mux/wire.hpp"

namespace relay::mux {

using wire::kMaxFrame;
using wire::kVersion;

namespace {

// Room in one message for the headers of many small frames beside a window of data.
constexpr std::size_t kBatchSlack = 1024;
// Go-away codes.
constexpr std::uint32_t kGoAwayProtocolError = 1;

void never_expire(asio::steady_timer& t) { t.expires_at(asio::steady_timer::time_point::max()); }

Settings with_clock(Settings s) {
    if (!s.clock) s.clock = steady_clock();
    return s;
}

} // namespace

std::shared_ptr<Session> Session::client(std::shared_ptr<Transport> transport, Settings settings) {
    auto s = std::make_shared<Session>(std::move(transport), settings, true);
    s->start();
    return s;
}

std::shared_ptr<Session> Session::server(std::shared_ptr<Transport> transport, Settings settings) {
    auto s = std::make_shared<Session>(std::move(transport), settings, false);
    s->start();
    return s;
}

Session::Session(std::shared_ptr<Transport> transport, Settings settings, bool client)
    : transport_(std::move(transport)), executor_(transport_->executor()), settings_(with_clock(std::move(settings))),
      client_(client), next_id_(client ? 1 : 2), accept_signal_(executor_), write_signal_(executor_),
      closed_signal_(executor_), answers_taken_(executor_), pong_alarm_(executor_, settings_.clock), tick_alarm_(executor_, settings_.clock),
      write_watchdog_(executor_, settings_.clock), owing_alarm_(executor_, settings_.clock) {
    never_expire(accept_signal_);
    never_expire(write_signal_);
    never_expire(closed_signal_);
    never_expire(answers_taken_);
}

Session::~Session() = default;

void Session::start() {
    auto self = shared_from_this();
    asio::co_spawn(executor_, [self]() { return self->read_loop(); }, asio::detached);
    asio::co_spawn(executor_, [self]() { return self->write_loop(); }, asio::detached);
    if (settings_.keep_alive) keep_alive();
}

Result<std::shared_ptr<Stream>> Session::open() {
    if (closed_) return fail("session shutdown", ErrorKind::shutdown);
    if (remote_go_away_) return fail("remote end is not accepting connections");
    std::uint32_t id = next_id_;
    next_id_ += 2;
    auto stream = std::make_shared<Stream>(shared_from_this(), id, settings_.window);
    streams_.emplace(id, stream);
    send_header({kVersion, FrameType::window_update, kSyn, id, 0});
    stream->open_alarm_.after(settings_.open_timeout, [weak = weak_from_this()] {
        if (auto self = weak.lock()) self->close_with(Error{"stream open timeout", ErrorKind::timeout});
    });
    return stream;
}

asio::awaitable<Result<std::shared_ptr<Stream>>> Session::accept() {
    auto self = shared_from_this();
    while (accept_queue_.empty() && !closed_) co_await accept_signal_.async_wait(asio::as_tuple(asio::use_awaitable));
    if (accept_queue_.empty()) co_return fail(error_);
    auto stream = std::move(accept_queue_.front());
    accept_queue_.pop_front();
    // The acknowledgement tells the peer the stream was taken.
    if (!stream->reset_) send_header({kVersion, FrameType::window_update, kAck, stream->id_, 0});
    co_return stream;
}

void Session::close() { close_with(Error{"session shutdown", ErrorKind::shutdown}); }

asio::awaitable<void> Session::wait_closed() {
    auto self = shared_from_this();
    while (!closed_) co_await closed_signal_.async_wait(asio::as_tuple(asio::use_awaitable));
}

void Session::send(Out out) {
    if (closed_) {
        if (out.done) out.done(fail(error_));
        return;
    }
    if (out.answer) ++answers_;
    if (out.urgent) {
        // Ahead of the queued data, behind the control frames queued before it.
        out_.insert(out_.begin() + static_cast<std::ptrdiff_t>(urgent_), std::move(out));
        ++urgent_;
    } else {
        out_.push_back(std::move(out));
    }
    write_signal_.cancel();
}

void Session::send_header(const Header& h, bool answer) {
    auto b = encode_header(h);
    Out out;
    out.answer = answer;
    out.owned.assign(b.begin(), b.end());
    out.pieces.emplace_back(out.owned.data(), out.owned.size());
    out.size = out.owned.size();
    // A window update is what a peer's writer waits for: it does not queue behind data
    // (a window of it may be queued). An opening, an acknowledgement and a ping may go
    // early too; an end (FIN, RST) and a go-away stay behind the data sent before them.
    out.urgent = (h.type == FrameType::window_update && !(h.flags & (kFin | kRst))) || h.type == FrameType::ping;
    send(std::move(out));
}

void Session::remove(std::uint32_t id) {
    if (streams_.erase(id) && peer_opened(id)) --peer_streams_;
}

void Session::close_with(Error error) {
    if (closed_) return;
    closed_ = true;
    error_ = std::move(error);
    transport_->close();
    accept_signal_.cancel();
    write_signal_.cancel();
    closed_signal_.cancel();
    answers_taken_.cancel();
    pong_alarm_.cancel();
    tick_alarm_.cancel();
    write_watchdog_.cancel();
    owing_alarm_.cancel();
    // Readers that got data in the last batch take it before the end.
    auto flush = std::move(flush_);
    flush_.clear();
    for (auto& s : flush) s->flush_queued_ = false;
    auto streams = std::move(streams_);
    streams_.clear();
    peer_streams_ = 0;
    for (auto& [id, s] : streams) s->on_session_closed();
    for (auto& s : accept_queue_) s->on_session_closed();
    accept_queue_.clear();
    auto out = std::move(out_);
    out_.clear();
    urgent_ = 0;
    answers_ = 0;
    in_flight_ = 0;
    for (auto& o : out)
        if (o.done) o.done(fail(error_));
}

asio::awaitable<void> Session::write_loop() {
    auto self = shared_from_this();
    std::vector<asio::const_buffer> buffers;
    std::vector<Out> batch;
    const std::size_t max_batch = std::max<std::size_t>(settings_.window, kMaxFrame) + kBatchSlack;
    for (;;) {
        while (out_.empty() && !closed_) co_await write_signal_.async_wait(asio::as_tuple(asio::use_awaitable));
        if (closed_) co_return;
        // What is queued goes out as one message, up to about a window of data: control
        // frames ride along with data, and one wake-up serves them all.
        batch.clear();
        buffers.clear();
        std::size_t total = 0;
        while (!out_.empty() && (batch.empty() || total + out_.front().size <= max_batch)) {
            Out o = std::move(out_.front());
            out_.pop_front();
            if (o.urgent) --urgent_;
            if (o.grant && !take_grant(o)) continue;
            total += o.size;
            batch.push_back(std::move(o));
        }
        if (batch.empty()) continue;
        in_flight_ = batch.size();
        for (auto& o : batch) buffers.insert(buffers.end(), o.pieces.begin(), o.pieces.end());
        write_watchdog_.after(settings_.write_timeout, [weak = weak_from_this()] {
            if (auto s = weak.lock()) s->close_with(s->stalled(Error{"connection write timeout", ErrorKind::timeout}));
        });
        auto r = co_await transport_->write(buffers);
        write_watchdog_.cancel();
        if (!r) {
            Error e = closed_ ? error_ : r.error();
            for (auto& o : batch)
                if (o.done) o.done(fail(e));
            close_with(e);
            co_return;
        }
        in_flight_ = 0;
        for (auto& o : batch) {
            if (o.answer) --answers_;
            if (o.done) o.done({});
        }
        if (!owes_too_much()) answers_taken_.cancel();
        if (answers_ == 0 && owing_) {
            owing_ = false;
            owing_alarm_.cancel();
        }
    }
}

Error Session::behind() const {
    return Error{"mux: peer is not reading: " + std::to_string(settings_.answer_limit) + " answers owed", ErrorKind::overload};
}

Error Session::stalled(Error otherwise) const { return owing_ ? behind() : otherwise; }

bool Session::take_grant(Out& out) {
    auto stream = out.stream.lock();
    if (!stream) return false; // the stream is gone, and its window with it
    auto b = encode_header({kVersion, FrameType::window_update, 0, stream->id_, stream->granted_});
    out.owned.assign(b.begin(), b.end());
    out.pieces.assign(1, asio::const_buffer(out.owned.data(), out.owned.size()));
    stream->granted_ = 0;
    stream->grant_queued_ = false;
    return true;
}

asio::awaitable<void> Session::hold_for_answers() {
    // Readers woken by what was parsed so far do not wait for the peer.
    flush_streams();
    held_ = true;
    if (!owing_) {
        owing_ = true;
        owing_alarm_.after(settings_.write_timeout, [weak = weak_from_this()] {
            if (auto s = weak.lock()) s->close_with(s->behind());
        });
    }
    while (owes_too_much() && !closed_) co_await answers_taken_.async_wait(asio::as_tuple(asio::use_awaitable));
    held_ = false;
}

asio::awaitable<void> Session::read_loop() {
    auto self = shared_from_this();
    // Frames are parsed where they were read; a data frame's payload goes to its stream
    // a piece at a time as it arrives, so a reader never waits for the rest of a frame
    // and its window comes back while the frame is still on the way. What is left
    // unparsed after a read is a partial header at most, moved to the front: every read
    // has room for a window of frames (a message of the peer's batch).
    std::vector<char> in(std::max<std::size_t>(settings_.window, kMaxFrame) + kBatchSlack + 2 * kHeaderSize);
    std::size_t end = 0;
    bool in_frame = false;      // a data frame's payload is due
    std::uint32_t frame_id = 0;
    std::size_t frame_left = 0;
    std::uint16_t frame_flags = 0; // its FIN and RST, applied after the payload
    for (;;) {
        if (owes_too_much()) co_await hold_for_answers();
        if (closed_) co_return;
        auto r = co_await transport_->read(asio::buffer(in.data() + end, in.size() - end));
        if (closed_) co_return;
        if (!r) {
            close_with(r.error());
            co_return;
        }
        end += *r;
        std::size_t begin = 0;
        for (;;) {
            if (in_frame) {
                std::size_t take = std::min(frame_left, end - begin);
                if (take > 0) deliver(frame_id, std::string_view(in.data() + begin, take));
                begin += take;
                frame_left -= take;
                if (frame_left > 0) break;
                in_frame = false;
                end_frame(frame_id, frame_flags);
                if (closed_) co_return;
                continue;
            }
            if (end - begin < kHeaderSize) break;
            // A frame may cost an answer: the peer gets it once it has taken those it is owed.
            if (owes_too_much()) {
                co_await hold_for_answers();
                if (closed_) co_return;
            }
            Header h = decode_header(in.data() + begin);
            if (h.version != kVersion) {
                close_with(Error{"mux: unsupported protocol version"});
                co_return;
            }
            if (h.type == FrameType::data && h.length > settings_.window) {
                close_with(Error{"mux: frame larger than the window"});
                co_return;
            }
            begin += kHeaderSize;
            auto handled = handle_frame(h);
            if (!handled) {
                send_header({kVersion, FrameType::go_away, 0, 0, kGoAwayProtocolError});
                close_with(handled.error());
                co_return;
            }
            if (closed_) co_return;
            if (h.type == FrameType::data) {
                in_frame = true;
                frame_id = h.stream_id;
                frame_left = h.length;
                frame_flags = h.flags & (kFin | kRst);
            }
        }
        if (!transport_->data_ready()) flush_streams();
        std::memmove(in.data(), in.data() + begin, end - begin);
        end -= begin;
    }
}

void Session::deliver(std::uint32_t id, std::string_view piece) {
    auto it = streams_.find(id);
    if (it == streams_.end()) return; // a stream already gone: its late data is dropped
    auto stream = it->second;
    stream->on_data(piece);
}

void Session::end_frame(std::uint32_t id, std::uint16_t flags) {
    if (!flags) return;
    auto it = streams_.find(id);
    if (it == streams_.end()) return;
    auto stream = it->second;
    stream->on_flags(flags);
}

void Session::flush_streams() {
    auto streams = std::move(flush_);
    flush_.clear();
    for (auto& s : streams) s->flush();
}

Result<void> Session::handle_frame(const Header& h) {
    switch (h.type) {
    case FrameType::ping:
        if (h.flags & kSyn) send_header({kVersion, FrameType::ping, kAck, 0, h.length}, /*answer=*/true);
        else if ((h.flags & kAck) && pong_pending_ && h.length == ping_id_) {
            pong_pending_ = false;
            pong_alarm_.cancel();
            keep_alive(); // the next ping an interval after this answer
        }
        return {};
    case FrameType::go_away:
        remote_go_away_ = true;
        return {};
    case FrameType::data:
    case FrameType::window_update: break;
    default: return fail("mux: unknown frame type");
    }
    std::shared_ptr<Stream> stream;
    if (h.flags & kSyn) {
        bool ours = (h.stream_id % 2 == 1) == client_;
        if (h.stream_id == 0 || ours || streams_.contains(h.stream_id)) return fail("mux: bad stream id in open");
        if (accept_queue_.size() >= settings_.accept_backlog || peer_streams_ >= settings_.peer_stream_limit) {
            // Refused: the peer sees the stream reset.
            send_header({kVersion, FrameType::window_update, kRst, h.stream_id, 0}, /*answer=*/true);
            return {};
        }
        stream = std::make_shared<Stream>(shared_from_this(), h.stream_id, settings_.window);
        streams_.emplace(h.stream_id, stream);
        ++peer_streams_;
        accept_queue_.push_back(stream);
        accept_signal_.cancel();
    } else {
        auto it = streams_.find(h.stream_id);
        if (it == streams_.end()) return {}; // a stream already gone: its late frames are dropped
        stream = it->second;
    }
    if (h.type == FrameType::window_update) {
        stream->on_flags(h.flags & static_cast<std::uint16_t>(~kFin & ~kRst));
        if (h.length) stream->on_window(h.length);
        stream->on_flags(h.flags & (kFin | kRst));
        return {};
    }
    if (h.length > stream->recv_window_) return fail("mux: receive window exceeded");
    stream->on_flags(h.flags & kAck);
    return {};
}

void Session::keep_alive() {
    if (closed_) return;
    tick_alarm_.after(settings_.keep_alive_interval, [weak = weak_from_this()] {
        if (auto self = weak.lock()) self->ping();
    });
}

// A ping not answered within the write timeout ends the session.
void Session::ping() {
    if (closed_) return;
    ++ping_id_;
    pong_pending_ = true;
    send_header({kVersion, FrameType::ping, kSyn, 0, ping_id_});
    pong_alarm_.after(settings_.write_timeout, [weak = weak_from_this()] {
        auto self = weak.lock();
        // Its answer goes unread while the peer is behind with its own.
        if (self && self->pong_pending_) self->close_with(self->stalled(Error{"keepalive timeout", ErrorKind::timeout}));
    });
}

} // namespace relay::mux
