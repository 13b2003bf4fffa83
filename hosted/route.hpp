#pragma once
// Which route a request path names. All path matching of the hosted server is here: the
// router has no other routes.

#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "hosted/context.hpp"

namespace zerva::hosted {

// A redirect: the Location to send the client to (already escaped).
struct Redirect {
    std::string location;
};

// One API route: the method and path it answers, under /api/v1/w/{workspace}/, and the
// access level its caller needs. In a path, "{repo}", "{id}" and "{sha}" stand for one
// segment that becomes that parameter of the Route; every other segment is literal.
// "GET" rows answer HEAD too.
struct RouteRow {
    std::string_view method;
    std::string_view path;
    RouteKind kind;
    AccessLevel level;

    // Whether the route is about one repo, which the dispatcher looks up.
    constexpr bool names_repo() const { return path.starts_with("repos/{repo}"); }
};

// Every API route, one row each.
std::span<const RouteRow> route_table();

// The row of an API route kind; null for Git and NoRoute, which have none.
const RouteRow* route_row(RouteKind kind);

// The route of a request, or the redirect that its unclean path calls for. `raw_path`
// is the path as sent, `decoded` its percent-decoded text; `has_git` is whether the
// server holds a git bridge (/git/ paths are git paths only then). HEAD routes as GET; a
// method that no route of the path takes gives NoRoute, never another answer. No effects.
std::variant<Route, Redirect> parse_route(std::string_view method, std::string_view raw_path,
                                          std::string_view decoded, std::string_view raw_query, bool has_git);

} // namespace zerva::hosted
