// The sign-in exchange with the pelm-web stand-in: verdicts, refusals, and the one
// log line of every failure that leaves a key unchecked.

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <thread>

#include "auth/pelm.hpp"
#include "tests/auth/helpers.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/manual_clock.hpp"
#include "tests/support/pelm_web.hpp"

namespace zerva::auth {
namespace {

using namespace std::chrono_literals;
using zerva::testing::kPelmProfilePath;
using zerva::testing::kPelmWorkspacesPath;
using zerva::testing::PelmAnswer;

// The JSON form of one "pelm sign-in failed" line's fields, as the logger writes them.
std::string failure_fields(std::optional<std::string_view> path, std::string_view err) {
    std::string out = "\"level\":\"WARN\",\"msg\":\"pelm sign-in failed\"";
    if (path) {
        out += ",\"path\":";
        core::append_log_json_string(out, *path);
    }
    out += ",\"err\":";
    core::append_log_json_string(out, err);
    out += "}";
    return out;
}

class PelmSignIn : public ::testing::Test {
protected:
    PelmSignIn() {
        auto c = core::http::Client::create({});
        EXPECT_TRUE(c);
        web_ = PelmWeb{stand_in_.origin(), *c, log_.logger()};
    }

    std::optional<Verdict> sign(std::string key = "k1") { return testing::run(sign_in(web_, key)); }

    void answer(std::string_view path, unsigned status, std::string body,
                std::vector<std::pair<std::string, std::string>> headers = {}) {
        stand_in_.set_answer(std::string(path), PelmAnswer{status, std::move(body), std::move(headers), {}});
    }

    // Exactly one failure line with these fields, and the key nowhere in the log.
    void expect_one_failure(std::optional<std::string_view> path, std::string_view err, const std::string& what) {
        auto lines = log_.lines();
        ASSERT_EQ(lines.size(), 1u) << what << ": " << log_.text();
        EXPECT_NE(lines[0].find(failure_fields(path, err)), std::string::npos) << what << "\n" << lines[0];
        EXPECT_EQ(lines[0].find("k1"), std::string::npos) << what;
    }

    zerva::testing::PelmWebStandIn stand_in_;
    testing::CapturedLog log_;
    PelmWeb web_;
};

TEST_F(PelmSignIn, SignedInVerdicts) {
    using Roles = std::map<std::string, Role, std::less<>>;
    struct Case {
        std::string profile, workspaces;
        VerdictSignedIn want;
    };
    const Case cases[] = {
        {R"({"id":"u1"})", R"({"workspaces":[{"id":"w1","role":" ADMIN "}]})", {"u1", "u1", "", Roles{{"w1", Role::Admin}}}},
        // The user's own workspaces are owned, whatever the role says; the id compares exactly.
        {R"({"id":"u1","email":"a@x"})",
         R"({"workspaces":[{"id":"w1","user_id":"u1","role":"member"},{"id":"w2","user_id":"u1"},
                           {"id":"w3","user_id":"U1","role":"member"},{"id":"w4","user_id":"","role":"admin"}]})",
         {"u1", "a@x", "a@x", Roles{{"w1", Role::Owner}, {"w2", Role::Owner}, {"w3", Role::Member}, {"w4", Role::Admin}}}},
        // Left out: no id, an empty id, no role; null skipped; a later entry wins, unless it grants nothing.
        {R"({"id":"u1"})",
         R"({"workspaces":[{"id":"","role":"admin"},{"role":"admin"},{"id":"w4","role":"guest"},null,
                           {"id":"w5","role":"member"},{"id":"w5","role":"owner"},{"id":"w6","role":"admin"},
                           {"id":"w6","role":"nope"},["w7",null,"member"]]})",
         {"u1", "u1", "", Roles{{"w5", Role::Owner}, {"w6", Role::Admin}, {"w7", Role::Member}}}},
        // Older answers list "projects" instead.
        {R"({"id":"u1"})", R"({"projects":[{"id":"p1","role":"member"},null]})", {"u1", "u1", "", Roles{{"p1", Role::Member}}}},
        {R"({"id":"u1"})", R"({"workspaces":null,"projects":[{"id":"p1","role":"owner"}]})",
         {"u1", "u1", "", Roles{{"p1", Role::Owner}}}},
        {R"({"id":"u1"})", R"({"workspaces":[],"projects":[{"id":"p1","role":"member"}]})", {"u1", "u1", "", Roles{}}},
        // Names: full name, display name (trimmed), e-mail address, id.
        {R"({"id":"u1","full_name":" Ada L ","display_name":"ada"})", R"({"workspaces":[]})", {"u1", "Ada L", "", {}}},
        {R"({"id":"u1","full_name":"   ","display_name":" Bo "})", R"({"workspaces":[]})", {"u1", "Bo", "", {}}},
        {R"({"id":"u1","email":"e@x"})", R"({"workspaces":[]})", {"u1", "e@x", "e@x", {}}},
        {R"({"id":" u1 ","email":""})", R"({"workspaces":[]})", {" u1 ", " u1 ", "", {}}},
        // Anything after the first value is not looked at.
        {R"({"id":"u1"} <html>)", R"({"workspaces":[]}{"workspaces":5})", {"u1", "u1", "", {}}},
    };
    for (const auto& c : cases) {
        stand_in_.add_user("k1", c.profile, c.workspaces);
        auto v = sign();
        ASSERT_TRUE(v) << c.profile;
        auto* in = std::get_if<VerdictSignedIn>(&*v);
        ASSERT_TRUE(in) << c.profile << " " << c.workspaces << ": " << log_.text();
        EXPECT_EQ(*in, c.want) << c.profile << " " << c.workspaces;
    }
    EXPECT_TRUE(log_.lines().empty()) << log_.text();
    auto sent = stand_in_.authorizations(kPelmProfilePath);
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent[0], "Bearer k1");
}

