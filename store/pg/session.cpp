// A session: a connection lent to one task, its socket watched from that task's context,
// its statements sent through the prepared-statement cache and their results collected.

#include "store/pg/conn.hpp"
#include "store/pg/result.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

namespace zerva::store::detail {

namespace {
using namespace asio::experimental::awaitable_operators;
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
