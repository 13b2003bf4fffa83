// The agent-token routes on a real database: a token made here signs in through the
// server's own authenticator chain until it is revoked; only its hash is stored; the
// refusals carry their fixed texts and write nothing.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "auth/agent.hpp"
#include "core/sha256.hpp"
#include "core/timetext.hpp"
#include "hosted/answers.hpp"
#include "hosted/json/records.hpp"
#include "hosted/handlers.hpp"
#include "tests/hosted/api_fixture.hpp"

namespace zerva::hosted::testing {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Cuts everything in front of "level", so the part of a log line that differs from run to run
// drops out. The opening brace goes with it, which is why the expected texts below start at
// "level" but still end in a brace. A line without "level" comes back whole and so shows up in the
// failed comparison.
std::string without_time(const std::string& line) {
    auto at = line.find("\"level\"");
    return at == std::string::npos ? line : line.substr(at);
}

// A person signed in with a Pelm API key, admin of the workspace.
auth::Principal key_holder(std::string id, std::string name) {
    auth::Principal p;
    p.id = std::move(id);
    p.name = std::move(name);
    p.role = auth::Role::Admin;
    return p;
}

// The value of "secret" and the text of "token" in a creation answer.
struct Made {
    std::string secret;
    std::string record;
};
// Takes apart a body of exactly the form {"secret":"S","token":R} plus a line feed:
// {"secret":"abc","token":{"id":1}} gives abc and {"id":1}. Other shapes give two empty strings,
// so a test that needs the secret checks first that it is not empty. The secret ends at the first
// quote, so it must not contain an escaped one.
Made split_created(const std::string& body) {
    const std::string head = "{\"secret\":\"";
    if (body.rfind(head, 0) != 0) return {};
    auto end = body.find('"', head.size());
    const std::string sep = "\",\"token\":";
    if (end == std::string::npos || body.compare(end, sep.size(), sep) != 0) return {};
    auto record = body.substr(end + sep.size());
    // The last two characters are the outer brace and the line feed. The record keeps its own
    // closing brace.
    if (record.size() < 2 || record.substr(record.size() - 2) != "}\n") return {};
    return {body.substr(head.size(), end - head.size()), record.substr(0, record.size() - 2)};
}

// The helpers build a request context and call the route handlers directly, without a socket. Each
// keeps the context in a local until the answer has been read from it.
class TokensApi : public ApiTest {
protected:
    // POST tokens as the dispatcher runs it: the body decoded first, its failure answered.
    Answer create(const std::string& json, std::optional<auth::Principal> caller = owner(), Headers headers = {},
                  const std::string& workspace = "local") {
        Route r = route(RouteKind::CreateToken);
        r.workspace = workspace;
        auto c = call("POST", "/api/v1/w/" + workspace + "/tokens", r, json, std::move(caller), std::move(headers));
        // The handler takes a decoded request, so a body that fails to decode never reaches it.
        // Its error goes through the same error response as the other refusals, which lets the
        // tests compare both kinds as plain answers.
        auto body = decode_token_request(json);
        if (!body) return drain(api_error_response(*c->ctx, route_body_error(body.error())));
        return answer(api_create_token(*c->ctx, std::move(*body)), *c->ctx);
    }
    // Name and scope are pasted into the JSON as they are, so pass only text that needs no
    // escaping. A refused creation is recorded as a failure but does not stop the test; the result
    // is then empty.
    Made make(const std::string& name, const std::string& scope = "read", const std::string& workspace = "local") {
        Answer a = create("{\"name\":\"" + name + "\",\"scope\":\"" + scope + "\"}", owner(), {}, workspace);
        EXPECT_EQ(a.status, 201u) << a.body;
        return split_created(a.body);
    }
    Answer list(const std::string& workspace = "local") {
        Route r = route(RouteKind::ListTokens);
        r.workspace = workspace;
        auto c = call("GET", "/api/v1/w/" + workspace + "/tokens", r);
        return answer(api_list_tokens(*c->ctx), *c->ctx);
    }
    // The id is passed on as raw text, so tests can send segments that are not numbers. The
    // workspace is fixed to local, and the author header is what puts ops-1 in the log line of a
    // revocation.
    Answer revoke(const std::string& id) {
        auto c = call("DELETE", "/api/v1/w/local/tokens/" + id, route(RouteKind::RevokeToken, "", id), "", owner(),
                      {{"x-zerva-author", "ops-1; Ops"}});
        return answer(api_revoke_token(*c->ctx), *c->ctx);
    }
    auth::AuthResult<auth::Principal> sign_in(const std::string& secret) {
        return run(server_->auth->authenticate(secret, "local"));
    }
    // Reads the column as a timestamp and formats it with time_text, because the text PostgreSQL
    // prints for a time differs from the form in the JSON answers. The query must give a non-null
    // time in its first column.
    std::string db_time(const std::string& q) {
        // The query is a parameter taken by value, so the coroutine frame holds its own copy
        // across the suspensions. The store is only referenced and has to outlive the run.
        auto t = run([](const store::Store& s, std::string query) -> core::Task<core::RepoResult<store::Timestamp>> {
            CO_TRY(auto conn, co_await s.client());
            CO_TRY(auto row, co_await store::db_query_one(conn, query));
            co_return store::column<store::Timestamp>(row, 0);
        }(*store_, q));
        EXPECT_TRUE(t) << t.error().text();
        return t ? time_text(*t) : "";
    }
};

TEST_F(TokensApi, MadeTokenSignsInUntilRevoked) {
    // In the raw string \t is a JSON escape, so the name really ends in a space and a tab. Both
    // ends are trimmed to "ci bot", while a tab inside a name is refused in CreateRefusals.
    Answer a = create(R"({"name":"  ci bot \t","scope":"write"})", owner(), {{"x-zerva-author", "alice; Alice"}});
    ASSERT_EQ(a.status, 201u) << a.body;
    EXPECT_EQ(a.headers.get("content-type"), "application/json");
    Made made = split_created(a.body);
    ASSERT_FALSE(made.secret.empty()) << a.body;
    EXPECT_EQ(made.secret.rfind(auth::kAgentTokenPrefix, 0), 0u);
    EXPECT_EQ(made.secret.size(), 58u);

    // No WHERE is needed while the table holds just this one row.
    const std::string id = sql("SELECT id FROM tokens");
    const std::string created = db_time("SELECT created_at FROM tokens WHERE id = " + id);
    EXPECT_EQ(made.record, "{\"id\":" + id +
                               R"(,"workspace":"local","name":"ci bot","scope":"write","created_by":"alice",)"
                               R"("created_by_name":"Alice","created_at":")" +
                               created + R"(","last_used_at":null,"revoked_at":null,"expires_at":null})");
    // Only the hash is kept, nowhere the secret.
    EXPECT_EQ(sql("SELECT encode(token_hash, 'hex') FROM tokens"), core::sha256_hex(made.secret));
    // Casting the row to text searches all its columns at once. The first six characters are left
    // out, so a copy stored or logged without them would be found too; 52 of the 58 remain to
    // search for.
    EXPECT_EQ(count("SELECT count(*) FROM tokens t WHERE t::text LIKE '%" + made.secret.substr(6) + "%'"), 0);
    EXPECT_EQ(log_.text().find(made.secret.substr(6)), std::string::npos);

    ASSERT_EQ(log_.lines().size(), 1u);
    EXPECT_EQ(without_time(log_.lines()[0]), "\"level\":\"INFO\",\"msg\":\"agent token made\",\"workspace\":\"local\","
                                              "\"token\":" +
                                                  id + ",\"name\":\"ci bot\",\"scope\":\"write\",\"by\":\"alice\"}\n");

    // The sign-in has to happen before the revocation: it sets last_used_at, which was null in the
    // creation answer and must be a time in the revocation answer. A token of scope write gets the
    // Admin role.
    auto p = sign_in(made.secret);
    ASSERT_TRUE(p) << p.error().text();
    ASSERT_TRUE(p->agent_token);
    EXPECT_EQ(std::to_string(p->agent_token->id), id);
    EXPECT_EQ(p->role, auth::Role::Admin);

    // Emptied so that the count below covers the revocation alone.
    log_.clear();
    Answer r = revoke(id);
    EXPECT_EQ(r.status, 200u);
    const std::string revoked = db_time("SELECT revoked_at FROM tokens WHERE id = " + id);
    const std::string last_used = db_time("SELECT last_used_at FROM tokens WHERE id = " + id);
    EXPECT_EQ(r.body, "{\"token\":{\"id\":" + id +
                          R"(,"workspace":"local","name":"ci bot","scope":"write","created_by":"alice",)"
                          R"("created_by_name":"Alice","created_at":")" +
                          created + R"(","last_used_at":")" + last_used + R"(","revoked_at":")" + revoked +
                          R"(","expires_at":null}})" + "\n");
    ASSERT_EQ(log_.lines().size(), 1u);
    EXPECT_EQ(without_time(log_.lines()[0]),
              "\"level\":\"INFO\",\"msg\":\"agent token revoked\",\"workspace\":\"local\",\"token\":" + id +
                  ",\"name\":\"ci bot\",\"by\":\"ops-1\"}\n");

    auto refused = sign_in(made.secret);
    ASSERT_FALSE(refused);
    // A refusal is told apart from other errors, so a failing database cannot pass for a revoked
    // token.
    ASSERT_TRUE(refused.error().as_refused()) << refused.error().text();
    EXPECT_EQ(refused.error().as_refused()->status, 401);
    EXPECT_EQ(refused.error().text(), auth::kRevokedAgentToken);

    // A second revocation answers the same and keeps the first time.
    EXPECT_EQ(revoke(id).body, r.body);
}

