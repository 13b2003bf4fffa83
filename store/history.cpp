#include "store/history.hpp"

#include <algorithm>

#include "core/jsontext.hpp"
#include "core/quote.hpp"
#include "store/column.hpp"
#include "store/queries.hpp"
#include "store/refs.hpp"

namespace zerva::store {

namespace {

// The walk newest first and the seq lookup are functions made by the migrations, whose
// plans no statistics can turn into a scan of the repo (at every step, for the walk).
constexpr std::string_view kSeqOf = "SELECT changeset_seq($1, $2)";

// The walk stops once it has the rows asked for; they come with their file counts. It
// gives them newest first already: the order is said here all the same. Below a bound it
// starts from the cut at the bound rather than from the start, so a page deep in the
// history costs about what the first page does.
constexpr std::string_view kHistory =
    "SELECT id, parents, tree, author_id, author_name, message, at, added, modified, deleted "
    "FROM history_walk_from($1, history_cut($1, $2, $3), 0, $3, $4, $5) ORDER BY seq DESC";

// The repo, its ref's target and the walk from that target, as kFindRepo, the ref's
// lookup and kHistory with no bound would give them: the walk's rows joined to the one
// repo row, or one row with no walk when the ref has no target.
constexpr std::string_view kRefHistory =
    "SELECT r.id, r.workspace, r.name, r.created_by, r.created_at, f.target, "
    "h.id, h.parents, h.tree, h.author_id, h.author_name, h.message, h.at, h.added, h.modified, h.deleted "
    "FROM repos r LEFT JOIN refs f ON f.repo_id = r.id AND f.name = $3 "
    "LEFT JOIN LATERAL (SELECT * FROM history_walk_from(r.id, history_cut(r.id, f.target, 0), 0, 0, $4, $5)) h "
    "ON f.target <> '' WHERE r.workspace = $1 AND r.name = $2 ORDER BY h.seq DESC";

// With the ancestor's seq as both the floor and the bound, the walk stops below it and
// can return only the ancestor itself.
constexpr std::string_view kIsAncestor =
    "SELECT EXISTS (SELECT 1 FROM history_walk($1, $2, $3::bigint, $3::bigint + 1, '', 1))";

// An ancestor with no row of its own (named as a parent only, which the changeset writer
// never lets happen) has no seq to stop at: the parents of the whole history are looked at.
constexpr std::string_view kIsParentInHistory = "WITH RECURSIVE anc (id) AS (\n"
                                                "\t\tSELECT $2::text\n"
                                                "\tUNION\n"
                                                "\t\tSELECT unnest(c.parents) FROM changesets c JOIN anc ON c.repo_id = $1 "
                                                "AND c.id = anc.id\n"
                                                "\t) SELECT EXISTS (SELECT 1 FROM anc WHERE id = $3)";

constexpr std::string_view kFileChanges = "SELECT path, status, blob, previous_blob FROM file_changes\n"
                                          "\t\tWHERE repo_id = $1 AND changeset = $2 ORDER BY path";

// The size comes from the repo's list of objects, where every blob a row sets is listed.
constexpr std::string_view kRecordedChanges =
    "SELECT f.changeset, f.path, f.status, f.blob, f.previous_blob, f.executable, o.size\n"
    "\t\tFROM file_changes f LEFT JOIN objects o ON o.repo_id = f.repo_id AND o.sha256 = f.blob AND o.kind = 'blob'\n"
    "\t\tWHERE f.repo_id = $1 AND f.changeset = ANY($2)";

// The seq of a changeset of the repo, none when the repo has no such changeset.
Task<RepoResult<std::optional<int64_t>>> seq_of(Client& conn, const Repo& repo, std::string_view id) {
    CO_TRY(auto row, co_await db_query_one(conn, kSeqOf, {repo.id, id}));
    co_return column<std::optional<int64_t>>(row, 0);
}

} // namespace

Task<RepoResult<void>> move_ref(const Store& store, const Repo& repo, std::string_view ref_name,
                                std::string_view expected_head, std::string_view new_target) {
    // This can create a ref, so it keeps to the same names as the changeset writer.
    if (!is_ref_name(ref_name))
        co_return core::refuse(core::ErrorKind::BadRequest, core::quote_text(ref_name) + " is not a ref name");

    CO_TRY(auto conn, co_await store.client());
    CO_TRY(auto tx, co_await begin(conn));
    CO_TRYV(co_await lock_repo(tx, repo.id));
    CO_TRY(auto current, co_await read_ref(tx, repo, ref_name));
    if (current.target != expected_head)
        co_return std::unexpected(RepoError::stale(std::string(ref_name), std::move(current.target)));
    if (current.target.empty()) {
        CO_TRYV(co_await ref_exists(tx, repo, ref_name));
    }
    CO_TRYV(co_await cas_ref(tx, repo, ref_name, expected_head, new_target, current.version));
    CO_TRYV(co_await tx.commit());
    co_return RepoResult<void>{};
}

Task<RepoResult<bool>> is_ancestor(const Store& store, const Repo& repo, std::string_view ancestor,
                                   std::string_view descendant) {
    CO_TRY(auto conn, co_await store.client());
    CO_TRY(auto seq, co_await seq_of(conn, repo, ancestor));
    if (!seq) {
        CO_TRY(auto row, co_await db_query_one(conn, kIsParentInHistory, {repo.id, descendant, ancestor}));
        co_return column<bool>(row, 0);
    }
    CO_TRY(auto row, co_await db_query_one(conn, kIsAncestor, {repo.id, descendant, *seq}));
    co_return column<bool>(row, 0);
}

Task<RepoResult<HistoryPage>> history_page(const Store& store, const Repo& repo, const HistoryQuery& q) {
    CO_TRY(auto conn, co_await store.client());
    co_return co_await history_page(conn, repo, q);
}

Task<RepoResult<HistoryPage>> history_page(Client& conn, const Repo& repo, const HistoryQuery& q) {
    // 0 is no bound: seq is an identity column and starts at 1.
    int64_t bound = 0;
    if (!q.before.empty()) {
        CO_TRY(auto seq, co_await seq_of(conn, repo, q.before));
        if (!seq)
            co_return core::refuse(core::ErrorKind::NotFound,
                                   "no changeset " + core::short_id(q.before) + " in " + repo.name);
        bound = *seq;
    }

    // One row more than the page holds tells whether another page follows.
    CO_TRY(auto rows, co_await db_query(conn, kHistory, {repo.id, q.start, bound, q.path, q.limit + 1}));
    HistoryPage page;
    const std::size_t keep = std::min(rows.size(), static_cast<std::size_t>(q.limit));
    page.entries.reserve(keep);
    for (std::size_t i = 0; i < keep; ++i) {
        CO_TRY(auto cs, changeset_from_row(rows[i], 0, repo.name));
        HistoryEntry entry{std::move(cs), {}};
        CO_TRY(entry.changes.added, column<int64_t>(rows[i], 7));
        CO_TRY(entry.changes.modified, column<int64_t>(rows[i], 8));
        CO_TRY(entry.changes.deleted, column<int64_t>(rows[i], 9));
        page.entries.push_back(std::move(entry));
    }
    if (rows.size() > keep && keep > 0) page.next = page.entries.back().changeset.id;
    co_return page;
}

Task<RepoResult<std::optional<RefHistory>>> ref_history_page(const Store& store, std::string_view workspace,
                                                             std::string_view repo, std::string_view ref,
                                                             std::string_view path, int64_t limit,
                                                             std::optional<PooledConnection>& held) {
    // One row more than the page holds tells whether another page follows.
    CO_TRY(auto rows, co_await store.read(kRefHistory, {workspace, repo, ref, path, limit + 1}, held));
    if (rows.size() == 0) co_return std::nullopt;
    CO_TRY(auto target, column<std::optional<std::string>>(rows[0], 5));
    if (!target || target->empty()) co_return std::nullopt;
    RefHistory out;
    CO_TRY(out.repo, repo_from_row(rows[0]));
    CO_TRY(auto first, column<std::optional<std::string>>(rows[0], 6));
    const std::size_t found = first ? rows.size() : 0; // no walk: one row of the repo alone
    const std::size_t keep = std::min(found, static_cast<std::size_t>(limit));
    HistoryPage& page = out.page;
    page.entries.reserve(keep);
    for (std::size_t i = 0; i < keep; ++i) {
        CO_TRY(auto cs, changeset_from_row(rows[i], 6, out.repo.name));
        HistoryEntry entry{std::move(cs), {}};
        CO_TRY(entry.changes.added, column<int64_t>(rows[i], 13));
        CO_TRY(entry.changes.modified, column<int64_t>(rows[i], 14));
        CO_TRY(entry.changes.deleted, column<int64_t>(rows[i], 15));
        page.entries.push_back(std::move(entry));
    }
    if (found > keep && keep > 0) page.next = page.entries.back().changeset.id;
    co_return out;
}

Task<RepoResult<std::vector<core::FileChange>>> changeset_file_changes(const Store& store, const Repo& repo,
                                                                       std::string_view id) {
    CO_TRY(auto conn, co_await store.client());
    CO_TRY(auto rows, co_await db_query(conn, kFileChanges, {repo.id, id}));
    std::vector<core::FileChange> out;
    out.reserve(rows.size());
    for (Row row : rows) {
        core::FileChange change;
        CO_TRY(change.path, column<std::string>(row, 0));
        CO_TRY(change.status, column<std::string>(row, 1));
        CO_TRY(change.blob, column<std::optional<std::string>>(row, 2));
        CO_TRY(change.previous_blob, column<std::optional<std::string>>(row, 3));
        out.push_back(std::move(change));
    }
    co_return out;
}

Task<RepoResult<std::unordered_map<std::string, std::vector<RecordedChange>>>> recorded_changes(
    const Store& store, const Repo& repo, const std::vector<std::string>& ids) {
    std::unordered_map<std::string, std::vector<RecordedChange>> out;
    if (ids.empty()) co_return out;
    CO_TRY(auto conn, co_await store.client());
    CO_TRY(auto rows, co_await db_query(conn, kRecordedChanges, {repo.id, Param::text_array(ids)}));
    for (Row row : rows) {
        CO_TRY(auto changeset, column<std::string>(row, 0));
        RecordedChange recorded;
        CO_TRY(recorded.change.path, column<std::string>(row, 1));
        CO_TRY(recorded.change.status, column<std::string>(row, 2));
        CO_TRY(recorded.change.blob, column<std::optional<std::string>>(row, 3));
        CO_TRY(recorded.change.previous_blob, column<std::optional<std::string>>(row, 4));
        CO_TRY(recorded.executable, column<std::optional<bool>>(row, 5));
        CO_TRY(recorded.size, column<std::optional<int64_t>>(row, 6));
        out[std::move(changeset)].push_back(std::move(recorded));
    }
    for (auto& [id, changes] : out)
        std::sort(changes.begin(), changes.end(), [](const RecordedChange& a, const RecordedChange& b) {
            return core::path_less(a.change.path, b.change.path);
        });
    co_return out;
}

} // namespace zerva::store
