// The answers of failed API routes: refusal kinds to status and code, stale refs with
// and without a head, merge conflicts, and the server's own failures, which are logged
// once and never shown to the client.

#include <gtest/gtest.h>

#include "hosted/errors.hpp"
#include "tests/hosted/api_fixture.hpp"

namespace zerva::hosted::testing {
namespace {

using core::ErrorKind;
using core::RepoError;

class HostedErrors : public ApiTest {
protected:
    // The answer to a failure of the request `method target`, and the call it belongs to.
    Answer fail(const RepoError& error, std::string method = "GET",
                std::string target = "/api/v1/w/local/repos/r%20x/log") {
        auto c = call(std::move(method), std::move(target), route(RouteKind::Log, "r%20x"));
        return drain(api_error_response(*c->ctx, error));
    }

    // Every error answer is JSON that no cache keeps; only 503 says when to come back.
    static void expect_json_headers(const Answer& a, const std::string& what) {
        EXPECT_EQ(a.headers.get("content-type"), "application/json") << what;
        EXPECT_EQ(a.headers.get("cache-control"), "no-store") << what;
        const bool retry = a.status == 503;
        EXPECT_EQ(a.headers.get("retry-after"), retry ? "5" : "") << what;
        EXPECT_EQ(a.headers.size(), retry ? 3u : 2u) << what;
    }
};

TEST_F(HostedErrors, RefusalsKeepTheirMessage) {
    struct Case {
        ErrorKind kind;
        unsigned status;
        std::string code;
    };
    const std::vector<Case> cases = {
        {ErrorKind::BadRequest, 400, "bad_request"}, {ErrorKind::BadName, 400, "bad_name"},
        {ErrorKind::BadPath, 400, "bad_path"},       {ErrorKind::NotFound, 404, "not_found"},
        {ErrorKind::Exists, 409, "exists"},          {ErrorKind::UnknownBlob, 400, "unknown_blob"},
        {ErrorKind::Empty, 400, "empty"},            {ErrorKind::TooLarge, 413, "too_large"},
        {ErrorKind::Stale, 409, "stale"},            {ErrorKind::Conflicts, 409, "conflicts"},
    };
    for (const auto& c : cases) {
        std::string what(core::error_kind_name(c.kind));
        // Written as it is: no HTML escaping, the quote escaped for JSON only.
        auto a = fail(RepoError::refused(c.kind, "no repo \"a<b>&c\""));
        EXPECT_EQ(a.status, c.status) << what;
        EXPECT_EQ(a.body, "{\"error\":\"" + c.code + "\",\"message\":\"no repo \\\"a<b>&c\\\"\"}\n") << what;
        expect_json_headers(a, what);
    }
    auto big = fail(RepoError::refused(ErrorKind::TooLarge, "the request is over the size limit"), "POST");
    EXPECT_EQ(big.body, R"({"error":"too_large","message":"the request is over the size limit"})" "\n");
    EXPECT_TRUE(log_.lines().empty()) << log_.text();
}

TEST_F(HostedErrors, StaleRefsNameTheirHead) {
    // The store's own stale failure: a write whose base is no longer the ref's target.
    auto repo = make_repo("r");
    auto first = commit_files(repo, {{"a.txt", "one"}});
    ASSERT_FALSE(first.id.empty());
    store::NewChangeset cs;
    cs.tree.push_back({"b.txt", put_blob("two"), 3, false});
    cs.author_id = "u1";
    cs.author_name = "Ada";
    cs.message = "late";
    std::vector<store::NewChangeset> list;
    list.push_back(std::move(cs));
    auto lost = run(store::apply_changeset(*store_, repo, "main", "", std::move(list), {}));
    ASSERT_FALSE(lost);
    ASSERT_TRUE(lost.error().as_stale()) << lost.error().debug();

    auto a = fail(lost.error(), "POST", "/api/v1/w/local/repos/r/commit");
    EXPECT_EQ(a.status, 409u);
    EXPECT_EQ(a.body, "{\"error\":\"stale\",\"head\":\"" + first.id + "\",\"message\":\"main moved to " + first.id +
                          "; pull, then try again\"}\n");
    expect_json_headers(a, "stale");

    // A ref without changesets has no head: null, whether absent or empty.
    auto none = fail(RepoError::stale("feature/x", ""), "POST");
    EXPECT_EQ(none.status, 409u);
    EXPECT_EQ(none.body, R"({"error":"stale","head":null,"message":"feature/x has no changesets yet"})" "\n");
    expect_json_headers(none, "stale without head");
    EXPECT_TRUE(log_.lines().empty()) << log_.text();
}

TEST_F(HostedErrors, ConflictsListEveryPath) {
    std::vector<core::Conflict> list = {
        {"a.txt", "b1", "o1", "t1"},
        {"dir/\"q\".md", std::nullopt, "o2", std::nullopt},
    };
    auto a = fail(RepoError::conflicts(list), "POST", "/api/v1/w/local/repos/r/merge");
    EXPECT_EQ(a.status, 409u);
    EXPECT_EQ(a.body, R"({"conflicts":[{"path":"a.txt","base":"b1","ours":"o1","theirs":"t1"},)"
                      R"({"path":"dir/\"q\".md","base":null,"ours":"o2","theirs":null}],)"
                      R"("error":"conflicts","message":"conflicts in a.txt, dir/\"q\".md"})"
                      "\n");
    expect_json_headers(a, "conflicts");
    EXPECT_TRUE(log_.lines().empty()) << log_.text();
}