TEST_F(TokensApi, CreatorAndAcceptedValues) {
    using namespace std::chrono;
    // Whole seconds keep fractions out of the texts compared, and an hour ahead keeps the expiry
    // in the future while the test runs.
    const auto in_an_hour = floor<seconds>(system_clock::now()) + hours(1);
    // The offset is in seconds, so this is +02:00. The answer must give the same instant in UTC:
    // 12:00 at +02:00 comes back as 10:00.
    const auto at = core::DateTime::from_sys(in_an_hour, 2 * 3600);
    // The limit of 64 counts characters, not bytes. This name is exactly at the limit, and
    // CreateRefusals has the 65 that go over it.
    std::string e64;
    for (int i = 0; i < 64; ++i) e64 += "\xC3\xA9"; // é: 64 characters, 128 bytes
    struct Case {
        const char* what;
        std::string json;
        std::optional<auth::Principal> caller;
        Headers headers;
        std::string name, by, by_name, expires; // expires: the JSON value
    };
    // With the shared token the creator comes from the author header, or is "zerva" when there is
    // none. A key holder's own id and name win over the header. The explicit length 7 keeps the
    // NUL in the middle of "Ann\0Lee", and the answer must drop it.
    const std::vector<Case> cases = {
        {"shared token, header", R"({"name":"a","scope":"read"})", owner(), {{"x-zerva-author", "bob; Bob B"}}, "a",
         "bob", "Bob B", "null"},
        {"shared token, no header", R"({"name":"a","scope":"read","expires_at":null})", owner(), {}, "a", "zerva",
         "zerva", "null"},
        {"key holder", R"({"name":"a","scope":"read"})", key_holder("u-42", std::string("Ann\0Lee", 7)),
         {{"x-zerva-author", "bot-1; Builder"}}, "a", "u-42", "AnnLee", "null"},
        {"64 two-byte characters", R"({"name":")" + e64 + R"(","scope":"write"})", owner(), {}, e64, "zerva",
         "zerva", "null"},
        {"expiry with an offset", R"({"name":"a","scope":"read","expires_at":")" + core::format_rfc3339_nano(at) +
                                      R"("})",
         owner(), {}, "a", "zerva", "zerva", "\"" + core::format_rfc3339_nano(at.to_utc()) + "\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Answer a = create(c.json, c.caller, c.headers);
        ASSERT_EQ(a.status, 201u) << a.body;
        Made made = split_created(a.body);
        // Rows pile up over the cases, so the highest id is the one just made.
        const std::string id = sql("SELECT max(id) FROM tokens");
        EXPECT_EQ(made.record, "{\"id\":" + id + R"(,"workspace":"local","name":")" + c.name + R"(","scope":")" +
                                   sql("SELECT scope FROM tokens WHERE id = " + id) + R"(","created_by":")" + c.by +
                                   R"(","created_by_name":")" + c.by_name + R"(","created_at":")" +
                                   db_time("SELECT created_at FROM tokens WHERE id = " + id) +
                                   R"(","last_used_at":null,"revoked_at":null,"expires_at":)" + c.expires + "}");
    }
}

