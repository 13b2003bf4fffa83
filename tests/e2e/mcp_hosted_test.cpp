// `zerva mcp --hosted` as an agent uses it: the MCP SDK's own client spawns the built
// program over stdio against a live hosted server on the test cluster, lists the tools
// and calls every one; what the calls did is read back through the JSON API and from
// the working folders on disk.

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/e2e/hosted_setup.hpp"
#include "tests/e2e/mcp_sdk.hpp"

namespace zerva::e2e {
namespace {

namespace json = boost::json;
namespace fs = std::filesystem;
using testing::read_file;

class McpHosted : public HostedTest {
protected:
    std::map<std::string, std::optional<std::string>> client_env() const {
        auto env = clean_env();
        env["ZERVA_URL"] = "http://127.0.0.1:" + std::to_string(setup_.port);
        env["ZERVA_TOKEN"] = kToken;
        env["XDG_CONFIG_HOME"] = (setup_.dir / "config").string();
        for (const char* name : {"ZERVA_WORKSPACE", "ZERVA_AUTHOR", "PELM_API_KEY"}) env[name] = std::nullopt;
        return env;
    }
    void zerva_ok(std::vector<std::string> args, const fs::path& cwd) const {
        testing::ProcessOptions o;
        o.env = client_env();
        o.cwd = cwd;
        args.insert(args.begin(), testing::zerva_exe());
        testing::ProcessResult r = testing::run_process(args, o);
        ASSERT_EQ(r.status, 0) << r.err;
    }
    // One SDK session of `zerva mcp --hosted` running the planned calls.
    json::object session(const json::array& calls) const {
        return run_sdk_session({"--hosted"}, calls, client_env(), setup_.dir.path());
    }

    // The empty repo "app" and two working folders of it, a and b.
    void make_two_folders() {
        ASSERT_EQ(call("POST", "/repos", R"({"name":"app"})").status, 201);
        zerva_ok({"clone", "local/app", "a"}, work_.path());
        zerva_ok({"clone", "local/app", "b"}, work_.path());
    }

