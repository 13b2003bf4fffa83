// The commit route on a real store: what lands, what each refusal answers, the limits at
// their edges, the order in which the body is read (a stale base is refused before the
// changes, an oversized body is not read past the limit), uploads, and two commits racing
// from one base.

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/base64.hpp"
#include "core/check.hpp"
#include "core/jsontext.hpp"
#include "core/quote.hpp"
#include "core/sha256.hpp"
#include "hosted/answers.hpp"
#include "hosted/author.hpp"
#include "hosted/body.hpp"
#include "tests/hosted/api_fixture.hpp"
#include "tests/hosted/generated_body.hpp"
#include "tests/support/forwarding_store.hpp"

namespace zerva::hosted::testing {
namespace {

namespace asio = boost::asio;
using core::http::RequestBody;

using zerva::testing::GeneratedBody;

// One file of a generated commit body: `size` bytes of a pattern chosen by `seed`.
struct GeneratedFile {
    std::string path;
    std::size_t size;
    unsigned seed;
};

// Bytes [from, from + out.size()) of the file: (i * 31 + seed * 7 + (i >> 12)) & 0xff at
// offset i. Within a 4096-byte block the pattern is one 256-byte row of a table (i * 31
// repeats every 256 bytes), so the content is copied a row at a time: a loop per byte,
// unoptimised and under the sanitizer, took seconds for the 50 MB files.
void generated_bytes(const GeneratedFile& f, std::size_t from, std::span<char> out) {
    static const auto rows = [] {
        std::array<std::array<char, 256>, 256> t{};
        for (std::size_t c = 0; c < 256; ++c)
            for (std::size_t j = 0; j < 256; ++j) t[c][j] = static_cast<char>((j * 31 + c) & 0xff);
        return t;
    }();
    for (std::size_t done = 0; done < out.size();) {
        const std::size_t at = from + done;
        const std::size_t run = std::min({out.size() - done, 256 - (at & 255), 4096 - (at & 4095)});
        std::memcpy(out.data() + done, rows[(f.seed * 7 + (at >> 12)) & 0xff].data() + (at & 255), run);
        done += run;
    }
}

// The id of a generated file's content, hashed a piece at a time.
std::string generated_id(const GeneratedFile& f) {
    core::Sha256 hash;
    std::string piece(1 << 16, '\0');
    for (std::size_t at = 0; at < f.size; at += piece.size()) {
        const std::size_t n = std::min(piece.size(), f.size - at);
        generated_bytes(f, at, std::span<char>(piece.data(), n));
        hash.update(piece.data(), n);
    }
    return hash.hex_digest();
}

// {"base":null,"message":"big","changes":[{"path":..,"content_base64":..},...]} with the
// contents encoded as the body is read.
RequestBody generated_commit(std::vector<GeneratedFile> files, std::shared_ptr<std::size_t> given) {
    struct State {
        std::vector<GeneratedFile> files;
        std::size_t file = 0, done = 0;
        int stage = 0; // 0 head, 1 file head, 2 content, 3 file tail, 4 end
        // A whole piece starts on a block and the pattern repeats every 256 blocks, so a
        // file has 16 different pieces: each is encoded once (by the block it starts on).
        std::map<std::size_t, std::string> pieces;
    };
    auto st = std::make_shared<State>();
    st->files = std::move(files);
    auto next = [st](std::string& out) -> bool {
        switch (st->stage) {
        case 0: out = R"({"base":null,"message":"big","changes":[)"; st->stage = st->files.empty() ? 3 : 1; return true;
        case 1:
            out = (st->file ? "," : "") + std::string(R"({"path":")") + st->files[st->file].path +
                  R"(","content_base64":")";
            st->stage = 2;
            st->done = 0;
            st->pieces.clear();
            return true;
        case 2: {
            const auto& f = st->files[st->file];
            const std::size_t n = std::min<std::size_t>(3 * 65536, f.size - st->done);
            std::string* known = nullptr;
            if (n == 3 * 65536) known = &st->pieces[st->done >> 12 & 255];
            if (!known || known->empty()) {
                std::string raw(n, '\0');
                generated_bytes(f, st->done, raw);
                out = core::base64_encode(raw);
                if (known) *known = out;
            } else {
                out = *known;
            }
            st->done += n;
            if (st->done == f.size) st->stage = 3;
            return true;
        }
        case 3:
            if (st->file < st->files.size()) {
                out = "\"}";
                if (++st->file < st->files.size()) {
                    st->stage = 1;
                    return true;
                }
            }
            out += "]}";
            st->stage = 4;
            return true;
        default: return false;
        }
    };
    return RequestBody(std::make_unique<GeneratedBody>(std::move(next), std::move(given)));
}

// The folder store, counting the puts of each id, whether made one by one or through the
// folder store's own write sessions (the commit route's).
class CountingStore final : public zerva::testing::ForwardingStore {
public:
    using ForwardingStore::ForwardingStore;

