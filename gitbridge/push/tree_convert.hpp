#pragma once
// What one pushed commit makes of its first parent's tree: the whole tree converted and
// compared with the parent's, or only what the commit changes, from the parent's git
// trees and stored tree.

#include <optional>
#include <string>
#include <vector>

#include "core/check.hpp"
#include "core/repo_error.hpp"
#include "core/runtime.hpp"
#include "core/tree.hpp"
#include "gitbridge/gitobj.hpp"
#include "gitbridge/push/base.hpp"
#include "gitbridge/push/files.hpp"
#include "gitbridge/tree_edit.hpp"

namespace zerva::gitbridge::push {

// The positions a changed-only conversion knows from its edit, for the manifest to be
// spliced from the parent's: those in `tree` of the entries the edits set, and those of
// the parent's entries they replace or remove, both ascending.
struct EditPositions {
    std::vector<size_t> set;
    std::vector<size_t> dropped;
};

struct ConvertedTree {
    std::vector<core::TreeEntry> tree; // whole, sorted by path
    std::vector<core::FileChange> changes;
    std::vector<core::TreeEntry> set; // the entries the changes add or modify, sorted
    std::optional<core::RepoError> broken;
    std::optional<EditPositions> edited; // only from the changed-only conversion
};

// The whole tree of commit `c`, every file held to the rules, as the store keeps it, and
// its changes from `parent_tree`.
core::Task<core::RepoResult<ConvertedTree>> convert_whole(PushFiles& files, const std::string& c, const GitCommit& commit,
                                                          const store::Tree& parent_tree);

// A commit's tree from its first parent's, a base of the same files as its git tree:
// folders whose git id is the parent's are taken over unread; only the changed files are
// held to the rules and looked up, only the changed folders rebuilt and compared. None
// for a tree whose folders list a name twice, out of git's order or with a "/" in it, or
// of more files than a tree holds: such a commit is converted whole, which judges it as
// it always has. The git trees it
// reads go into `mine`. `last_child`: no other commit is converted from `base`, which
// then gives its tree up to be edited in place when it may (BaseTree::take).
core::Task<core::RepoResult<std::optional<ConvertedTree>>> convert_changed(PushFiles& files, const std::string& c,
                                                                           const GitCommit& commit, Base& base,
                                                                           ReadTrees& mine, bool last_child);

} // namespace zerva::gitbridge::push
