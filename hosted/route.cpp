#include "hosted/route.hpp"

#include <vector>

#include "hosted/path.hpp"

namespace zerva::hosted {

namespace {

enum class Method { Read, Post, Delete, Other };

Method method_class(std::string_view m) {
    if (m == "GET" || m == "HEAD") return Method::Read;
    if (m == "POST") return Method::Post;
    if (m == "DELETE") return Method::Delete;
    return Method::Other;
}

std::vector<std::string_view> split_segments(std::string_view s) {
    std::vector<std::string_view> out;
    for (;;) {
        auto slash = s.find('/');
        out.push_back(s.substr(0, slash));
        if (slash == std::string_view::npos) return out;
        s.remove_prefix(slash + 1);
    }
}

// The API route of the segments after "api/v1/w/{workspace}", if any.
RouteKind api_kind(const std::vector<std::string_view>& seg, Method m, Route& route) {
    using enum RouteKind;
    const auto n = seg.size();
    if (n == 5) {
        if (seg[4] == "repos") return m == Method::Read ? ListRepos : m == Method::Post ? CreateRepo : NoRoute;
        if (seg[4] == "tokens") return m == Method::Post ? CreateToken : m == Method::Read ? ListTokens : NoRoute;
        return NoRoute;
    }
    if (n == 6) {
        if (seg[4] == "tokens" && m == Method::Delete) {
            route.id = seg[5];
            return RevokeToken;
        }
        if (seg[4] == "repos" && (m == Method::Read || m == Method::Delete)) {
            route.repo = seg[5];
            return m == Method::Read ? GetRepo : DeleteRepo;
        }
        return NoRoute;
    }
    if (seg[4] != "repos" || (n != 7 && n != 8)) return NoRoute;
    RouteKind kind = NoRoute;
    if (n == 7) {
        struct Row {
            std::string_view name;
            Method method;
            RouteKind kind;
        };
        static constexpr Row rows[] = {
            {"log", Method::Read, Log},       {"tree", Method::Read, Tree},         {"file", Method::Read, File},
            {"diff", Method::Read, Diff},     {"merge", Method::Post, Merge},       {"commit", Method::Post, Commit},
            {"manifest", Method::Read, Manifest},
        };
        for (const auto& r : rows)
            if (seg[6] == r.name && m == r.method) kind = r.kind;
    } else if (seg[6] == "changesets" && m == Method::Read) {
        kind = Changeset;
        route.id = seg[7];
    } else if (seg[6] == "objects" && m == Method::Read) {
        kind = Object;
        route.sha = seg[7];
    } else if (seg[6] == "blobs" && seg[7] == "missing" && m == Method::Post) {
        kind = MissingBlobs;
    }
    if (kind != NoRoute) route.repo = seg[5];
    return kind;
}

} // namespace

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
        const Method m = method_class(method);
        if (!trailing && seg.size() >= 4 && seg[0] == "api" && seg[1] == "v1" && seg[2] == "w") {
            route.workspace = seg[3];
            route.kind = api_kind(seg, m, route);
            if (route.kind == RouteKind::NoRoute) route = Route{};
        }
        if (route.kind == RouteKind::NoRoute && has_git && seg[0] == "git") {
            if (seg.size() > 1 || trailing) {
                route.kind = RouteKind::Git;
            } else {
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
