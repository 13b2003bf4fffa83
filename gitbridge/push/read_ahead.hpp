#pragma once
// Git trees and files read before the conversion needs them, many in one cat-file round
// trip, instead of one after another as the conversion meets them.

#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/repo_error.hpp"
#include "core/runtime.hpp"
#include "gitbridge/gitobj.hpp"
#include "gitbridge/push/files.hpp"

namespace zerva::gitbridge::push {

// How many commits' trees are read ahead at once.
inline constexpr size_t kReadAheadCommits = 64;

// Replaces what `files` holds read ahead with the git trees the conversion of `window`
// will compare: for each commit whose first parent is pushed too, the folders that
// differ from the parent's, and with them the changed files whose content the store
// lacks. What cannot be read here (missing, too large, not a tree, malformed) is left to
// the conversion, which reads it itself and judges it as ever.
core::Task<core::RepoResult<void>> read_trees_ahead(PushFiles& files,
                                                    const std::unordered_map<std::string, GitCommit>& parsed,
                                                    std::span<const std::string> window);

// A folder and the parent's folder at its place, or "" for none (then all of its
// subfolders are read).
using FolderPair = std::pair<std::string, std::string>;

// Reads the pairs' folders level by level, all of a level asked of cat-file together,
// into files.read_ahead and, `with_files`, the files that differ from the parent's folder
// and are not stored yet into files.blobs_ahead.
core::Task<core::RepoResult<void>> read_folders_ahead(PushFiles& files, std::vector<FolderPair> pairs, bool with_files);

} // namespace zerva::gitbridge::push
