// The HTTP/1.1 client over Beast's response parser.
//
// Every operation on a connection runs on the connection's own strand: Beast's stream
// time-outs fire as handlers on the stream's executor, and a strand keeps them from
// running beside the task that drives the connection on a multi-threaded runtime.
// Requests are written here (a head text and the body pieces); answers are parsed by
// Beast straight into the caller's buffer.

#include "core/http_client.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <cstdlib>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <cstdio>
#include <deque>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "core/clock.hpp"
#include "core/ioerror.hpp"
#include "core/oneshot.hpp"
#include "core/resolver.hpp"
#include "core/tls.hpp"

namespace zerva::core::http {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Duration = Clock::Duration;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
// The largest answer head read; a larger one fails the request.
constexpr std::uint32_t kMaxResponseHead = 1 << 20;

// The text of a failed operation: the system's wording in lower case where it has a
// number, the library's own wording otherwise.
std::string ec_text(const error_code& ec) {
    if (ec.category() == asio::error::get_ssl_category() || ec.category() == ssl::error::get_stream_category()) {
        std::string m = ec.message();
        return m.empty() ? "TLS failure" : m;
    }
    return IoError::from(std::error_code(ec)).text();
}

ClientError transport(std::string what, const error_code& ec) {
    ClientError e{ClientErrorKind::Transport, Error(std::move(what), Error(ec_text(ec)))};
    if (ec.category() == boost::system::system_category() || ec.category() == boost::system::generic_category())
        e.os_error = std::error_code(ec.value(), std::system_category());
    return e;
}

ClientError timeout(std::string what) { return {ClientErrorKind::Timeout, Error(std::move(what))}; }

// The earlier of the request's deadline and now + the operation's own limit.
std::optional<Clock::TimePoint> expiry(const Clock& clock, std::optional<Duration> op_limit,
                                       std::optional<Clock::TimePoint> deadline) {
    std::optional<Clock::TimePoint> at = deadline;
    if (op_limit) {
        auto t = core::saturating_add(clock.now(), *op_limit);
        if (!at || t < *at) at = t;
    }
    return at;
}

// Requests may come from a strand (a server connection's, say); the client's own work
// runs on the runtime's executor beneath it, with a strand of its own per connection.
asio::any_io_executor base_executor(const asio::any_io_executor& ex) {
    if (ex.target<asio::io_context::executor_type>()) return ex;
    if (auto* s = ex.target<asio::strand<asio::io_context::executor_type>>()) return s->get_inner_executor();
    if (auto* s = ex.target<asio::strand<asio::any_io_executor>>()) return base_executor(s->get_inner_executor());
    return ex;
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
    std::unique_ptr<Connection> take(const std::string& origin, Duration idle_timeout) {
        std::vector<std::unique_ptr<Connection>> dropped; // closed outside the lock
        std::unique_ptr<Connection> found;
        {
            std::lock_guard lock(mu_);
            auto it = idle_.find(origin);
            if (it == idle_.end()) return nullptr;
            auto& list = it->second;
            while (!list.empty()) {
                auto c = std::move(list.back()); // the most recently used first
                list.pop_back();
                if (c->now() - c->idle_since < idle_timeout && still_open(*c)) {
                    found = std::move(c);
                    break;
                }
                dropped.push_back(std::move(c));
            }
            if (list.empty()) idle_.erase(it);
        }
        return found;
    }

    void give(std::string origin, std::unique_ptr<Connection> c, std::size_t max_idle, Duration idle_timeout) {
        std::vector<std::unique_ptr<Connection>> dropped;
        {
            std::lock_guard lock(mu_);
            c->idle_since = c->now();
            // Old entries of every host go now, so that a client that is gone (or a host
            // asked once) leaves nothing open for long.
            for (auto it = idle_.begin(); it != idle_.end();) {
                auto& list = it->second;
                while (!list.empty() && list.front()->now() - list.front()->idle_since >= idle_timeout) {
                    dropped.push_back(std::move(list.front()));
                    list.pop_front();
                }
                if (list.empty()) it = idle_.erase(it);
                else ++it;
            }
            auto& list = idle_[std::move(origin)];
            list.push_back(std::move(c));
            while (list.size() > max_idle) {
                dropped.push_back(std::move(list.front()));
                list.pop_front();
            }
        }
    }

private:
    void shutdown() override {
        std::unordered_map<std::string, std::deque<std::unique_ptr<Connection>>> all;
        {
            std::lock_guard lock(mu_);
            all.swap(idle_);
        }
    }

    // An idle connection has nothing to read: anything readable is the server closing it
    // (or bytes nobody asked for), so it is not reused.
    static bool still_open(Connection& c) {
        auto& sock = c.lowest().socket();
        if (!sock.is_open()) return false;
        pollfd p{sock.native_handle(), POLLIN, 0};
        int r = ::poll(&p, 1, 0);
        return r == 0;
    }

    std::mutex mu_;
    std::unordered_map<std::string, std::deque<std::unique_ptr<Connection>>> idle_;
};

asio::execution_context::id IdlePool::id;

using Parser = bhttp::response_parser<bhttp::buffer_body>;

template <class F>
auto visit_stream(Connection& c, F&& f) {
    if (c.tls) return f(*c.tls);
    return f(*c.plain);
}

bool method_has_body(std::string_view method) { return method == "POST" || method == "PUT" || method == "PATCH"; }
bool is_idempotent(std::string_view m) {
    return m == "GET" || m == "HEAD" || m == "PUT" || m == "DELETE" || m == "OPTIONS" || m == "TRACE";
}

bool is_ip_literal(const Url& url) {
    error_code ec;
    (void)asio::ip::make_address(url.host, ec);
    return !ec;
}

} // namespace

