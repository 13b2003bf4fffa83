// The access check on real servers: the shared-token server of ApiTest with agent tokens
// as rows of its `tokens` table, and a server whose sign-in is the Pelm key checker over
// the pelm-web stand-in.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <future>
#include <thread>

#include "auth/pelm.hpp"
#include "core/base64.hpp"
#include "core/sha256.hpp"
#include "hosted/access.hpp"
#include "tests/hosted/api_fixture.hpp"
#include "tests/support/pelm_web.hpp"

namespace zerva::hosted::testing {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using auth::Role;
using zerva::testing::kPelmProfilePath;
using zerva::testing::PelmAnswer;

// Spelled out here while most other refusals come from auth constants, so a change of this wording
// fails the test that pins it.
constexpr std::string_view kCannotCheck = "Zerva can't check keys right now; try again in a moment";

std::string bearer(std::string_view token) { return "Bearer " + std::string(token); }
// The user name is fixed to "git" and the credential goes in as the password: basic("s3cret")
// encodes "git:s3cret".
std::string basic(std::string_view password) { return "Basic " + core::base64_encode("git:" + std::string(password)); }

// The JSON error body as a client reads it (the messages here hold no character but the
// double quote that JSON escapes).
std::string json_body(std::string_view code, std::string_view message) {
    std::string m;
    for (char c : message) {
        // The backslash goes in before the quote itself, so no workspace "Team" becomes no
        // workspace \"Team\" inside the JSON string.
        if (c == '"') m += '\\';
        m += c;
    }
    // The body ends in a newline, which is part of the exact comparison. The code goes in
    // unescaped, so it must hold no quotes.
    return "{\"error\":\"" + std::string(code) + "\",\"message\":\"" + m + "\"}\n";
}

// The target is "/" in every request built here; the path a test cares about goes to authorize as
// its own argument. A log line that shows that path therefore can't have taken it from the
// request.
core::http::Request request_with(const std::string& authorization) {
    core::http::Request r;
    r.method = "GET";
    r.target = "/";
    // Empty text means no header at all, which is a different case from a header with an empty
    // value.
    if (!authorization.empty()) r.headers.add("Authorization", authorization);
    return r;
}

// Two servers over one store: server_ from ApiTest signs in by shared token, pelm_server_ by Pelm
// key, and both take the agent tokens that SetUp writes to the database. Tests go through check
// for one request or burst for many at once, and both end in authorize. A new fixture is set up
// for each test, so users, deadlines and log lines don't carry over.
class HostedAccess : public ApiTest {
protected:
    void SetUp() override {
        // The base goes first: make_token writes to its database, and the second server is built
        // on its store_ and log_.
        ApiTest::SetUp();
        reader_ = make_token("team", "read");
        writer_ = make_token("team", "write");
        // This token is valid in every other respect, so a refusal can come from revoked_at alone.
        revoked_ = make_token("team", "write", "revoked_at = now()");

        stand_in_.add_simple_user("pk-member", "u-mia", "Mia", {{"team", "member"}});
        stand_in_.add_simple_user("pk-admin", "u-ada", "Ada", {{"team", "admin"}});
        // One key with two roles shows that the role belongs to the workspace asked for and not to
        // the key: Owner in "team", Member in "side".
        stand_in_.add_simple_user("pk-owner", "u-oz", "Oz", {{"team", "owner"}, {"side", "member"}});
        auto checker = auth::PelmKeyChecker::create(stand_in_.origin(), nullptr, log_.logger());
        ASSERT_TRUE(checker) << checker.error().text();
        // The fixture keeps a pointer to the same checker the server uses, so a test can change
        // its sign-in deadline after the server is made.
        checker_ = *checker;
        pelm_server_ = server_with(store_, checker_);
    }

