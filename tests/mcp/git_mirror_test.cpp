// The git-mirror tools as a client of the caching proxy's query API: the built program
// against a stand-in on loopback that answers as the query API does, the requests it
// sent checked there. GitMirrorSession takes any proxy URL, so the same calls run
// against a real caching proxy by passing its URL.

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "core/base64.hpp"
#include "tests/mcp/mcp_session.hpp"
#include "tests/mcp/query_api_stand_in.hpp"
#include "tests/support/loopback.hpp"

namespace zerva::testing {
namespace {

namespace json = boost::json;

// The id has the full 40 digits so that the test can see it shortened to 12 in the tool's text.
// The subject and message differ by a line feed, which shows which of them is printed.
const std::string kLogAnswer =
    R"({"commits":[{"oid":"0123456789abcdef0123456789abcdef01234567","parents":[],"author":{"name":"Ann",)"
    R"("email":"a@x","date":"2024-03-07T14:05:09Z"},"committer":{},"subject":"first","message":"first\n"}],)"
    R"("path":"src","rev":"main"})";

// Stands for the server side in every test here. Targets compared with == also check the exact
// query string, while starts_with accepts any query. A target that matches nothing gets 200 with
// an empty object, which is what the grep and diff calls receive.
StandInAnswer answer_for(const StandInRequest& r) {
    const std::string& t = r.target;
    if (t.starts_with("/api/v1/github.com/octo/hello/log")) return {200, kLogAnswer};
    // The body contains NUL bytes, so its length of 8 is given explicitly; that same 8 appears in
    // the tool's text.
    if (t == "/api/v1/github.com/octo/hello/file?path=logo.png")
        return {200, std::string("\x89PNG\r\n\0\0", 8), {{"x-zerva-blob", "b10b"}}};
    if (t == "/api/v1/github.com/octo/hello/file?path=README") return {200, "hi \xC3\xA9\n"};
    if (t == "/api/v1/github.com/octo/hello/file?path=empty") return {200, ""};
    if (t.starts_with("/api/v1/github.com/octo/hello/resolve")) return {200, R"({"oid":"abc"})"};
    if (t == "/api/v1/github.com/octo/hello/file?path=huge") {
        // 40 MiB of text whose cut at 32 MiB falls inside a two-byte character.
        std::string body = "a";
        // After the single "a", each two-byte character starts at an odd offset. The cut keeps
        // offsets 0 to 33554431, and the last of these is odd, so the kept text ends with the
        // first half of a character.
        body.reserve(std::size_t{40} << 20);
        while (body.size() < (std::size_t{40} << 20)) body += "\xC3\xA9";
        return {200, std::move(body), {{"x-zerva-blob", "h"}}};
    }
    // The failures differ in body on purpose: empty, plain text, JSON with an error member, the
    // same member in capitals, and a 2xx status other than 200. Each one takes a different way to
    // the message that FailuresAreToolResultsWithTheirTexts expects.
    if (t.starts_with("/api/v1/github.com/octo/missing/")) return {404, ""};
    if (t.starts_with("/api/v1/github.com/octo/denied/")) return {401, "zerva: upstream said 401\n"};
    if (t.starts_with("/api/v1/github.com/octo/json404/")) return {404, R"({"error":"no such path"})"};
    if (t.starts_with("/api/v1/github.com/octo/caps/")) return {422, R"({"ERROR":"bad rev"})"};
    if (t.starts_with("/api/v1/github.com/octo/broken/")) return {500, "boom\n"};
    if (t.starts_with("/api/v1/github.com/octo/created/")) return {201, "made"};
    return {200, "{}"};
}

using Calls = std::vector<std::pair<std::string, json::object>>;

TEST(GitMirror, CallsBecomeQueryApiRequestsAndAnswersBecomeText) {
    QueryApiStandIn proxy(answer_for);
    // The extra slash must not show up in the request targets, which are compared exactly below.
    GitMirrorSession session(proxy.url() + "/");
    session.env()["GITHUB_TOKEN"] = "tok-123";
    auto out = session.call(Calls{
        {"repo_log", {{"repo", "octo/hello"}, {"rev", "main"}, {"path", "src"}, {"limit", 5}}},
        {"repo_read_file", {{"repo", "https://github.com/octo/hello.git"}, {"path", "logo.png"}}},
        {"repo_read_file", {{"repo", "octo/hello"}, {"path", "README"}}},
        {"repo_read_file", {{"repo", "octo/hello"}, {"path", "empty"}}},
        {"repo_resolve", {{"repo", "octo/hello"}, {"rev", "a b/c"}}},
        {"repo_grep", {{"repo", "octo/hello"}, {"query", "x y"}, {"ignore_case", true}, {"max", 2.9}}},
        {"repo_diff", {{"repo", "octo/hello"}, {"base", "v1"}, {"patch", false}}},
    });
    // Stops the test here on a wrong count, since the lines below index into the vector.
    ASSERT_EQ(out.size(), 7u);
    EXPECT_EQ(out[0].text, "0123456789ab 2024-03-07T14:05:09Z Ann  first\n");
    // The file is described, not shown, and the blob name in the text comes from the x-zerva-blob
    // response header.
    EXPECT_EQ(out[1].text, "binary file, 8 bytes (blob b10b); not shown");
    EXPECT_EQ(out[2].text, "hi \xC3\xA9\n");
    EXPECT_EQ(out[3].text, "");
    EXPECT_EQ(out[4].text, R"({"oid":"abc"})");
    // The grep and diff answers are checked here only for not being errors; what matters for those
    // two calls is the request they sent.
    for (const auto& o : out) EXPECT_FALSE(o.is_error) << o.text;

    const auto requests = proxy.requests();
    ASSERT_EQ(requests.size(), 7u);
    const std::string base = "/api/v1/github.com/octo/hello/";
    // Query parameters are sorted by name: the call gave rev, path, limit and the target has
    // limit, path, rev. The next target shows that an https address ending in .git is reduced to
    // the same owner and name.
    EXPECT_EQ(requests[0].target, base + "log?limit=5&path=src&rev=main");
    EXPECT_EQ(requests[1].target, base + "file?path=logo.png");
    // In a query value a space becomes "+" and a slash becomes %2F.
    EXPECT_EQ(requests[4].target, base + "resolve?rev=a+b%2Fc");
    // Arguments are renamed and converted on the way: ignore_case true becomes icase=1, query
    // becomes q, and a max of 2.9 is cut to 2, not rounded. In the diff request below, patch false
    // is sent as 0.
    EXPECT_EQ(requests[5].target, base + "grep?icase=1&max=2&q=x+y");
    EXPECT_EQ(requests[6].target, base + "diff?base=v1&patch=0");
    for (const auto& r : requests) {
        EXPECT_EQ(r.method, "GET");
        EXPECT_EQ(r.headers.at("authorization"), "Bearer tok-123");
        // The message after << is evaluated only when the check fails, so at() does not throw in
        // the normal case where the header is absent.
        EXPECT_FALSE(r.headers.contains("user-agent")) << r.headers.at("user-agent");
    }
}

TEST(GitMirror, FailuresAreToolResultsWithTheirTexts) {
    QueryApiStandIn proxy(answer_for);
    // No token is put in the environment here, which the last check of this test relies on.
    GitMirrorSession session(proxy.url());
    const std::string refused = "GitHub refused access (repository missing or token lacks access)";
    struct Case {
        std::string name;
        json::object args;
        // The whole expected text. An error member in a JSON body becomes the message, in capitals
        // too; a 401, or a 404 with an empty body, gets the general refusal; other bodies are
        // passed on without their line feed. A status of 201 also counts as a failure. The last
        // five rows fail on their arguments: a repo given with plain http or with the bare host
        // name is not accepted.
        std::string text;
    } cases[] = {
        {"repo_log", {{"repo", "octo/missing"}}, refused + " (HTTP 404)"},
        {"repo_log", {{"repo", "octo/denied"}}, refused + " (HTTP 401)"},
        {"repo_log", {{"repo", "octo/json404"}}, "no such path (HTTP 404)"},
        {"repo_log", {{"repo", "octo/caps"}}, "bad rev (HTTP 422)"},
        {"repo_log", {{"repo", "octo/broken"}}, "boom (HTTP 500)"},
        {"repo_resolve", {{"repo", "octo/created"}}, "made (HTTP 201)"},
        {"repo_grep", {{"repo", "octo/hello"}, {"query", ""}}, "query is required"},
        {"repo_log", {}, "repo must look like \"owner/name\""},
        {"repo_log", {{"repo", "http://github.com/octo/hello"}}, "repo must look like \"owner/name\""},
        {"repo_log", {{"repo", "github.com/octo/hello"}}, "repo must look like \"owner/name\""},
        {"repo_nothing", {{"repo", "octo/hello"}}, "unknown tool repo_nothing"},
    };
    Calls calls;
    for (const Case& c : cases) calls.emplace_back(c.name, c.args);
    auto out = session.call(calls);
    // Checked before the loop, which uses one index for both the answers and the cases.
    ASSERT_EQ(out.size(), std::size(cases));
    for (std::size_t i = 0; i < out.size(); ++i) {
        EXPECT_EQ(out[i].text, cases[i].text) << i;
        EXPECT_TRUE(out[i].is_error) << i;
    }
    // Calls refused before a request was built sent nothing.
    EXPECT_EQ(proxy.requests().size(), 6u);
    // With no token to be found, the header is left out altogether, not sent empty.
    for (const auto& r : proxy.requests()) EXPECT_FALSE(r.headers.contains("authorization"));
}

TEST(GitMirror, AnswersAreCutAt32MiB) {
    QueryApiStandIn proxy(answer_for);
    auto out = GitMirrorSession(proxy.url()).call(Calls{{"repo_read_file", {{"repo", "octo/hello"}, {"path", "huge"}}}});
    ASSERT_EQ(out.size(), 1u);
    // The size is that of the kept part, 32 × 1048576 = 33554432, not the 40 MiB served. The cut
    // left half a character at the end, so the text no longer passes as text and is reported as
    // binary.
    EXPECT_EQ(out[0].text, "binary file, 33554432 bytes (blob h); not shown");
    EXPECT_FALSE(out[0].is_error);
}

// The proxy is --proxy, else ZERVA_PROXY; --hosted takes neither.
TEST(GitMirror, TheProxyFlagWinsOverTheVariable) {
    QueryApiStandIn used(answer_for), unused(answer_for);
    McpSession from_env({});
    from_env.env()["ZERVA_PROXY"] = used.url();
    EXPECT_EQ(from_env.call(Calls{{"repo_resolve", {{"repo", "octo/hello"}}}}).size(), 1u);
    McpSession from_flag({"--proxy", used.url()});
    from_flag.env()["ZERVA_PROXY"] = unused.url();
    EXPECT_EQ(from_flag.call(Calls{{"repo_resolve", {{"repo", "octo/hello"}}}}).size(), 1u);
    // One request from the variable alone and one from the flag set against the variable.
    EXPECT_EQ(used.requests().size(), 2u);
    EXPECT_TRUE(unused.requests().empty());
    McpSession hosted({"--hosted", "--proxy", used.url()});
    hosted.env()["ZERVA_URL"] = unused.url();
    auto out = hosted.call(Calls{{"repo_resolve", {{"repo", "octo/hello"}}}});
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].text, "unknown tool repo_resolve"); // the hosted table has no such tool
    // The count has not moved, so the hosted session did not use its --proxy value for this call.
    EXPECT_EQ(used.requests().size(), 2u);
}

