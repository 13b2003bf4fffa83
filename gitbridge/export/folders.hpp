#pragma once
// The folders on a changeset's changed paths: planned from the paths, then read from the
// first parent's git tree, where each changed file must stand as the changes say.

#include <string>
#include <vector>

#include "core/runtime.hpp"
#include "core/tree.hpp"
#include "gitbridge/export.hpp"
#include "gitbridge/tree_edit.hpp"

namespace zerva::gitbridge::exporting {

// A folder on a changed path: where it stands, what the first parent's tree holds there,
// and the changes directly in it.
struct EditFolder {
    std::string prefix;        // its path with its "/"; empty at the top
    std::string name;          // its entry's name in the folder above
    std::string old;           // its tree id in the parent; empty when the parent has none there
    TreeEntries entries;       // the parent's entries of it
    std::vector<size_t> files; // the changes of files directly in it
    std::vector<size_t> subs;  // the folders below it on changed paths, each after it in the plan
};

// The folders on changed paths, the root first, and their places level by level.
struct FolderPlan {
    std::vector<EditFolder> folders;
    std::vector<std::vector<size_t>> levels;
};

FolderPlan plan_folders(const std::vector<core::FileChange>& changes, const std::string& parent_tree);

// The parent's git blob of each changed file it has (empty for the others), read with the
// parent's folders of the plan.
using ParentBlobs = std::vector<std::string>;

// Reads the parent's folders of the plan, those the run does not hold a level's asked of
// cat-file together, and finds each changed file where the changes say: none when a
// folder is out of git's order, a changed file is missing or a folder, or a file stays
// where a folder comes. Folders read go into `read`.
core::Task<std::optional<ParentBlobs>> read_parent_folders(ExportContext& ctx, FolderPlan& plan,
                                                           const std::vector<core::FileChange>& changes,
                                                           ReadTrees& read);

// The root tree a git commit names, read once a run.
core::Task<std::optional<std::string>> commit_tree(ExportContext& ctx, const std::string& commit);

} // namespace zerva::gitbridge::exporting
