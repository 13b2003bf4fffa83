// `zerva mcp` in its default, git-mirror mode under the MCP SDK's own client, against a
// loopback stand-in that answers as the caching proxy's query API does. The session
// takes the proxy's URL, so pointing it at a live caching proxy instead is a matter of
// starting one and passing its URL.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/e2e/mcp_sdk.hpp"
#include "tests/mcp/query_api_stand_in.hpp"

namespace zerva::e2e {
namespace {

namespace json = boost::json;

// The environment of a git-mirror session against the proxy at `proxy_url`.
std::map<std::string, std::optional<std::string>> git_mirror_env(const testing::TempDir& home,
                                                                 const std::string& proxy_url) {
    return {{"HOME", home.path().string()}, {"GIT_CONFIG_NOSYSTEM", "1"}, {"GITHUB_TOKEN", "gh-tok"},
            {"GH_TOKEN", std::nullopt},     {"ZERVA_PROXY", proxy_url}};
}

TEST(McpGitMirror, TheSdkClientListsAndCallsTheGitHubTools) {
    testing::QueryApiStandIn proxy([](const testing::StandInRequest& r) -> testing::StandInAnswer {
        if (r.target == "/api/v1/github.com/octo/hello/tree?path=src&rev=main")
            return {200, R"({"rev":"0123456789abcdef","path":"src","entries":[{"name":"a.c","path":"src/a.c",)"
                         R"("type":"blob","mode":"100644","oid":"x","size":12},{"name":"lib","type":"tree"}]})"};
        return {404, "zerva: upstream said 404\n"};
    });
    testing::TempDir home("zerva-mcp-home");
    json::object report = run_sdk_session(
        {}, {mcp_call("repo_tree", {{"repo", "octo/hello"}, {"rev", "main"}, {"path", "src"}}),
             mcp_call("repo_log", {{"repo", "octo/private"}})},
        git_mirror_env(home, proxy.url()), home.path());
    ASSERT_TRUE(report.contains("results"));
    EXPECT_EQ(report.at("protocolVersion").as_string(), "2025-06-18");
    EXPECT_TRUE(std::string(report.at("instructions").as_string()).starts_with("Read GitHub repositories"));
    std::vector<std::string> names;
    for (const auto& t : report.at("tools").as_array()) {
        names.emplace_back(t.at("name").as_string());
        EXPECT_EQ(t.at("inputSchema").at("required").as_array().at(0), "repo");
    }
    EXPECT_EQ(names, (std::vector<std::string>{"repo_resolve", "repo_commit", "repo_log", "repo_tree", "repo_read_file",
                                               "repo_blame", "repo_diff", "repo_grep"}));
    const json::array& results = report.at("results").as_array();
    ASSERT_EQ(results.size(), 2u);
    ToolText tree = tool_text(results[0]), log = tool_text(results[1]);
    EXPECT_FALSE(tree.is_error);
    EXPECT_EQ(tree.text, "/src at 0123456789ab\n  a.c  12 bytes\n  lib/\n");
    EXPECT_TRUE(log.is_error);
    EXPECT_EQ(log.text, "GitHub refused access (repository missing or token lacks access) (HTTP 404)");
    const auto requests = proxy.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].headers.at("authorization"), "Bearer gh-tok");
}

} // namespace
} // namespace zerva::e2e
