// Placeholder until the read routes are built.
#include "hosted/reads.hpp"

namespace zerva::hosted {

core::Task<core::RepoResult<ChosenChangeset>> resolve_changeset_param(RequestContext& ctx, const store::Repo& repo) {
    (void)ctx;
    (void)repo;
    co_return core::refuse(core::ErrorKind::NotFound, "not built yet");
}

std::vector<std::reference_wrapper<const store::TreeEntry>> filter_tree_by_path(const store::Tree& tree,
                                                                               std::string_view path) {
    (void)path;
    std::vector<std::reference_wrapper<const store::TreeEntry>> out;
    for (const auto& e : tree) out.emplace_back(e);
    return out;
}

} // namespace zerva::hosted
