// The request entry and the dispatcher on a real store: every API route walked with every
// kind of caller, the entry's own answers (bad escapes, the health probe, redirects), the
// git hand-off, and signed object URLs in place of a credential.

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/json.hpp>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "auth/agent.hpp"
#include "auth/pelm.hpp"
#include "hosted/dispatch.hpp"
#include "hosted/server.hpp"
#include "hosted/signed_url.hpp"
#include "tests/hosted/api_fixture.hpp"
#include "tests/support/manual_clock.hpp"
#include "tests/support/pelm_web.hpp"

namespace zerva::hosted::testing {
namespace {

// Who calls.
enum class Caller { None, Member, Admin, Owner, NoRole, AgentRead, AgentWrite, AgentElsewhere };

const char* caller_name(Caller c) {
    switch (c) {
    case Caller::None: return "no credential";
    case Caller::Member: return "Pelm member";
    case Caller::Admin: return "Pelm admin";
    case Caller::Owner: return "Pelm owner";
    case Caller::NoRole: return "Pelm key without a role here";
    case Caller::AgentRead: return "read-scope agent token";
    case Caller::AgentWrite: return "write-scope agent token";
    case Caller::AgentElsewhere: return "agent token of another workspace";
    }
    return "?";
}

// EveryRouteWithEveryCaller walks this array, not the enum, so a new Caller must be added here as
// well. Otherwise the walk leaves it out and still passes.
constexpr Caller kCallers[] = {Caller::None,      Caller::Member,     Caller::Admin,         Caller::Owner,
                               Caller::NoRole,    Caller::AgentRead,  Caller::AgentWrite,    Caller::AgentElsewhere};

// What the access check must make of a caller at a level: let it through, or refuse it.
enum class Verdict { Pass, Unauthorized, Forbidden, Hidden };

// The permission table the walk compares against, kept apart from the server's own check. A member
// and a read-scope token pass at Read and get Forbidden above it. A write-scope token passes at
// Read and Write but not at Manage, while admins and owners pass at each level. So for creating a
// repo, a Write route, a member is Forbidden and a write-scope token passes.
Verdict expected(Caller c, AccessLevel level) {
    switch (c) {
    case Caller::None: return Verdict::Unauthorized;
    case Caller::NoRole:
    // These callers hold a working credential that gives them nothing in this workspace. They get
    // the answer for something that does not exist, not a 403, which would confirm that it does.
    case Caller::AgentElsewhere: return Verdict::Hidden;
    case Caller::Admin:
    case Caller::Owner: return Verdict::Pass;
    case Caller::Member:
    case Caller::AgentRead: return level == AccessLevel::Read ? Verdict::Pass : Verdict::Forbidden;
    case Caller::AgentWrite: return level == AccessLevel::Manage ? Verdict::Forbidden : Verdict::Pass;
    }
    return Verdict::Pass;
}

// Holds two servers over one store: the inherited server_, which the tests call with a shared
// token, and pelm_server_, which takes Pelm keys and agent tokens and has a git router that only
// records. Whatever a test creates in the store can be reached through either.
class RouteAccess : public ApiTest {
protected:
    // The base set-up must come first, because the store and the log it provides go into the
    // server built here. A failed ASSERT leaves only this function, before the repo and the tokens
    // are made.
    void SetUp() override {
        ApiTest::SetUp();
        pelm_.add_simple_user("key-member", "u-member", "Mia", {{"local", "member"}});
        pelm_.add_simple_user("key-admin", "u-admin", "Ada", {{"local", "admin"}});
        pelm_.add_simple_user("key-owner", "u-owner", "Oli", {{"local", "owner"}});
        // This user owns "other" but has no entry for "local", so the key itself is valid and a
        // refusal in "local" can only be about the missing role.
        pelm_.add_simple_user("key-none", "u-none", "Nod", {{"other", "owner"}});
        auto checker = auth::PelmKeyChecker::create(pelm_.origin(), nullptr, log_.logger());
        ASSERT_TRUE(checker) << checker.error().text();
        HostedServerConfig c;
        c.store = store_;
        c.verifier = *checker;
        c.logger = log_.logger();
        // Takes the place of the git bridge: it counts the call, notes the caller and the target
        // it was given, and answers 200. The lambda captures this, so the server must not serve a
        // request once the fixture is gone.
        c.git_router = core::http::Router([this](core::http::Request& r) -> core::Task<core::http::Response> {
            ++bridge_calls_;
            // The principal is looked up in the request's extensions, and a request that carries
            // none is recorded with an empty caller. That happens for paths handed over without an
            // access check.
            const auto* who = r.extensions.get<auth::Principal>();
            bridge_caller_ = who ? who->id : "";
            bridge_target_ = r.target;
            co_return core::http::Response(200, "bridge\n");
        });
        auto s = HostedServer::create(std::move(c));
        ASSERT_TRUE(s) << s.error().text();
        pelm_server_ = *s;

        repo_ = make_repo("r");
        first_ = commit_files(repo_, {{"a.txt", "one\n"}});
        // The second commit has the first as its parent and replaces the content of a.txt. The
        // head therefore holds the blob "two\n", whose SHA-256 the object tests ask for, and
        // first_ serves as the "from" side of the diff route.
        head_ = commit_files(repo_, {{"a.txt", "two\n"}}, first_.id);
        agent_read_ = make_token("local", "read");
        agent_write_ = make_token("local", "write");
        // Given write scope on purpose of the comparison: its refusal in "local" then comes from
        // the workspace and not from too small a scope.
        agent_elsewhere_ = make_token("other", "write");
    }