TEST(GitMirror, AnUnreachableOrUnusableProxyIsNamedWithTheUrl) {
    std::uint16_t port = 0;
    // Opening a listener and closing it again yields a port number on which a connection is
    // refused, with no need to guess a free one.
    const int fd = listen_on_loopback(port);
    ASSERT_GE(fd, 0);
    ::close(fd); // nothing listens there now
    const std::string closed = "http://127.0.0.1:" + std::to_string(port);
    auto out = GitMirrorSession(closed).call(Calls{{"repo_resolve", {{"repo", "octo/hello"}, {"rev", "main"}}}});
    ASSERT_EQ(out.size(), 1u);
    // The message contains the full request address with its query, then the dial error with the
    // port, so a user can see which proxy setting is wrong.
    EXPECT_EQ(out[0].text, "zerva proxy unreachable: Get \"" + closed + "/api/v1/github.com/octo/hello/resolve?rev=main\": dial tcp 127.0.0.1:" +
                               std::to_string(port) + ": connect: connection refused");
    EXPECT_TRUE(out[0].is_error);

    auto bad = GitMirrorSession("ftp://127.0.0.1:1").call(Calls{{"repo_resolve", {{"repo", "octo/hello"}}}});
    ASSERT_EQ(bad.size(), 1u);
    // The scheme is refused when the address is parsed, before any connection. Only the start of
    // the message is fixed; the reason after it is left open.
    EXPECT_TRUE(bad[0].text.starts_with("parse \"ftp://127.0.0.1:1/api/v1/github.com/octo/hello/resolve\": ")) << bad[0].text;
    EXPECT_TRUE(bad[0].is_error);
}

