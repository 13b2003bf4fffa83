#pragma once
// Inside the store's connection layer: one libpq connection driven from Asio, the
// per-guard I/O binding (Session) and the pool. Included only by the store's own sources.
// The connection's set-up is in connect.cpp, the socket's watch in watch.cpp, the session
// in session.cpp and the pool in pool.cpp.

#include <libpq-fe.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "store/pg/db.hpp"
#include "store/pg/config.hpp"

namespace zerva::store::detail {

namespace asio = boost::asio;

struct StringHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

struct WatchSet;
class WatchService;

// Asio's watch on a libpq socket, through a duplicate of the descriptor rather than
// libpq's own. libpq closes its socket by itself when a connection fails, and the number
// may at once belong to a socket another thread has just opened and registered: a watch
// on the number would then deregister or re-arm that socket and steal its events. The
// duplicate keeps the socket and its number ours until the watch closes, and closing it
// touches nothing but the copy. Close it as soon as libpq has let go of the socket: the
// copy alone keeps the connection open.
class SocketWatch {
public:
    SocketWatch() = default;
    SocketWatch(const SocketWatch&) = delete;
    SocketWatch& operator=(const SocketWatch&) = delete;
    ~SocketWatch() { close(); }

    // Watches libpq's socket `fd` with the reactor of `ex`'s execution context; a watch
    // of another descriptor or context is replaced. Completions go to the executor of
    // whoever awaits them, so one watch serves every task of that context.
    std::optional<DbError> watch(const asio::any_io_executor& ex, int fd);
    void close();
    asio::posix::stream_descriptor& descriptor() { return *d_; }

private:
    friend class WatchService;
    void drop_locked();

    std::optional<asio::posix::stream_descriptor> d_;
    int fd_ = -1; // libpq's number of the socket watched
    const asio::execution_context* context_ = nullptr;
    // The watches of that context, which close this one should the context end first.
    std::shared_ptr<WatchSet> set_;
};

// One server connection. Not thread-safe: it serves one task at a time.
class PgConn {
public:
    explicit PgConn(PGconn* c) : conn_(c) {}
    ~PgConn();
    PgConn(const PgConn&) = delete;
    PgConn& operator=(const PgConn&) = delete;

    // Tries the hosts of the settings in order, each address of a host name in turn.
    static Task<DbResult<std::unique_ptr<PgConn>>> connect(const PgConfig& cfg);

    PGconn* raw() const { return conn_; }
    bool broken() const { return PQstatus(conn_) != CONNECTION_OK; }
    // Reads what the server sent while idle without waiting; false when the connection
    // has been closed meanwhile.
    bool alive_when_idle();

    // Sends ROLLBACK without waiting for its answer, so that the server ends the
    // transaction (and its locks) at once; the answer is read before the next use.
    void send_rollback();

    // A statement is in flight and its results are not all read.
    bool busy = false;
    // A ROLLBACK whose answer is still to be read.
    bool rollback_pending = false;
    std::unordered_map<std::string, std::string, StringHash, std::equal_to<>> statements;
    uint64_t next_statement = 0;
    // A statement's parameters as libpq takes them, kept for the next statement.
    std::vector<const char*> param_values;
    std::vector<int> param_lengths, param_formats;
    // Kept from one lending to the next: registering a socket with the reactor and
    // dropping it again would cost four system calls per lending.
    SocketWatch watch;
    // The context whose reactor watched the socket last (it may be gone since); set by
    // the task the connection is lent to, read by the pool while it is idle.
    const asio::execution_context* home = nullptr;
    // Its place in the order in which idle connections came back (of another context's,
    // the oldest is taken first), set while it is idle.
    uint64_t idle_order = 0;

private:
    PGconn* conn_;
};

// One statement of a pipeline: a constant text of the program and its parameters.
struct PipelinedStatement {
    std::string_view sql;
    const Params* params;
};
using StatementResult = DbResult<std::shared_ptr<const pg_result>>;

// A connection bound to the executor of the task that uses it, with its socket watched.
class Session {
public:
    explicit Session(std::unique_ptr<PgConn> conn) : conn_(std::move(conn)) {}

    PgConn& conn() { return *conn_; }
    std::unique_ptr<PgConn> take();

    // Reads the answer of a pending ROLLBACK; an error closes the session's connection.
    Task<DbResult<void>> settle();
    // One statement through the prepared-statement cache.
    Task<DbResult<std::shared_ptr<const pg_result>>> exec_prepared(std::string_view sql, const Params& params);
    // A text of statements without parameters; the first error is the result.
    Task<DbResult<std::shared_ptr<const pg_result>>> exec_simple(std::string_view sql);
    // Statements sent together and answered in one go, each in a transaction of its own,
    // so that the failure of one leaves the others' results as they would be alone.
    // `out` gets one result per statement, in their order.
    Task<void> exec_pipelined(std::span<const PipelinedStatement> statements, std::vector<StatementResult>& out);

private:
    // What one statement answered: its last rows or command answer, and its first error.
    struct Answer {
        std::shared_ptr<const pg_result> last, error;
        bool copy = false; // a COPY began: the connection cannot go on
    };