    int puts(const std::string& id) const {
        std::lock_guard lock(mu_);
        auto it = puts_.find(id);
        return it == puts_.end() ? 0 : it->second;
    }

    objects::Task<objects::ObjectResult<>> put(std::string_view w, std::string_view id, objects::ByteReader& body,
                                               int64_t max) const override {
        count(id);
        return inner().put(w, id, body, max);
    }

    std::shared_ptr<objects::WriteSession> begin_writes(std::string_view w, int64_t max) const override {
        return std::make_shared<Session>(*this, inner().begin_writes(w, max));
    }
    size_t max_in_flight() const override { return inner().max_in_flight(); }

private:
    class Session final : public objects::WriteSession {
    public:
        Session(const CountingStore& store, std::shared_ptr<objects::WriteSession> inner)
            : store_(store), inner_(std::move(inner)) {}
        objects::Task<objects::ObjectResult<>> add(std::string id, objects::SharedBytes bytes,
                                                   objects::IdOrigin origin) override {
            store_.count(id);
            return inner_->add(std::move(id), std::move(bytes), origin);
        }
        objects::Task<objects::ObjectResult<>> finish() override { return inner_->finish(); }

    private:
        const CountingStore& store_;
        std::shared_ptr<objects::WriteSession> inner_;
    };

    void count(std::string_view id) const {
        std::lock_guard lock(mu_);
        ++puts_[std::string(id)];
    }

    mutable std::mutex mu_;
    mutable std::map<std::string, int> puts_;
};

std::string content_change(const std::string& path, std::string_view content,
                           std::optional<bool> executable = std::nullopt) {
    std::string out = R"({"path":")" + path + R"(","content_base64":")" + core::base64_encode(content) + "\"";
    if (executable) out += std::string(R"(,"executable":)") + (*executable ? "true" : "false");
    return out + "}";
}

std::string commit_body(const std::string& base, const std::vector<std::string>& changes,
                        const std::string& message = "change") {
    std::string out = R"({"ref":"main","base":)" + (base.empty() ? std::string("null") : "\"" + base + "\"") +
                      R"(,"message":")" + message + R"(","changes":[)";
    for (std::size_t i = 0; i < changes.size(); ++i) out += (i ? "," : "") + changes[i];
    return out + "]}";
}

std::string error_json(const std::string& code, const std::string& message) {
    std::string out = R"({"error":")" + code + R"(","message":)";
    core::append_json_string(out, message);
    return out + "}\n";
}

class CommitApi : public ApiTest {
protected:
    void SetUp() override {
        counting_ = open_wrapped<CountingStore>();
        make_server();
        repo_ = make_repo("r");
    }

    std::unique_ptr<Call> commit_call(RequestBody body) {
        auto c = call("POST", "/api/v1/w/local/repos/r/commit", route(RouteKind::Commit, "r"));
        c->request.body = std::move(body);
        return c;
    }
    Answer post(RequestBody body) {
        auto c = commit_call(std::move(body));
        return answer(handle_commit(*c->ctx, repo_), *c->ctx);
    }
    Answer post(std::string body) { return post(RequestBody::from_string(std::move(body))); }

    // The id of the changeset a 201 answer carries.
    static std::string changeset_id(const Answer& a) {
        const std::string key = R"({"changeset":{"id":")";
        if (a.body.rfind(key, 0) != 0) return "";
        return a.body.substr(key.size(), 64);
    }
    store::Tree tree_of(const std::string& id) {
        auto t = run(store::read_changeset_and_tree(*store_, repo_, id));
        EXPECT_TRUE(t) << t.error().text();
        return t ? **t : store::Tree{};
    }
    bool stored(const std::string& id) {
        auto e = run(disk_->exists("local", id));
        return e && *e;
    }

    std::shared_ptr<CountingStore> counting_;
    store::Repo repo_;
};

TEST_F(CommitApi, FirstCommitLandsAndAnswersTheChangeset) {
    auto a = post(commit_body("", {content_change("bin/run", "#!/bin/sh\n", true), content_change("a.txt", "hi\n")},
                              "first"));
    ASSERT_EQ(a.status, 201u) << a.body;
    const std::string id = changeset_id(a);
    EXPECT_EQ(sql("SELECT target FROM refs WHERE name = 'main'"), id);

    auto cs = run(store::read_changeset(*store_, repo_, id));
    ASSERT_TRUE(cs) << cs.error().text();
    std::string want = R"({"changeset":)";
    write_changeset_record(*cs, want);
    EXPECT_EQ(a.body, want + "}\n");
    EXPECT_EQ(a.headers.get("content-type"), "application/json");
    EXPECT_TRUE(cs->parents.empty());
    EXPECT_EQ(cs->message, "first");
    EXPECT_EQ(cs->author, request_author(core::http::Headers{}, owner()));

    const store::Tree want_tree = {{"a.txt", core::sha256_hex("hi\n"), 3, false},
                                   {"bin/run", core::sha256_hex("#!/bin/sh\n"), 10, true}};
    EXPECT_EQ(tree_of(id), want_tree);
    EXPECT_TRUE(stored(core::sha256_hex("hi\n")));

    const std::string line = log_.text();
    const std::string fields = R"("msg":"commit","workspace":"local","repo":"r","changeset":")" + id +
                               R"(","parents":[],"author":")" + cs->author.id + R"(","files":2)";
    EXPECT_NE(line.find(fields), std::string::npos) << line;
}

