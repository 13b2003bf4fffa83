// A connection's set-up, trying the hosts of the settings and each address of a host
// name in turn, and its life between statements: the check of an idle one and the
// ROLLBACK sent without waiting.

#include "store/pg/conn.hpp"
#include "store/pg/libpq.hpp"
#include "store/pg/result.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <mutex>

#include "core/clock.hpp"
#include "core/resolver.hpp"
#include "store/pg/urlparse.hpp"

namespace zerva::store::detail {

namespace {

using namespace asio::experimental::awaitable_operators;

// A path that can never exist: libpq is told this where the settings name no file, so
// that it never picks up files (~/.postgresql/..., ~/.pgpass) of its own.
constexpr const char* kNoFile = "/dev/null/zerva-none";

void drop_notice(void*, const char*) {}

int no_key_password(char* buf, int, PGconn*) {
    buf[0] = '\0';
    return 0;
}

// One connection attempt to one address (or socket folder).
struct Attempt {
    std::string host;     // name or socket folder: what TLS checks and what messages name
    std::string hostaddr; // the resolved address; empty for a socket folder
    uint16_t port;
};

std::string attempt_label(const Attempt& a) {
    if (a.hostaddr.empty())
        return "connection to server on socket \"" + a.host + "/.s.PGSQL." + std::to_string(a.port) + "\" failed: ";
    if (a.host == a.hostaddr)
        return "connection to server at \"" + a.host + "\", port " + std::to_string(a.port) + " failed: ";
    return "connection to server at \"" + a.host + "\" (" + a.hostaddr + "), port " + std::to_string(a.port) +
           " failed: ";
}

Task<DbResult<std::unique_ptr<PgConn>>> connect_once(const PgConfig& cfg, const Attempt& at) {
    std::vector<std::pair<const char*, std::string>> kv;
    kv.emplace_back("host", at.host);
    if (!at.hostaddr.empty()) kv.emplace_back("hostaddr", at.hostaddr);
    kv.emplace_back("port", std::to_string(at.port));
    if (cfg.user) kv.emplace_back("user", *cfg.user);
    if (cfg.password) kv.emplace_back("password", *cfg.password);
    if (cfg.dbname) kv.emplace_back("dbname", *cfg.dbname);
    if (cfg.options) kv.emplace_back("options", *cfg.options);
    if (cfg.application_name) kv.emplace_back("application_name", *cfg.application_name);
    kv.emplace_back("client_encoding", "UTF8");
    kv.emplace_back("passfile", kNoFile);
    kv.emplace_back("gssencmode", "disable");
    kv.emplace_back("sslcrl", kNoFile);
    kv.emplace_back("sslcrldir", kNoFile);
    kv.emplace_back("ssl_min_protocol_version", "TLSv1.2");
    kv.emplace_back("ssl_max_protocol_version", "TLSv1.3");
    const TlsClientConfig& tls = *cfg.tls;
    const char* mode = "disable";
    bool socket = at.hostaddr.empty();
    if (!socket) {
        switch (cfg.ssl_mode) {
        case SslMode::Disable: mode = "disable"; break;
        case SslMode::Prefer: mode = "prefer"; break;
        case SslMode::Require:
            mode = tls.verifier == CertVerifier::Full        ? "verify-full"
                   : tls.verifier == CertVerifier::ChainOnly ? "verify-ca"
                                                             : "require";
            break;
        }
    }
    kv.emplace_back("sslmode", mode);
    kv.emplace_back("sslrootcert", tls.verifier != CertVerifier::AnyCert && !tls.root_file.empty() ? tls.root_file : kNoFile);
    bool client_cert = !tls.client_cert_file.empty() && cfg.ssl_mode != SslMode::Disable;
    kv.emplace_back("sslcert", client_cert ? tls.client_cert_file : kNoFile);
    kv.emplace_back("sslkey", client_cert ? tls.client_key_file : kNoFile);
    kv.emplace_back("sslsni", tls.sni ? "1" : "0");
    kv.emplace_back("channel_binding", cfg.channel_binding == ChannelBinding::Disable   ? "disable"
                                       : cfg.channel_binding == ChannelBinding::Require ? "require"
                                                                                        : "prefer");
    kv.emplace_back("target_session_attrs", cfg.target_session_attrs == TargetSessionAttrs::ReadWrite  ? "read-write"
                                            : cfg.target_session_attrs == TargetSessionAttrs::ReadOnly ? "read-only"
                                                                                                       : "any");
    std::vector<const char*> keys, values;
    for (const auto& [k, v] : kv) {
        keys.push_back(k);
        values.push_back(v.c_str());
    }
    keys.push_back(nullptr);
    values.push_back(nullptr);

    auto conn = std::make_unique<PgConn>(PQconnectStartParams(keys.data(), values.data(), 0));
    if (!conn->raw()) co_return std::unexpected(DbError{"out of memory", {}});
    PQsetNoticeProcessor(conn->raw(), drop_notice, nullptr);
    if (PQstatus(conn->raw()) == CONNECTION_BAD) co_return std::unexpected(DbError{trim_message(PQerrorMessage(conn->raw())), {}});

    auto ex = co_await asio::this_coro::executor;
    std::optional<core::Timer> deadline;
    if (cfg.connect_timeout) {
        deadline.emplace(ex, cfg.clock);
        deadline->expires_after(*cfg.connect_timeout);
    }
    PostgresPollingStatusType st = PGRES_POLLING_WRITING;
    for (;;) {
        if (st == PGRES_POLLING_OK) break;
        if (st == PGRES_POLLING_FAILED) co_return std::unexpected(DbError{trim_message(PQerrorMessage(conn->raw())), {}});
        int fd = PQsocket(conn->raw());
        if (fd < 0) co_return std::unexpected(DbError{trim_message(PQerrorMessage(conn->raw())), {}});
        {
            // A watch for this one wait, closed before libpq runs again: a poll may close
            // the socket or open another (a retry without TLS), even under the same number.
            SocketWatch watch;
            if (auto e = watch.watch(ex, fd)) co_return std::unexpected(std::move(*e));
            auto what = st == PGRES_POLLING_READING ? asio::posix::descriptor_base::wait_read
                                                    : asio::posix::descriptor_base::wait_write;
            if (deadline) {
                auto r = co_await (watch.descriptor().async_wait(what, use_tuple) || deadline->wait());
                if (r.index() == 1) {
                    if (std::get<1>(r)) co_return std::unexpected(DbError{attempt_label(at) + "timeout expired", {}});
                    co_return std::unexpected(DbError{std::string(core::kCanceledText), {}});
                }
                if (auto [ec] = std::get<0>(r); ec == asio::error::operation_aborted)
                    co_return std::unexpected(DbError{std::string(core::kCanceledText), {}});
            } else {
                auto [ec] = co_await watch.descriptor().async_wait(what, use_tuple);
                if (ec == asio::error::operation_aborted)
                    co_return std::unexpected(DbError{std::string(core::kCanceledText), {}});
            }
        }
        st = PQconnectPoll(conn->raw());
    }
    if (PQsetnonblocking(conn->raw(), 1) != 0)
        co_return std::unexpected(DbError{trim_message(PQerrorMessage(conn->raw())), {}});
    co_return conn;
}

} // namespace

PgConn::~PgConn() {
    watch.close(); // first, so that libpq's close ends the connection
    if (conn_) PQfinish(conn_);
}

bool PgConn::alive_when_idle() {
    if (broken()) return false;
    // An idle connection hears from the server only for notices, parameter changes, or
    // the error it sends just before it closes the connection: read what came, and look
    // for the end of the stream behind it.
    for (int round = 0; round < 8; ++round) {
        char byte;
        ssize_t n = ::recv(PQsocket(conn_), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        if (n == 0) return false;
        if (n < 0) return (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) && !broken();
        if (!PQconsumeInput(conn_) || broken()) return false;
    }
    return !broken();
}

void PgConn::send_rollback() {
    if (busy || rollback_pending || broken()) return;
    if (!PQsendQuery(conn_, "ROLLBACK")) return;
    PQflush(conn_); // the rest, if any, goes out with the next flush
    rollback_pending = true;
}

Task<DbResult<std::unique_ptr<PgConn>>> PgConn::connect(const PgConfig& cfg) {
    if (auto loaded = load_libpq(); !loaded) co_return std::unexpected(DbError{std::move(loaded.error()), {}});
    static std::once_flag hook_once;
    // A client key is never unlocked with a password: nothing may ever prompt for one.
    std::call_once(hook_once, [] { PQsetSSLKeyPassHook_OpenSSL(no_key_password); });

    auto ex = co_await asio::this_coro::executor;
    DbError last{"no host to connect to", {}};
    for (size_t i = 0; i < cfg.hosts.size(); ++i) {
        const std::string& host = cfg.hosts[i];
        uint16_t port = cfg.ports[i];
        std::vector<Attempt> attempts;
        if (PgConfig::is_socket_folder(host)) {
            attempts.push_back({host, {}, port});
        } else if (parse_ip_addr(host)) {
            attempts.push_back({host, host, port});
        } else {
            // Resolved here, not inside libpq, so that no server thread blocks on a lookup.
            const auto& resolver = cfg.resolver ? *cfg.resolver : *core::system_resolver();
            auto found = co_await resolver.resolve(host);
            if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none)
                co_return std::unexpected(DbError{std::string(core::kCanceledText), {}});
            if (!found) {
                last = DbError{"could not translate host name \"" + host + "\" to address: " + found.error().text(), {}};
                continue;
            }
            if (found->empty()) {
                last = DbError{"could not translate host name \"" + host + "\" to address: no address", {}};
                continue;
            }
            for (auto& addr : *found)
                if (std::none_of(attempts.begin(), attempts.end(), [&](const Attempt& a) { return a.hostaddr == addr; }))
                    attempts.push_back({host, std::move(addr), port});
        }
        for (const auto& at : attempts) {
            auto conn = co_await connect_once(cfg, at);
            if (conn) co_return std::move(*conn);
            last = std::move(conn.error());
            if (last.message == core::kCanceledText) co_return std::unexpected(std::move(last));
        }
    }
    co_return std::unexpected(std::move(last));
}

} // namespace zerva::store::detail
