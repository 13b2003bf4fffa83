// Clients of the MCP SDK built for each protocol version this server speaks: the current
// release and two older ones, which refuse a server that answers in a version they do not
// know. Each connects, lists the tools and makes a call, and one asking for progress: the
// SDK then puts a numeric progress token in the call's _meta, and the call must still be
// served.

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "tests/e2e/mcp_sdk.hpp"
#include "tests/mcp/query_api_stand_in.hpp"

namespace zerva::e2e {
namespace {

namespace json = boost::json;

TEST(McpSdkVersions, EachReleaseIsAnsweredInAVersionItSpeaks) {
    testing::QueryApiStandIn proxy([](const testing::StandInRequest&) { return testing::StandInAnswer{200, R"({"oid":"abc"})"}; });
    struct Case {
        std::string sdk, asked, answered;
    };
    const Case cases[] = {
        {"mcp-sdk-1.0", "2024-11-05", "2024-11-05"},
        {"mcp-sdk-1.12", "2025-03-26", "2025-03-26"},
        // Newer than this server: answered with the newest it speaks, which the client takes.
        {"@modelcontextprotocol/sdk", "2025-11-25", "2025-06-18"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sdk);
        testing::TempDir scratch("zerva-mcp-sdk");
        json::object asking = mcp_call("repo_resolve", {{"repo", "octo/hello"}});
        asking["progress"] = true;
        const json::array calls{mcp_call("repo_resolve", {{"repo", "octo/hello"}}), asking};
        std::map<std::string, std::optional<std::string>> env{
            {"HOME", scratch.path().string()}, {"GITHUB_TOKEN", std::nullopt}, {"GH_TOKEN", std::nullopt},
            {"GIT_CONFIG_NOSYSTEM", "1"}};
        json::object report = run_sdk_session({"--proxy", proxy.url()}, calls, env, scratch.path(), c.sdk);
        ASSERT_TRUE(report.contains("results")) << json::serialize(report);
        EXPECT_EQ(report.at("askedVersion"), json::value(c.asked));
        EXPECT_EQ(report.at("protocolVersion"), json::value(c.answered));
        EXPECT_EQ(report.at("serverVersion"), (json::value{{"name", "zerva"}, {"version", "dev"}}));
        EXPECT_EQ(report.at("tools").as_array().size(), 8u);
        const json::array& results = report.at("results").as_array();
        ASSERT_EQ(results.size(), 2u);
        for (const json::value& r : results) {
            ToolText t = tool_text(r);
            EXPECT_FALSE(t.is_error) << t.text;
            EXPECT_EQ(t.text, R"({"oid":"abc"})");
        }
    }
    EXPECT_EQ(proxy.requests().size(), 6u);
}

} // namespace
} // namespace zerva::e2e
