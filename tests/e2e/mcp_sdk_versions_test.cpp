// A caller of the MCP SDK's client that asks for progress: the SDK then puts a numeric
// progress token in the call's _meta, and the call must still be served.

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "tests/e2e/mcp_sdk.hpp"
#include "tests/mcp/query_api_stand_in.hpp"

namespace zerva::e2e {
namespace {

namespace json = boost::json;

TEST(McpProgress, ACallAskingForProgressIsServed) {
    testing::QueryApiStandIn proxy([](const testing::StandInRequest&) { return testing::StandInAnswer{200, R"({"oid":"abc"})"}; });
    testing::TempDir scratch("zerva-mcp-progress");
    json::object asking = mcp_call("repo_resolve", {{"repo", "octo/hello"}});
    asking["progress"] = true;
    const json::array calls{asking, mcp_call("repo_resolve", {{"repo", "octo/hello"}})};
    std::map<std::string, std::optional<std::string>> env{
        {"HOME", scratch.path().string()}, {"GITHUB_TOKEN", std::nullopt}, {"GH_TOKEN", std::nullopt},
        {"GIT_CONFIG_NOSYSTEM", "1"}};
    json::object report = run_sdk_session({"--proxy", proxy.url()}, calls, env, scratch.path());
    ASSERT_TRUE(report.contains("results")) << json::serialize(report);
    const json::array& results = report.at("results").as_array();
    ASSERT_EQ(results.size(), 2u);
    for (const json::value& r : results) {
        ToolText t = tool_text(r);
        EXPECT_FALSE(t.is_error) << t.text;
        EXPECT_EQ(t.text, R"({"oid":"abc"})");
    }
    EXPECT_EQ(proxy.requests().size(), 2u);
}

} // namespace
} // namespace zerva::e2e