TEST_F(CommitApi, Refusals) {
    const std::string blob = core::sha256_hex("x");
    std::string upper = blob;
    for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    const std::string hi = core::base64_encode("hi");
    struct Case {
        std::string body;
        unsigned status;
        std::string code;
        std::string message;
    };
    const std::string bad_path_message = core::check_path(".git/config").error().text();
    const std::vector<Case> cases = {
        {"[]", 400, "bad_request", "the body is a JSON object { ref, base, message, changes }"},
        {"", 400, "bad_request", "the body is not valid JSON: EOF"},
        {R"({"base":null,"message":"m)", 400, "bad_request", "the body is not valid JSON: unexpected EOF"},
        {R"({"base":null "message":"m"})", 400, "bad_request",
         "the body is not valid JSON: invalid character '\"' after object key:value pair"},
        {R"({"base":1})", 400, "bad_request",
         "the body is not valid JSON: json: cannot unmarshal number into Go value of type string"},
        {R"({"base":null,"changes":[1]})", 400, "bad_request",
         "the body is not valid JSON: json: cannot unmarshal number into Go value of type " +
             std::string(kChangeRequestType)},
        {R"({"base":null,"changes":{}})", 400, "bad_request", "changes is a list"},
        {R"({"base":null,"changes":[{"path":"a","content_base64":")" + hi + R"(","delete":true}]})", 400,
         "bad_request", "a: a change has one of content_base64, blob or delete"},
        {R"({"base":null,"changes":[{"path":"a","content_base64":"!!"}]})", 400, "bad_request",
         "a: content_base64 is not base64"},
        {R"({"base":null,"changes":[{"path":".git/config","content_base64":"!!"}]})", 400, "bad_path",
         bad_path_message},
        {R"({"ref":"a//b","base":null,"message":"m","changes":[]})", 400, "bad_request", "\"a//b\" is not a ref name"},
        {R"({"ref":"/a","base":null,"message":"m","changes":[]})", 400, "bad_request", "\"/a\" is not a ref name"},
        {R"({"ref":")" + std::string(129, 'a') + R"(","base":null,"message":"m","changes":[]})", 400, "bad_request",
         "\"" + std::string(129, 'a') + "\" is not a ref name"},
        {R"({"base":null,"message":" \n\t ","changes":[]})", 400, "bad_request", "a message is required"},
        {R"({"base":null,"message":"m","changes":[]})", 400, "empty", "no changes to commit"},
        {R"({"base":null,"message":"m","changes":[{"path":"a","content_base64":")" + hi +
             R"("},{"path":"a","delete":true}]})",
         400, "bad_request", "a: changed twice in one commit"},
        {R"({"base":null,"message":"m","changes":[{"path":"a","delete":true,"blob":")" + blob + R"("}]})", 400,
         "bad_request", "a: a change either deletes a file or sets its content"},
        {R"({"base":null,"message":"m","changes":[{"path":"a"}]})", 400, "bad_request",
         "a: a change needs content, a blob or delete"},
        {R"({"base":null,"message":"m","changes":[{"path":"a","blob":")" + upper + R"("}]})", 400, "bad_request",
         "a: a change needs content, a blob or delete"},
        {R"({"base":null,"message":"m","changes":[{"path":"a","delete":true}]})", 404, "not_found",
         "a: no such file to delete"},
        {R"({"base":"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef","message":"m",)"
         R"("changes":[{"path":"a","content_base64":")" + hi + R"("}]})",
         404, "not_found", "no changeset 0123456789ab in r"},
    };
    for (const auto& c : cases) {
        auto a = post(c.body);
        EXPECT_EQ(a.status, c.status) << c.body;
        EXPECT_EQ(a.body, error_json(c.code, c.message)) << c.body;
    }
    EXPECT_EQ(sql("SELECT count(*) FROM changesets"), "0");
}

