// Which route a request path names, and when it is redirected instead.

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "hosted/path.hpp"
#include "hosted/route.hpp"

namespace zerva::hosted {
namespace {

using enum RouteKind;

// Checks parse_route against tables of requests and expected outcomes. A helper splits each target
// at its first '?', hands over the path both raw and unescaped, and unpacks the Route; it counts a
// redirect as a failure, so the redirect test calls parse_route itself. A second table ties each
// kind to an access level and to whether it names a repo, then compares the kinds it met with
// route_table(), so a row added without a case fails. Fields left out of a RouteCase are "", and
// that is then the value expected.
struct RouteCase {
    const char* method;
    const char* target;
    RouteKind kind;
    const char* repo = "";
    const char* id = "";
    const char* sha = "";
};

Route route_of(const std::string& method, const std::string& target, bool git = false) {
    auto q = target.find('?');
    // Without a '?' q is npos, and substr(0, npos) keeps the whole target.
    std::string raw = target.substr(0, q);
    std::string query = q == std::string::npos ? "" : target.substr(q + 1);
    // The parser gets both forms: for repos/a%2Fb the raw path keeps one segment a%2Fb, while the
    // unescaped one reads a/b. A path that can't be unescaped is passed raw in both places.
    auto parsed = parse_route(method, raw, unescape_path(raw).value_or(raw), query, git);
    // ADD_FAILURE doesn't stop the test, so an empty Route is returned here; std::get below would
    // throw on a Redirect.
    if (auto* r = std::get_if<Redirect>(&parsed)) {
        ADD_FAILURE() << method << " " << target << " redirected to " << r->location;
        return {};
    }
    return std::get<Route>(parsed);
}

TEST(ParseRoute, EveryRouteAndItsParameters) {
    // Each target is appended to this prefix, so ws is the workspace every routed case must
    // report.
    const std::string w = "/api/v1/w/ws/";
    const RouteCase cases[] = {
        {"POST", "repos/r/blobs/missing", MissingBlobs, "r"},
        {"POST", "repos/r/commit", Commit, "r"},
        {"GET", "repos/r/log", Log, "r"},
        {"HEAD", "repos/r/log", Log, "r"},
        {"GET", "repos/r/changesets/abc", Changeset, "r", "abc"},
        {"GET", "repos/r/tree", Tree, "r"},
        {"GET", "repos/r/file", File, "r"},
        {"GET", "repos/r/diff", Diff, "r"},
        {"GET", "repos/r/manifest", Manifest, "r"},
        {"POST", "repos/r/merge", Merge, "r"},
        {"GET", "repos/r/objects/ff00", Object, "r", "", "ff00"},
        {"GET", "repos/r", GetRepo, "r"},
        {"HEAD", "repos/r", GetRepo, "r"},
        {"DELETE", "repos/r", DeleteRepo, "r"},
        {"GET", "repos", ListRepos},
        {"POST", "repos", CreateRepo},
        {"POST", "tokens", CreateToken},
        {"GET", "tokens", ListTokens},
        {"DELETE", "tokens/12", RevokeToken, "", "12"},
        // Parameters stay as sent: never decoded.
        {"GET", "repos/a%2Fb", GetRepo, "a%2Fb"},
        {"GET", "repos/r/changesets/a%20b", Changeset, "r", "a%20b"},
        // A wrong method or an unknown path is no route, never 405.
        {"PUT", "repos", NoRoute},
        {"DELETE", "repos", NoRoute},
        {"GET", "repos/r/blobs/missing", NoRoute},
        {"GET", "repos/r/commit", NoRoute},
        {"POST", "repos/r/log", NoRoute},
        {"OPTIONS", "repos/r", NoRoute},
        {"PATCH", "tokens/1", NoRoute},
        {"GET", "repos/r/blobs/other", NoRoute},
        {"GET", "repos/r/x/y/z", NoRoute},
        {"GET", "things", NoRoute},
        {"GET", "repos/", NoRoute}, // the trailing slash survives cleaning
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.target);
        Route r = route_of(c.method, w + c.target);
        EXPECT_EQ(r.kind, c.kind);
        // For a path without a route only the empty workspace is checked; repo, id and sha are not
        // compared.
        if (c.kind == NoRoute) {
            EXPECT_EQ(r.workspace, "");
            continue;
        }
        EXPECT_EQ(r.workspace, "ws");
        EXPECT_EQ(r.repo, c.repo);
        EXPECT_EQ(r.id, c.id);
        EXPECT_EQ(r.sha, c.sha);
    }
    // Paths that stop too early have no route: a workspace with nothing after it, or repos without
    // a workspace in front.
    EXPECT_EQ(route_of("GET", "/").kind, NoRoute);
    EXPECT_EQ(route_of("GET", "/api/v1/w").kind, NoRoute);
    EXPECT_EQ(route_of("GET", "/api/v1/w/ws").kind, NoRoute);
    EXPECT_EQ(route_of("GET", "/api/v1/repos").kind, NoRoute);
}

// What each route asks of its caller, and whether the dispatcher looks a repo up for it.
TEST(RouteTable, AccessLevelOfEveryRoute) {
    using enum AccessLevel;
    struct Case {
        const char* method;
        const char* path; // under /api/v1/w/ws/
        RouteKind kind;
        AccessLevel level;
        bool repo;
    };
    const Case cases[] = {
        {"POST", "repos/r/blobs/missing", MissingBlobs, Write, true},
        {"POST", "repos/r/commit", Commit, Write, true},
        {"GET", "repos/r/log", Log, Read, true},
        {"GET", "repos/r/changesets/abc", Changeset, Read, true},
        {"GET", "repos/r/tree", Tree, Read, true},
        {"GET", "repos/r/file", File, Read, true},
        {"GET", "repos/r/diff", Diff, Read, true},
        {"GET", "repos/r/manifest", Manifest, Read, true},
        {"POST", "repos/r/merge", Merge, Write, true},
        {"GET", "repos/r/objects/ff00", Object, Read, true},
        {"HEAD", "repos/r/objects/ff00", Object, Read, true},
        {"GET", "repos/r", GetRepo, Read, true},
        {"DELETE", "repos/r", DeleteRepo, Manage, true},
        {"GET", "repos", ListRepos, Read, false},
        {"HEAD", "repos", ListRepos, Read, false},
        {"POST", "repos", CreateRepo, Write, false},
        {"POST", "tokens", CreateToken, Manage, false},
        {"GET", "tokens", ListTokens, Manage, false},
        {"HEAD", "tokens", ListTokens, Manage, false},
        {"DELETE", "tokens/12", RevokeToken, Manage, false},
    };
    // A set, because HEAD and GET share a kind: the twenty cases name seventeen kinds, three of
    // them being met twice.
    std::set<RouteKind> seen;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.path);
        Route r = route_of(c.method, std::string("/api/v1/w/ws/") + c.path);
        // A wrong kind ends the test here, since the row looked up next would belong to another
        // route.
        ASSERT_EQ(r.kind, c.kind);
        const RouteRow* row = route_row(r.kind);
        ASSERT_NE(row, nullptr);
        EXPECT_EQ(row->level, c.level);
        EXPECT_EQ(row->names_repo(), c.repo);
        seen.insert(c.kind);
    }
    // Every row of the table is among the cases; the git paths and NoRoute have none.
    EXPECT_EQ(seen.size(), route_table().size());
    // The size check above gives only a number; this loop prints the path of a row that no case
    // reached.
    for (const RouteRow& row : route_table()) EXPECT_TRUE(seen.contains(row.kind)) << row.path;
    EXPECT_EQ(route_row(Git), nullptr);
    EXPECT_EQ(route_row(NoRoute), nullptr);
}

