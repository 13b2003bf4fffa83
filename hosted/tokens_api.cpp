// Placeholder until the route is built.
#include "hosted/handlers.hpp"

namespace zerva::hosted {

core::Task<ApiResult> api_create_token(RequestContext& ctx, TokenRequest body) {
    (void)ctx;
    (void)body;
    co_return core::refuse(core::ErrorKind::NotFound, "not built yet");
}

core::Task<ApiResult> api_list_tokens(RequestContext& ctx) {
    (void)ctx;
    co_return core::refuse(core::ErrorKind::NotFound, "not built yet");
}

core::Task<ApiResult> api_revoke_token(RequestContext& ctx) {
    (void)ctx;
    co_return core::refuse(core::ErrorKind::NotFound, "not built yet");
}

} // namespace zerva::hosted