TEST_F(CommitApi, ChangesAgainstTheBase) {
    const auto base = commit_files(repo_, {{"a.txt", "one\n"}, {"keep.txt", "k\n"}});
    const std::string elsewhere = put_blob("in the store, not in this repo\n");

    struct Case {
        std::string change;
        unsigned status;
        std::string code;
        std::string message;
    };
    const std::vector<Case> cases = {
        {R"({"path":"b.txt","delete":true})", 404, "not_found", "b.txt: no such file to delete"},
        {R"({"path":"x","blob":")" + elsewhere + R"("})", 400, "unknown_blob",
         "x: blob " + core::short_id(elsewhere) + " is not in r; send its content"},
        {R"({"path":"a.txt","blob":")" + core::sha256_hex("one\n") + R"("})", 400, "empty",
         "the changes leave every file as it is"},
        {content_change("a.txt", "one\n", false), 400, "empty", "the changes leave every file as it is"},
    };
    for (const auto& c : cases) {
        auto a = post(commit_body(base.id, {c.change}));
        EXPECT_EQ(a.status, c.status) << c.change;
        EXPECT_EQ(a.body, error_json(c.code, c.message)) << c.change;
    }

    // A blob the repo lists may be named without its content; a deletion removes a file.
    auto a = post(commit_body(base.id, {R"({"path":"copy.txt","blob":")" + core::sha256_hex("k\n") + R"("})",
                                        R"({"path":"a.txt","delete":true})"}));
    ASSERT_EQ(a.status, 201u) << a.body;
    const store::Tree want = {{"copy.txt", core::sha256_hex("k\n"), 2, false},
                              {"keep.txt", core::sha256_hex("k\n"), 2, false}};
    EXPECT_EQ(tree_of(changeset_id(a)), want);
}

TEST_F(CommitApi, FilesAndFoldersOfOneName) {
    // Each case that lands is the base of the next.
    const auto base = commit_files(repo_, {{"a", "a\n"}, {"a.txt", "t\n"}, {"b/c", "c\n"}});
    struct Case {
        std::vector<std::string> changes;
        std::string message; // empty: it lands
    };
    const std::vector<Case> cases = {
        {{content_change("a/x", "x\n")}, "a/x: a is a file, not a folder"},
        {{content_change("b", "b\n")}, "b/c: b is a file, not a folder"},
        {{content_change("b", "b\n"), content_change("a/x", "x\n")}, "a/x: a is a file, not a folder"},
        {{R"({"path":"a","delete":true})", content_change("a/x", "x\n")}, ""},
        {{R"({"path":"b/c","delete":true})", content_change("b", "b\n"), content_change("a.txt", "t\n", true)}, ""},
    };
    std::string head = base.id;
    for (const auto& c : cases) {
        auto a = post(commit_body(head, c.changes));
        if (!c.message.empty()) {
            EXPECT_EQ(a.status, 400u) << c.message;
            EXPECT_EQ(a.body, error_json("bad_path", c.message));
            continue;
        }
        ASSERT_EQ(a.status, 201u) << a.body;
        // The file changes stored are those between the two stored trees.
        const std::string id = changeset_id(a);
        std::string want;
        for (const auto& fc : core::diff_trees(tree_of(head), tree_of(id)))
            want += (want.empty() ? "" : ",") + fc.path + " " + fc.status + " " + fc.blob.value_or("-") + " " +
                    fc.previous_blob.value_or("-");
        EXPECT_EQ(sql("SELECT string_agg(path || ' ' || status || ' ' || coalesce(blob, '-') || ' ' || "
                      "coalesce(previous_blob, '-'), ',' ORDER BY path) FROM file_changes WHERE changeset = '" +
                      id + "'"),
                  want);
        head = id;
    }
}

TEST_F(CommitApi, ExecutableBitIsKeptUnlessGiven) {
    auto first = post(commit_body("", {content_change("run.sh", "v1", true), content_change("lib.txt", "l", true)}));
    ASSERT_EQ(first.status, 201u) << first.body;
    auto second = post(commit_body(changeset_id(first), {content_change("run.sh", "v2"), content_change("new.txt", "n"),
                                                         content_change("lib.txt", "l2", false)}));
    ASSERT_EQ(second.status, 201u) << second.body;
    const store::Tree want = {{"lib.txt", core::sha256_hex("l2"), 2, false},
                              {"new.txt", core::sha256_hex("n"), 1, false},
                              {"run.sh", core::sha256_hex("v2"), 2, true}};
    EXPECT_EQ(tree_of(changeset_id(second)), want);
}

TEST_F(CommitApi, FieldNamesOfAChangeFoldButTopLevelKeysDoNot) {
    auto a = post(R"({"Ref":"feature","base":null,"message":"m","extra":{"x":[1,2]},"changes":[)"
                  R"({"Path":"a.txt","CONTENT_BASE64":")" +
                  core::base64_encode("hi") + R"(","colour":"red"}]})");
    ASSERT_EQ(a.status, 201u) << a.body;
    EXPECT_EQ(sql("SELECT name FROM refs"), "main");
    EXPECT_EQ(tree_of(changeset_id(a)), (store::Tree{{"a.txt", core::sha256_hex("hi"), 2, false}}));
}

TEST_F(CommitApi, MissingBaseIsRefusedAfterTheUploads) {
    auto a = post(R"({"ref":"main","message":"m","changes":[)" + content_change("a.txt", "uploaded anyway") + "]}");
    EXPECT_EQ(a.status, 400u);
    EXPECT_EQ(a.body,
              error_json("bad_request",
                         "base is required: the changeset the changes were made on, or null for a first commit"));
    EXPECT_TRUE(stored(core::sha256_hex("uploaded anyway")));
}

