#pragma once
// The hosted server's request entry and its refusals.
//
// One listener serves two kinds of client: API clients under /api/v1/w/{workspace}/ and
// git clients under /git/{workspace}/{name}.git. A refusal is written the way its client
// reads it: plain text for git, the JSON error body for the API, with the sign-in
// challenge or retry hint its status calls for.
//
// Every request enters through serve_hosted_request: a bad escape is refused, /healthz
// answered, an unclean path redirected, a git path checked and handed to the git bridge,
// and everything else given to the API dispatcher.

#include <memory>
#include <string_view>

#include "core/http.hpp"
#include "core/runtime.hpp"

namespace zerva::hosted {

struct HostedServer;

// A refusal. Status outside 100..999 becomes 500. Git: "zerva: " and the message as
// plain text; API: {"error":code,"message":message}. 401 adds the Basic (git) or Bearer
// (API) challenge for the realm "zerva"; 503 adds retry-after 5.
core::http::Response error_response(bool git, unsigned status, std::string_view code, std::string_view message);

// Hands an admitted git request, unchanged, to the git bridge's router and gives back
// its answer unchanged.
core::Task<core::http::Response> forward_to_git_bridge(const core::http::Router& bridge, core::http::Request& request);

// The per-request entry; never fails (every problem is an answer).
core::Task<core::http::Response> serve_hosted_request(std::shared_ptr<const HostedServer> server,
                                                      core::http::Request& request);

// The router every connection uses: "/" and every other path go to serve_hosted_request.
core::http::Router build_hosted_router(std::shared_ptr<const HostedServer> server);

// The path of a request target: before the first "?"; for an absolute target
// (scheme://authority/path) the part after the authority, "/" when that is empty; the
// empty text when the target has no path at all.
std::string_view target_path(std::string_view target);

} // namespace zerva::hosted
