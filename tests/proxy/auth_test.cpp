#include <gtest/gtest.h>

#include <mutex>

#include "proxy/auth.hpp"
#include "tests/proxy/proxy_fixture.hpp"
#include "tests/proxy/query_upstream.hpp"
#include "tests/support/manual_clock.hpp"

namespace zerva::proxy {
namespace {

using testing::GitUpstream;

class AuthorizeTest : public test::ProxyFixture {
protected:
    // Nothing when allowed, else the refusal.
    std::optional<test::Answer> authorize(const std::string& path, const std::string& authorization,
                                          std::shared_ptr<ProxyState> state = nullptr) {
        auto s = state ? state : state_;
        auto repo = parse_repo_path(path);
        EXPECT_TRUE(repo) << path;
        return testing::run([&]() -> core::Task<std::optional<test::Answer>> {
            auto refusal = co_await authorize_upstream(s, *repo, authorization);
            if (!refusal) co_return std::nullopt;
            co_return co_await test::collect(std::move(*refusal));
        }());
    }
    int probes(const std::string& repo) {
        return upstream_->count_requests("GET /" + repo + ".git/info/refs?service=git-upload-pack");
    }
};

TEST_F(AuthorizeTest, APositiveAnswerIsReusedForTheSameRepositoryAndCredentialOnly) {
    const int before = probes("octo/demo");
    EXPECT_FALSE(authorize("/gh/octo/demo.git/info/refs", ""));
    EXPECT_FALSE(authorize("/gh/octo/demo/info/refs", ""));
    EXPECT_EQ(probes("octo/demo"), before + 1);
    EXPECT_EQ(state_->metrics.auth_checks.value(), 1u);
    EXPECT_EQ(state_->metrics.auth_cache_hits.value(), 1u);
    // Another credential, and another repository, are probed afresh.
    EXPECT_FALSE(authorize("/gh/octo/demo.git/x", GitUpstream::basic("someone", "else")));
    EXPECT_FALSE(authorize("/gh/octo/empty.git/x", ""));
    EXPECT_EQ(state_->metrics.auth_checks.value(), 3u);
    EXPECT_EQ(probes("octo/demo"), before + 2);
}

TEST_F(AuthorizeTest, OnlyTheGitHubHostSharesAnApprovalAcrossLetterCase) {
    // The rig's names are case-sensitive: Octo/Demo is another repository, which it does
    // not have, so the approval of octo/demo must not let it through.
    EXPECT_FALSE(authorize("/gh/octo/demo.git/info/refs", ""));
    auto other = authorize("/gh/Octo/Demo.git/info/refs", "");
    ASSERT_TRUE(other);
    EXPECT_EQ(other->status, 404u);
    EXPECT_EQ(state_->metrics.auth_cache_hits.value(), 0u);

    auto github = make_state({{"github.com", upstream_->base_url()}});
    EXPECT_FALSE(authorize("/github.com/octo/demo.git/info/refs", "", github));
    EXPECT_FALSE(authorize("/github.com/Octo/Demo.git/info/refs", "", github));
    EXPECT_EQ(github->metrics.auth_checks.value(), 1u);
    EXPECT_EQ(github->metrics.auth_cache_hits.value(), 1u);
}

TEST_F(AuthorizeTest, ThePrivateAreaIsDecidedByTheUpstreamsAnswer) {
    const std::string path = "/gh/private/secret.git/info/refs";
    auto anonymous = authorize(path, "");
    ASSERT_TRUE(anonymous);
    EXPECT_EQ(anonymous->status, 401u);
    EXPECT_EQ(anonymous->body, "zerva: upstream said 401\n");
    EXPECT_EQ(anonymous->headers.get("WWW-Authenticate"), "Basic realm=\"zerva fixture\", charset=\"UTF-8\"");
    EXPECT_EQ(anonymous->headers.get("X-Content-Type-Options"), "nosniff");
    auto wrong = authorize(path, GitUpstream::basic(GitUpstream::kUser, "nope"));
    ASSERT_TRUE(wrong);
    EXPECT_EQ(wrong->status, 401u);
    EXPECT_FALSE(authorize(path, GitUpstream::basic(GitUpstream::kUser, GitUpstream::kPassword)));
    EXPECT_FALSE(authorize(path, GitUpstream::basic(GitUpstream::kTokenUser, GitUpstream::kToken)));
    EXPECT_EQ(state_->metrics.auth_denied.value(), 2u);
    EXPECT_EQ(state_->metrics.auth_checks.value(), 4u);
}

TEST_F(AuthorizeTest, AnOutageLetsOnlyARecentSuccessThrough) {
    const std::string path = "/gh/private/secret.git/info/refs";
    const auto good = GitUpstream::basic(GitUpstream::kUser, GitUpstream::kPassword);
    const auto other = GitUpstream::basic(GitUpstream::kTokenUser, GitUpstream::kToken);
    ProxyConfig config;
    config.auth_ttl = std::chrono::nanoseconds(1); // every request probes
    auto state = make_state({{"gh", upstream_->base_url()}}, config);
    EXPECT_FALSE(authorize(path, good, state));
    EXPECT_FALSE(authorize(path, other, state));

    upstream_->set_outage(true);
    log_.clear();
    EXPECT_FALSE(authorize(path, good, state));
    EXPECT_EQ(state->metrics.outage_auth.value(), 1u);
    EXPECT_NE(log_.text().find("\"level\":\"WARN\",\"msg\":\"upstream down, using last known authorization\","
                               "\"repo\":\"gh/private/secret\",\"err\":\"status 503\""),
              std::string::npos)
        << log_.text();
    // A credential never seen to succeed gets the failure answer.
    auto unknown = authorize("/gh/octo/demo.git/info/refs", GitUpstream::basic("mallory", "x"), state);
    ASSERT_TRUE(unknown);
    EXPECT_EQ(unknown->status, 502u);
    EXPECT_EQ(unknown->body, "zerva: auth upstream failed\n");
    EXPECT_EQ(state->metrics.errors.value(), 1u);
    EXPECT_FALSE(authorize(path, other, state));
    EXPECT_EQ(state->metrics.outage_auth.value(), 2u);
}

TEST_F(AuthorizeTest, TheTtlAndTheOutageGraceRunOnTheProxysClock) {
    const std::string path = "/gh/private/secret.git/info/refs";
    const auto good = GitUpstream::basic(GitUpstream::kUser, GitUpstream::kPassword);
    ProxyConfig config;
    config.auth_ttl = std::chrono::minutes(1);
    config.outage_grace = std::chrono::hours(1);
    auto state = make_state({{"gh", upstream_->base_url()}}, config);
    auto clock = testing::ManualClock::create();
    state->clock = clock;
    EXPECT_FALSE(authorize(path, good, state));
    // Within the ttl the answer is reused, however long the machine took; at its end the
    // upstream is asked again.
    clock->advance(std::chrono::minutes(1) - std::chrono::nanoseconds(1));
    EXPECT_FALSE(authorize(path, good, state));
    EXPECT_EQ(state->metrics.auth_checks.value(), 1u);
    EXPECT_EQ(state->metrics.auth_cache_hits.value(), 1u);
    clock->advance(std::chrono::nanoseconds(1));
    EXPECT_FALSE(authorize(path, good, state));
    EXPECT_EQ(state->metrics.auth_checks.value(), 2u);

    // While the upstream is down, the last success passes until the grace has gone by.
    upstream_->set_outage(true);
    clock->advance(std::chrono::hours(1) - std::chrono::nanoseconds(1));
    EXPECT_FALSE(authorize(path, good, state));
    EXPECT_EQ(state->metrics.outage_auth.value(), 1u);
    clock->advance(std::chrono::nanoseconds(1));
    auto late = authorize(path, good, state);
    ASSERT_TRUE(late);
    EXPECT_EQ(late->status, 502u);
    EXPECT_EQ(state->metrics.outage_auth.value(), 1u);
}

TEST_F(AuthorizeTest, ARefusalForgetsTheLastSuccess) {
    // The same credential is refused once the upstream says so, and an outage after that
    // does not bring it back.
    const auto key = auth_cache_key("gh/octo/demo", "Basic eA==");
    auto state = make_state({{"gh", upstream_->no_challenge_base_url()}});
    state->auth_cache.record(key, state->clock->now() - std::chrono::minutes(2));
    auto refused = authorize("/gh/octo/demo.git/info/refs", "Basic eA==", state);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 401u);
    // No challenge upstream: the proxy adds one of its own.
    EXPECT_EQ(refused->headers.get("WWW-Authenticate"), "Basic realm=\"GitHub\"");
    EXPECT_FALSE(state->auth_cache.known_within(key, std::chrono::hours(1), state->clock->now()));
}

TEST_F(AuthorizeTest, AnUnreachableUpstreamFailsWithoutARecentSuccess) {
    auto closed = make_state({{"gh", upstream_->closed_base_url()}});
    log_.clear();
    auto a = authorize("/gh/octo/demo.git/info/refs", "", closed);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 502u);
    EXPECT_EQ(a->body, "zerva: auth upstream failed\n");
    EXPECT_NE(log_.text().find("\"msg\":\"request failed\",\"repo\":\"gh/octo/demo\",\"step\":\"auth upstream\",\"err\":\""),
              std::string::npos)
        << log_.text();
    EXPECT_NE(log_.text().find("connection refused"), std::string::npos) << log_.text();

