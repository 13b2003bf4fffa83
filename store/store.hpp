#pragma once
// The repository store's handle: the PostgreSQL connection pool, the shared object store
// and the cache of loaded trees. Made once at start-up and shared by every task; all of
// its operations may be used from any thread.

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/lru_map.hpp"
#include "core/repo_error.hpp"
#include "core/runtime.hpp"
#include "store/changeset.hpp"
#include "store/pg/db.hpp"
#include "store/pg/config.hpp"

namespace zerva::objects {
class ObjectStore;
}

namespace zerva::store {

// The heap a loaded tree holds: its entries and the path and id texts too long to sit
// inside them.
size_t tree_bytes(const Tree& tree);

// Loaded trees by tree id. Trees never change, so entries are never invalidated. At most
// 64 trees and 8 MiB of them are kept (a count alone lets the cache grow with the trees
// it holds), and inserting past either bound removes the ones used longest ago: a repo's
// next commit reads the tree its last commit wrote, which must not be the one to go. A
// single tree larger than the byte bound is kept alone, so that next commit still finds it.
class TreeCache {
public:
    static constexpr size_t kCapacity = 64;
    static constexpr size_t kBytes = size_t{8} << 20;

    SharedTree get(std::string_view id) const;
    void insert(std::string id, SharedTree tree);
    size_t size() const;
    size_t bytes() const; // the sum of tree_bytes over what is kept

private:
    struct Entry {
        SharedTree tree;
        size_t bytes = 0;
    };
    mutable std::mutex mutex_;
    // Trees by id; getting one makes it the most recent.
    mutable core::LruMap<std::string, Entry, core::TextHash, std::equal_to<>> trees_;
    size_t bytes_ = 0;
};

namespace detail {
class Pool;
class Reads;
struct PoolError;
} // namespace detail

class Store {
public:
    // Checks the schema name, reads the connection settings and builds the pool; opens
    // no connection. Failures are Internal errors with texts beginning "store: ".
    // `resolver` looks up the database hosts' names; none: the system resolver. `clock`
    // times the connection attempts (connect_timeout) and dates what is written without a
    // time of its own; none: the steady clock.
    static RepoResult<Store> connect(std::string_view database, std::string_view schema,
                                     std::shared_ptr<const objects::ObjectStore> objects,
                                     std::shared_ptr<const core::Resolver> resolver = nullptr,
                                     std::shared_ptr<core::Clock> clock = nullptr);

    Store(Store&&) noexcept;
    Store& operator=(Store&&) noexcept;
    ~Store();

    // A pooled connection: an idle one, or a new one while fewer than pool_max_conns are
    // out, else waits (first come, first served). A failed connection attempt gives the
    // database client's own text; a closed pool "store: Pool has been closed". Never ask
    // for a second connection while holding one.
    Task<RepoResult<PooledConnection>> client() const;
    // The rows of one statement that reads, outside any transaction, on a pooled
    // connection. The reads of a thread that come while one of its reads runs wait for
    // it and then go to the server together, in one pipeline on its connection (and
    // those that come while that runs, in the next). `sql` is a constant of the
    // program. As with client(), never while holding a connection.
    Task<RepoResult<Rows>> read(std::string_view sql, Params params = {}) const;
    // As read(); when the statement ran alone on a connection, that connection stays
    // lent to `held`, for the statements the caller may have to run after it in the
    // same turn.
    Task<RepoResult<Rows>> read(std::string_view sql, Params params, std::optional<PooledConnection>& held) const;
    // Closes the pool: idle connections at once, lent ones when they come back; waiting
    // and later client() calls fail.
    void close() const;

    const std::string& schema() const { return schema_; }
    // How old an object must be before a repo deletion may remove it.
    static constexpr std::chrono::seconds orphan_grace() { return std::chrono::seconds(900); }
    const std::shared_ptr<const objects::ObjectStore>& objects() const { return objects_; }

    TreeCache& tree_cache() const { return *tree_cache_; }
    SharedTree cached_tree(std::string_view id) const { return tree_cache_->get(id); }
    void remember_tree(std::string id, SharedTree tree) const { tree_cache_->insert(std::move(id), std::move(tree)); }

    const PgConfig& pg_config() const;
    // The clock given to connect, or the steady clock.
    const core::Clock& clock() const;
    // Connections idle in the pool (for tests).
    size_t idle_connections() const;
    // Pipelines of reads sent so far (for tests).
    size_t read_pipelines() const;

private:
    Store() = default;
    std::string schema_;
    std::shared_ptr<detail::Pool> pool_;
    std::shared_ptr<detail::Reads> reads_;
    std::shared_ptr<const objects::ObjectStore> objects_;
    std::unique_ptr<TreeCache> tree_cache_;
};

// Whether a schema name is acceptable: 1 to 63 bytes of lower-case letters, digits and
// '_', not starting with a digit or "pg_".
bool is_schema_name(std::string_view name);

// The store error of a failure to lend a connection: the database client's error
// unchanged, or "store: " and the pool's text.
RepoError from_pool(const detail::PoolError& e);

} // namespace zerva::store