TEST_F(PelmSignIn, RefusalsAreVerdictsAndNotLogged) {
    const AuthRefusal unknown{std::string(kPelmUnknownKey), "unauthorized", 401};
    const AuthRefusal one_workspace{std::string(kPelmWorkspaceKey), "forbidden", 403};
    const AuthRefusal generic{std::string(kPelmRefused), "forbidden", 403};
    struct Case {
        std::string_view path;
        unsigned status;
        std::string body;
        AuthRefusal want;
    };
    const Case cases[] = {
        {kPelmProfilePath, 401, "{}", unknown},
        {kPelmProfilePath, 404, "not found", unknown},
        {kPelmWorkspacesPath, 404, "", unknown},
        {kPelmWorkspacesPath, 401, "", unknown},
        {kPelmProfilePath, 403, R"({"Code":"workspace_scope_mismatch"})", one_workspace},
        {kPelmWorkspacesPath, 403, R"({"code":"workspace_scope_mismatch","why":"one"})", one_workspace},
        {kPelmProfilePath, 403, R"({"code":"WORKSPACE_SCOPE_MISMATCH"})", generic},
        {kPelmProfilePath, 403, R"({"code":"workspace_scope_mismatch","Code":"x"})", generic},
        {kPelmProfilePath, 403, R"({"code":null})", generic},
        {kPelmProfilePath, 403, "", generic},
        {kPelmProfilePath, 403, "<html>no</html>", generic},
        {kPelmProfilePath, 403, std::string(70000, ' ') + R"({"code":"workspace_scope_mismatch"})", generic},
    };
    stand_in_.add_user("k1", R"({"id":"u1"})", R"({"workspaces":[]})");
    for (const auto& c : cases) {
        stand_in_.clear_answers();
        stand_in_.reset_counts();
        answer(c.path, c.status, c.body);
        auto v = sign();
        ASSERT_TRUE(v);
        auto* r = std::get_if<VerdictRefused>(&*v);
        ASSERT_TRUE(r) << c.path << " " << c.status << " " << c.body.substr(0, 60);
        EXPECT_EQ(r->refusal, c.want) << c.path << " " << c.status << " " << c.body.substr(0, 60);
        // A refused profile spares the workspace request.
        EXPECT_EQ(stand_in_.requests(kPelmWorkspacesPath), c.path == kPelmProfilePath ? 0u : 1u);
    }
    EXPECT_TRUE(log_.lines().empty()) << log_.text();
}