TEST_F(CommitApi, StaleBaseIsRefusedBeforeTheChangesWhenRefAndBaseComeFirst) {
    const auto head = commit_files(repo_, {{"a.txt", "one\n"}});
    const std::string stale_json_head = R"("head":")" + head.id + "\"";

    // The changes are never read: not even their broken end.
    auto early = post(R"({"ref":"main","base":null,"message":"m","changes":[)" + content_change("b", "early") + ",{{{");
    EXPECT_EQ(early.status, 409u) << early.body;
    EXPECT_NE(early.body.find(R"("error":"stale")"), std::string::npos) << early.body;
    EXPECT_NE(early.body.find(stale_json_head), std::string::npos) << early.body;
    EXPECT_EQ(counting_->puts(core::sha256_hex("early")), 0);

    // With the changes first, their contents are stored before the base is checked.
    auto late = post(R"({"changes":[)" + content_change("b", "late") + R"(],"ref":"main","base":null,"message":"m"})");
    EXPECT_EQ(late.status, 409u) << late.body;
    EXPECT_NE(late.body.find(stale_json_head), std::string::npos) << late.body;
    EXPECT_EQ(counting_->puts(core::sha256_hex("late")), 1);
}

TEST_F(CommitApi, SameContentTwiceIsUploadedOnce) {
    auto a = post(
        commit_body("", {content_change("a", "same"), content_change("b", "same"), content_change("c", "other")}));
    ASSERT_EQ(a.status, 201u) << a.body;
    EXPECT_EQ(counting_->puts(core::sha256_hex("same")), 1);
    EXPECT_EQ(counting_->puts(core::sha256_hex("other")), 1);
    EXPECT_EQ(tree_of(changeset_id(a)).size(), 3u);
}

TEST_F(CommitApi, AtMost5000Changes) {
    // One content under many paths: the count is of changes, not of uploads.
    std::vector<std::string> changes;
    for (int i = 0; i < 5000; ++i) changes.push_back(content_change("f/" + std::to_string(i), "x"));
    auto ok = post(commit_body("", changes));
    ASSERT_EQ(ok.status, 201u) << ok.body.substr(0, 200);
    EXPECT_EQ(tree_of(changeset_id(ok)).size(), 5000u);

    // The 5001st is refused before its path is looked at.
    changes.push_back(content_change(".git/config", "x"));
    auto over = post(commit_body(changeset_id(ok), changes));
    EXPECT_EQ(over.status, 413u);
    EXPECT_EQ(over.body, error_json("too_large", "a commit changes at most 5000 files"));
}

TEST_F(CommitApi, FileSizeLimitIsExact) {
    constexpr std::size_t kLimit = 52428800;
    auto given = std::make_shared<std::size_t>(0);
    auto ok = post(generated_commit({{"exact.bin", kLimit, 1}}, given));
    ASSERT_EQ(ok.status, 201u) << ok.body;
    const std::string id = generated_id({"exact.bin", kLimit, 1});
    EXPECT_EQ(tree_of(changeset_id(ok)), (store::Tree{{"exact.bin", id, static_cast<int64_t>(kLimit), false}}));
    auto size = run(disk_->size("local", id));
    ASSERT_TRUE(size);
    EXPECT_EQ(*size, static_cast<int64_t>(kLimit));

    auto over = post(generated_commit({{"over.bin", kLimit + 1, 2}}, given));
    EXPECT_EQ(over.status, 413u);
    EXPECT_EQ(over.body, error_json("too_large", "over.bin: a file is at most 50 MB"));
}