// The token found once per process: from git's extraheader for the GitHub address, or
// else from git's credential fill; the git children write into pipes, never onto the
// server's standard output.
TEST(GitMirror, TheTokenComesFromGitOnceAndNothingLeaksToStandardOutput) {
    QueryApiStandIn proxy(answer_for);
    {
        GitMirrorSession session(proxy.url());
        // The credential helper below adds one line to this file each time git runs it, so the
        // file's content counts the lookups. It also writes to standard error, to show whether
        // that noise gets through.
        const std::string helper_log = (session.home() / "helper-runs").string();
        std::ofstream(session.home() / ".gitconfig")
            << "[credential]\n\thelper = \"!f() { echo run >> " << helper_log
            << "; echo noise >&2; echo username=u; echo password=from-fill; }; f\"\n";
        // Both calls go to one server process, which is what makes a single lookup the expected
        // number.
        auto out = session.call(Calls{{"repo_resolve", {{"repo", "octo/hello"}}}, {"repo_resolve", {{"repo", "octo/hello"}}}});
        ASSERT_EQ(out.size(), 2u); // nothing but the two answer lines
        EXPECT_EQ(out[0].text, R"({"oid":"abc"})");
        std::ifstream runs(helper_log);
        std::string all((std::istreambuf_iterator<char>(runs)), std::istreambuf_iterator<char>());
        EXPECT_EQ(all, "run\n"); // looked up once for both calls
        // A new process knows nothing of the earlier lookup, so this run adds the second "run"
        // line. The run with empty input adds none, which is why the file holds exactly two lines
        // at the end.
        ProcessResult both = session.run(R"({"id":1,"method":"tools/call","params":{"name":"repo_resolve",)"
                                         R"("arguments":{"repo":"octo/hello"}}})"
                                         "\n");
        EXPECT_EQ(both.err, ""); // the git children's own output goes nowhere
        // Closing standard input at once ends the server without any lookup.
        ProcessResult quiet = session.run("");
        EXPECT_EQ(quiet.status, 0);
        EXPECT_EQ(quiet.out, "");
        std::ifstream again(helper_log);
        std::string after((std::istreambuf_iterator<char>(again)), std::istreambuf_iterator<char>());
        EXPECT_EQ(after, "run\nrun\n");
    }
    {
        GitMirrorSession session(proxy.url());
        // The header carries a user name and a token joined by a colon, in base64. The check at
        // the end expects the part after the colon, sent on as a bearer credential.
        std::ofstream(session.home() / ".gitconfig")
            << "[http \"https://github.com/\"]\n\textraheader = AUTHORIZATION: basic "
            << core::base64_encode("x-access-token:from-header") << "\n";
        auto out = session.call(Calls{{"repo_resolve", {{"repo", "octo/hello"}}}});
        ASSERT_EQ(out.size(), 1u);
    }
    {
        GitMirrorSession session(proxy.url()); // no token anywhere
        auto out = session.call(Calls{{"repo_resolve", {{"repo", "octo/hello"}}}});
        ASSERT_EQ(out.size(), 1u);
    }
    // Requests in order: two from the first call, one from the separate run, none from the empty
    // input, then one from each of the last two blocks, five in all. The copy is not const because
    // operator[] on the headers may insert.
    auto requests = proxy.requests();
    ASSERT_EQ(requests.size(), 5u);
    for (int i : {0, 1, 2}) EXPECT_EQ(requests[i].headers["authorization"], "Bearer from-fill") << i;
    EXPECT_EQ(requests[3].headers["authorization"], "Bearer from-header");
    EXPECT_FALSE(requests[4].headers.contains("authorization"));
}

