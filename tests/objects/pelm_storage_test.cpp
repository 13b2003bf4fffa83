// Pelm storage against the pelm-web stand-in: its storage endpoint checks every request's
// signature, and its presigned URLs lead to the stand-in's own bucket, which checks the
// signature and expiry it issued.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "core/http_client.hpp"
#include "core/sha256.hpp"
#include "objects/blob_uploader.hpp"
#include "objects/pelm_storage.hpp"
#include "tests/objects/support.hpp"
#include "tests/support/loopback.hpp"
#include "tests/support/deep_json.hpp"
#include "tests/support/pelm_web.hpp"

namespace zerva::objects::test {
namespace {

using namespace std::chrono_literals;
using testing::PelmAnswer;
using testing::PelmWebStandIn;
using testing::kPelmStoragePath;

constexpr std::string_view kSecret = "storage-secret-1";
const std::string kWs = "ws-1";

// The order of the members matters: bytes is initialised before id, and id is hashed from the
// member because the parameter has already been moved from.
struct Blob {
    std::string bytes;
    std::string id;
    explicit Blob(std::string b) : bytes(std::move(b)), id(core::sha256_hex(bytes)) {}
};

// How many objects a storage request asks about.
long objects_in(const std::string& body) { return static_cast<long>(std::count(body.begin(), body.end(), '{')) - 1; }

// Each item gets its own shared copy of the bytes, so the list stays usable when the blobs were
// temporaries, as in items_of({Blob("same"), ...}).
std::vector<BatchItem> items_of(const std::vector<Blob>& blobs) {
    std::vector<BatchItem> items;
    for (const auto& b : blobs) items.push_back({b.id, std::make_shared<const std::string>(b.bytes)});
    return items;
}

class PelmStorageTest : public ::testing::Test {
protected:
    void SetUp() override {
        web_.enable_storage(std::string(kSecret));
        // The store takes the fixture's manual clock, which lets tests age cached keys and end
        // retry pauses without real waiting.
        auto s = PelmStorage::create(web_.origin(), std::string(kSecret), nullptr, clock_);
        ASSERT_TRUE(s) << s.error().text();
        store_ = *s;
    }

    // Counts requests to the storage endpoint only. Transfers to and from the bucket are counted
    // separately by bucket_requests.
    std::size_t calls() const { return web_.requests(kPelmStoragePath); }

    // Runs an operation of the store, ending each of its pauses between bucket attempts
    // at once (noted in waits_).
    template <class F>
    auto steered(F make) {
        return run_steered(*clock_, waits_, std::move(make));
    }
    // A max_size of 0 sets no limit of the caller's own; the store's cap still applies. The reader
    // and the captured references stay valid because steered returns only once the operation has
    // its result.
    ObjectResult<> put(const Blob& b, int64_t max_size = 0) {
        BytesReader body(b.bytes);
        return steered([&] { return store_->put(kWs, b.id, body, max_size); });
    }
    // Reads the object to its end: its bytes, or the error of get or of the reading.
    ObjectResult<std::string> read(const std::string& id) {
        // This lambda is itself a coroutine, so its captures live in the lambda object and not in
        // the coroutine's frame. The object must therefore outlast the task it returns.
        return steered([&]() -> Task<ObjectResult<std::string>> { co_return co_await read_object(*store_, kWs, id); });
    }

