/*
 * Works out which files a changeset changes against its first parent, so that an export can edit
 * the parent's tree. read_recorded fills ctx.caches.recorded for a run of changesets, and
 * find_changes later takes each one's rows out of it; without usable rows it compares the two
 * manifests. Either way set[c] belongs to changes[c]. A failure in find_changes comes back as an
 * empty optional rather than an error.
 */
#include "gitbridge/export/changes.hpp"

#include <algorithm>
#include <utility>

#include "store/store.hpp"

namespace zerva::gitbridge {

namespace exporting {

namespace {

// Neighbours must strictly increase, so a repeated path fails as well as one out of order: in a,
// b, b the second pair is not less. An empty tree or a single entry passes.
bool paths_sorted_once(const store::Tree& tree) {
    return std::adjacent_find(tree.begin(), tree.end(), [](const store::TreeEntry& a, const store::TreeEntry& b) {
               return !core::entry_path_less(a, b);
           }) == tree.end();
}

// The changeset's changes from the rows refsync read for it; none, taking nothing, when
// it read none, and none, taking them, when a row lacks the bit or the size (rows written
// before they were recorded).
std::optional<FileChanges> take_recorded(ExportCaches& caches, const std::string& id) {
    auto found = caches.recorded.find(id);
    if (found == caches.recorded.end()) return std::nullopt;
    std::vector<store::RecordedChange> rows = std::move(found->second);
    caches.recorded.erase(found);
    for (const store::RecordedChange& row : rows)
        if (row.change.blob && (!row.executable || !row.size)) return std::nullopt;
    FileChanges out;
    out.from_rows = true;
    out.changes.reserve(rows.size());
    out.set.resize(rows.size());
    for (size_t c = 0; c < rows.size(); ++c) {
        store::RecordedChange& row = rows[c];
        // The path is copied here before the next line moves the change away. A removal leaves its
        // slot empty, which keeps both vectors on the same index.
        if (row.change.blob) out.set[c] = {row.change.path, *row.change.blob, *row.size, *row.executable};
        out.changes.push_back(std::move(row.change));
    }
    return out;
}

} // namespace

core::Task<core::RepoResult<store::SharedTree>> load_manifest(const ExportContext& ctx, const std::string& tree) {
    auto loaded = co_await store::load_tree(*ctx.bridge.store(), ctx.repo.workspace, tree);
    co_return loaded;
}

core::Task<std::optional<FileChanges>> find_changes(ExportContext& ctx, const store::Changeset& changeset,
                                                    const std::string& parent_manifest) {
    if (auto recorded = take_recorded(ctx.caches, changeset.id)) co_return recorded;
    auto loaded = co_await load_manifest(ctx, changeset.tree);
    if (!loaded) co_return std::nullopt;
    auto parent_loaded = co_await load_manifest(ctx, parent_manifest);
    if (!parent_loaded) co_return std::nullopt;
    const store::SharedTree now = std::move(*loaded), before = std::move(*parent_loaded);
    if (!paths_sorted_once(*now) || !paths_sorted_once(*before)) co_return std::nullopt;
    FileChanges out;
    out.changes = core::diff_trees(*before, *now);
    out.set.resize(out.changes.size());
    for (size_t c = 0; c < out.changes.size(); ++c) {
        if (!out.changes[c].blob) continue;
        const store::TreeEntry* entry = core::find_entry(*now, out.changes[c].path);
        if (entry == nullptr) co_return std::nullopt;
        out.set[c] = *entry;
    }
    co_return out;
}

} // namespace exporting

core::Task<core::RepoResult<void>> read_recorded(ExportContext& ctx, const ReadChangesets& read,
                                                 std::span<const std::string> ids) {
    if (!ctx.from_parent) co_return core::RepoResult<void>();
    std::vector<std::string> wanted;
    wanted.reserve(ids.size());
    // An id missing from `read` is passed over without an error; find_changes then has no rows for
    // it and compares manifests.
    for (const std::string& id : ids)
        if (auto row = read.find(id); row != read.end() && !row->second.changeset.parents.empty()) wanted.push_back(id);
    CO_TRY(auto rows, co_await store::recorded_changes(*ctx.bridge.store(), ctx.repo, wanted));
    for (std::string& id : wanted) {
        std::vector<store::RecordedChange> changes; // none: the changeset changed nothing
        if (auto found = rows.find(id); found != rows.end()) changes = std::move(found->second);
        // An entry goes in even when the list is empty: take_recorded then gives zero changes,
        // while a missing entry would send find_changes to both manifests.
        ctx.caches.recorded.insert_or_assign(std::move(id), std::move(changes));
    }
    co_return core::RepoResult<void>();
}

} // namespace zerva::gitbridge
