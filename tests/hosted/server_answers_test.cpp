// The hosted API's JSON answers, its refusals, and the request entry as it stands.

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "core/runtime.hpp"
#include "hosted/answers.hpp"
#include "hosted/server.hpp"
#include "hosted/state.hpp"

namespace zerva::hosted {
namespace {

using namespace std::chrono;
using core::http::Response;

// Compares the server's answers byte for byte: JSON objects built from an AnswerMap, the records
// inside them, plain text, and errors whose form depends on whether a git client asked. Small
// helpers build fixed times and read headers. The record and field writers append to a string the
// caller owns, while the response functions return a whole answer with status and headers. The
// last tests send requests through the router of a server without a store, running the coroutine
// to its end before looking at the answer.
store::Timestamp at(sys_days day, hours h, minutes m, seconds s, microseconds us = microseconds(0)) {
    // The day is turned into microseconds since 1970 before the time of day is added, which also
    // works before 1970: 1969-12-31 is -86400000000, and 23:59:59.5 on top of it gives -500000.
    return store::Timestamp(duration_cast<microseconds>(day.time_since_epoch()) + h + m + s + us);
}

// A leap day with a fraction of 120000 microseconds, so that the expected text ".12Z" shows the
// trailing zeros being dropped.
const store::Timestamp kTime = at(2024y / 2 / 29, hours(23), minutes(59), seconds(59), microseconds(120000));

// An absent header reads as "", the same as one with an empty value, so tests that care about the
// difference also ask contains().
std::string header(const Response& r, std::string_view name) { return std::string(r.headers.get(name)); }

// The keys go in unsorted and come out sorted, with "a" before the longer "ab". A key inserted
// twice appears once, with its last value, and an empty optional is written as null, not left out.
TEST(JsonAnswers, MembersComeOutInKeyOrderWithOneLineFeed) {
    AnswerMap map;
    json_object_insert(map, "token", std::string("t"));
    json_object_insert(map, "secret", "s");
    json_object_insert(map, "message", std::string_view("first"));
    json_object_insert(map, "message", "second"); // replaces
    json_object_insert(map, "ab", true);
    json_object_insert(map, "a", std::optional<std::string>());
    json_object_insert(map, "b", std::optional<std::string>("x"));
    Response r = json_response(201, map);
    EXPECT_EQ(r.status, 201u);
    EXPECT_EQ(r.body, R"({"a":null,"ab":true,"b":"x","message":"second","secret":"s","token":"t"})"
                      "\n");
    EXPECT_EQ(header(r, "content-type"), "application/json");
    EXPECT_EQ(header(r, "cache-control"), "no-store");
    EXPECT_EQ(json_response(200, AnswerMap{}).body, "{}\n");
}

TEST(JsonAnswers, KeysSortByBytesNotByLocale) {
    AnswerMap map;
    json_object_insert(map, "\xc3\xa9", "e-acute"); // above every ASCII byte
    json_object_insert(map, "Z", "upper");
    json_object_insert(map, "a", "lower");
    // Z is 0x5a, a is 0x61 and the accented letter begins with 0xc3, so the order holds only if
    // bytes compare as unsigned; as a signed char 0xc3 would be -61 and come first.
    EXPECT_EQ(json_response(200, map).body, "{\"Z\":\"upper\",\"a\":\"lower\",\"\xc3\xa9\":\"e-acute\"}\n");
}

TEST(JsonAnswers, TextEscapingWithoutHtmlMode) {
    AnswerMap map;
    json_object_insert(map, "message", std::string("a\nb\tc\"d\\e\x01<>&/\xe2\x80\xa8 \x7f"));
    EXPECT_EQ(json_response(400, map).body, "{\"message\":\"a\\nb\\tc\\\"d\\\\e\\u0001<>&/\\u2028 \x7f\"}\n");
}

// A member written in place, or between a frame's head and tail, comes out where
// json_response puts it among the others, and replaces a member of the map under its key.
TEST(JsonAnswers, AMemberWrittenInPlaceStandsAsInTheMap) {
    struct Case {
        std::vector<std::string> keys; // of the map, each with a value of its own
        std::string key;               // the member written in place
    };
    // The member's place varies: alone, after or before the others, between them, and on a key the
    // map already has, as "m" in a, m, z, where the map's own value must vanish. "file", "files"
    // and "filesx" are prefixes of one another, so the shorter key has to sort first.
    const std::vector<Case> cases = {
        {{}, "files"},
        {{"at"}, "files"},
        {{"zz"}, "files"},
        {{"a", "m", "z"}, "m"},
        {{"at", "changeset", "head"}, "files"},
        {{"Z", "\xc3\xa9"}, "a"},
        {{"file"}, "files"},
        {{"filesx"}, "files"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        AnswerMap map;
        // Each value names its key, so a replaced member that was still written would show in the
        // body.
        for (const auto& k : c.keys) json_object_insert(map, k, "value of " + k);
        // This is finished JSON with an escaped quote and nested brackets; it has to arrive as it
        // stands, not escaped a second time.
        const std::string value = R"([{"path":"a\"b","n":[1,{}]}])";
        InPlaceMemberAnswer in_place(map, c.key, 0);
        // The caller appends the member's value straight to the body. finish() is called on an
        // rvalue and completes the object, so in_place is not used after it.
        in_place.body() += value;
        Response got = std::move(in_place).finish(200);

