#pragma once
// Inside the HTTP client: the connection that its exchanges, its pool of idle connections
// and the client itself share, with the time limit of its operations and the texts of
// its failures. Included only by core/http_client*.cpp.
//
// Every operation on a connection runs on the connection's own strand: Beast's stream
// time-outs fire as handlers on the stream's executor, and a strand keeps them from
// running beside the task that drives the connection on a multi-threaded runtime.

#include "core/http_client.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/clock.hpp"
#include "core/ioerror.hpp"

namespace zerva::core::http {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Duration = Clock::Duration;

namespace detail {

inline constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
// The largest answer head read; a larger one fails the request.
inline constexpr std::uint32_t kMaxResponseHead = 1 << 20;

// The text of a failed operation: the system's wording in lower case where it has a
// number, the library's own wording otherwise.
inline std::string ec_text(const error_code& ec) {
    if (ec.category() == asio::error::get_ssl_category() || ec.category() == ssl::error::get_stream_category()) {
        std::string m = ec.message();
        return m.empty() ? "TLS failure" : m;
    }
    return IoError::from(std::error_code(ec)).text();
}

inline ClientError transport(std::string what, const error_code& ec) {
    ClientError e{ClientErrorKind::Transport, Error(std::move(what), Error(ec_text(ec)))};
    if (ec.category() == boost::system::system_category() || ec.category() == boost::system::generic_category())
        e.os_error = std::error_code(ec.value(), std::system_category());
    return e;
}

inline ClientError timeout(std::string what) { return {ClientErrorKind::Timeout, Error(std::move(what))}; }

// The earlier of the request's deadline and now + the operation's own limit.
inline std::optional<Clock::TimePoint> expiry(const Clock& clock, std::optional<Duration> op_limit,
                                              std::optional<Clock::TimePoint> deadline) {
    std::optional<Clock::TimePoint> at = deadline;
    if (op_limit) {
        auto t = core::saturating_add(clock.now(), *op_limit);
        if (!at || t < *at) at = t;
    }
    return at;
}

// The time limit of a connection's operations, on the client's clock, waited on only while
// an operation is pending (so that an idle connection holds no timer). Reaching it closes
// the socket, which ends the operation with an error that then reads as a timeout; a
// limit that has passed when an operation starts ends it at once. Started and stopped on
// the connection's strand; the connection may go from another thread.
struct Limit : std::enable_shared_from_this<Limit> {
    Limit(asio::any_io_executor strand, std::shared_ptr<Clock> clock) : timer(std::move(strand), std::move(clock)) {}

    void start(std::optional<Clock::TimePoint> at) {
        if (!at) return;
        timer.expires_at(*at);
        timer.async_wait([weak = weak_from_this(), wait = ++waits](bool came) {
            auto self = weak.lock();
            // A wait whose operation has ended may still come: its end was under way.
            if (!came || !self || self->waits != wait) return;
            self->reached = true;
            std::lock_guard hold(self->mutex);
            boost::system::error_code ignored;
            if (self->socket) self->socket->close(ignored);
        });
    }

    void stop() {
        ++waits;
        timer.cancel();
    }

    core::Timer timer;
    std::uint64_t waits = 0; // the pending wait's number
    bool reached = false;
    std::mutex mutex;
    tcp::socket* socket = nullptr; // none once the connection is gone
};

struct Connection {
    Connection(asio::any_io_executor strand_ex, ssl::context* tls_ctx, std::shared_ptr<Clock> clock)
        : strand(std::move(strand_ex)), limit(std::make_shared<Limit>(strand, std::move(clock))) {
        if (tls_ctx) tls.emplace(strand, *tls_ctx);
        else plain.emplace(strand);
        limit->socket = &lowest().socket();
        buffer.reserve(16 * 1024);
    }
    ~Connection() {
        std::lock_guard hold(limit->mutex);
        limit->socket = nullptr;
    }

    beast::tcp_stream& lowest() { return tls ? tls->next_layer() : *plain; }
    // Whether an operation's failure is the limit's doing.
    bool timed_out(const error_code& ec) const { return ec && limit->reached; }
    // The time on the client's clock, which its idle time is counted on.
    Clock::TimePoint now() const { return limit->timer.clock().now(); }

