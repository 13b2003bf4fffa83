// Placeholder until the route is built.
#include "hosted/handlers.hpp"

namespace zerva::hosted {

core::Task<ApiResult> api_get_changeset(RequestContext& ctx, const store::Repo& repo) {
    (void)ctx;
    (void)repo;
    co_return core::refuse(core::ErrorKind::NotFound, "not built yet");
}

core::Task<ApiResult> api_get_tree(RequestContext& ctx, const store::Repo& repo) {
    (void)ctx;
    (void)repo;
    co_return core::refuse(core::ErrorKind::NotFound, "not built yet");
}

core::Task<ApiResult> api_get_manifest(RequestContext& ctx, const store::Repo& repo) {
    (void)ctx;
    (void)repo;
    co_return core::refuse(core::ErrorKind::NotFound, "not built yet");
}

} // namespace zerva::hosted
