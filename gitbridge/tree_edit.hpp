#pragma once
// Git folders read by id and written anew with a few entries changed: what a pushed
// commit and an exported changeset both do to their first parent's tree. Only the folders
// on changed paths are read and encoded; every other folder keeps the parent's id.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/repo_error.hpp"
#include "core/runtime.hpp"
#include "gitbridge/catfile.hpp"
#include "gitbridge/gitobj.hpp"
#include "gitbridge/trees.hpp"

namespace zerva::gitbridge {

// The entries of folder `id`: from `earlier` or `mine` when either has them, else from
// `ahead` or read through `reader`, and then kept in `mine`.
core::Task<core::RepoResult<TreeEntries>> folder_entries(CatFile& reader, const ReadTrees& ahead, const std::string& id,
                                                         const ReadTrees* earlier, ReadTrees& mine);

// Reads the folders of `ids` that `ahead` lacks in one round trip and adds them to it;
// the bodies kept stay within `budget` bytes. One that is missing, too large, not a tree
// or malformed is left out for its reader to judge. Gives the bytes of the bodies kept.
core::Task<core::RepoResult<uint64_t>> read_folders_together(CatFile& reader, ReadTrees& ahead,
                                                             std::span<const std::string> ids, uint64_t budget);

// Whether the entries stand as git writes them: in git's tree order, no name twice and
// no "/" in a name. Only then can a folder be edited by name.
bool in_git_order(std::span<const GitTreeEntry> entries);

struct EncodedFolder {
    std::string id;
    std::string body;
};

// A folder's tree object; the entries are put in git's tree order first.
EncodedFolder encode_folder(std::vector<GitTreeEntry>& entries);

// A folder to be made anew: the entries it keeps or sets, and the folders below it that
// are made anew too, by name and place in the list.
struct FolderEdit {
    std::vector<GitTreeEntry> entries;
    std::vector<std::pair<std::string, size_t>> subs;
};

struct RebuiltFolder {
    std::string id; // empty when the folder ended up empty
    std::string body;
    std::vector<GitTreeEntry> entries; // in git's tree order
};

// Makes the folders on changed paths anew, the deepest first: each folder's subs stand
// after it in `edits`, so the list is made from its end. A sub that ends up empty is left
// out of the folder that holds it; the first folder, the root, is made even when empty.
// Every other entry keeps the id it had.
std::vector<RebuiltFolder> rebuild_folders(std::vector<FolderEdit> edits);

} // namespace zerva::gitbridge