    asio::any_io_executor strand;
    std::optional<beast::tcp_stream> plain;
    std::optional<ssl::stream<beast::tcp_stream>> tls;
    beast::flat_buffer buffer{kMaxResponseHead + 64 * 1024};
    Clock::TimePoint idle_since{};
    std::shared_ptr<Limit> limit;
};

// Waits for one operation on the connection under the limit `at` (none: no limit).
template <class Op>
auto limited(Connection& c, std::optional<Clock::TimePoint> at, Op op) -> decltype(op()) {
    c.limit->start(at);
    auto r = co_await op();
    c.limit->stop();
    co_return r;
}

// Runs `op`, which works on `conn`, on the connection's strand. A cancellation of the
// caller reaches it by closing the connection there, so that every operation on it ends
// at once. Asio's own forwarding of a cancellation into a co_spawn on another executor is
// not used: it emits through a pointer into the spawned operation's handler, which the
// operation, finishing meanwhile, may already have freed.
template <class T>
Task<T> on_strand(Connection& conn, Task<T> op) {
    struct Target {
        std::mutex mutex;
        Connection* conn;
    };
    auto target = std::make_shared<Target>();
    target->conn = &conn;
    asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    asio::cancellation_slot slot = state.slot();
    if (slot.is_connected())
        slot.assign([target, strand = conn.strand](asio::cancellation_type) {
            asio::dispatch(strand, [target] {
                std::lock_guard hold(target->mutex);
                if (!target->conn) return;
                boost::system::error_code ignored;
                target->conn->lowest().socket().close(ignored);
            });
        });
    struct Forget {
        std::shared_ptr<Target> target;
        asio::cancellation_slot slot;
        ~Forget() {
            if (slot.is_connected()) slot.clear();
            std::lock_guard hold(target->mutex);
            target->conn = nullptr;
        }
    } forget{target, slot};
    co_return co_await asio::co_spawn(conn.strand, std::move(op),
                                      asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
}

// The idle connections of one runtime (execution context). They live in a service of
// that context, so that they are closed when it shuts down, before the socket services
// they depend on go away, whatever clients still exist.
class IdlePool final : public asio::execution_context::service {
public:
    static asio::execution_context::id id;

    explicit IdlePool(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}

    // An idle connection for the key that is neither too old nor closed by the server.
    std::unique_ptr<Connection> take(const std::string& origin, Duration idle_timeout);
    void give(std::string origin, std::unique_ptr<Connection> c, std::size_t max_idle, Duration idle_timeout);

private:
    void shutdown() override;
    // An idle connection has nothing to read: anything readable is the server closing it
    // (or bytes nobody asked for), so it is not reused.
    static bool still_open(Connection& c);

    std::mutex mu_;
    std::unordered_map<std::string, std::deque<std::unique_ptr<Connection>>> idle_;
};

using Parser = bhttp::response_parser<bhttp::buffer_body>;

template <class F>
auto visit_stream(Connection& c, F&& f) {
    if (c.tls) return f(*c.tls);
    return f(*c.plain);
}

// What the exchange of one request yields: the parsed head, or the failure and
// whether it happened before the server sent anything (so that a reused connection
// that the server had already closed may be replaced).
struct Exchange {
    std::unique_ptr<Parser> parser;
    std::optional<ClientError> error;
    bool nothing_received = false;
};

// One request on `c`, connected first unless it is a kept-alive one: its head and body
// written, then the answer read up to the end of its head, interim answers skipped.
Task<Exchange> exchange(const ClientSettings& settings, Connection& c, const Url& url, ClientRequest& req,
                        const std::string& head, std::optional<Clock::TimePoint> deadline, bool connect_first);

} // namespace detail

struct ClientResponse::Impl {
    std::unique_ptr<detail::Connection> conn;
    std::unique_ptr<detail::Parser> parser;
    detail::IdlePool* pool = nullptr;
    std::string key;
    std::size_t max_idle = 0;
    Duration idle_timeout{};
    std::optional<Duration> read_timeout;
    std::optional<Clock::TimePoint> deadline;
    std::shared_ptr<Clock> clock;
    std::optional<ClientError> failure;
    bool done = false;

    // The body has ended: the connection goes back to the pool when the server keeps
    // it open and nothing unasked-for is buffered.
    void finish() {
        done = true;
        bool reusable = parser && parser->keep_alive() && conn && conn->buffer.size() == 0 && pool && max_idle > 0;
        parser.reset();
        if (reusable) pool->give(std::move(key), std::move(conn), max_idle, idle_timeout);
        conn.reset();
    }
};

} // namespace zerva::core::http
