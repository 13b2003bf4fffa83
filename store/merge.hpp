#pragma once
// Merging two lines of a repo's history.
//
// merge_trees decides, path by path, what the tree of a merge holds given the trees of
// the common ancestor (base) and of the two sides (ours, theirs). A file that both sides
// changed to different contents is merged line by line; a clean result is stored as a
// new blob. Whatever it cannot decide is reported as a Conflict; a tree merge with
// conflicts is still a successful result, and it is for the caller to refuse.
//
// merge_changesets brings one line ("theirs") into a ref whose head is "ours": nothing
// to do, a fast-forward, or a merge changeset with the parents ours and theirs. Files
// that do not merge are refused as RepoError::Conflicts, and then nothing is written.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/repo_error.hpp"
#include "store/apply.hpp"
#include "store/pg/db.hpp"
#include "store/records.hpp"
#include "store/store.hpp"
#include "store/tree.hpp"

namespace zerva::store {

// The largest text the line merge takes on; a larger file that both sides changed is a
// conflict, and its bytes are not read.
inline constexpr int64_t kMaxMergeText = 10485760; // 10 MiB
// The per-object limit of the merged texts the tree merge stores.
inline constexpr int64_t kMaxMergedBlob = 52428800; // 50 MiB

struct MergedTree {
    // Sorted by path, each path once. Not a complete tree when there are conflicts: the
    // conflicting paths are missing.
    Tree entries;
    // Every text the line merge produced, by blob id: its size in bytes.
    UploadedSizes new_blobs;
    // Sorted by path; empty when the merge succeeded.
    std::vector<Conflict> conflicts;
};

// Merges the trees `ours_tree` and `theirs_tree`, both descended from `base_tree`, of a
// repo (its workspace addresses the object store). Holds no database connection. When
// there are no conflicts, every merged text is in the object store on return; with
// conflicts, texts still queued for a batch are dropped.
Task<RepoResult<MergedTree>> merge_trees(const Store& store, const Repo& repo, std::string_view base_tree,
                                         std::string_view ours_tree, std::string_view theirs_tree);

enum class MergeOutcome { UpToDate, FastForward, Merge };

// "up_to_date", "fast_forward" or "merge".
std::string_view merge_outcome_text(MergeOutcome outcome);

struct MergeResult {
    Changeset changeset; // what the ref points at afterwards
    MergeOutcome outcome;
};

// Brings `theirs` into `ref_name` (empty: main), whose head the caller saw as `ours`;
// `base` is the common ancestor the caller merged from. `message` empty or only white
// space gives "Merge {short id of theirs}".
Task<RepoResult<MergeResult>> merge_changesets(const Store& store, const Repo& repo, std::string_view ref_name,
                                               std::string_view base, std::string_view ours,
                                               std::string_view theirs, const Author& author,
                                               std::string_view message);

// The newest (latest written) changeset that lies in the history of both `a` and `b`,
// each counting as part of its own history; none when they share nothing.
Task<RepoResult<std::optional<std::string>>> merge_base(Client& client, int64_t repo_id, std::string_view a,
                                                        std::string_view b);

// Whether some changeset in the history of both `a` and `b` has `parent` among its
// parents, i.e. whether `parent` is older than a common ancestor of the two.
Task<RepoResult<bool>> common_ancestor_has_parent(Client& client, int64_t repo_id, std::string_view a,
                                                  std::string_view b, std::string_view parent);

} // namespace zerva::store
