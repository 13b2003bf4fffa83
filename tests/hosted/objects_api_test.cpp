// The objects route on a real store and folder object store, and the signed object URLs
// that let a caller without a credential fetch one object for ten minutes.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include "core/http_server.hpp"
#include "core/jsontext.hpp"
#include "core/sha256.hpp"
#include "hosted/object_lookups.hpp"
#include "hosted/server.hpp"
#include "hosted/signed_url.hpp"
#include "objects/disk_store.hpp"
#include "store/repos.hpp"
#include "tests/hosted/api_fixture.hpp"
#include "tests/support/manual_clock.hpp"


namespace zerva::hosted::testing {
namespace {

using detail::sign_object_url_at;
using detail::verify_object_url_at;

// Fixed signing time for the _at forms, which take the time as an argument. A URL signed at it
// expires at 1700000600, the value some tests spell out literally.
constexpr std::int64_t kNow = 1'700'000'000;

// The cast to unsigned char is needed because std::toupper is undefined for a negative char. On a
// hex id or signature only the letters a to f change, so the result still has the right length.
std::string upper(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// --- The signature ------------------------------------------------------------------

// Expected values from an independent HMAC-SHA-256 over "ws\nrepo\nblob\nexpires".
TEST(ObjectUrlMac, KnownValues) {
    struct Case {
        std::string key, workspace, repo, blob, expires, want;
    };
    // Key lengths 4, 131, 0 and 64 fall on both sides of the 64-byte block of SHA-256 and on it.
    // The expires field is signed as plain text: "-5" goes in unparsed, and neither it nor a blob
    // as short as "b" is refused at this level.
    const std::vector<Case> cases = {
        {"Jefe", "local", "r", std::string(64, 'a'), "1700000000",
         "86a5c949a1ebc84ef6a8b8b50b45fd64211d7dc803746ad7974fc7892676c209"},
        // Longer than the hash's block: the key is hashed first.
        {std::string(131, '\xaa'), "ws", "repo", std::string(64, '0'), "-5",
         "00bc47ae5ea64a02bd485531bf5628a984bc5ae10b296b69387e51a72b07b0f9"},
        {"", "local", "r", std::string(64, 'a'), "1700000000",
         "8d796c4aa08e9cba3cd2b9b45caf860683b051e0e0bd8342c5f63fb797d18206"},
        // Exactly one block long: used as it is.
        {std::string(64, 'k'), "w", "r", "b", "1", "fe95f9899dc5c568bc0a5c993de71e9b81bd7d6ea28f89222a960a5f67bbf443"},
    };
    for (const auto& c : cases) {
        // Each case has a key of a different length, so the length alone tells which one failed.
        SCOPED_TRACE(c.key.size());
        EXPECT_EQ(object_url_mac(c.key, c.workspace, c.repo, c.blob, c.expires), c.want);
    }
}

// Tests for signing and checking object URLs. The requests are put together by hand, with the
// route given apart from the URL text, so a test can let the two disagree and see which one the
// check believes.
class SignedUrl : public ApiTest {
protected:
    // The request a client makes when it follows `url` (its path and query).
    std::unique_ptr<Call> follow(const std::string& url, std::string method = "GET", std::string workspace = "local",
                                 std::string repo = "r", std::string sha = "") {
        auto at = url.find("/api/v1/");
        std::string target = at == std::string::npos ? url : url.substr(at);
        // An empty `sha` means the blob the URL itself names. A test passes another one to ask for
        // a different blob with the same signature.
        if (sha.empty()) sha = sha_of(target);
        Route r{std::move(workspace), std::move(repo), "", std::move(sha), RouteKind::Object};
        // The nullopt stands where ObjectsApi::get passes owner(): this request comes with no
        // credential, so only its signature can let it pass.
        return call(std::move(method), target, std::move(r), "", std::nullopt);
    }
    // The target must contain "/objects/". That text is 9 characters long, and the 64 after it are
    // taken as the id without a check that they are hex.
    static std::string sha_of(const std::string& target) {
        auto at = target.find("/objects/");
        return target.substr(at + 9, 64);
    }
    bool verify(const std::string& url, std::int64_t now, std::string method = "GET", std::string workspace = "local",
                std::string repo = "r", std::string sha = "") {
        // The call is kept in a local so that its context is still there while the check reads it.
        auto c = follow(url, std::move(method), std::move(workspace), std::move(repo), std::move(sha));
        return verify_object_url_at(*server_, *c->ctx, now);
    }
    // Signs from within a manifest request, the way a client comes to hold such a URL. The request
    // supplies the host text; workspace, repo and blob come from `repo_` and `blob_`, not from the
    // request's route.
    std::string url_for(std::int64_t now) {
        auto c = call("GET", "/api/v1/w/local/repos/r/manifest", route(RouteKind::Manifest, "r"));
        return sign_object_url_at(*server_, *c->ctx, repo_, blob_, now);
    }
    // A URL whose expires text is `expires` and whose sig is the right one for that text.
    std::string url_with(const std::string& expires_in_query, const std::string& signed_text) {
        // `expires_in_query` goes in as it is, so the caller must already have percent-encoded it,
        // while `signed_text` is the decoded form that the signature covers. With "%2B1700000600"
        // and "1700000600" the signature is right for the number but not for the text sent.
        return "http://zerva.test/api/v1/w/local/repos/r/objects/" + blob_ + "?expires=" + expires_in_query +
               "&sig=" + object_url_mac(server_->url_key, "local", "r", blob_, signed_text);
    }

    // Built by hand and never put in the store by these tests: signing and checking a URL need
    // only the names, not a row.
    store::Repo repo_{.id = 1, .workspace = "local", .name = "r", .created_by = "t", .created_at = {}};
    // No object with this id is stored here either. The URL functions work on the id alone and
    // never open the object.
    std::string blob_ = core::sha256_hex("content");
};

TEST_F(SignedUrl, UrlFormAndBase) {
    struct Case {
        std::string public_url;
        std::string host; // the request's host text
        std::string base;
    };
    const std::vector<Case> cases = {
        {"", "zerva.test", "http://zerva.test"},
        {"", "zerva.test:8080", "http://zerva.test:8080"},
        {"", "", "http://"},
        {"/", "zerva.test", "http://zerva.test"},
        {"https://z.example", "zerva.test", "https://z.example"},
        {"https://z.example/", "zerva.test", "https://z.example"},
        {"https://z.example//", "zerva.test", "https://z.example/"},
        {"https://z.example/base/", "zerva.test", "https://z.example/base"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.public_url + " " + c.host);
        // Replaces `server_`, so the expected signature below must read `url_key` from the new
        // server, after this line.
        make_server(c.public_url);
        auto call_ = call("GET", "/api/v1/w/local/repos/r/manifest", route(RouteKind::Manifest, "r"));
        call_->ctx->host = c.host;
        EXPECT_EQ(sign_object_url_at(*server_, *call_->ctx, repo_, blob_, kNow),
                  c.base + "/api/v1/w/local/repos/r/objects/" + blob_ + "?expires=1700000600&sig=" +
                      object_url_mac(server_->url_key, "local", "r", blob_, "1700000600"));
    }
}

TEST_F(SignedUrl, OneSignerSignsEachBlobAsAloneWouldBe) {
    auto c = call("GET", "/api/v1/w/local/repos/r/manifest", route(RouteKind::Manifest, "r"));
    // One signer serves the whole loop, as it would for a listing of many files. Whatever it keeps
    // from one blob to the next must not leak into the next URL.
    ObjectUrlSigner signer(*server_, *c->ctx, repo_, kNow);
    const std::string other = core::sha256_hex("other content");
    // `blob_` comes back after `other` to show that a signer returns to the same URL after signing
    // something else. "short" is not a valid id, yet it is signed the same way by both forms.
    for (const std::string& blob : {blob_, other, blob_, std::string("short")}) {
        const std::string url(signer.url(blob));
        EXPECT_EQ(url, sign_object_url_at(*server_, *c->ctx, repo_, blob, kNow)) << blob;
        // sha_of takes 64 characters after "/objects/". For "short" those would run on into
        // "?expires=...", so following such a URL would ask for a wrong id.
        if (blob.size() == 64) {
            EXPECT_TRUE(verify(url, kNow)) << blob;
        }
    }
}

TEST_F(SignedUrl, ValidUntilItsExpiresSecond) {
    const std::string url = url_for(kNow);
    EXPECT_TRUE(verify(url, kNow));
    EXPECT_TRUE(verify(url, kNow + 600)); // the expires second itself
    EXPECT_FALSE(verify(url, kNow + 601));
    // The public form reads the real clock: a fresh URL passes it.
    auto c = call("GET", "/api/v1/w/local/repos/r/manifest", route(RouteKind::Manifest, "r"));
    // Signing and checking each read the clock for themselves. The ten minutes between them and
    // the expiry leave ample room for the time that passes in between.
    auto fresh = follow(sign_object_url(*server_, *c->ctx, repo_, blob_));
    EXPECT_TRUE(verify_object_url(*server_, *fresh->ctx));
}

// A manifest writes its URLs straight into JSON text: what they share is escaped once
// per answer. The text must be what escaping each whole URL writes, whatever bytes the
// host text and the blob id hold.
TEST_F(SignedUrl, JsonTextOfAUrlIsItsWholeEscape) {
    struct Case {
        std::string public_url;
        std::string host;
    };
    // The hosts hold what JSON must escape (quote, backslash, control bytes) and what some writers
    // escape as well (&, <, > and the line separators U+2028 and U+2029). The third host gives its
    // length, 18, because it holds a NUL that would otherwise end the string early. The last case
    // brings such bytes in through the public URL instead.
    const std::vector<Case> cases = {
        {"", "zerva.test:8080"},
        {"", "quote\"back\\slash"},
        {"", std::string("tab\tnew\nline\x01\x1f\0nul", 18)},
        {"", "caf\xc3\xa9\xe2\x80\xa8sep\xe2\x80\xa9"},
        {"", "a&b<c>d"},
        {"https://z.example/a\"b&c<d>e\xe2\x80\xa8", "zerva.test"},
    };
    // The blob is the part that differs from URL to URL, so it gets awkward bytes too. The empty
    // one leaves only the text the URLs share and the signature.
    const std::vector<std::string> blobs = {blob_, "short\"one\\&<>\x02", "\xe2\x80\xa8", ""};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.public_url + " " + c.host);
        make_server(c.public_url);
        auto call_ = call("GET", "/api/v1/w/local/repos/r/manifest", route(RouteKind::Manifest, "r"));
        call_->ctx->host = c.host;
        ObjectUrlSigner signer(*server_, *call_->ctx, repo_, kNow);
        for (const std::string& blob : blobs) {
            std::string want;
            core::append_json_escaped(want, sign_object_url_at(*server_, *call_->ctx, repo_, blob, kNow), false);
            // The "[" already in the buffer shows that the signer appends and leaves what was
            // written before it alone.
            std::string got = "[";
            signer.append_json_url(got, blob);
            EXPECT_EQ(got, "[" + want) << blob;
            EXPECT_EQ(std::string(signer.url(blob)), sign_object_url_at(*server_, *call_->ctx, repo_, blob, kNow));
            std::string escaped_blob;
            core::append_json_escaped(escaped_blob, blob, false);
            // The size is asked for with the length of the escaped blob, not the raw one: a quote
            // or a control byte grows when escaped. The answer must be exact, so that a caller can
            // work out the length of its text before writing it.
            EXPECT_EQ(signer.json_url_bytes(escaped_blob.size()), want.size()) << blob;
            // append_json_url_of_id is tried only with a well-formed id, here `blob_`. Its 64 hex
            // digits need no escaping, so the result must equal that of the general form.
            if (core::is_sha256_hex(blob)) {
                std::string of_id = "[";
                signer.append_json_url_of_id(of_id, blob);
                EXPECT_EQ(of_id, "[" + want);
            }
        }
    }
}

// The public forms read the server's clock: a steered date moves what they sign and
// what they accept.
TEST_F(SignedUrl, ThePublicFormsReadTheServersDate) {
    auto clock = zerva::testing::ManualClock::create();
    clock->set_wall(core::Clock::WallTime(std::chrono::seconds(kNow)));
    // The new server holds the steered clock, and both signing and checking reach it through
    // `server_`. From here on the time moves only when the test advances it.
    make_server("", clock);
    auto c = call("GET", "/api/v1/w/local/repos/r/manifest", route(RouteKind::Manifest, "r"));
    const std::string url = sign_object_url(*server_, *c->ctx, repo_, blob_);
    EXPECT_EQ(url, sign_object_url_at(*server_, *c->ctx, repo_, blob_, kNow));
    EXPECT_EQ(std::string(ObjectUrlSigner(*server_, *c->ctx, repo_).url(blob_)), url);
    EXPECT_TRUE(verify_object_url(*server_, *follow(url)->ctx));
    clock->advance(std::chrono::seconds(600)); // the expires second itself
    EXPECT_TRUE(verify_object_url(*server_, *follow(url)->ctx));
    // Now 1700000601 against an expires of 1700000600: the first second at which the URL is
    // refused.
    clock->advance(std::chrono::seconds(1));
    EXPECT_FALSE(verify_object_url(*server_, *follow(url)->ctx));
}

TEST_F(SignedUrl, AlteredUrlsFail) {
    const std::string url = url_for(kNow);
    // The signature is the last thing in the URL: 32 bytes written as 64 hex digits.
    const std::string sig = url.substr(url.size() - 64);
    std::string flipped = url;
    // Picks a digit that surely differs from the one there: '0' turns into '1', anything else into
    // '0'.
    flipped.back() = flipped.back() == '0' ? '1' : '0';
    const std::string other_blob = core::sha256_hex("other");

    EXPECT_FALSE(verify(flipped, kNow)) << "one character of sig";
    EXPECT_FALSE(verify(url.substr(0, url.size() - 64) + upper(sig), kNow)) << "upper-case sig";
    EXPECT_FALSE(verify(url.substr(0, url.size() - 1), kNow)) << "sig one short";
    EXPECT_FALSE(verify(url + "0", kNow)) << "sig one long";
    EXPECT_FALSE(verify(url.substr(0, url.find("&sig=")), kNow)) << "no sig";
    EXPECT_FALSE(verify(url.substr(0, url.find("&sig=")) + "&sig=", kNow)) << "empty sig";
    // Here and in the next two checks the URL text is untouched and only the route differs. They
    // fail because the signature is worked out again from the route's workspace, repo and blob.
    EXPECT_FALSE(verify(url, kNow, "GET", "other")) << "workspace";
    EXPECT_FALSE(verify(url, kNow, "GET", "local", "r2")) << "repo";
    EXPECT_FALSE(verify(url, kNow, "GET", "local", "r", other_blob)) << "blob";
    EXPECT_FALSE(verify(url, kNow, "HEAD")) << "HEAD never passes by signature";
    EXPECT_FALSE(verify(url, kNow, "POST")) << "POST";

    // Only the objects route carries a blob id; other read routes never pass.
    auto tree = call("GET", "/api/v1/w/local/repos/r/tree?" + url.substr(url.find('?') + 1),
                     route(RouteKind::Tree, "r"), "", std::nullopt);
    EXPECT_FALSE(verify_object_url_at(*server_, *tree->ctx, kNow));

    // Another key (another shared token) signs differently.
    auto other = server_;
    HostedServerConfig cfg;
    cfg.shared_token = "another";
    cfg.store = store_;
    cfg.logger = log_.logger();
    auto s = HostedServer::create(std::move(cfg));
    ASSERT_TRUE(s);
    server_ = *s;
    EXPECT_FALSE(verify(url, kNow));
    server_ = other;
    // The same URL passes again under the first server, so the refusal just before came from the
    // key and not from the URL.
    EXPECT_TRUE(verify(url, kNow));
}

// `expires` must be the decimal text that was signed; each case's sig is the right one
// for the text named as signed, so only the expires rule can refuse it.
TEST_F(SignedUrl, ExpiresRules) {
    const std::string when = std::to_string(kNow + 600);
    struct Case {
        const char* name;
        std::string in_query; // as it stands in the query
        std::string signed_text;
        bool ok;
    };
    // A plus sign must be sent as %2B, as a bare "+" in a query reads as a blank. The cases signed
    // without their plus or zero would pass if the text were turned into a number and written back
    // before signing. -5 and the smallest int64 are proper numbers but long past.
    // 9223372036854775807 still fits and passes; one more does not fit and is refused, not wrapped
    // into a negative.
    const std::vector<Case> cases = {
        {"canonical", when, when, true},
        {"leading +, signed without", "%2B" + when, when, false},
        {"leading zero, signed without", "0" + when, when, false},
        {"+ as a query blank", "+" + when, when, false},
        {"negative (long past)", "-5", "-5", false},
        {"empty", "", "", false},
        {"lone +", "%2B", "+", false},
        {"lone -", "-", "-", false},
        {"letters", when + "x", when + "x", false},
        {"blank inside", "1%20700000600", "1 700000600", false},
        {"largest int64", "9223372036854775807", "9223372036854775807", true},
        {"largest int64 plus one", "9223372036854775808", "9223372036854775808", false},
        {"far beyond int64", "99999999999999999999999", "99999999999999999999999", false},
        {"smallest int64", "-9223372036854775808", "-9223372036854775808", false},
        {"below int64", "-9223372036854775809", "-9223372036854775809", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(verify(url_with(c.in_query, c.signed_text), kNow), c.ok);
    }
}

// --- The objects route --------------------------------------------------------------

class ObjectsApi : public ApiTest {
protected:
    // The id is given twice, in the path and in the route, because no router runs here to take it
    // from the path. The call is made as owner(), so no signature is involved.
    std::unique_ptr<Call> get(const store::Repo& repo, const std::string& sha,
                              std::vector<std::pair<std::string, std::string>> headers = {}) {
        return call("GET", "/api/v1/w/local/repos/" + repo.name + "/objects/" + sha,
                    route(RouteKind::Object, repo.name, "", sha), "", owner(), std::move(headers));
    }
    Answer fetch(const store::Repo& repo, const std::string& sha,
                 std::vector<std::pair<std::string, std::string>> headers = {}) {
        // The call must outlive the answer: the handler works on its context while the body is
        // read.
        auto c = get(repo, sha, std::move(headers));
        return answer(api_get_object(*c->ctx, repo), *c->ctx);
    }
    // Turns the headers into an ordered list, so that comparing it also catches an extra header or
    // a changed order, not just a wrong value.
    static std::vector<std::pair<std::string, std::string>> fields(const core::http::Headers& h) {
        std::vector<std::pair<std::string, std::string>> out;
        for (const auto& f : h) out.emplace_back(f.name, f.value);
        return out;
    }
    // A repo "r" whose one file is 10000 bytes: the repo, the bytes, their id and the
    // object's file.
    struct StoredFile {
        store::Repo repo;
        std::string content, sha, path;
    };
    StoredFile stored_file() {
        auto repo = make_repo("r");
        // With pieces of at most 4096 bytes, as the large object test demands, 10000 bytes take at
        // least three reads, so a failure can come after some bytes are already out.
        std::string content(10000, 'z');
        commit_files(repo, {{"z.txt", content}});
        std::string sha = core::sha256_hex(content);
        std::string path = objects::disk_object_path(disk_->root(), sha);
        // The path is worked out from `sha` above, before `sha` is moved from here.
        return {std::move(repo), std::move(content), std::move(sha), std::move(path)};
    }
    // The log holds exactly one line, the read failure of the object `sha` of repo "r".
    void expect_one_read_failure(const std::string& sha) {
        auto lines = log_.lines();
        // ASSERT leaves this helper at once, so `lines[0]` is never read from an empty log. The
        // caller's test goes on.
        ASSERT_EQ(lines.size(), 1u) << log_.text();
        // The text looked for stops right after the opening quote of "err", so level, message,
        // repo and id are fixed while the wording of the error is free.
        EXPECT_NE(lines[0].find(R"("level":"WARN","msg":"object read failed","repo":"r","sha256":")" + sha +
                                R"(","err":")"),
                  std::string::npos)
            << lines[0];
    }
    static std::vector<std::pair<std::string, std::string>> object_headers(const std::string& sha, size_t size) {
        // An id stands for its bytes and nothing else, so the answer may be kept for a year
        // (31536000 seconds) and the id itself serves as the ETag. The order here is the order the
        // test expects.
        return {{"Content-Type", "application/octet-stream"},
                {"Content-Length", std::to_string(size)},
                {"Cache-Control", "private, max-age=31536000, immutable"},
                {"ETag", "\"" + sha + "\""}};
    }
};

TEST_F(ObjectsApi, StreamsObjectsOfTheRepo) {
    auto repo = make_repo("r");
    auto cs = commit_files(repo, {{"a.txt", "hello\n"}, {"empty", ""}});
    // A commit's tree is an object like any other, so its id can be fetched too. The bytes
    // expected are read straight from its file on disk.
    const std::string tree = zerva::testing::read_file(objects::disk_object_path(disk_->root(), cs.tree));
    struct Case {
        const char* name;
        std::string sha;
        std::string bytes;
        std::vector<std::pair<std::string, std::string>> request_headers;
    };
    const std::vector<Case> cases = {
        {"blob", core::sha256_hex("hello\n"), "hello\n", {}},
        {"empty blob", core::sha256_hex(""), "", {}},
        {"tree manifest", cs.tree, tree, {}},
        // No conditional requests: the full answer every time.
        {"if-none-match", core::sha256_hex("hello\n"), "hello\n", {{"If-None-Match", "\"" + core::sha256_hex("hello\n") + "\""}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto a = fetch(repo, c.sha, c.request_headers);
        EXPECT_EQ(a.status, 200u);
        EXPECT_EQ(fields(a.headers), object_headers(c.sha, c.bytes.size()));
        EXPECT_EQ(a.body, c.bytes);
    }
    EXPECT_EQ(log_.text(), "");
}

TEST_F(ObjectsApi, LargeObjectArrivesWholeInSmallPieces) {
    auto repo = make_repo("r");
    std::string big;
    // 3 MiB is exactly 768 pieces of 4096 bytes, and the 17 bytes more force a short last piece.
    big.reserve(3 * 1024 * 1024 + 17);
    uint32_t x = 12345;
    while (big.size() < 3 * 1024 * 1024 + 17) {
        // A fixed start value gives the same bytes on each run, and unsigned arithmetic wraps by
        // definition. The top byte is used because the low bits of such a generator repeat after a
        // few steps.
        x = x * 1103515245 + 12345;
        big.push_back(static_cast<char>(x >> 24));
    }
    commit_files(repo, {{"big.bin", big}});
    const std::string sha = core::sha256_hex(big);

    auto c = get(repo, sha);
    auto r = run(api_get_object(*c->ctx, repo));
    ASSERT_TRUE(r) << r.error().text();
    ASSERT_TRUE(r->stream);
    // The bytes come through the stream alone. Content-Length is known before the first of them is
    // read.
    EXPECT_TRUE(r->body.empty());
    EXPECT_EQ(r->headers.get("content-length"), std::to_string(big.size()));
    // Reads a body to its end: an error stops it, an empty piece means the end. It also notes the
    // largest piece, which shows how much is held in memory at a time.
    auto read_all = [](core::http::BodySource& src) -> core::Task<core::Result<std::pair<std::string, size_t>>> {
        std::string out;
        size_t largest = 0;
        for (;;) {
            auto piece = co_await src.next();
            if (!piece) co_return std::unexpected(piece.error());
            if (piece->empty()) break;
            largest = std::max(largest, piece->size());
            out.append(*piece);
        }
        // Ended bodies stay ended.
        auto again = co_await src.next();
        if (!again || !again->empty()) co_return core::fail("read after the end gave bytes");
        co_return std::pair{std::move(out), largest};
    };
    auto got = run(read_all(*r->stream));
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(got->first.size(), big.size());
    // Compared inside EXPECT_TRUE, so a mismatch does not print two strings of 3 MiB each.
    EXPECT_TRUE(got->first == big);
    EXPECT_LE(got->second, 4096u);
}

TEST_F(ObjectsApi, RefusalsNameTheId) {
    auto repo = make_repo("r");
    auto other = make_repo("other");
    commit_files(repo, {{"a.txt", "mine\n"}});
    commit_files(other, {{"b.txt", "theirs\n"}});
    const std::string mine = core::sha256_hex("mine\n");
    const std::string theirs = core::sha256_hex("theirs\n");
    // Puts the object in the store without a commit, so no repo lists it.
    const std::string stored_only = put_blob("stored only\n");
    struct Case {
        const char* name;
        std::string sha;
        unsigned status;
        std::string body;
    };
    // The three 404 cases read alike, so the answer does not tell whether the object exists
    // elsewhere. An upper-case id is refused, not folded to lower case, and the short one has 63
    // digits.
    const std::vector<Case> cases = {
        {"unknown", core::sha256_hex("nothing"), 404,
         R"({"error":"not_found","message":"no object )" + core::sha256_hex("nothing") + R"( in r"})"},
        {"another repo's", theirs, 404, R"({"error":"not_found","message":"no object )" + theirs + R"( in r"})"},
        {"in the store, not listed", stored_only, 404,
         R"({"error":"not_found","message":"no object )" + stored_only + R"( in r"})"},
        {"upper case", upper(mine), 400, R"({"error":"bad_request","message":")" + upper(mine) + R"( is not a sha256"})"},
        {"short", mine.substr(1), 400, R"({"error":"bad_request","message":")" + mine.substr(1) + R"( is not a sha256"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto a = fetch(repo, c.sha);
        EXPECT_EQ(a.status, c.status);
        EXPECT_EQ(a.body, c.body + "\n");
        // Refusals must not be cached: an id unknown now may be listed after the next commit,
        // unlike the bytes of a 200, which never change.
        EXPECT_EQ(a.headers.get("cache-control"), "no-store");
    }
    EXPECT_EQ(log_.text(), "") << "refusals are not logged";
}

// A row the store has no object for is the server's own failure, not a 404.
TEST_F(ObjectsApi, ListedButMissingFromTheStoreIsInternal) {
    auto repo = make_repo("r");
    commit_files(repo, {{"a.txt", "gone\n"}});
    const std::string sha = core::sha256_hex("gone\n");
    // Removes the file behind the store's back while the repo's row stays, so the lookup succeeds
    // and opening the object fails.
    ASSERT_EQ(::unlink(objects::disk_object_path(disk_->root(), sha).c_str()), 0);
    auto a = fetch(repo, sha);
    EXPECT_EQ(a.status, 500u);
    // A missing object is noticed before the head is sent, so the client still gets a proper 500.
    // It is told nothing more; the failure goes to the log.
    EXPECT_EQ(a.body, "{\"error\":\"internal\",\"message\":\"internal error\"}\n");
    EXPECT_NE(log_.text().find("\"msg\":\"request failed\""), std::string::npos) << log_.text();
}

// Bytes that no longer match their id fail at the end of the read: the answer is cut
// short and the failure logged once.
TEST_F(ObjectsApi, ReadFailureCutsTheAnswerAndLogs) {
    auto [repo, content, sha, path] = stored_file();
    ::chmod(path.c_str(), 0644);
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        // Same length as before, so the size still agrees and only the hash of the bytes can give
        // the change away.
        out << std::string(10000, 'y');
    }

    auto c = get(repo, sha);
    auto r = run(api_get_object(*c->ctx, repo));
    // The handler itself succeeds: the damage shows only while the stream is read, when the status
    // has already been decided.
    ASSERT_TRUE(r) << r.error().text();
    // Gives the bytes read and whether the body was empty when asked again after an error. A body
    // that ends without an error gives false, so damage that passes unnoticed fails the test.
    auto read_all = [](core::http::BodySource& src) -> core::Task<std::pair<size_t, bool>> {
        size_t n = 0;
        for (;;) {
            auto piece = co_await src.next();
            if (!piece) break;
            if (piece->empty()) co_return std::pair{n, false};
            n += piece->size();
        }
        // After the failure the body has ended.
        auto again = co_await src.next();
        co_return std::pair{n, again && again->empty()};
    };
    auto [bytes, ended_after_failure] = run(read_all(*r->stream));
    EXPECT_TRUE(ended_after_failure);
    // How much comes out before the error is left open here. The connection test below is stricter
    // and wants less than the whole.
    EXPECT_LE(bytes, content.size());
    expect_one_read_failure(sha);
}

// One GET through a real connection of the hosted server on loopback: everything the
// client receives (head and body) until the server closes the connection.
core::Task<std::string> get_over_loopback(std::shared_ptr<const HostedServer> server, std::string target) {
    namespace asio = boost::asio;
    using asio::ip::tcp;
    auto ex = co_await asio::this_coro::executor;
    // Port 0 lets the system choose a free port, which the client then reads from
    // local_endpoint().
    tcp::acceptor acceptor(ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    tcp::socket client(ex);
    // Connecting before accepting works in a single coroutine because the listening socket queues
    // the connection by itself.
    co_await client.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
    auto conn = co_await acceptor.async_accept(asio::use_awaitable);
    // The server side runs on the same executor and gets its turn whenever this coroutine waits.
    // It is detached, so its end is seen only as the closed connection.
    asio::co_spawn(ex, core::http::serve_connection(std::move(conn), build_hosted_router(std::move(server))),
                   asio::detached);
    // "Connection: close" is what ends the read loop below; on a kept-alive connection the client
    // would go on waiting for more.
    const std::string request = "GET " + target +
                                " HTTP/1.1\r\nHost: zerva.test\r\nAuthorization: Bearer s3cret\r\n"
                                "Connection: close\r\n\r\n";
    co_await asio::async_write(client, asio::buffer(request), asio::use_awaitable);
    std::string got;
    char buf[4096];
    for (;;) {
        // as_tuple returns the error instead of throwing it. The expected end of file arrives this
        // way, and bytes are appended before the error is looked at so that none are lost.
        auto [ec, n] = co_await client.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
        got.append(buf, n);
        if (ec) break;
    }
    co_return got;
}

// The connection stops asking for the body once Content-Length bytes are out, so the
// check at the end of the object must come before the last of them: a damaged object
// is cut short on the wire, not sent whole.
TEST_F(ObjectsApi, DamagedObjectIsCutShortOnTheWire) {
    auto [repo, content, sha, path] = stored_file();

    struct Case {
        const char* name;
        bool damage;
    };
    // The intact case must run first, since the damage to the file is not undone.
    for (const Case c : {Case{"intact", false}, Case{"one bit flipped", true}}) {
        SCOPED_TRACE(c.name);
        if (c.damage) {
            std::string bytes = zerva::testing::read_file(path);
            // Flips the lowest bit of the byte at 5000, turning 'z' into '{'. The length stays
            // 10000.
            bytes[bytes.size() / 2] ^= 0x01;
            ::chmod(path.c_str(), 0644);
            zerva::testing::write_file(path, bytes);
        }
        // Each case counts log lines from zero; expect_one_read_failure wants exactly one.
        log_.clear();
        const std::string got = run(get_over_loopback(server_, "/api/v1/w/local/repos/r/objects/" + sha));
        const auto end_of_head = got.find("\r\n\r\n");
        ASSERT_NE(end_of_head, std::string::npos) << got;
        const std::string head = got.substr(0, end_of_head);
        const std::string body = got.substr(end_of_head + 4);
        // Also holds for the damaged object: the head with 200 and the full length is out before
        // the damage is found.
        EXPECT_TRUE(head.starts_with("HTTP/1.1 200")) << head;
        EXPECT_NE(head.find("content-length: 10000"), std::string::npos) << head;
        if (!c.damage) {
            EXPECT_TRUE(body == content);
            EXPECT_EQ(log_.text(), "");
            continue;
        }
        // Fewer bytes than the 10000 promised, so the client can tell that the answer is
        // incomplete.
        EXPECT_LT(body.size(), content.size());
        expect_one_read_failure(sha);
    }
}

// Through the request entry the repo and the object's row come from one lookup; the
// answers are those of the two lookups apart, a missing repo first.
TEST_F(ObjectsApi, ThroughTheServerTheRepoAndItsObjectAreLookedUpTogether) {
    auto repo = make_repo("r");
    auto other = make_repo("other");
    commit_files(repo, {{"a.txt", "mine\n"}});
    commit_files(other, {{"b.txt", "theirs\n"}});
    const std::string mine = core::sha256_hex("mine\n"), theirs = core::sha256_hex("theirs\n");
    struct Case {
        const char* name;
        std::string target, status_line, body;
    };
    const std::string base = "/api/v1/w/local/repos/";
    // With both a missing repo and a bad id, the repo is named first. The id beginning %C3%28
    // would decode to bytes that are not valid UTF-8, and the message shows it still
    // percent-encoded.
    const std::vector<Case> cases = {
        {"listed", base + "r/objects/" + mine, "HTTP/1.1 200", "mine\n"},
        {"another repo's", base + "r/objects/" + theirs, "HTTP/1.1 404",
         R"({"error":"not_found","message":"no object )" + theirs + " in r\"}\n"},
        {"no such repo", base + "nope/objects/" + mine, "HTTP/1.1 404",
         R"({"error":"not_found","message":"no repo nope"})" "\n"},
        {"no such repo, bad id", base + "nope/objects/xyz", "HTTP/1.1 404",
         R"({"error":"not_found","message":"no repo nope"})" "\n"},
        {"bad id", base + "r/objects/%C3%28" + mine.substr(4), "HTTP/1.1 400",
         R"({"error":"bad_request","message":"%C3%28)" + mine.substr(4) + R"( is not a sha256"})" "\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string got = run(get_over_loopback(server_, c.target));
        const auto end_of_head = got.find("\r\n\r\n");
        ASSERT_NE(end_of_head, std::string::npos) << got;
        EXPECT_TRUE(got.starts_with(c.status_line)) << got;
        // Status line and body are both compared, so a joined lookup that mixed up the two kinds
        // of 404 would show here.
        EXPECT_EQ(got.substr(end_of_head + 4), c.body);
    }
    EXPECT_EQ(log_.text(), "");
}

// Downloads looked up at once share statements, and each still gets the answer its own
// lookup alone gives: another repo's object is not listed, a missing repo is none.
TEST_F(ObjectsApi, LookupsAskedTogetherAreAnsweredEachAsAlone) {
    using namespace boost::asio::experimental::awaitable_operators;
    auto repo = make_repo("r");
    auto other = make_repo("other");
    commit_files(repo, {{"a.txt", "mine\n"}});
    commit_files(other, {{"b.txt", "theirs\n"}});
    const std::string mine = core::sha256_hex("mine\n"), theirs = core::sha256_hex("theirs\n");
    const std::string ws = "local", r = "r", o = "other", nope = "nope";
    auto lookups = std::make_shared<ObjectLookups>(server_->store);

    auto together = [&]() -> core::Task<std::vector<core::RepoResult<std::optional<store::RepoObject>>>> {
        // The && operator starts all four lookups before waiting for them, which gives them the
        // chance to share a statement, and returns their results in the order written.
        auto [a, b, c, d] = co_await (lookups->find(ws, r, mine) && lookups->find(ws, r, theirs) &&
                                      lookups->find(ws, nope, mine) && lookups->find(ws, o, theirs));
        std::vector<core::RepoResult<std::optional<store::RepoObject>>> out;
        for (auto* x : {&a, &b, &c, &d}) out.push_back(std::move(*x));
        co_return out;
    };
    const auto got = run(together());
    // Fewer than four statements for four lookups means at least two shared one. The exact number
    // is left open.
    EXPECT_LT(lookups->statements(), 4u);
    struct Want {
        std::optional<int64_t> repo_id, size;
    };
    // An empty repo_id means the repo does not exist; a repo with no size means it exists but does
    // not list the object. The sizes are those of "mine\n" (5) and "theirs\n" (7).
    const Want want[] = {{repo.id, 5}, {repo.id, std::nullopt}, {std::nullopt, std::nullopt}, {other.id, 7}};
    ASSERT_EQ(got.size(), std::size(want));
    for (size_t i = 0; i < got.size(); ++i) {
        SCOPED_TRACE(i);
        // A missing repo or object is still a successful lookup. Only a failing store gives an
        // error, as the end of this test shows.
        ASSERT_TRUE(got[i]) << got[i].error().text();
        ASSERT_EQ(got[i]->has_value(), want[i].repo_id.has_value());
        if (!want[i].repo_id) continue;
        EXPECT_EQ((*got[i])->repo.id, *want[i].repo_id);
        EXPECT_EQ((*got[i])->size, want[i].size);
    }

    // One asked for alone later goes by itself, and a store that fails fails it.
    const size_t before = lookups->statements();
    auto alone = run(lookups->find(ws, r, mine));
    ASSERT_TRUE(alone && *alone);
    EXPECT_EQ((*alone)->size, 5);
    // With nothing to share it with, a single lookup costs exactly one statement.
    EXPECT_EQ(lookups->statements(), before + 1);
    // Must come last, as lookups on this store fail from here on. The failure has to come back as
    // an internal error, not as an object that is merely not listed.
    server_->store->close();
    auto closed = run(lookups->find(ws, r, mine));
    ASSERT_FALSE(closed);
    EXPECT_TRUE(closed.error().as_internal());
}

} // namespace
} // namespace zerva::hosted::testing
