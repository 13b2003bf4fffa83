// Placeholder until the route is built.
#include "hosted/handlers.hpp"
#include "hosted/answers.hpp"

namespace zerva::hosted {

core::Task<core::http::Response> handle_log(RequestContext& ctx, const store::Repo& repo) {
    (void)ctx;
    (void)repo;
    co_return json_error_body(404, "not_found", "not built yet");
}

} // namespace zerva::hosted