TEST_F(TokensApi, CreateRefusals) {
    const std::string name_text = "{\"error\":\"bad_request\",\"message\":\"name is one line of at most 64 characters, "
                                  "such as the agent or computer the token is for\"}\n";
    const std::string scope_text = R"({"error":"bad_request","message":"scope is \"read\" or \"write\""})"
                                   "\n";
    const std::string past = R"({"error":"bad_request","message":"expires_at is in the past"})"
                             "\n";
    // The message is inserted unescaped, so quotes in it must be written as \" by the caller.
    auto body_text = [](const std::string& m) {
        return R"({"error":"bad_request","message":"the body is not the JSON this route takes: )" + m + "\"}\n";
    };
    // Taken before the first request, so it is already behind the clock when its case runs. It
    // covers the near edge of the past, where the 2020 case covers the far one.
    const std::string now_text = core::format_rfc3339_nano(core::DateTime::now_utc());
    struct Case {
        std::string json;
        unsigned status;
        std::string body;
        std::string workspace = "local";
    };
    // The escapes stand in raw strings, so the decoder sees valid JSON and it is the name check
    // that refuses the control characters. An expiry that does not parse is answered with the
    // parser's message, while one that parses but has gone by gets the text of its own. The last
    // case is a good request to an unknown workspace.
    const std::vector<Case> cases = {
        {R"({"name":"   ","scope":"read"})", 400, name_text},
        {R"({"scope":"read"})", 400, name_text},
        {R"({"name":"a\tb","scope":"read"})", 400, name_text},
        {R"({"name":"a\nb","scope":"read"})", 400, name_text},
        {R"({"name":"a\u007fb","scope":"read"})", 400, name_text},
        {R"({"name":"a\u0085b","scope":"read"})", 400, name_text},
        {R"({"name":"a\u0000b","scope":"read"})", 400, name_text}, // a NUL, which no row could keep
        {R"({"name":")" + std::string(65, 'x') + R"(","scope":"read"})", 400, name_text},
        {R"({"name":"","scope":"admin"})", 400, name_text}, // the name is checked first
        {R"({"name":"a","scope":"Read"})", 400, scope_text},
        {R"({"name":"a","scope":" read"})", 400, scope_text},
        {R"({"name":"a"})", 400, scope_text},
        {R"({"name":"a","scope":"read","expires_at":"2020-01-01T00:00:00Z"})", 400, past},
        {R"({"name":"a","scope":"read","expires_at":")" + now_text + R"("})", 400, past},
        {R"({"name":"a","scope":"read","expires_at":"2030-13-01T00:00:00Z"})", 400,
         body_text(R"(parsing time \"2030-13-01T00:00:00Z\": month out of range)")},
        {R"({"name":"a","scope":"read","expires_at":"tomorrow"})", 400,
         body_text(R"(parsing time \"tomorrow\" as \"2006-01-02T15:04:05Z07:00\": cannot parse \"tomorrow\" as \"2006\")")},
        {R"({"name":"a","scope":"read"})", 404, "{\"error\":\"not_found\",\"message\":\"no workspace \\\"Bad\\\"\"}\n",
         "Bad"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json + " in " + c.workspace);
        Answer a = create(c.json, owner(), {}, c.workspace);
        EXPECT_EQ(a.status, c.status);
        EXPECT_EQ(a.body, c.body);
    }
    // Checked once after all the cases: a single row or log line from one of them would show here.
    EXPECT_EQ(count("SELECT count(*) FROM tokens"), 0);
    EXPECT_TRUE(log_.lines().empty());
}

