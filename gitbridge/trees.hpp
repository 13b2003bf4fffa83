#pragma once
// A commit's or tree's files as one flat list, read through a cat-file reader. Folders
// already flattened (by this walk or an earlier one with the same memo) are not read
// again; the walk keeps its own stack, so deep folders cost heap, not call depth.

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/check.hpp"
#include "core/repo_error.hpp"
#include "core/runtime.hpp"
#include "core/tree.hpp"
#include "gitbridge/catfile.hpp"
#include "gitbridge/gitobj.hpp"

namespace zerva::gitbridge {

inline constexpr uint64_t kTreeSizeLimit = 16777216;
inline constexpr uint64_t kCommitSizeLimit = 1114112;
inline constexpr size_t kCommitFileLimit = core::kMaxTreeFiles; // what a changeset may hold

// Entries whose `name` is the path below the walked tree (raw bytes joined by "/"); every
// mode but a folder's stays, unjudged. Shared and never changed once made.
using FlatFiles = std::shared_ptr<const std::vector<GitTreeEntry>>;
// Flat lists by tree id.
using TreeMemo = std::unordered_map<std::string, FlatFiles>;
// A folder's own entries, shared and never changed once made.
using TreeEntries = std::shared_ptr<const std::vector<GitTreeEntry>>;
// Folders' own entries by tree id: read ahead of need, or read or made earlier.
using ReadTrees = std::unordered_map<std::string, TreeEntries>;

struct TreeWalkFrame {
    std::string tree;
    std::vector<GitTreeEntry> files;
    std::string pending_name; // the subfolder being walked below this level
    std::vector<GitTreeEntry> entries;
    size_t next = 0; // the first entry not yet visited
};

core::Task<core::RepoResult<TreeWalkFrame>> read_tree(CatFile& reader, std::string id);
// A tree found in `ahead` is taken from there instead of being read.
core::Task<core::RepoResult<FlatFiles>> flatten_tree(std::string id, CatFile& reader, TreeMemo& memo,
                                                     const ReadTrees* ahead = nullptr);
// Adds a subfolder's files under its name; refuses a folder of more than 5000 files.
core::RepoResult<> append_subtree_files(TreeWalkFrame& frame, std::string_view name, const std::vector<GitTreeEntry>& files);
// The refusal of a commit of more than 5000 files.
core::RepoError file_limit_refusal();
// The flat list of a commit's tree.
core::Task<core::RepoResult<FlatFiles>> load_commit(CatFile& reader, std::string id, TreeMemo& memo);

// The files of a git commit beside the stored files of the changeset it stands for: each
// path both hold gives `pair` the git blob id and the stored entry, whose contents are
// then the same. A submodule's entry names a commit, not content, and pairs with nothing.
// Gives whether the two hold exactly the same files, each path with the same bit.
bool pair_stored_files(const std::vector<GitTreeEntry>& git_files, std::span<const core::TreeEntry> stored,
                       const std::function<void(const std::string& git_id, const core::TreeEntry& stored)>& pair);

} // namespace zerva::gitbridge
