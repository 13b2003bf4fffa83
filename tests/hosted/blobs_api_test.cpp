// The missing-blob query on a real store: which ids a client must upload, in the order
// it sent them, answered from this repo's own `objects` rows alone.

#include <cctype>
#include <string>
#include <vector>

#include "core/jsontext.hpp"
#include "core/sha256.hpp"
#include "hosted/json/records.hpp"
#include "tests/hosted/api_fixture.hpp"

namespace zerva::hosted::testing {
namespace {

class BlobsApi : public ApiTest {
protected:
    Answer ask(const store::Repo& repo, MissingBlobsRequest body) {
        auto c = call("POST", "/api/v1/w/local/repos/" + repo.name + "/blobs/missing",
                      route(RouteKind::MissingBlobs, repo.name));
        return answer(api_find_missing_blobs(*c->ctx, repo, std::move(body)), *c->ctx);
    }
    Answer ask(const store::Repo& repo, std::vector<std::string> ids) {
        MissingBlobsRequest body;
        body.blobs = std::move(ids);
        return ask(repo, std::move(body));
    }

    static std::string missing_body(const std::vector<std::string>& ids) {
        std::string out = "{\"missing\":[";
        for (size_t i = 0; i < ids.size(); ++i) out += (i ? ",\"" : "\"") + ids[i] + "\"";
        return out + "]}\n";
    }
    // `n` distinct well-formed ids.
    static std::vector<std::string> ids(size_t n) {
        std::vector<std::string> out;
        out.reserve(n);
        for (size_t i = 0; i < n; ++i) out.push_back(core::sha256_hex("blob " + std::to_string(i)));
        return out;
    }
};

TEST_F(BlobsApi, NoListAnswersEmpty) {
    auto repo = make_repo("r");
    for (const char* raw : {"null", "{}", R"({"blobs":null})", R"({"blobs":[]})"}) {
        SCOPED_TRACE(raw);
        auto body = decode_missing_blobs_request(raw);
        ASSERT_TRUE(body);
        auto a = ask(repo, std::move(*body));
        EXPECT_EQ(a.status, 200u);
        EXPECT_EQ(a.body, "{\"missing\":[]}\n");
        EXPECT_EQ(a.headers.get("content-type"), "application/json");
        EXPECT_EQ(a.headers.get("cache-control"), "no-store");
    }
}

// Only this repo's blob rows count: a blob the store holds, a tree of this repo and a
// blob only another repo of the workspace lists are all missing, each once, in request
// order.
TEST_F(BlobsApi, MissingFollowsRequestOrderAndThisRepoOnly) {
    auto repo = make_repo("r");
    auto other = make_repo("other");
    auto cs = commit_files(repo, {{"a.txt", "listed\n"}});
    std::string listed = core::sha256_hex("listed\n");
    commit_files(other, {{"b.txt", "elsewhere\n"}});
    std::string elsewhere = core::sha256_hex("elsewhere\n");
    std::string stored_only = put_blob("stored only\n");
    std::string unknown = core::sha256_hex("never stored\n");

    auto a = ask(repo, {stored_only, listed, elsewhere, stored_only, cs.tree, listed, unknown, stored_only});
    EXPECT_EQ(a.status, 200u);
    EXPECT_EQ(a.body, missing_body({stored_only, elsewhere, cs.tree, unknown}));
    // The other repo lists its own blob and not this repo's.
    EXPECT_EQ(ask(other, {listed, elsewhere}).body, missing_body({listed}));
}

TEST_F(BlobsApi, AtMost5000Ids) {
    auto repo = make_repo("r");
    auto five_thousand = ids(5000);
    auto a = ask(repo, five_thousand);
    EXPECT_EQ(a.status, 200u);
    EXPECT_EQ(a.body, missing_body(five_thousand));

    const std::string refusal = "{\"error\":\"too_large\",\"message\":\"ask about at most 5000 blobs at a time\"}\n";
    struct Case {
        const char* name;
        std::vector<std::string> ids;
    };
    auto distinct = ids(5001);
    std::vector<std::string> malformed(5001, "not an id");
    std::vector<std::string> same(5001, distinct[0]);
    for (const auto& c : {Case{"distinct", distinct}, Case{"all equal", same}, Case{"malformed", malformed}}) {
        SCOPED_TRACE(c.name);
        auto r = ask(repo, c.ids);
        EXPECT_EQ(r.status, 413u);
        EXPECT_EQ(r.body, refusal);
    }
}

TEST_F(BlobsApi, FirstBadIdIsNamed) {
    auto repo = make_repo("r");
    const std::string good = core::sha256_hex("x");
    std::string upper = good;
    for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    struct Case {
        std::string bad;
    };
    for (const auto& c : {Case{upper}, Case{good.substr(1)}, Case{good + "0"}, Case{""},
                          Case{std::string(63, 'a') + "g"}, Case{"\"quoted\""}, Case{good + std::string(1, '\0')}}) {
        SCOPED_TRACE(c.bad);
        // The first bad id is named, whatever follows it.
        auto a = ask(repo, {good, c.bad, "second bad"});
        EXPECT_EQ(a.status, 400u);
        std::string message;
        core::append_json_string(message, c.bad + " is not a sha256");
        EXPECT_EQ(a.body, "{\"error\":\"bad_request\",\"message\":" + message + "}\n");
    }
}

// A null element decodes as the empty text, which is no id.
TEST_F(BlobsApi, NullElementIsAnEmptyId) {
    auto repo = make_repo("r");
    auto body = decode_missing_blobs_request(R"({"blobs":[null]})");
    ASSERT_TRUE(body);
    auto a = ask(repo, std::move(*body));
    EXPECT_EQ(a.status, 400u);
    EXPECT_EQ(a.body, "{\"error\":\"bad_request\",\"message\":\" is not a sha256\"}\n");
}

} // namespace
} // namespace zerva::hosted::testing
