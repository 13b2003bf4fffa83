// Placeholder until the route is built.
#include "hosted/handlers.hpp"

namespace zerva::hosted {

core::Task<ApiResult> handle_commit(RequestContext& ctx, const store::Repo& repo) {
    (void)ctx;
    (void)repo;
    co_return core::refuse(core::ErrorKind::NotFound, "not built yet");
}

} // namespace zerva::hosted
