#include "store/pg/conn.hpp"
#include "store/pg/libpq.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <unordered_set>

#include "core/clock.hpp"
#include "core/resolver.hpp"
#include "core/unique_fd.hpp"
#include "store/pg/urlparse.hpp"

namespace zerva::store::detail {

namespace {

using namespace asio::experimental::awaitable_operators;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// A path that can never exist: libpq is told this where the settings name no file, so
// that it never picks up files (~/.postgresql/..., ~/.pgpass) of its own.
constexpr const char* kNoFile = "/dev/null/zerva-none";

void drop_notice(void*, const char*) {}

int no_key_password(char* buf, int, PGconn*) {
    buf[0] = '\0';
    return 0;
}

std::string trim_message(const char* msg) {
    std::string out = msg ? msg : "";
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
}

DbError result_error(const PGresult* r) {
    DbError e;
    const char* sev = PQresultErrorField(r, PG_DIAG_SEVERITY);
    const char* msg = PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY);
    if (const char* st = PQresultErrorField(r, PG_DIAG_SQLSTATE)) e.sqlstate = st;
    if (msg) e.message = std::string(sev ? sev : "ERROR") + ": " + msg;
    else e.message = trim_message(PQresultErrorMessage(r));
    if (e.message.empty()) e.message = "the server answered with an error";
    return e;
}

struct ResultFree {
    void operator()(const pg_result* r) const { PQclear(const_cast<PGresult*>(r)); }
};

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

// ---------------------------------------------------------------------------------------

// A watch stays with its connection, idle in the pool too, and so may outlive the
// context whose reactor it is registered with (a runtime that ends while the store
// lives on). The context's watches are closed when it shuts down, before its reactor
// goes; a closed watch is made afresh on its next use.
struct WatchSet {
    std::mutex mutex;
    std::unordered_set<SocketWatch*> watches;
};

class WatchService final : public asio::execution_context::service {
public:
    using key_type = WatchService;
    static inline asio::execution_context::id id;

    explicit WatchService(asio::execution_context& context)
        : asio::execution_context::service(context), set(std::make_shared<WatchSet>()) {}

    void shutdown() override {
        std::lock_guard lock(set->mutex);
        for (SocketWatch* w : set->watches) w->drop_locked();
        set->watches.clear();
    }