    // Makes a server with one way to sign in besides agent tokens: the verifier if there is one,
    // else the shared token "s3cret". Gives null when creation fails.
    std::shared_ptr<const HostedServer> server_with(std::shared_ptr<const store::Store> store,
                                                    std::shared_ptr<const auth::Authenticator> verifier) {
        HostedServerConfig c;
        // This must be read before verifier is moved from below; after the move it would be null
        // and the shared token would be set on a Pelm server too.
        c.shared_token = verifier ? "" : "s3cret";
        c.store = std::move(store);
        c.verifier = std::move(verifier);
        c.logger = log_.logger();
        auto s = HostedServer::create(std::move(c));
        // EXPECT and not ASSERT: the ASSERT macros return without a value, which a function with a
        // result can't do. The caller gets null instead.
        EXPECT_TRUE(s) << s.error().text();
        return s ? *s : nullptr;
    }

    // A new agent token of the workspace, as a row of `tokens`; gives its text.
    std::string make_token(const std::string& workspace, const std::string& scope, const std::string& extra = "") {
        auto t = auth::new_agent_token();
        EXPECT_TRUE(t);
        // The row holds the SHA-256 of the token and not its text. decode turns the 64 hex digits
        // into the 32 raw bytes of the column.
        const std::string hash_sql = "decode('" + core::sha256_hex(t->text) + "', 'hex')";
        // The creator written here, id u1 and name Ada, is the identity an agent token's caller
        // has after sign-in; TheCallerComesBackWhole relies on both.
        sql("INSERT INTO tokens (workspace, name, scope, token_hash, created_by, created_by_name) VALUES ('" +
            workspace + "', 'ci', '" + scope + "', " + hash_sql + ", 'u1', 'Ada')");
        // `extra` is the assignment list of an UPDATE, such as "revoked_at = now()". The hash
        // picks out this one row, so earlier tokens stay as they were.
        if (!extra.empty()) sql("UPDATE tokens SET " + extra + " WHERE token_hash = " + hash_sql);
        return t->text;
    }

    // Runs authorize to its end for one request. `git` chooses the form of a refusal: plain text
    // and a Basic challenge, or JSON and a Bearer challenge.
    AccessResult check(const HostedServer& server, const std::string& authorization, std::string_view workspace,
                       std::string_view repo, AccessLevel level, bool git, std::string_view path = "/p") {
        // A named local, so the request stays alive until the task has finished.
        auto request = request_with(authorization);
        return run(authorize(path, workspace, repo, server, request, level, git));
    }

