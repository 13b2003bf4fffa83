/*
 * Turns a list of changed paths into the set of folders an edit must touch, and fills that set
 * from the parent commit's git tree. commit_tree gives the root tree id, plan_folders lays out the
 * folders by depth, and read_parent_folders then reads them from the root down, finding each
 * subfolder's id in the folder above it. An empty optional means the parent cannot be read or does
 * not fit the changes. Folders held in ctx.caches spare later changesets the reads, and
 * keep_folders bounds their size.
 */
#include "gitbridge/export/folders.hpp"

#include <algorithm>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "gitbridge/gitobj.hpp"
#include "gitbridge/trees.hpp"

namespace zerva::gitbridge {

// Takes the entries out of `made`. When the next folder would pass the limit the whole cache is
// dropped, including folders added earlier in this call, and counting starts again from zero. A
// single folder larger than the limit is still kept. Bytes are counted only for an id that was not
// there yet.
void ExportCaches::keep_folders(ReadTrees& made) {
    for (auto& [id, entries] : made) {
        uint64_t bytes = 0;
        for (const GitTreeEntry& e : *entries) bytes += sizeof(GitTreeEntry) + e.name.size() + e.id.size() + e.mode.size();
        if (folder_bytes + bytes > kFolderBytes) {
            folders.clear();
            folder_bytes = 0;
        }
        if (folders.emplace(id, std::move(entries)).second) folder_bytes += bytes;
    }
}

namespace exporting {

namespace {

// How many bytes of the parent's folders one level asks of cat-file at once at most.
constexpr uint64_t kFolderReadBytes = uint64_t{32} << 20;

} // namespace

// Folders refer to each other by index, with the root at 0. For a lone change to a/b/c.txt, "a/"
// becomes folder 1 and "a/b/" folder 2, the levels are {0}, {1}, {2}, and the change's index lands
// in folder 2's files.
FolderPlan plan_folders(const std::vector<core::FileChange>& changes, const std::string& parent_tree) {
    FolderPlan plan;
    plan.folders.resize(1);
    plan.folders[0].old = parent_tree;
    plan.levels = {{0}};
    std::unordered_map<std::string, size_t> at_prefix;
    std::vector<size_t> depth{0};
    for (size_t c = 0; c < changes.size(); ++c) {
        const std::string& path = changes[c].path;
        size_t folder = 0;
        for (size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1)) {
            auto [it, added] = at_prefix.try_emplace(path.substr(0, slash + 1), plan.folders.size());
            if (added) {
                // The parent's prefix ends where this name starts: for "a/b/" under "a/", start is
                // 2 and slash is 3, giving "b".
                const size_t start = plan.folders[folder].prefix.size();
                EditFolder sub;
                sub.prefix = it->first;
                sub.name = path.substr(start, slash - start);
                // The size before the push below is the index the new folder will get.
                plan.folders[folder].subs.push_back(plan.folders.size());
                const size_t d = depth[folder] + 1;
                depth.push_back(d);
                if (plan.levels.size() <= d) plan.levels.emplace_back();
                plan.levels[d].push_back(plan.folders.size());
                plan.folders.push_back(std::move(sub));
            }
            folder = it->second;
        }
        plan.folders[folder].files.push_back(c);
    }
    return plan;
}

core::Task<std::optional<ParentBlobs>> read_parent_folders(ExportContext& ctx, FolderPlan& plan,
                                                           const std::vector<core::FileChange>& changes,
                                                           ReadTrees& read) {
    using None = std::optional<ParentBlobs>;
    std::vector<EditFolder>& folders = plan.folders;
    ReadTrees ahead;
    ParentBlobs old_ids(changes.size());
    CatFile* reader = nullptr; // started only for a folder the run does not hold
    // Levels must go in order, since a subfolder's `old` is set only while its parent is handled.
    // An empty `old` means the parent commit has no such folder, so nothing is read for it.
    for (const std::vector<size_t>& level : plan.levels) {
        std::vector<std::string> wanted;
        for (size_t f : level)
            if (!folders[f].old.empty() && !ctx.caches.folders.contains(folders[f].old)) wanted.push_back(folders[f].old);
        if (!wanted.empty()) {
            if (reader == nullptr) {
                auto started = co_await ctx.reader();
                if (!started) co_return None();
                reader = *started;
            }
            if (!co_await read_folders_together(*reader, ahead, wanted, kFolderReadBytes)) co_return None();
        }
        for (size_t f : level) {
            EditFolder& folder = folders[f];
            std::unordered_map<std::string_view, const GitTreeEntry*> by_name;
            if (!folder.old.empty()) {
                if (auto held = ctx.caches.folders.find(folder.old); held != ctx.caches.folders.end()) {
                    folder.entries = held->second; // judged when it was read, or made here
                } else {
                    // A folder that is not held was put in `wanted` above, so the reader has been
                    // started by now.
                    auto entries = co_await folder_entries(*reader, ahead, folder.old, nullptr, read);
                    if (!entries || !in_git_order(**entries)) co_return None();
                    folder.entries = std::move(*entries);
                }
                by_name.reserve(folder.entries->size());
                for (const GitTreeEntry& e : *folder.entries) by_name.emplace(e.name, &e);
            }
            auto old_of = [&](std::string_view name) -> const GitTreeEntry* {
                auto it = by_name.find(name);
                return it == by_name.end() ? nullptr : it->second;
            };
            // Filled by the files loop and read by the subs loop, so the files must come first.
            std::unordered_set<std::string_view> removed_files;
            for (size_t c : folder.files) {
                const std::string_view name = std::string_view(changes[c].path).substr(folder.prefix.size());
                const GitTreeEntry* old = old_of(name);
                const bool old_folder = old != nullptr && is_folder(*old);
                if (changes[c].previous_blob) { // modified or deleted: the parent has the file
                    if (old == nullptr || old_folder) co_return None();
                    old_ids[c] = old->id;
                    if (!changes[c].blob) removed_files.insert(name);
                } else if (old != nullptr) { // added where the parent has a folder, which must go
                    // Some change must lie under the old folder: adding file "a" over folder "a"
                    // needs a planned subfolder "a".
                    const bool going = old_folder && std::any_of(folder.subs.begin(), folder.subs.end(),
                                                                 [&](size_t s) { return folders[s].name == name; });
                    if (!going) co_return None();
                }
            }
            for (size_t s : folder.subs) {
                const GitTreeEntry* old = old_of(folders[s].name);
                if (old == nullptr) continue;
                // Hands the id down to the next level. With no old entry of that name, `old` stays
                // empty and the folder starts from nothing.
                if (is_folder(*old)) folders[s].old = old->id;
                else if (!removed_files.contains(folders[s].name)) co_return None(); // a file stays where a folder comes
            }
        }
    }
    co_return old_ids;
}

core::Task<std::optional<std::string>> commit_tree(ExportContext& ctx, const std::string& commit) {
    if (auto it = ctx.caches.commit_trees.find(commit); it != ctx.caches.commit_trees.end()) co_return it->second;
    auto reader = co_await ctx.reader();
    if (!reader) co_return std::nullopt;
    auto object = co_await (*reader)->read_object(commit, kCommitSizeLimit);
    if (!object || object_kind(object->kind) != ObjectKind::Commit) co_return std::nullopt;
    auto parsed = parse_commit(object->body);
    if (!parsed) co_return std::nullopt;
    // Only a parsed commit is remembered, so a failed read is tried again on the next call.
    ctx.caches.commit_trees.emplace(commit, parsed->tree);
    co_return std::move(parsed->tree);
}

} // namespace exporting

} // namespace zerva::gitbridge