    // Declared first and so destroyed last: the store is gone before the server it talks to.
    PelmWebStandIn web_;
    std::shared_ptr<testing::ManualClock> clock_ = testing::ManualClock::create();
    // Pauses add up over all steered operations of a test, so a test that checks them a second
    // time clears the list first.
    std::vector<core::Clock::Duration> waits_;
    std::shared_ptr<PelmStorage> store_;
};

TEST(PelmStorageSetup, OriginsAndSecret) {
    // One field holds either expected result: for an accepted origin the form that is kept,
    // otherwise the full error text.
    struct Case {
        std::string origin;
        std::string want; // origin kept, or the error text
        bool ok;
    };
    const std::string not_origin = " is not an origin like https://pelm.dev";
    const Case cases[] = {
        {"https://host", "https://host", true},
        {"https://host/", "https://host", true},
        {"https://host//", "https://host", true},
        {"https://host:8443", "https://host:8443", true},
        {"HTTPS://Host.Example", "HTTPS://Host.Example", true},
        {"http://localhost:3000", "http://localhost:3000", true},
        {"http://127.0.0.1", "http://127.0.0.1", true},
        {"http://[::1]:8080", "http://[::1]:8080", true},
        {"http://host.example", "objects: pelm storage: \"http://host.example\" must be https (http only on this computer)", false},
        {"http://LOCALHOST/", "http://LOCALHOST", true},
        {"https://host/app", "objects: pelm storage: \"https://host/app\"" + not_origin, false},
        {"https://host?x", "objects: pelm storage: \"https://host?x\"" + not_origin, false},
        {"https://host#x", "objects: pelm storage: \"https://host#x\"" + not_origin, false},
        {"https://user@host", "objects: pelm storage: \"https://user@host\"" + not_origin, false},
        {"ftp://host", "objects: pelm storage: \"ftp://host\"" + not_origin, false},
        {"", "objects: pelm storage: \"\"" + not_origin, false},
        {"///", "objects: pelm storage: \"///\"" + not_origin, false},
        // Sent as written, so only the plain form is taken.
        {"https:host", "objects: pelm storage: \"https:host\"" + not_origin, false},
        {"https:///host", "objects: pelm storage: \"https:///host\"" + not_origin, false},
        {"https://host\\", "objects: pelm storage: \"https://host\\\\\"" + not_origin, false},
        {"https://[::1", "objects: pelm storage: \"https://[::1\"" + not_origin, false},
        {"https://host:99999", "objects: pelm storage: \"https://host:99999\"" + not_origin, false},
    };
    for (const auto& c : cases) {
        auto s = PelmStorage::create(c.origin, "secret");
        if (c.ok) {
            ASSERT_TRUE(s) << c.origin << ": " << s.error().text();
            EXPECT_EQ((*s)->origin(), c.want);
            // The endpoint is the kept origin with a fixed path appended, so a slash left at the
            // end would be doubled here.
            EXPECT_EQ((*s)->endpoint(), c.want + "/api/internal/zerva/storage");
            EXPECT_EQ((*s)->describe(), "pelm storage at " + c.want);
        } else {
            ASSERT_FALSE(s) << c.origin;
            EXPECT_TRUE(s.error().is(ObjectError::Kind::Other));
            EXPECT_EQ(s.error().text(), c.want);
        }
    }
    // An empty secret is refused when the store is created, before any request could be signed
    // with it.
    auto empty = PelmStorage::create("https://host", "");
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().text(), "objects: pelm storage: the storage secret is empty");
    // The origin is looked at before the secret.
    auto both = PelmStorage::create("https://host/x", "");
    ASSERT_FALSE(both);
    EXPECT_NE(both.error().text().find("is not an origin"), std::string::npos);
}

TEST(PelmStorageSetup, HostAndBucketUrlRules) {
    // The whole 127.x.x.x range counts as loopback, as do ::1 with or without brackets and an IPv4
    // loopback address mapped into IPv6.
    for (std::string_view h : {"localhost", "127.0.0.1", "127.9.8.7", "::1", "[::1]", "::ffff:127.0.0.1"})
        EXPECT_TRUE(core::http::is_loopback_host(h)) << h;
    for (std::string_view h : {"", "LOCALHOST", "localhost.", "10.0.0.1", "128.0.0.1", "::2", "[::ffff:10.0.0.1]", "host"})
        EXPECT_FALSE(core::http::is_loopback_host(h)) << h;
    for (std::string_view u : {"https://bucket.example/k?sig=1", "http://127.0.0.1:9000/k", "http://[::1]/k",
                               "http://localhost/k"})
        EXPECT_TRUE(is_bucket_url_allowed(u)) << u;
    for (std::string_view u : {"", "http://bucket.example/k", "ftp://127.0.0.1/k", "bucket/k", "https:///k"})
        EXPECT_FALSE(is_bucket_url_allowed(u)) << u;
}

TEST(PelmStorageSetup, RequestTextAndSignature) {
    const std::string id(64, 'a');
    // The size is optional. Without one the field is left out of the request altogether, not sent
    // as null.
    const OpRequest ops[] = {{"put", id, 5}, {"get", id, std::nullopt}};
    EXPECT_EQ(storage_request_body("w\"1\n", ops),
              "{\"project_id\":\"w\\\"1\\n\",\"objects\":[{\"op\":\"put\",\"sha256\":\"" + id +
                  "\",\"size\":5},{\"op\":\"get\",\"sha256\":\"" + id + "\"}]}");
    // Checked against an independent HMAC-SHA-256, one with a key longer than the block.
    const std::string body = "{\"project_id\":\"w1\",\"objects\":[]}";
    EXPECT_EQ(storage_signature("k3y", 1700000000, body),
              "sha256=21786ee07acfbe0207177daafcf7414a158666b346b0a4bbee8a48c58da4e05c");
    // A 100-byte key is longer than SHA-256's 64-byte block, so HMAC hashes it down first. The
    // short key above does not reach that step.
    EXPECT_EQ(storage_signature(std::string(100, 's'), 1700000000, body),
              "sha256=930cb35a3076f7edce460b637821a430a9f404c767624d059c3eb17d4307da45");
    // The signature covers the exact bytes of the body, so even a trailing space changes it. The
    // body must be sent just as it was signed.
    EXPECT_NE(storage_signature("k3y", 1700000000, body + " "), storage_signature("k3y", 1700000000, body));
}

TEST_F(PelmStorageTest, PutThenReadBackThroughTheBucket) {
    Blob b("hello pelm\n");
    ASSERT_TRUE(put(b));
    EXPECT_EQ(web_.bucket_bytes(kWs, b.id), b.bytes);
    EXPECT_EQ(web_.bucket_requests("PUT"), 1u);
    // One request with the size of the content, 11 bytes counting the newline, is all that an
    // upload costs at the endpoint.
    const std::string want_body = "{\"project_id\":\"ws-1\",\"objects\":[{\"op\":\"put\",\"sha256\":\"" + b.id +
                                  "\",\"size\":11}]}";
    EXPECT_EQ(web_.storage_bodies(), std::vector<std::string>{want_body});

    // The key cache answers exists and blob_keys without asking pelm-web.
    EXPECT_EQ(run([&] { return store_->exists(kWs, b.id); }).value_or(false), true);
    // One id whose key is cached, one that is no sha256 at all, and one well-formed id that is not
    // stored.
    const std::vector<std::string> ids = {b.id, "nope", std::string(64, 'c')};
    // The span covers just the first id, so the put's cached key is enough to answer it.
    auto keys = run([&] { return store_->blob_keys(kWs, std::span<const std::string>(ids.data(), 1)); });
    ASSERT_TRUE(keys);
    EXPECT_EQ(*keys, (std::vector<std::optional<std::string>>{PelmWebStandIn::blob_key(kWs, b.id)}));
    EXPECT_EQ(calls(), 1u);
    // Unknown ids are asked once, with "head"; an invalid one is not asked.
    auto more = run([&] { return store_->blob_keys(kWs, ids); });
    ASSERT_TRUE(more);
    // Results line up with the ids given. An invalid id and one that is not stored both give
    // nullopt, so the caller cannot tell them apart here.
    EXPECT_EQ(*more, (std::vector<std::optional<std::string>>{PelmWebStandIn::blob_key(kWs, b.id), std::nullopt,
                                                              std::nullopt}));
    EXPECT_EQ(calls(), 2u);
    EXPECT_NE(web_.storage_bodies().back().find("{\"op\":\"head\",\"sha256\":\"" + std::string(64, 'c') + "\"}"),
              std::string::npos);

    // Putting the object left its key in the cache but no download URL, so this read makes the
    // third request.
    auto got = read(b.id);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, b.bytes);
    EXPECT_EQ(run([&] { return store_->size(kWs, b.id); }).value_or(-1), 11);
    EXPECT_EQ(calls(), 3u) << "size uses the answer the get cached";