TEST_F(PelmSignIn, FailuresAreUnavailableAndLoggedOnce) {
    const std::string redirect_tail = "; set --pelm to the origin pelm-web serves at (prod: https://pelm.dev)";
    struct Case {
        std::string_view path;
        unsigned status;
        std::string body;
        std::vector<std::pair<std::string, std::string>> headers;
        std::optional<std::string_view> log_path;
        std::string err;
    };
    const std::string not_json_p = "pelm-web's answer to /api/user/profile is not the JSON Zerva reads: ";
    const std::string not_json_w = "pelm-web's answer to /api/workspaces is not the JSON Zerva reads: ";
    const Case cases[] = {
        {kPelmProfilePath, 200, R"({"id":5})", {}, kPelmProfilePath,
         not_json_p + "invalid type: number `5`, expected a string at line 1 column 7"},
        {kPelmProfilePath, 200, R"({"id":"a","id":"b"})", {}, kPelmProfilePath,
         not_json_p + "duplicate field `id` at line 1 column 11"},
        {kPelmProfilePath, 200, "", {}, kPelmProfilePath, not_json_p + "EOF"},
        {kPelmProfilePath, 200, R"({"id":)", {}, kPelmProfilePath, not_json_p + "unexpected EOF"},
        {kPelmProfilePath, 204, "", {}, kPelmProfilePath, "pelm-web answered /api/user/profile with HTTP 204"},
        {kPelmProfilePath, 500, "oops", {}, kPelmProfilePath, "pelm-web answered /api/user/profile with HTTP 500"},
        {kPelmProfilePath, 201, R"({"id":"u1"})", {}, kPelmProfilePath, "pelm-web answered /api/user/profile with HTTP 201"},
        {kPelmProfilePath, 302, "", {}, kPelmProfilePath,
         "pelm-web answered /api/user/profile with HTTP 302, a redirect to \"\"" + redirect_tail},
        {kPelmProfilePath, 301, "", {{"Location", "https://elsewhere.example/x"}, {"Location", "/second"}}, kPelmProfilePath,
         "pelm-web answered /api/user/profile with HTTP 301, a redirect to \"https://elsewhere.example/x\"" + redirect_tail},
        {kPelmProfilePath, 200, R"({"email":"x@y"})", {}, std::nullopt, "the profile has no id"},
        {kPelmProfilePath, 200, R"({"id":""})", {}, std::nullopt, "the profile has no id"},
        {kPelmWorkspacesPath, 200, R"({"projects":{}})", {}, std::nullopt, "the workspaces answer has no workspaces"},
        {kPelmWorkspacesPath, 200, R"({"projects":{"id":"p"}})", {}, std::nullopt,
         "the workspaces answer has no workspaces"},
        {kPelmWorkspacesPath, 200, R"({"projects":"[]x"})", {}, std::nullopt, "the workspaces answer has no workspaces"},
        {kPelmWorkspacesPath, 200, R"({"workspaces":null})", {}, std::nullopt, "the workspaces answer has no workspaces"},
        {kPelmWorkspacesPath, 200, R"({"workspaces":{}})", {}, kPelmWorkspacesPath,
         not_json_w + "invalid type: map, expected a sequence at line 1 column 15"},
        {kPelmWorkspacesPath, 503, "", {}, kPelmWorkspacesPath, "pelm-web answered /api/workspaces with HTTP 503"},
    };
    stand_in_.add_user("k1", R"({"id":"u1"})", R"({"workspaces":[]})");
    for (const auto& c : cases) {
        stand_in_.clear_answers();
        stand_in_.reset_counts();
        log_.clear();
        answer(c.path, c.status, c.body, c.headers);
        auto v = sign();
        ASSERT_TRUE(v);
        EXPECT_TRUE(std::holds_alternative<VerdictUnavailable>(*v)) << c.body;
        expect_one_failure(c.log_path, c.err, c.body);
        if (c.path == kPelmProfilePath) {
            EXPECT_EQ(stand_in_.requests(kPelmWorkspacesPath), 0u) << c.body;
        }
    }
}

TEST_F(PelmSignIn, BodiesAreReadUpToTheirLimit) {
    // A value longer than 16 MiB is cut off inside it.
    std::string long_value = R"({"id":"u1","pad":")" + std::string(17 << 20, 'x') + R"("})";
    answer(kPelmProfilePath, 200, long_value);
    auto v = sign();
    ASSERT_TRUE(v && std::holds_alternative<VerdictUnavailable>(*v));
    expect_one_failure(kPelmProfilePath,
                       "pelm-web's answer to /api/user/profile is not the JSON Zerva reads: unexpected EOF", "cut");

    // A complete value followed by more than the limit: only the limit is read, and it is enough.
    stand_in_.add_user("k1", R"({"id":"u1"})", R"({"workspaces":[]})");
    answer(kPelmProfilePath, 200, R"({"id":"u1"})" + std::string(17 << 20, ' '));
    log_.clear();
    v = sign();
    ASSERT_TRUE(v && std::holds_alternative<VerdictSignedIn>(*v)) << log_.text();
}

