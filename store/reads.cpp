#include "store/reads.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <utility>

#include "store/pg/conn.hpp"
#include "store/store.hpp"

namespace zerva::store::detail {

// The pipeline task's claim on its line, and the reads it has taken from it. The task
// ends before it has answered them only when its runtime ends under it, which ends
// every read waiting for it too: the line goes, and nobody is told, for the waits are
// gone (and their runtime can no longer wake anyone).
class Reads::Running {
public:
    Running(Reads* owner, const asio::execution_context* ctx) : owner_(owner), ctx_(ctx) {}
    Running(Running&& o) noexcept : batch(std::move(o.batch)), owner_(std::exchange(o.owner_, nullptr)), ctx_(o.ctx_) {}
    Running& operator=(Running&&) = delete;
    ~Running() {
        if (owner_) owner_->lines_.end(ctx_);
    }
    // Answers every read of the line, and of the batch, with `e`; the task is then done.
    void fail(const RepoError& e) {
        std::vector<Pending> left = std::move(batch);
        for (auto& p : std::exchange(owner_, nullptr)->lines_.end(ctx_)) left.push_back(std::move(p));
        for (auto& p : left) p.done->send(std::unexpected(e));
    }
    // Takes what waits, up to a pipeline's worth; none once the line is done with.
    bool take() {
        if (!owner_->lines_.take(ctx_, batch, kBatch)) {
            owner_ = nullptr;
            return false;
        }
        ++owner_->pipelines_;
        return true;
    }
    std::vector<Pending> batch; // taken and not answered yet

private:
    Reads* owner_;
    const asio::execution_context* ctx_;
};

// A lone read's claim on the line it opened for its thread while its statement runs. The
// reads that joined meanwhile go to a pipeline task, with the read's connection when it
// is fit to go on. Should the read end first (its runtime ends under it), a task of its
// own takes them, so that none waits for ever.
class Reads::Opened {
public:
    Opened(Reads* owner, const asio::execution_context* ctx, asio::any_io_executor ex)
        : owner_(owner), ctx_(ctx), ex_(std::move(ex)) {}
    Opened(const Opened&) = delete;
    Opened& operator=(const Opened&) = delete;
    ~Opened() { hand_on(std::nullopt); }
    // Ends the line, and gives `conn` back to the caller, when nobody joined; else starts
    // the line's task with it.
    std::optional<PooledConnection> hand_on(std::optional<PooledConnection> conn) {
        Reads* owner = std::exchange(owner_, nullptr);
        if (!owner || owner->lines_.end_if_empty(ctx_)) return conn;
        asio::co_spawn(ex_, run(owner->shared_from_this(), Running(owner, ctx_), std::move(conn)), asio::detached);
        return std::nullopt;
    }

private:
    Reads* owner_;
    const asio::execution_context* ctx_;
    asio::any_io_executor ex_;
};

Reads::Reads(std::shared_ptr<Pool> pool) : pool_(std::move(pool)) {}
Reads::~Reads() = default;

Task<RepoResult<Rows>> Reads::read(std::string_view sql, Params params, std::optional<PooledConnection>* held) {
    auto ex = co_await asio::this_coro::executor;
    const asio::execution_context* ctx = &asio::query(ex, asio::execution::context);
    std::shared_ptr<core::Oneshot<RepoResult<Rows>>> done;
    auto pending = [&] {
        done = std::make_shared<core::Oneshot<RepoResult<Rows>>>(ex);
        return Pending{sql, std::move(params), done};
    };
    // While this thread's pipeline runs, its reads go with it: they would otherwise take
    // a connection each, and each answer would wake the thread on its own.
    if (!lines_.join(ctx, pending)) {
        // A connection free at once serves the read alone, as it would any other work.
        if (auto now = co_await pool_->try_acquire()) {
            if (!*now) co_return std::unexpected(from_pool(now->error()));
            // The thread's reads that come meanwhile wait for this one's connection.
            std::optional<Opened> opened;
            if (lines_.open(ctx)) opened.emplace(this, ctx, ex);
            auto rows = co_await pg_query(**now, sql, std::move(params));
            std::optional<PooledConnection> conn(std::move(**now));
            // A statement cut short, or a connection lost, leaves nothing to go on with.
            if (conn->session().conn().busy || conn->session().conn().broken()) conn.reset();
            if (opened) conn = opened->hand_on(std::move(conn));
            if (held && conn) held->emplace(std::move(*conn));
            if (!rows) co_return std::unexpected(from_db(rows.error()));
            co_return std::move(*rows);
        }
        if (lines_.push(ctx, pending()))
            asio::co_spawn(ex, run(shared_from_this(), Running(this, ctx), std::nullopt), asio::detached);
    }
    auto got = co_await done->receive();
    if (!got) co_return std::unexpected(RepoError::internal(std::string(core::kCanceledText)));
    co_return std::move(*got);
}

Task<void> Reads::run(std::shared_ptr<Reads> self, Running running, std::optional<PooledConnection> conn) {
    std::vector<PipelinedStatement> statements;
    std::vector<StatementResult> results;
    for (;;) {
        if (!conn) {
            // In line like every other task: the reads that come meanwhile go with the one
            // that started this.
            auto got = co_await self->pool_->acquire();
            if (!got) co_return running.fail(from_pool(got.error()));
            conn.emplace(std::move(*got));
        }
        if (!running.take()) co_return;
        statements.clear();
        for (const auto& p : running.batch) statements.push_back(PipelinedStatement{p.sql, &p.params});
        co_await conn->session().exec_pipelined(statements, results);
        for (size_t i = 0; i < running.batch.size(); ++i) {
            auto& r = results[i];
            if (r) running.batch[i].done->send(Rows(std::move(*r)));
            else running.batch[i].done->send(std::unexpected(from_db(r.error())));
        }
        running.batch.clear();
        // Kept for the next pipeline only while no other task waits for a connection:
        // else it goes back, to the first in line, and this task takes its turn.
        if (self->pool_->waiting() > 0) conn.reset();
    }
}

size_t Reads::pipelines() const { return pipelines_; }

} // namespace zerva::store::detail