// With the flag on, whatever lies below /git/ is Git, for GET and POST alike and even with no repo
// or nothing at all after the slash. /gitx shares only the letters. With the flag off the same
// path has no route.
TEST(ParseRoute, GitPathsOnlyWithABridge) {
    EXPECT_EQ(route_of("GET", "/git/ws/r.git/info/refs", true).kind, Git);
    EXPECT_EQ(route_of("POST", "/git/ws/r.git/git-receive-pack", true).kind, Git);
    EXPECT_EQ(route_of("GET", "/git/ws", true).kind, Git);
    EXPECT_EQ(route_of("GET", "/git/", true).kind, Git);
    EXPECT_EQ(route_of("GET", "/git/ws/r.git/info/refs", false).kind, NoRoute);
    EXPECT_EQ(route_of("GET", "/gitx/ws", true).kind, NoRoute);
}

TEST(ParseRoute, Redirects) {
    struct Case {
        const char* target;
        bool git;
        const char* location;
    };
    // The path is cleaned, then escaped, and the query is put back unchanged: "/a b/../c d" is
    // cleaned to "/c d" and sent as "/c%20d". With a bridge, a bare /git gains its slash in front
    // of the query, and a path without a leading slash gets one.
    const Case cases[] = {
        {"//healthz", false, "/healthz"},
        {"/api//v1/w/ws/repos?x=1", false, "/api/v1/w/ws/repos?x=1"},
        {"/api/v1/w/ws/./repos", false, "/api/v1/w/ws/repos"},
        {"/api/v1/w/ws/x/../repos", false, "/api/v1/w/ws/repos"},
        {"/a b/../c d", false, "/c%20d"},
        {"/git", true, "/git/"},
        {"/git?x=1", true, "/git/?x=1"},
        {"/git//ws/r.git", true, "/git/ws/r.git"},
        {"api/v1", false, "/api/v1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        std::string target = c.target;
        auto q = target.find('?');
        std::string raw = target.substr(0, q);
        std::string query = q == std::string::npos ? "" : target.substr(q + 1);
        // Called directly, because route_of would report each of these redirects as a failure.
        auto parsed = parse_route("GET", raw, unescape_path(raw).value_or(raw), query, c.git);
        auto* r = std::get_if<Redirect>(&parsed);
        // get_if gives null when the path was routed, so the test must stop before reading the
        // location.
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->location, c.location);
    }
    // Without a bridge /git is just a path that no route takes.
    EXPECT_EQ(route_of("GET", "/git", false).kind, NoRoute);
}

} // namespace
} // namespace zerva::hosted
