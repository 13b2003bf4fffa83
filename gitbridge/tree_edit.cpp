/*
 * Gets folder entries through maps of parsed trees keyed by object id, and turns edited entry
 * lists back into tree objects. `read_folders_together` fills an `ahead` map in one batch, and
 * `folder_entries` looks there before it reads a single tree; the lists are shared and const, so
 * several maps can hold the same one. `rebuild_folders` encodes subfolders before the folders
 * holding them, since a tree's bytes contain the ids of its subfolders.
 */
#include "gitbridge/tree_edit.hpp"

#include <unordered_set>

namespace zerva::gitbridge {

core::Task<core::RepoResult<TreeEntries>> folder_entries(CatFile& reader, const ReadTrees& ahead, const std::string& id,
                                                         const ReadTrees* earlier, ReadTrees& mine) {
    if (earlier != nullptr)
        if (auto it = earlier->find(id); it != earlier->end()) co_return it->second;
    if (auto it = mine.find(id); it != mine.end()) co_return it->second;
    if (auto it = ahead.find(id); it != ahead.end()) {
        // Shares the list rather than copying it, so `mine` also records the folders that came
        // from `ahead`; a hit in `earlier` is not recorded.
        mine.emplace(id, it->second);
        co_return it->second;
    }
    CO_TRY(auto frame, co_await read_tree(reader, id));
    auto entries = std::make_shared<const std::vector<GitTreeEntry>>(std::move(frame.entries));
    mine.emplace(id, entries);
    co_return entries;
}

core::Task<core::RepoResult<uint64_t>> read_folders_together(CatFile& reader, ReadTrees& ahead,
                                                             std::span<const std::string> ids, uint64_t budget) {
    std::vector<std::string> asked;
    // The views point into the strings of `ids`, which stay put; views into `asked` could dangle
    // when it grows.
    std::unordered_set<std::string_view> seen;
    for (const std::string& id : ids)
        if (!id.empty() && !ahead.contains(id) && seen.insert(id).second) asked.push_back(id);
    if (asked.empty()) co_return uint64_t{0};
    auto got = co_await reader.read_objects(asked, kTreeSizeLimit, budget);
    if (!got) co_return std::unexpected(got.error().to_repo_error());
    uint64_t kept = 0;
    for (size_t i = 0; i < asked.size(); ++i) {
        auto& object = (*got)[i];
        if (!object || object_kind(object->kind) != ObjectKind::Tree) continue;
        kept += object->body.size();
        auto entries = parse_tree(object->body);
        if (entries) ahead.emplace(std::move(asked[i]), std::make_shared<const std::vector<GitTreeEntry>>(std::move(*entries)));
    }
    co_return kept;
}

bool in_git_order(std::span<const GitTreeEntry> entries) {
    bool folders = false;
    for (size_t i = 0; i < entries.size(); ++i) {
        if (entries[i].name.find('/') != std::string::npos) return false;
        if (i > 0 && !git_entry_order(entries[i - 1], entries[i])) return false;
        folders = folders || is_folder(entries[i]);
    }
    // Without folders, equal names would be neighbours, and the order check above has already
    // refused them.
    if (!folders) return true;
    // A folder sorts as its name with a "/", so a file of the same name need not stand
    // next to it ("a", "a.txt", "a/").
    std::unordered_set<std::string_view> names;
    names.reserve(entries.size());
    for (const GitTreeEntry& e : entries)
        if (!names.insert(e.name).second) return false;
    return true;
}

EncodedFolder encode_folder(std::vector<GitTreeEntry>& entries) {
    EncodedFolder out;
    out.body = encode_tree_body(entries);
    out.id = object_id("tree", out.body);
    return out;
}

std::vector<RebuiltFolder> rebuild_folders(std::vector<FolderEdit> edits) {
    std::vector<RebuiltFolder> made(edits.size());
    // Counting down makes `made[at]` final before its parent reads it. If the root (0) holds only
    // "a" (1), "a" only "b" (2), and "b" nothing, then "b" is skipped with an empty id, "a" gains
    // no entry and is skipped too, and the root is encoded as an empty tree.
    for (size_t i = edits.size(); i-- > 0;) {
        FolderEdit& edit = edits[i];
        for (auto& [name, at] : edit.subs)
            if (!made[at].id.empty()) edit.entries.push_back({std::string(mode_text(GitMode::Folder)), std::move(name), made[at].id});
        if (edit.entries.empty() && i != 0) continue;
        EncodedFolder encoded = encode_folder(edit.entries);
        made[i] = {std::move(encoded.id), std::move(encoded.body), std::move(edit.entries)};
    }
    return made;
}

} // namespace zerva::gitbridge
