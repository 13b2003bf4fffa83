// A session: a connection lent to one task, its socket watched from that task's context,
// its statements sent through the prepared-statement cache and their results collected.

#include "store/pg/conn.hpp"
#include "store/pg/result.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

namespace zerva::store::detail {

namespace {
using namespace asio::experimental::awaitable_operators;
constexpr std::string_view kNoCopy = "COPY is not supported on store connections";
}

// Leaves the session without a connection. The other methods use conn_ unchecked, so none of them
// may run afterwards.
std::unique_ptr<PgConn> Session::take() { return std::move(conn_); }

// Reads libpq's message for the connection as a whole, not for one result, so the DbError carries
// no SQLSTATE. The watch of a broken connection is closed here, so failure paths that return
// through this method also stop watching the dead socket.
DbError Session::conn_error() {
    if (conn_->broken()) watch().close();
    std::string msg = trim_message(PQerrorMessage(conn_->raw()));
    if (msg.empty()) msg = "the connection to the server was lost";
    return DbError{msg, {}};
}

// Each wait calls this with the executor of its own coroutine, so the socket is watched from the
// context that is running now; home records that context once the watch succeeded. An empty return
// means the descriptor is ready to wait on.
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

// Yields true when the socket turned readable and false when it turned writable.
Task<DbResult<bool>> Session::wait_any() {
    if (auto e = bind(co_await asio::this_coro::executor)) co_return std::unexpected(std::move(*e));
    auto& d = watch().descriptor();
    // With as_tuple a wait ends with an error code instead of throwing, so the first wait to end
    // decides the outcome, failed or not, and the other one is canceled.
    auto r = co_await (d.async_wait(asio::posix::descriptor_base::wait_read, use_tuple) ||
                       d.async_wait(asio::posix::descriptor_base::wait_write, use_tuple));
    auto [ec] = r.index() == 0 ? std::get<0>(r) : std::get<1>(r);
    // A canceled wait gets the shared cancel text. The busy flag stays as it was, so a
    // half-finished exchange is not taken for a finished one.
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

// PQflush returns 0 once everything is sent, 1 while bytes remain and -1 on failure, so the loop
// ends on the first or last and waits on the middle one.
Task<DbResult<void>> Session::flush() {
    for (;;) {
        int r = PQflush(conn_->raw());
        if (r == 0) co_return DbResult<void>{};
        if (r < 0) co_return std::unexpected(conn_error());
        // The server may be writing to us while we write to it: read as well, so that
        // neither side waits for the other.
        CO_TRY(bool readable, co_await wait_any());
        // This only moves input into libpq's buffer; next_result() hands it out later.
        if (readable && !PQconsumeInput(conn_->raw())) co_return std::unexpected(conn_error());
    }
}

// PQgetResult would block the thread while libpq still lacks input, so the loop feeds it until it
// is no longer busy. A null pointer is a success here: it marks the end of one statement's
// results.
Task<DbResult<std::shared_ptr<const pg_result>>> Session::next_result() {
    PGconn* c = conn_->raw();
    while (PQisBusy(c)) {
        CO_TRYV(co_await wait(false));
        if (!PQconsumeInput(c)) co_return std::unexpected(conn_error());
    }
    PGresult* r = PQgetResult(c);
    if (!r) co_return nullptr;
    co_return std::shared_ptr<const pg_result>(r, ResultFree{});
}

// Reads up to the null that ends an answer, keeping the last good result and the first error. If a
// query string holds two selects, the rows of the second are what remains.
Task<DbResult<Session::Answer>> Session::read_answer() {
    Answer out;
    for (;;) {
        CO_TRY(auto res, co_await next_result());
        if (!res) co_return out;
        switch (PQresultStatus(res.get())) {
        case PGRES_COMMAND_OK:
        case PGRES_TUPLES_OK:
        case PGRES_EMPTY_QUERY: out.last = std::move(res); break;
        // In a COPY state PQgetResult does not reach the closing null until the copy is ended, so
        // reading on would not finish.
        case PGRES_COPY_IN:
        case PGRES_COPY_OUT:
        case PGRES_COPY_BOTH: out.copy = true; co_return out;
        default:
            if (!out.error) out.error = std::move(res);
            break;
        }
    }
}

// Clears busy only after the whole answer was read: a failed read or a COPY leaves it set, while a
// statement the server merely refused leaves the connection usable.
Task<DbResult<std::shared_ptr<const pg_result>>> Session::collect() {
    CO_TRY(auto answer, co_await read_answer());
    // Nothing of the store copies; a connection left in that state is not reused.
    if (answer.copy) co_return std::unexpected(DbError{std::string(kNoCopy), {}});
    conn_->busy = false;
    if (conn_->broken()) watch().close(); // the server's last words came with the end of the connection
    if (answer.error) co_return std::unexpected(result_error(answer.error.get()));
    co_return std::move(answer.last);
}

// Sends nothing itself: it flushes what is already queued and reads the answer. It has to run
// before a new statement is sent, or that statement would receive the rollback's answer as its
// own.
Task<DbResult<void>> Session::settle() {
    if (!conn_->rollback_pending) co_return DbResult<void>{};
    conn_->busy = true;
    conn_->rollback_pending = false;
    CO_TRYV(co_await flush());
    CO_TRYV(co_await collect());
    // collect() has cleared busy by now, but an answer without an error does not prove that the
    // transaction ended; libpq's transaction status does.
    if (PQtransactionStatus(conn_->raw()) != PQTRANS_IDLE) {
        conn_->busy = true; // not reusable
        co_return std::unexpected(DbError{"the connection did not leave its transaction", {}});
    }
    co_return DbResult<void>{};
}

// Finds the name for a text, or queues a prepare under a new one. With next_statement at 7 a new
// text becomes "zerva_7" and the counter moves to 8, so a refused name is not used again. The
// caller adds the name to the cache, since the right moment differs between single and pipelined
// statements.
bool Session::statement_name(std::string_view sql, std::string& name, bool& fresh) {
    PgConn& pc = *conn_;
    if (auto it = pc.statements.find(sql); it != pc.statements.end()) {
        name = it->second;
        fresh = false;
        return true;
    }
    // libpq needs a terminated string, which a string_view does not promise.
    std::string text(sql);
    name = "zerva_" + std::to_string(pc.next_statement++);
    fresh = true;
    pc.busy = true;
    return PQsendPrepare(pc.raw(), name.c_str(), text.c_str(), 0, nullptr) != 0;
}

// The arrays point into params, and libpq copies the values during the call, so params need to
// live only until it returns. Keeping the arrays on the connection reuses their capacity.
bool Session::send_prepared(const std::string& name, const Params& params) {
    PgConn& pc = *conn_;
    auto& values = pc.param_values;
    auto& lengths = pc.param_lengths;
    auto& formats = pc.param_formats;
    values.resize(params.size());
    lengths.resize(params.size());
    formats.resize(params.size());
    for (size_t i = 0; i < params.size(); ++i) {
        const Param& p = params[i];
        // A null pointer is how libpq is told of an SQL NULL; it ignores the length then, and for
        // text values too.
        values[i] = p.is_null() ? nullptr : p.data().c_str();
        lengths[i] = static_cast<int>(p.data().size());
        formats[i] = p.is_binary() ? 1 : 0;
    }
    pc.busy = true;
    // The closing 1 asks for the result columns in binary format.
    return PQsendQueryPrepared(pc.raw(), name.c_str(), static_cast<int>(params.size()), values.data(), lengths.data(),
                               formats.data(), 1) != 0;
}

// The first use of a text on a connection takes two exchanges, the prepare and the execution;
// later uses take one.
Task<DbResult<std::shared_ptr<const pg_result>>> Session::exec_prepared(std::string_view sql, const Params& params) {
    CO_TRYV(co_await settle());
    if (conn_->broken()) co_return std::unexpected(conn_error());
    std::string name;
    bool fresh = false;
    if (!statement_name(sql, name, fresh)) co_return std::unexpected(conn_error());
    if (fresh) {
        CO_TRYV(co_await flush());
        CO_TRYV(co_await collect());
        // Remembered only once the server accepted it, so a refused text is prepared anew next
        // time.
        conn_->statements.emplace(std::string(sql), name);
    }
    if (!send_prepared(name, params)) co_return std::unexpected(conn_error());
    CO_TRYV(co_await flush());
    co_return co_await collect();
}

// A statement's own error does not stop the batch, because the sync behind it lets the server go
// on.
std::optional<DbError> Session::pipeline_stops(const Answer& answer) {
    if (answer.copy) return DbError{std::string(kNoCopy), {}};
    if (answer.last || answer.error) return std::nullopt;
    if (conn_->broken()) return conn_error();
    return DbError{"a statement of a pipeline got no answer", {}};
}

// Queues the whole batch before reading, then reads in the same order: the prepare's answer if
// there was one, the execution's, the sync. Two statements sharing a new text queue prepare,
// execute, sync, execute, sync.
Task<void> Session::exec_pipelined(std::span<const PipelinedStatement> statements, std::vector<StatementResult>& out) {
    out.clear();
    out.reserve(statements.size());
    // A failure of the connection itself answers every statement not answered yet; the
    // connection stays busy, so it is not reused.
    auto fail_rest = [&](const DbError& e) {
        while (out.size() < statements.size()) out.emplace_back(std::unexpected(e));
    };
    if (auto settled = co_await settle(); !settled) co_return fail_rest(settled.error());
    PgConn& pc = *conn_;
    PGconn* c = pc.raw();
    if (pc.broken() || !PQenterPipelineMode(c)) co_return fail_rest(conn_error());
    pc.busy = true;
    // Which statements this batch prepares; a text new to the connection is named at
    // once, so that a second statement of the same text in the batch uses it as well.
    std::vector<bool> prepares(statements.size());
    for (size_t i = 0; i < statements.size(); ++i) {
        std::string name;
        bool fresh = false;
        if (!statement_name(statements[i].sql, name, fresh)) co_return fail_rest(conn_error());
        if (fresh) {
            pc.statements.emplace(std::string(statements[i].sql), name);
            prepares[i] = true;
        }
        // A sync after each statement ends its own transaction.
        if (!send_prepared(name, *statements[i].params) || !PQpipelineSync(c)) co_return fail_rest(conn_error());
    }
    if (auto flushed = co_await flush(); !flushed) co_return fail_rest(flushed.error());
    for (size_t i = 0; i < statements.size(); ++i) {
        std::optional<DbError> failed;
        if (prepares[i]) {
            auto prepared = co_await read_answer();
            if (!prepared) co_return fail_rest(prepared.error());
            if (auto stop = pipeline_stops(*prepared)) co_return fail_rest(*stop);
            // The server skips the execution after a refused prepare, and libpq reports it as
            // aborted. That answer must still be read to stay in step, but the prepare's error is
            // the one passed on.
            if (prepared->error) {
                failed = result_error(prepared->error.get());
                pc.statements.erase(pc.statements.find(statements[i].sql));
            }
        }
        auto answer = co_await read_answer();
        if (!answer) co_return fail_rest(answer.error());
        if (auto stop = pipeline_stops(*answer)) co_return fail_rest(*stop);
        if (failed) out.emplace_back(std::unexpected(std::move(*failed)));
        else if (answer->error) out.emplace_back(std::unexpected(result_error(answer->error.get())));
        else out.emplace_back(std::move(answer->last));
        // A sync is a single result with no closing null, so read_answer() would read past it.
        // This statement already has its entry in out, so a failure from here on fills only the
        // later ones.
        auto sync = co_await next_result();
        if (!sync) co_return fail_rest(sync.error());
        if (!*sync || PQresultStatus(sync->get()) != PGRES_PIPELINE_SYNC)
            co_return fail_rest(conn_->broken() ? conn_error()
                                                : DbError{"the server's answers to a pipeline came out of order", {}});
    }
    if (!PQexitPipelineMode(c)) co_return; // busy: the connection is not reused
    pc.busy = false;
    if (pc.broken()) watch().close();
}

// Goes around the statement cache and takes no parameters; results come as text, and sql may hold
// several statements.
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
