#pragma once
// The rules for repo paths, whole trees and workspace and repo names, and the
// comparison of two trees. Their refusals reach users unchanged.

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "core/repo_error.hpp"
#include "core/tree.hpp"

namespace zerva::core {

inline constexpr size_t kMaxPathBytes = 512;
inline constexpr size_t kMaxTreeFiles = 5000;
inline constexpr int64_t kMaxFileSize = 52428800; // 50 MB
inline constexpr size_t kMaxNameBytes = 64;

// A relative "/"-separated path of at most 512 bytes, with no empty, "." or ".."
// segment, no control character, DEL or backslash, and no ".git" or ".zerva" segment in
// any letter case. Refuses with kind BadPath.
RepoResult<void> check_path(std::string_view path);

// Sorts the entries by path (stably, in place; the caller keeps the sorted list whatever
// the outcome), then checks the count, each path, duplicates, blob ids, sizes and files
// that would have to be folders.
RepoResult<void> check_tree(std::vector<TreeEntry>& entries);

// The file changes from `old_tree` to `new_tree`, both sorted by path with unique paths,
// in path order. A change of size alone is no change.
std::vector<FileChange> diff_trees(std::span<const TreeEntry> old_tree, std::span<const TreeEntry> new_tree);

// Lower-case letters and digits joined by single dashes, 1 to 64 characters.
bool is_valid_name(std::string_view name);

} // namespace zerva::core
