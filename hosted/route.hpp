#pragma once
// Which route a request path names. All path matching of the hosted server is here: the
// router has no other routes.

#include <string>
#include <string_view>
#include <variant>

#include "hosted/context.hpp"

namespace zerva::hosted {

// A redirect: the Location to send the client to (already escaped).
struct Redirect {
    std::string location;
};

// The route of a request, or the redirect that its unclean path calls for. `raw_path`
// is the path as sent, `decoded` its percent-decoded text; `has_git` is whether the
// server holds a git bridge (/git/ paths are git paths only then). HEAD routes as GET; a
// method that no route of the path takes gives NoRoute, never another answer. No effects.
std::variant<Route, Redirect> parse_route(std::string_view method, std::string_view raw_path,
                                          std::string_view decoded, std::string_view raw_query, bool has_git);

} // namespace zerva::hosted