    Task<DbResult<void>> flush();
    Task<DbResult<std::shared_ptr<const pg_result>>> collect();
    // The next result, once it is in; none at the end of a statement's results.
    Task<DbResult<std::shared_ptr<const pg_result>>> next_result();
    // One statement's results, up to their end.
    Task<DbResult<Answer>> read_answer();
    // Why a pipeline cannot go on after `answer`: a COPY begun, or no answer at all.
    std::optional<DbError> pipeline_stops(const Answer& answer);
    // The prepared statement of `sql` on this connection, prepared now (without waiting
    // for the server) when it is new; false when the connection failed.
    bool statement_name(std::string_view sql, std::string& name, bool& fresh);
    bool send_prepared(const std::string& name, const Params& params);
    std::optional<DbError> bind(const asio::any_io_executor& ex);
    Task<DbResult<void>> wait(bool write);
    Task<DbResult<bool>> wait_any(); // true when readable
    // The connection's error; a connection that has failed loses its watch here.
    DbError conn_error();

    SocketWatch& watch() { return conn_->watch; }

    std::unique_ptr<PgConn> conn_;
};

struct PoolError {
    enum Kind { Closed, Canceled, Backend } kind;
    DbError db;
    std::string text() const {
        switch (kind) {
        case Closed: return "Pool has been closed";
        case Canceled: return "context canceled";
        case Backend: return db.message;
        }
        return {};
    }
};

class Pool;

// One of the pool's pool_max_conns admissions, held by a task of `home`; freed when it
// ends without its connection (a connection given back takes the admission with it).
struct Slot {
    std::shared_ptr<Pool> pool;
    const asio::execution_context* home = nullptr;
    ~Slot();
};

// The pool keeps its connections with the context whose reactor watches them, and lets
// each context's tasks wait in line of their own: a connection given back goes to the
// next task of its own context first, so that in the steady state a request, its
// statements and the task served next all stay on one thread, without a wake-up of
// another thread or a move of the socket's watch. A connection crosses to another
// context only when it would otherwise sit idle while a task there waits, or when a
// context with waiting tasks holds no connection at all; among those, the task that
// has waited longest comes first. And the longest waiter is passed over at most
// pool_max_conns times, so no task waits for ever while connections come back, also
// when those of its own context are held for long.
class Pool : public std::enable_shared_from_this<Pool> {
public:
    explicit Pool(PgConfig cfg);
    ~Pool();

    // A connection: an idle one that is still open, the caller's context's own first
    // (the one given back last), else the oldest idle one of another context (its watch
    // moves to the caller's), else a new one while fewer than pool_max_conns are out. Else waits,
    // without a time limit, behind the tasks that wait already.
    Task<std::expected<PooledConnection, PoolError>> acquire();
    // A connection as acquire() lends it, but only when that needs no wait in line:
    // none when every admission is out or another task waits already.
    Task<std::optional<std::expected<PooledConnection, PoolError>>> try_acquire();
    // Tasks waiting in line, all contexts.
    size_t waiting() const;
    // Back from a guard with its admission: to the next waiting task (see above) when
    // reusable, else idle at the back of its context's list; closed when not reusable.
    void give_back(std::unique_ptr<PgConn> conn, std::unique_ptr<Slot> slot);
    void close();
    bool closed() const;
    const PgConfig& config() const { return cfg_; }

    // For tests: connections idle.
    size_t idle_count() const;

private:
    friend struct Slot;
    struct Grant;
    struct Ticket;
    struct Home;
    // A connection for the admission: `conn` when it is still open, else an idle one, else
    // a new one.
    Task<std::expected<PooledConnection, PoolError>> lend(std::unique_ptr<Slot> slot, std::unique_ptr<PgConn> conn);
    // Under the lock: a free admission when nobody waits for one already, and with it an
    // idle connection if there is one; an empty one when the pool is closed.
    std::optional<Grant> admit_now_locked(const asio::execution_context* here);
    Task<std::expected<std::unique_ptr<Slot>, PoolError>> admit(const asio::any_io_executor& ex,
                                                               std::unique_ptr<PgConn>& handed);
    // An admission (and maybe a connection) coming back from `home`'s task.
    void release(std::unique_ptr<PgConn> conn, const asio::execution_context* home);
    Home& home_locked(const asio::execution_context* context);
    void prune_locked(const asio::execution_context* context);
    std::unique_ptr<PgConn> take_idle_locked(const asio::execution_context* here);
    // The home whose longest waiter a connection watched `from` goes to next; none when
    // nobody waits.
    Home* next_home_locked(const asio::execution_context* from);
    // An admission for a task of `home`.
    std::unique_ptr<Slot> slot_locked(const asio::execution_context* home);

    PgConfig cfg_;
    mutable std::mutex mutex_;
    bool closed_ = false;
    size_t used_ = 0;    // admissions out
    size_t waiting_ = 0; // tasks in line, all contexts
    uint64_t next_ticket_ = 0;
    uint64_t next_idle_ = 0;
    // One per context that has connections or waiting tasks: few, one per thread.
    std::vector<std::unique_ptr<Home>> homes_;
};

} // namespace zerva::store::detail
