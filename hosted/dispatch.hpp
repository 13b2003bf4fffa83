#pragma once
// The one entry of the JSON API: takes the access level from the route's row, lets a signed
// object URL through or runs the access check, looks the repo up, reads and decodes the
// body of the body routes, and runs the route's operation (commits and merges under the
// write deadline). Every outcome is one answer.

#include <cstddef>

#include "core/http.hpp"
#include "core/repo_error.hpp"
#include "core/runtime.hpp"
#include "hosted/context.hpp"
#include "store/records.hpp"

namespace zerva::store {
class Client;
} // namespace zerva::store

namespace zerva::hosted {

// The JSON routes' body limit (the commit route has its own).
inline constexpr std::size_t kJsonBodyLimit = 1 << 20;

core::Task<core::http::Response> handle_api_request(RequestContext& ctx);

// The route's repo as the dispatcher looks it up for every repo route, on a connection
// the caller holds for its other statements: refused as missing when a name is
// malformed or no such repo is found.
core::Task<core::RepoResult<store::Repo>> look_up_repo(const RequestContext& ctx, store::Client& conn);

} // namespace zerva::hosted