    // Putting it again asks pelm-web, which answers that it exists: nothing is uploaded.
    ASSERT_TRUE(put(b));
    // The count is still that of the first put, although the second one succeeded as well.
    EXPECT_EQ(web_.bucket_requests("PUT"), 1u);
}

TEST_F(PelmStorageTest, KeysAreKeptForAnHourOfTheStoresClock) {
    Blob b("kept key");
    ASSERT_TRUE(put(b));
    const std::vector<std::string> ids = {b.id};
    using Keys = std::vector<std::optional<std::string>>;
    const Keys want = {PelmWebStandIn::blob_key(kWs, b.id)};
    // The date stays the stand-in's, which refuses requests stamped far from its own.
    auto wait = [&](core::Clock::Duration d) {
        // The advance ages the cached keys. The date is set afterwards so that it ends at the real
        // time, whatever the advance did to it.
        clock_->advance(d);
        clock_->set_wall(std::chrono::system_clock::now());
    };
    const std::size_t asked = calls();
    // 3599 seconds after the put, one second short of the limit.
    wait(1h - 1s);
    EXPECT_EQ(run([&] { return store_->exists(kWs, b.id); }).value_or(false), true);
    EXPECT_EQ(run([&] { return store_->blob_keys(kWs, ids); }).value_or(Keys{}), want);
    EXPECT_EQ(calls(), asked) << "an hour has not passed";

    // Now exactly 3600 seconds have passed. The limit itself counts as too old, so a key serves
    // only while its age is below an hour.
    wait(1s);
    EXPECT_EQ(run([&] { return store_->exists(kWs, b.id); }).value_or(false), true);
    EXPECT_EQ(calls(), asked + 1) << "the key is an hour old";
    // The request that exists has just made does not renew the key for blob_keys, which has to ask
    // for itself.
    EXPECT_EQ(run([&] { return store_->blob_keys(kWs, ids); }).value_or(Keys{}), want);
    EXPECT_EQ(calls(), asked + 2) << "neither serves the old key";
}

TEST_F(PelmStorageTest, InvalidAndMissingIds) {
    // The right length, but ids must be lower-case hex, so this one is invalid.
    const std::string upper(64, 'A');
    // The fallback is the opposite of the expected answer, so an error fails the check instead of
    // passing for false.
    EXPECT_EQ(run([&] { return store_->exists(kWs, upper); }).value_or(true), false);
    auto g = run([&] { return store_->get(kWs, upper); });
    ASSERT_FALSE(g);
    EXPECT_TRUE(g.error().is(ObjectError::Kind::NotFound));
    BytesReader body("x");
    // Reading treats an invalid id as an object that is not there, but storing under one is
    // reported as an error that quotes the id.
    auto p = run([&] { return store_->put(kWs, upper, body, 0); });
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().text(), "objects: bad id \"" + upper + "\"");
    EXPECT_EQ(calls(), 0u);

    // A missing object: exists asks with head; get and size find it not stored and keep
    // no answer, so every one asks again.
    const std::string missing(64, 'e');
    EXPECT_EQ(run([&] { return store_->exists(kWs, missing); }).value_or(true), false);
    for (int i = 0; i < 2; ++i) {
        auto r = run([&] { return store_->get(kWs, missing); });
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().is(ObjectError::Kind::NotFound));
    }
    auto s = run([&] { return store_->size(kWs, missing); });
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().is(ObjectError::Kind::NotFound));
    // One request from exists, two from the gets and one from size make four.
    EXPECT_EQ(calls(), 4u);
    // No download URL was handed out for the missing object, so the bucket was never contacted.
    EXPECT_EQ(web_.bucket_requests("GET"), 0u);
}

TEST_F(PelmStorageTest, PrepareGetsAsksOnceForManyReads) {
    std::vector<Blob> blobs;
    std::vector<std::string> ids;
    for (int i = 0; i < 5; ++i) {
        blobs.emplace_back("object " + std::to_string(i));
        // Placed straight into the bucket, past the store, so that none of its caches knows the
        // object yet.
        web_.bucket_put(kWs, blobs.back().id, blobs.back().bytes);
        ids.push_back(blobs.back().id);
    }
    ids.push_back(ids[0]);              // repeated
    ids.push_back("not an id");         // skipped
    ids.push_back(std::string(64, 'd')); // not stored: no entry
    // The call succeeds even though one id is invalid and another is not stored. The later read of
    // such an object is what reports it.
    ASSERT_TRUE(run([&] { return store_->prepare_gets(kWs, ids); }));
    EXPECT_EQ(calls(), 1u);
    // Eight ids are listed. Dropping the repeat and the invalid one leaves six to ask about: the
    // five stored objects and the missing one.
    EXPECT_EQ(objects_in(web_.storage_bodies()[0]), 6);
    for (const auto& b : blobs) {
        auto got = read(b.id);
        ASSERT_TRUE(got) << got.error().text();
        EXPECT_EQ(*got, b.bytes);
    }
    // All five reads used the download URLs from the one prepared answer.
    EXPECT_EQ(calls(), 1u);
    // Cached answers are not asked for again.
    ASSERT_TRUE(run([&] { return store_->prepare_gets(kWs, std::span<const std::string>(ids.data(), 5)); }));
    // The span stops after the five stored ids, because the missing one has no cached answer to
    // serve.
    EXPECT_EQ(calls(), 1u);
}

