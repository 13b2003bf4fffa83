#pragma once
// What a changeset changes from its first parent: the changed paths, and the new entry
// (blob, size, bit) of each file it sets.

#include <string>
#include <vector>

#include "core/runtime.hpp"
#include "core/tree.hpp"
#include "gitbridge/export.hpp"
#include "store/changeset.hpp"
#include "store/tree.hpp"

namespace zerva::gitbridge::exporting {

struct FileChanges {
    std::vector<core::FileChange> changes;
    std::vector<store::TreeEntry> set; // at the place of each change that sets a file; empty for a removal
    bool from_rows = false;            // read from the changeset's recorded rows, not its manifests
};

// The manifest of a changeset, as the store keeps it.
core::Task<core::RepoResult<store::SharedTree>> load_manifest(const ExportContext& ctx, const std::string& tree);

// From the rows refsync read for the changeset when they tell all of it, else from the
// changeset's manifest and its first parent's (`parent_manifest`); none when a manifest
// cannot be read or does not list its paths once each in order.
core::Task<std::optional<FileChanges>> find_changes(ExportContext& ctx, const store::Changeset& changeset,
                                                    const std::string& parent_manifest);

} // namespace zerva::gitbridge::exporting
