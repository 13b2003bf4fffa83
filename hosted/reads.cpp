#include "hosted/reads.hpp"

#include "hosted/path.hpp"
#include "hosted/state.hpp"
#include "store/apply.hpp"
#include "store/resolve.hpp"

namespace zerva::hosted {

core::Task<core::RepoResult<ChosenChangeset>> resolve_changeset_param(RequestContext& ctx, const store::Repo& repo) {
    const store::Store& store = *ctx.state().store;
    std::string ref = query_value(ctx.raw_query, "ref");
    std::string at = query_value(ctx.raw_query, "at");

    // With `at` the changeset row is read once: resolving it already proves it belongs to
    // the repo, and the same read gives the tree id.
    std::string id;
    if (!at.empty()) {
        id = std::move(at);
    } else {
        CO_TRY(auto target, co_await store::resolve_ref_or_id(store, repo, ref, ""));
        id = std::move(target);
    }
    CO_TRY(auto changeset, co_await store::read_changeset(store, repo, id));
    CO_TRY(auto tree, co_await store::load_tree(store, repo.workspace, changeset.tree));
    co_return ChosenChangeset{std::move(id), std::move(tree)};
}

std::vector<std::reference_wrapper<const store::TreeEntry>> filter_tree_by_path(const store::Tree& tree,
                                                                               std::string_view path) {
    std::vector<std::reference_wrapper<const store::TreeEntry>> out;
    if (path.empty()) {
        out.reserve(tree.size());
        for (const auto& e : tree) out.emplace_back(e);
        return out;
    }
    // A plain scan: the selection must not depend on the stored manifest being sorted,
    // and a tree is at most a few thousand entries.
    for (const auto& e : tree) {
        std::string_view p = e.path;
        if (p.starts_with(path) && (p.size() == path.size() || p[path.size()] == '/')) out.emplace_back(e);
    }
    return out;
}

} // namespace zerva::hosted