TEST_F(PelmStorageTest, AnswerCacheKeepsOnlyUrlsGoodForAMinute) {
    Blob b("short-lived");
    const std::vector<std::string> ids = {b.id};
    web_.bucket_put(kWs, b.id, b.bytes);
    // 30 s left: never served from the cache.
    web_.set_url_life(std::chrono::seconds(30));
    // This is the first request. The read after it makes the second, since the prepared URL has
    // less than a minute left.
    ASSERT_TRUE(run([&] { return store_->prepare_gets(kWs, ids); }));
    ASSERT_TRUE(read(b.id));
    EXPECT_EQ(calls(), 2u);
    // No expiry given: taken as two minutes, so the cache serves it.
    web_.set_url_life(std::chrono::seconds(900), false);
    ASSERT_TRUE(run([&] { return store_->prepare_gets(kWs, ids); }));
    ASSERT_TRUE(read(b.id));
    // One more request than before: it came from prepare_gets, and the read then used the cached
    // URL.
    EXPECT_EQ(calls(), 3u);
}

TEST_F(PelmStorageTest, AFullAnswerCacheStartsOver) {
    // 10,000 answers, all good for long: the next insert finds none to prune and empties
    // the cache first.
    std::vector<std::string> ids;
    // The loop runs up to and including the limit, which makes one object more than the cache can
    // hold.
    for (size_t i = 0; i <= PelmStorage::kAnswerCacheLimit; ++i) {
        Blob b("cached " + std::to_string(i));
        web_.bucket_put(kWs, b.id, b.bytes);
        ids.push_back(b.id);
    }
    const std::span<const std::string> all(ids);
    ASSERT_TRUE(run([&] { return store_->prepare_gets(kWs, all.first(PelmStorage::kAnswerCacheLimit)); }));
    // 10,000 ids at 1,000 to a request.
    EXPECT_EQ(calls(), 10u);
    ASSERT_TRUE(run([&] { return store_->size(kWs, ids[0]); }));
    EXPECT_EQ(calls(), 10u) << "still cached";
    // The last id is the one beyond the limit, and inserting its answer is what empties the cache.
    ASSERT_TRUE(run([&] { return store_->prepare_gets(kWs, all.last(1)); }));
    EXPECT_EQ(calls(), 11u);
    ASSERT_TRUE(run([&] { return store_->size(kWs, ids.back()); }));
    EXPECT_EQ(calls(), 11u) << "the new answer is kept";
    // This id was in the first ten requests and had not been used since, so asking again shows
    // that its answer was dropped.
    ASSERT_TRUE(run([&] { return store_->size(kWs, ids[1]); }));
    EXPECT_EQ(calls(), 12u) << "the old ones are gone";
}

TEST_F(PelmStorageTest, RefusedDownloadsAskForANewUrlOnce) {
    Blob b("refused once");
    const std::vector<std::string> ids = {b.id};
    web_.bucket_put(kWs, b.id, b.bytes);
    ASSERT_TRUE(run([&] { return store_->prepare_gets(kWs, ids); }));
    // Scripted statuses are used up one per request, so the first download is refused and the next
    // one is handled normally.
    web_.script_bucket("GET", {403});
    auto got = read(b.id);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, b.bytes);
    // One request from prepare_gets and one for the replacement URL.
    EXPECT_EQ(calls(), 2u);
    EXPECT_EQ(web_.bucket_requests("GET"), 2u);

    // The second refusal ends the attempt. The error names the object's key and not the signed
    // URL.
    web_.script_bucket("GET", {403, 403});
    auto twice = run([&] { return store_->get(kWs, b.id); });
    ASSERT_FALSE(twice);
    EXPECT_TRUE(twice.error().is(ObjectError::Kind::AccessDenied));
    EXPECT_EQ(twice.error().text(), "object store refused access: GET " + PelmWebStandIn::blob_key(kWs, b.id) +
                                        ": the bucket refused the signed download");
    // URLs that have expired when they arrive are never sent.
    web_.reset_counts();
    // A URL with no life left counts as refused without being tried. The store asks for a
    // replacement, finds that expired too and gives up: two requests to the endpoint and none to
    // the bucket. A URL kept from the failed get above would have shown up as a bucket request.
    web_.set_url_life(std::chrono::seconds(0));
    auto expired = run([&] { return store_->get(kWs, b.id); });
    ASSERT_FALSE(expired);
    EXPECT_TRUE(expired.error().is(ObjectError::Kind::AccessDenied));
    EXPECT_EQ(web_.bucket_requests("GET"), 0u);
    EXPECT_EQ(calls(), 2u);
}

