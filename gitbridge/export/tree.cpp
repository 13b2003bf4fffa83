/*
 * Produces a changeset's git tree in one of two ways. edit_from_parent finds the changed files,
 * plans and reads the folders above them in the first parent's tree, gets the files' blobs and
 * remakes those folders alone; an empty optional, unlike an error, means the caller should take
 * the other way. export_whole goes through the full manifest and builds every folder. Both ask
 * known_blob for a git id, confirm ids with has_objects where needed, and leave the rest to
 * BlobWrites. The edit hands its new folders back unwritten, while export_whole holds its trees
 * itself.
 */
#include "gitbridge/export/tree.hpp"

#include <algorithm>
#include <memory>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "gitbridge/export/blobs.hpp"
#include "gitbridge/export/changes.hpp"
#include "gitbridge/export/folders.hpp"
#include "gitbridge/export/objects.hpp"
#include "gitbridge/gitobj.hpp"
#include "gitbridge/loose.hpp"
#include "objects/object_store.hpp"
#include "store/store.hpp"

namespace zerva::gitbridge::exporting {

namespace {

// Tells the object store, in one call, which blobs may be read.
core::Task<core::RepoResult<void>> prepare_reads(ExportContext& ctx, const std::vector<std::string>& blobs) {
    if (blobs.empty()) co_return core::RepoResult<void>();
    auto prepared = co_await ctx.bridge.store()->objects()->prepare_gets(ctx.repo.workspace, blobs);
    if (!prepared) co_return std::unexpected(store::from_object(prepared.error()));
    co_return core::RepoResult<void>();
}

// The git blob of each changed file that sets one: the parent's when only its bit
// changed, else the one blob_memo knows if the mirror has it, else written from the
// object store.
core::Task<core::RepoResult<std::vector<std::string>>> changed_blobs(ExportContext& ctx, const FileChanges& found,
                                                                     const ParentBlobs& old_ids, SeedParent parent,
                                                                     BlobWrites& writes) {
    // The result runs parallel to `changes`. First the ids are sorted into the parent's, known and
    // unknown; then the known ones are checked in one batch, and what remains is written.
    const std::vector<core::FileChange>& changes = found.changes;
    std::vector<std::string> blob_ids(changes.size());
    std::vector<std::string> unknown, candidates;
    std::vector<size_t> to_write, candidate_at;
    for (size_t c = 0; c < changes.size(); ++c) {
        // A change without a blob removes the file: its slot stays empty, and rebuild_planned
        // makes no entry from it.
        if (!changes[c].blob) continue;
        const store::TreeEntry& entry = found.set[c];
        // Equal content means that only the mode differs, so the id read from the parent's folder
        // serves without a lookup.
        if (changes[c].previous_blob == entry.blob) {
            blob_ids[c] = old_ids[c];
            continue;
        }
        std::optional<std::string> known = co_await known_blob(ctx, entry.blob, parent);
        if (known) {
            candidates.push_back(std::move(*known));
            candidate_at.push_back(c);
        } else {
            unknown.push_back(entry.blob);
            to_write.push_back(c);
        }
    }
    CO_TRY(const std::vector<bool> present, co_await has_objects(ctx, candidates));
    for (size_t k = 0; k < candidates.size(); ++k) {
        if (present[k]) blob_ids[candidate_at[k]] = std::move(candidates[k]);
        else to_write.push_back(candidate_at[k]);
    }
    CO_TRYV(co_await prepare_reads(ctx, unknown));
    // Candidates the mirror lacks were appended after the unknown ones. With changes 0 and 3
    // unknown and 1 known but absent, the list is {0, 3, 1}; sorting has them written in change
    // order.
    std::sort(to_write.begin(), to_write.end());
    for (size_t c : to_write) {
        CO_TRY(blob_ids[c], co_await writes.add(found.set[c]));
    }
    co_return blob_ids;
}

// What each planned folder keeps of the parent's and sets anew; none when a file and a
// folder of one name would stand in one folder.
std::optional<std::vector<RebuiltFolder>> rebuild_planned(const FolderPlan& plan, const FileChanges& found,
                                                          const std::vector<std::string>& blob_ids) {
    // `edits`, `set_files` and the folders made all share the plan's indices, so one number names
    // a folder in each of them.
    const std::vector<core::FileChange>& changes = found.changes;
    std::vector<FolderEdit> edits(plan.folders.size());
    std::vector<std::unordered_set<std::string_view>> set_files(plan.folders.size());
    for (size_t f = 0; f < plan.folders.size(); ++f) {
        const EditFolder& folder = plan.folders[f];
        // Names whose parent entry must not be kept. They are views into `changes` and `plan`,
        // which outlive this loop.
        std::unordered_set<std::string_view> touched;
        for (size_t c : folder.files) {
            // Cutting the prefix leaves the entry name: "src/a.c" in the folder with prefix "src/"
            // gives "a.c".
            const std::string_view name = std::string_view(changes[c].path).substr(folder.prefix.size());
            touched.insert(name);
            // Only files that are set can clash with a folder; a removed file "lib" leaves its
            // name free for a new "lib/x".
            if (changes[c].blob) set_files[f].insert(name);
        }
        // The old entry of a changed subfolder carries its old tree id, so it is dropped here and
        // the subfolder is handed over by index in `subs`.
        for (size_t s : folder.subs) touched.insert(plan.folders[s].name);
        std::vector<GitTreeEntry>& kept = edits[f].entries;
        kept.reserve((folder.entries ? folder.entries->size() : 0) + folder.files.size() + folder.subs.size());
        if (folder.entries)
            for (const GitTreeEntry& e : *folder.entries)
                if (!touched.contains(e.name)) kept.push_back(e);
        for (size_t c : folder.files)
            if (changes[c].blob)
                kept.push_back({std::string(file_mode_text(found.set[c].executable)),
                                changes[c].path.substr(folder.prefix.size()), blob_ids[c]});
        for (size_t s : folder.subs) edits[f].subs.emplace_back(plan.folders[s].name, s);
    }
    std::vector<RebuiltFolder> made = rebuild_folders(std::move(edits));
    for (size_t f = 0; f < plan.folders.size(); ++f)
        for (size_t s : plan.folders[f].subs)
            if (!made[s].id.empty() && set_files[f].contains(plan.folders[s].name)) return std::nullopt;
    return made;
}

} // namespace

core::Task<core::RepoResult<std::optional<EditedTree>>> edit_from_parent(ExportContext& ctx, const ReadChangesets& read,
                                                                        const CommitMemo& commits,
                                                                        const store::Changeset& changeset) {
    using None = std::optional<EditedTree>;
    if (!ctx.from_parent || changeset.parents.empty()) co_return None();
    auto memo = commits.find(changeset.parents.front());
    auto parent_row = read.find(changeset.parents.front());
    // Both are needed: the commit leads to the parent's git tree, the row to the manifest the
    // changes are found against.
    if (memo == commits.end() || parent_row == read.end()) co_return None();
    const std::string parent_commit = memo->second;
    const std::string& parent_manifest = parent_row->second.changeset.tree;

    std::optional<FileChanges> found = co_await find_changes(ctx, changeset, parent_manifest);
    if (!found) co_return None();
    std::optional<std::string> parent_tree = co_await commit_tree(ctx, parent_commit);
    if (!parent_tree) co_return None();
    // Without changes the parent's root is the answer, and there are no folders to write.
    if (found->changes.empty()) {
        if (found->from_rows) ++ctx.counts.from_rows;
        co_return EditedTree{std::move(*parent_tree), {}};
    }

    FolderPlan plan = plan_folders(found->changes, *parent_tree);
    ReadTrees mine; // the folders this changeset read or made
    std::optional<ParentBlobs> old_ids = co_await read_parent_folders(ctx, plan, found->changes, mine);
    if (!old_ids) co_return None();

    BlobWrites writes(ctx);
    CO_TRY(const std::vector<std::string> blob_ids,
           co_await changed_blobs(ctx, *found, *old_ids, SeedParent{&parent_commit, &parent_manifest}, writes));

    std::optional<std::vector<RebuiltFolder>> made = rebuild_planned(plan, *found, blob_ids);
    // Blobs may have been written or held by now; giving up on the edit does not take them back.
    if (!made) co_return None();
    EditedTree out;
    // The plan puts the root first. Its id is copied here because the loop below moves the ids
    // out.
    out.root = (*made)[0].id;
    // Subfolders come after their holder in the plan, so walking it backwards gives the deepest
    // first: "", "a/", "a/b/" comes out as "a/b/", "a/", "". Folders with an empty id are not
    // emitted.
    for (size_t f = made->size(); f-- > 0;) {
        RebuiltFolder& folder = (*made)[f];
        if (folder.id.empty()) continue;
        // The id is copied as the key, since the next line still moves it into the encoded folder.
        mine.insert_or_assign(folder.id, std::make_shared<const std::vector<GitTreeEntry>>(std::move(folder.entries)));
        out.folders.push_back(EncodedFolder{std::move(folder.id), std::move(folder.body)});
    }
    // The folders made here are kept for later edits before they are written, which is why
    // drop_held_since has to clear the cache when a changeset fails.
    ctx.caches.keep_folders(mine);
    // Counted only once the edit has succeeded, so a changeset that falls back to the whole export
    // is not counted here.
    if (found->from_rows) ++ctx.counts.from_rows;
    co_return std::optional<EditedTree>(std::move(out));
}

core::Task<core::RepoResult<std::string>> export_whole(ExportContext& ctx, const ReadChangesets& read,
                                                       const CommitMemo& commits, const store::Changeset& changeset) {
    CO_TRY(store::SharedTree manifest, co_await load_manifest(ctx, changeset.tree));

    std::vector<std::string> unknown;
    for (const store::TreeEntry& entry : *manifest)
        if (!ctx.blob_memo.contains(entry.blob)) unknown.push_back(entry.blob);
    CO_TRYV(co_await prepare_reads(ctx, unknown));

    // The first parent's files, when its commit is known: a file it has with the same
    // content is in the mirror already.
    SeedParent parent;
    // Keys and values are views into the parent's manifest, so `parent_manifest` has to stay alive
    // as long as this map is used.
    std::unordered_map<std::string_view, std::string_view> parent_files;
    store::SharedTree parent_manifest;
    if (!changeset.parents.empty()) {
        auto memo = commits.find(changeset.parents.front());
        auto parent_row = read.find(changeset.parents.front());
        // A parent that is not at hand is no obstacle here: the map stays empty and every known
        // blob is checked against the mirror instead.
        if (memo != commits.end() && parent_row != read.end()) {
            parent = SeedParent{&memo->second, &parent_row->second.changeset.tree};
            CO_TRY(parent_manifest, co_await load_manifest(ctx, *parent.manifest));
            for (const store::TreeEntry& entry : *parent_manifest) parent_files.emplace(entry.path, entry.blob);
        }
    }

    // Each file's git blob: the one blob_memo knows, when the parent has the same file or
    // the mirror the blob; the rest is written, each content once.
    std::vector<std::string> git_ids(manifest->size());
    std::vector<std::string> candidates;
    std::vector<size_t> candidate_at;
    for (size_t i = 0; i < manifest->size(); ++i) {
        const store::TreeEntry& entry = (*manifest)[i];
        std::optional<std::string> known = co_await known_blob(ctx, entry.blob, parent);
        if (!known) continue;
        auto same = parent_files.find(entry.path);
        // The path must match as well as the content: a file moved from "a" to "b" is not found
        // under "b" and goes to the batch check.
        if (same != parent_files.end() && same->second == entry.blob) {
            git_ids[i] = std::move(*known);
        } else {
            candidates.push_back(std::move(*known)); // the memo may change while we wait
            candidate_at.push_back(i);
        }
    }
    CO_TRY(const std::vector<bool> present, co_await has_objects(ctx, candidates));
    // A slot still empty after this marks a file whose blob must be written below.
    for (size_t k = 0; k < candidates.size(); ++k)
        if (present[k]) git_ids[candidate_at[k]] = std::move(candidates[k]);

    // Small blobs are read whole and held to be written together; a larger one is
    // streamed into its own loose object.
    BlobWrites writes(ctx);
    std::vector<GitFile> files;
    files.reserve(manifest->size());
    for (size_t i = 0; i < manifest->size(); ++i) {
        const store::TreeEntry& entry = (*manifest)[i];
        if (git_ids[i].empty()) {
            CO_TRY(git_ids[i], co_await writes.add(entry));
        }
        files.push_back(GitFile{entry.path, std::move(git_ids[i]), entry.executable});
    }

    // The trees, held to be written with the blobs, those the mirror lacks.
    BuiltTree built = build_tree(files);
    // build_tree lists each folder's subfolders before it, and holding keeps that order, with the
    // root last. `false` says that the mirror may have the tree, so write_held asks first.
    for (auto& [id, body] : built.trees) {
        CO_TRYV(co_await hold_object(ctx, "tree", std::move(id), std::move(body), false));
    }
    co_return built.root;
}

} // namespace zerva::gitbridge::exporting
