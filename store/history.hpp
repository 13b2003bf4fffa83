#pragma once
// Moving a ref to a changeset that is already stored (a fast-forward, a ref set to a
// merge result), whether one changeset lies in another's history, pages of a repo's
// history, and what one changeset changed.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/tree.hpp"

#include "store/pg/db.hpp"
#include "store/records.hpp"
#include "store/store.hpp"

namespace zerva::store {

// Moves `ref_name` from `expected_head` (empty: the ref must not exist yet) to
// `new_target`, under the repo's lock and by compare-and-set, in a transaction of its
// own. The caller has stored `new_target`; that is not checked here. Moving a ref to the
// target it has still counts as a move (its version rises).
Task<RepoResult<void>> move_ref(const Store& store, const Repo& repo, std::string_view ref_name,
                                std::string_view expected_head, std::string_view new_target);

// True when `ancestor` is `descendant` itself or one of its ancestors in the repo. Equal
// ids are true even when no such changeset is stored.
Task<RepoResult<bool>> is_ancestor(const Store& store, const Repo& repo, std::string_view ancestor,
                                   std::string_view descendant);

// How many files a changeset added, modified and deleted.
struct FileCounts {
    int64_t added = 0;
    int64_t modified = 0;
    int64_t deleted = 0;
};

struct HistoryEntry {
    Changeset changeset;
    FileCounts changes;
};

// One page of history, newest first; `next` is the id to pass as `before` for the
// following page, none on the last page.
struct HistoryPage {
    std::vector<HistoryEntry> entries;
    std::optional<std::string> next;
};

// What to list: `start` and its ancestors; only those stored before the changeset that
// `before` names (empty: no bound); only those with a file change at `path` or anywhere
// under it as a folder (empty: every one); at most `limit` of them (1 or more).
struct HistoryQuery {
    std::string_view start;
    std::string_view before;
    std::string_view path;
    int64_t limit = 0;
};

// One page of the history that `q` asks for, newest stored first, each
// changeset with its file counts. The walk visits every ancestor once, through all
// parents. `before` need not be an ancestor of the start; one that names no changeset
// of the repo is Refused(NotFound) "no changeset {short id} in {repo}". Every other
// failure is Internal. Two statements at most, on one pooled connection.
Task<RepoResult<HistoryPage>> history_page(const Store& store, const Repo& repo, const HistoryQuery& q);
// The same on a connection the caller holds.
Task<RepoResult<HistoryPage>> history_page(Client& client, const Repo& repo, const HistoryQuery& q);

// The newest page of a ref's history (no `before` bound) with the repo and the ref's
// target, all read by one statement: a log page's three lookups cost one round trip.
// None when the workspace holds no such repo or the ref has no target; the caller then
// takes the lookups one by one, which tell which of them failed, on `held`: the
// connection the statement ran on, when it ran alone (Store::read).
struct RefHistory {
    Repo repo;
    HistoryPage page;
};
Task<RepoResult<std::optional<RefHistory>>> ref_history_page(const Store& store, std::string_view workspace,
                                                             std::string_view repo, std::string_view ref,
                                                             std::string_view path, int64_t limit,
                                                             std::optional<PooledConnection>& held);

// The file changes of one changeset of the repo, ordered by path; empty for an id the
// repo does not hold. Fails only with Internal.
Task<RepoResult<std::vector<core::FileChange>>> changeset_file_changes(const Store& store, const Repo& repo,
                                                                       std::string_view id);

// A file change with what its row tells of the file set besides its blob: whether it is
// executable (none in a row written before that was recorded, and for a deleted file)
// and the blob's size as the repo lists it (none for a deleted file).
struct RecordedChange {
    core::FileChange change;
    std::optional<bool> executable;
    std::optional<int64_t> size;
};

// The file changes of many changesets of the repo in one statement, each changeset's in
// path order (core::path_less); a changeset without rows, or not in the repo, is absent.
// Fails only with Internal.
Task<RepoResult<std::unordered_map<std::string, std::vector<RecordedChange>>>> recorded_changes(
    const Store& store, const Repo& repo, const std::vector<std::string>& ids);

} // namespace zerva::store
