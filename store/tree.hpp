#pragma once
// Tree manifests: the canonical tree JSON of a changeset's files, stored once per
// distinct tree as an object under its SHA-256 and checked against it when read back.

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/repo_error.hpp"
#include "store/changeset.hpp"
#include "objects/object_error.hpp"
#include "store/store.hpp"

namespace zerva::store {

// A loaded tree (SharedTree, store/changeset.hpp) is immutable and shared by whoever
// holds it: callers, the store's cache, the changeset writer.
using LoadedTree = SharedTree;

// An object-store failure as a store error: a full workspace (Quota) is the caller's to
// act on (Refused, TooLarge, with the quota text); anything else is Internal.
core::RepoError from_object(const objects::ObjectError& e);

// The tree with id `tree_id` of a repo in `workspace`: from the store's cache, or read
// whole from the object store, checked against its id, parsed and cached. A stored
// manifest may be `null` (the empty tree) or use the lenient forms parse_tree_manifest
// reads; the tree rules are not checked again here.
boost::asio::awaitable<core::RepoResult<LoadedTree>> load_tree(const Store& store, std::string_view workspace,
                                                               std::string_view tree_id);

} // namespace zerva::store
