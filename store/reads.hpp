#pragma once
// Lone reads that find every connection of the pool out. Each would wait in line for a
// connection of its own and cost its thread a wake-up and a round trip to the server;
// instead, those of one thread go to the server together, pipelined on one connection
// that a task of that thread waits for once, or holds already, and the thread's reads
// that come while that runs go in its next pipeline. Inside the store only.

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
    static Task<void> run(std::shared_ptr<Reads> self, Running running);

    std::shared_ptr<Pool> pool_;
    // The reads of each thread that wait for its next pipeline, there while a task runs
    // the thread's pipelines.
    core::ContextLines<Pending> lines_;
    std::atomic<size_t> pipelines_ = 0;
};

} // namespace zerva::store::detail
