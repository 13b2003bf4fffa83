// HTTP/1 connections over Beast's request parsing. The parser fills the handler's Request
// directly and copies body bytes straight into the reader's buffer. Responses are framed
// and written here (a head text and the body pieces), which keeps streamed bodies,
// truncation on a failed source and HEAD answers in one place.
//
// Every operation on a connection's socket runs on the connection's strand: the
// connection task itself, and reads of the request body by whatever task holds it, which
// may run while the connection writes the response.
//
// A request head must arrive within the head limit, and past the head, a client that
// stops sending a body it declared, or stops reading its answer, must not hold a
// connection for good. Setting a timer around every request or socket operation would
// cost a timer update and a cancelled wait (a handler run, often on another thread) per
// request, so the connection only notes when it starts waiting for a head, and the
// stream when an operation starts and when bytes move; one timer per connection wakes
// about once per limit to look at those notes.

#include "core/http_server.hpp"

#include "core/clock.hpp"
#include "core/http_response_head.hpp"
#include "core/threads.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/basic_stream.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/rate_policy.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <array>
#include <atomic>
#include <charconv>
#include <cstring>
#include <limits>

namespace zerva::core::http {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
using boost::system::error_code;

// The raw connection after an upgrade.
struct Upgraded::Impl {
    Impl(tcp::socket s, beast::flat_buffer& leftover)
        : socket(std::move(s)), pending(static_cast<const char*>(leftover.data().data()), leftover.size()) {}

    tcp::socket socket;
    std::string pending; // what the client sent after its request head
    std::size_t offset = 0;
};

namespace {

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
using Strand = asio::strand<asio::any_io_executor>;

// Parses one request: the head into a Request, body bytes into the buffer that the
// current read offers (or nowhere, when what is left of a body is dropped).
class Parser final : public bhttp::basic_parser<true> {
public:
    Request request;
    bool is_head = false;

    char* out = nullptr;
    std::size_t out_left = 0;
    bool discard = false;

private:
    void on_request_impl(bhttp::verb verb, beast::string_view method, beast::string_view target, int version,
                         error_code&) override {
        request.method.assign(method.data(), method.size());
        request.target.assign(target.data(), target.size());
        request.version = static_cast<unsigned>(version);
        is_head = verb == bhttp::verb::head;
    }
    void on_response_impl(int, beast::string_view, int, error_code&) override {}
    void on_field_impl(bhttp::field, beast::string_view name, beast::string_view value, error_code&) override {
        request.headers.add(std::string(name.data(), name.size()), std::string(value.data(), value.size()));
    }
    void on_header_impl(error_code&) override {}
    void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
    std::size_t on_body_impl(beast::string_view body, error_code& ec) override { return take(body, ec); }
    void on_chunk_header_impl(std::uint64_t, beast::string_view, error_code&) override {}
    std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, error_code& ec) override {
        return take(body, ec);
    }
    void on_finish_impl(error_code&) override {}

    std::size_t take(beast::string_view body, error_code& ec) {
        if (discard) return body.size();
        std::size_t n = std::min(body.size(), out_left);
        if (n > 0) std::memcpy(out, body.data(), n);
        out += n;
        out_left -= n;
        if (n < body.size()) ec = bhttp::error::need_buffer;
        return n;
    }
};

// After a response that closes the connection with request bytes possibly unread, the
// server stops sending and reads (and drops) for a moment before it closes: closing with
// unread input makes the kernel reset the connection, which can destroy the answer
// before the client has read it.
constexpr auto kLingerTime = std::chrono::seconds(1);
constexpr std::size_t kLingerBytes = 1 << 20;

using Clock = std::chrono::steady_clock;

// The read buffer's room while a head is awaited; a body is read with kChunkSize.
constexpr std::size_t kHeadBuffer = 8192;

// The stream's rate policy, used only for its hooks: Beast asks it how much an operation
// may move when the operation starts and tells it how much moved when it ends. It never
// limits anything; it records whether the connection is waiting on the client and when
// a byte last moved.
class IoProgress {
public:
    explicit IoProgress(const core::Clock& clock) : clock_(&clock) {}
    bool waiting() const { return reading_ || writing_; }
    Clock::time_point last_progress() const { return last_; }
    // Bytes moved past the stream (a write that completed at once).
    void moved() {
        if (waiting()) last_ = clock_->now();
    }

private:
    friend class beast::rate_policy_access;
    static constexpr std::size_t kAll = std::numeric_limits<std::size_t>::max();