TEST_F(CommitApi, ContentTextAsItStreamsIn) {
    // Each body in several read sizes, so that the text is cut inside its escapes too.
    struct Case {
        std::string change;
        std::string content; // what the file holds, for a change that lands
        unsigned status = 201;
        std::string code;
        std::string message;
    };
    const std::string bad_path_message = core::check_path(".git/config").error().text();
    const std::vector<Case> cases = {
        {R"({"content_base64":"aG\nk\u003d","path":"a"})", "hi", 201, "", ""},
        {R"({"path":"a","content_base64":"aGk\/\r\n"})", std::string("hi?", 3), 201, "", ""},
        {R"({"path":"a","Content_Base64":"\u0061Gk="})", "hi", 201, "", ""},
        {R"({"path":"a","content_base64":"!!","content_base64":"aGk="})", "hi", 201, "", ""},
        {R"({"path":"a","content_base64":"aGk=","content_base64":"!!"})", "", 400, "bad_request",
         "a: content_base64 is not base64"},
        {R"({"path":"a","content_base64":"hello world"})", "", 400, "bad_request", "a: content_base64 is not base64"},
        {R"({"path":"a","content_base64":"aGk"})", "", 400, "bad_request", "a: content_base64 is not base64"},
        {R"({"content_base64":"aGk=","delete":true,"path":"a"})", "", 400, "bad_request",
         "a: a change has one of content_base64, blob or delete"},
        {R"({"blob":"x","content_base64":"aGk=","path":"a"})", "", 400, "bad_request",
         "a: a change has one of content_base64, blob or delete"},
        {R"({"content_base64":"!!","path":".git/config"})", "", 400, "bad_path", bad_path_message},
        {R"({"path":"a","content_base64":"aG\qk="})", "", 400, "bad_request",
         "the body is not valid JSON: invalid character 'q' in string escape code"},
        {R"({"path":"a","content_base64":5})", "", 400, "bad_request",
         "the body is not valid JSON: json: cannot unmarshal number into Go struct field .content_base64 of type "
         "string"},
        {R"({"content_base64":"aGk=","path":"a","x":tru})", "", 400, "bad_request",
         "the body is not valid JSON: invalid character '}' in literal true (expecting 'e')"},
        {R"({"path":"a","content_base64":"aGk)", "", 400, "bad_request", "the body is not valid JSON: unexpected EOF"},
    };
    // Each commit that lands is the next on main, with one new file of its own besides.
    std::string head;
    int run = 0;
    for (const auto& c : cases) {
        for (std::size_t size : {std::size_t{1}, std::size_t{7}, std::size_t{1} << 20}) {
            std::string body = R"({"base":)" + (head.empty() ? std::string("null") : "\"" + head + "\"") +
                               R"(,"message":"m","changes":[)" + c.change;
            if (c.change.back() == '}') body += R"(,{"path":"run/)" + std::to_string(++run) + R"(","content_base64":""}]})";
            auto a = post(RequestBody(std::make_unique<GeneratedBody>(
                [body, size, at = std::size_t{0}](std::string& out) mutable {
                    if (at >= body.size()) return false;
                    out = body.substr(at, size);
                    at += size;
                    return true;
                },
                std::make_shared<std::size_t>(0))));
            ASSERT_EQ(a.status, c.status) << c.change << " in reads of " << size << ": " << a.body;
            if (c.status != 201) {
                EXPECT_EQ(a.body, error_json(c.code, c.message)) << c.change;
                continue;
            }
            head = changeset_id(a);
            const store::Tree tree = tree_of(head);
            ASSERT_FALSE(tree.empty());
            EXPECT_EQ(tree.front(), (store::TreeEntry{"a", core::sha256_hex(c.content),
                                                      static_cast<int64_t>(c.content.size()), false}))
                << c.change;
        }
    }
}

// A content over the file limit is refused only once its change has been read to the end,
// where every refusal that comes before it has had its turn: it is not held meanwhile.
TEST_F(CommitApi, OversizedContentAnswersAfterItsChange) {
    constexpr std::size_t kOver = 52428800 + 1;
    constexpr std::size_t kPiece = 3 * 65536;
    // Every piece but the last is the same text: encoded once, not once a piece.
    const auto whole_piece = std::make_shared<const std::string>(core::base64_encode(std::string(kPiece, 'z')));
    const auto body = [whole_piece](std::string before, std::string text_tail, std::string after) {
        auto st = std::make_shared<std::pair<int, std::size_t>>(0, 0);
        auto next = [=](std::string& out) -> bool {
            auto& [stage, done] = *st;
            switch (stage) {
            case 0: out = R"({"base":null,"message":"m","changes":[{)" + before + R"("content_base64":")"; break;
            case 1: {
                const std::size_t n = kOver - done < kPiece ? kOver - done : kPiece;
                out = n == kPiece ? *whole_piece : core::base64_encode(std::string(n, 'z'));
                done += n;
                if (done < kOver) return true;
                break;
            }
            case 2: out = text_tail + "\"" + after + "}]}"; break;
            default: return false;
            }
            ++stage;
            return true;
        };
        return RequestBody(std::make_unique<GeneratedBody>(next, std::make_shared<std::size_t>(0)));
    };
    const std::string bad_path_message = core::check_path(".git/config").error().text();
    struct Case {
        RequestBody body;
        unsigned status;
        std::string code;
        std::string message;
    };
    std::vector<Case> cases;
    cases.push_back({body(R"("path":"a",)", "", ""), 413, "too_large", "a: a file is at most 50 MB"});
    cases.push_back({body("", "", R"(,"path":".git/config")"), 400, "bad_path", bad_path_message});
    cases.push_back({body(R"("path":"a",)", "", R"(,"delete":true)"), 400, "bad_request",
                     "a: a change has one of content_base64, blob or delete"});
    cases.push_back({body(R"("path":"a",)", "!", ""), 400, "bad_request", "a: content_base64 is not base64"});
    cases.push_back({body(R"("path":"a",)", "", R"(,"executable":1)"), 400, "bad_request",
                     "the body is not valid JSON: json: cannot unmarshal number into Go struct field .executable of "
                     "type bool"});
    cases.push_back({body(R"("path":"a",)", "", R"(,})"), 400, "bad_request",
                     "the body is not valid JSON: invalid character '}' looking for beginning of object key string"});
    for (auto& c : cases) {
        auto a = post(std::move(c.body));
        EXPECT_EQ(a.status, c.status) << c.message;
        EXPECT_EQ(a.body, error_json(c.code, c.message));
    }
}