    // Puts a token straight into the table, without the token route, so the fixture does not
    // depend on a route under test. The row holds only the hash, and the returned text is the one
    // place a test can get the usable token from.
    std::string make_token(const std::string& workspace, const std::string& scope) {
        auto t = auth::new_agent_token();
        EXPECT_TRUE(t);
        std::string hex;
        for (auto b : t->hash) {
            static const char digits[] = "0123456789abcdef";
            // The high half of the byte goes first, so 0x3c becomes "3" and then "c". The digits
            // follow the \x prefix in the INSERT below, which is PostgreSQL's hex form for binary
            // data.
            hex += digits[b >> 4];
            hex += digits[b & 15];
        }
        sql("INSERT INTO tokens (workspace, name, scope, token_hash, created_by, created_by_name) VALUES ('" +
            workspace + "', 'ci', '" + scope + "', '\\x" + hex + "', 'u-admin', 'Ada')");
        return t->text;
    }

    // Pelm keys and agent tokens travel in the same Authorization: Bearer header, so the server
    // has to tell them apart by the value. Caller::None yields an empty list, which makes send()
    // leave the header out altogether instead of sending an empty one.
    std::vector<std::pair<std::string, std::string>> credential(Caller c) const {
        auto bearer = [](const std::string& t) {
            return std::vector<std::pair<std::string, std::string>>{{"authorization", "Bearer " + t}};
        };
        switch (c) {
        case Caller::None: return {};
        case Caller::Member: return bearer("key-member");
        case Caller::Admin: return bearer("key-admin");
        case Caller::Owner: return bearer("key-owner");
        case Caller::NoRole: return bearer("key-none");
        case Caller::AgentRead: return bearer(agent_read_);
        case Caller::AgentWrite: return bearer(agent_write_);
        case Caller::AgentElsewhere: return bearer(agent_elsewhere_);
        }
        return {};
    }

    // One request through the whole entry of a server.
    Answer send(const std::shared_ptr<const HostedServer>& server, std::string method, std::string target,
                std::vector<std::pair<std::string, std::string>> headers = {}, std::string body = "") {
        core::http::Request request;
        request.method = std::move(method);
        request.target = std::move(target);
        request.headers.add("host", "zerva.test");
        for (auto& [k, v] : headers) request.headers.add(k, v);
        request.body = core::http::RequestBody::from_string(std::move(body));
        // The request is a local that stays alive until run() has driven the coroutine to its end.
        // The body is then drained into the Answer, so tests can compare it as a plain string.
        auto response = run(serve_hosted_request(server, request));
        return drain(std::move(response));
    }

    // Takes the "message" field out of a JSON error, so {"error":"internal","message":"internal
    // error"} gives "internal error". A body that is not JSON, not an object or has no such field
    // comes back whole, which keeps a failed comparison readable.
    static std::string message_of(const Answer& a) {
        boost::system::error_code ec;
        auto v = boost::json::parse(a.body, ec);
        if (ec || !v.is_object() || !v.as_object().contains("message")) return a.body;
        return std::string(v.as_object().at("message").as_string());
    }