    std::size_t available_read_bytes() {
        start(reading_);
        return kAll;
    }
    std::size_t available_write_bytes() {
        start(writing_);
        return kAll;
    }
    void transfer_read_bytes(std::size_t n) { end(reading_, n); }
    void transfer_write_bytes(std::size_t n) { end(writing_, n); }
    void on_timer() {}

    // Time with nothing pending is the handler's, not the client's: the wait starts now.
    void start(bool& flag) {
        if (!waiting()) last_ = clock_->now();
        flag = true;
    }
    void end(bool& flag, std::size_t n) {
        flag = false;
        if (n > 0) last_ = clock_->now();
    }

    const core::Clock* clock_;
    bool reading_ = false;
    bool writing_ = false;
    Clock::time_point last_{};
};

using Stream = beast::basic_stream<tcp, asio::any_io_executor, IoProgress>;

struct Conn {
    Conn(Strand s, tcp::socket socket, const ConnectionSettings& settings)
        : clock(settings.clock ? settings.clock : core::steady_clock()), strand(s),
          stream(IoProgress(*clock), std::move(socket)), buffer(kMaxHeadBytes), watchdog(s, clock),
          head_timeout(settings.head_timeout), idle_timeout(settings.idle_timeout),
          period(std::min(settings.head_timeout, settings.idle_timeout)),
          cancel_when_client_leaves(settings.cancel_when_client_leaves), body_end(s) {
        buffer.reserve(kHeadBuffer);
    }

    std::shared_ptr<core::Clock> clock; // the limits' time
    Strand strand;
    Stream stream;
    beast::flat_buffer buffer; // kHeadBuffer at first, growing up to the head limit; kChunkSize for a body
    std::optional<Parser> parser;
    std::uint64_t generation = 0; // the current request's number on this connection
    bool continue_pending = false; // "Expect: 100-continue" not answered yet
    bool reading = false;          // a body read is in flight
    bool closed = false;

    // The head limit and the idle limit (see the top of this file).
    core::Timer watchdog;
    Clock::duration head_timeout;
    Clock::duration idle_timeout;
    // The timer never sleeps longer than the shorter limit, so a limit that starts
    // counting later than the timer was set is never overslept and needs no re-arming.
    Clock::duration period;
    Clock::time_point head_since{}; // when the wait for the current head began
    bool awaiting_head = false;     // waiting for a request head
    bool watching = false;          // between a request head and the end of its answer
    bool timer_armed = false;       // a wait on the watchdog is pending
    bool timed_out = false;         // the idle limit closed the connection
    const bool cancel_when_client_leaves;