TEST_F(CommitApi, OversizedBodyIsNotReadPastTheLimit) {
    // Members that go on for ever, each small: the reader holds little and stops at the limit.
    auto given = std::make_shared<std::size_t>(0);
    const std::string pad = R"(,"pad":")" + std::string(1 << 20, 'a') + "\"";
    bool head_sent = false;
    auto next = [&head_sent, pad](std::string& out) {
        out = head_sent ? pad : std::string(R"({"base":null,"message":"m")");
        head_sent = true;
        return true;
    };
    auto a = post(RequestBody(std::make_unique<GeneratedBody>(next, given)));
    EXPECT_EQ(a.status, 413u);
    EXPECT_EQ(a.body, error_json("too_large", "the request is over the size limit"));
    EXPECT_GE(*given, kCommitBodyLimit);
    EXPECT_LE(*given, kCommitBodyLimit + 1);
}

// Texts far over their limits are never held whole, yet answered as they always were, in
// the same order: the message's length only where the store judges it, after the checks
// that come first.
TEST_F(CommitApi, TextsOverTheirLimitsAnswerAsBefore) {
    const std::string hi = content_change("a", "hi");
    const std::string too_long = "a message is required, at most 64 KB";
    const std::string big_path(1 << 20, 'p');
    struct Case {
        std::string body;
        unsigned status;
        std::string code;
        std::string message;
    };
    const std::vector<Case> cases = {
        {commit_body("", {hi}, std::string(65537, 'm')), 400, "bad_request", too_long},
        {commit_body("", {hi}, std::string(20 << 20, 'm')), 400, "bad_request", too_long},
        // Blank is judged on the whole message, not on what is kept of it.
        {commit_body("", {hi}, std::string(70000, ' ')), 400, "bad_request", "a message is required"},
        {commit_body("", {hi}, std::string(65537, ' ') + "x"), 400, "bad_request", too_long},
        // Each invalid byte becomes three: the length is that of the text stored.
        {commit_body("", {hi}, std::string(30000, '\xff')), 400, "bad_request", too_long},
        {commit_body("", {}, std::string(1 << 20, 'm')), 400, "empty", "no changes to commit"},
        {commit_body("", {R"({"path":")" + big_path + R"(","content_base64":"aGk="})"}), 400, "bad_path",
         core::check_path(big_path).error().text()},
        {commit_body("", {R"({"path":"a","blob":")" + std::string(1 << 20, 'b') + R"("})"}), 400, "bad_request",
         "a: a change needs content, a blob or delete"},
        {R"({"base":null,"changes":")" + std::string(1 << 20, 'c') + R"("})", 400, "bad_request",
         "changes is a list"},
        {R"({"base":null,"changes":"c)" + std::string(1 << 20, 'c') + "\x01\"}", 400, "bad_request",
         "the body is not valid JSON: invalid character '\\x01' in string literal"},
        {R"({"base":null,"changes":[)" + std::string(1 << 20, '1') + "]}", 400, "bad_request",
         "the body is not valid JSON: json: cannot unmarshal number into Go value of type " +
             std::string(kChangeRequestType)},
        {R"({"base":null,"changes":[{"path":"a","executable":)" + std::string(1 << 20, '1') + "}]}", 400,
         "bad_request",
         "the body is not valid JSON: json: cannot unmarshal number into Go struct field .executable of type bool"},
    };
    for (const auto& c : cases) {
        auto a = post(c.body);
        EXPECT_EQ(a.status, c.status) << c.body.substr(0, 80);
        EXPECT_EQ(a.body, error_json(c.code, c.message)) << c.body.substr(0, 80);
    }
    EXPECT_EQ(sql("SELECT count(*) FROM changesets"), "0");

    // At the limits, and with long keys and ignored members of any size.
    auto ok = post(R"({")" + std::string(1 << 20, 'k') + R"(":1,"base":null,"pad":[")" + std::string(1 << 20, 'x') +
                   R"("],"message":")" + std::string(65536, 'm') + R"(","changes":[{"path":"a",")" +
                   std::string(100000, 'q') + R"(":"x","content_base64":"aGk="}]})");
    ASSERT_EQ(ok.status, 201u) << ok.body.substr(0, 200);
    auto cs = run(store::read_changeset(*store_, repo_, changeset_id(ok)));
    ASSERT_TRUE(cs) << cs.error().text();
    EXPECT_EQ(cs->message, std::string(65536, 'm'));
}

// A ref is named in its refusal; one of absurd length only by its first 64 KiB.
TEST_F(CommitApi, LongRefIsNamedByItsBeginning) {
    auto a = post(R"({"ref":")" + std::string(70000, 'r') + R"(","base":null,"message":"m","changes":[]})");
    EXPECT_EQ(a.status, 400u);
    EXPECT_EQ(a.body, error_json("bad_request", core::quote_text(std::string(65536, 'r')) + " is not a ref name"));
}

