/*
 * Finds, lists, creates and deletes repos with fixed SQL statements, decoding the rows by column
 * position. Lookups and creation borrow a connection, or use the caller's, while the plain
 * listings go through the store's shared reads. Deletion is the one operation with several stages:
 * a locked transaction removes the rows, then a lookup on the same connection finds objects nobody
 * lists, and last the object store is asked to remove them. Once the transaction has committed,
 * failures are reported inside the result and no longer as an error.
 */
#include "store/repos.hpp"

#include <chrono>
#include <utility>

#include "core/clock.hpp"
#include "objects/object_store.hpp"
#include "store/column.hpp"
#include "store/queries.hpp"

namespace zerva::store {

namespace {

// PostgreSQL's SQLSTATE for a broken unique constraint.
constexpr std::string_view kUniqueViolation = "23505";

constexpr std::string_view kFindRepo = "SELECT id, workspace, name, created_by, created_at FROM repos\n"
                                       "\t\tWHERE workspace = $1 AND name = $2";

// The left join keeps the repo's row when it doesn't list the object, with a NULL size. No row
// therefore means no repo, and a NULL size means no such object.
constexpr std::string_view kFindRepoObject =
    "SELECT r.id, r.workspace, r.name, r.created_by, r.created_at, o.size FROM repos r\n"
    "\t\tLEFT JOIN objects o ON o.repo_id = r.id AND o.sha256 = $3\n"
    "\t\tWHERE r.workspace = $1 AND r.name = $2";

// The keys go as three arrays of one length; a key whose repo is missing has no row.
constexpr std::string_view kFindRepoObjects =
    "SELECT k.i, r.id, r.workspace, r.name, r.created_by, r.created_at, o.size\n"
    "\t\tFROM unnest($1::text[], $2::text[], $3::text[]) WITH ORDINALITY AS k (workspace, name, sha256, i)\n"
    "\t\tJOIN repos r ON r.workspace = k.workspace AND r.name = k.name\n"
    "\t\tLEFT JOIN objects o ON o.repo_id = r.id AND o.sha256 = k.sha256";

// The test on the ref's name belongs in the join condition: in the WHERE clause it would drop
// every repo that has no such ref yet.
constexpr std::string_view kListRepos = "SELECT r.name, f.target, r.updated_at FROM repos r\n"
                                        "\t\tLEFT JOIN refs f ON f.repo_id = r.id AND f.name = $2\n"
                                        "\t\tWHERE r.workspace = $1 ORDER BY r.name";

constexpr std::string_view kInsertRepo = "INSERT INTO repos (workspace, name, created_by) VALUES ($1, $2, $3)\n"
                                         "\t\tRETURNING id, created_at";

constexpr std::string_view kRepoRefs = "SELECT name, target, version FROM refs WHERE repo_id = $1 ORDER BY name";

constexpr std::string_view kRepoObjects = "SELECT sha256 FROM objects WHERE repo_id = $1";
constexpr std::string_view kDeleteRepo = "DELETE FROM repos WHERE id = $1";
// The cast through text makes the server take the parameter as text before it becomes a uuid. A
// workspace that is not a uuid makes the statement fail, and the deletion with it. The table is
// named with its schema, so the search path has no say in which one is used.
constexpr std::string_view kDeleteBlobRefs =
    "DELETE FROM public.zerva_blob_refs WHERE project_id = $1::text::uuid AND repo = $2";
// The search covers object rows of all repos, so one listing anywhere keeps an object. It must run
// after the repo's own rows are gone, or those would still count as listings.
constexpr std::string_view kOrphans = "SELECT s.sha256 FROM unnest($1::text[]) AS s (sha256)\n"
                                      "\t\tWHERE NOT EXISTS (SELECT 1 FROM objects o WHERE o.sha256 = s.sha256)";

// One unreadable row fails the whole list, so a deletion never works from a partial one.
RepoResult<std::vector<std::string>> texts(const Rows& rows) {
    std::vector<std::string> out;
    out.reserve(rows.size());
    for (auto row : rows) out.push_back(TRY(column<std::string>(row, 0)));
    return out;
}

// Removes the objects of `orphans` last written before `cutoff`; stops at the first
// failure.
Task<RepoResult<void>> remove_orphans(const objects::ObjectStore& objects, std::string_view workspace,
                                      const std::vector<std::string>& orphans, objects::WallTime cutoff) {
    for (const auto& id : orphans) {
        // The cutoff goes with each request, so age is judged for the object at removal and not
        // from the list made earlier.
        auto removed = co_await objects.delete_older_than(workspace, id, cutoff);
        if (!removed) co_return std::unexpected(RepoError::internal("remove object " + id + ": " + removed.error().text()));
    }
    co_return RepoResult<void>{};
}

} // namespace

Task<RepoResult<std::optional<Repo>>> find_repo(const Store& store, std::string_view workspace, std::string_view name) {
    CO_TRY(auto conn, co_await store.client());
    // `conn` lives in this coroutine's frame, so the reference given to the inner call holds until
    // that call has finished.
    co_return co_await find_repo(conn, workspace, name);
}

Task<RepoResult<std::optional<Repo>>> find_repo(Client& client, std::string_view workspace, std::string_view name) {
    CO_TRY(auto row, co_await db_query_opt(client, kFindRepo, {workspace, name}));
    if (!row) co_return std::nullopt;
    CO_TRY(auto repo, repo_from_row(*row));
    co_return std::optional<Repo>(std::move(repo));
}

Task<RepoResult<std::optional<RepoObject>>> find_repo_object(const Store& store, std::string_view workspace,
                                                             std::string_view name, std::string_view sha256) {
    CO_TRY(auto conn, co_await store.client());
    CO_TRY(auto row, co_await db_query_opt(conn, kFindRepoObject, {workspace, name, sha256}));
    if (!row) co_return std::nullopt;
    CO_TRY(auto repo, repo_from_row(*row));
    // Columns 0 to 4 are the repo, so the size comes at 5.
    CO_TRY(auto size, column<std::optional<int64_t>>(*row, 5));
    co_return std::optional<RepoObject>(RepoObject{std::move(repo), size});
}

Task<RepoResult<std::vector<std::optional<RepoObject>>>> find_repo_objects(const Store& store,
                                                                         const std::vector<RepoObjectKey>& keys) {
    // Every slot starts as none, and only keys that get a row are filled in; a key whose repo is
    // missing needs no further handling.
    std::vector<std::optional<RepoObject>> out(keys.size());
    // Without keys there is no need to take a connection.
    if (keys.empty()) co_return out;
    // Position n in all three lists belongs to key n, so they must be filled together and in the
    // same order.
    std::vector<std::string> workspaces, names, shas;
    workspaces.reserve(keys.size());
    names.reserve(keys.size());
    shas.reserve(keys.size());
    for (const auto& k : keys) {
        workspaces.push_back(k.workspace);
        names.push_back(k.name);
        shas.push_back(k.sha256);
    }
    const Param workspace_list = Param::text_array(workspaces), name_list = Param::text_array(names),
                sha_list = Param::text_array(shas);
    // Declared outside the block so that the connection goes back to the pool before the rows are
    // decoded.
    Rows rows;
    {
        CO_TRY(auto conn, co_await store.client());
        CO_TRY(rows, co_await db_query(conn, kFindRepoObjects, {workspace_list, name_list, sha_list}));
    }
    for (auto row : rows) {
        CO_TRY(auto i, column<int64_t>(row, 0));
        // WITH ORDINALITY counts from 1, so the third key answers as 3 and goes to `out[2]`. The
        // check keeps that index inside `out`. Rows may arrive in any order, and a key given twice
        // has two positions and fills both slots.
        if (i < 1 || static_cast<uint64_t>(i) > keys.size())
            co_return std::unexpected(RepoError::internal("store: a repo lookup answered for key " + std::to_string(i)));
        CO_TRY(auto repo, repo_from_row(row, 1));
        CO_TRY(auto size, column<std::optional<int64_t>>(row, 6));
        out[static_cast<size_t>(i - 1)] = RepoObject{std::move(repo), size};
    }
    co_return out;
}

Task<RepoResult<std::vector<RepoSummary>>> list_repos(const Store& store, std::string_view workspace) {
    CO_TRY(auto rows, co_await store.read(kListRepos, {workspace, "main"}));
    std::vector<RepoSummary> out;
    out.reserve(rows.size());
    for (auto row : rows) {
        RepoSummary r;
        CO_TRY(r.name, column<std::string>(row, 0));
        // NULL comes from the left join and means that the repo has no main yet.
        CO_TRY(r.head, column<std::optional<std::string>>(row, 1));
        CO_TRY(auto updated, column<Timestamp>(row, 2));
        r.updated_at = to_utc(updated);
        out.push_back(std::move(r));
    }
    co_return out;
}

Task<RepoResult<Repo>> create_repo(const Store& store, std::string_view workspace, std::string_view name,
                                   std::string_view created_by) {
    CO_TRY(auto conn, co_await store.client());
    // pg_query is used here because its error still carries the SQLSTATE, which has to be looked
    // at before from_db converts the error.
    auto inserted = co_await pg_query(conn, kInsertRepo, {workspace, name, created_by});
    if (!inserted) {
        // The unique key on (workspace, name) decides between simultaneous creations.
        if (inserted.error().sqlstate == kUniqueViolation)
            co_return core::refuse(core::ErrorKind::Exists, "repo " + std::string(name) + " already exists");
        co_return std::unexpected(from_db(inserted.error()));
    }
    if (inserted->size() != 1)
        co_return std::unexpected(
            RepoError::internal("store: the repo insert gave " + std::to_string(inserted->size()) + " rows"));
    auto row = (*inserted)[0];

    // Only the id and the creation time come from the database; the other fields are the values
    // just inserted.
    Repo repo;
    CO_TRY(repo.id, column<int64_t>(row, 0));
    CO_TRY(auto created_at, column<Timestamp>(row, 1));
    repo.created_at = to_utc(created_at);
    repo.workspace = std::string(workspace);
    repo.name = std::string(name);
    repo.created_by = std::string(created_by);
    co_return repo;
}

Task<RepoResult<std::vector<VersionedRef>>> list_refs(const Store& store, const Repo& repo) {
    CO_TRY(auto rows, co_await store.read(kRepoRefs, {repo.id}));
    std::vector<VersionedRef> out;
    out.reserve(rows.size());
    for (auto row : rows) {
        CO_TRY(auto ref, ref_from_row(row));
        out.push_back(std::move(ref));
    }
    co_return out;
}

Task<RepoResult<RepoDeletion>> delete_repo(const Store& store, const Repo& repo) {
    // The grace is counted from before any database work: an object put while this
    // call waited for the repo's lock is younger than the cutoff and stays.
    const auto start = core::steady_clock()->wall_now();

    // Kept outside the block because it is read after the connection has gone back. A failed
    // lookup is stored here rather than returned, since the repo is already deleted by then.
    RepoResult<Rows> orphan_rows = Rows{};
    bool keeps = false;
    {
        CO_TRY(auto conn, co_await store.client());
        keeps = store.objects()->keeps_blob_keys();

        std::vector<std::string> listed;
        {
            CO_TRY(auto tx, co_await begin(conn));
            CO_TRYV(co_await lock_repo(tx, repo.id));
            // The list has to be read before the repo's row is deleted, because its object rows go
            // with it. The lock taken first covers both steps.
            CO_TRY(auto rows, co_await db_query(tx, kRepoObjects, {repo.id}));
            CO_TRY(listed, texts(rows));
            CO_TRYV(co_await db_execute(tx, kDeleteRepo, {repo.id}));
            if (keeps) {
                // This lock is taken second, after the repo's. Code that needs both must keep that
                // order, or two transactions could each wait for the other.
                CO_TRYV(co_await lock_blob_refs(tx, repo.workspace));
                CO_TRYV(co_await db_execute(tx, kDeleteBlobRefs, {repo.workspace, repo.name}));
            }
            CO_TRYV(co_await tx.commit());
        }

        // From here on the repo is deleted, whatever happens to its objects.
        if (!keeps) {
            Params params{Param::text_array(listed)};
            orphan_rows = co_await db_query(conn, kOrphans, std::move(params));
        }
    } // the connection goes back to the pool before the object store is asked

    RepoDeletion done;
    // A store that keeps blob keys had its references removed in the transaction, so no object is
    // removed here.
    if (keeps) co_return done;
    // A failed lookup and an unreadable row end up in the same error, and either one means that no
    // removal is tried.
    auto orphans = orphan_rows ? texts(*orphan_rows) : std::unexpected(std::move(orphan_rows).error());
    if (!orphans) {
        done.cleanup_failure = std::move(orphans).error();
        co_return done;
    }
    // With a grace of one hour and a call begun at 12:00, only objects last written before 11:00
    // would be removed.
    auto removed = co_await remove_orphans(*store.objects(), repo.workspace, *orphans, start - Store::orphan_grace());
    if (!removed) done.cleanup_failure = std::move(removed).error();
    co_return done;
}

} // namespace zerva::store
