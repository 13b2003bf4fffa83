#pragma once
// The rules for repo paths, whole trees and workspace and repo names, the comparison of
// two trees, and the edit of a tree that is checked and compared at what it changed.
// Their refusals reach users unchanged.

#include <cstdint>
#include <optional>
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
// The same for entries already sorted by path, which it leaves as they are (a shared
// tree); an unsorted list is refused as it stands.
RepoResult<void> check_sorted_tree(std::span<const TreeEntry> entries);

// The file changes from `old_tree` to `new_tree`, both sorted by path with unique paths,
// in path order. A change of size alone is no change.
std::vector<FileChange> diff_trees(std::span<const TreeEntry> old_tree, std::span<const TreeEntry> new_tree);

// The entry of a tree sorted by path with unique paths that has `path`, or null.
const TreeEntry* find_entry(std::span<const TreeEntry> tree, std::string_view path);

// One change to a tree: the removal of a path, or its new entry. The entry's bit is
// `executable` when given, else the bit of the file it replaces (false for a new file).
struct TreeEdit {
    TreeEntry entry; // the path; for a change also the new blob and size (its bit is not read)
    bool remove = false;
    std::optional<bool> executable;
};

// A tree after a list of edits, with what they did to it.
struct EditedTree {
    std::vector<TreeEntry> tree;     // sorted by path, unique paths
    std::vector<size_t> set;         // the positions in `tree` of the entries the edits set, ascending
    std::vector<FileChange> changes; // exactly diff_trees(base, tree)
};

// Applies `edits` (unique paths, in any order; their entries are moved from) to `base`
// (sorted by path with unique paths; left as it is: it may be a shared tree) in one merge
// walk, so the cost is a copy of the base plus the edits' sort. The removal of a path the
// base lacks changes nothing.
EditedTree edit_tree(std::span<const TreeEntry> base, std::vector<TreeEdit> edits);
// The same for a base the caller gives up: its entries are moved, not copied, so a chain
// of edits (one pushed commit after another) costs no allocation per carried entry.
EditedTree edit_tree(std::vector<TreeEntry>&& base, std::vector<TreeEdit> edits);

// What check_tree answers for `edited.tree`, provided the base it was edited from passes
// check_tree: only the entries the edits set are checked, and for folders, only the files
// those entries sit under and the entries that sit under them.
RepoResult<void> check_edited_tree(const EditedTree& edited);

// Lower-case letters and digits joined by single dashes, 1 to 64 characters.
bool is_valid_name(std::string_view name);

} // namespace zerva::core
