/*
 * Turns a request path into an API route, a git route or a redirect, using one static table for
 * the API. parse_route cleans the path, splits it into segments and tries the rows in order; a row
 * whose method and pattern both fit fills in the Route's parameters and kind. The git prefix is
 * tried when no row fits, and a path that cleaning changed ends in a redirect, whatever it
 * matched.
 */
#include "hosted/route.hpp"

#include <vector>

#include "hosted/path.hpp"

namespace zerva::hosted {

namespace {

using enum RouteKind;
using enum AccessLevel;

// No two rows fit the same method and path, so their order doesn't matter now. The first fit wins,
// so a new row that overlaps another would make it matter.
constexpr RouteRow kRoutes[] = {
    {"POST", "repos/{repo}/blobs/missing", MissingBlobs, Write},
    {"POST", "repos/{repo}/commit", Commit, Write},
    {"GET", "repos/{repo}/log", Log, Read},
    {"GET", "repos/{repo}/changesets/{id}", Changeset, Read},
    {"GET", "repos/{repo}/tree", Tree, Read},
    {"GET", "repos/{repo}/file", File, Read},
    {"GET", "repos/{repo}/diff", Diff, Read},
    {"GET", "repos/{repo}/manifest", Manifest, Read},
    {"POST", "repos/{repo}/merge", Merge, Write},
    {"GET", "repos/{repo}/objects/{sha}", Object, Read},
    {"GET", "repos/{repo}", GetRepo, Read},
    {"DELETE", "repos/{repo}", DeleteRepo, Manage},
    {"GET", "repos", ListRepos, Read},
    {"POST", "repos", CreateRepo, Write},
    {"POST", "tokens", CreateToken, Manage},
    {"GET", "tokens", ListTokens, Manage},
    {"DELETE", "tokens/{id}", RevokeToken, Manage},
};

// Empty text gives one empty segment, so the result has at least one element and parse_route may
// read seg[0] unchecked.
std::vector<std::string_view> split_segments(std::string_view s) {
    std::vector<std::string_view> out;
    for (;;) {
        auto slash = s.find('/');
        out.push_back(s.substr(0, slash));
        if (slash == std::string_view::npos) return out;
        s.remove_prefix(slash + 1);
    }
}

bool method_matches(const RouteRow& row, std::string_view method) {
    return method == row.method || (method == "HEAD" && row.method == "GET");
}

// Whether the segments after "api/v1/w/{workspace}" are the row's path; on a match the
// row's parameters are set in `route`.
bool path_matches(const RouteRow& row, std::span<const std::string_view> seg, Route& route) {
    std::string_view repo, id, sha;
    std::string_view pattern = row.path;
    std::size_t i = 0;
    for (;; ++i) {
        const auto slash = pattern.find('/');
        const std::string_view part = pattern.substr(0, slash);
        if (i == seg.size()) return false;
        if (part == "{repo}") repo = seg[i];
        else if (part == "{id}") id = seg[i];
        else if (part == "{sha}") sha = seg[i];
        else if (part != seg[i]) return false;
        if (slash == std::string_view::npos) break;
        pattern.remove_prefix(slash + 1);
    }
    // Refuses leftover segments: "repos/{repo}" against repos/x/log ends at i = 1, and 2 is not 3.
    if (i + 1 != seg.size()) return false;
    // Set only after the whole pattern fits, because parse_route passes the same route to row
    // after row and a half-matched one must leave nothing behind.
    route.repo = repo;
    route.id = id;
    route.sha = sha;
    return true;
}

} // namespace

std::span<const RouteRow> route_table() { return kRoutes; }

const RouteRow* route_row(RouteKind kind) {
    for (const RouteRow& row : kRoutes)
        if (row.kind == kind) return &row;
    return nullptr;
}

std::variant<Route, Redirect> parse_route(std::string_view method, std::string_view raw_path,
                                          std::string_view decoded, std::string_view raw_query, bool has_git) {
    const std::string cleaned = clean_request_path(raw_path);
    Route route;
    std::string_view rest(cleaned);
    rest.remove_prefix(1);
    if (!rest.empty()) {
        const bool trailing = rest.ends_with('/');
        if (trailing) rest.remove_suffix(1);
        const auto seg = split_segments(rest);
        // The segments are views into `cleaned`, which has to outlive them. A trailing slash rules
        // out every API row, while a git path may have one.
        if (!trailing && seg.size() >= 4 && seg[0] == "api" && seg[1] == "v1" && seg[2] == "w") {
            const auto api_segments = std::span(seg).subspan(4);
            for (const RouteRow& row : kRoutes) {
                if (method_matches(row, method) && path_matches(row, api_segments, route)) {
                    route.workspace = seg[3];
                    route.kind = row.kind;
                    break;
                }
            }
        }
        if (route.kind == RouteKind::NoRoute && has_git && seg[0] == "git") {
            if (seg.size() > 1 || trailing) {
                route.kind = RouteKind::Git;
            } else {
                // A bare /git goes straight to /git/, built from the decoded path, before the
                // general check below.
                std::string target = clean_request_path(decoded);
                while (target.ends_with('/')) target.pop_back();
                target += '/';
                return Redirect{escape_redirect_path(target, raw_query)};
            }
        }
    }
    if (cleaned != raw_path) return Redirect{escape_redirect_path(cleaned, raw_query)};
    return route;
}

} // namespace zerva::hosted
