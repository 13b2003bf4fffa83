// Placeholder until the route is built.
#include "hosted/handlers.hpp"

namespace zerva::hosted {

core::Task<ApiResult> api_list_repos(RequestContext& ctx) {
    (void)ctx;
    co_return core::refuse(core::ErrorKind::NotFound, "not built yet");
}

core::Task<ApiResult> api_create_repo(RequestContext& ctx, RepoRequest body) {
    (void)ctx;
    (void)body;
    co_return core::refuse(core::ErrorKind::NotFound, "not built yet");
}

core::Task<ApiResult> api_get_repo(RequestContext& ctx, const store::Repo& repo) {
    (void)ctx;
    (void)repo;
    co_return core::refuse(core::ErrorKind::NotFound, "not built yet");
}

core::Task<ApiResult> api_delete_repo(RequestContext& ctx, const store::Repo& repo) {
    (void)ctx;
    (void)repo;
    co_return core::refuse(core::ErrorKind::NotFound, "not built yet");
}

} // namespace zerva::hosted
