#pragma once
// The changeset writer, the one operation that adds history to a repo, and the reads of
// stored changesets.
//
// apply_changeset checks a chain of new changesets, computes their tree and changeset
// ids from the canonical JSON, stores the tree manifests, and then, in one transaction
// under the repo's lock, checks that the ref is still at the caller's base, works out the
// file changes against each first parent, checks every blob the new trees use, writes
// the changeset, file-change and object rows (and, with Pelm storage, the
// workspace's blob references), moves the ref by compare-and-set and commits. Either all
// of it happens or none of it does; objects already put stay in the object store,
// unreferenced, and a retry reuses them.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/timetext.hpp"
#include "store/pg/db.hpp"
#include "store/records.hpp"
#include "store/store.hpp"
#include "store/tree.hpp"

namespace zerva::store {

// One changeset to write.
struct NewChangeset {
    std::vector<std::string> parents; // the first is the one the tree is compared with
    Tree tree;                        // every file of the changeset (but see put_tree)
    std::string author_id;            // part of the id
    std::string author_name;          // stored, not part of the id
    std::string message;
    std::optional<core::DateTime> at; // absent: now
    // True only from a caller that has itself held the tree to check_tree's rules and
    // sorted it: the commit route, which checks just what its edits touched, and a git
    // push, which rules on each tree it converts and refuses the push with the first
    // broken one. The tree is then not checked again. A merge leaves it false, and so
    // does a push for a commit whose first parent's stored tree it could not read (it
    // hands over the whole tree for the store to compare): the tree is checked here.
    bool tree_checked = false;
    // The file changes from the first parent's tree, as diff_trees gives them, when the
    // caller already has them (the commit route derives them from its edits); absent,
    // they are worked out by diffing the two trees.
    std::optional<std::vector<core::FileChange>> changes;
    // From a caller that has itself encoded the tree and put its manifest into the repo's
    // object store, durably (a git push, which streams the manifests with its blobs): the
    // tree id and the manifest's size in bytes. `tree` then need hold only the entries
    // `changes` adds or modifies, and both `changes` and `tree_checked` must be given.
    struct PutTree {
        std::string id;
        int64_t manifest_size = 0;
    };
    std::optional<PutTree> put_tree;
    // The git commit the changeset is made from, linked in git_commits in the same
    // transaction, as record_git_commits links it (store/git.hpp).
    struct GitLink {
        std::string sha;
        std::optional<std::string> raw; // the commit object's bytes as pushed
    };
    std::optional<GitLink> git;
};

// Sizes of the blobs the caller has itself put into the repo's object store for this
// write, by blob id; put durably (the uploader flushed, or `ObjectsStored` awaited),
// since they are taken as present without asking the store.
using UploadedSizes = std::unordered_map<std::string, int64_t>;

// Ends once the caller's objects for this write are durably stored, or gives why not. A
// caller whose uploads are still being made durable passes it, so that the syncs run
// beside the transaction's statements: it is awaited before the transaction commits, or
// before a store that keeps keys is asked for the new blobs' keys, whichever is first.
using ObjectsStored = std::function<Task<RepoResult<void>>()>;

inline constexpr size_t kMaxMessageBytes = 65536;
inline constexpr int64_t kMaxNewBytes = 209715200; // 200 MiB of new blobs per write

// Writes `changesets` (in chain order: each one's parents earlier in the list or already
// stored) and moves `ref_name` from `base` (empty: the ref must not exist yet) to the
// last of them. Returns one record per input, in input order; a changeset whose row
// existed already is left as it was and still returned. A failure of `stored` ends the
// write with that failure, nothing of it committed.
Task<RepoResult<std::vector<Changeset>>> apply_changeset(const Store& store, const Repo& repo,
                                                         std::string_view ref_name, std::string_view base,
                                                         std::vector<NewChangeset> changesets,
                                                         const UploadedSizes& uploaded,
                                                         const ObjectsStored& stored = {});

// A stored changeset of the repo; NotFound "no changeset {short id} in {repo}" when the
// repo has none with that id.
Task<RepoResult<Changeset>> read_changeset(const Store& store, const Repo& repo, std::string_view id);
// The same on a connection the caller holds.
Task<RepoResult<Changeset>> read_changeset(Client& client, const Repo& repo, std::string_view id);

// The tree of a stored changeset.
Task<RepoResult<SharedTree>> read_changeset_and_tree(const Store& store, const Repo& repo, std::string_view id);

// The sizes of those of `blobs` that the repo lists as blobs. An empty list takes no
// connection.
Task<RepoResult<std::unordered_map<std::string, int64_t>>> known_blob_sizes(const Store& store, const Repo& repo,
                                                                            const std::vector<std::string>& blobs);

// The canonical ids of a new changeset, as apply_changeset computes them: the time
// taken to UTC and cut to whole microseconds, the tree manifest and its id, and the
// changeset id. `tree` must be sorted by path. With `put_tree` given, its id is the tree
// id and the manifest is left empty.
struct ChangesetIds {
    core::DateTime at;
    std::string manifest;
    std::string tree_id;
    std::string id;
};
ChangesetIds changeset_ids(const NewChangeset& cs, const core::DateTime& now);

} // namespace zerva::store
