#pragma once
// The one entry of the JSON API: takes the access level from the route's row, lets a signed
// object URL through or runs the access check, looks the repo up, reads and decodes the
// body of the body routes, and runs the route's operation (commits and merges under the
// write deadline). Every outcome is one answer.

#include <cstddef>

#include "core/http.hpp"
#include "core/runtime.hpp"
#include "hosted/context.hpp"

namespace zerva::hosted {

// The JSON routes' body limit (the commit route has its own).
inline constexpr std::size_t kJsonBodyLimit = 1 << 20;

core::Task<core::http::Response> handle_api_request(RequestContext& ctx);

} // namespace zerva::hosted
