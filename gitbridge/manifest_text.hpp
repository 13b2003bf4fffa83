#pragma once
// The manifest of a pushed commit's tree, written from its parent's manifest: a commit
// changes a few entries of thousands, so the runs of entries it leaves alone are copied
// as bytes and only the entries it sets are written. The bytes are those of
// core::encode_tree_json, and so is the id.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/sha256.hpp"
#include "core/tree.hpp"

namespace zerva::gitbridge {

struct ManifestText {
    std::shared_ptr<const std::string> json;
    // Entry i's bytes are json[starts[i], starts[i + 1] - 1); the last start is
    // json->size(), one past the closing bracket's place.
    std::vector<uint32_t> starts;
    std::string id;
    // The hash's state after each whole kHashMark bytes of json (marks[k] after (k + 1)
    // of them, up to the last whole one before the end): a manifest spliced from this one
    // shares its bytes up to its first edit and hashes only from the mark before it on.
    std::vector<std::shared_ptr<const core::Sha256>> marks;
};

inline constexpr size_t kHashMark = size_t{32} << 10;

// The manifest of `tree` (sorted by path, unique paths).
ManifestText manifest_text(std::span<const core::TreeEntry> tree);

// The manifest of `tree`, which is a base tree with the entries at positions `set`
// (ascending) added or replaced and others removed, as core::edit_tree makes it:
// `dropped` are the positions (ascending) of the base entries it does not carry over
// unchanged, and `base_text` is the base's manifest.
ManifestText manifest_text(std::span<const core::TreeEntry> tree, std::span<const size_t> set,
                           std::span<const size_t> dropped, const ManifestText& base_text);

// Whether a tree of `tree_size` entries made from a base of `base_size` entries by the
// edits at `set` and `dropped` (as above) can be spliced: the positions are ascending,
// in range and account for every entry.
bool splice_fits(size_t tree_size, std::span<const size_t> set, std::span<const size_t> dropped, size_t base_size);

// The same manifest from the set entries alone (`set_entries[i]` is the entry at
// position `set[i]`), so that it can be made while the tree itself is edited on; none
// when the positions do not fit `base_text`.
std::optional<ManifestText> spliced_manifest_text(size_t tree_size, std::span<const size_t> set,
                                                  std::span<const core::TreeEntry> set_entries,
                                                  std::span<const size_t> dropped, const ManifestText& base_text);

} // namespace zerva::gitbridge
