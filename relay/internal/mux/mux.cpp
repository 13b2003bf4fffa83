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

namespace relay::mux {

namespace {

constexpr std::uint8_t kVersion = 0;
// The largest data frame: bigger frames mean fewer messages, smaller ones let streams
// share the connection more evenly.
constexpr std::size_t kMaxFrame = 64 * 1024;
// Room in one message for the headers of many small frames beside a window of data.
constexpr std::size_t kBatchSlack = 1024;
// Go-away codes.
constexpr std::uint32_t kGoAwayProtocolError = 1;

void put32(char* p, std::uint32_t v) {
    p[0] = static_cast<char>(v >> 24);
    p[1] = static_cast<char>(v >> 16);
    p[2] = static_cast<char>(v >> 8);
    p[3] = static_cast<char>(v);
}
std::uint32_t get32(const char* p) {
    auto b = reinterpret_cast<const unsigned char*>(p);
    return (std::uint32_t(b[0]) << 24) | (std::uint32_t(b[1]) << 16) | (std::uint32_t(b[2]) << 8) | b[3];
}

// Drops the first `n` bytes of a buffer sequence.
void advance(std::vector<asio::mutable_buffer>& buffers, std::size_t n) {
    auto it = buffers.begin();
    while (n > 0 && it != buffers.end()) {
        if (it->size() <= n) {
            n -= it->size();
            ++it;
        } else {
            *it += n;
            n = 0;
        }
    }
    buffers.erase(buffers.begin(), it);
}

void never_expire(asio::steady_timer& t) { t.expires_at(asio::steady_timer::time_point::max()); }

Settings with_clock(Settings s) {
    if (!s.clock) s.clock = steady_clock();
    return s;
}

} // namespace

// ---- Alarm ----

Alarm::Alarm(asio::any_io_executor executor, std::shared_ptr<Clock> clock)
    : executor_(std::move(executor)), clock_(std::move(clock)) {}

Alarm::~Alarm() { cancel(); }

void Alarm::at(std::chrono::steady_clock::time_point t, std::function<void()> callback) {
    after(t - clock_->now(), std::move(callback));
}

void Alarm::after(std::chrono::steady_clock::duration d, std::function<void()> callback) {
    cancel();
    // Each wait has a stop of its own: a cancelled one never runs its callback, even
    // when its time came in the same turn.
    auto stop = std::make_shared<StopSource>(executor_);
    pending_ = stop;
    asio::co_spawn(executor_, [clock = clock_, stop, d, callback = std::move(callback)]() -> asio::awaitable<void> {
        bool full = co_await clock->sleep(std::chrono::duration_cast<std::chrono::nanoseconds>(d), *stop);
        if (full && !stop->stopped()) callback();
    }, asio::detached);
}

void Alarm::cancel() {
    if (pending_) pending_->stop();
    pending_.reset();
}

std::array<char, kHeaderSize> encode_header(const Header& h) {
    std::array<char, kHeaderSize> b{};
    b[0] = static_cast<char>(h.version);
    b[1] = static_cast<char>(h.type);
    b[2] = static_cast<char>(h.flags >> 8);
    b[3] = static_cast<char>(h.flags);
    put32(&b[4], h.stream_id);
    put32(&b[8], h.length);
    return b;
}

Header decode_header(const char* p) {
    Header h;
    h.version = static_cast<std::uint8_t>(p[0]);
    h.type = static_cast<FrameType>(static_cast<std::uint8_t>(p[1]));
    h.flags = static_cast<std::uint16_t>((static_cast<unsigned char>(p[2]) << 8) | static_cast<unsigned char>(p[3]));
    h.stream_id = get32(p + 4);
    h.length = get32(p + 8);
    return h;
}

// ---- Stream ----

Stream::Stream(std::shared_ptr<Session> session, std::uint32_t id, std::uint32_t window)
    : session_(std::move(session)), executor_(session_->executor()), id_(id), max_window_(window),
      recv_window_(window), send_window_(window), deadline_alarm_(executor_, session_->clock()),
      open_alarm_(executor_, session_->clock()), close_alarm_(executor_, session_->clock()) {}

Stream::~Stream() = default;

void Stream::complete(Handler& handler, boost::system::error_code ec, std::size_t n) {
    // Completions never run inside the call that started the operation. Everything of a
    // session runs on one thread, so its own executor serves every handler.
    asio::post(executor_, [h = std::move(handler), ec, n]() mutable { std::move(h)(ec, n); });
}

void Stream::start_read(std::vector<asio::mutable_buffer> buffers, Handler handler) {
    if (read_handler_) {
        complete(handler, asio::error::in_progress, 0);
        return;
    }
    read_buffers_ = std::move(buffers);
    read_handler_.emplace(std::move(handler));
    try_read();
    if (read_handler_) arm_read_deadline();
}

void Stream::finish_read(boost::system::error_code ec, std::size_t n) {
    Handler h = std::move(*read_handler_);
    read_handler_.reset();
    read_filled_ = 0;
    deadline_alarm_.cancel();
    complete(h, ec, n);
}

void Stream::consumed(std::size_t n, bool drained) {
    unacked_ += static_cast<std::uint32_t>(n);
    // Grant the window back in small steps (16 KiB of the default window): a bulk
    // sender keeps almost a window in flight while an update travels, where with
    // steps of half a window it stalls on each one; reads of a few bytes still do not
    // each cost a frame. A reader that took all there was gets back the rest of a
    // step too (from 4 KiB): else the tail of each burst stays out of the sender's
    // window, and its next burst goes out as a window short of that and a tail.
    const std::uint32_t step = drained ? max_window_ / 64 : max_window_ / 16;
    if (!remote_closed_ && !reset_ && !session_closed_ && unacked_ >= std::max<std::uint32_t>(step, 1)) {
        grant(unacked_);
        unacked_ = 0;
    }
}

void Stream::grant(std::uint32_t n) {
    recv_window_ += n;
    granted_ += n;
    if (grant_queued_) return;
    grant_queued_ = true;
    Session::Out out;
    out.size = kHeaderSize;
    out.urgent = true; // what the peer's writer waits for: not behind data
    out.grant = true;
    out.stream = weak_from_this();
    session_->send(std::move(out));
}

void Stream::try_read() {
    if (!read_handler_) return;
    if (aborted_) return finish_read(asio::error::operation_aborted, 0);
    // Data handed over before anything else: an end or a failure comes with the next read.
    if (read_filled_ > 0) return finish_read({}, read_filled_);
    if (asio::buffer_size(read_buffers_) == 0) return finish_read({}, 0);
    if (recv_off_ < recv_.size()) {
        std::size_t n = asio::buffer_copy(read_buffers_, asio::buffer(recv_.data() + recv_off_, recv_.size() - recv_off_));
        recv_off_ += n;
        const bool drained = recv_off_ == recv_.size();
        if (drained) {
            recv_.clear();
            recv_off_ = 0;
        }
        consumed(n, drained);
        return finish_read({}, n);
    }
    if (reset_) return finish_read(asio::error::connection_reset, 0);
    if (remote_closed_) return finish_read(asio::error::eof, 0);
    if (session_closed_) return finish_read(asio::error::connection_aborted, 0);
    if (read_deadline_ && session_->clock()->now() >= *read_deadline_) return finish_read(asio::error::timed_out, 0);
}

void Stream::arm_read_deadline() {
    deadline_alarm_.cancel();
    if (!read_deadline_ || !read_handler_) return;
    deadline_alarm_.at(*read_deadline_, [weak = weak_from_this()] {
        if (auto self = weak.lock()) self->try_read();
    });
}

Clock& Stream::clock() const { return *session_->clock(); }

void Stream::set_read_deadline(std::optional<std::chrono::steady_clock::time_point> deadline) {
    read_deadline_ = deadline;
    arm_read_deadline();
    try_read();
}

void Stream::start_write(std::vector<asio::const_buffer> buffers, Handler handler) {
    if (write_handler_) {
        complete(handler, asio::error::in_progress, 0);
        return;
    }
    write_buffers_ = std::move(buffers);
    write_handler_.emplace(std::move(handler));
    try_write();
}

void Stream::try_write() {
    if (!write_handler_ || write_in_flight_) return;
    auto finish = [this](boost::system::error_code ec, std::size_t n) {
        Handler h = std::move(*write_handler_);
        write_handler_.reset();
        complete(h, ec, n);
    };
    if (aborted_) return finish(asio::error::operation_aborted, 0);
    if (reset_) return finish(asio::error::connection_reset, 0);
    if (session_closed_) return finish(asio::error::connection_aborted, 0);
    if (local_closed_) return finish(asio::error::broken_pipe, 0);
    std::size_t size = asio::buffer_size(write_buffers_);
    if (size == 0) return finish({}, 0);
    if (send_window_ == 0) return; // a window update wakes us
    // As much as the window allows, in frames of at most kMaxFrame, queued as one unit
    // that points into the writer's buffers: they stay untouched until it completes.
    std::size_t n = std::min(size, static_cast<std::size_t>(send_window_));
    std::size_t frames = (n + kMaxFrame - 1) / kMaxFrame;
    Session::Out out;
    out.owned.resize(frames * kHeaderSize);
    out.pieces.reserve(frames + write_buffers_.size());
    out.size = n + out.owned.size();
    auto buffer = write_buffers_.begin();
    std::size_t offset = 0; // into *buffer
    for (std::size_t f = 0, left = n; f < frames; ++f) {
        std::size_t len = std::min(left, kMaxFrame);
        left -= len;
        auto h = encode_header({kVersion, FrameType::data, 0, id_, static_cast<std::uint32_t>(len)});
        char* at = out.owned.data() + f * kHeaderSize;
        std::copy(h.begin(), h.end(), at);
        out.pieces.emplace_back(at, kHeaderSize);
        while (len > 0) {
            if (offset == buffer->size()) {
                ++buffer;
                offset = 0;
                continue;
            }
            std::size_t take = std::min(len, buffer->size() - offset);
            out.pieces.emplace_back(static_cast<const char*>(buffer->data()) + offset, take);
            offset += take;
            len -= take;
        }
    }
    send_window_ -= static_cast<std::uint32_t>(n);
    write_in_flight_ = true;
    out.done = [weak = weak_from_this(), n](Result<void> r) {
        auto self = weak.lock();
        if (!self) return;
        self->write_in_flight_ = false;
        if (!self->write_handler_) return;
        Handler handler = std::move(*self->write_handler_);
        self->write_handler_.reset();
        self->complete(handler, r ? boost::system::error_code{} : asio::error::connection_aborted, r ? n : 0);
    };
    session_->send(std::move(out));
}

void Stream::close_write() {
    if (local_closed_) return;
    local_closed_ = true;
    try_write();
    if (reset_ || session_closed_) return;
    session_->send_header({kVersion, FrameType::window_update, kFin, id_, 0});
    if (remote_closed_) {
        session_->remove(id_);
        return;
    }
    close_alarm_.after(session_->settings_.close_timeout, [weak = weak_from_this()] {
        auto self = weak.lock();
        if (!self || self->remote_closed_ || self->reset_) return;
        self->reset();
    });
}

void Stream::close() {
    close_write();
    aborted_ = true;
    recv_.clear();
    recv_off_ = 0;
    try_read();
    try_write();
}

void Stream::reset() {
    if (reset_) return;
    reset_ = true;
    close_alarm_.cancel();
    open_alarm_.cancel();
    if (!session_closed_) session_->send_header({kVersion, FrameType::window_update, kRst, id_, 0});
    try_read();
    try_write();
    session_->remove(id_);
}

void Stream::on_data(std::string_view payload) {
    recv_window_ -= static_cast<std::uint32_t>(payload.size());
    if (aborted_) {
        // Nobody will read it: give the window straight back so the peer is not stuck.
        if (!payload.empty()) grant(static_cast<std::uint32_t>(payload.size()));
        return;
    }
    if (read_handler_ && recv_off_ == recv_.size() && asio::buffer_size(read_buffers_) > 0) {
        // A reader waits and nothing is buffered: straight into its buffers. It wakes
        // when they are full or the session has parsed what it read.
        std::size_t n = asio::buffer_copy(read_buffers_, asio::buffer(payload.data(), payload.size()));
        advance(read_buffers_, n);
        read_filled_ += n;
        consumed(n, n == payload.size());
        if (n < payload.size() || asio::buffer_size(read_buffers_) == 0) {
            recv_.assign(payload.substr(n));
            recv_off_ = 0;
            return finish_read({}, read_filled_);
        }
        queue_flush();
        return;
    }
    // What was read leaves the buffer before it grows past one and a half windows.
    if (recv_off_ > 0 && (recv_off_ == recv_.size() || recv_off_ >= max_window_ / 2)) {
        recv_.erase(0, recv_off_);
        recv_off_ = 0;
    }
    recv_.append(payload);
    try_read();
}

void Stream::flush() {
    flush_queued_ = false;
    if (read_handler_ && read_filled_ > 0) finish_read({}, read_filled_);
    try_write();
}

void Stream::on_flags(std::uint16_t flags) {
    if (flags & kAck) open_alarm_.cancel();
    if (flags & kRst) {
        reset_ = true;
        close_alarm_.cancel();
        open_alarm_.cancel();
        try_read();
        try_write();
        session_->remove(id_);
        return;
    }
    if ((flags & kFin) && !remote_closed_) {
        remote_closed_ = true;
        try_read();
        if (local_closed_) {
            close_alarm_.cancel();
            session_->remove(id_);
        }
    }
}

void Stream::on_window(std::uint32_t delta) {
    send_window_ += delta;
    // The writer takes the window once the session has parsed all it read: the updates
    // of one batch become one frame of data rather than one per update.
    queue_flush();
}

void Stream::queue_flush() {
    if (flush_queued_) return;
    flush_queued_ = true;
    session_->flush_.push_back(shared_from_this());
}

void Stream::on_session_closed() {
    session_closed_ = true;
    deadline_alarm_.cancel();
    open_alarm_.cancel();
    close_alarm_.cancel();
    try_read();
    try_write();
}

// ---- Session ----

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
