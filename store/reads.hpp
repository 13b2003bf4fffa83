#pragma once
// Lone reads of one thread go to the server together while that thread has one out. Each
// on its own would take a connection, or wait in line for one, and cost the thread a
// wake-up and the server a round trip; instead, the reads that come while one of the
// thread's runs wait for it, and go on its connection in one pipeline once it has
// answered, and those that come while that pipeline runs in the next. Only a read that
// finds no connection free waits in line, once for all that join it. Inside the store
// only.

#include <atomic>
#include <memory>
#include <optional>
#include <string_view>

#include "core/context_lines.hpp"
#include "core/oneshot.hpp"
#include "store/pg/db.hpp"

namespace zerva::store::detail {

class Pool;

class Reads : public std::enable_shared_from_this<Reads> {
public:
    // The most statements one pipeline carries.
    static constexpr size_t kBatch = 64;

    explicit Reads(std::shared_ptr<Pool> pool);
    ~Reads();

    // The rows of one statement outside any transaction. `sql` is a constant of the
    // program: it is kept, not copied, until the statement has answered. With `held`,
    // a connection the statement ran on alone stays lent there.
    Task<RepoResult<Rows>> read(std::string_view sql, Params params, std::optional<PooledConnection>* held = nullptr);

    // Pipelines sent so far (for tests).
    size_t pipelines() const;

private:
    struct Pending {
        std::string_view sql;
        Params params;
        std::shared_ptr<core::Oneshot<RepoResult<Rows>>> done;
    };
    class Running;
    class Opened;
    static Task<void> run(std::shared_ptr<Reads> self, Running running, std::optional<PooledConnection> conn);

    std::shared_ptr<Pool> pool_;
    // The reads of each thread that wait for its next pipeline, there while a task runs
    // the thread's pipelines.
    core::ContextLines<Pending> lines_;
    std::atomic<size_t> pipelines_ = 0;
};

} // namespace zerva::store::detail