    zerva::testing::PelmWebStandIn pelm_;
    std::shared_ptr<const HostedServer> pelm_server_;
    store::Repo repo_;
    store::Changeset first_, head_;
    std::string agent_read_, agent_write_, agent_elsewhere_;
    // The count keeps growing through a test, so compare the difference across one request and not
    // the total.
    std::atomic<int> bridge_calls_{0};
    std::string bridge_caller_;
    // Keeps the last target until the bridge runs again. A test that expects the bridge not to run
    // must clear it first, or it sees the target of an earlier request.
    std::string bridge_target_;
};

// One request of a route: its method, path under /api/v1/w/local/, body, the level it
// must be checked at, and whether it names a repo (whose refusals then name the repo).
struct RouteCall {
    // Not sent to the server and not compared with what the dispatcher picks. The walk uses it
    // only to single out DeleteRepo, which needs a repo of its own for each request.
    RouteKind kind;
    std::string method;
    std::function<std::string(int)> path; // given a fresh number, for routes that use up what they touch
    std::string body;
    AccessLevel level;
    bool repo;
};

// Sends 17 routes for 8 callers, 136 requests in all, and takes the wanted outcome from
// expected(). It tests access alone: what a route answers to a caller who passes is left open,
// since several of them repeat the same change, such as creating "new-one" as admin, as owner and
// with the write token.
TEST_F(RouteAccess, EveryRouteWithEveryCaller) {
    using enum AccessLevel;
    const std::string blob = core::sha256_hex("two\n");
    const std::vector<RouteCall> routes = {
        {RouteKind::MissingBlobs, "POST", [](int) { return "repos/r/blobs/missing"; }, R"({"blobs":[]})", Write, true},
        {RouteKind::Commit, "POST", [](int) { return "repos/r/commit"; }, "[]", Write, true},
        {RouteKind::Log, "GET", [](int) { return "repos/r/log"; }, "", Read, true},
        {RouteKind::Changeset, "GET", [this](int) { return "repos/r/changesets/" + head_.id; }, "", Read, true},
        {RouteKind::Tree, "GET", [](int) { return "repos/r/tree"; }, "", Read, true},
        {RouteKind::File, "GET", [](int) { return "repos/r/file?path=a.txt"; }, "", Read, true},
        {RouteKind::Diff, "GET", [this](int) { return "repos/r/diff?from=" + first_.id; }, "", Read, true},
        {RouteKind::Manifest, "GET", [](int) { return "repos/r/manifest"; }, "", Read, true},
        {RouteKind::Merge, "POST", [](int) { return "repos/r/merge"; }, "{}", Write, true},
        {RouteKind::Object, "GET", [blob](int) { return "repos/r/objects/" + blob; }, "", Read, true},
        {RouteKind::GetRepo, "GET", [](int) { return "repos/r"; }, "", Read, true},
        {RouteKind::DeleteRepo, "DELETE", [](int n) { return "repos/gone-" + std::to_string(n); }, "", Manage, true},
        {RouteKind::ListRepos, "GET", [](int) { return "repos"; }, "", Read, false},
        {RouteKind::CreateRepo, "POST", [](int) { return "repos"; }, R"({"name":"new-one"})", Write, false},
        {RouteKind::CreateToken, "POST", [](int) { return "tokens"; }, R"({"name":"t","scope":"read"})", Manage,
         false},
        {RouteKind::ListTokens, "GET", [](int) { return "tokens"; }, "", Manage, false},
        {RouteKind::RevokeToken, "DELETE", [](int) { return "tokens/999999"; }, "", Manage, false},
    };
    // A row lost from the table would otherwise only make the walk shorter. The number has to be
    // raised along with the table when a route is added.
    ASSERT_EQ(routes.size(), 17u);
    int fresh = 0;
    for (const auto& route : routes) {
        const AccessLevel level = route.level;
        for (Caller caller : kCallers) {
            // Counts requests over all routes, not per route, so no number comes twice. DeleteRepo
            // is the twelfth row, after 11 times 8 requests, and so works on gone-89 to gone-96.
            const int n = ++fresh;
            const std::string path = route.path(n);
            SCOPED_TRACE(route.method + " " + path + " by " + caller_name(caller));
            // Created for refused callers too, so that a 404 for them comes from the access check
            // and not from a repo that really is missing. Without it the admin's delete would
            // answer "no repo gone-91", which the Pass branch takes for a refusal.
            if (route.kind == RouteKind::DeleteRepo) make_repo("gone-" + std::to_string(n));
            Answer a = send(pelm_server_, route.method, "/api/v1/w/local/" + path, credential(caller), route.body);
            const std::string message = message_of(a);
            switch (expected(caller, level)) {
            case Verdict::Unauthorized:
                EXPECT_EQ(a.status, 401u) << a.body;
                EXPECT_EQ(a.headers.get("www-authenticate"), "Bearer realm=\"zerva\"");
                break;
            case Verdict::Forbidden:
                EXPECT_EQ(a.status, 403u) << a.body;
                break;
            case Verdict::Hidden: {
                EXPECT_EQ(a.status, 404u) << a.body;
                // The wording must be that of a repo that does not exist, as in "no repo missing"
                // further down, so that the caller cannot tell the two apart. A route without a
                // repo names the workspace instead.
                EXPECT_EQ(message, route.repo ? "no repo " + std::string(route.kind == RouteKind::DeleteRepo
                                                                             ? "gone-" + std::to_string(n)
                                                                             : "r")
                                              : std::string("no workspace local"));
                break;
            }
            case Verdict::Pass:
                EXPECT_NE(a.status, 401u) << a.body;
                EXPECT_NE(a.status, 403u) << a.body;
                // A 404 is a failure here only if its message is one that the access check uses. A
                // route may still answer 404 about something else, such as a token id that is not
                // there.
                EXPECT_FALSE(a.status == 404 && (message.starts_with("no workspace") || message == "no repo r" ||
                                                 message.starts_with("no repo gone-")))
                    << a.body;
                break;
            }
        }
    }
}

TEST_F(RouteAccess, SharedTokenOwnsOnlyTheLocalWorkspace) {
    const std::vector<std::pair<std::string, std::string>> token = {{"authorization", "Bearer s3cret"}};
    // Only rules out that the workspace is hidden from the shared token. The next request uses the
    // same token on "other" and must get exactly that answer.
    EXPECT_NE(send(server_, "GET", "/api/v1/w/local/repos", token).status, 404u);
    Answer other = send(server_, "GET", "/api/v1/w/other/repos", token);
    EXPECT_EQ(other.status, 404u);
    EXPECT_EQ(message_of(other), "no workspace other");
    Answer wrong = send(server_, "GET", "/api/v1/w/local/repos", {{"authorization", "Bearer nope"}});
    // A token that matches nothing is a 401 even in a workspace that exists, while a good token in
    // the wrong workspace is a 404.
    EXPECT_EQ(wrong.status, 401u);
    // An invalid workspace name is refused before any credential is looked at.
    Answer bad = send(server_, "GET", "/api/v1/w/Local/repos");
    EXPECT_EQ(bad.status, 404u);
    // An invalid name is put in quotes, whereas the valid name "other" above appears bare. The two
    // forms show which of the checks refused the request.
    EXPECT_EQ(message_of(bad), "no workspace \"Local\"");
}

// Segments that cannot be a repo name are echoed in quotes and still escaped: a%2Fb stays one
// segment, is not decoded into a slash, and does not reach another route. A well-formed name
// without a repo is printed bare.
TEST_F(RouteAccess, RepoSegmentsThatAreNoNames) {
    const std::vector<std::pair<std::string, std::string>> token = {{"authorization", "Bearer s3cret"}};
    struct Case {
        std::string path;
        std::string message;
    };
    const Case cases[] = {
        {"/api/v1/w/local/repos/Nope/log", "no repo \"Nope\""},
        {"/api/v1/w/local/repos/a%2Fb", "no repo \"a%2Fb\""},
        {"/api/v1/w/local/repos/missing/log", "no repo missing"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        Answer a = send(server_, "GET", c.path, token);
        EXPECT_EQ(a.status, 404u) << a.body;
        EXPECT_EQ(message_of(a), c.message);
    }
}

// No request here carries a credential, so an answer other than 401 shows that the entry settled
// it before any access check. An empty body or location in a row means that it is not compared.
TEST_F(RouteAccess, EntryAnswers) {
    struct Case {
        std::string method;
        std::string target;
        unsigned status;
        std::string body;
        std::string location;
    };
    // The path is decoded before it is matched, so /heal%74hz is the health probe, %74 being "t".
    // A doubled slash redirects to the clean path with the query kept, but a trailing slash is not
    // removed and finds no route. Status 307 makes a client repeat the same method and body, which
    // matters for the POST row.
    const Case cases[] = {
        {"GET", "/healthz", 200, "ok\n", ""},
        {"POST", "/healthz", 200, "ok\n", ""},
        {"GET", "/heal%74hz", 200, "ok\n", ""},
        {"GET", "/healthz/", 404, "", ""},
        {"GET", "//healthz", 307, "<a href=\"/healthz\">Temporary Redirect</a>.\n\n", "/healthz"},
        {"GET", "/%zz/healthz", 400, "400 Bad Request", ""},
        {"GET", "/api/v1/w/local/repos%", 400, "400 Bad Request", ""},
        {"GET", "/api//v1/w/ws/repos?x=1", 307, "", "/api/v1/w/ws/repos?x=1"},
        {"POST", "/api//v1/w/ws/repos", 307, "", "/api/v1/w/ws/repos"},
        {"PUT", "/api/v1/w/local/repos", 404, "", ""},
        {"GET", "/api/v1/w/ws/repos/", 404, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.target);
        Answer a = send(server_, c.method, c.target);
        EXPECT_EQ(a.status, c.status) << a.body;
        if (!c.body.empty()) {
            EXPECT_EQ(a.body, c.body);
        }
        if (!c.location.empty()) {
            EXPECT_EQ(a.headers.get("location"), c.location);
        }
        if (c.status == 400) {
            EXPECT_EQ(a.headers.get("connection"), "close");
        }
        // The message must carry the method and the target as they were sent.
        if (c.status == 404) {
            EXPECT_EQ(message_of(a), "no such API route: " + c.method + " " + c.target) << "no access check ran";
        }
    }
}

TEST_F(RouteAccess, GitHandOff) {
    const auto bearer = [](const std::string& t) {
        return std::vector<std::pair<std::string, std::string>>{{"authorization", "Bearer " + t}};
    };
    struct Case {
        std::string method;
        std::string target;
        Caller caller;
        unsigned status;
    };
    // In git's protocol git-upload-pack serves a fetch and git-receive-pack takes a push. The
    // service decides the level, not the HTTP method: the GET that only announces a push already
    // needs write access, while the POST of a fetch is fine with read.
    const Case cases[] = {
        {"GET", "/git/local/r.git/info/refs?service=git-upload-pack", Caller::AgentRead, 200},
        {"GET", "/git/local/r.git/info/refs?service=git-receive-pack", Caller::AgentRead, 403},
        {"POST", "/git/local/r.git/git-receive-pack", Caller::AgentRead, 403},
        {"POST", "/git/local/r.git/git-upload-pack", Caller::AgentRead, 200},
        {"GET", "/git/local/r.git/info/refs?service=git-receive-pack", Caller::AgentWrite, 200},
        {"GET", "/git/local/r.git/info/refs", Caller::None, 401},
        {"GET", "/git/other/r.git/info/refs", Caller::AgentRead, 404},
        // No repo part: the bridge answers such paths itself, without a check.
        {"GET", "/git/local", Caller::None, 200},
        {"GET", "/git/local/r.git", Caller::None, 200},
        // Escapes would let the check and the bridge read different repos.
        {"GET", "/git/local%2Fr.git/info/refs", Caller::AgentWrite, 400},
        {"GET", "/git/local/r%2Egit/info/refs", Caller::AgentWrite, 400},
        {"GET", "/git/local/r.git%2Finfo%2Frefs", Caller::None, 400},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.target + " by " + caller_name(c.caller));
        const int before = bridge_calls_;
        Answer a = send(pelm_server_, c.method, c.target, credential(c.caller));
        EXPECT_EQ(a.status, c.status) << a.body;
        // A request must reach the bridge exactly once when it is let through and not at all when
        // it is refused. The status alone would not show a bridge that ran before the refusal.
        EXPECT_EQ(bridge_calls_ - before, c.status == 200 ? 1 : 0);
        if (c.status != 200) {
            // Refusals on git paths are plain text with a "zerva: " prefix, unlike the JSON errors
            // of the API.
            EXPECT_TRUE(a.body.starts_with("zerva: ")) << a.body;
            EXPECT_EQ(a.headers.get("content-type"), "text/plain; charset=utf-8");
        }
        if (c.status == 401) {
            // Git clients answer a Basic challenge with a user name and password, so this differs
            // from the Bearer challenge of the API routes.
            EXPECT_EQ(a.headers.get("www-authenticate"), "Basic realm=\"zerva\"");
        }
    }
    EXPECT_EQ(send(pelm_server_, "GET", "/git", {}).headers.get("location"), "/git/");

    // An absolute target is checked and handed to the bridge as the one path it names.
    struct Absolute {
        std::string method, target;
        Caller caller;
        unsigned status;
        std::string seen; // the target the bridge was handed
    };
    // Scheme, host and port are cut off and the query is kept, so both forms of a target lead to
    // the same check. The refused rows expect an empty string because the bridge must not have
    // been called.
    const Absolute absolute[] = {
        {"GET", "http://zerva.test/git/local/r.git/info/refs?service=git-upload-pack", Caller::AgentRead, 200,
         "/git/local/r.git/info/refs?service=git-upload-pack"},
        {"POST", "http://zerva.test:80/git/local/r.git/git-upload-pack", Caller::AgentRead, 200,
         "/git/local/r.git/git-upload-pack"},
        {"POST", "http://zerva.test/git/local/r.git/git-receive-pack", Caller::AgentRead, 403, ""},
        {"GET", "http://zerva.test/git/other/r.git/info/refs", Caller::AgentRead, 404, ""},
        {"GET", "http://zerva.test/git/local", Caller::None, 200, "/git/local"},
    };
    for (const auto& c : absolute) {
        SCOPED_TRACE(c.method + " " + c.target);
        // Without this a refused row would see the target left by the row before it.
        bridge_target_.clear();
        Answer a = send(pelm_server_, c.method, c.target, credential(c.caller));
        EXPECT_EQ(a.status, c.status) << a.body;
        EXPECT_EQ(bridge_target_, c.seen);
    }

    // A push is logged with the pusher; the bridge learns who it is.
    log_.clear();
    Answer push = send(pelm_server_, "POST", "/git/local/r.git/git-receive-pack", bearer("key-admin"));
    EXPECT_EQ(push.status, 200u);
    // The bridge gets the user id, not the key that was sent or the display name "Ada".
    EXPECT_EQ(bridge_caller_, "u-admin");
    const auto lines = log_.lines();
    ASSERT_EQ(lines.size(), 1u);
    // The closing brace is part of the searched text, so these must be the last fields of the log
    // line, in this order.
    EXPECT_NE(lines[0].find(R"("msg":"git push","workspace":"local","repo":"r","by":"u-admin"})"), std::string::npos)
        << lines[0];
    // The advertisement of a push is no push.
    log_.clear();
    send(pelm_server_, "GET", "/git/local/r.git/info/refs?service=git-receive-pack", bearer("key-admin"));
    EXPECT_TRUE(log_.lines().empty());
}

// Signs a URL for the head's blob and fetches it with no Authorization header, so only the
// signature can let the request through. The refused variants end in 401, just like a request that
// has no credential at all.
TEST_F(RouteAccess, SignedObjectUrlReplacesTheCredential) {
    const std::string blob = core::sha256_hex("two\n");
    core::http::Request request;
    request.method = "GET";
    request.target = "/";
    request.headers.add("host", "zerva.test");
    RequestContext ctx{request, "/", "", "zerva.test", {}, pelm_server_, std::nullopt};
    const std::string url = sign_object_url(*pelm_server_, ctx, repo_, blob);
    const std::string prefix = "http://zerva.test";
    ASSERT_TRUE(url.starts_with(prefix)) << url;
    // The signed URL is absolute and built on the host given in the context. Only the path and
    // query are sent on.
    const std::string target = url.substr(prefix.size());

    Answer got = send(pelm_server_, "GET", target);
    EXPECT_EQ(got.status, 200u) << got.body;
    EXPECT_EQ(got.body, "two\n");
    // HEAD never passes by signature; an altered URL falls back to the credential check.
    EXPECT_EQ(send(pelm_server_, "HEAD", target).status, 401u);
    std::string altered = target;
    // Swaps the last character for one that surely differs: a "0" becomes "1", and anything else
    // becomes "0".
    altered.back() = altered.back() == '0' ? '1' : '0';
    EXPECT_EQ(send(pelm_server_, "GET", altered).status, 401u);
}

// Runs the request and a steering coroutine side by side, with the server on a clock that moves
// only when the test advances it. The whole deadline therefore passes without real waiting. It
// builds its own server for that clock but shares the store, so repo r is there.
TEST_F(RouteAccess, WriteRoutesEndAtTheDeadline) {
    // A merge whose body never ends is still running when the deadline passes on the
    // server's clock, and is answered then, not before.
    auto clock = zerva::testing::ManualClock::create();
    HostedServerConfig c;
    c.shared_token = "s3cret";
    c.store = store_;
    c.logger = log_.logger();
    c.clock = clock;
    auto server = HostedServer::create(std::move(c));
    ASSERT_TRUE(server);

    struct Endless final : core::http::RequestBody::Source {
        core::Task<core::Result<std::size_t>> read_some(std::span<char>) override {
            // This timer runs on real time, so advancing the manual clock does not end the read.
            // An hour is far longer than the test, which leaves cancellation as the way out.
            boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, std::chrono::hours(1));
            co_await t.async_wait(boost::asio::use_awaitable);
            co_return std::size_t{0};
        }
        // Together with the missing size hint this keeps the body open: the reader can tell
        // neither that it is complete nor how long it will be.
        bool at_end() const override { return false; }
        std::optional<std::uint64_t> size_hint() const override { return std::nullopt; }
    };
    core::http::Request request;
    request.method = "POST";
    request.target = "/api/v1/w/local/repos/r/merge";
    request.headers.add("authorization", "Bearer s3cret");
    request.body = core::http::RequestBody(std::make_unique<Endless>());