        // The expected answer is built on a copy, because the frame below still needs the map
        // without the added member. insert_raw takes the value as JSON text, where
        // json_object_insert would quote it.
        AnswerMap whole = map;
        whole.insert_raw(c.key, value);
        Response want = json_response(200, whole);
        EXPECT_EQ(got.body, want.body);
        EXPECT_EQ(got.status, 200u);
        EXPECT_EQ(header(got, "content-type"), "application/json");
        EXPECT_EQ(header(got, "cache-control"), "no-store");

        // The same member between the frame's head and tail, as a streamed answer sends it.
        const MemberFrame frame = json_member_frame(map, c.key);
        // The tail also carries the closing brace and the line feed, since want.body ends with
        // both and the value with neither.
        EXPECT_EQ(frame.head + value + frame.tail, want.body);
    }
}

TEST(JsonAnswers, TimesDropTrailingFractionZeros) {
    struct Case {
        store::Timestamp t;
        std::string text;
    };
    // A zero fraction loses its point as well, while one microsecond needs all six digits. The
    // 1969 time is -500000 microseconds and must read as 59.5 seconds of the day before, so the
    // seconds have to be rounded down, not toward zero.
    std::vector<Case> cases = {
        {kTime, "2024-02-29T23:59:59.12Z"},
        {at(2024y / 1 / 1, hours(0), minutes(0), seconds(0)), "2024-01-01T00:00:00Z"},
        {at(2024y / 1 / 1, hours(0), minutes(0), seconds(0), microseconds(1)), "2024-01-01T00:00:00.000001Z"},
        {at(1969y / 12 / 31, hours(23), minutes(59), seconds(59), microseconds(500000)), "1969-12-31T23:59:59.5Z"},
    };
    for (const auto& c : cases) EXPECT_EQ(time_text(c.t), c.text);
}

TEST(JsonAnswers, RecordsKeepTheirMemberOrder) {
    store::Repo repo{7, "ws", "app", "alice", kTime};
    store::Changeset cs{"c1", "app", {}, "t1", {"alice", "Alice A"}, "first", kTime};
    store::Changeset merge{"c2", "app", {"p1", "p2"}, "t2", {"bob", "Bob"}, "merge", kTime};
    AnswerMap map;
    // The repo goes in first but comes out second, as the outer keys are sorted. Inside a record
    // the members keep the writer's order, with id first, and a changeset without parents gets an
    // empty array, not null.
    insert_repo_field(map, repo);
    insert_changeset_field(map, cs);
    EXPECT_EQ(json_response(200, map).body,
              R"({"changeset":{"id":"c1","repo":"app","parents":[],"tree":"t1","author":{"id":"alice","name":"Alice A"},)"
              R"("message":"first","at":"2024-02-29T23:59:59.12Z"},)"
              R"("repo":{"id":7,"workspace":"ws","name":"app","created_by":"alice","created_at":"2024-02-29T23:59:59.12Z"}})"
              "\n");
    std::string out;
    write_changeset_record(merge, out);
    EXPECT_NE(out.find(R"("parents":["p1","p2"])"), std::string::npos) << out;
}