    // Declared before the checker and the server that talk to it: members are destroyed in reverse
    // order, so it goes last of the three.
    zerva::testing::PelmWebStandIn stand_in_;
    std::shared_ptr<auth::PelmKeyChecker> checker_;
    std::shared_ptr<const HostedServer> pelm_server_;
    std::string reader_, writer_, revoked_;
};

// One table of who asks, for what, and the answer expected. Each row is one call of check, and its
// `what` text is added to every failure.
TEST_F(HostedAccess, WhoMayDoWhat) {
    enum class Srv { Shared, Pelm };
    struct Case {
        std::string what;
        Srv srv;
        std::string authorization; // the Authorization header; empty: none
        // An empty repo asks about the workspace itself. It also changes the refusal for a
        // stranger: "no repo r" when a repo is named, "no workspace other" when not.
        std::string workspace, repo;
        AccessLevel level;
        bool git;
        unsigned status; // 0: allowed
        // In a git row the code is not compared, because the plain text body carries just the
        // message.
        std::string code, message;
        Role role = Role::None; // of an allowed caller
    };
    const auto R = AccessLevel::Read, W = AccessLevel::Write, M = AccessLevel::Manage;
    const auto S = Srv::Shared, P = Srv::Pelm;
    const std::string shared = bearer("s3cret");
    // The same text for both scopes: managing is refused for being an agent token. The writer
    // token gets Role::Admin and is still refused, while a Pelm key holder with that role may
    // manage.
    const std::string agent_manage =
        "an agent token can't delete repos or manage agent tokens; an owner or admin of the workspace does that with "
        "their Pelm key";
    const std::string agent_reads =
        "this agent token only reads; an owner or admin of the workspace can make one that writes";
    // Has the caller's role in it, so it fits rows where the caller is a member of the workspace
    // asked for.
    const std::string member_writes = "only an owner or admin of the workspace can change its repos; you are a member";
    const std::string member_manages =
        "only an owner or admin of the workspace can delete repos or manage agent tokens; you are a member";

    const std::vector<Case> cases = {
        // The name rule comes before any credential.
        {"upper-case workspace, no credential", S, "", "Team", "r", R, false, 404, "not_found", R"(no workspace "Team")"},
        {"underscore workspace, shared token", S, shared, "my_ws", "", M, false, 404, "not_found",
         R"(no workspace "my_ws")"},
        {"empty workspace", S, shared, "", "", R, false, 404, "not_found", R"(no workspace "")"},
        {"bad workspace, git", S, "", "Team", "", W, true, 404, "not_found", R"(no workspace "Team")"},
        {"bad workspace, pelm", P, "", "a.b", "", R, false, 404, "not_found", R"(no workspace "a.b")"},

        // No credential, or a wrong one: the chain's refusal.
        {"no credential", S, "", "local", "", R, false, 401, "unauthorized", std::string(auth::kSharedTokenRefusal)},
        {"no credential, git", S, "", "local", "", R, true, 401, "unauthorized",
         std::string(auth::kSharedTokenRefusal)},
        {"wrong shared token", S, bearer("s3cres"), "local", "", R, false, 401, "unauthorized",
         std::string(auth::kSharedTokenRefusal)},
        {"lower-case bearer is no credential", S, "bearer s3cret", "local", "", R, false, 401, "unauthorized",
         std::string(auth::kSharedTokenRefusal)},

        // The shared token owns "local" and nothing else.
        {"shared, read", S, shared, "local", "r", R, false, 0, "", "", Role::Owner},
        {"shared, write", S, shared, "local", "r", W, false, 0, "", "", Role::Owner},
        {"shared, manage", S, shared, "local", "", M, false, 0, "", "", Role::Owner},
        {"shared as git password, push", S, basic("s3cret"), "local", "", W, true, 0, "", "", Role::Owner},
        {"shared, other workspace, repo", S, shared, "other", "r", R, false, 404, "not_found", "no repo r"},
        {"shared, other workspace", S, shared, "other", "", M, false, 404, "not_found", "no workspace other"},
        {"shared, other workspace, git", S, basic("s3cret"), "other", "", R, true, 404, "not_found",
         "no workspace other"},

        // A read-scope agent token reads its own workspace only.
        {"reader, read", S, bearer(reader_), "team", "r", R, false, 0, "", "", Role::Member},
        {"reader, write", S, bearer(reader_), "team", "r", W, false, 403, "forbidden", agent_reads},
        {"reader, manage", S, bearer(reader_), "team", "r", M, false, 403, "forbidden", agent_manage},
        {"reader, push", S, basic(reader_), "team", "", W, true, 403, "forbidden", agent_reads},
        {"reader, other workspace", S, bearer(reader_), "other", "r", R, false, 404, "not_found", "no repo r"},
        // A write-scope agent token writes, and still manages nothing.
        {"writer, write", S, bearer(writer_), "team", "r", W, false, 0, "", "", Role::Admin},
        {"writer, manage", S, bearer(writer_), "team", "", M, false, 403, "forbidden", agent_manage},
        {"writer, other workspace", S, bearer(writer_), "local", "", W, false, 404, "not_found", "no workspace local"},
        {"revoked token", S, bearer(revoked_), "team", "", R, false, 401, "unauthorized",
         std::string(auth::kRevokedAgentToken)},
        {"unknown agent token", S, bearer("zerva_nope"), "team", "", R, false, 401, "unauthorized",
         std::string(auth::kUnknownAgentToken)},
        {"agent token on a pelm server", P, bearer(reader_), "team", "r", R, false, 0, "", "", Role::Member},

        // Pelm key holders have the role pelm-web reports.
        {"pelm member, read", P, bearer("pk-member"), "team", "r", R, false, 0, "", "", Role::Member},
        {"pelm member, write", P, bearer("pk-member"), "team", "r", W, false, 403, "forbidden", member_writes},
        {"pelm member, manage", P, bearer("pk-member"), "team", "r", M, false, 403, "forbidden", member_manages},
        {"pelm member, push", P, basic("pk-member"), "team", "", W, true, 403, "forbidden", member_writes},
        {"pelm admin, manage", P, bearer("pk-admin"), "team", "r", M, false, 0, "", "", Role::Admin},
        {"pelm owner, write", P, bearer("pk-owner"), "team", "r", W, false, 0, "", "", Role::Owner},
        {"pelm owner, member elsewhere", P, bearer("pk-owner"), "side", "", W, false, 403, "forbidden",
         member_writes},
        {"pelm, no role", P, bearer("pk-admin"), "elsewhere", "r", R, false, 404, "not_found", "no repo r"},
        {"pelm, unknown key", P, bearer("pk-nobody"), "team", "", R, false, 401, "unauthorized",
         std::string(auth::kPelmUnknownKey)},
        {"pelm, no credential", P, "", "team", "", R, false, 401, "unauthorized", std::string(auth::kSendPelmKey)},
        {"pelm, no credential, git", P, "", "team", "", R, true, 401, "unauthorized", std::string(auth::kSendPelmKey)},
        {"shared token means nothing to a pelm server", P, shared, "local", "", R, false, 401, "unauthorized",
         std::string(auth::kPelmUnknownKey)},
    };

    for (const auto& c : cases) {
        const HostedServer& server = c.srv == S ? *server_ : *pelm_server_;
        auto r = check(server, c.authorization, c.workspace, c.repo, c.level, c.git);
        if (c.status == 0) {
            // An ASSERT ends the whole test, so rows after this one are not tried. It has to,
            // since the next line reads the caller out of the result.
            ASSERT_TRUE(r) << c.what << ": " << r.error().status << " " << r.error().body;
            EXPECT_EQ(r->role, c.role) << c.what;
            continue;
        }
        ASSERT_FALSE(r) << c.what;
        const auto& a = r.error();
        EXPECT_EQ(a.status, c.status) << c.what;
        if (c.git) {
            // Git answers are compared whole: the "zerva: " prefix, the message and one newline.
            EXPECT_EQ(a.body, "zerva: " + c.message + "\n") << c.what;
            EXPECT_EQ(a.headers.get("content-type"), "text/plain; charset=utf-8") << c.what;
        } else {
            EXPECT_EQ(a.body, json_body(c.code, c.message)) << c.what;
            EXPECT_EQ(a.headers.get("content-type"), "application/json") << c.what;
            EXPECT_EQ(a.headers.get("cache-control"), "no-store") << c.what;
        }
        // A challenge belongs to a 401 alone, and its scheme follows the client: Basic for git,
        // Bearer for the API. For a 403 or 404 the expected value is empty.
        const std::string challenge = c.status != 401 ? "" : c.git ? R"(Basic realm="zerva")" : R"(Bearer realm="zerva")";
        EXPECT_EQ(a.headers.get("www-authenticate"), challenge) << c.what;
        // No row expects a 503, so none may tell the client to try again later.
        EXPECT_FALSE(a.headers.contains("retry-after")) << c.what;
    }
    // Refusals are answers, not events.
    EXPECT_TRUE(log_.lines().empty()) << log_.text();
}

// The table above compares just the role; here the other fields of the caller are checked for each
// of the three ways to sign in.
TEST_F(HostedAccess, TheCallerComesBackWhole) {
    auto shared = check(*server_, bearer("s3cret"), "local", "", AccessLevel::Manage, false);
    ASSERT_TRUE(shared);
    EXPECT_EQ(*shared, owner());

    // The token comes in as a git password, yet gives the person who made it as id and name, with
    // the token's own name and scope beside them.
    auto agent = check(*server_, basic(writer_), "team", "r", AccessLevel::Write, true);
    ASSERT_TRUE(agent);
    EXPECT_EQ(agent->id, "u1");
    EXPECT_EQ(agent->name, "Ada");
    ASSERT_TRUE(agent->agent_token);
    EXPECT_EQ(agent->agent_token->name, "ci");
    EXPECT_EQ(agent->agent_token->scope, auth::TokenScope::Write);
    EXPECT_FALSE(agent->server_token);

    auto pelm = check(*pelm_server_, bearer("pk-owner"), "team", "", AccessLevel::Manage, false);
    ASSERT_TRUE(pelm);
    // In order: id, name, email, no agent token, not the server token, role. SetUp gives no email;
    // the expected one is built from the user id.
    EXPECT_EQ(*pelm, (auth::Principal{"u-oz", "Oz", "u-oz@example.com", std::nullopt, false, Role::Owner}));
}

TEST_F(HostedAccess, ATokenStoreThatCannotAnswerIsUnavailableAndLoggedOnce) {
    // A database nobody listens on.
    auto dead = store::Store::connect("host=127.0.0.1 port=1 user=nobody dbname=none connect_timeout=2", "", nullptr);
    // connect succeeds though nothing answers on that port, so the failure shows up later, when a
    // token is looked up. The two-second timeout keeps that short.
    ASSERT_TRUE(dead) << dead.error().text();
    auto dead_store = std::make_shared<store::Store>(std::move(*dead));
    // No verifier, so this server takes the shared token; the agent token is what sends the check
    // to the dead store.
    auto server = server_with(dead_store, nullptr);
    ASSERT_TRUE(server);

    for (bool git : {false, true}) {
        // Cleared in each pass, so the count of one line below is per request and not for both.
        log_.clear();
        // reader_ is a good token in the real database. The answer must be 503 and not 401,
        // because it could not be checked.
        auto r = check(*server, git ? basic(reader_) : bearer(reader_), "team", "r", AccessLevel::Read, git,
                       "/api/v1/w/team/repos/r/log");
        ASSERT_FALSE(r) << git;
        EXPECT_EQ(r.error().status, 503u);
        EXPECT_EQ(r.error().headers.get("retry-after"), "5");
        // A challenge would tell the client its credential was refused, which nobody has
        // established.
        EXPECT_FALSE(r.error().headers.contains("www-authenticate"));
        EXPECT_EQ(r.error().body, git ? "zerva: " + std::string(kCannotCheck) + "\n" : json_body("unavailable", kCannotCheck));

        auto lines = log_.lines();
        ASSERT_EQ(lines.size(), 1u) << log_.text();
        EXPECT_NE(lines[0].find(R"("level":"WARN")"), std::string::npos) << lines[0];
        // One search for the three fields together, so it also fixes their order and that nothing
        // stands between them.
        EXPECT_NE(lines[0].find(R"("msg":"sign-in failed","path":"/api/v1/w/team/repos/r/log","err":")"),
                  std::string::npos)
            << lines[0];
        EXPECT_NE(lines[0].find("127.0.0.1"), std::string::npos) << lines[0]; // the database's own text
        EXPECT_EQ(lines[0].find(reader_), std::string::npos) << lines[0];    // never the token
    }
    // The server got a copy of the shared pointer, so this one still refers to the store it uses.
    dead_store->close();
}

// Many requests with one Pelm key at once, on a runtime of several threads.
std::vector<AccessResult> burst(const HostedServer& server, const std::vector<std::pair<std::string, AccessLevel>>& asks,
                                const std::string& key) {
    asio::io_context io;
    std::vector<std::future<AccessResult>> futures;
    for (const auto& [workspace, level] : asks)
        futures.push_back(asio::co_spawn(
            io,
            [](const HostedServer& s, std::string ws, AccessLevel wanted, std::string token) -> core::Task<AccessResult> {
                // The lambda captures nothing: its arguments are copied into the coroutine's frame
                // and live as long as it does, while captures would go with the temporary lambda.
                // The server is passed by reference and outlives the joins below.
                auto request = request_with(bearer(token));
                const std::string path = "/api/v1/w/" + ws + "/repos";
                co_return co_await authorize(path, ws, "", s, request, wanted, false);
            }(server, workspace, level, key),
            asio::use_future));
    std::vector<std::thread> threads;
    // run returns once no work is left, so joining the four threads waits for every request.
    for (int i = 0; i < 4; ++i) threads.emplace_back([&] { io.run(); });
    for (auto& t : threads) t.join();
    std::vector<AccessResult> out;
    // Results come out in the order of `asks`, whatever order they finished in, so results[i]
    // answers asks[i]. An exception in a coroutine is thrown again here.
    for (auto& f : futures) out.push_back(f.get());
    return out;
}

// Requests for different workspaces and levels share one sign-in, yet each gets the role and
// verdict of its own workspace.
TEST_F(HostedAccess, ABurstWithOnePelmKeyCostsOneSignIn) {
    stand_in_.add_simple_user("pk-burst", "u-b", "Bo", {{"team", "admin"}, {"side", "member"}});
    // Slow enough that every request arrives while the sign-in runs.
    stand_in_.set_answer_for_key("pk-burst", std::string(kPelmProfilePath),
                                 PelmAnswer{200, R"({"id":"u-b","full_name":"Bo"})", {}, 300ms});
    std::vector<std::pair<std::string, AccessLevel>> asks;
    // Odd i asks for "side", and i not divisible by 3 asks to write. Of the twelve, 1, 5, 7 and 11
    // write to "side", where the key is a member, and get 403; the other eight are allowed.
    for (int i = 0; i < 12; ++i) asks.emplace_back(i % 2 ? "side" : "team", i % 3 ? AccessLevel::Write : AccessLevel::Read);
    auto results = burst(*pelm_server_, asks, "pk-burst");
    // Counts profile requests alone: twelve callers, one question to pelm-web.
    EXPECT_EQ(stand_in_.requests_with_key("pk-burst", kPelmProfilePath), 1u);
    for (std::size_t i = 0; i < results.size(); ++i) {
        const bool side = asks[i].first == "side";
        if (side && asks[i].second == AccessLevel::Write) {
            ASSERT_FALSE(results[i]) << i;
            EXPECT_EQ(results[i].error().status, 403u) << i;
            continue;
        }
        ASSERT_TRUE(results[i]) << i << ": " << results[i].error().body;
        EXPECT_EQ(results[i]->id, "u-b") << i;
        EXPECT_EQ(results[i]->role, side ? Role::Member : Role::Admin) << i;
    }
    EXPECT_TRUE(log_.lines().empty()) << log_.text();
}

TEST_F(HostedAccess, APelmWebThatStallsIsUnavailableForEveryWaiter) {
    stand_in_.add_simple_user("pk-stall", "u-s", "Sal", {{"team", "owner"}});
    // Set before the burst, on the same checker pelm_server_ holds.
    checker_->set_sign_in_deadline(400ms);
    // pelm-web would answer after ten minutes: the answers can only come from the deadline.
    stand_in_.set_answer_for_key("pk-stall", std::string(kPelmProfilePath),
                                 PelmAnswer{200, R"({"id":"u-s"})", {}, 10min});
    std::vector<std::pair<std::string, AccessLevel>> asks;
    for (int i = 0; i < 6; ++i) asks.emplace_back("team", i % 2 ? AccessLevel::Write : AccessLevel::Read);
    auto results = burst(*pelm_server_, asks, "pk-stall");
    // Six waiters and a timeout still make one request: no waiter starts a sign-in of its own when
    // the shared one fails.
    EXPECT_EQ(stand_in_.requests_with_key("pk-stall", kPelmProfilePath), 1u);
    for (std::size_t i = 0; i < results.size(); ++i) {
        ASSERT_FALSE(results[i]) << i;
        const auto& a = results[i].error();
        EXPECT_EQ(a.status, 503u) << i;
        // The checker's own message, not kCannotCheck, which is the answer when the token store
        // fails.
        EXPECT_EQ(a.body, json_body("unavailable", auth::kPelmUnavailable)) << i;
        EXPECT_EQ(a.headers.get("retry-after"), "5") << i;
    }
    // The checker answers an unchecked key itself and logs it once; the access check
    // passes its answer on and adds no line of its own.
    auto lines = log_.lines();
    ASSERT_EQ(lines.size(), 1u) << log_.text();
    EXPECT_NE(lines[0].find(R"("level":"WARN")"), std::string::npos) << lines[0];
    // The closing brace is part of the search: the line ends after "err" and has no path, unlike
    // the access check's own "sign-in failed" line.
    EXPECT_NE(lines[0].find(R"("msg":"pelm sign-in failed","err":"context deadline exceeded"})"), std::string::npos)
        << lines[0];
}

} // namespace
} // namespace zerva::hosted::testing