// The token goes as a bearer credential over https, or over plain http to this machine
// only; any other plain-http proxy gets the request without it, and standard error says
// so once. 127.1 reaches the stand-in, but only a resolver says so: its text names no
// loopback address.
TEST(GitMirror, TheTokenIsWithheldFromAPlainHttpProxyElsewhere) {
    QueryApiStandIn proxy(answer_for);
    const std::string port = proxy.url().substr(proxy.url().rfind(':'));
    const std::string elsewhere = "http://127.1" + port;
    GitMirrorSession session(elsewhere);
    session.env()["GITHUB_TOKEN"] = "tok-123";
    // Uses run, not call, because the test needs standard error as well as the answers.
    ProcessResult r = session.run(R"({"id":1,"method":"tools/call","params":{"name":"repo_resolve","arguments":{"repo":"octo/hello"}}})"
                                  "\n"
                                  R"({"id":2,"method":"tools/call","params":{"name":"repo_resolve","arguments":{"repo":"octo/hello"}}})"
                                  "\n");
    EXPECT_EQ(r.status, 0);
    const std::string answer = R"(,"result":{"content":[{"text":"{\"oid\":\"abc\"}","type":"text"}],"isError":false}})";
    EXPECT_EQ(r.out, R"({"jsonrpc":"2.0","id":1)" + answer + "\n" + R"({"jsonrpc":"2.0","id":2)" + answer + "\n");
    // Two requests went out without the token and the whole of standard error is this one line, so
    // the notice is given once per process and not once per request.
    EXPECT_EQ(r.err, "zerva: the GitHub token is not sent to the proxy " + elsewhere +
                         " over plain http; give an https proxy URL, or one on this machine\n");
    // The same port under the name localhost counts as this machine, so here the token is sent, as
    // the third request shows.
    GitMirrorSession local("http://localhost" + port);
    local.env()["GITHUB_TOKEN"] = "tok-123";
    ASSERT_EQ(local.call(Calls{{"repo_resolve", {{"repo", "octo/hello"}}}}).size(), 1u);
    auto requests = proxy.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_FALSE(requests[0].headers.contains("authorization"));
    EXPECT_FALSE(requests[1].headers.contains("authorization"));
    EXPECT_EQ(requests[2].headers["authorization"], "Bearer tok-123");
    // Without --proxy or ZERVA_PROXY the proxy is this machine's.
    ProcessResult help = GitMirrorSession(proxy.url()).run("", {"-h"});
    EXPECT_NE(help.err.find("Zerva proxy base URL (default \"http://127.0.0.1:7979\")"), std::string::npos) << help.err;
}

TEST(GitMirror, ATokenThatCannotBeAHeaderIsRefusedBeforeSending) {
    QueryApiStandIn proxy(answer_for);
    GitMirrorSession session(proxy.url());
    // The control character cannot stand in a header value. The hex escape ends at the "t", which
    // is not a hex digit, so the value is "bad", one byte 0x01, then "token".
    session.env()["GITHUB_TOKEN"] = "bad\x01token";
    auto out = session.call(Calls{{"repo_resolve", {{"repo", "octo/hello"}}}});
    ASSERT_EQ(out.size(), 1u);
    // The refusal has the form of a failed request and names the header, but not its value.
    EXPECT_EQ(out[0].text, "zerva proxy unreachable: Get \"" + proxy.url() +
                               "/api/v1/github.com/octo/hello/resolve\": net/http: invalid header field value for "
                               "\"Authorization\"");
    EXPECT_EQ(out[0].text.find("token"), std::string::npos); // the token itself is never shown
    // The value is checked before anything goes out, so the proxy does not see even a request
    // without the header.
    EXPECT_TRUE(proxy.requests().empty());
}

} // namespace
} // namespace zerva::testing