TEST(JsonAnswers, AgentTokenRecord) {
    // The three empty braces leave the times of last use, revocation and expiry unset; each is
    // written as null, so the record has the same members for every token. The negative id shows
    // that ids are signed.
    store::AgentTokenRecord never_used{-3, "ws", "ci", "read", "u1", "Ann", kTime, {}, {}, {}};
    AnswerMap map;
    insert_token_field(map, never_used);
    // The secret is a member beside the token record, not part of it.
    json_object_insert(map, "secret", "zerva_abc");
    EXPECT_EQ(json_response(201, map).body,
              R"({"secret":"zerva_abc","token":{"id":-3,"workspace":"ws","name":"ci","scope":"read","created_by":"u1",)"
              R"("created_by_name":"Ann","created_at":"2024-02-29T23:59:59.12Z","last_used_at":null,"revoked_at":null,)"
              R"("expires_at":null}})"
              "\n");

    store::AgentTokenRecord used = never_used;
    used.last_used_at = kTime;
    used.expires_at = at(2025y / 1 / 1, hours(0), minutes(0), seconds(0));
    std::string out;
    write_agent_token_record(used, out);
    EXPECT_NE(out.find(R"("last_used_at":"2024-02-29T23:59:59.12Z","revoked_at":null,)"
                       R"("expires_at":"2025-01-01T00:00:00Z"})"),
              std::string::npos)
        << out;
}

// Each writer adds a comma only if a member already stands before it: none after the opening
// brace, one after that. It doesn't look for duplicates, so executable may appear twice here.
TEST(JsonAnswers, FieldWritersPutCommasOnlyBetweenMembers) {
    std::string out = "{";
    write_executable_field(out, true);
    write_executable_field(out, false);
    write_expires_at_field(out, std::nullopt);
    out += '}';
    EXPECT_EQ(out, R"({"executable":true,"executable":false,"expires_at":null})");
}

TEST(JsonAnswers, ConflictRecord) {
    std::string out;
    // A side without a blob is written as null and keeps its place, and the quotes in the path are
    // escaped.
    write_conflict_record({"a \"b\".txt", "b1", std::nullopt, "t1"}, out);
    EXPECT_EQ(out, R"({"path":"a \"b\".txt","base":"b1","ours":null,"theirs":"t1"})");
}

TEST(PlainAnswers, TextPlainErrorAndNoRoute) {
    // text_response sends the text as given, so the caller supplies the line feed;
    // plain_error_response adds one itself, along with nosniff.
    Response t = text_response(200, "ok\n");
    EXPECT_EQ(t.body, "ok\n");
    EXPECT_EQ(header(t, "content-type"), "text/plain; charset=utf-8");
    EXPECT_FALSE(t.headers.contains("x-content-type-options"));

    Response p = plain_error_response(403, "zerva: no");
    EXPECT_EQ(p.body, "zerva: no\n");
    EXPECT_EQ(header(p, "x-content-type-options"), "nosniff");

    // The hint about workspaces is added for /api/v1/repos but not for /api/v1/rep, which gets the
    // bare message.
    EXPECT_EQ(no_route_response("GET", "/api/v1/repos").body,
              "{\"error\":\"not_found\",\"message\":\"no such API route: GET /api/v1/repos (repos are under "
              "/api/v1/w/{workspace}/repos)\"}\n");
    EXPECT_EQ(no_route_response("PUT", "/api/v1/rep").body,
              "{\"error\":\"not_found\",\"message\":\"no such API route: PUT /api/v1/rep\"}\n");
    EXPECT_EQ(no_route_response("GET", "/").status, 404u);
}

TEST(ErrorResponse, EachClientGetsItsFormAndHeaders) {
    struct Case {
        bool git;
        unsigned status;
        unsigned want_status;
        std::string body;
        std::string content_type;
        std::string www_authenticate; // empty: absent
        std::string retry_after;      // empty: absent
    };
    // The quote and the line feed tell the two forms apart: the API body escapes them as JSON, the
    // git body sends them raw behind "zerva: ".
    const std::string msg = "say \"hi\"\nthen go";
    const std::string api_body = R"({"error":"code","message":"say \"hi\"\nthen go"})"
                                 "\n";
    const std::string git_body = "zerva: " + msg + "\n";
    const std::string json = "application/json", text = "text/plain; charset=utf-8";
    // A 401 names the scheme the client can use, Bearer for the API and Basic for git, and a 503
    // adds retry-after. A status outside 100 to 999 is answered as 500: 99 and 1000 are replaced,
    // while 100 and 999 are kept.
    std::vector<Case> cases = {
        {false, 401, 401, api_body, json, "Bearer realm=\"zerva\"", ""},
        {true, 401, 401, git_body, text, "Basic realm=\"zerva\"", ""},
        {false, 503, 503, api_body, json, "", "5"},
        {true, 503, 503, git_body, text, "", "5"},
        {false, 403, 403, api_body, json, "", ""},
        {true, 404, 404, git_body, text, "", ""},
        {false, 99, 500, api_body, json, "", ""},
        {true, 1000, 500, git_body, text, "", ""},
        {false, 100, 100, api_body, json, "", ""},
        {false, 999, 999, api_body, json, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.status) + (c.git ? " git" : " api"));
        Response r = error_response(c.git, c.status, "code", msg);
        EXPECT_EQ(r.status, c.want_status);
        EXPECT_EQ(r.body, c.body);
        EXPECT_EQ(header(r, "content-type"), c.content_type);
        EXPECT_EQ(header(r, "www-authenticate"), c.www_authenticate);
        EXPECT_EQ(r.headers.contains("www-authenticate"), !c.www_authenticate.empty());
        EXPECT_EQ(header(r, "retry-after"), c.retry_after);
        EXPECT_EQ(r.headers.contains("retry-after"), !c.retry_after.empty());
        EXPECT_EQ(r.headers.contains("cache-control"), !c.git);
        EXPECT_EQ(r.headers.contains("x-content-type-options"), c.git);
        // Every answer has two headers: content-type, plus cache-control for the API or
        // x-content-type-options for git. A 401 or a 503 has one more, so three. Counting them
        // catches a header that nobody expected.
        EXPECT_EQ(r.headers.size(), 2u + (c.www_authenticate.empty() ? 0 : 1) + (c.retry_after.empty() ? 0 : 1));
    }
}

