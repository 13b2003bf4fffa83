/*
 * Sets up a store from its connection settings and passes statements to the connection pool and
 * the shared reads, and also holds the tree cache and the schema name rule. Connecting checks the
 * settings before it builds the pool, and the shared reads are then built on that same pool. The
 * cache keeps its entries and their byte total under one mutex, so the two change together.
 */
#include "store/store.hpp"

#include <utility>
#include <vector>

#include "core/clock.hpp"
#include "core/quote.hpp"
#include "store/pg/conn.hpp"
#include "store/reads.hpp"

namespace zerva::store {

SharedTree TreeCache::get(std::string_view id) const {
    std::lock_guard lock(mutex_);
    // A tree stored as null reads the same as a miss.
    const Entry* found = trees_.use(id);
    return found ? found->tree : nullptr;
}

void TreeCache::insert(std::string id, SharedTree tree) {
    const size_t bytes = tree ? tree_bytes(*tree) : 0;
    // Locals are destroyed in reverse order, so declaring this before the lock lets the mutex go
    // before any large tree is freed.
    std::vector<SharedTree> dropped; // released after the lock
    std::lock_guard lock(mutex_);
    auto [entry, added] = trees_.touch(std::move(id));
    if (!added) dropped.push_back(std::move(entry.tree));
    // Replacing a 300-byte tree with one of 500 takes a total of 1000 to 1200. The old size must
    // be used before the entry is overwritten.
    bytes_ = bytes_ - entry.bytes + bytes;
    entry = Entry{std::move(tree), bytes};
    // The last entry is never evicted, so a tree larger than the whole byte limit is still cached,
    // alone.
    while (trees_.size() > 1 && (trees_.size() > kCapacity || bytes_ > kBytes)) {
        Entry oldest = *trees_.pop_oldest();
        bytes_ -= oldest.bytes;
        dropped.push_back(std::move(oldest.tree));
    }
}

size_t TreeCache::size() const {
    std::lock_guard lock(mutex_);
    return trees_.size();
}

size_t TreeCache::bytes() const {
    std::lock_guard lock(mutex_);
    return bytes_;
}

size_t tree_bytes(const Tree& tree) {
    // A text short enough for the string's own buffer costs nothing beyond the entry.
    static const size_t inline_capacity = std::string().capacity();
    // The extra byte is the terminator: a string with a heap capacity of 30 counts as 31.
    auto heap = [](const std::string& s) { return s.capacity() > inline_capacity ? s.capacity() + 1 : 0; };
    size_t bytes = sizeof(Tree) + tree.capacity() * sizeof(TreeEntry);
    for (const auto& e : tree) bytes += heap(e.path) + heap(e.blob);
    return bytes;
}

bool is_schema_name(std::string_view name) {
    // PostgreSQL cuts identifiers at 63 bytes and reserves the "pg_" prefix for its own schemas.
    if (name.empty() || name.size() > 63 || name.starts_with("pg_")) return false;
    if (!(name[0] == '_' || (name[0] >= 'a' && name[0] <= 'z'))) return false;
    for (char c : name)
        if (!(c == '_' || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
    return true;
}

RepoError from_pool(const detail::PoolError& e) {
    if (e.kind == detail::PoolError::Backend) return from_db(e.db);
    return RepoError::internal("store: " + e.text());
}

RepoResult<Store> Store::connect(std::string_view database, std::string_view schema,
                                 std::shared_ptr<const objects::ObjectStore> objects,
                                 std::shared_ptr<const core::Resolver> resolver,
                                 std::shared_ptr<core::Clock> clock) {
    // An empty schema skips the name rule and goes to the config parser as it is.
    if (!schema.empty() && !is_schema_name(schema))
        return std::unexpected(RepoError::internal(
            "store: " + core::quote_text(schema) + " is not a schema name (lowercase letters, digits and underscores)"));
    auto cfg = parse_pg_config(database, schema);
    if (!cfg) return std::unexpected(RepoError::internal("store: " + cfg.error().text()));
    // With TLS disabled the negotiation setting has no effect, so that combination is let through.
    if (cfg->ssl_negotiation == SslNegotiation::Direct && cfg->ssl_mode != SslMode::Disable)
        return std::unexpected(RepoError::internal(
            "store: sslnegotiation=direct is not supported: this build's PostgreSQL client (libpq 15) starts TLS "
            "only inside the PostgreSQL protocol; remove sslnegotiation from the connection settings"));
    cfg->resolver = std::move(resolver);
    cfg->clock = std::move(clock);
    Store s;
    s.schema_ = std::string(schema);
    s.pool_ = std::make_shared<detail::Pool>(std::move(*cfg));
    s.reads_ = std::make_shared<detail::Reads>(s.pool_);
    s.objects_ = std::move(objects);
    s.tree_cache_ = std::make_unique<TreeCache>();
    return s;
}

Store::Store(Store&&) noexcept = default;
Store& Store::operator=(Store&&) noexcept = default;
Store::~Store() = default;

Task<RepoResult<PooledConnection>> Store::client() const {
    auto r = co_await pool_->acquire();
    if (!r) co_return std::unexpected(from_pool(r.error()));
    co_return std::move(*r);
}

Task<RepoResult<Rows>> Store::read(std::string_view sql, Params params) const {
    co_return co_await reads_->read(sql, std::move(params));
}

Task<RepoResult<Rows>> Store::read(std::string_view sql, Params params, std::optional<PooledConnection>& held) const {
    // Passing the address of `held` lets the read leave its connection with the caller if it ran
    // alone.
    co_return co_await reads_->read(sql, std::move(params), &held);
}

void Store::close() const { pool_->close(); }

const PgConfig& Store::pg_config() const { return pool_->config(); }

const core::Clock& Store::clock() const {
    // A config without a clock falls back to the shared steady clock, so callers get a usable
    // reference either way.
    const auto& clock = pool_->config().clock;
    return clock ? *clock : *core::steady_clock();
}

size_t Store::idle_connections() const { return pool_->idle_count(); }

size_t Store::read_pipelines() const { return reads_->pipelines(); }

} // namespace zerva::store