TEST_F(PelmSignIn, UnreachableAndUnsendable) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    socklen_t len = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    std::string port = std::to_string(ntohs(sa.sin_port));
    // Bound but not listening until the end of the test: connections are refused, and no
    // other test can take the port in the meantime.
    struct Close {
        int fd;
        ~Close() { ::close(fd); }
    } hold{fd};

    PelmWeb dead{"http://127.0.0.1:" + port, web_.client, log_.logger()};
    auto v = testing::run(sign_in(dead, "k1"));
    ASSERT_TRUE(v && std::holds_alternative<VerdictUnavailable>(*v));
    expect_one_failure(kPelmProfilePath,
                       "Get \"http://127.0.0.1:" + port + "/api/user/profile\": connect 127.0.0.1:" + port +
                           ": connection refused",
                       "refused");

    // A key the HTTP client will not put in a header: nothing is sent, and the key is not named.
    log_.clear();
    std::string bad_key = "k1\r\nX-Injected: yes";
    v = sign(bad_key);
    ASSERT_TRUE(v && std::holds_alternative<VerdictUnavailable>(*v));
    expect_one_failure(kPelmProfilePath,
                       "Get \"" + stand_in_.origin() + "/api/user/profile\": invalid value for header Authorization",
                       "bad key");
    EXPECT_EQ(log_.text().find("Injected"), std::string::npos);
    EXPECT_EQ(stand_in_.total_requests(), 0u);
}

TEST_F(PelmSignIn, AnOriginWithCapitalsSignsInNormally) {
    stand_in_.add_user("k1", R"({"id":"u1"})", R"({"workspaces":[]})");
    PelmWeb shouting{"http://LocalHost:" + std::to_string(stand_in_.port()), web_.client, log_.logger()};
    auto v = testing::run(sign_in(shouting, "k1"));
    ASSERT_TRUE(v);
    EXPECT_TRUE(std::holds_alternative<VerdictSignedIn>(*v)) << log_.text();
}

TEST_F(PelmSignIn, ADeadlineEndsTheSignInSilently) {
    stand_in_.add_user("k1", R"({"id":"u1"})", R"({"workspaces":[]})");
    // pelm-web would answer after ten minutes: an ending can only come from the deadline.
    stand_in_.set_answer(std::string(kPelmWorkspacesPath), PelmAnswer{200, R"({"workspaces":[]})", {}, 10min});
    auto t0 = std::chrono::steady_clock::now();
    auto v = testing::run(sign_in(web_, "k1", t0 + 300ms));
    EXPECT_FALSE(v);
    EXPECT_TRUE(log_.lines().empty()) << log_.text();
    EXPECT_EQ(stand_in_.requests(kPelmProfilePath), 1u);
}

TEST_F(PelmSignIn, TheDeadlineIsATimeOfTheClientsClock) {
    stand_in_.add_user("k1", R"({"id":"u1"})", R"({"workspaces":[]})");
    // pelm-web would answer after ten minutes: the ending can only come from the steered
    // clock reaching the deadline.
    stand_in_.set_answer(std::string(kPelmWorkspacesPath), PelmAnswer{200, R"({"workspaces":[]})", {}, 10min});
    auto clock = zerva::testing::ManualClock::create();
    auto client = core::http::Client::create({.clock = clock});
    ASSERT_TRUE(client);
    PelmWeb steered{stand_in_.origin(), *client, log_.logger()};
    std::thread steer([&] {
        if (zerva::testing::eventually([&] { return stand_in_.requests(kPelmWorkspacesPath) == 1; }) &&
            clock->wait_sleepers(1))
            clock->advance(300ms);
    });
    auto v = testing::run(sign_in(steered, "k1", clock->now() + 300ms));
    steer.join();
    EXPECT_FALSE(v);
    EXPECT_TRUE(log_.lines().empty()) << log_.text();
    EXPECT_EQ(stand_in_.requests(kPelmProfilePath), 1u);
}

} // namespace
} // namespace zerva::auth