TEST(RequestEntry, TargetPath) {
    struct Case {
        std::string target, path;
    };
    // The query is cut off, and an absolute URL loses its scheme and host; with no path left it
    // becomes "/". The asterisk stays as it is, and a bare host:443 has no path, so the result is
    // empty.
    std::vector<Case> cases = {
        {"/healthz", "/healthz"},
        {"/healthz?x=1", "/healthz"},
        {"/a/b?", "/a/b"},
        {"http://host:80/api/v1?x", "/api/v1"},
        {"http://host", "/"},
        {"http://host?q", "/"},
        {"*", "*"},
        {"host:443", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(target_path(c.target), c.path) << c.target;
}

// A server without a store: none of these requests reaches it.
Response serve(std::string method, std::string target) {
    HostedServerConfig config;
    // HostedServer::create refuses a config with neither a verifier nor a token, so one is set
    // although these requests send no credential.
    config.shared_token = "t";
    auto server = HostedServer::create(std::move(config));
    EXPECT_TRUE(server.has_value());
    core::http::Router router = build_hosted_router(*server);
    // Filled from inside the coroutine. The lambda may capture locals by reference because
    // block_on_single returns only after the task has ended.
    std::optional<Response> out;
    auto r = core::block_on_single([&]() -> core::Task<core::Result<>> {
        core::http::Request req;
        req.method = method;
        req.target = target;
        out = co_await router(req);
        co_return core::Result<>{};
    });
    EXPECT_TRUE(r.has_value());
    return std::move(*out);
}

TEST(RequestEntry, HealthProbeAndEverythingElseIsNotFound) {
    // The probe answers the same to each of these methods; even for HEAD the router's answer still
    // holds the body.
    for (std::string method : {"GET", "POST", "HEAD"}) {
        Response r = serve(method, "/healthz");
        EXPECT_EQ(r.status, 200u) << method;
        EXPECT_EQ(r.body, "ok\n");
        EXPECT_EQ(header(r, "content-type"), "text/plain; charset=utf-8");
    }
    EXPECT_EQ(serve("GET", "/healthz?probe=1").status, 200u);

    // The probe's path must match exactly: one more slash and the request is an unknown route.
    Response slash = serve("GET", "/healthz/");
    EXPECT_EQ(slash.status, 404u);
    EXPECT_EQ(slash.body, "{\"error\":\"not_found\",\"message\":\"no such API route: GET /healthz/\"}\n");

    // The message names the method and the path but leaves out the query.
    Response api = serve("DELETE", "/api/v1/w/ws/repos?x=1");
    EXPECT_EQ(api.status, 404u);
    EXPECT_EQ(api.body, "{\"error\":\"not_found\",\"message\":\"no such API route: DELETE /api/v1/w/ws/repos\"}\n");
    EXPECT_EQ(header(api, "cache-control"), "no-store");

    // Without a git bridge, /git/ paths are paths like any other.
    EXPECT_EQ(serve("GET", "/git/ws/app.git/info/refs?service=git-upload-pack").body,
              "{\"error\":\"not_found\",\"message\":\"no such API route: GET /git/ws/app.git/info/refs\"}\n");
}

} // namespace
} // namespace zerva::hosted