TEST_F(PelmStorageTest, BucketFailuresOfDownloads) {
    Blob b("flaky bucket");
    web_.bucket_put(kWs, b.id, b.bytes);
    web_.script_bucket("GET", {503, 503, 503});
    // Steered, because the store pauses on the manual clock between attempts and something has to
    // end those pauses.
    auto r = steered([&] { return store_->get(kWs, b.id); });
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(ObjectError::Kind::Unavailable));
    EXPECT_EQ(r.error().text(), "object store unavailable: pelm storage: GET from the bucket: 503 Service Unavailable");
    // Three attempts have two pauses between them, the second twice as long as the first. No pause
    // follows the last failure.
    EXPECT_EQ(waits_, (std::vector<core::Clock::Duration>{200ms, 400ms}));
    EXPECT_EQ(web_.bucket_requests("GET"), 3u);

    // A passing failure: the second attempt gets the bytes.
    waits_.clear();
    web_.reset_counts();
    // Too many requests, status 429, is retried like a server failure.
    web_.script_bucket("GET", {429});
    EXPECT_EQ(read(b.id).value_or("?"), b.bytes);
    EXPECT_EQ(waits_, (std::vector<core::Clock::Duration>{200ms}));
    EXPECT_EQ(web_.bucket_requests("GET"), 2u);

    // Any retry would not help a 400, so it fails at once, as an Other error and not as
    // Unavailable. No pause is entered, and plain run is enough.
    web_.script_bucket("GET", {400});
    auto bad = run([&] { return store_->get(kWs, b.id); });
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().text(), "objects: pelm storage: GET from the bucket: 400 Bad Request");

    // Gone from the bucket: NotFound, and the answer is dropped.
    web_.bucket_remove(kWs, b.id);
    web_.reset_counts();
    auto gone = run([&] { return store_->get(kWs, b.id); });
    ASSERT_FALSE(gone);
    EXPECT_TRUE(gone.error().is(ObjectError::Kind::NotFound));
}

TEST_F(PelmStorageTest, ReadBytesAreChecked) {
    Blob b("the real bytes");
    // The bucket keeps whatever it is given under an id, so only hashing the received bytes
    // against that id can reveal the difference.
    web_.bucket_put(kWs, b.id, "other bytes");
    auto r = read(b.id);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(ObjectError::Kind::Mismatch));
}

TEST_F(PelmStorageTest, BatchesAreCheckedGroupedAndDeduplicated) {
    // Whatever is wrong with one item, nothing is sent.
    std::vector<Blob> blobs = {Blob("a"), Blob("b")};
    auto items = items_of(blobs);
    // The id is still that of "b" while the bytes are not. The first item is in order, yet it is
    // not sent either: the whole batch is checked before the first request.
    items[1].bytes = std::make_shared<const std::string>("not b");
    auto bad = run([&] { return store_->put_batch(kWs, items, 0); });
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().is(ObjectError::Kind::Mismatch));
    EXPECT_EQ(calls(), 0u);

    // A repeated id is sent once.
    items = items_of({Blob("same"), Blob("same"), Blob("other")});
    ASSERT_TRUE(run([&] { return store_->put_batch(kWs, items, 0); }));
    ASSERT_EQ(calls(), 1u);
    EXPECT_EQ(objects_in(web_.storage_bodies()[0]), 2);
    // Two uploads for three items, as the two "same" blobs share an id.
    EXPECT_EQ(web_.bucket_requests("PUT"), 2u);

    // 2500 objects that pelm-web already has: calls of 1000, 1000 and 500, no upload.
    std::vector<Blob> many;
    for (int i = 0; i < 2500; ++i) {
        many.emplace_back("blob " + std::to_string(i));
        web_.bucket_put(kWs, many.back().id, many.back().bytes);
    }
    // This clears the recorded request bodies as well. Otherwise the one from the batch above
    // would make four below.
    web_.reset_counts();
    auto all = items_of(many);
    ASSERT_TRUE(run([&] { return store_->put_batch(kWs, all, 0); }));
    auto bodies = web_.storage_bodies();
    ASSERT_EQ(bodies.size(), 3u);
    const long per_call[] = {1000, 1000, 500};
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(objects_in(bodies[i]), per_call[i]);
    EXPECT_EQ(web_.bucket_requests("PUT"), 0u);
    // The batch caches the keys of objects it did not have to upload, so exists needs no request.
    // The last object shows that this holds for the final, shorter call too.
    EXPECT_EQ(run([&] { return store_->exists(kWs, many[2499].id); }).value_or(false), true);
    EXPECT_EQ(calls(), 3u);
}

