// One stream of a session: its flow control, its reads and writes, its half-closes and
// its deadlines.

#include "relay/internal/mux/mux.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <cstring>

#include "relay/internal/mux/wire.hpp"

namespace relay::mux {

using wire::kMaxFrame;
using wire::kVersion;

namespace {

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

} // namespace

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

} // namespace relay::mux
