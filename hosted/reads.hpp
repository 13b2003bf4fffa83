#pragma once
// What the read routes share: choosing the changeset a read is about (from `ref` and
// `at` in the query) and selecting the entries of its tree under a path.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/repo_error.hpp"
#include "core/runtime.hpp"
#include "hosted/context.hpp"
#include "store/records.hpp"
#include "store/tree.hpp"

namespace zerva::hosted {

struct ChosenChangeset {
    std::string id;
    store::SharedTree tree;
};

// The changeset named by the query's `at`, else the target of its `ref` (main when
// empty), with its tree.
core::Task<core::RepoResult<ChosenChangeset>> resolve_changeset_param(RequestContext& ctx, const store::Repo& repo);

// The entries at or under `path` (every entry when it is empty), in tree order, as
// references into the shared tree: nothing is copied.
std::vector<std::reference_wrapper<const store::TreeEntry>> filter_tree_by_path(const store::Tree& tree,
                                                                               std::string_view path);

} // namespace zerva::hosted
