#pragma once
// Tree entries and the reader of tree manifests (the JSON list of a tree's files).

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/tree.hpp"

namespace zerva::store {

// One file of a tree manifest: path, blob, size, executable.
using TreeEntry = core::TreeEntry;

using Tree = std::vector<TreeEntry>;
// A loaded tree: immutable and shared by everyone who holds it.
using SharedTree = std::shared_ptr<const Tree>;

// Reads a manifest: a JSON list whose entries are objects {path, blob, size?, executable?}
// (other keys skipped) or lists [path, blob, size?, executable?]. The error is the reader's
// text ("missing field `blob`", "duplicate field `path`", "invalid length 1, expected
// struct TreeEntry with 4 elements", ...).
std::expected<Tree, std::string> parse_tree_manifest(std::string_view json);

} // namespace zerva::store