    // Woken (cancelled) when the current request's body has been read to its end, so that
    // the watch for a client that leaves can start looking at the socket.
    asio::steady_timer body_end;
};

void close_now(Conn& c);

void arm_watchdog(const std::shared_ptr<Conn>& conn, Clock::time_point now, Clock::time_point due);

// The timer woke: cut the connection when a head has taken the whole head limit, or
// when the answer has waited on the client for the whole idle limit without a byte
// moving; else sleep until that could first be the case.
void on_watchdog(const std::shared_ptr<Conn>& conn) {
    Conn& c = *conn;
    if (c.closed) return;
    const auto now = c.clock->now();
    if (c.awaiting_head) {
        const auto due = core::saturating_add(c.head_since, c.head_timeout);
        if (due > now) return arm_watchdog(conn, now, due);
        close_now(c); // the pending head read fails
        return;
    }
    if (!c.watching) return; // upgraded: the other protocol keeps its own time
    const IoProgress& io = c.stream.rate_policy();
    if (!io.waiting()) return arm_watchdog(conn, now, core::saturating_add(now, c.idle_timeout));
    const auto due = core::saturating_add(io.last_progress(), c.idle_timeout);
    if (due > now) return arm_watchdog(conn, now, due);
    c.timed_out = true;
    close_now(c); // the pending read or write fails
}

void arm_watchdog(const std::shared_ptr<Conn>& conn, Clock::time_point now, Clock::time_point due) {
    conn->timer_armed = true;
    conn->watchdog.expires_at(std::min(due, core::saturating_add(now, conn->period)));
    conn->watchdog.async_wait([weak = std::weak_ptr<Conn>(conn)](bool came) {
        if (!came) return; // cancelled: the connection is finished
        auto c = weak.lock();
        if (!c) return;
        c->timer_armed = false;
        on_watchdog(c);
    });
}

// The connection starts waiting for a request head: on accept, and after each answer.
// Only a clock reading; the timer is set once per connection and then only when it wakes.
void await_head(const std::shared_ptr<Conn>& conn) {
    const auto now = conn->clock->now();
    conn->watching = false;
    conn->awaiting_head = true;
    conn->head_since = now;
    if (!conn->timer_armed) arm_watchdog(conn, now, core::saturating_add(now, conn->head_timeout));
}

// From a request head to the end of its answer, the idle limit applies.
void watch_idle(const std::shared_ptr<Conn>& conn) {
    conn->awaiting_head = false;
    conn->watching = true;
    if (!conn->timer_armed) {
        const auto now = conn->clock->now();
        arm_watchdog(conn, now, core::saturating_add(now, conn->idle_timeout));
    }
}

void stop_watching(Conn& c) {
    c.watching = false;
    c.awaiting_head = false;
    if (c.timer_armed) {
        c.watchdog.cancel();
        c.timer_armed = false;
    }
}

std::string body_error_text(const Conn& c, error_code ec) {
    if (c.timed_out) ec = beast::error::timeout;
    return "reading the request body: " + ec.message();
}

// The request body straight from the connection.
class ConnBody final : public RequestBody::Source {
public:
    ConnBody(std::shared_ptr<Conn> conn, std::uint64_t generation, std::optional<std::uint64_t> length, bool ended)
        : conn_(std::move(conn)), generation_(generation), length_(length), ended_(ended) {}

    Task<Result<std::size_t>> read_some(std::span<char> buf) override {
        if (ended_.load(std::memory_order_acquire)) co_return std::size_t{0};
        if (buf.empty()) co_return std::size_t{0};
        if (conn_->strand.running_in_this_thread()) co_return co_await read_on_strand(buf);
        co_return co_await asio::co_spawn(conn_->strand, read_on_strand(buf), asio::use_awaitable);
    }

    bool at_end() const override { return ended_.load(std::memory_order_acquire); }

    std::optional<std::uint64_t> size_hint() const override {
        if (!length_) return std::nullopt;
        return *length_ - consumed_.load(std::memory_order_acquire);
    }

private:
    Task<Result<std::size_t>> read_on_strand(std::span<char> buf) {
        if (ended_) co_return std::size_t{0};
        if (error_) co_return fail(*error_);
        Conn& c = *conn_;
        if (c.closed || c.generation != generation_ || !c.parser) {
            error_ = "reading the request body: the connection is closed";
            co_return fail(*error_);
        }
        if (c.reading) co_return fail("reading the request body: another read is in progress");
        c.reading = true;
        struct Done {
            Conn& c;
            ~Done() { c.reading = false; }
        } done{c};

        if (c.continue_pending) {
            c.continue_pending = false;
            static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
            auto [ec, n] = co_await asio::async_write(c.stream, asio::buffer(kContinue), kAwait);
            if (ec) {
                error_ = body_error_text(c, ec);
                co_return fail(*error_);
            }
        }

        // A read takes at most what the buffer has room for: the head's 8 KiB would cut
        // a large body into many small reads.
        if (c.buffer.capacity() < kChunkSize) c.buffer.reserve(kChunkSize);
        Parser& p = *c.parser;
        std::size_t got = 0;
        while (!p.is_done()) {
            p.out = buf.data();
            p.out_left = buf.size();
            auto [ec, n] = co_await bhttp::async_read_some(c.stream, c.buffer, p, kAwait);
            got = buf.size() - p.out_left;
            p.out = nullptr;
            p.out_left = 0;
            if (ec == bhttp::error::need_buffer) ec = {};
            if (ec) {
                error_ = body_error_text(c, ec);
                co_return fail(*error_);
            }
            if (got > 0) break;
        }
        consumed_.fetch_add(got, std::memory_order_acq_rel);
        if (p.is_done()) {
            ended_.store(true, std::memory_order_release);
            c.body_end.cancel();
        }
        co_return got;
    }

