#include "gitbridge/refsync.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "core/blocking.hpp"
#include "core/heap.hpp"
#include "core/jsontext.hpp"
#include "gitbridge/export.hpp"
#include "gitbridge/upkeep.hpp"
#include "store/git.hpp"
#include "store/repos.hpp"

namespace zerva::gitbridge {

using namespace boost::asio::experimental::awaitable_operators;

namespace {

constexpr std::string_view kHeads = "refs/heads/";
// The free heap a server keeps after an export before it hands the rest back.
constexpr size_t kFreeHeapKept = size_t{16} << 20;

using BranchMap = std::map<std::string, std::string>; // by name, in byte order

// The mirror's branches and the objects they hold.
core::Task<core::RepoResult<BranchMap>> read_branches(const GitBridge& bridge, const std::filesystem::path& git_dir) {
    std::vector<std::string> args{"--git-dir", git_dir.string(), "for-each-ref", "--format=%(objectname) %(refname)",
                                  std::string(kHeads)};
    GitRun run = co_await run_git_child(bridge, args);
    if (!run.output.status) {
        co_return std::unexpected(io_repo_error(run.output.status.error()));
    }
    if (!run.output.status->success())
        co_return std::unexpected(core::RepoError::internal(
            git_failure_text(args, git_exit_status_text(*run.output.status), run.output.out + run.output.err)));
    BranchMap branches;
    const std::string text = core::lossy_utf8(run.output.out);
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string_view line(text.data() + start, end - start);
        start = end + 1;
        if (line.ends_with('\r')) line.remove_suffix(1);
        const size_t blank = line.find(' ');
        if (blank == std::string_view::npos) continue;
        const std::string_view ref = line.substr(blank + 1);
        if (!ref.starts_with(kHeads)) continue;
        branches.insert_or_assign(std::string(ref.substr(kHeads.size())), std::string(line.substr(0, blank)));
    }
    co_return branches;
}

bool held_by_push(const std::unordered_map<std::string, int32_t>& landed_pushes, const std::string& name) {
    auto it = landed_pushes.find(name);
    return it != landed_pushes.end() && it->second > 0;
}

// Walks back from the wanted changesets to those whose commits the mirror holds, exports
// the rest oldest first and records their new commits. Fills `commits`; `exported` tells
// whether it exported any (and so may have written objects).
core::Task<core::RepoResult<void>> export_history(ExportContext& ctx, const std::vector<std::string>& wanted,
                                                  const std::set<std::string>& tips, CommitMemo& commits,
                                                  bool& exported) {
    const store::Store& store = *ctx.bridge.store();
    ReadChangesets read;
    std::unordered_set<std::string> seen;
    std::vector<std::pair<int64_t, std::string>> pending;
    std::vector<std::string> batch;
    for (const std::string& id : wanted)
        if (seen.insert(id).second) batch.push_back(id);
    while (!batch.empty()) {
        // The changesets asked for and, in the same statement, their history back through
        // every changeset without a recorded commit: one round trip for a run of new
        // changesets, rather than one per changeset.
        CO_TRY(std::vector<store::ChangesetWithGit> rows, co_await store::load_unlinked_history(store, ctx.repo, batch));
        std::unordered_set<std::string_view> loaded;
        for (const store::ChangesetWithGit& row : rows) loaded.insert(row.changeset.id);
        for (const std::string& id : batch)
            if (!loaded.contains(id))
                co_return std::unexpected(
                    core::RepoError::internal("gitbridge: " + ctx.repo.name + ": a changeset of its history is missing"));
        for (const store::ChangesetWithGit& row : rows) seen.insert(row.changeset.id);
        std::vector<std::string> next;
        for (store::ChangesetWithGit& row : rows) {
            if (read.contains(row.changeset.id)) continue; // reached again from a later start
            bool known = false;
            if (row.git_sha) {
                if (tips.contains(*row.git_sha)) {
                    known = true;
                } else {
                    CO_TRY(known, co_await has_object(ctx, *row.git_sha));
                }
            }
            if (known) {
                commits.insert_or_assign(row.changeset.id, *row.git_sha);
            } else {
                pending.emplace_back(row.seq, row.changeset.id);
                for (const std::string& parent : row.changeset.parents)
                    if (seen.insert(parent).second) next.push_back(parent);
            }
            std::string id = row.changeset.id;
            read.insert_or_assign(std::move(id), std::move(row));
        }
        batch = std::move(next);
    }
    std::stable_sort(pending.begin(), pending.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    exported = !pending.empty();
    std::vector<std::string> ids;
    ids.reserve(pending.size());
    for (auto& [seq, id] : pending) ids.push_back(std::move(id));
    CO_TRYV(co_await export_changesets(ctx, read, commits, ids));
    auto recorded = co_await store::record_git_commits(store, ctx.repo, ctx.new_git_commits);
    co_return recorded;
}

} // namespace

core::Task<core::RepoResult<void>> sync_refs(const GitBridge& bridge, const store::Repo& repo,
                                             const std::filesystem::path& git_dir,
                                             const std::unordered_map<std::string, int32_t>& landed_pushes,
                                             BoundedMemo& blob_memo) {
    // The store's refs and the mirror's branches are read side by side.
    auto [listed, read] = co_await (store::list_refs(*bridge.store(), repo) && read_branches(bridge, git_dir));
    CO_TRY(std::vector<store::VersionedRef> refs, std::move(listed));
    CO_TRY(BranchMap branches, std::move(read));
    std::set<std::string> tips;
    for (const auto& [name, object] : branches) tips.insert(object);

    std::map<std::string, std::string> desired;
    std::vector<std::string> wanted;
    for (const store::VersionedRef& ref : refs) {
        if (held_by_push(landed_pushes, ref.ref.name) || !is_branch_name(ref.ref.name)) continue;
        wanted.push_back(ref.ref.target);
        desired.insert_or_assign(ref.ref.name, ref.ref.target);
    }

    CommitMemo commits;
    core::RepoResult<void> exported;
    bool wrote = false;
    {
        ExportContext ctx{bridge, repo, blob_memo, git_dir, std::nullopt, {}, {}};
        exported = co_await export_history(ctx, wanted, tips, commits, wrote);
        if (ctx.cat_file) co_await CatFile::close(std::move(*ctx.cat_file));
    }
    // Also after a failure: what was exported before it stays in the mirror.
    if (wrote) bridge.upkeeps().mark_due(repo);
    // An export's manifests, changes, folders and held objects (tens of MiB for a large
    // one) are free now, in the arena of whichever thread ran it; kept there, each
    // thread's arena stays at its largest export. On the blocking pool: nobody waits.
    if (wrote) boost::asio::post(core::blocking_pool(), [] { core::release_free_heap(kFreeHeapKept); });
    if (!exported) co_return exported;

    std::string script;
    for (const auto& [name, target] : desired) {
        const std::string& commit = commits.at(target);
        auto branch = branches.find(name);
        if (branch != branches.end() && branch->second == commit) continue;
        script += "update refs/heads/" + name + " " + commit + "\n";
    }
    for (const auto& [name, object] : branches) {
        if (desired.contains(name) || held_by_push(landed_pushes, name)) continue;
        script += "delete refs/heads/" + name + "\n";
    }
    if (script.empty()) co_return core::RepoResult<void>();

    std::vector<std::string> args{"--git-dir", git_dir.string(), "update-ref", "--stdin"};
    auto updated = co_await run_git(bridge, std::move(args), std::move(script));
    if (updated) co_return core::RepoResult<void>();
    std::string text = updated.error().text();
    const std::string prefix = "git --git-dir " + git_dir.string() + " update-ref --stdin: ";
    if (text.starts_with(prefix)) text.erase(0, prefix.size());
    co_return std::unexpected(core::RepoError::internal("git update-ref: " + text));
}

} // namespace zerva::gitbridge