TEST_F(PelmStorageTest, RefusedUploadsAreAskedForAgainOnce) {
    std::vector<Blob> blobs;
    for (int i = 0; i < 8; ++i) blobs.emplace_back("upload " + std::to_string(i));
    auto items = items_of(blobs);
    // The first to arrive is refused last, the next two at once: the outcomes come in
    // another order than the list's. Which items they are depends on the arrival.
    web_.script_bucket("PUT", {{403, std::chrono::milliseconds(300)}, 403, 403});
    // A 403 leads to a new URL straight away and not to a timed retry, so this runs without
    // steering.
    ASSERT_TRUE(run([&] { return store_->put_batch(kWs, items, 0); }));
    // The first call asks about all eight items and the second about the three that were refused.
    ASSERT_EQ(calls(), 2u);
    // The second call asks only for the refused ones, in list order.
    const std::string again = web_.storage_bodies()[1];
    // Three refusals were scripted, so three objects must appear, whichever uploads they hit.
    EXPECT_EQ(objects_in(again), 3);
    size_t last = 0;
    for (const auto& b : blobs)
        if (auto at = again.find(b.id); at != std::string::npos) {
            // Positions in the body must rise as the blobs are walked in list order. Starting from
            // 0 is fine, because the body opens with the project id and no hash can be found
            // there.
            EXPECT_GT(at, last);
            last = at;
        }
    for (const auto& b : blobs) EXPECT_TRUE(web_.bucket_has(kWs, b.id));

    Blob late("refused twice");
    web_.script_bucket("PUT", {403, 403});
    // The first refusal brings a new URL and the second ends the put. The message begins
    // differently from the one for a download refused twice, which is an AccessDenied error.
    auto r = put(late);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "objects: pelm storage: PUT " + PelmWebStandIn::blob_key(kWs, late.id) +
                                    ": the bucket refused the signed upload twice");

    // URLs already expired are refused without sending.
    web_.reset_counts();
    // The new URL is expired as well, so both count as refusals and the same error results without
    // an upload being tried.
    web_.set_url_life(std::chrono::seconds(-5));
    auto expired = put(late);
    ASSERT_FALSE(expired);
    EXPECT_NE(expired.error().text().find("refused the signed upload twice"), std::string::npos);
    EXPECT_EQ(web_.bucket_requests("PUT"), 0u);

    web_.set_url_life(std::chrono::seconds(900));
    // A 404 on upload is neither retried nor answered with a new URL; it fails the put at once.
    web_.script_bucket("PUT", {404});
    auto gone = put(late);
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().text(), "objects: pelm storage: PUT " + PelmWebStandIn::blob_key(kWs, late.id) + ": 404 Not Found");
    // Both statuses count as passing failures. Two of them use up the pauses of 200 and 400 ms,
    // and the third attempt is the last one allowed.
    web_.script_bucket("PUT", {503, 502});
    waits_.clear();
    EXPECT_TRUE(put(late)) << "the third attempt goes through";
    EXPECT_EQ(waits_, (std::vector<core::Clock::Duration>{200ms, 400ms}));
}

TEST_F(PelmStorageTest, SizeLimits) {
    // The content is 11 bytes against a limit of 10. When the caller's own limit is exceeded, the
    // message has no detail about the store.
    auto too_large = put(Blob("eleven byte"), 10);
    ASSERT_FALSE(too_large);
    EXPECT_EQ(too_large.error().text(), "object too large");
    // One byte past the store's cap, which applies even when the caller sets no limit.
    Blob over(std::string(PelmStorage::kMaxObjectBytes + 1, 'x'));
    auto capped = put(over, 0);
    ASSERT_FALSE(capped);
    EXPECT_EQ(capped.error().text(), "object too large: the pelm store takes at most 50 MB in one object");
    const auto over_items = items_of({over});
    // The caller's limit lies above the store's cap and does not raise it: the smaller of the two
    // decides.
    auto capped_batch = run([&] { return store_->put_batch(kWs, over_items, 60000000); });
    ASSERT_FALSE(capped_batch);
    EXPECT_EQ(capped_batch.error().text(), "object too large: the pelm store takes at most 50 MB in one object");
    // All three were turned down on their size alone, before any request.
    EXPECT_EQ(calls(), 0u);
    // The cap is inclusive: an object of exactly this size is stored.
    Blob exact(std::string(PelmStorage::kMaxObjectBytes, 'y'));
    ASSERT_TRUE(put(exact, 0));
    EXPECT_TRUE(web_.bucket_has(kWs, exact.id));
}

TEST_F(PelmStorageTest, QuotaRefusal) {
    // A quota of 10 bytes with nothing used yet, against an object of 12.
    web_.set_storage_quota(kWs, 10);
    auto r = put(Blob("twelve bytes"));
    ASSERT_FALSE(r);
    ASSERT_TRUE(r.error().is(ObjectError::Kind::Quota));
    EXPECT_EQ(r.error().text(),
              "the workspace's storage is full: 0 bytes of 10 bytes used, and this needs 12 bytes more; delete files "
              "or move to a plan with more storage, then try again");
    // The refusal comes with the answer that would have held the upload URL, so no bytes were
    // sent.
    EXPECT_EQ(web_.bucket_requests("PUT"), 0u);
}

TEST_F(PelmStorageTest, RefusedBucketUrls) {
    Blob stored("in the bucket");
    web_.bucket_put(kWs, stored.id, stored.bytes);
    web_.set_bucket_url_origin("http://bucket.example");
    auto up = put(Blob("to upload"));
    ASSERT_FALSE(up);
    // The object's key is named in place of the URL. The blob is built a second time just to work
    // out the id.
    EXPECT_EQ(up.error().text(), "objects: pelm storage: the upload of " +
                                     PelmWebStandIn::blob_key(kWs, Blob("to upload").id) + " is not an https URL");
    auto down = run([&] { return store_->get(kWs, stored.id); });
    ASSERT_FALSE(down);
    EXPECT_EQ(down.error().text(),
              "objects: pelm storage: the download of " + PelmWebStandIn::blob_key(kWs, stored.id) + " is not an https URL");
    // The URL is checked before connecting, so neither transfer reached the bucket.
    EXPECT_EQ(web_.bucket_requests("PUT") + web_.bucket_requests("GET"), 0u);
}