// ---- URLs

std::string Url::authority() const {
    std::string out;
    if (is_ipv6) out.append("[").append(host).append("]");
    else out = host;
    std::uint16_t def = tls() ? 443 : 80;
    if (port != def) out.append(":").append(std::to_string(port));
    return out;
}

std::string Url::text() const { return scheme + "://" + authority() + target; }

namespace {

// Four decimal numbers of 0 to 255 joined by dots, none with a leading zero, and nothing
// else: the one IPv4 form that every reader takes for the same address.
std::optional<std::array<std::uint8_t, 4>> dotted_ipv4(std::string_view s) {
    std::array<std::uint8_t, 4> parts{};
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) {
            if (s.empty() || s.front() != '.') return std::nullopt;
            s.remove_prefix(1);
        }
        std::size_t len = 0;
        unsigned v = 0;
        while (len < s.size() && len < 4 && s[len] >= '0' && s[len] <= '9') v = v * 10 + unsigned(s[len++] - '0');
        if (len == 0 || len > 3 || (len > 1 && s.front() == '0') || v > 255) return std::nullopt;
        parts[i] = static_cast<std::uint8_t>(v);
        s.remove_prefix(len);
    }
    if (!s.empty()) return std::nullopt;
    return parts;
}

// A host name lower-cased, or nothing when it holds a byte other than ASCII letters,
// digits, "-", "." and "_".
std::optional<std::string> plain_host_name(std::string_view name) {
    std::string h(name);
    for (char& ch : h) {
        unsigned char c = static_cast<unsigned char>(ch);
        if (c >= 'A' && c <= 'Z') ch = static_cast<char>(c | 0x20);
        else if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_'))
            return std::nullopt;
    }
    return h;
}

} // namespace

std::optional<bool> is_loopback_ip(std::string_view text) {
    if (auto v4 = dotted_ipv4(text)) return (*v4)[0] == 127;
    // inet_pton reads a C string, which a NUL inside the text would end early.
    if (text.find(':') == std::string_view::npos || text.find('\0') != std::string_view::npos) return std::nullopt;
    const std::string s(text);
    in6_addr a{};
    if (::inet_pton(AF_INET6, s.c_str(), &a) != 1) return std::nullopt;
    if (IN6_IS_ADDR_LOOPBACK(&a)) return true;
    if (IN6_IS_ADDR_V4MAPPED(&a)) return a.s6_addr[12] == 127;
    return false;
}

bool is_loopback_host(std::string_view host) {
    if (host == "localhost") return true;
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
        if (host.find(':') == std::string_view::npos) return false; // brackets hold IPv6 alone
    }
    return is_loopback_ip(host).value_or(false);
}