    std::shared_ptr<Conn> conn_;
    std::uint64_t generation_;
    std::optional<std::uint64_t> length_;
    std::atomic<bool> ended_;
    std::atomic<std::uint64_t> consumed_{0};
    std::optional<std::string> error_; // touched on the strand only
};

struct RequestInfo {
    unsigned version;
    bool head;       // a HEAD request: no body is written
    bool keep_alive; // what the request asks for
};

enum class After {
    KeepAlive, // next request
    Close,     // answer complete; end the connection
    Abort,     // the answer could not be written whole
    Upgrade,   // hand the socket to the response's upgrade
};

enum class Framing { None, Fixed, Chunked, UntilClose };

// Most answers fit in the socket's send buffer: written at once, they need no wait, and
// no completion handler has to be queued (and a thread woken to run it). What does not
// fit goes on through the stream, whose hooks then watch for a client that stops reading.
Task<bool> write_all(Conn& c, std::span<const asio::const_buffer> buffers) {
    std::array<asio::const_buffer, 4> rest;
    std::size_t count = 0;
    for (const auto& b : buffers)
        if (b.size() > 0) rest[count++] = b;
    if (count == 0) co_return true;
    error_code ec;
    std::size_t n = c.stream.socket().write_some(std::span(rest.data(), count), ec);
    if (ec && ec != asio::error::would_block && ec != asio::error::try_again) co_return false;
    if (n > 0) c.stream.rate_policy().moved();
    std::size_t first = 0;
    while (first < count && n >= rest[first].size()) n -= rest[first++].size();
    if (first == count) co_return true;
    rest[first] += n;
    auto [write_ec, written] = co_await asio::async_write(c.stream, std::span(rest.data() + first, count - first), kAwait);
    co_return !write_ec;
}

// Drops what is left of the request body as far as it has already arrived (a small body
// the handler did not need often came in with the head); true when the body has ended. A
// body being read elsewhere at the moment is left alone.
bool finish_body_from_buffer(Conn& c) {
    if (!c.parser) return true;
    Parser& p = *c.parser;
    if (p.is_done()) return true;
    if (c.reading) return false;
    p.discard = true;
    error_code ec;
    while (!p.is_done() && c.buffer.size() > 0) {
        auto used = p.put(c.buffer.data(), ec);
        c.buffer.consume(used);
        if (ec || used == 0) break;
    }
    p.discard = false;
    return p.is_done();
}

Task<After> write_response(Conn& c, const RequestInfo& rq, Response& res) {
    c.continue_pending = false;
    const unsigned status = (res.status < 100 || res.status > 999) ? 500 : res.status;
    const bool upgrade = status == 101 && res.on_upgrade;
    bool keep = rq.keep_alive && !headers_have_token(res.headers, "connection", "close");
    // A plain answer ends the exchange: a body not read by now is never read, and when it
    // has not all arrived the client learns from the head that the connection ends.
    if (keep && !res.stream && !upgrade && !finish_body_from_buffer(c)) keep = false;
    const bool bodiless_status = status < 200 || status == 204 || status == 304;
    const auto declared = declared_length(res.headers);

    Framing framing = Framing::None;
    std::optional<std::uint64_t> length_field; // the Content-Length to write
    if (status < 200 || status == 204) {
        // no length: these answers never have a body
    } else if (rq.head || status == 304) {
        // The answer to GET would carry this length; no body is written.
        length_field = declared;
        if (!length_field && !res.stream && status != 304) length_field = res.body.size();
    } else if (!res.stream) {
        framing = Framing::Fixed;
        length_field = res.body.size();
    } else if (declared) {
        framing = Framing::Fixed;
        length_field = declared;
    } else if (rq.version >= 11) {
        framing = Framing::Chunked;
    } else {
        framing = Framing::UntilClose;
        keep = false;
    }
    if (upgrade) framing = Framing::None;

    std::string head;
    head.reserve(256);
    append_status_line(head, status);
    bool has_date = false;
    for (const auto& f : res.headers) {
        if (iequals(f.name, "content-length") || iequals(f.name, "transfer-encoding")) continue;
        if (!writable_field(f)) continue;
        if (iequals(f.name, "date")) has_date = true;
        append_field(head, f.name, f.value);
    }
    if (!has_date) append_field(head, "date", date_now());
    if (length_field) append_field(head, "content-length", std::to_string(*length_field));
    if (framing == Framing::Chunked) append_field(head, "transfer-encoding", "chunked");
    if (!upgrade) {
        if (!keep && !headers_have_token(res.headers, "connection", "close")) append_field(head, "connection", "close");
        if (keep && rq.version < 11 && !headers_have_token(res.headers, "connection", "keep-alive"))
            append_field(head, "connection", "keep-alive");
    }
    head += "\r\n";

    if (bodiless_status && !upgrade) framing = Framing::None;
    if (rq.head) framing = Framing::None;

    if (framing == Framing::None || (framing == Framing::Fixed && !res.stream)) {
        std::array<asio::const_buffer, 2> bufs{asio::buffer(head), asio::buffer(res.body)};
        std::size_t count = framing == Framing::Fixed ? 2 : 1;
        if (!co_await write_all(c, std::span(bufs.data(), count))) co_return After::Abort;
        if (upgrade) co_return After::Upgrade;
        co_return keep ? After::KeepAlive : After::Close;
    }

    // A streamed body. The head goes out with the first piece.
    BodySource& source = *res.stream;
    bool head_sent = false;
    auto send = [&](std::string_view prefix, std::string_view piece, std::string_view suffix) -> Task<bool> {
        std::array<asio::const_buffer, 4> bufs;
        std::size_t n = 0;
        if (!head_sent) bufs[n++] = asio::buffer(head);
        if (!prefix.empty()) bufs[n++] = asio::buffer(prefix.data(), prefix.size());
        if (!piece.empty()) bufs[n++] = asio::buffer(piece.data(), piece.size());
        if (!suffix.empty()) bufs[n++] = asio::buffer(suffix.data(), suffix.size());
        head_sent = true;
        co_return co_await write_all(c, std::span(bufs.data(), n));
    };
    // A failed source cuts the answer short; the head still goes out so the client sees
    // the truncation rather than an empty reply.
    auto cut_short = [&]() -> Task<After> {
        if (!head_sent) co_await send({}, {}, {});
        co_return After::Abort;
    };

    std::uint64_t remaining = length_field.value_or(0);
    for (;;) {
        auto piece = co_await source.next();
        if (!piece) co_return co_await cut_short();
        std::string_view bytes = *piece;
        switch (framing) {
        case Framing::Fixed: {
            if (bytes.empty()) {
                if (remaining == 0) {
                    if (!head_sent && !co_await send({}, {}, {})) co_return After::Abort;
                    co_return keep ? After::KeepAlive : After::Close;
                }
                co_return co_await cut_short(); // ended before its Content-Length
            }
            bool over = bytes.size() > remaining;
            if (over) bytes = bytes.substr(0, static_cast<std::size_t>(remaining));
            if (!co_await send({}, bytes, {})) co_return After::Abort;
            remaining -= bytes.size();
            if (over) co_return After::Abort; // more than its Content-Length
            if (remaining == 0) co_return keep ? After::KeepAlive : After::Close;
            break;
        }
        case Framing::Chunked: {
            if (bytes.empty()) {
                if (!co_await send("0\r\n\r\n", {}, {})) co_return After::Abort;
                co_return keep ? After::KeepAlive : After::Close;
            }
            char size_line[24];
            auto [end, ec] = std::to_chars(size_line, size_line + 16, bytes.size(), 16);
            end[0] = '\r';
            end[1] = '\n';
            if (!co_await send(std::string_view(size_line, static_cast<std::size_t>(end + 2 - size_line)), bytes,
                               "\r\n"))
                co_return After::Abort;
            break;
        }
        case Framing::UntilClose:
            if (bytes.empty()) {
                if (!head_sent && !co_await send({}, {}, {})) co_return After::Abort;
                co_return After::Close;
            }
            if (!co_await send({}, bytes, {})) co_return After::Abort;
            break;
        case Framing::None:
            co_return After::Abort; // not reached
        }
    }
}

// ---- connection lifetime

void close_now(Conn& c) {
    c.closed = true;
    stop_watching(c);
    error_code ec;
    c.stream.socket().shutdown(tcp::socket::shutdown_both, ec);
    c.stream.close();
}

Task<void> close_gracefully(Conn& c, bool linger) {
    c.closed = true;
    auto& sock = c.stream.socket();
    if (linger && !c.reading && sock.is_open()) {
        error_code ec;
        sock.shutdown(tcp::socket::shutdown_send, ec);
        c.stream.expires_after(kLingerTime);
        std::array<char, 16384> scratch;
        std::size_t total = 0;
        while (!ec && total < kLingerBytes) {
            auto [e, n] = co_await c.stream.async_read_some(asio::buffer(scratch), kAwait);
            ec = e;
            total += n;
        }
    }
    close_now(c);
}

// Parses what the buffer holds of the next head already (a pipelined one, or the rest
// of what came with the answer before) without reading: a client that waits for its
// answer before it sends again has sent nothing yet, and a read here would fail for want
// of bytes only for the reactor's read to try again at once. That read, finding bytes,
// completes on this thread's own queue, without a wake-up. True when the head is
// complete; otherwise the parser and the buffer hold what came, for the reactor's read
// to go on from, or `ec` the parser's refusal.
bool head_at_hand(Conn& c, Parser& p, error_code& ec) {
    while (c.buffer.size() > 0 && !p.is_header_done()) {
        auto used = p.put(c.buffer.data(), ec);
        c.buffer.consume(used);
        if (ec == bhttp::error::need_more) {
            ec = {};
            return false;
        }
        if (ec || used == 0) return false;
    }
    return p.is_header_done();
}

bool is_parse_error(error_code ec) {
    static const auto& category = bhttp::make_error_code(bhttp::error::bad_method).category();
    return ec.category() == category && ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message;
}

// Completes when the client has gone away while its request is being handled: once the
// request body has been read, the socket becomes readable and a peek finds its end (or a
// reset). Bytes of a next request (pipelining) end the watch without a verdict; so does
// the handler answering first (the watch is then cancelled). Runs on the strand.
Task<bool> client_gone(Conn& c, Parser& p, std::uint64_t generation) {
    auto cancelled_now = [](asio::cancellation_state st) { return st.cancelled() != asio::cancellation_type::none; };
    asio::steady_timer never(c.strand, Clock::time_point::max());
    while (!p.is_done()) {
        c.body_end.expires_at(Clock::time_point::max());
        co_await c.body_end.async_wait(kAwait);
        if (cancelled_now(co_await asio::this_coro::cancellation_state)) co_return false;
        if (c.closed || c.generation != generation) co_return false;
    }
    // What the buffer holds past the body is a next request already.
    if (c.buffer.size() > 0) {
        co_await never.async_wait(kAwait);
        co_return false;
    }
    for (;;) {
        auto [ec] = co_await c.stream.socket().async_wait(tcp::socket::wait_read, kAwait);
        if (cancelled_now(co_await asio::this_coro::cancellation_state) || c.closed) co_return false;
        if (ec) co_return true;
        char byte;
        const auto n = ::recv(c.stream.socket().native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        if (n == 0) co_return true;
        if (n > 0) {
            co_await never.async_wait(kAwait);
            co_return false;
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) co_return true;
    }
}

Task<void> run_connection(Strand strand, tcp::socket socket, Router router, ConnectionSettings settings) {
    error_code ec;
    socket.set_option(tcp::no_delay(true), ec);
    socket.non_blocking(true, ec); // for the writes tried at once (write_all)
    auto c = std::make_shared<Conn>(strand, std::move(socket), settings);

    for (;;) {
        await_head(c);
        if (c->buffer.capacity() > kHeadBuffer && c->buffer.size() < kHeadBuffer) {
            // Back to the head's size after a large body, keeping what came after it.
            c->buffer.shrink_to_fit();
            c->buffer.reserve(kHeadBuffer);
        }
        Parser& p = c->parser.emplace();
        p.header_limit(static_cast<std::uint32_t>(kMaxHeadBytes));
        p.body_limit(boost::none);
        error_code read_ec;
        if (!head_at_hand(*c, p, read_ec) && !read_ec) {
            auto [head_ec, n] = co_await bhttp::async_read_header(c->stream, c->buffer, p, kAwait);
            read_ec = head_ec;
        }
        if (read_ec) {
            // A head the parser refuses is answered before the connection closes; a
            // client that went away or stalled is simply dropped.
            std::optional<unsigned> refusal;
            if (read_ec == bhttp::error::header_limit || read_ec == bhttp::error::buffer_overflow) refusal = 431;
            else if (is_parse_error(read_ec)) refusal = 400;
            if (!refusal) {
                close_now(*c);
                co_return;
            }
            stop_watching(*c);
            c->stream.expires_after(settings.head_timeout);
            auto text = refusal_head(*refusal);
            auto [write_ec, w] = co_await asio::async_write(c->stream, asio::buffer(text), kAwait);
            if (write_ec) close_now(*c);
            else co_await close_gracefully(*c, true);
            co_return;
        }
        watch_idle(c);

        ++c->generation;
        Request req = std::move(p.request);
        const bool ended = p.is_done();
        std::optional<std::uint64_t> length;
        if (!p.chunked()) length = p.content_length() ? *p.content_length() : 0;
        req.body = RequestBody(std::make_unique<ConnBody>(c, c->generation, length, ended));
        c->continue_pending = !ended && req.version >= 11 && headers_have_token(req.headers, "expect", "100-continue");
        const RequestInfo info{req.version, p.is_head, p.keep_alive()};

        // A client that leaves while its request is handled cancels the handler (a slow
        // upstream or git run is not kept going for nobody) and ends the connection.
        std::optional<Response> res;
        bool gone = false;
        try {
            if (c->cancel_when_client_leaves) {
                auto first = co_await (router(req) || client_gone(*c, p, c->generation));
                if (first.index() == 0) res.emplace(std::move(std::get<0>(first)));
                else gone = std::get<1>(first);
            } else {
                res.emplace(co_await router(req));
            }
        } catch (...) {
            // A handler must answer; one that throws loses its connection, not the server.
        }
        if (gone) {
            close_now(*c);
            co_return;
        }
        if (!res) {
            co_await close_gracefully(*c, !p.is_done());
            co_return;
        }

        After after = co_await write_response(*c, info, *res);
        if (after == After::Upgrade) {
            stop_watching(*c); // the upgraded protocol keeps its own time
            auto impl = std::make_shared<Upgraded::Impl>(c->stream.release_socket(), c->buffer);
            c->closed = true;
            auto handler = std::move(res->on_upgrade);
            res.reset();
            try {
                co_await handler(Upgraded(std::move(impl)));
            } catch (...) {
            }
            co_return;
        }
        res.reset(); // a streamed body's source goes now, not with the next request
        if (after == After::Abort) {
            close_now(*c);
            co_return;
        }
        // The next request starts where this one's body ends; a body the handler left
        // unread (or a read still in flight elsewhere) ends the connection instead.
        const bool body_done = finish_body_from_buffer(*c);
        if (after == After::Close || !body_done) {
            co_await close_gracefully(*c, !body_done);
            co_return;
        }
    }
}

Task<void> run_connection_guarded(Strand strand, tcp::socket socket, Router router, ConnectionSettings settings) {
    try {
        co_await run_connection(std::move(strand), std::move(socket), std::move(router), settings);
    } catch (...) {
        // Errors of a connection end that connection only.
    }
}

bool cancelled(asio::cancellation_state state) { return state.cancelled() != asio::cancellation_type::none; }

Task<void> accept_loop(Listener& listener, const Router& router, ConnectionSettings settings) {
    auto ex = listener.get_executor();
    // The pause on the loop's own executor: a steered clock's wake is posted there, and
    // on the listener's (a runtime of several threads) it could run before the wait had
    // begun, and be lost.
    core::Timer pause(co_await asio::this_coro::executor, settings.clock);
    unsigned failures = 0; // since the last accepted connection
    for (;;) {
        // The connection's socket is registered with the reactor of the thread that serves
        // it, so that its task and its I/O stay on that one thread.
        auto strand = asio::make_strand(core::next_thread_executor(ex));
        tcp::socket socket{asio::any_io_executor(strand)};
        auto [ec] = co_await listener.async_accept(socket, kAwait);
        if (!ec) {
            failures = 0;
            asio::co_spawn(strand, run_connection_guarded(strand, std::move(socket), router, settings), asio::detached);
            continue;
        }
        if (cancelled(co_await asio::this_coro::cancellation_state)) co_return;
        pause.expires_after(accept_backoff().pause(failures));
        if (failures < 64) ++failures; // at the ceiling long before
        co_await pause.wait();
        if (cancelled(co_await asio::this_coro::cancellation_state)) co_return;
    }
}

} // namespace

// ---- upgraded connections

Task<Result<std::size_t>> Upgraded::read_some(std::span<char> buf) {
    auto& d = *impl_;
    if (buf.empty()) co_return std::size_t{0};
    if (d.offset < d.pending.size()) {
        std::size_t n = std::min(buf.size(), d.pending.size() - d.offset);
        std::memcpy(buf.data(), d.pending.data() + d.offset, n);
        d.offset += n;
        co_return n;
    }
    auto [ec, n] = co_await d.socket.async_read_some(asio::buffer(buf.data(), buf.size()), kAwait);
    if (ec == asio::error::eof) co_return std::size_t{0};
    if (ec) co_return fail(ec.message());
    co_return n;
}

Task<Result<>> Upgraded::write(std::string_view bytes) {
    auto [ec, n] = co_await asio::async_write(impl_->socket, asio::buffer(bytes.data(), bytes.size()), kAwait);
    if (ec) co_return fail(ec.message());
    co_return Result<>{};
}

void Upgraded::close() {
    error_code ec;
    impl_->socket.shutdown(tcp::socket::shutdown_both, ec);
    impl_->socket.close(ec);
}

// ---- public entry points

Task<void> serve_connection(tcp::socket stream, Router router, ConnectionSettings settings) {
    // Re-home the socket on a strand of its own (see the top of this file).
    auto strand = asio::make_strand(stream.get_executor());
    error_code ec;
    auto endpoint = stream.local_endpoint(ec);
    if (ec) co_return;
    auto fd = stream.release(ec);
    if (ec) co_return;
    tcp::socket homed{asio::any_io_executor(strand)};
    homed.assign(endpoint.protocol(), fd, ec);
    if (ec) {
        ::close(fd);
        co_return;
    }
    co_await asio::co_spawn(strand, run_connection_guarded(strand, std::move(homed), std::move(router), settings),
                            asio::use_awaitable);
}

const Backoff& accept_backoff() {
    static const Backoff backoff{.first = std::chrono::milliseconds(5), .cap = std::chrono::seconds(1)};
    return backoff;
}

Task<void> serve_listener(Listener listener, Router router, Task<void> shutdown, ConnectionSettings settings) {
    try {
        co_await (std::move(shutdown) || accept_loop(listener, router, settings));
    } catch (...) {
        // Neither side fails by itself; whatever ends the race ends the serving.
    }
    error_code ec;
    listener.close(ec);
}

} // namespace zerva::core::http
