// Repo references, API paths, query strings, git addresses and the origin tests.

#include <gtest/gtest.h>

#include "client/api.hpp"
#include "client/urls.hpp"

namespace zerva::client {
namespace {

// Both arguments default to empty; such a client works in the workspace local and puts no path
// before git/.
ApiClient client(std::string url = "", std::string workspace = "") {
    Config c;
    c.url = std::move(url);
    c.workspace = std::move(workspace);
    auto api = ApiClient::create(std::move(c));
    EXPECT_TRUE(api) << api.error().text();
    return std::move(*api);
}

TEST(Urls, Escaping) {
    const std::string kept = "AZaz09$&+-.:=@_~";
    EXPECT_EQ(escape_path_segment(kept), kept);
    // The two bytes of the last character are escaped one by one, with uppercase hex digits.
    EXPECT_EQ(escape_path_segment("a b/c?d;e,f\xc3\xa9"), "a%20b%2Fc%3Fd%3Be%2Cf%C3%A9");
    // Stricter than a path segment: here +, = and & are escaped, and a space becomes + instead of
    // %20.
    EXPECT_EQ(escape_query_component("a b+c/d=e&f~-._"), "a+b%2Bc%2Fd%3De%26f~-._");
}

TEST(Urls, RepoRefs) {
    struct Case {
        std::string ref, workspace, name;
        bool valid;
    };
    // The first slash alone splits a ref, so a/b/c gives a and b/c. A refused ref still returns
    // its parts, and only valid tells app from /app.
    const std::vector<Case> cases = {
        {"app", "", "app", true},
        {"team/app", "team", "app", true},
        {"Team/app", "Team", "app", false},
        {"a/b/c", "a", "b/c", false},
        {"/app", "", "app", false},
        {"", "", "", false},
    };
    for (const auto& c : cases) {
        auto r = parse_repo_ref(c.ref);
        EXPECT_EQ(r.workspace, c.workspace) << c.ref;
        EXPECT_EQ(r.name, c.name) << c.ref;
        EXPECT_EQ(r.valid, c.valid) << c.ref;
    }
    auto api = client();
    EXPECT_EQ(qualify_repo_ref(api, "app"), "local/app");
    // A workspace written in the ref wins over the client's own.
    EXPECT_EQ(qualify_repo_ref(client("", "team"), "ops/app"), "ops/app");
    EXPECT_EQ(repo_api_path(api, "app"), "/w/local/repos/app");
    EXPECT_EQ(repo_api_path(api, "/app"), "/w/local/repos/app");
    EXPECT_EQ(repo_api_path(api, "team/app", {"log"}), "/w/team/repos/app/log");
    // Each extra segment is escaped by itself, so the slash in x/y becomes %2F and adds no path
    // level.
    EXPECT_EQ(repo_api_path(api, "team/a b", {"changesets", "x/y"}), "/w/team/repos/a%20b/changesets/x%2Fy");
    EXPECT_EQ(repo_api_path(api, "t/a/b", {"blobs", "missing"}), "/w/t/repos/a%2Fb/blobs/missing");
}

TEST(Urls, Query) {
    QueryPairs q;
    EXPECT_EQ(encode_query(q), "");
    set_query_param(q, "ref", "main");
    set_query_param(q, "limit", "20");
    EXPECT_EQ(encode_query(q), "limit=20&ref=main");
    set_query_param(q, "ref", "a b");
    // Setting ref again replaces its value; the list still holds one pair per key.
    EXPECT_EQ(q.back().first, "ref");
    EXPECT_EQ(q.size(), 2u);
    EXPECT_EQ(encode_query(q), "limit=20&ref=a+b");
    // Repeated keys are both kept, here in their given order, and an empty value still gets its
    // equals sign.
    QueryPairs p = {{"ab", "1"}, {"a", ""}, {"b", "x"}, {"a", "2"}};
    EXPECT_EQ(encode_query(p), "a=&a=2&ab=1&b=x");
}

TEST(Urls, GitAddressesAndPaths) {
    // The base path zerva belongs to every git address of this client. Its trailing slash is not
    // doubled, and a git path without that prefix yields no workspace.
    auto api = client("http://h:1/zerva/");
    EXPECT_EQ(git_remote_url(api, "team/app"), "http://h:1/zerva/git/team/app.git");
    EXPECT_EQ(git_remote_url(api, "app"), "http://h:1/zerva/git/local/app.git");
    EXPECT_EQ(workspace_of_git_path(api, "zerva/git/team/app.git"), "team");
    EXPECT_EQ(workspace_of_git_path(api, "/zerva/git/team/app.git"), "team");
    EXPECT_EQ(workspace_of_git_path(api, "git/team/app.git"), "");
    EXPECT_EQ(workspace_of_git_path(api, "zerva/git/Team/app.git"), "");
    EXPECT_EQ(workspace_of_git_path(client(), "git/team/app.git"), "team");
    EXPECT_EQ(workspace_of_api_path("/w/team/repos/app"), "team");
    EXPECT_EQ(workspace_of_api_path("/w/team"), "team");
    EXPECT_EQ(workspace_of_api_path("/repos"), "");
}

TEST(Urls, ResolveServerUrl) {
    auto api = client("http://Srv:7979/base");
    struct Case {
        std::string url, scheme, host;
    };
    // The scheme is lowercased, the host keeps its case and loses any user part. Text before a
    // colon that cannot be a scheme (1http, nothing, a space inside) makes the whole a relative
    // address, which takes the client's scheme and host.
    const std::vector<Case> cases = {
        {"/api/v1/w/x/objects/1", "http", "Srv:7979"},
        {"objects/1", "http", "Srv:7979"},
        {"//other:9/x", "http", "other:9"},
        {"HTTPS://u:p@Other.Host:443/x", "https", "Other.Host:443"},
        {"mailto:a@b", "mailto", ""},
        {"1http://x/", "http", "Srv:7979"},
        {":x", "http", "Srv:7979"},
        {"a b:c", "http", "Srv:7979"},
    };
    for (const auto& c : cases) {
        auto r = resolve_server_url(api, c.url);
        EXPECT_EQ(r.scheme, c.scheme) << c.url;
        EXPECT_EQ(r.host, c.host) << c.url;
    }
    // The last @ ends the user part, and the path and query are cut off.
    EXPECT_EQ(host_of_authority("a@b@c:1/x?y"), "c:1");
}

} // namespace
} // namespace zerva::client
