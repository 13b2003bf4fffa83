/*
 * Reads the git trees, and optionally the small new files, that differ between commits and their
 * first parents, before those commits are converted. The walk goes down one folder level per
 * round, batching the pairs of a whole window, so the rounds follow the depth of the changes and
 * not the number of commits. Trees land in read_ahead and files in blobs_ahead, both under one
 * byte budget.
 */
#include "gitbridge/push/read_ahead.hpp"

#include <unordered_set>

#include "gitbridge/gitobj.hpp"
#include "gitbridge/tree_edit.hpp"

namespace zerva::gitbridge::push {

namespace {

// The most bytes of trees and files kept read ahead, and the largest file read ahead (a
// larger one is read when it is converted).
constexpr uint64_t kReadAheadBytes = uint64_t{32} << 20;
constexpr uint64_t kReadAheadFileBytes = uint64_t{1} << 20;

} // namespace

core::Task<core::RepoResult<void>> read_trees_ahead(PushFiles& pf, const std::unordered_map<std::string, GitCommit>& parsed,
                                                    std::span<const std::string> window) {
    // The last window's trees and files are dropped first, so the budget covers one window at a
    // time.
    pf.read_ahead.clear();
    pf.blobs_ahead.clear();
    std::vector<FolderPair> pairs;
    for (const std::string& c : window) {
        const GitCommit& commit = parsed.at(c);
        if (commit.parents.empty()) continue;
        auto parent = parsed.find(commit.parents.front());
        // Only a parent that is itself among the parsed commits gives a tree id to compare with.
        if (parent == parsed.end()) continue;
        pairs.emplace_back(commit.tree, parent->second.tree);
    }
    co_return co_await read_folders_ahead(pf, std::move(pairs), true);
}

core::Task<core::RepoResult<void>> read_folders_ahead(PushFiles& pf, std::vector<FolderPair> pairs, bool with_files) {
    uint64_t kept = 0;
    // Spans all rounds, so a blob found in several commits or folders is asked for once.
    std::unordered_set<std::string> files_asked;
    while (!pairs.empty() && kept < kReadAheadBytes) {
        std::vector<std::string> ids;
        ids.reserve(2 * pairs.size());
        for (const auto& [tree, old] : pairs) {
            ids.push_back(tree);
            ids.push_back(old);
        }
        CO_TRY(const uint64_t read, co_await read_folders_together(pf.cat_file, pf.read_ahead, ids, kReadAheadBytes - kept));
        kept += read;
        std::vector<FolderPair> next;
        std::vector<std::string> files;
        for (const auto& [tree, old] : pairs) {
            auto now = pf.read_ahead.find(tree);
            // A tree that was not kept ends the walk down this branch without failing it.
            if (now == pf.read_ahead.end()) continue;
            std::unordered_map<std::string_view, const GitTreeEntry*> before;
            // With no old tree at hand the map stays empty and each entry below counts as new.
            if (auto was = pf.read_ahead.find(old); !old.empty() && was != pf.read_ahead.end())
                for (const GitTreeEntry& e : *was->second) before.emplace(e.name, &e);
            for (const GitTreeEntry& e : *now->second) {
                auto b = before.find(e.name);
                const GitTreeEntry* o = b == before.end() ? nullptr : b->second;
                // Same mode and id mean same content, so an unchanged folder is skipped with all
                // below it.
                if (o != nullptr && o->mode == e.mode && o->id == e.id) continue;
                const GitMode mode = git_mode(e.mode);
                // A folder that is new, or replaces a file, goes on with an empty old id.
                if (mode == GitMode::Folder)
                    next.emplace_back(e.id, o != nullptr && git_mode(o->mode) == GitMode::Folder ? o->id : std::string());
                else if (with_files && is_file_mode(mode) && !pf.blobs.contains(e.id) && files_asked.insert(e.id).second)
                    files.push_back(e.id);
            }
        }
        // Files get what the trees left: after 30 MiB of trees, 2 MiB remain.
        if (!files.empty() && kept < kReadAheadBytes) {
            auto bodies = co_await pf.cat_file.read_objects(files, kReadAheadFileBytes, kReadAheadBytes - kept);
            if (!bodies) co_return std::unexpected(bodies.error().to_repo_error());
            // Answers are matched to files by index; an empty one is simply not kept.
            for (size_t i = 0; i < files.size(); ++i)
                if (auto& object = (*bodies)[i]) {
                    // The size is counted before the object is moved away.
                    kept += object->body.size();
                    pf.blobs_ahead.emplace(std::move(files[i]), std::move(*object));
                }
        }
        pairs = std::move(next);
    }
    co_return core::RepoResult<void>{};
}

} // namespace zerva::gitbridge::push