    // A success less than the grace ago stands in.
    closed->auth_cache.record(auth_cache_key("gh/octo/demo", ""), closed->clock->now() - std::chrono::minutes(2));
    EXPECT_FALSE(authorize("/gh/octo/demo.git/info/refs", "", closed));
    EXPECT_EQ(closed->metrics.outage_auth.value(), 1u);

    auto outage = make_state({{"gh", upstream_->outage_base_url()}});
    auto b = authorize("/gh/octo/demo.git/info/refs", "", outage);
    ASSERT_TRUE(b);
    EXPECT_EQ(b->status, 502u);
}

TEST_F(AuthorizeTest, ARedirectToAnotherOriginIsNoApprovalAndTakesNoCredentialThere) {
    // Every request the other origin sees, as "target|Authorization"; it answers 200.
    auto seen = std::make_shared<std::pair<std::mutex, std::vector<std::string>>>();
    testing::LoopbackServer other(core::http::Router([seen](core::http::Request& req) -> core::Task<core::http::Response> {
        const std::string* auth = req.headers.find("Authorization");
        std::lock_guard lock(seen->first);
        seen->second.push_back(req.target + "|" + (auth ? *auth : std::string()));
        co_return core::http::Response(200, "001e# service=git-upload-pack\n0000");
    }));
    const std::string away = other.base_url();
    const std::string credential = "Basic c2VjcmV0OnRva2Vu";
    // The home origin sends /octo/... away and /moved/... to /octo/... on itself, where
    // it answers 200 when the client's credential came along.
    testing::LoopbackServer home(core::http::Router([away, credential](core::http::Request& req)
                                                        -> core::Task<core::http::Response> {
        if (req.target.starts_with("/moved/")) {
            core::http::Response r(301);
            r.headers.set("Location", "/octo/" + req.target.substr(7));
            co_return r;
        }
        if (req.target.starts_with("/octo/local.git/")) {
            const std::string* auth = req.headers.find("Authorization");
            co_return core::http::Response(auth && *auth == credential ? 200 : 401, "");
        }
        core::http::Response r(302);
        r.headers.set("Location", away + req.target);
        co_return r;
    }));
    ProxyConfig config;
    config.outage_grace = std::chrono::hours(1);
    auto state = make_state({{"gh", home.base_url()}}, config);

    // Through the proxy: the other origin's 200 (to a probe without the client's
    // credential) is no approval; the client is refused and nothing is remembered, so
    // the next request probes again and an outage does not let the credential through.
    const auto key = auth_cache_key("gh/octo/demo", credential);
    state->auth_cache.record(key, state->clock->now() - std::chrono::minutes(2));
    for (int i = 0; i < 2; ++i) {
        auto a = request("GET", "/gh/octo/demo.git/info/refs?service=git-upload-pack",
                         {{"Authorization", credential}}, {}, state);
        EXPECT_EQ(a.status, 403u);
        EXPECT_EQ(a.body, "zerva: upstream redirected to another origin\n");
    }
    EXPECT_EQ(state->metrics.auth_checks.value(), 2u);
    EXPECT_EQ(state->metrics.auth_denied.value(), 2u);
    EXPECT_EQ(state->metrics.auth_cache_hits.value(), 0u);
    EXPECT_FALSE(state->auth_cache.known_within(key, std::chrono::hours(1), state->clock->now()));
    {
        std::lock_guard lock(seen->first);
        EXPECT_EQ(seen->second, (std::vector<std::string>(2, "/octo/demo.git/info/refs?service=git-upload-pack|")));
    }

    // A redirect within the origin is followed with the credential, and its 200 approves.
    EXPECT_FALSE(authorize("/gh/moved/local.git/info/refs", credential, state));
    EXPECT_TRUE(state->auth_cache.is_fresh(auth_cache_key("gh/moved/local", credential), state->clock->now()));
}

TEST_F(AuthorizeTest, AProbeAddressThatIsNotAUrlFailsTheRequestStep) {
    auto state = make_state({{"gh", "ftp://files.example/base"}});
    log_.clear();
    auto a = authorize("/gh/octo/demo.git/info/refs", "", state);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 502u);
    EXPECT_EQ(a->body, "zerva: auth request failed\n");
    EXPECT_NE(log_.text().find("\"step\":\"auth request\""), std::string::npos);
    EXPECT_EQ(state->metrics.auth_checks.value(), 1u);
    EXPECT_EQ(state->metrics.errors.value(), 1u);
}

} // namespace
} // namespace zerva::proxy
