/*
 * Runs the short SQL statements behind the writers' locks and two small lookups. The locks are
 * PostgreSQL advisory locks tied to the caller's transaction, so they must be taken on the
 * transaction that does the writing. A lookup that finds no row is a normal answer, not an error.
 */
#include "store/queries.hpp"

#include "store/column.hpp"

namespace zerva::store {

// The remainder is computed in SQL and must stay equal to repo_lock_key. It makes a 64-bit id fit
// the int key.
Task<RepoResult<void>> lock_repo(Transaction& tx, int64_t repo_id) {
    CO_TRYV(co_await db_execute(tx, "SELECT pg_advisory_xact_lock($1::int, ($2::bigint % 2147483647)::int)",
                                {kRepoLockClass, repo_id}));
    co_return RepoResult<void>{};
}

// Uses the single 64-bit key form, which PostgreSQL keeps apart from the two-key form of
// lock_repo.
Task<RepoResult<void>> lock_blob_refs(Transaction& tx, std::string_view workspace) {
    CO_TRYV(co_await db_execute(tx, "SELECT pg_advisory_xact_lock(hashtextextended('skills:' || lower($1::text), 0))",
                                {workspace}));
    co_return RepoResult<void>{};
}

// The connection is a local, so it outlives the awaited query.
Task<RepoResult<std::string>> ref_target(const Store& store, const Repo& repo, std::string_view name) {
    CO_TRY(auto conn, co_await store.client());
    co_return co_await ref_target(conn, repo, name);
}

Task<RepoResult<std::string>> ref_target(Client& client, const Repo& repo, std::string_view name) {
    CO_TRY(auto row, co_await db_query_opt(client, "SELECT target FROM refs WHERE repo_id = $1 AND name = $2",
                                           {repo.id, name}));
    if (!row) co_return std::string();
    auto target = row->get<std::string>(0);
    if (!target) co_return std::unexpected(from_db(target.error()));
    co_return std::move(*target);
}

Task<RepoResult<std::optional<int64_t>>> listed_object_size(const Store& store, const Repo& repo,
                                                            std::string_view sha256) {
    CO_TRY(auto conn, co_await store.client());
    CO_TRY(auto row, co_await db_query_opt(conn, "SELECT size FROM objects WHERE repo_id = $1 AND sha256 = $2",
                                           {repo.id, sha256}));
    if (!row) co_return std::nullopt;
    CO_TRY(auto size, column<int64_t>(*row, 0));
    co_return std::optional<int64_t>(size);
}

} // namespace zerva::store