ClientResult<Url> parse_url(std::string_view text) {
    // Error texts never hold the URL: its query may carry a signature.
    auto parsed = boost::urls::parse_uri(text);
    if (!parsed) return std::unexpected(ClientError::build("invalid URL: " + parsed.error().message()));
    const auto& u = *parsed;
    Url url;
    if (u.scheme_id() == boost::urls::scheme::http) url.scheme = "http";
    else if (u.scheme_id() == boost::urls::scheme::https) url.scheme = "https";
    else return std::unexpected(ClientError::build("invalid URL: only http and https are supported"));
    if (u.has_userinfo()) return std::unexpected(ClientError::build("invalid URL: user information is not sent"));
    std::string_view path = u.encoded_path();
    std::string_view port = u.has_port() ? std::string_view(u.port()) : std::string_view();
    // The parser ends a host that begins like an IPv4 address at the address
    // (127.0.0.1.example, 127.0.0.1x) and reads the rest as the path; after an IPv6
    // address or a port it stops early alike, which is refused. Behind an authority the
    // path is empty or begins with "/", so a path that does not holds the authority's rest.
    const std::size_t cut = path.starts_with('/') ? 0 : std::min(path.find('/'), path.size());
    std::string authority; // the authority the parser cut short, whole
    if (cut > 0) {
        if (u.host_type() != boost::urls::host_type::ipv4 || u.has_port())
            return std::unexpected(ClientError::build("invalid URL: unsupported host"));
        // The whole host is a name; connecting resolves it like any other.
        authority = std::string(u.encoded_host()) + std::string(path.substr(0, cut));
        path.remove_prefix(cut);
        std::string_view host = authority;
        if (auto colon = host.rfind(':'); colon != std::string_view::npos) {
            port = host.substr(colon + 1);
            host = host.substr(0, colon);
        }
        auto name = plain_host_name(host);
        if (!name) return std::unexpected(ClientError::build("invalid URL: the host name is not plain ASCII"));
        url.host = std::move(*name);
    } else {
        switch (u.host_type()) {
        case boost::urls::host_type::ipv4: url.host = std::string(u.host_address()); break;
        case boost::urls::host_type::ipv6:
            url.host = u.host_ipv6_address().to_string();
            url.is_ipv6 = true;
            break;
        case boost::urls::host_type::name: {
            auto name = plain_host_name(u.host());
            if (!name) return std::unexpected(ClientError::build("invalid URL: the host name is not plain ASCII"));
            url.host = std::move(*name);
            break;
        }
        default: return std::unexpected(ClientError::build("invalid URL: unsupported host"));
        }
    }
    if (url.host.empty()) return std::unexpected(ClientError::build("invalid URL: no host"));
    url.port = url.tls() ? 443 : 80;
    if (!port.empty()) {
        unsigned v = 0;
        auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), v);
        if (ec != std::errc() || end != port.data() + port.size() || v > 65535)
            return std::unexpected(ClientError::build("invalid URL: invalid port"));
        url.port = static_cast<std::uint16_t>(v);
    }
    url.target = std::string(path);
    if (url.target.empty()) url.target = "/";
    if (u.has_query()) url.target.append("?").append(u.encoded_query());
    return url;
}

// ---- client state

struct Client::State {
    std::uint64_t id = 0;
    // Built by the first https:// request, so that a client that only speaks plain HTTP
    // never reads the system's certificate store: parsing it costs a short command more
    // than the rest of its work.
    std::once_flag tls_once;
    // Where the trusted roots are, as the environment said when the client was made
    // (SSL_CERT_FILE and SSL_CERT_DIR, else the system's places): the store is read
    // later, but what it is stays the creator's.
    std::string cert_file;
    std::string cert_dir;
    std::unique_ptr<ssl::context> tls;
    std::optional<Error> tls_error;
};