TEST_F(HostedErrors, TheServersOwnFailuresAreLoggedNotShown) {
    struct Case {
        std::string what;
        RepoError error;
        std::string method;
        unsigned status;
        std::string body, log_message;
    };
    // A real database failure: a pool over a port nobody listens on.
    auto dead = store::Store::connect("host=127.0.0.1 port=1 user=nobody dbname=none connect_timeout=2", "", nullptr);
    ASSERT_TRUE(dead) << dead.error().text();
    auto conn = run(dead->client());
    ASSERT_FALSE(conn);
    const std::string db_text = conn.error().text();
    dead->close();

    const std::string internal = R"({"error":"internal","message":"internal error"})" "\n";
    const std::vector<Case> cases = {
        {"database down", conn.error(), "GET", 500, internal, "request failed"},
        {"wrapped error", RepoError::internal(core::Error("tree t1: read", core::Error("disk \"gone\""))), "HEAD",
         500, internal, "request failed"},
        {"deadline", RepoError::internal("context deadline exceeded"), "POST", 500, internal, "request failed"},
        {"object store down", RepoError::storage_unavailable("s3: connection refused"), "POST", 503,
         R"({"error":"unavailable","message":"Zerva can't reach the workspace's storage right now; try again in a moment"})"
         "\n",
         "object store unavailable"},
    };
    for (const auto& c : cases) {
        log_.clear();
        auto a = fail(c.error, c.method);
        EXPECT_EQ(a.status, c.status) << c.what;
        EXPECT_EQ(a.body, c.body) << c.what;
        expect_json_headers(a, c.what);

        // One line, with the method, the decoded path and the failure's whole text.
        std::string err;
        core::append_json_string(err, c.error.text(), false);
        auto lines = log_.lines();
        ASSERT_EQ(lines.size(), 1u) << c.what << ": " << log_.text();
        EXPECT_NE(lines[0].find(R"("level":"WARN")"), std::string::npos) << lines[0];
        EXPECT_NE(lines[0].find("\"msg\":\"" + c.log_message + "\",\"method\":\"" + c.method +
                                R"(","path":"/api/v1/w/local/repos/r x/log","err":)" + err + "}"),
                  std::string::npos)
            << c.what << ": " << lines[0];
    }
    EXPECT_NE(db_text.find("127.0.0.1"), std::string::npos) << db_text;
}

} // namespace
} // namespace zerva::hosted::testing
