/*
 * Checks the proxy's routing in two layers: the pure parsing functions on literal strings, then
 * whole requests sent through a fixture with an upstream and shared proxy state. The request tests
 * judge a route by the answer and also by the metrics counters, which tell apart paths whose
 * answers could look alike. Counter checks are exact, so adding or moving a request within a test
 * changes the expected numbers.
 */
#include <gtest/gtest.h>

#include "proxy/router.hpp"
#include "tests/proxy/proxy_fixture.hpp"

namespace zerva::proxy {
namespace {

// The slash after the repository is required: "/gh/owner/repo/" parses with an empty rest, while
// "/gh/owner/repo" is refused. The leading slash is optional. One ".git" suffix is removed, so
// "a.git.git" becomes "a.git".
TEST(RepoPathParse, SplitsHostOwnerRepoAndRest) {
    struct Case {
        std::string path;
        bool ok;
        // Compared only when ok is true; refused rows leave them empty.
        std::string host, owner, repo, rest, key;
    };
    const Case cases[] = {
        {"/gh/owner/repo.git/info/refs", true, "gh", "owner", "repo", "info/refs", "gh/owner/repo"},
        // Only the GitHub host, whose names ignore case, folds the key; another host may
        // hold Owner/Repo and owner/repo as two repositories.
        {"/GH/Owner/Repo.git/info/refs", true, "GH", "Owner", "Repo", "info/refs", "GH/Owner/Repo"},
        {"/gh/a/Repo.git/info/refs", true, "gh", "a", "Repo", "info/refs", "gh/a/Repo"},
        {"/github.com/Octo/Demo.git/x", true, "github.com", "Octo", "Demo", "x", "github.com/octo/demo"},
        {"/gh/owner/repo/", true, "gh", "owner", "repo", "", "gh/owner/repo"},
        {"gh/o/r/a/b/c", true, "gh", "o", "r", "a/b/c", "gh/o/r"},
        {"/gh/o/a.git.git/x", true, "gh", "o", "a.git", "x", "gh/o/a.git"},
        {"/gh/owner/repo", false, "", "", "", "", ""},
        {"/healthz/", false, "", "", "", "", ""},
        {"/gh/.hidden/repo/info/refs", false, "", "", "", "", ""},
        {"/gh/owner/../info/refs", false, "", "", "", "", ""},
        {"/gh/own er/repo/info/refs", false, "", "", "", "", ""},
        {"/gh//repo/x", false, "", "", "", "", ""},
        {"/gh/o/.git/x", false, "", "", "", "", ""}, // nothing is left of ".git"
        {"/gh/o/.git.git/x", false, "", "", "", "", ""}, // leaves ".git", which begins with "."
    };
    for (const auto& c : cases) {
        auto r = parse_repo_path(c.path);
        // ASSERT rather than EXPECT, so a wrong outcome ends the test before an empty result can
        // be dereferenced below.
        ASSERT_EQ(r.has_value(), c.ok) << c.path;
        if (!r) continue;
        EXPECT_EQ(r->host, c.host) << c.path;
        EXPECT_EQ(r->owner, c.owner) << c.path;
        EXPECT_EQ(r->repo, c.repo) << c.path;
        EXPECT_EQ(r->rest, c.rest) << c.path;
        EXPECT_EQ(r->key, c.key) << c.path;
    }
}

TEST(PercentDecodePath, DecodesEscapesAndRefusesBrokenOnes) {
    EXPECT_EQ(percent_decode_path("/%68ealthz", false), "/healthz");
    // One call decodes one level, and hex digits count in either case. An escaped slash becomes a
    // real separator, so routes are matched on the decoded text.
    EXPECT_EQ(percent_decode_path("/a%2fb%2Fc", false), "/a/b/c");
    EXPECT_EQ(percent_decode_path("a+b", false), "a+b");
    // The flag turns "+" into a space, as query strings need; in a path "+" stays itself.
    EXPECT_EQ(percent_decode_path("a+b", true), "a b");
    // The byte FF cannot occur in UTF-8, so it becomes the replacement character U+FFFD, three
    // bytes long, instead of failing the decode.
    EXPECT_EQ(percent_decode_path("%FF", false), "\xEF\xBF\xBD");
    // A broken escape refuses the whole string: a non-hex digit in either place, one digit
    // missing, or both.
    for (const char* bad : {"/a%zz", "/a%4", "%", "x%g0"}) EXPECT_FALSE(percent_decode_path(bad, false)) << bad;
}

// Pieces are separated by colons and compared whole, so neither a trailing space nor a longer
// number such as 20 matches.
TEST(GitProtocolVersion, WantsTwoOnlyForAnExactPiece) {
    EXPECT_TRUE(git_protocol_version("version=2"));
    EXPECT_TRUE(git_protocol_version("object-format=sha1:version=2"));
    EXPECT_FALSE(git_protocol_version(""));
    EXPECT_FALSE(git_protocol_version("version=1"));
    EXPECT_FALSE(git_protocol_version("version=2 "));
    EXPECT_FALSE(git_protocol_version("version=20"));
}

TEST(QueryString, GroupsDecodedPairsAndDropsBadOnes) {
    // Six pieces go in and four values come out. "b=2;x" is dropped for its semicolon and "a=%zz"
    // for its broken escape, while the other values of a survive in their order. A bare "c" counts
    // as a key with an empty value.
    auto q = parse_query_string("b=2;x&a=%zz&a=1&c&a=x+y&d=%2F");
    // Checked before the lookups, since operator[] on a map adds a key that is missing.
    EXPECT_EQ(q.size(), 3u);
    EXPECT_EQ(q["a"], (std::vector<std::string>{"1", "x y"}));
    EXPECT_EQ(q["c"], (std::vector<std::string>{""}));
    EXPECT_EQ(q["d"], (std::vector<std::string>{"/"}));
}

using RouterTest = test::ProxyFixture;

TEST_F(RouterTest, ServicePathsAndRefusalsAnswerTheirFixedTexts) {
    // The first request is counted before the metrics text is written.
    auto metrics = request("GET", "/metrics");
    EXPECT_EQ(metrics.status, 200u);
    EXPECT_EQ(metrics.headers.get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_NE(metrics.body.find("\nzerva_requests_total 1\n"), std::string::npos);
    EXPECT_NE(metrics.body.find("\nzerva_passthrough_total 0\n"), std::string::npos);

    struct Case {
        std::string method, target;
        unsigned status;
        std::string body;
        // Whether X-Content-Type-Options is expected: in this table the 404 answers carry it, the
        // 200 and 400 answers do not.
        bool nosniff;
    };
    const Case cases[] = {
        {"GET", "/healthz", 200, "ok\n", false},
        {"POST", "/healthz?x=1", 200, "ok\n", false},
        {"DELETE", "/%68ealthz", 200, "ok\n", false},
        {"GET", "/healthz/", 404, "zerva: not a repository path\n", true},
        {"GET", "/x", 404, "zerva: not a repository path\n", true},
        {"GET", "/api/v1", 404, "zerva: not a repository path\n", true},
        {"GET", "/a%zz", 400, "400 Bad Request", false},
        {"GET", "/a%4", 400, "400 Bad Request", false},
        {"GET", "/gh/owner/repo", 404, "zerva: not a repository path\n", true},
        {"GET", "/GH/owner/repo.git/info/refs", 404, "zerva: unknown upstream host\n", true},
        // A dot segment after the repository, raw or escaped (once or twice), could reach
        // a path outside the repository or the configured base on the upstream.
        {"GET", "/gh/octo/demo.git/../../etc/passwd", 400, "400 Bad Request", false},
        {"GET", "/gh/octo/demo.git/info/./refs", 400, "400 Bad Request", false},
        {"GET", "/gh/octo/demo.git/%2e%2E/x", 400, "400 Bad Request", false},
        {"POST", "/gh/octo/demo.git/x/%252e%252e", 400, "400 Bad Request", false},
        {"GET", "/gh/octo/demo.git/..", 400, "400 Bad Request", false},
    };
    for (const auto& c : cases) {
        auto a = request(c.method, c.target);
        EXPECT_EQ(a.status, c.status) << c.target;
        EXPECT_EQ(a.body, c.body) << c.target;
        EXPECT_EQ(a.headers.get("Content-Type"), "text/plain; charset=utf-8") << c.target;
        EXPECT_EQ(a.headers.contains("X-Content-Type-Options"), c.nosniff) << c.target;
    }
    // The dot-segment requests were refused before anything was sent upstream, and none was
    // counted as passed through.
    EXPECT_EQ(upstream_->count_requests("/etc/passwd"), 0);
    EXPECT_EQ(state_->metrics.passthrough.value(), 0u);
    auto after = request("GET", "/metrics");
    // One metrics request, fifteen table rows and this request make 17, so refused requests count
    // too. A new row in the table raises this number.
    EXPECT_NE(after.body.find("\nzerva_requests_total 17\n"), std::string::npos) << after.body;
}

TEST_F(RouterTest, HandsQueriesAndUploadPackToTheirRoutes) {
    ProxyRoutes routes;
    routes.query = [](core::http::Request&, std::shared_ptr<ProxyState>, std::string path) -> core::Task<core::http::Response> {
        // The stub routes answer 299 and 298 and echo their argument, which shows both which route
        // ran and what it was given.
        co_return core::http::Response(299, "query " + path);
    };
    routes.upload_pack = [](core::http::Request&, std::shared_ptr<ProxyState>, RepoPath repo) -> core::Task<core::http::Response> {
        co_return core::http::Response(298, "upload " + repo.key);
    };
    EXPECT_EQ(request("GET", "/api/v1/", {}, {}, state_, routes).body, "query /api/v1/");
    // The route receives the decoded path without the query string: "/api%2Fv1/log?x=1" arrives as
    // "/api/v1/log".
    EXPECT_EQ(request("GET", "/api%2Fv1/log?x=1", {}, {}, state_, routes).body, "query /api/v1/log");
    EXPECT_EQ(request("POST", "/gh/Octo/Demo.git/git-upload-pack", {}, {}, state_, routes).body,
              "upload gh/Octo/Demo");
    // A GET of git-upload-pack is not the upload-pack route.
    EXPECT_NE(request("GET", "/gh/octo/demo.git/git-upload-pack", {}, {}, state_, routes).status, 298u);
}

TEST_F(RouterTest, EverythingElseIsPassedUpstreamAndCounted) {
    auto receive = request("GET", "/gh/octo/push.git/info/refs?service=git-receive-pack");
    EXPECT_EQ(receive.status, 200u);
    EXPECT_EQ(receive.headers.get("Content-Type"), "application/x-git-receive-pack-advertisement");
    EXPECT_NE(receive.body.find("# service=git-receive-pack"), std::string::npos);
    // The same target with GET would be authorised first, as the next test shows; with HEAD it is
    // simply passed on. Its answer is not examined, but it is one of the three counted below.
    auto head = request("HEAD", "/gh/octo/demo.git/info/refs?service=git-upload-pack");
    auto dumb = request("GET", "/gh/octo/demo.git/HEAD");
    EXPECT_EQ(dumb.status, 200u);
    EXPECT_EQ(dumb.body, "ref: refs/heads/main\n");
    EXPECT_EQ(state_->metrics.passthrough.value(), 3u);
    EXPECT_EQ(state_->metrics.auth_checks.value(), 0u); // no authorisation on these
}

TEST_F(RouterTest, TheAdvertisementIsAuthorisedFirstThenServedByTheUpstreamWhileNoMirrorIsReady) {
    auto adv = request("GET", "/gh/octo/demo.git/info/refs?service=git-upload-pack");
    EXPECT_EQ(adv.status, 200u);
    EXPECT_NE(adv.body.find("# service=git-upload-pack"), std::string::npos);
    EXPECT_NE(adv.body.find("refs/heads/main"), std::string::npos);
    EXPECT_EQ(state_->metrics.auth_checks.value(), 1u);
    // An advertisement served by the upstream for want of a mirror has its own counter, and the
    // general passthrough counter stays at 0.
    EXPECT_EQ(state_->metrics.cold_passthrough.value(), 1u);
    EXPECT_EQ(state_->metrics.passthrough.value(), 0u);

    auto refused = request("GET", "/gh/private/secret.git/info/refs?service=git-upload-pack");
    EXPECT_EQ(refused.status, 401u);
    // The body is the proxy's own text, not the upstream's.
    EXPECT_EQ(refused.body, "zerva: upstream said 401\n");
    // Still 1 from the first request: the refusal ended this one before it could be served from
    // the upstream.
    EXPECT_EQ(state_->metrics.cold_passthrough.value(), 1u);
}

} // namespace
} // namespace zerva::proxy
