// Placeholder until the access check is built: the shared token passes at every level.
#include "hosted/access.hpp"

#include "hosted/server.hpp"
#include "hosted/state.hpp"

namespace zerva::hosted {

core::Task<AccessResult> authorize(std::string_view, std::string_view workspace, std::string_view,
                                   const HostedServer& server, const core::http::Request& request, AccessLevel,
                                   bool git) {
    auto verdict = co_await server.auth->authenticate(auth::token_from_headers(request.headers), workspace);
    if (!verdict) co_return std::unexpected(error_response(git, 401, "unauthorized", verdict.error().text()));
    co_return *verdict;
}

} // namespace zerva::hosted