// PostgreSQL text cannot hold U+0000: a changeset stored with one cut out would not be the
// one its id names. Every text of a commit that holds one is refused before anything is
// written; a path or ref with one was refused by its own rule already.
TEST_F(CommitApi, TextsWithNulAreRefused) {
    const auto head = commit_files(repo_, {{"a.txt", "one\n"}});
    const std::string hi = content_change("b", "hi");
    const std::string nul_path("a\0b", 3);
    struct Case {
        std::string body;
        std::string code;
        std::string message;
    };
    const std::vector<Case> cases = {
        {commit_body(head.id, {hi}, R"(a\u0000b)"), "bad_request", "message may not hold NUL characters"},
        {commit_body(head.id, {hi}, std::string(70000, 'm') + R"(\u0000)"), "bad_request",
         "message may not hold NUL characters"},
        {R"({"ref":"other","base":")" + head.id + R"(\u0000x","message":"m","changes":[)" + hi + "]}", "bad_request",
         "base may not hold NUL characters"},
        {commit_body(head.id, {R"({"path":"a\u0000b","content_base64":"aGk="})"}), "bad_path",
         core::check_path(nul_path).error().text()},
        {R"({"ref":"ma\u0000in","base":null,"message":"m","changes":[)" + hi + "]}", "bad_request",
         core::quote_text(std::string("ma\0in", 5)) + " is not a ref name"},
    };
    for (const auto& c : cases) {
        auto a = post(c.body);
        EXPECT_EQ(a.status, 400u) << c.body;
        EXPECT_EQ(a.body, error_json(c.code, c.message)) << c.body;
    }
    EXPECT_EQ(sql("SELECT count(*) FROM changesets"), "1");
    EXPECT_EQ(sql("SELECT string_agg(name || '=' || target, ',') FROM refs"), "main=" + head.id);
}

TEST_F(CommitApi, RacingCommitsFromOneBase) {
    const auto base = commit_files(repo_, {{"a.txt", "one\n"}});
    auto first = commit_call(RequestBody::from_string(commit_body(base.id, {content_change("a.txt", "first\n")})));
    auto second = commit_call(RequestBody::from_string(commit_body(base.id, {content_change("a.txt", "second\n")})));

    // The repo's lock is held elsewhere until both commits have passed their early checks
    // and wait inside the store: the store's own check decides.
    auto race = [](const store::Store& s, int64_t repo_id, RequestContext& a, RequestContext& b,
                   const store::Repo& repo) -> core::Task<std::vector<ApiResult>> {
        using namespace asio::experimental::awaitable_operators;
        auto conn = co_await s.client();
        EXPECT_TRUE(conn);
        auto locked = co_await store::db_execute(*conn, "SELECT pg_advisory_lock(6496, $1::int)", {repo_id});
        EXPECT_TRUE(locked) << locked.error().text();
        auto release = [](store::PooledConnection& held, int64_t id) -> core::Task<bool> {
            asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(500));
            co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
            auto r = co_await store::db_execute(held, "SELECT pg_advisory_unlock(6496, $1::int)", {id});
            EXPECT_TRUE(r) << r.error().text();
            co_return true;
        };
        auto both = [](RequestContext& mine, RequestContext& theirs,
                       const store::Repo& target) -> core::Task<std::vector<ApiResult>> {
            auto [ra, rb] = co_await (handle_commit(mine, target) && handle_commit(theirs, target));
            std::vector<ApiResult> out;
            out.push_back(std::move(ra));
            out.push_back(std::move(rb));
            co_return out;
        };
        auto [out, released] = co_await (both(a, b, repo) && release(*conn, repo_id));
        EXPECT_TRUE(released);
        co_return std::move(out);
    };
    auto results = run(race(*store_, repo_.id, *first->ctx, *second->ctx, repo_));
    ASSERT_EQ(results.size(), 2u);
    int won = results[0] ? 0 : 1;
    ASSERT_TRUE(results[won]) << results[won].error().text();
    const auto& lost = results[1 - won];
    ASSERT_FALSE(lost);
    const auto* stale = lost.error().as_stale();
    ASSERT_NE(stale, nullptr) << lost.error().text();

    auto winner = drain(std::move(*results[won]));
    EXPECT_EQ(winner.status, 201u);
    const std::string winner_id = changeset_id(winner);
    EXPECT_EQ(stale->head, winner_id);
    auto refused = drain(api_error_response(won == 0 ? *second->ctx : *first->ctx, lost.error()));
    EXPECT_EQ(refused.status, 409u);
    EXPECT_NE(refused.body.find(R"("head":")" + winner_id + "\""), std::string::npos) << refused.body;

    // The loser pulls and tries again.
    auto retry = post(commit_body(winner_id, {content_change("b.txt", "second\n")}));
    EXPECT_EQ(retry.status, 201u) << retry.body;
    EXPECT_EQ(sql("SELECT count(*) FROM changesets"), "3");
}

} // namespace
} // namespace zerva::hosted::testing