    testing::TempDir work_{"zerva-e2e-mcp"};
    const fs::path a = work_ / "a", b = work_ / "b";
};

TEST_F(McpHosted, TheSdkClientRunsEveryToolAgainstALiveServer) {
    ASSERT_NO_FATAL_FAILURE(make_two_folders());
    write_file(a / "README.md", "hello\n");
    write_file(a / "src/main.c", "int main;\n");
    write_file(a / "logo.bin", std::string("\x89PNG\0\0\x01\x02", 8));

    json::array calls = {
        mcp_call("repo_status", {{"dir", (a / "src").string()}}),
        mcp_call("repo_diff", {{"dir", a.string()}, {"path", "src/"}}),
        mcp_call("repo_commit", {{"dir", a.string()}, {"message", "first files\n\nfrom the agent"}}),
        mcp_call("repo_diff", {{"dir", a.string()}}),
        mcp_call("repo_pull", {{"dir", b.string()}}),
        mcp_call("repo_log", {{"name", "app"}, {"limit", 5}}),
        mcp_call("repo_show", {{"name", "local/app"}, {"id", "main"}}),
        mcp_call("repo_file", {{"name", "app"}, {"path", "README.md"}}),
        mcp_call("repo_file", {{"name", "app"}, {"path", "logo.bin"}, {"at", "main"}}),
        mcp_call("repo_tree", {{"name", "app"}, {"path", "src"}}),
        // Failures are tool results flagged as errors.
        mcp_call("repo_status", {{"dir", work_.path().string()}}),
        mcp_call("repo_log", {{"name", "nosuch"}}),
        mcp_call("repo_log", {{"name", "Bad Name"}}),
        mcp_call("repo_log", {{"name", "app"}, {"limit", "0"}}),
        mcp_call("repo_commit", {{"dir", a.string()}}),
        mcp_call("repo_nothing", {}),
    };
    json::object report = session(calls);
    ASSERT_TRUE(report.contains("results"));

    EXPECT_EQ(report.at("protocolVersion").as_string(), "2025-06-18");
    EXPECT_EQ(report.at("serverVersion"), (json::value{{"name", "zerva"}, {"version", "dev"}}));
    EXPECT_TRUE(std::string(report.at("instructions").as_string()).starts_with("Apps on this computer are Zerva repos"));
    std::vector<std::string> names;
    for (const auto& t : report.at("tools").as_array()) names.emplace_back(t.at("name").as_string());
    EXPECT_EQ(names, (std::vector<std::string>{"repo_status", "repo_diff", "repo_commit", "repo_pull", "repo_log",
                                               "repo_show", "repo_file", "repo_tree"}));
    const json::value& commit_tool = report.at("tools").as_array()[2];
    EXPECT_EQ(commit_tool.at("inputSchema").at("required"), (json::array{"dir", "message"}));
    EXPECT_EQ(commit_tool.at("inputSchema").at("properties").at("message").at("description"),
              "What changed and why; the first line is the summary");
    EXPECT_TRUE(std::string(commit_tool.at("description").as_string()).starts_with("Commit every change"));

    const json::array& results = report.at("results").as_array();
    ASSERT_EQ(results.size(), calls.size());
    std::vector<ToolText> out;
    for (const auto& r : results) out.push_back(tool_text(r));
    for (std::size_t i = 0; i < 10; ++i) EXPECT_FALSE(out[i].is_error) << i << ": " << out[i].text;

    // What the commit did, read through the JSON API: main's head and its message.
    json::value repo = call("GET", "/repos/app").body;
    std::string head;
    for (const auto& ref : repo.at("refs").as_array())
        if (ref.at("name") == "main") head = std::string(ref.at("target").as_string());
    ASSERT_EQ(head.size(), 64u);
    json::value log = call("GET", "/repos/app/log").body;
    EXPECT_EQ(log.at("changesets").as_array().at(0).at("message"), "first files\n\nfrom the agent");

    EXPECT_NE(out[0].text.find("added     README.md"), std::string::npos) << out[0].text;
    EXPECT_NE(out[0].text.find("added     src/main.c"), std::string::npos) << out[0].text;
    EXPECT_NE(out[1].text.find("+int main;"), std::string::npos) << out[1].text;
    EXPECT_EQ(out[1].text.find("README.md"), std::string::npos) << out[1].text; // filtered on src
    EXPECT_EQ(out[2].text, "committed " + head.substr(0, 12) + " on main: 3 added, 0 modified, 0 deleted\n");
    EXPECT_EQ(out[3].text, "no changes\n");
    EXPECT_TRUE(out[4].text.starts_with("pulled main: no changeset to " + head.substr(0, 12) + "\n")) << out[4].text;
    // The pull put main's files into the second folder and moved its base.
    EXPECT_EQ(read_file(b / "README.md"), "hello\n");
    EXPECT_EQ(read_file(b / "src/main.c"), "int main;\n");
    EXPECT_EQ(json::parse(read_file(b / ".zerva/state.json")).at("base"), json::value(head));
    EXPECT_EQ(json::parse(read_file(a / ".zerva/state.json")).at("base"), json::value(head));
    EXPECT_TRUE(out[5].text.starts_with(head.substr(0, 12))) << out[5].text;
    EXPECT_NE(out[5].text.find("first files"), std::string::npos) << out[5].text;
    EXPECT_TRUE(out[6].text.starts_with("changeset " + head + "\n")) << out[6].text;
    EXPECT_NE(out[6].text.find("    from the agent\n"), std::string::npos) << out[6].text;
    EXPECT_EQ(out[7].text, "hello\n");
    EXPECT_TRUE(out[8].text.starts_with("logo.bin is 8 bytes, binary or over 1 MB, so it isn't shown (blob ")) << out[8].text;
    EXPECT_NE(out[9].text.find("src/main.c"), std::string::npos) << out[9].text;
    EXPECT_EQ(out[9].text.find("README.md"), std::string::npos) << out[9].text;

    EXPECT_TRUE(out[10].is_error);
    EXPECT_EQ(out[10].text, "dir is not inside a Zerva working folder (no .zerva/state.json there or above). Clone "
                            "the app first: zerva clone <workspace>/<name> /workspace/apps/<name>");
    EXPECT_TRUE(out[11].is_error);
    EXPECT_TRUE(out[11].text.ends_with(" (HTTP 404)")) << out[11].text;
    EXPECT_EQ(out[12].text, "name must be a Zerva repo's name: <workspace>/<name>, or just a name like my-app");
    EXPECT_EQ(out[13].text, "limit must be a positive number");
    EXPECT_EQ(out[14].text, "message is required");
    EXPECT_EQ(out[15].text, "unknown tool repo_nothing");
    for (std::size_t i = 11; i < out.size(); ++i) EXPECT_TRUE(out[i].is_error) << i;
}

// A commit from a folder whose base main has left is refused with the text that tells
// the agent to pull, and the folder keeps its changes.
TEST_F(McpHosted, AStaleCommitTellsTheAgentToPull) {
    ASSERT_NO_FATAL_FAILURE(make_two_folders());
    write_file(a / "one.txt", "1\n");
    write_file(b / "two.txt", "2\n");
    json::object report = session({
        mcp_call("repo_commit", {{"dir", a.string()}, {"message", "one"}}),
        mcp_call("repo_commit", {{"dir", b.string()}, {"message", "two"}}),
    });
    ASSERT_TRUE(report.contains("results"));
    const json::array& results = report.at("results").as_array();
    ToolText first = tool_text(results.at(0)), second = tool_text(results.at(1));
    EXPECT_FALSE(first.is_error) << first.text;
    const std::string head = first.text.substr(std::string("committed ").size(), 12);
    EXPECT_TRUE(second.is_error);
    EXPECT_EQ(second.text, "Nothing was committed: main has moved on since this folder's base (main is at " + head +
                               "). Run repo_pull with the same dir to merge the new changes into the folder, resolve "
                               "any conflicts it lists, then call repo_commit again.");
    EXPECT_EQ(read_file(b / "two.txt"), "2\n");
}

} // namespace
} // namespace zerva::e2e
