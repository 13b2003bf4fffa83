/*
 * Brings a database up to the given list of migrations and opens a store on the result. migrate
 * works in one transaction: it takes a lock, makes the schema if it is named and missing, reads
 * the highest recorded version, then runs the migrations above it in list order and records them.
 * An error at any step returns before the commit. open_store connects first, then migrates, then
 * optionally probes for one more table, and closes the store if a step after connecting fails.
 */
#include "store/migrate.hpp"

#include "store/pg/config.hpp"

namespace zerva::store {

namespace {

// Only the text of `e` survives, as the cause under `context`; whatever kind it had, the result is
// Internal.
RepoError with_context(std::string context, const RepoError& e) {
    return RepoError::internal(core::Error(std::move(context), core::Error(e.text())));
}

} // namespace

Task<RepoResult<void>> migrate(const Store& store, std::span<const Migration> migrations) {
    const std::string ctx = "store: migrate";
    auto conn = co_await store.client();
    if (!conn) co_return std::unexpected(with_context(ctx, conn.error()));
    auto tx = co_await begin(*conn);
    if (!tx) co_return std::unexpected(with_context(ctx, tx.error()));

    // Must come before the checks below: a second process starting at the same moment waits here
    // instead of running the same SQL alongside. Postgres drops the lock when the transaction
    // ends, so no return path has to unlock.
    if (auto r = co_await db_execute(*tx, "SELECT pg_advisory_xact_lock($1::int, 0)", {int32_t{6497}}); !r)
        co_return std::unexpected(with_context(ctx, r.error()));

    if (const std::string& schema = store.schema(); !schema.empty()) {
        auto exists = co_await db_query_one(*tx, "SELECT EXISTS (SELECT 1 FROM pg_namespace WHERE nspname = $1)", {schema});
        if (!exists) co_return std::unexpected(with_context(ctx, exists.error()));
        auto present = exists->get<bool>(0);
        if (!present) co_return std::unexpected(with_context(ctx, from_db(present.error())));
        if (!*present) {
            // The name was checked before any connection: lower-case letters, digits and '_'.
            if (auto r = co_await db_batch(*tx, "CREATE SCHEMA \"" + schema + "\""); !r)
                co_return std::unexpected(with_context("store: make schema " + schema, r.error()));
        }
    }

    if (auto r = co_await db_batch(*tx,
                                   "CREATE TABLE IF NOT EXISTS zerva_migrations (\n"
                                   "    version int PRIMARY KEY,\n"
                                   "    name text NOT NULL,\n"
                                   "    applied_at timestamptz NOT NULL DEFAULT now()\n"
                                   ")");
        !r)
        co_return std::unexpected(with_context(ctx, r.error()));

    // An empty table gives 0, so migration numbers have to start at 1 to run.
    auto max_row = co_await db_query_one(*tx, "SELECT coalesce(max(version), 0) FROM zerva_migrations");
    if (!max_row) co_return std::unexpected(with_context(ctx, max_row.error()));
    auto recorded = max_row->get<int32_t>(0);
    if (!recorded) co_return std::unexpected(with_context(ctx, from_db(recorded.error())));

    bool applied = false;
    for (const Migration& m : migrations) {
        auto underscore = m.name.find('_');
        auto version = underscore == std::string_view::npos ? std::expected<int64_t, std::string>(std::unexpected("")) : parse_int_setting(m.name.substr(0, underscore), 32);
        if (!version)
            co_return std::unexpected(
                RepoError::internal("store: migration " + std::string(m.name) + " is not named NNN_name.sql"));
        // Compared with the highest version found at the start, not with the set of recorded ones.
        // With 3 recorded, 4 and 5 run; a 4 added once 5 is recorded is skipped.
        if (*version <= *recorded) continue;
        const std::string mctx = "store: migration " + std::string(m.name);
        if (auto r = co_await db_batch(*tx, m.sql); !r) co_return std::unexpected(with_context(mctx, r.error()));
        // Same transaction as the migration's SQL, so a version is recorded only together with its
        // changes. Two pending migrations with one number fail here on the primary key.
        if (auto r = co_await db_execute(*tx, "INSERT INTO zerva_migrations (version, name) VALUES ($1, $2)",
                                         {static_cast<int32_t>(*version), m.name});
            !r)
            co_return std::unexpected(with_context(mctx, r.error()));
        applied = true;
    }

    // A new install would otherwise plan with guessed sizes until autovacuum's first pass,
    // and an upgraded one without statistics for the new indexes. The tables of the first
    // migration exist whenever any migration has run.
    if (applied) {
        // Unlike VACUUM, ANALYZE may run inside a transaction; a failure here gives up the
        // migrations as well.
        if (auto r = co_await db_batch(*tx, "ANALYZE repos, refs, changesets, file_changes, objects"); !r)
            co_return std::unexpected(with_context(ctx, r.error()));
    }

    if (auto r = co_await tx->commit(); !r) co_return std::unexpected(with_context(ctx, r.error()));
    co_return RepoResult<void>{};
}

Task<RepoResult<std::shared_ptr<Store>>> open_store(std::string_view database, std::string_view schema,
                                                    std::shared_ptr<const objects::ObjectStore> objects,
                                                    bool check_blob_refs) {
    auto connected = Store::connect(database, schema, std::move(objects));
    if (!connected) co_return std::unexpected(std::move(connected.error()));
    auto store = std::make_shared<Store>(std::move(*connected));
    if (auto r = co_await migrate(*store); !r) {
        store->close();
        co_return std::unexpected(std::move(r.error()));
    }
    // By now migrate has committed, so a failure below leaves the migrated tables in place.
    if (check_blob_refs) {
        auto conn = co_await store->client();
        if (!conn) {
            store->close();
            co_return std::unexpected(std::move(conn.error()));
        }
        // LIMIT 0 fetches no rows; the query is run for its error, which Postgres raises when the
        // table is missing or may not be read.
        auto r = co_await db_query(*conn, "SELECT 1 FROM public.zerva_blob_refs LIMIT 0");
        if (!r) {
            store->close();
            co_return std::unexpected(RepoError::internal(
                "store: Pelm storage needs pelm-web's table public.zerva_blob_refs in this database: " + r.error().text()));
        }
    }
    co_return store;
}

} // namespace zerva::store
