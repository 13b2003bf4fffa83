/*
 * Turns a commit's nested trees into one flat list of files with full paths, and matches such a
 * list against stored files. `load_commit` finds the root tree and `flatten_tree` walks it depth
 * first, with a stack of frames in place of recursion. A finished folder's list goes into the memo
 * under its tree id and is then merged into the parent frame. Paths in a list are relative to its
 * own folder, so one memo entry serves the same tree wherever it appears.
 */
#include "gitbridge/trees.hpp"

#include <algorithm>
#include <string_view>
#include <unordered_map>

#include "gitbridge/refusal.hpp"

namespace zerva::gitbridge {

core::Task<core::RepoResult<TreeWalkFrame>> read_tree(CatFile& reader, std::string id) {
    auto object = co_await reader.read_object(id, kTreeSizeLimit);
    if (!object) co_return std::unexpected(object.error().to_repo_error());
    if (object_kind(object->kind) != ObjectKind::Tree)
        co_return std::unexpected(core::RepoError::internal(id + " is a " + object->kind + ", not a tree"));
    auto entries = parse_tree(object->body);
    if (!entries) co_return std::unexpected(std::move(entries).error());
    // The frame starts with no files gathered and its cursor at the first entry; `id` is moved
    // only here because the error text above still needs it.
    co_return TreeWalkFrame{std::move(id), {}, {}, std::move(*entries), 0};
}

// Adds a subfolder's files to the frame with `name` and a slash before each path: "a/b.c" under
// "src" becomes "src/a/b.c". A total of exactly the limit passes. The entries are copied, since
// the memo shares `files`.
core::RepoResult<> append_subtree_files(TreeWalkFrame& frame, std::string_view name,
                                        const std::vector<GitTreeEntry>& files) {
    // Grown as push_back would grow it: a reserve of the exact size for each subfolder
    // would move every file gathered so far once per subfolder.
    if (const size_t need = frame.files.size() + files.size(); need > frame.files.capacity())
        frame.files.reserve(std::max(need, 2 * frame.files.capacity()));
    for (const GitTreeEntry& e : files) {
        std::string path(name);
        path += '/';
        path += e.name;
        frame.files.push_back({e.mode, std::move(path), e.id});
    }
    if (frame.files.size() > kCommitFileLimit) return std::unexpected(file_limit_refusal());
    return {};
}

core::RepoError file_limit_refusal() {
    return Refusal{"a commit holds at most " + std::to_string(kCommitFileLimit) + " files"}.to_repo_error();
}

namespace {

core::Task<core::RepoResult<TreeWalkFrame>> read_tree_or_ahead(CatFile& reader, std::string id, const ReadTrees* ahead) {
    // The entries are copied out of the shared list because `flatten_tree` moves file entries out
    // of its frame.
    if (ahead != nullptr)
        if (auto it = ahead->find(id); it != ahead->end()) co_return TreeWalkFrame{std::move(id), {}, {}, *it->second, 0};
    co_return co_await read_tree(reader, std::move(id));
}

} // namespace

core::Task<core::RepoResult<FlatFiles>> flatten_tree(std::string id, CatFile& reader, TreeMemo& memo,
                                                     const ReadTrees* ahead) {
    if (auto it = memo.find(id); it != memo.end()) co_return it->second;
    std::vector<TreeWalkFrame> stack;
    {
        auto root = co_await read_tree_or_ahead(reader, std::move(id), ahead);
        if (!root) co_return std::unexpected(std::move(root).error());
        stack.push_back(std::move(*root));
    }
    while (true) {
        TreeWalkFrame& top = stack.back();
        if (top.next < top.entries.size()) {
            // The cursor moves on before the entry is handled, so that after a subfolder the
            // parent resumes with the entry that follows it.
            GitTreeEntry& entry = top.entries[top.next++];
            if (!is_folder(entry)) {
                top.files.push_back(std::move(entry));
                continue;
            }
            if (auto it = memo.find(entry.id); it != memo.end()) {
                if (auto ok = append_subtree_files(top, entry.name, *it->second); !ok)
                    co_return std::unexpected(std::move(ok).error());
                continue;
            }
            // Kept in the frame because the subfolder's list is ready only in a later round, when
            // this name becomes its path prefix.
            top.pending_name = entry.name;
            auto sub = co_await read_tree_or_ahead(reader, entry.id, ahead);
            if (!sub) co_return std::unexpected(std::move(sub).error());
            stack.push_back(std::move(*sub)); // `top` is not used past this point
            continue;
        }
        TreeWalkFrame done = std::move(stack.back());
        stack.pop_back();
        FlatFiles list = std::make_shared<const std::vector<GitTreeEntry>>(std::move(done.files));
        // Stored before the stack is checked, so the root's list is remembered as well, and a
        // later folder with the same id is merged without being read.
        memo.insert_or_assign(done.tree, list);
        if (stack.empty()) co_return list;
        TreeWalkFrame& parent = stack.back();
        const std::string name = std::exchange(parent.pending_name, {});
        if (auto ok = append_subtree_files(parent, name, *list); !ok) co_return std::unexpected(std::move(ok).error());
    }
}

core::Task<core::RepoResult<FlatFiles>> load_commit(CatFile& reader, std::string id, TreeMemo& memo) {
    auto object = co_await reader.read_object(id, kCommitSizeLimit);
    if (!object) co_return std::unexpected(object.error().to_repo_error());
    if (object_kind(object->kind) != ObjectKind::Commit)
        co_return std::unexpected(core::RepoError::internal(id + " is a " + object->kind + ", not a commit"));
    auto commit = parse_commit(object->body);
    // The parser's complaint is plain text, so it is wrapped as an internal error here.
    if (!commit) co_return std::unexpected(core::RepoError::internal(commit.error()));
    auto files = co_await flatten_tree(std::move(commit->tree), reader, memo);
    co_return files;
}

// Calls `pair` for each git file whose path is also stored, and tells whether both sides have the
// same paths and modes. It goes on after a mismatch so that the remaining files are still paired.
// Contents are not compared: true says nothing about them.
bool pair_stored_files(const std::vector<GitTreeEntry>& git_files, std::span<const core::TreeEntry> stored,
                       const std::function<void(const std::string& git_id, const core::TreeEntry& stored)>& pair) {
    std::unordered_map<std::string_view, const core::TreeEntry*> by_path;
    by_path.reserve(stored.size());
    for (const core::TreeEntry& e : stored) by_path.emplace(e.path, &e);
    // Catches stored files that git lacks, which the loop never looks up: git with "a" against
    // stored "a" and "b" finds every path, yet 1 differs from 2.
    bool same = git_files.size() == stored.size();
    for (const GitTreeEntry& f : git_files) {
        const GitMode mode = git_mode(f.mode);
        auto found = by_path.find(f.name);
        // A submodule's id names a commit in another repository, not file contents, so it is not
        // paired even when its path is stored.
        if (found == by_path.end() || mode == GitMode::Submodule) {
            same = false;
            continue;
        }
        pair(f.id, *found->second);
        // A mode difference spoils only the verdict; the file has already been paired.
        if (mode != (found->second->executable ? GitMode::Executable : GitMode::File)) same = false;
    }
    return same;
}

} // namespace zerva::gitbridge
