// Placeholder until the route is built.
#include "hosted/handlers.hpp"

namespace zerva::hosted {

core::Task<ApiResult> api_merge(RequestContext& ctx, const store::Repo& repo, MergeRequest body) {
    (void)ctx;
    (void)repo;
    (void)body;
    co_return core::refuse(core::ErrorKind::NotFound, "not built yet");
}

} // namespace zerva::hosted