TEST_F(TokensApi, ListNewestFirstWithoutSecrets) {
    EXPECT_EQ(list().body, "{\"tokens\":[]}\n");
    // The creation records are reused below as the expected list entries. That works because these
    // tokens are neither used nor revoked in between; only "two" changes, and its record is taken
    // from the revocation answer.
    Made one = make("one");
    Made two = make("two", "write");
    // Made between the others, so a list that ignored the workspace would show it in the middle.
    Made elsewhere = make("else", "read", "other");
    Made three = make("three");
    Answer r = revoke(sql("SELECT id FROM tokens WHERE name = 'two'"));
    ASSERT_EQ(r.status, 200u);
    const std::string two_revoked = r.body.substr(9, r.body.size() - 9 - 2); // {"token": ... }\n

    Answer a = list();
    EXPECT_EQ(a.status, 200u);
    // The revoked token stays listed in its place by age, between three and one.
    EXPECT_EQ(a.body, "{\"tokens\":[" + three.record + "," + two_revoked + "," + one.record + "]}\n");
    for (const auto& m : {one, two, three, elsewhere})
        EXPECT_EQ(a.body.find(m.secret.substr(6)), std::string::npos);
    EXPECT_EQ(list("other").body, "{\"tokens\":[" + elsewhere.record + "]}\n");
}