namespace {

std::atomic<std::uint64_t> next_client_id{1};

std::string pool_key(std::uint64_t client, const Url& url) {
    return std::to_string(client) + " " + url.scheme + " " + url.host + " " + std::to_string(url.port);
}

// Name lookup, raced against the limit: a lookup cannot be cancelled, so it runs in a
// task of its own that owns the resolver's answer, and a late answer is dropped.
Task<ClientResult<std::vector<tcp::endpoint>>> resolve(std::shared_ptr<const Resolver> resolver, const Url& url,
                                                       std::shared_ptr<Clock> clock,
                                                       std::optional<Clock::TimePoint> at) {
    auto ex = co_await asio::this_coro::executor;
    error_code ec;
    auto addr = asio::ip::make_address(url.host, ec);
    if (!ec) co_return std::vector<tcp::endpoint>{tcp::endpoint(addr, url.port)};

    using Answer = std::expected<std::vector<std::string>, IoError>;
    auto lookup = [](std::shared_ptr<const Resolver> r, std::string host) -> Task<Answer> {
        co_return co_await r->resolve(host);
    };
    auto answered = spawn_oneshot(ex, lookup(std::move(resolver), url.host));

    std::string where = "lookup " + url.host;
    Answer answer;
    if (!at) {
        auto got = co_await answered->receive();
        if (!got) co_return std::unexpected(transport(std::move(where), asio::error::operation_aborted));
        answer = std::move(*got);
    } else {
        core::Timer timer(ex, clock);
        timer.expires_at(*at);
        auto r = co_await (answered->receive() || timer.wait());
        if (r.index() == 1) co_return std::unexpected(timeout("timeout looking up " + url.host));
        auto got = std::get<0>(std::move(r));
        if (!got) co_return std::unexpected(transport(std::move(where), asio::error::operation_aborted));
        answer = std::move(*got);
    }
    if (!answer)
        co_return std::unexpected(ClientError{ClientErrorKind::Transport, Error(std::move(where), Error(answer.error().text())),
                                              answer.error().code});
    std::vector<tcp::endpoint> endpoints;
    for (const auto& text : *answer) {
        auto a = asio::ip::make_address(text, ec);
        if (!ec) endpoints.emplace_back(a, url.port);
    }
    if (endpoints.empty())
        co_return std::unexpected(ClientError{ClientErrorKind::Transport, Error(std::move(where), Error("no such host"))});
    co_return endpoints;
}

Task<ClientResult<void>> connect(const ClientSettings& settings, Connection& c, const Url& url,
                                 std::optional<Clock::TimePoint> deadline) {
    auto at = expiry(*settings.clock, settings.connect_timeout, deadline);
    // The host as a URL writes it: an IPv6 address in brackets, so that the port after it stays readable.
    const std::string host = url.host.find(':') != std::string::npos ? "[" + url.host + "]" : url.host;
    const std::string where = host + ":" + std::to_string(url.port);
    CO_TRY(auto endpoints, co_await resolve(settings.resolver ? settings.resolver : system_resolver(), url, settings.clock, at));
    auto& low = c.lowest();
    auto [ec, ep] = co_await limited(c, at, [&] { return low.async_connect(endpoints, kAwait); });
    (void)ep;
    if (c.timed_out(ec)) co_return std::unexpected(timeout("timeout connecting to " + where));
    if (ec) {
        auto e = transport("connect " + where, ec);
        e.connecting = true;
        e.host = host;
        e.port = url.port;
        co_return std::unexpected(std::move(e));
    }
    error_code ignored;
    low.socket().set_option(tcp::no_delay(true), ignored);
    if (settings.tcp_keepalive) {
        low.socket().set_option(asio::socket_base::keep_alive(true), ignored);
        int secs = static_cast<int>(std::max<std::int64_t>(1, settings.tcp_keepalive->count()));
        ::setsockopt(low.socket().native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
        ::setsockopt(low.socket().native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
    }
    if (!c.tls) co_return ClientResult<void>{};

    SSL* ssl_handle = c.tls->native_handle();
    if (is_ip_literal(url)) {
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_handle), url.host.c_str());
    } else {
        SSL_set_tlsext_host_name(ssl_handle, url.host.c_str());
        SSL_set_hostflags(ssl_handle, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        SSL_set1_host(ssl_handle, url.host.c_str());
    }
    auto [hec] = co_await limited(c, at, [&] { return c.tls->async_handshake(ssl::stream_base::client, kAwait); });
    if (c.timed_out(hec)) co_return std::unexpected(timeout("timeout in the TLS handshake with " + where));
    if (hec) {
        long verify = SSL_get_verify_result(ssl_handle);
        std::string what = "TLS handshake with " + where;
        if (verify != X509_V_OK)
            co_return std::unexpected(ClientError{
                ClientErrorKind::Transport,
                Error(what, Error(std::string("certificate verify failed: ") + X509_verify_cert_error_string(verify)))});
        co_return std::unexpected(transport(std::move(what), hec));
    }
    co_return ClientResult<void>{};
}

template <class Stream>
Task<error_code> write_buffers(Stream& s, std::span<const asio::const_buffer> bufs) {
    auto [ec, n] = co_await asio::async_write(s, bufs, kAwait);
    (void)n;
    co_return ec;
}

// What the exchange of one request yields: the parsed head, or the failure and
// whether it happened before the server sent anything (so that a reused connection
// that the server had already closed may be replaced).
struct Exchange {
    std::unique_ptr<Parser> parser;
    std::optional<ClientError> error;
    bool nothing_received = false;
};

Task<Exchange> exchange(const ClientSettings& settings, Connection& c, const Url& url, ClientRequest& req,
                        const std::string& head, std::optional<Clock::TimePoint> deadline, bool connect_first) {
    Exchange out;
    if (connect_first) {
        auto r = co_await connect(settings, c, url, deadline);
        if (!r) {
            out.error = std::move(r.error());
            co_return out;
        }
    }
    auto write = [&](std::span<const asio::const_buffer> bufs) -> Task<error_code> {
        co_return co_await limited(c, expiry(*settings.clock, settings.read_timeout, deadline),
                                   [&] { return visit_stream(c, [&](auto& s) { return write_buffers(s, bufs); }); });
    };
    auto write_failed = [&](const error_code& ec) {
        if (c.timed_out(ec)) out.error = timeout("timeout sending the request to " + url.authority());
        else out.error = transport("sending the request to " + url.authority(), ec);
        out.nothing_received = true;
    };

    if (!req.body_stream) {
        std::array<asio::const_buffer, 2> bufs{asio::buffer(head), asio::buffer(req.body)};
        if (auto ec = co_await write(bufs)) {
            write_failed(ec);
            co_return out;
        }
    } else {
        std::array<asio::const_buffer, 1> hb{asio::buffer(head)};
        if (auto ec = co_await write(hb)) {
            write_failed(ec);
            co_return out;
        }
        std::uint64_t sent = 0;
        for (;;) {
            auto piece = co_await req.body_stream->next();
            if (!piece) {
                out.error = ClientError{ClientErrorKind::Transport,
                                        Error("reading the request body", std::move(piece.error()))};
                co_return out;
            }
            std::string_view p = *piece;
            if (req.content_length) {
                if (p.empty()) {
                    if (sent != *req.content_length)
                        out.error = ClientError{ClientErrorKind::Transport,
                                                Error("the request body is shorter than its Content-Length")};
                    break;
                }
                if (p.size() > *req.content_length - sent) {
                    out.error = ClientError{ClientErrorKind::Transport,
                                            Error("the request body is longer than its Content-Length")};
                    co_return out;
                }
                sent += p.size();
                std::array<asio::const_buffer, 1> b{asio::buffer(p)};
                if (auto ec = co_await write(b)) {
                    write_failed(ec);
                    out.nothing_received = false;
                    co_return out;
                }
            } else {
                char size_line[32];
                int n = std::snprintf(size_line, sizeof size_line, "%zx\r\n", p.size());
                std::array<asio::const_buffer, 3> b{asio::buffer(size_line, static_cast<std::size_t>(n)), asio::buffer(p),
                                                    asio::buffer("\r\n", 2)};
                if (p.empty()) b = {asio::buffer("0\r\n\r\n", 5), asio::const_buffer(), asio::const_buffer()};
                if (auto ec = co_await write(b)) {
                    write_failed(ec);
                    out.nothing_received = false;
                    co_return out;
                }
                if (p.empty()) break;
            }
        }
        if (out.error) co_return out;
    }

    for (;;) {
        auto parser = std::make_unique<Parser>();
        parser->header_limit(kMaxResponseHead);
        parser->body_limit(boost::none);
        if (req.method == "HEAD") parser->skip(true);
        auto [ec, n] = co_await limited(c, expiry(*settings.clock, settings.read_timeout, deadline), [&] {
            return visit_stream(c, [&](auto& s) { return bhttp::async_read_header(s, c.buffer, *parser, kAwait); });
        });
        (void)n;
        if (ec) {
            out.nothing_received = !parser->got_some();
            if (c.timed_out(ec)) out.error = timeout("timeout awaiting response headers");
            else if (ec == bhttp::error::end_of_stream)
                out.error = ClientError{ClientErrorKind::Transport,
                                        Error("reading the answer from " + url.authority(),
                                              Error("the server closed the connection"))};
            else out.error = transport("reading the answer from " + url.authority(), ec);
            co_return out;
        }
        unsigned status = parser->get().result_int();
        if (status >= 100 && status < 200 && status != 101) continue; // an interim answer
        out.parser = std::move(parser);
        co_return out;
    }
}

} // namespace

struct ClientResponse::Impl {
    std::unique_ptr<Connection> conn;
    std::unique_ptr<Parser> parser;
    IdlePool* pool = nullptr;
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

namespace {

Task<ClientResult<std::size_t>> read_body_piece(ClientResponse::Impl& r, std::span<char> buf) {
    auto& p = *r.parser;
    auto& c = *r.conn;
    p.get().body().data = buf.data();
    p.get().body().size = buf.size();
    std::size_t got = 0;
    while (!p.is_done()) {
        auto [ec, n] = co_await limited(c, expiry(*r.clock, r.read_timeout, r.deadline), [&] {
            return visit_stream(c, [&](auto& s) { return bhttp::async_read_some(s, c.buffer, p, kAwait); });
        });
        (void)n;
        if (ec == bhttp::error::need_buffer) ec = {};
        if (ec == ssl::error::stream_truncated && p.is_header_done() && p.need_eof()) {
            // A server that ends a body by closing may skip TLS's close message.
            ec = {};
            p.put_eof(ec);
        }
        got = buf.size() - p.get().body().size;
        if (ec) {
            if (c.timed_out(ec)) r.failure = timeout("timeout reading the response body");
            else r.failure = transport("reading the response body", ec);
            break;
        }
        if (got > 0) break;
    }
    p.get().body().data = nullptr;
    p.get().body().size = 0;
    if (r.failure) {
        r.parser.reset();
        r.conn.reset();
        co_return std::unexpected(*r.failure);
    }
    if (p.is_done()) r.finish();
    co_return got;
}

} // namespace

ClientResponse::ClientResponse() = default;
ClientResponse::ClientResponse(ClientResponse&&) noexcept = default;
ClientResponse& ClientResponse::operator=(ClientResponse&&) noexcept = default;
ClientResponse::~ClientResponse() = default;

bool ClientResponse::body_complete() const { return !impl_ || impl_->done; }

Task<ClientResult<std::size_t>> ClientResponse::read_some(std::span<char> buf) {
    if (!impl_ || impl_->done) co_return std::size_t{0};
    if (impl_->failure) co_return std::unexpected(*impl_->failure);
    if (buf.empty()) co_return std::size_t{0};
    co_return co_await on_strand(*impl_->conn, read_body_piece(*impl_, buf));
}

Task<ClientResult<std::string>> ClientResponse::read_body(std::size_t limit) {
    std::string out;
    if (impl_ && impl_->parser) {
        if (auto len = impl_->parser->content_length(); len && *len <= limit) out.reserve(static_cast<std::size_t>(*len));
    }
    while (out.size() < limit) {
        std::size_t old = out.size();
        std::size_t want = std::min<std::size_t>(limit - old, kChunkSize);
        out.resize(old + want);
        auto n = co_await read_some(std::span<char>(out.data() + old, want));
        if (!n) co_return std::unexpected(std::move(n.error()));
        out.resize(old + *n);
        if (*n == 0) break;
    }
    co_return out;
}

// ---- the client

Client::Client(ClientSettings settings) : settings_(std::move(settings)), state_(std::make_unique<State>()) {
    if (!settings_.clock) settings_.clock = core::steady_clock();
}
Client::~Client() = default;

Result<std::shared_ptr<const Client>> Client::create(ClientSettings settings) {
    std::shared_ptr<Client> client(new Client(std::move(settings)));
    client->state_->id = next_client_id.fetch_add(1);
    const char* file = std::getenv(X509_get_default_cert_file_env());
    const char* dir = std::getenv(X509_get_default_cert_dir_env());
    client->state_->cert_file = file ? file : X509_get_default_cert_file();
    client->state_->cert_dir = dir ? dir : X509_get_default_cert_dir();
    return std::shared_ptr<const Client>(std::move(client));
}

namespace {

// The system's default places, as OpenSSL's own default-paths set-up reads them: a
// missing file or folder leaves the store without its roots, not the client unmade.
Result<void> load_roots(SSL_CTX* raw, const std::string& file, const std::string& dir) {
    X509_STORE* store = SSL_CTX_get_cert_store(raw);
    X509_LOOKUP* by_file = X509_STORE_add_lookup(store, X509_LOOKUP_file());
    X509_LOOKUP* by_dir = X509_STORE_add_lookup(store, X509_LOOKUP_hash_dir());
    if (!by_file || !by_dir) return fail(Error("no certificate lookup"));
    X509_LOOKUP_load_file(by_file, file.c_str(), X509_FILETYPE_PEM);
    X509_LOOKUP_add_dir(by_dir, dir.c_str(), X509_FILETYPE_PEM);
    ERR_clear_error();
    return {};
}

Result<std::unique_ptr<ssl::context>> make_tls_context(const std::string& cert_file, const std::string& cert_dir) {
    ensure_tls_provider();
    try {
        auto ctx = std::make_unique<ssl::context>(ssl::context::tls_client);
        SSL_CTX* raw = ctx->native_handle();
        SSL_CTX_set_min_proto_version(raw, TLS1_2_VERSION);
        ctx->set_options(ssl::context::default_workarounds | ssl::context::no_compression);
        error_code ec;
        if (auto roots = load_roots(raw, cert_file, cert_dir); !roots)
            return fail(Error("loading the system's certificates", std::move(roots.error())));
        ctx->set_verify_mode(ssl::verify_peer, ec);
        if (ec) return fail(Error("TLS set-up", Error(ec_text(ec))));
        static const unsigned char alpn[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
        SSL_CTX_set_alpn_protos(raw, alpn, sizeof alpn);
        return ctx;
    } catch (const std::exception& e) {
        return fail(Error("TLS set-up", Error(e.what())));
    }
}

ClientResult<ssl::context*> tls_context(Client::State& state) {
    std::call_once(state.tls_once, [&state] {
        auto ctx = make_tls_context(state.cert_file, state.cert_dir);
        if (ctx) state.tls = std::move(*ctx);
        else state.tls_error = std::move(ctx.error());
    });
    if (state.tls_error) return std::unexpected(ClientError{ClientErrorKind::Transport, *state.tls_error});
    return state.tls.get();
}

bool is_redirect(unsigned status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool same_origin(const Url& a, const Url& b) { return a.scheme == b.scheme && a.host == b.host && a.port == b.port; }

// The Location of a redirect resolved against the URL that answered; nothing when it
// does not read as a URL.
std::optional<std::string> redirect_target(const std::string& from, std::string_view location) {
    auto base = boost::urls::parse_uri(from);
    auto ref = boost::urls::parse_uri_reference(location);
    if (!base || !ref) return std::nullopt;
    boost::urls::url dest;
    if (!boost::urls::resolve(*base, *ref, dest)) return std::nullopt;
    dest.remove_fragment();
    return std::string(dest.buffer());
}

} // namespace

Task<ClientResult<ClientResponse>> Client::send(ClientRequest req) const {
    for (int hops = 0;; ++hops) {
        CO_TRY(auto resp, co_await send_once(req));
        if (hops >= settings_.max_redirects || !is_redirect(resp.status()) || req.body_stream) co_return resp;
        const std::string* location = resp.headers().find("Location");
        if (!location) co_return resp;
        auto next = redirect_target(resp.url(), *location);
        if (!next) co_return resp;
        auto from = parse_url(resp.url());
        auto to = parse_url(*next);
        if (!from || !to) co_return resp;
        const unsigned status = resp.status();
        if (status == 303 || ((status == 301 || status == 302) && req.method == "POST")) {
            if (req.method != "HEAD") req.method = "GET";
            req.body.clear();
            (void)req.headers.erase("Content-Type");
        }
        if (!same_origin(*from, *to)) {
            (void)req.headers.erase("Authorization");
            (void)req.headers.erase("Cookie");
            (void)req.headers.erase("Proxy-Authorization");
        }
        req.url = std::move(*next);
    }
}

Task<ClientResult<ClientResponse>> Client::send_once(ClientRequest& req) const {
    CO_TRY(auto url, parse_url(req.url));
    if (!is_token(req.method)) co_return std::unexpected(ClientError::build("invalid HTTP method"));
    for (const auto& f : req.headers) {
        if (!is_token(f.name)) co_return std::unexpected(ClientError::build("invalid header name"));
        if (iequals(f.name, "Host") || iequals(f.name, "Content-Length") || iequals(f.name, "Transfer-Encoding"))
            co_return std::unexpected(ClientError::build("the client sets the header " + f.name + " itself"));
        // The value is never named: it may be a credential.
        if (!is_header_value(f.value)) co_return std::unexpected(ClientError::build("invalid value for header " + f.name));
    }

    std::string head;
    head.reserve(512);
    head.append(req.method).append(" ").append(url.target).append(" HTTP/1.1\r\nHost: ").append(url.authority()).append("\r\n");
    for (const auto& f : req.headers) head.append(f.name).append(": ").append(f.value).append("\r\n");
    if (req.body_stream) {
        if (req.content_length) head.append("Content-Length: ").append(std::to_string(*req.content_length)).append("\r\n");
        else head.append("Transfer-Encoding: chunked\r\n");
    } else if (!req.body.empty() || method_has_body(req.method)) {
        head.append("Content-Length: ").append(std::to_string(req.body.size())).append("\r\n");
    }
    head.append("\r\n");

    std::optional<Clock::TimePoint> deadline;
    if (auto limit = req.timeout ? req.timeout : settings_.request_timeout) deadline = core::saturating_add(settings_.clock->now(), *limit);

    auto base = base_executor(co_await asio::this_coro::executor);
    auto& pool = asio::use_service<IdlePool>(asio::query(base, asio::execution::context));
    std::string key = pool_key(state_->id, url);
    ssl::context* tls_ctx = nullptr;
    if (url.tls()) {
        auto ctx = tls_context(*state_);
        if (!ctx) co_return std::unexpected(std::move(ctx.error()));
        tls_ctx = *ctx;
    }

    for (int attempt = 0;; ++attempt) {
        std::unique_ptr<Connection> conn;
        if (settings_.max_idle_per_host > 0 && attempt == 0) conn = pool.take(key, settings_.idle_timeout);
        bool reused = conn != nullptr;
        if (!conn) conn = std::make_unique<Connection>(asio::make_strand(base), tls_ctx, settings_.clock);

        auto ex = co_await on_strand(*conn, exchange(settings_, *conn, url, req, head, deadline, !reused));
        if (ex.error) {
            // A kept-alive connection may have been closed by the server just as it was
            // taken; the request then never reached it and goes out once more on a new one.
            if (reused && ex.nothing_received && !req.body_stream && is_idempotent(req.method) &&
                !ex.error->is_timeout())
                continue;
            co_return std::unexpected(std::move(*ex.error));
        }

        ClientResponse resp;
        auto& msg = ex.parser->get();
        resp.status_ = msg.result_int();
        resp.reason_ = std::string(msg.reason());
        for (const auto& f : msg) resp.headers_.add(std::string(f.name_string()), std::string(f.value()));
        resp.url_ = url.text();
        resp.impl_ = std::make_unique<ClientResponse::Impl>();
        auto& impl = *resp.impl_;
        impl.conn = std::move(conn);
        impl.parser = std::move(ex.parser);
        impl.pool = &pool;
        impl.key = std::move(key);
        impl.max_idle = settings_.max_idle_per_host;
        impl.idle_timeout = settings_.idle_timeout;
        impl.read_timeout = settings_.read_timeout;
        impl.deadline = deadline;
        impl.clock = settings_.clock;
        if (resp.status_ == 101) {
            // The connection now speaks another protocol; it is never reused.
            impl.done = true;
            impl.parser.reset();
        } else if (impl.parser->is_done()) {
            impl.finish();
        }
        co_return resp;
    }
}

} // namespace zerva::core::http
