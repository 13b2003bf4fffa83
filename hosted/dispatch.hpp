#pragma once
// The one entry of the JSON API: picks the access level of the route, lets a signed
// object URL through or runs the access check, looks the repo up, reads and decodes the
// body of the body routes, and runs the route's operation (commits and merges under the
// write deadline). Every outcome is one answer.

#include <cstddef>
#include <optional>

#include "core/http.hpp"
#include "core/runtime.hpp"
#include "hosted/context.hpp"

namespace zerva::hosted {

// The JSON routes' body limit (the commit route has its own).
inline constexpr std::size_t kJsonBodyLimit = 1 << 20;

// What the route needs; none for the git paths and NoRoute, which are answered 404.
std::optional<AccessLevel> route_access_level(RouteKind kind);

core::Task<core::http::Response> handle_api_request(RequestContext& ctx);

} // namespace zerva::hosted