    std::atomic<bool> answered{false};
    auto serve = [&]() -> core::Task<core::http::Response> {
        auto response = co_await serve_hosted_request(*server, request);
        answered = true;
        co_return response;
    };
    // Moves the clock in two steps around the deadline and must not finish before the answer,
    // because the first of the two coroutines to finish cancels the other.
    auto steer = [&]() -> core::Task<void> {
        using namespace boost::asio::experimental::awaitable_operators;
        // Waits until something sleeps on the manual clock. Advancing earlier would move the time
        // before the deadline was set, and it would then lie further ahead. The 30 real seconds
        // keep the test from hanging if nothing ever sleeps there.
        auto armed = co_await (clock->until_sleepers(1) || zerva::testing::sleep_for(std::chrono::seconds(30)));
        if (armed.index() != 0) {
            ADD_FAILURE() << "the deadline does not wait on the server's clock";
            // Ending here makes steer() win the race, so both() returns nothing and the test stops
            // at its ASSERT_TRUE.
            co_return;
        }
        clock->advance(kWriteRouteDeadline - std::chrono::milliseconds(1));
        EXPECT_FALSE(answered);
        // The coroutine does not suspend between the advance and this check, so answered could lag
        // behind a deadline that had already fired. The sleeper still being there shows that it
        // has not.
        EXPECT_EQ(clock->sleepers(), 1u);
        clock->advance(std::chrono::milliseconds(1));
        co_await zerva::testing::sleep_for(std::chrono::hours(1)); // until the answer comes
    };
    auto both = [&]() -> core::Task<std::optional<core::http::Response>> {
        using namespace boost::asio::experimental::awaitable_operators;
        auto first = co_await (serve() || steer());
        // Index 0 is serve(), the left operand, and index 1 is steer(). Only the first carries a
        // response.
        if (first.index() != 0) co_return std::nullopt;
        co_return std::move(std::get<0>(first));
    };
    auto response = run(both());
    ASSERT_TRUE(response);
    Answer a = drain(std::move(*response));
    EXPECT_EQ(a.status, 500u) << a.body;
    // The caller gets the general internal error without the cause. The deadline is named only in
    // the log, which the last check reads.
    EXPECT_EQ(a.body, "{\"error\":\"internal\",\"message\":\"internal error\"}\n");
    const auto lines = log_.lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines.back().find("context deadline exceeded"), std::string::npos) << lines.back();
}

} // namespace
} // namespace zerva::hosted::testing
