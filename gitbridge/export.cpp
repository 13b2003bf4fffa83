#include "gitbridge/export.hpp"

#include <vector>

#include "gitbridge/export/objects.hpp"
#include "gitbridge/export/tree.hpp"
#include "gitbridge/gitobj.hpp"
#include "gitbridge/loose.hpp"

namespace zerva::gitbridge {

core::Task<core::RepoResult<CatFile*>> ExportContext::reader() {
    auto started = co_await ensure_cat_file(cat_file, bridge.git(), git_dir.string());
    co_return started;
}

core::Task<core::RepoResult<std::string>> export_changeset(ExportContext& ctx, const ReadChangesets& read,
                                                           const CommitMemo& commits, std::string id) {
    auto found = read.find(id);
    if (found == read.end()) co_return std::unexpected(exporting::message_error("gitbridge: changeset " + id + " was not read"));
    const store::ChangesetWithGit& row = found->second;
    const store::Changeset& changeset = row.changeset;

    CO_TRY(std::optional<exporting::EditedTree> edited, co_await exporting::edit_from_parent(ctx, read, commits, changeset));
    std::string root;
    if (edited) {
        root = edited->root;
    } else {
        CO_TRY(root, co_await exporting::export_whole(ctx, read, commits, changeset));
    }

    std::vector<std::string> parent_commits;
    parent_commits.reserve(changeset.parents.size());
    for (const std::string& p : changeset.parents) {
        auto it = commits.find(p);
        if (it == commits.end())
            co_return std::unexpected(exporting::message_error("gitbridge: parent " + p + " of " + id + " has no git commit"));
        parent_commits.push_back(it->second);
    }

    std::string encoded;
    std::string_view body;
    if (row.git_sha && row.raw) {
        auto pushed = parse_commit(*row.raw);
        if (!pushed)
            co_return std::unexpected(exporting::message_error("gitbridge: changeset " + id + ": pushed commit: " + pushed.error()));
        if (pushed->tree != root || pushed->parents != parent_commits)
            co_return std::unexpected(exporting::message_error("gitbridge: changeset " + id + " no longer matches its pushed commit " +
                                                    *row.git_sha));
        body = *row.raw;
    } else {
        encoded = encode_commit(root, parent_commits, changeset.author, changeset.at, changeset.message);
        body = encoded;
    }
    std::string commit = object_id("commit", body);
    if (row.git_sha && *row.git_sha != commit)
        co_return std::unexpected(exporting::message_error("gitbridge: changeset " + id + " derives to git commit " + commit +
                                                ", but clones have " + *row.git_sha));
    if (edited) {
        // The new trees and the commit asked about together, then written as needed.
        std::vector<std::string> ids;
        ids.reserve(edited->folders.size() + 1);
        for (const EncodedFolder& f : edited->folders) ids.push_back(f.id);
        ids.push_back(commit);
        CO_TRY(const std::vector<bool> present, co_await has_objects(ctx, ids));
        // Their ids were computed from their bodies just now; the missing ones are written
        // together, after the new blobs.
        std::vector<WholeObject> missing;
        for (const auto& [blob_id, blob_body] : edited->blobs) missing.push_back({"blob", blob_id, blob_body});
        for (size_t i = 0; i < edited->folders.size(); ++i)
            if (!present[i]) missing.push_back({"tree", edited->folders[i].id, edited->folders[i].body});
        if (!present.back()) missing.push_back({"commit", commit, body});
        if (auto ok = co_await write_whole_objects(ctx.git_dir, missing); !ok)
            co_return std::unexpected(io_repo_error(ok.error()));
        ++ctx.counts.from_parent;
    } else {
        CO_TRYV(co_await write_object(ctx, "commit", commit, body));
        ++ctx.counts.whole;
    }
    ctx.caches.commit_trees.insert_or_assign(commit, root);
    // Every file of this commit has its git id in blob_memo now: a child needs no seeding.
    ctx.seeded_parents.insert(commit);
    if (!row.git_sha) ctx.new_git_commits.push_back(store::GitCommitRow{id, commit, std::nullopt});
    co_return commit;
}

} // namespace zerva::gitbridge