TEST_F(PelmStorageTest, PresignedUrlsStayOutOfErrorTexts) {
    // A bucket that takes no connection: the transfers fail in the HTTP client, whose
    // errors must not carry the URL with its signature.
    std::uint16_t port = 0;
    // Listening for a moment yields a port number that was free. Once the socket is closed nothing
    // accepts there, and connections are refused.
    const int fd = testing::listen_on_loopback(port);
    ASSERT_GE(fd, 0);
    ::close(fd);
    web_.set_bucket_url_origin("http://127.0.0.1:" + std::to_string(port));
    Blob stored("stored, out of reach");
    web_.bucket_put(kWs, stored.id, stored.bytes);
    // Looks for the names of the signing parameters and for the shared secret; any one of them in
    // the text fails the test.
    const auto hides_url = [](const std::string& text) {
        return text.find("X-Signature") == std::string::npos && text.find("X-Expires") == std::string::npos &&
               text.find(std::string(kSecret)) == std::string::npos;
    };
    auto up = put(Blob("upload, out of reach"));
    ASSERT_FALSE(up);
    // A refused connection is a passing failure, so it ends as Unavailable, unlike the unusable
    // URLs of the test before.
    EXPECT_TRUE(up.error().is(ObjectError::Kind::Unavailable)) << up.error().text();
    EXPECT_TRUE(hides_url(up.error().text())) << up.error().text();
    auto down = read(stored.id);
    ASSERT_FALSE(down);
    EXPECT_TRUE(down.error().is(ObjectError::Kind::Unavailable)) << down.error().text();
    EXPECT_TRUE(hides_url(down.error().text())) << down.error().text();
}

TEST_F(PelmStorageTest, BadSignature) {
    auto wrong = PelmStorage::create(web_.origin(), "not the secret");
    ASSERT_TRUE(wrong);
    const std::string id(64, 'a');
    auto r = run([&] { return (*wrong)->exists(kWs, id); });
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(ObjectError::Kind::AccessDenied));
    EXPECT_EQ(r.error().text(), "object store refused access: POST " + web_.origin() +
                                    "/api/internal/zerva/storage (401 bad signature); check that "
                                    "--pelm-storage-secret-file holds pelm-web's ZERVA_SERVICE_SECRET, and this "
                                    "machine's clock");
}

TEST_F(PelmStorageTest, FailedAnswersMapOntoObjectErrors) {
    const std::string id(64, 'a');
    const std::string endpoint = web_.origin() + "/api/internal/zerva/storage";
    // A complete answer to the one question that every row asks: op and sha256 repeat the
    // question, and key is not empty.
    const std::string good = "{\"op\":\"head\",\"sha256\":\"" + id + "\",\"key\":\"k\",\"exists\":true}";
    // Rows with an empty text expect success, and their kind is not looked at.
    struct Case {
        unsigned status;
        std::string body;
        ObjectError::Kind kind;
        std::string text; // empty: success
    };
    const std::string not_one = "objects: pelm storage: POST " + endpoint + ": an answer that is not one: ";
    // An absent or empty error field falls back to the status's standard phrase; 470 has none, so
    // its text ends in a space. Quota figures that are not whole or do not fit, 1.5 and
    // 99999999999999999999, count as 0. Objects may also come as arrays in field order. Columns
    // count from 1: the wrapper's 12 characters, the 113 of the good answer, the closing "]}" and
    // a space make 128, so the stray brace is at 129.
    const Case cases[] = {
        {401, "", ObjectError::Kind::AccessDenied,
         "object store refused access: POST " + endpoint + " (401 Unauthorized); check that --pelm-storage-secret-file "
         "holds pelm-web's ZERVA_SERVICE_SECRET, and this machine's clock"},
        {401, "{\"error\":\"\"}", ObjectError::Kind::AccessDenied,
         "object store refused access: POST " + endpoint + " (401 Unauthorized); check that --pelm-storage-secret-file "
         "holds pelm-web's ZERVA_SERVICE_SECRET, and this machine's clock"},
        {404, "{\"error\":\"no project\"}", ObjectError::Kind::Other,
         "objects: pelm storage: POST " + endpoint + ": 404 no project: Pelm has no workspace ws-1, or pelm-web has no "
         "ZERVA_SERVICE_SECRET"},
        {413, "{\"used\":10,\"quota\":5,\"adding\":2}", ObjectError::Kind::Quota,
         "the workspace's storage is full: 10 bytes of 5 bytes used, and this needs 2 bytes more; delete files or move "
         "to a plan with more storage, then try again"},
        {413, "{\"used\":1.5,\"quota\":5,\"adding\":99999999999999999999}", ObjectError::Kind::Quota,
         "the workspace's storage is full: 0 bytes of 5 bytes used; delete files or move to a plan with more storage, "
         "then try again"},
        {413, "", ObjectError::Kind::Quota,
         "the workspace's storage is full; delete files or move to a plan with more storage, then try again"},
        {503, "{\"error\":\"maintenance\"}", ObjectError::Kind::Unavailable,
         "object store unavailable: pelm storage: POST " + endpoint + ": 503 maintenance"},
        {201, "", ObjectError::Kind::Other, "objects: pelm storage: POST " + endpoint + ": 201 Created"},
        {470, "", ObjectError::Kind::Other, "objects: pelm storage: POST " + endpoint + ": 470 "},
        {200, "{\"objects\":[" + good + "]}\n", ObjectError::Kind::Other, ""},
        {200, "[[" + good + "]]", ObjectError::Kind::Other, ""},
        {200, "[[[\"head\",\"" + id + "\",\"k\",true,5,null,null]]]", ObjectError::Kind::Other, ""},
        {200, "{\"objects\":[" + good + "]} {}", ObjectError::Kind::Other, not_one + "trailing characters at line 1 column 129"},
        {200, "{\"other\":1}", ObjectError::Kind::Other, not_one + "missing field `objects` at line 1 column 11"},
        {200, "{\"objects\":[],\"objects\":[]}", ObjectError::Kind::Other,
         not_one + "duplicate field `objects` at line 1 column 26"},
        {200, "[]", ObjectError::Kind::Other,
         not_one + "invalid length 0, expected struct StorageAnswer with 1 element at line 1 column 2"},
        {200, "{\"objects\":[{\"key\":\"a\",\"key\":\"b\"}]}", ObjectError::Kind::Other,
         not_one + "duplicate field `key` at line 1 column 32"},
        {200, "{\"objects\":[]}", ObjectError::Kind::Other,
         "objects: pelm storage: POST " + endpoint + ": 0 answers for 1 objects"},
        {200, "{\"objects\":[{\"op\":\"head\",\"sha256\":\"" + id + "\",\"key\":\"\"}]}", ObjectError::Kind::Other,
         "objects: pelm storage: POST " + endpoint + ": the answer for head " + id + " is not about it, or has no key"},
        {200, "{\"objects\":[{\"op\":\"get\",\"sha256\":\"" + id + "\",\"key\":\"k\"}]}", ObjectError::Kind::Other,
         "objects: pelm storage: POST " + endpoint + ": the answer for head " + id + " is not about it, or has no key"},
    };
    for (const auto& c : cases) {
        web_.set_answer(std::string(kPelmStoragePath), PelmAnswer{c.status, c.body, {}, {}});
        // One question is asked, so a usable answer must hold exactly one object, about head and
        // this id.
        const OpRequest ask[] = {{"head", id, std::nullopt}};
        // Called directly, so each row sees the endpoint's answer with no cache in between.
        auto r = run([&] { return store_->call_storage(kWs, ask); });
        if (c.text.empty()) {
            ASSERT_TRUE(r) << c.body << ": " << r.error().text();
            ASSERT_EQ(r->size(), 1u);
            EXPECT_EQ((*r)[0].key, "k");
            continue;
        }
        ASSERT_FALSE(r) << c.status << " " << c.body;
        EXPECT_EQ(r.error().kind(), c.kind) << c.status << " " << c.body;
        EXPECT_EQ(r.error().text(), c.text) << c.status << " " << c.body;
    }
    // The workspace is checked even when there is nothing to ask about.
    auto none = run([&] { return store_->call_storage("", {}); });
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().text(), "objects: pelm storage: no workspace to store for");
}

