// `zerva mcp` in its default, git-mirror mode under the MCP SDK's own client: against a
// loopback stand-in that answers as the caching proxy's query API does, and against the
// built `zerva serve` in front of the loopback git host, where every tool's answer is
// checked against what git itself says about the same repository.

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e/mcp_sdk.hpp"
#include "tests/e2e/server_process.hpp"
#include "tests/mcp/query_api_stand_in.hpp"
#include "tests/support/git_upstream.hpp"

namespace zerva::e2e {
namespace {

namespace json = boost::json;

// The environment of a git-mirror session against the proxy at `proxy_url`.
std::map<std::string, std::optional<std::string>> git_mirror_env(const testing::TempDir& home,
                                                                 const std::string& proxy_url) {
    // GITHUB_TOKEN is the one token the session gets: GH_TOKEN is cleared, so a value set on the
    // test machine cannot stand in for it. HOME is a temporary folder for the same reason, to keep
    // the user's own git settings out.
    return {{"HOME", home.path().string()}, {"GIT_CONFIG_NOSYSTEM", "1"}, {"GITHUB_TOKEN", "gh-tok"},
            {"GH_TOKEN", std::nullopt},     {"ZERVA_PROXY", proxy_url}};
}

TEST(McpGitMirror, TheSdkClientListsAndCallsTheGitHubTools) {
    testing::QueryApiStandIn proxy([](const testing::StandInRequest& r) -> testing::StandInAnswer {
        // The whole target is compared, so a wrong path, a missing parameter or another order of
        // parameters falls through to the 404. The call below gives rev before path, yet the query
        // must arrive as path, then rev.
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
    // The checks below read members with at(), which throws when one is missing; a session that
    // gave no results stops here instead.
    ASSERT_TRUE(report.contains("results"));
    EXPECT_EQ(report.at("protocolVersion").as_string(), "2025-06-18");
    EXPECT_TRUE(std::string(report.at("instructions").as_string()).starts_with("Read GitHub repositories"));
    std::vector<std::string> names;
    for (const auto& t : report.at("tools").as_array()) {
        names.emplace_back(t.at("name").as_string());
        EXPECT_EQ(t.at("inputSchema").at("required").as_array().at(0), "repo");
    }
    // The vectors are compared in order, so a new tool, or a moved one, has to be entered here at
    // its place.
    EXPECT_EQ(names, (std::vector<std::string>{"repo_resolve", "repo_commit", "repo_log", "repo_tree", "repo_read_file",
                                               "repo_blame", "repo_diff", "repo_grep"}));
    const json::array& results = report.at("results").as_array();
    ASSERT_EQ(results.size(), 2u);
    ToolText tree = tool_text(results[0]), log = tool_text(results[1]);
    EXPECT_FALSE(tree.is_error);
    // The revision is cut to 12 digits, 0123456789abcdef becoming 0123456789ab. A blob shows its
    // size; a tree has none and gets a slash.
    EXPECT_EQ(tree.text, "/src at 0123456789ab\n  a.c  12 bytes\n  lib/\n");
    EXPECT_TRUE(log.is_error);
    EXPECT_EQ(log.text, "GitHub refused access (repository missing or token lacks access) (HTTP 404)");
    const auto requests = proxy.requests();
    // One request for each call: the handshake and the listing of the tools ask the proxy nothing.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].headers.at("authorization"), "Bearer gh-tok");
}

// The caching proxy serving the loopback git host under the GitHub host name, which is
// where the git-mirror tools send their queries; the MCP server spawned by the SDK's
// client against it.
class McpGitMirrorProxy : public testing::GitUpstreamSuite {
protected:
    // Each test gets a proxy of its own with an empty cache, since the fixture and its folders are
    // made anew every time. The port is the system's choice, so proxy_url_ can be set only after
    // the process has reported it. A failed ASSERT here keeps the test body from running.
    void SetUp() override {
        proxy_ = std::make_unique<BackgroundProcess>(
            std::vector<std::string>{testing::zerva_exe(), "serve", "--listen", "127.0.0.1:0", "--cache-dir",
                                     (dir_ / "cache").string(), "--upstream", "github.com=" + upstream_->base_url()},
            std::map<std::string, std::optional<std::string>>{});
        auto port = proxy_->wait_for_listening_port();
        ASSERT_TRUE(port) << proxy_->err();
        proxy_url_ = "http://127.0.0.1:" + std::to_string(*port);
    }
    void TearDown() override {
        // proxy_ is still null if setting up failed before the process was made, so it is tested
        // before its log is printed.
        if (HasFailure() && proxy_) std::cerr << proxy_->err();
    }

    // The results of one SDK session whose token is `token`.
    json::array session(const json::array& calls, const std::string& token = testing::GitUpstream::kToken) {
        auto env = git_mirror_env(home_, proxy_url_);
        // Replaces the fixed gh-tok of git_mirror_env; the proxy here stands before a git host
        // that checks tokens.
        env["GITHUB_TOKEN"] = token;
        json::object report = run_sdk_session({"--proxy", proxy_url_}, calls, env, home_.path());
        const auto* results = report.if_contains("results");
        if (!results || !results->is_array()) {
            // A function that returns a value cannot use a fatal assertion, so the failure is
            // recorded and an empty array returned. The callers' ASSERT on the size then ends the
            // test.
            ADD_FAILURE() << "no results: " << json::serialize(report);
            return {};
        }
        return results->as_array();
    }

    // git's own answer, read in the upstream's bare repository, exactly as printed.
    static std::string git(const std::string& repo, std::vector<std::string> args) {
        // Goes in front of the caller's arguments, because git takes --git-dir only before the
        // subcommand.
        args.insert(args.begin(), {"git", "--git-dir", upstream_->repo_dir(repo).string()});
        testing::ProcessOptions o;
        o.env = {{"GIT_CONFIG_NOSYSTEM", "1"}, {"GIT_CONFIG_GLOBAL", "/dev/null"}};
        testing::ProcessResult r = testing::run_process(args, o);
        // Not fatal: the output is returned even when git failed, so a failure here may be
        // followed by a mismatch in the caller.
        EXPECT_EQ(r.status, 0) << r.err;
        return r.out;
    }
    static std::string demo(std::vector<std::string> args) { return git("octo/demo", std::move(args)); }
    static std::string id(const std::string& rev) {
        // The suffix ^{commit} follows a tag to its commit; for an annotated tag, plain rev-parse
        // would print the id of the tag object.
        std::string out = demo({"rev-parse", rev + "^{commit}"});
        return out.substr(0, out.find('\n'));
    }
    // The newline that ends the text starts no further line: "a\nb\n" gives two entries, and an
    // empty text gives none.
    static std::vector<std::string> lines(const std::string& text) {
        std::vector<std::string> out;
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }
    // Empty pieces are kept, so positions stay fixed: "a\t\tb" gives "a", "" and "b". There is
    // always at least one piece, which makes [0] valid even for an empty line.
    static std::vector<std::string> fields(const std::string& line, char sep = '\t') {
        std::vector<std::string> out;
        std::size_t at = 0;
        for (std::size_t next; (next = line.find(sep, at)) != std::string::npos; at = next + 1)
            out.push_back(line.substr(at, next - at));
        out.push_back(line.substr(at));
        return out;
    }

    // git log's commits, laid out as the log tool lays them out.
    static std::string log_text(std::vector<std::string> args) {
        // %x09 is a tab, which keeps spaces in names and subjects from splitting a field. A
        // subject with a tab in it would be cut at that tab.
        args.insert(args.begin(), {"log", "--format=%H%x09%aI%x09%an%x09%s"});
        std::string out;
        for (const auto& line : lines(demo(args))) {
            const auto f = fields(line);
            out += f[0].substr(0, 12) + " " + f[1] + " " + f[2] + "  " + f[3] + "\n";
        }
        return out;
    }
    // git ls-tree's listing, laid out as the tree tool lays it out.
    static std::string tree_text(const std::string& rev, const std::string& path) {
        // With an empty path the heading reads "/ at ..." and the argument below becomes "main:",
        // which names the root tree.
        std::string out = "/" + path + " at " + id(rev).substr(0, 12) + "\n";
        for (const auto& line : lines(demo({"ls-tree", "-l", rev + ":" + path}))) {
            const auto tab = line.find('\t');
            // ls-tree -l pads the size with spaces, and reading by words skips them. For a tree
            // the size is "-", which is read but not shown. The name is taken after the tab, so
            // spaces in it survive.
            std::istringstream words(line.substr(0, tab));
            std::string mode, type, oid, size;
            words >> mode >> type >> oid >> size;
            const std::string name = line.substr(tab + 1);
            out += type == "tree" ? "  " + name + "/\n" : "  " + name + "  " + size + " bytes\n";
        }
        return out;
    }
    // git blame's lines, laid out as the blame tool lays them out.
    static std::string blame_text(const std::string& rev, const std::string& path) {
        // --line-porcelain repeats the full header for every line of the file. Each group opens
        // with the commit id, the original line number and the final one, goes on with named
        // fields, and ends with the text after a tab. The header flag marks where the next group
        // opens.
        std::string out, oid, line_no, author;
        long long time = 0;
        bool header = true;
        for (const auto& line : lines(demo({"blame", "--line-porcelain", rev, "--", path}))) {
            if (header) {
                const auto w = fields(line, ' ');
                oid = w[0];
                // Entry 2 is the line number in the file at rev; entry 1 is the number in the
                // commit the line came from, which can differ.
                line_no = w[2];
                header = false;
            } else if (line.starts_with("author ")) {
                author = line.substr(7);
            } else if (line.starts_with("author-time ")) {
                time = std::stoll(line.substr(12));
            } else if (line.starts_with("\t")) {
                // The day is counted in UTC and the author's time zone is left out: 1700000000
                // falls in day 19675 since 1970 and prints as 2023-11-14.
                const std::chrono::year_month_day day{
                    std::chrono::floor<std::chrono::days>(std::chrono::sys_seconds{std::chrono::seconds{time}})};
                char date[16];
                std::snprintf(date, sizeof date, "%04d-%02u-%02u", static_cast<int>(day.year()),
                              static_cast<unsigned>(day.month()), static_cast<unsigned>(day.day()));
                // Makes the name exactly 16 bytes, cutting a long one and padding a short one:
                // "Ann" gets 13 spaces. The change does not carry over, because the next group
                // sets the name again.
                author.resize(16, ' ');
                // The number is set to the right in five columns, so 3 gets four spaces before it.
                // This holds for files of up to 99999 lines; beyond that the subtraction would
                // wrap around.
                out += oid.substr(0, 10) + " " + author + " " + date + " " + std::string(5 - line_no.size(), ' ') +
                       line_no + "| " + line.substr(1) + "\n";
                header = true;
            }
        }
        return out;
    }

    // Members are destroyed in reverse order, so the process object goes before the folder that
    // holds its cache.
    testing::TempDir dir_{"zerva-mcp-proxy"};
    testing::TempDir home_{"zerva-mcp-home"};
    std::unique_ptr<BackgroundProcess> proxy_;
    std::string proxy_url_;
};

// Every expected text is rebuilt from git's own output on the upstream's bare repository, so the
// check follows the fixture repository when its ids or dates change.
TEST_F(McpGitMirrorProxy, EveryToolAnswersWhatGitSaysOfTheMirroredRepository) {
    const json::object demo_repo{{"repo", "octo/demo"}};
    // Adds the repository to a call's arguments. They are taken by value, so the shared demo_repo
    // stays as it is.
    auto with = [&](json::object args) {
        for (const auto& m : demo_repo) args[m.key()] = m.value();
        return args;
    };
    // The checks below find their answers by position, so a call put in the middle shifts every
    // index after it. The last call names its repository by a full URL ending in .git, which must
    // work as well as owner/name.
    const json::array calls = {
        mcp_call("repo_resolve", with({{"rev", "v1.0"}})),
        mcp_call("repo_commit", with({{"rev", "main"}})),
        mcp_call("repo_log", with({{"rev", "main"}, {"limit", 2}})),
        mcp_call("repo_log", with({{"rev", "feature"}, {"path", "src"}})),
        mcp_call("repo_tree", with({{"rev", "main"}})),
        mcp_call("repo_tree", with({{"rev", "v0.9"}, {"path", "src"}})),
        mcp_call("repo_read_file", with({{"path", "README.md"}})),
        mcp_call("repo_read_file", with({{"rev", "feature"}, {"path", "bin/blob.dat"}})),
        mcp_call("repo_blame", with({{"rev", "main"}, {"path", "README.md"}})),
        mcp_call("repo_diff", with({{"base", "v0.9"}, {"head", "main"}, {"path", "README.md"}})),
        mcp_call("repo_diff", with({{"base", "main"}, {"head", "feature"}, {"patch", false}})),
        mcp_call("repo_grep", with({{"query", "FIXTURE"}, {"ignore_case", true}})),
        mcp_call("repo_resolve", {{"repo", "https://github.com/private/secret.git"}, {"rev", "main"}}),
    };
    const json::array results = session(calls);
    ASSERT_EQ(results.size(), calls.size());
    std::vector<ToolText> t;
    for (const auto& r : results) t.push_back(tool_text(r));
    for (std::size_t i = 0; i < t.size(); ++i) EXPECT_FALSE(t[i].is_error) << i << ": " << t[i].text;

    // resolve and commit show the proxy's JSON as it comes.
    EXPECT_EQ(t[0].text, "{\"oid\":\"" + id("v1.0") + "\"}\n");
    // %B comes last because it can run over several lines; fields() splits at tabs only and leaves
    // those newlines in c[6].
    const auto c = fields(demo({"log", "-1", "--format=%H%x09%P%x09%an%x09%ae%x09%aI%x09%s%x09%B", "main"}));
    boost::system::error_code ec;
    const json::value commit = json::parse(t[1].text, ec);
    ASSERT_FALSE(ec) << t[1].text;
    EXPECT_EQ(commit.at("oid").as_string(), c[0]);
    // %P lists all parents in one field with spaces between them, so this comparison needs the tip
    // of main to have exactly one parent.
    EXPECT_EQ(commit.at("parents"), (json::array{json::string(c[1])}));
    EXPECT_EQ(commit.at("author").at("name").as_string(), c[2]);
    EXPECT_EQ(commit.at("author").at("email").as_string(), c[3]);
    EXPECT_EQ(commit.at("author").at("date").as_string(), c[4]);
    EXPECT_EQ(commit.at("subject").as_string(), c[5]);
    // git log prints a newline after the body, which may end with one itself, so every trailing
    // newline goes before the comparison.
    std::string message = c[6];
    while (message.ends_with('\n')) message.pop_back();
    EXPECT_EQ(commit.at("message").as_string(), message);

    EXPECT_EQ(t[2].text, log_text({"-n", "2", "main"}));
    EXPECT_EQ(t[3].text, log_text({"feature", "--", "src"}));
    // A few plain facts of the fixture, so that an empty git answer cannot pass for one.
    EXPECT_NE(t[4].text.find("\n  src/\n"), std::string::npos) << t[4].text;
    EXPECT_NE(t[10].text.find("\n  A feature.txt\n"), std::string::npos) << t[10].text;
    EXPECT_NE(t[11].text.find("README.md:3: A fixture repository"), std::string::npos) << t[11].text;
    EXPECT_EQ(lines(t[8].text).size(), 3u) << t[8].text;
    EXPECT_EQ(t[4].text, tree_text("main", ""));
    EXPECT_EQ(t[5].text, tree_text("v0.9", "src"));
    // The call gave no rev, and the answer must be the file at HEAD, byte for byte.
    EXPECT_EQ(t[6].text, demo({"show", "HEAD:README.md"}));
    EXPECT_EQ(t[7].text, "binary file, 4096 bytes (blob " + lines(demo({"rev-parse", "feature:bin/blob.dat"}))[0] +
                             "); not shown");
    EXPECT_EQ(t[8].text, blame_text("main", "README.md"));

    // The word stays "files" even for one file. The path argument narrows both the list and the
    // patch to README.md.
    std::string changed = id("v0.9").substr(0, 12) + ".." + id("main").substr(0, 12) + ", 1 files changed\n";
    for (const auto& line : lines(demo({"diff", "--name-status", "v0.9", "main", "--", "README.md"})))
        changed += "  " + fields(line)[0] + " " + fields(line)[1] + "\n";
    // An empty line parts the list of files from the patch, and -M makes git look for renames.
    EXPECT_EQ(t[9].text, changed + "\n" + demo({"diff", "-M", "--no-color", "v0.9", "main", "--", "README.md"}));
    const auto files = lines(demo({"diff", "--name-status", "main", "feature"}));
    // With patch set to false the answer ends after the list, with neither the empty line nor a
    // patch. The count is taken from git, unlike the fixed 1 above.
    std::string listed = id("main").substr(0, 12) + ".." + id("feature").substr(0, 12) + ", " +
                         std::to_string(files.size()) + " files changed\n";
    // Reads one status and one path from each line. A rename has two paths, so this suits only
    // changes without renames.
    for (const auto& line : files) listed += "  " + fields(line)[0] + " " + fields(line)[1] + "\n";
    EXPECT_EQ(t[10].text, listed);

    // git grep prints "HEAD:path:line:text"; the tool shows "path:line: text".
    std::string matches;
    for (const auto& line : lines(demo({"grep", "-n", "-I", "-i", "-F", "-e", "FIXTURE", "HEAD"}))) {
        // For "HEAD:README.md:3:A fixture" path is 5, number 15 and text 17; the first substr
        // takes 17 - 1 - 5 = 11 characters, "README.md:3". A path with a colon in it would break
        // the split.
        const std::size_t path = line.find(':') + 1, number = line.find(':', path) + 1, text = line.find(':', number) + 1;
        matches += line.substr(path, text - 1 - path) + ": " + line.substr(text) + "\n";
    }
    EXPECT_EQ(t[11].text, matches);
    // Right answers are not enough: the proxy must not have logged a failed file read on the way
    // to them.
    EXPECT_EQ(proxy_->err().find("file read failed"), std::string::npos) << proxy_->err();

    // The user's token is what opens the private repository: the proxy hands it on.
    EXPECT_EQ(t[12].text, "{\"oid\":\"" + lines(git("private/secret", {"rev-parse", "main"}))[0] + "\"}\n");
}

TEST_F(McpGitMirrorProxy, FailuresOfTheProxyAreToolResultsWithTheirTexts) {
    const json::array calls = {
        mcp_call("repo_read_file", {{"repo", "octo/demo"}, {"path", "nope.txt"}}),
        mcp_call("repo_tree", {{"repo", "octo/demo"}, {"path", "README.md"}}),
        mcp_call("repo_read_file", {{"repo", "octo/demo"}, {"path", "big/large.bin"}}),
        mcp_call("repo_log", {{"repo", "octo/demo"}, {"rev", "no-such-branch"}}),
        mcp_call("repo_log", {{"repo", "octo/missing"}}),
        // git's refusal of a bad interval says "Invalid"; that of an open group does not.
        mcp_call("repo_grep", {{"repo", "octo/demo"}, {"query", "a{2,1}"}, {"regex", true}}),
        mcp_call("repo_grep", {{"repo", "octo/demo"}, {"query", "("}, {"regex", true}}),
    };
    const json::array results = session(calls);
    ASSERT_EQ(results.size(), calls.size());
    // In the order of the calls, one text for each; the loop below runs over this list, so a call
    // added above without a text here would go unchecked. The size limit is 20 * 1024 * 1024 =
    // 20971520 bytes, and the file is 21 * 1024 * 1024 = 22020096.
    const std::vector<std::string> want = {
        "path: not found (HTTP 404)",
        "README.md is not a directory (HTTP 400)",
        "file is 22020096 bytes; limit 20971520 (HTTP 413)",
        "rev: not found (HTTP 404)",
        "GitHub refused access (repository missing or token lacks access) (HTTP 404)",
        "invalid pattern (HTTP 400)",
        "internal error (HTTP 500)",
    };
    for (std::size_t i = 0; i < want.size(); ++i) {
        const ToolText t = tool_text(results[i]);
        EXPECT_TRUE(t.is_error) << i;
        EXPECT_EQ(t.text, want[i]) << i;
    }

    // A token the upstream refuses: the proxy's 401 reads as a refusal.
    const json::array refused = session({mcp_call("repo_resolve", {{"repo", "private/secret"}})}, "ghp_wrong");
    ASSERT_EQ(refused.size(), 1u);
    const ToolText denied = tool_text(refused[0]);
    EXPECT_TRUE(denied.is_error);
    // The words are those of the 404 for a missing repository above; only the status tells the two
    // apart.
    EXPECT_EQ(denied.text, "GitHub refused access (repository missing or token lacks access) (HTTP 401)");

    // Once the proxy has stopped, its port is closed.
    proxy_->signal(SIGTERM);
    // The session below may start only after the process has ended, or its request could still
    // find the port open.
    ASSERT_EQ(proxy_->wait(), 0);
    const json::array gone = session({mcp_call("repo_resolve", {{"repo", "octo/demo"}, {"rev", "main"}})});
    ASSERT_EQ(gone.size(), 1u);
    const ToolText closed = tool_text(gone[0]);
    // The MCP server still starts and answers with its proxy gone; the lost connection shows up as
    // the result of the one call.
    EXPECT_TRUE(closed.is_error);
    const std::string host_port = proxy_url_.substr(std::string("http://").size());
    EXPECT_EQ(closed.text, "zerva proxy unreachable: Get \"" + proxy_url_ +
                               "/api/v1/github.com/octo/demo/resolve?rev=main\": dial tcp " + host_port +
                               ": connect: connection refused");
}

} // namespace
} // namespace zerva::e2e