    const std::shared_ptr<WatchSet> set;
};

std::optional<DbError> SocketWatch::watch(const asio::any_io_executor& ex, int fd) {
    auto& context = asio::query(ex, asio::execution::context);
    int kept = -1; // the copy, taken from another context's reactor for this one
    if (set_) {
        std::lock_guard lock(set_->mutex);
        if (d_ && fd_ == fd && context_ == &context) return std::nullopt;
        if (d_ && fd_ == fd) {
            kept = d_->release();
            drop_locked();
        }
    }
    close();
    core::UniqueFd copy(kept >= 0 ? kept : ::fcntl(fd, F_DUPFD_CLOEXEC, 0));
    if (!copy) return DbError{boost::system::error_code(errno, boost::system::system_category()).message(), {}};
    // The next user is another task, on another strand: the watch keeps the executor
    // under the caller's strand (completions go to each awaiting task's own executor).
    asio::any_io_executor base = ex;
    if (const auto* strand = ex.target<asio::strand<asio::any_io_executor>>()) base = strand->get_inner_executor();
    asio::posix::stream_descriptor d(base);
    boost::system::error_code ec;
    d.assign(copy.get(), ec);
    if (ec) return DbError{ec.message(), {}};
    copy.release(); // the stream descriptor owns it now
    // The service after the descriptor, so that it is the newer of the two and shuts
    // down first, while the reactor still stands.
    set_ = asio::use_service<WatchService>(context).set;
    std::lock_guard lock(set_->mutex);
    d_.emplace(std::move(d));
    fd_ = fd;
    context_ = &context;
    set_->watches.insert(this);
    return std::nullopt;
}

void SocketWatch::drop_locked() {
    if (d_) {
        boost::system::error_code ignored;
        d_->close(ignored);
        d_.reset();
    }
    fd_ = -1;
    context_ = nullptr;
}

void SocketWatch::close() {
    if (!set_) return;
    {
        std::lock_guard lock(set_->mutex);
        set_->watches.erase(this);
        drop_locked();
    }
    set_.reset();
}

std::unique_ptr<PgConn> Session::take() { return std::move(conn_); }

DbError Session::conn_error() {
    if (conn_->broken()) watch().close();
    std::string msg = trim_message(PQerrorMessage(conn_->raw()));
    if (msg.empty()) msg = "the connection to the server was lost";
    return DbError{msg, {}};
}

std::optional<DbError> Session::bind(const asio::any_io_executor& ex) {
    // Once the connection is up, libpq keeps its socket until the connection fails, and
    // then closes it: a failed connection has nothing left to watch.
    int fd = PQsocket(conn_->raw());
    if (conn_->broken() || fd < 0) {
        watch().close();
        return conn_error();
    }
    if (auto e = watch().watch(ex, fd)) return e;
    conn_->home = &asio::query(ex, asio::execution::context);
    return std::nullopt;
}

Task<DbResult<bool>> Session::wait_any() {
    if (auto e = bind(co_await asio::this_coro::executor)) co_return std::unexpected(std::move(*e));
    auto& d = watch().descriptor();
    auto r = co_await (d.async_wait(asio::posix::descriptor_base::wait_read, use_tuple) ||
                       d.async_wait(asio::posix::descriptor_base::wait_write, use_tuple));
    auto [ec] = r.index() == 0 ? std::get<0>(r) : std::get<1>(r);
    if (ec == asio::error::operation_aborted) co_return std::unexpected(DbError{std::string(core::kCanceledText), {}});
    if (ec) co_return std::unexpected(DbError{ec.message(), {}});
    co_return r.index() == 0;
}

Task<DbResult<void>> Session::wait(bool write) {
    if (auto e = bind(co_await asio::this_coro::executor)) co_return std::unexpected(std::move(*e));
    auto [ec] = co_await watch().descriptor().async_wait(
        write ? asio::posix::descriptor_base::wait_write : asio::posix::descriptor_base::wait_read, use_tuple);
    if (ec == asio::error::operation_aborted) co_return std::unexpected(DbError{std::string(core::kCanceledText), {}});
    if (ec) co_return std::unexpected(DbError{ec.message(), {}});
    co_return DbResult<void>{};
}

Task<DbResult<void>> Session::flush() {
    for (;;) {
        int r = PQflush(conn_->raw());
        if (r == 0) co_return DbResult<void>{};
        if (r < 0) co_return std::unexpected(conn_error());
        // The server may be writing to us while we write to it: read as well, so that
        // neither side waits for the other.
        CO_TRY(bool readable, co_await wait_any());
        if (readable && !PQconsumeInput(conn_->raw())) co_return std::unexpected(conn_error());
    }
}

Task<DbResult<std::shared_ptr<const pg_result>>> Session::collect() {
    PGconn* c = conn_->raw();
    std::shared_ptr<const pg_result> last, err;
    bool unusable = false;
    for (;;) {
        while (PQisBusy(c)) {
            CO_TRYV(co_await wait(false));
            if (!PQconsumeInput(c)) co_return std::unexpected(conn_error());
        }
        PGresult* r = PQgetResult(c);
        if (!r) break;
        std::shared_ptr<const pg_result> res(r, ResultFree{});
        switch (PQresultStatus(r)) {
        case PGRES_COMMAND_OK:
        case PGRES_TUPLES_OK:
        case PGRES_EMPTY_QUERY: last = std::move(res); break;
        case PGRES_COPY_IN:
        case PGRES_COPY_OUT:
        case PGRES_COPY_BOTH:
            // Nothing of the store copies; a connection left in that state is not reused.
            unusable = true;
            co_return std::unexpected(DbError{"COPY is not supported on store connections", {}});
        default:
            if (!err) err = std::move(res);
            break;
        }
    }
    if (!unusable) conn_->busy = false;
    if (conn_->broken()) watch().close(); // the server's last words came with the end of the connection
    if (err) co_return std::unexpected(result_error(err.get()));
    co_return last;
}

Task<DbResult<void>> Session::settle() {
    if (!conn_->rollback_pending) co_return DbResult<void>{};
    conn_->busy = true;
    conn_->rollback_pending = false;
    CO_TRYV(co_await flush());
    CO_TRYV(co_await collect());
    if (PQtransactionStatus(conn_->raw()) != PQTRANS_IDLE) {
        conn_->busy = true; // not reusable
        co_return std::unexpected(DbError{"the connection did not leave its transaction", {}});
    }
    co_return DbResult<void>{};
}

Task<DbResult<std::shared_ptr<const pg_result>>> Session::exec_prepared(std::string_view sql, const Params& params) {
    CO_TRYV(co_await settle());
    PgConn& pc = *conn_;
    PGconn* c = pc.raw();
    if (pc.broken()) co_return std::unexpected(conn_error());
    std::string name;
    if (auto it = pc.statements.find(sql); it != pc.statements.end()) {
        name = it->second;
    } else {
        std::string text(sql);
        std::string fresh = "zerva_" + std::to_string(pc.next_statement++);
        pc.busy = true;
        if (!PQsendPrepare(c, fresh.c_str(), text.c_str(), 0, nullptr)) co_return std::unexpected(conn_error());
        CO_TRYV(co_await flush());
        CO_TRYV(co_await collect());
        pc.statements.emplace(std::move(text), fresh);
        name = std::move(fresh);
    }
    auto& values = pc.param_values;
    auto& lengths = pc.param_lengths;
    auto& formats = pc.param_formats;
    values.resize(params.size());
    lengths.resize(params.size());
    formats.resize(params.size());
    for (size_t i = 0; i < params.size(); ++i) {
        const Param& p = params[i];
        values[i] = p.is_null() ? nullptr : p.data().c_str();
        lengths[i] = static_cast<int>(p.data().size());
        formats[i] = p.is_binary() ? 1 : 0;
    }
    pc.busy = true;
    if (!PQsendQueryPrepared(c, name.c_str(), static_cast<int>(params.size()), values.data(), lengths.data(),
                             formats.data(), 1))
        co_return std::unexpected(conn_error());
    CO_TRYV(co_await flush());
    co_return co_await collect();
}

Task<DbResult<std::shared_ptr<const pg_result>>> Session::exec_simple(std::string_view sql) {
    CO_TRYV(co_await settle());
    if (conn_->broken()) co_return std::unexpected(conn_error());
    std::string text(sql);
    conn_->busy = true;
    if (!PQsendQuery(conn_->raw(), text.c_str())) co_return std::unexpected(conn_error());
    CO_TRYV(co_await flush());
    co_return co_await collect();
}

} // namespace zerva::store::detail