// An answer nested a million levels deep is refused at the reader's depth limit.
TEST_F(PelmStorageTest, DeeplyNestedAnswersAreRefused) {
    const testing::DeepJson deep;
    const std::string id(64, 'a');
    const std::string endpoint = web_.origin() + "/api/internal/zerva/storage";
    const std::string not_one = "objects: pelm storage: POST " + endpoint + ": an answer that is not one: ";
    struct Case {
        unsigned status;
        std::string body, text;
    };
    // Closed and unclosed nesting fail at the same column, so reading stops at the limit and never
    // gets to the end. The {"objects": prefix is 11 characters long, so column 140 is 129
    // characters into the brackets, one fewer than the bare case allows, because the outer brace
    // uses up a level. A 503 stays a 503: its unreadable body merely gives no reason, and the
    // standard phrase is used.
    const Case cases[] = {
        {200, deep.brackets, not_one + "recursion limit exceeded at line 1 column 130"},
        {200, deep.closed_brackets, not_one + "recursion limit exceeded at line 1 column 130"},
        {200, deep.braces, not_one + "recursion limit exceeded at line 1 column 646"},
        {200, deep.closed_braces, not_one + "recursion limit exceeded at line 1 column 646"},
        {200, R"({"objects":)" + deep.brackets, not_one + "recursion limit exceeded at line 1 column 140"},
        {503, deep.braces, "object store unavailable: pelm storage: POST " + endpoint + ": 503 Service Unavailable"},
    };
    for (const auto& c : cases) {
        web_.set_answer(std::string(kPelmStoragePath), PelmAnswer{c.status, c.body, {}, {}});
        const OpRequest ask[] = {{"head", id, std::nullopt}};
        auto r = run([&] { return store_->call_storage(kWs, ask); });
        // Only the start of the body is printed on failure, as these texts are huge.
        ASSERT_FALSE(r) << c.body.substr(0, 20);
        EXPECT_EQ(r.error().text(), c.text) << c.body.substr(0, 20);
    }
}

TEST(PelmStorageSetup, UnreachableEndpointIsUnavailable) {
    std::string origin;
    {
        PelmWebStandIn gone; // its port is free again once it is dropped
        origin = gone.origin();
    }
    // Creating a store checks its arguments without connecting, so it succeeds with nothing
    // listening.
    auto s = PelmStorage::create(origin, "secret");
    ASSERT_TRUE(s);
    const std::string id(64, 'a');
    auto r = run([&] { return (*s)->exists("ws", id); });
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(ObjectError::Kind::Unavailable));
    // Only the beginning is compared, as what follows is the connection error's own wording.
    EXPECT_TRUE(r.error().text().starts_with("object store unavailable: pelm storage: POST " + origin +
                                             "/api/internal/zerva/storage: "))
        << r.error().text();
}

TEST(PelmStorageSetup, FixedAnswers) {
    auto s = PelmStorage::create("https://host/", "secret");
    ASSERT_TRUE(s);
    EXPECT_EQ((*s)->describe(), "pelm storage at https://host");
    EXPECT_TRUE((*s)->keeps_blob_keys());
    // The first figure is the 1000 objects at which larger batches are split into several
    // requests; the second is 32 * 1024 * 1024.
    EXPECT_EQ((*s)->batch_limits(), (BatchLimits{1000, 33554432}));
    // Nothing is removed and nothing is sent (the host does not exist).
    const std::string id(64, 'a');
    // Success is the proof here: a request to this host would have come back as an error.
    EXPECT_TRUE(run([&] { return (*s)->delete_older_than("ws", id, WallTime{}); }));
}

} // namespace
} // namespace zerva::objects::test