TEST_F(TokensApi, RevokeRefusals) {
    make("mine");
    make("theirs", "read", "other");
    const std::string mine = sql("SELECT id FROM tokens WHERE name = 'mine'");
    const std::string theirs = sql("SELECT id FROM tokens WHERE name = 'theirs'");
    // The text is pasted in as given: a segment that is no valid id is shown in escaped quotes, a
    // valid one as a bare number.
    auto no_token = [](const std::string& shown) {
        return "{\"error\":\"not_found\",\"message\":\"no agent token " + shown + "\"}\n";
    };
    struct Case {
        std::string segment;
        unsigned status;
        std::string body; // empty: revoked
    };
    // Zero, negatives, blanks and numbers too large for 64 bits do not count as ids and are echoed
    // in quotes. A plus sign and leading zeros are accepted, so "+000777" is looked up as 777. A
    // token of another workspace gets the same answer as one that does not exist.
    const std::vector<Case> cases = {
        {"0", 404, no_token(R"(\"0\")")},
        {"-1", 404, no_token(R"(\"-1\")")},
        {"x", 404, no_token(R"(\"x\")")},
        {"", 404, no_token(R"(\"\")")},
        {"1 ", 404, no_token(R"(\"1 \")")},
        {"+", 404, no_token(R"(\"+\")")},
        {"99999999999999999999", 404, no_token(R"(\"99999999999999999999\")")},
        {"+000777", 404, no_token("777")},
        {theirs, 404, no_token(theirs)},
        {"+00" + mine, 200, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("segment " + c.segment);
        Answer a = revoke(c.segment);
        EXPECT_EQ(a.status, c.status);
        if (c.status == 200) {
            // Only the start is compared, since the rest holds the revocation time. The comma
            // after the id keeps 1 from matching 12.
            EXPECT_EQ(a.body.rfind("{\"token\":{\"id\":" + mine + ",", 0), 0u) << a.body;
        } else {
            EXPECT_EQ(a.body, c.body);
        }
    }
    // The one revoked row is from the last case; the attempt on the other workspace's token left
    // it untouched.
    EXPECT_EQ(count("SELECT count(*) FROM tokens WHERE revoked_at IS NOT NULL"), 1);
}

} // namespace
} // namespace zerva::hosted::testing
