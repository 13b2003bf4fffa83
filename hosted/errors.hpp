#pragma once
// The answer a failed API route gives: the status and the JSON error body that clients
// read by its `error` code, `head` for a stale ref and `conflicts` for a merge that needs
// a person. Refusals are ordinary answers and are not logged; the server's own failures
// are logged once ("request failed", or "object store unavailable" with a retry hint),
// and their text never reaches the client.

#include <string_view>

#include "core/http.hpp"
#include "core/repo_error.hpp"
#include "hosted/context.hpp"

namespace zerva::hosted {

// The code and status of a refusal's kind ("bad_request" 400, "not_found" 404, ...).
std::string_view error_kind_code(core::ErrorKind kind);
unsigned error_kind_status(core::ErrorKind kind);

core::http::Response api_error_response(const RequestContext& ctx, const core::RepoError& error);

} // namespace zerva::hosted
