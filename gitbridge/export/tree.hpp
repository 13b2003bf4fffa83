#pragma once
// A changeset's git tree: edited from its first parent's, or built whole from its
// manifest when the edit cannot stand on the parent.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/runtime.hpp"
#include "gitbridge/export.hpp"
#include "gitbridge/tree_edit.hpp"
#include "store/changeset.hpp"

namespace zerva::gitbridge::exporting {

// A changeset's tree edited from its first parent's: its root and every tree it makes
// anew, each folder's before the folder that holds it, not yet written. The blobs it adds
// are written or held.
struct EditedTree {
    std::string root;
    std::vector<EncodedFolder> folders;
};

// The changeset's tree from its first parent's git tree and what it changes from the
// parent's manifest: only the folders on changed paths are read and made anew, only the
// changed files looked up, fetched and written. None when the first parent's commit is
// not at hand or its tree does not stand as expected (a folder out of git's order, a
// changed file it lacks or holds as a folder): the caller then exports the whole tree,
// which judges the changeset as always.
core::Task<core::RepoResult<std::optional<EditedTree>>> edit_from_parent(ExportContext& ctx, const ReadChangesets& read,
                                                                        const CommitMemo& commits,
                                                                        const store::Changeset& changeset);

// The whole tree of a changeset, built from its manifest, its objects written or held;
// gives its root.
core::Task<core::RepoResult<std::string>> export_whole(ExportContext& ctx, const ReadChangesets& read,
                                                       const CommitMemo& commits, const store::Changeset& changeset);

} // namespace zerva::gitbridge::exporting
