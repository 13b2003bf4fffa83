#include "gitbridge/export.hpp"

#include <algorithm>
#include <vector>

#include "gitbridge/export/objects.hpp"
#include "gitbridge/export/tree.hpp"
#include "gitbridge/gitobj.hpp"
#include "gitbridge/loose.hpp"

namespace zerva::gitbridge {

core::Task<core::RepoResult<CatFile*>> ExportContext::reader() {
    CO_TRYV(co_await exporting::write_held(*this));
    auto started = co_await ensure_cat_file(cat_file, bridge.git(), git_dir.string());
    co_return started;
}

namespace {

using exporting::message_error;

// How many changesets' file changes one statement reads ahead of their export.
constexpr size_t kRecordedRun = 256;

// Exports one changeset, its objects held; its git commit id.
core::Task<core::RepoResult<std::string>> export_held(ExportContext& ctx, const ReadChangesets& read,
                                                      const CommitMemo& commits, const std::string& id) {
    auto found = read.find(id);
    if (found == read.end()) co_return std::unexpected(message_error("gitbridge: changeset " + id + " was not read"));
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
            co_return std::unexpected(message_error("gitbridge: parent " + p + " of " + id + " has no git commit"));
        parent_commits.push_back(it->second);
    }

    std::string body;
    if (row.git_sha && row.raw) {
        auto pushed = parse_commit(*row.raw);
        if (!pushed)
            co_return std::unexpected(message_error("gitbridge: changeset " + id + ": pushed commit: " + pushed.error()));
        if (pushed->tree != root || pushed->parents != parent_commits)
            co_return std::unexpected(
                message_error("gitbridge: changeset " + id + " no longer matches its pushed commit " + *row.git_sha));
        body = *row.raw;
    } else {
        body = encode_commit(root, parent_commits, changeset.author, changeset.at, changeset.message);
    }
    std::string commit = object_id("commit", body);
    if (row.git_sha && *row.git_sha != commit)
        co_return std::unexpected(message_error("gitbridge: changeset " + id + " derives to git commit " + commit +
                                                ", but clones have " + *row.git_sha));
    // Their ids were computed from their bodies just now; they are written with the run's
    // other objects, those the mirror lacks.
    if (edited) {
        for (EncodedFolder& f : edited->folders) {
            CO_TRYV(co_await exporting::hold_object(ctx, "tree", std::move(f.id), std::move(f.body), false));
        }
        ++ctx.counts.from_parent;
    } else {
        ++ctx.counts.whole;
    }
    CO_TRYV(co_await exporting::hold_object(ctx, "commit", commit, std::move(body), false));
    ctx.caches.commit_trees.insert_or_assign(commit, root);
    // Every file of this commit has its git id in blob_memo now: a child needs no seeding.
    ctx.seeded_parents.insert(commit);
    co_return commit;
}

} // namespace

core::Task<core::RepoResult<void>> export_changesets(ExportContext& ctx, const ReadChangesets& read,
                                                     CommitMemo& commits, std::span<const std::string> ids) {
    // Rows for new_git_commits, added once their commits are written.
    std::vector<store::GitCommitRow> rows;
    core::RepoResult<void> exported;
    for (size_t start = 0; start < ids.size() && exported; start += kRecordedRun) {
        const std::span<const std::string> run = ids.subspan(start, std::min(kRecordedRun, ids.size() - start));
        exported = co_await read_recorded(ctx, read, run);
        for (size_t i = 0; i < run.size() && exported; ++i) {
            const HeldObjects::Mark before = ctx.held.mark();
            auto commit = co_await export_held(ctx, read, commits, run[i]);
            if (!commit) {
                exporting::drop_held_since(ctx, before);
                exported = std::unexpected(std::move(commit).error());
                break;
            }
            if (auto row = read.find(run[i]); !row->second.git_sha)
                rows.push_back(store::GitCommitRow{run[i], *commit, std::nullopt});
            commits.insert_or_assign(run[i], std::move(*commit));
        }
        ctx.caches.recorded.clear(); // those of changesets not edited from their parent
    }
    // The changesets made before a failure are written all the same: a later run finds
    // them. What the failing one held is not.
    auto written = co_await exporting::write_held(ctx);
    if (!exported) co_return exported;
    CO_TRYV(std::move(written));
    ctx.new_git_commits.insert(ctx.new_git_commits.end(), std::make_move_iterator(rows.begin()),
                               std::make_move_iterator(rows.end()));
    co_return core::RepoResult<void>();
}

core::Task<core::RepoResult<std::string>> export_changeset(ExportContext& ctx, const ReadChangesets& read,
                                                           const CommitMemo& commits, std::string id) {
    const HeldObjects::Mark before = ctx.held.mark();
    auto commit = co_await export_held(ctx, read, commits, id);
    if (!commit) exporting::drop_held_since(ctx, before);
    auto written = co_await exporting::write_held(ctx);
    if (!commit) co_return commit;
    CO_TRYV(std::move(written));
    if (!read.at(id).git_sha) ctx.new_git_commits.push_back(store::GitCommitRow{id, *commit, std::nullopt});
    co_return commit;
}

} // namespace zerva::gitbridge
