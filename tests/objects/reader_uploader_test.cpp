// The verifying reader, the default batch operations, the blob uploader and read_object,
// against a store in memory that records what reaches it.

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

#include "objects/blob_uploader.hpp"
#include "objects/object_store.hpp"
#include "tests/objects/support.hpp"

namespace zerva::objects {
namespace {

using test::Blob;
using test::RecordingStore;
using test::run;
using test::ScriptedReader;

TEST(VerifyingReader, DeliversEveryByteThenChecksAtTheEnd) {
    Blob blob("the quick brown fox jumps over the lazy dog, twice over");
    // Both passes read the same bytes. Only the expected id differs, so the error in the second
    // pass can come from nothing but the hash comparison.
    for (const std::string& id : {blob.id, Blob("something else").id}) {
        VerifyingReader r(id, std::make_unique<BytesReader>(blob.bytes));
        auto out = run([&] { return test::read_all(r, 5); });
        EXPECT_EQ(out.got, blob.bytes); // a mismatch still hands over all the bytes first
        if (id == blob.id) {
            EXPECT_FALSE(out.error);
        } else {
            // ASSERT rather than EXPECT, because the next two lines dereference the error.
            ASSERT_TRUE(out.error);
            EXPECT_EQ(out.error->text(), "object content does not match its sha256");
            EXPECT_TRUE(object_error_from_io(*out.error).is(ObjectError::Kind::Mismatch));
        }
    }
}

TEST(VerifyingReader, FullBufferIsNotTheEndAndTheCheckRunsOnce) {
    Blob blob("abc");
    // The id belongs to "xyz" and the bytes are "abc", so the check must fail whenever it runs.
    // That makes the moment it runs visible in the results below.
    VerifyingReader r(Blob("xyz").id, std::make_unique<BytesReader>(blob.bytes));
    // Only EXPECT checks fit in this body: ASSERT macros expand to a plain return, which a
    // coroutine may not contain.
    run([&]() -> Task<int> {
        char buf[8];
        // Three bytes in a buffer of eight is a short read, yet it still succeeds. The end is only
        // concluded from a later read that had room and got nothing.
        EXPECT_EQ(*co_await r.read(std::span<char>(buf, 8)), 3u);
        // The inner reader is at its end, but a read into no room proves nothing.
        EXPECT_EQ(*co_await r.read(std::span<char>(buf, 0)), 0u);
        // This is the first read with room that finds no more bytes, so the hash is compared here
        // and the mismatch comes out.
        ReadResult end = co_await r.read(std::span<char>(buf, 8));
        EXPECT_FALSE(end);
        // Once finished, the end is reported again without a second check.
        ReadResult again = co_await r.read(std::span<char>(buf, 8));
        EXPECT_TRUE(again && *again == 0);
        co_return 0;
    });
}

TEST(VerifyingReader, InnerErrorsPassUnchanged) {
    auto inner = std::make_unique<ScriptedReader>(std::vector<ScriptedReader::Step>{
        {"ab", {}}, {"", ReadError::from_object(ObjectError::unavailable("bucket down"))}});
    // The id matches "ab", the bytes delivered before the failure, so the error seen below is the
    // inner reader's own and not a hash mismatch.
    VerifyingReader r(Blob("ab").id, std::move(inner));
    auto out = run([&] { return test::read_all(r, 4); });
    EXPECT_EQ(out.got, "ab");
    ASSERT_TRUE(out.error);
    EXPECT_TRUE(object_error_from_io(*out.error).is(ObjectError::Kind::Unavailable));
}

TEST(DefaultOperations, PutBatchStopsAtTheFirstFailure) {
    auto store = std::make_shared<RecordingStore>();
    Blob a("a"), b("b"), c("c");
    store->fail_put = {b.id, ObjectError::quota(1, 2, 3)};
    std::vector<BatchItem> items;
    for (Blob* x : {&a, &b, &c}) items.push_back({x->id, std::make_shared<const std::string>(x->bytes)});
    auto r = run([&] { return store->put_batch("ws", items, 77); });
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(ObjectError::Kind::Quota));
    // puts lists attempts, including the failed one for b, while stored holds only what succeeded.
    // That is why two ids are expected here and one entry below.
    EXPECT_EQ(store->puts, (std::vector<std::string>{a.id, b.id})); // c never tried
    EXPECT_EQ(store->put_limits, (std::vector<int64_t>{77, 77}));
    ASSERT_EQ(store->stored.size(), 1u);
    EXPECT_EQ(store->stored[0].second, "a");

    // An empty batch succeeds without a put, even though fail_put is still set.
    EXPECT_TRUE(run([&] { return store->put_batch("ws", {}, 0); }));
}

TEST(DefaultOperations, KeysAndPreparedGets) {
    RecordingStore store;
    EXPECT_FALSE(store.keeps_blob_keys());
    // The qualified name skips virtual dispatch, so this asks the base class for its default
    // whatever the recording store returns.
    EXPECT_FALSE(store.ObjectStore::batch_limits());
    EXPECT_TRUE(run([&] { return store.prepare_gets("ws", std::vector<std::string>{"x", "y"}); }));
    auto none = run([&] { return store.blob_keys("ws", {}); });
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
    // One id is repeated and one is malformed. The answer keeps one slot per input position, so
    // three ids give three empty optionals, with nothing merged and no error.
    std::vector<std::string> ids{Blob("1").id, "not an id", Blob("1").id};
    auto keys = run([&] { return store.blob_keys("ws", ids); });
    ASSERT_TRUE(keys);
    EXPECT_EQ(*keys, std::vector<std::optional<std::string>>(3));
}

TEST(BlobUploader, WithoutLimitsPutsAtOnceAndSkipsRepeats) {
    auto store = std::make_shared<RecordingStore>();
    BlobUploader up(store, "ws", 52428800);
    EXPECT_FALSE(up.limits());
    Blob a("tree manifest"), b("file");
    for (Blob* x : {&a, &a, &b, &a}) {
        auto r = run([&] { return up.add(x->id, x->bytes); });
        EXPECT_TRUE(r);
    }
    // Four adds in the order a, a, b, a lead to two puts, in order of first appearance.
    EXPECT_EQ(store->puts, (std::vector<std::string>{a.id, b.id}));
    EXPECT_EQ(store->put_limits, (std::vector<int64_t>{52428800, 52428800}));
    EXPECT_TRUE(run([&] { return up.flush(); }));
    EXPECT_TRUE(store->batches.empty());
}

TEST(BlobUploader, WithoutLimitsPassesThePutFailure) {
    auto store = std::make_shared<RecordingStore>();
    store->fail_put = {"", ObjectError::too_large()};
    BlobUploader up(store, "ws", 10);
    Blob big("more than ten bytes");
    auto r = run([&] { return up.add(big.id, big.bytes); });
    // Here the failure comes back from the add that caused it. With a store that runs several puts
    // at once, as in the InFlightStore tests below, it may surface only in a later call.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "object too large");
}

TEST(BlobUploader, WithLimitsSendsBatchesAsTheyFill) {
    auto store = std::make_shared<RecordingStore>();
    store->limits = BatchLimits{2, 1000};
    store->record_batches_only = true;
    BlobUploader up(store, "ws", 0);
    ASSERT_EQ(up.limits(), (BatchLimits{2, 1000}));

    Blob a(std::string(10, 'a')), b(std::string(10, 'b')), big(std::string(2000, 'z')), c("c");
    // Each call is driven to its end by its own run, so what the uploader has queued and seen must
    // carry over from one run to the next.
    auto add = [&](const Blob& x) { return run([&] { return up.add(x.id, x.bytes); }); };

    EXPECT_TRUE(add(a));
    EXPECT_EQ(up.queued(), 1u);
    EXPECT_EQ(up.pending_bytes(), 10u);
    // One object of two and 10 bytes of 1000: neither limit is reached, so nothing has been sent.
    EXPECT_TRUE(store->batches.empty());
    EXPECT_TRUE(add(a)); // already queued: dropped
    EXPECT_TRUE(add(b)); // the second object fills the batch
    ASSERT_EQ(store->batches.size(), 1u);
    EXPECT_EQ(store->batches[0], (std::vector<std::string>{a.id, b.id}));
    EXPECT_EQ(up.queued(), 0u);
    EXPECT_EQ(up.pending_bytes(), 0u);

    EXPECT_TRUE(add(big)); // over max_bytes on its own: sent alone at once
    // 2000 bytes exceed the limit of 1000, but an oversized object is not refused. The queue was
    // empty, so the batch holds this object only.
    ASSERT_EQ(store->batches.size(), 2u);
    EXPECT_EQ(store->batches[1], (std::vector<std::string>{big.id}));

    EXPECT_TRUE(add(a)); // seen is never cleared, even after its batch went out
    EXPECT_TRUE(add(c));
    // The repeated a was dropped and c is one object of one byte, so the queue stays below both
    // limits until flush sends it.
    EXPECT_EQ(store->batches.size(), 2u);
    EXPECT_TRUE(run([&] { return up.flush(); }));
    ASSERT_EQ(store->batches.size(), 3u);
    EXPECT_EQ(store->batches[2], (std::vector<std::string>{c.id}));
    EXPECT_TRUE(run([&] { return up.flush(); })); // empty queue: nothing sent
    EXPECT_EQ(store->batches.size(), 3u);
    EXPECT_TRUE(store->puts.empty());
}

TEST(BlobUploader, ZeroMaxObjectsMeansOne) {
    auto store = std::make_shared<RecordingStore>();
    // The byte limit is far above two one-byte blobs, so only the object limit can trigger the
    // sends. Zero counts as one, and each add therefore fills a batch by itself.
    store->limits = BatchLimits{0, 1u << 20};
    BlobUploader up(store, "ws", 5);
    Blob a("a"), b("b");
    EXPECT_TRUE(run([&] { return up.add(a.id, a.bytes); }));
    EXPECT_TRUE(run([&] { return up.add(b.id, b.bytes); }));
    EXPECT_EQ(store->batches.size(), 2u);
    EXPECT_EQ(store->put_limits, (std::vector<int64_t>{5, 5})); // max_size reaches the store unchanged
}

TEST(BlobUploader, FlushFailureComesBackUnchanged) {
    auto store = std::make_shared<RecordingStore>();
    // One small blob stays well below these limits, so add only queues it and succeeds. The send,
    // and with it the failure, happens in flush.
    store->limits = BatchLimits{10, 1000};
    store->fail_put = {"", ObjectError::quota(10, 10, 1)};
    BlobUploader up(store, "ws", 0);
    Blob a("a");
    EXPECT_TRUE(run([&] { return up.add(a.id, a.bytes); }));
    auto r = run([&] { return up.flush(); });
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(ObjectError::Kind::Quota));
    // The queue is empty even after a failed send, so the batch is not held for another flush.
    EXPECT_EQ(up.queued(), 0u);
}

// A store in memory whose puts take a moment each and that counts how many run at once
// and how many bytes they hold; the put of one id may be made to fail.
class InFlightStore final : public ObjectStore {
public:
    explicit InFlightStore(size_t in_flight) : in_flight_(in_flight) {}
    size_t max_in_flight() const override { return in_flight_; }

    // While this is unset, no put fails.
    std::optional<std::string> fail_id;
    // These are mutable because put is const. They are plain counters without a lock, so they are
    // right only while all puts run on one thread.
    mutable size_t running = 0, peak_running = 0;
    mutable uint64_t bytes = 0, peak_bytes = 0;
    // Ids only, in the order the puts finish, which need not be the order they were added.
    mutable std::vector<std::string> stored;

    Task<ObjectResult<>> put(std::string_view, std::string_view id, ByteReader& body, int64_t) const override {
        // The body is read in full before the put is counted, so bytes grows by the object's real
        // size and the same amount can be subtracted later.
        auto got = co_await test::read_all(body, 1 << 20);
        ++running;
        bytes += got.got.size();
        peak_running = std::max(peak_running, running);
        peak_bytes = std::max(peak_bytes, bytes);
        boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(2));
        // Suspending here lets the caller and other puts proceed while this one still counts as
        // running. Without the pause a put could finish before the next began, and the peaks would
        // show no overlap.
        co_await pause.async_wait(boost::asio::use_awaitable);
        // The counters drop before the failure check, so a failing put also gives back its slot
        // and its bytes.
        --running;
        bytes -= got.got.size();
        if (fail_id && id == *fail_id) co_return object_fail(ObjectError::quota(1, 2, 3));
        stored.emplace_back(id);
        co_return ObjectResult<>{};
    }
    // This and the operations below give fixed answers and never look at stored: an object does
    // not exist here even after its put.
    Task<ObjectResult<bool>> exists(std::string_view, std::string_view) const override { co_return false; }
    Task<ObjectResult<ObjectReader>> get(std::string_view, std::string_view) const override {
        co_return object_fail(ObjectError::not_found());
    }
    Task<ObjectResult<int64_t>> size(std::string_view, std::string_view) const override {
        co_return object_fail(ObjectError::not_found());
    }
    Task<ObjectResult<>> delete_older_than(std::string_view, std::string_view, WallTime) const override {
        co_return ObjectResult<>{};
    }
    std::string describe() const override { return "in flight"; }

private:
    size_t in_flight_;
};

// The uploader keeps as many puts running beside its caller as the store asks for, and
// holds no more bytes in them than its bound (plus the one object just handed over).
TEST(BlobUploader, PutsRunBesideTheCallerWithinTheBounds) {
    struct Case {
        size_t in_flight;
        size_t objects;
        size_t size;
        size_t peak_running; // exactly: the bound is reached and kept
    };
    const uint64_t budget = BlobUploader::kMaxBytesInFlight;
    // The first two cases are bound by slots: 20 objects of 100 bytes stay small, so 4 run at
    // once. In the third, bytes decide: as many 3 MiB objects as fit in the budget may remain
    // running, and the next add puts one more on top, hence the plus one. The budget is below 9
    // MiB, so that is at most 3, fewer than the 6 objects and 16 slots available.
    const Case cases[] = {
        {1, 5, 10, 1},
        {4, 20, 100, 4},
        {16, 6, 3 << 20, budget / (3 << 20) + 1},
        {16, 2, 9 << 20, 1}, // larger than the bound: each waits for its own put
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in_flight);
        auto store = std::make_shared<InFlightStore>(c.in_flight);
        BlobUploader up(store, "ws", 0);
        std::vector<std::string> ids;
        // One coroutine does all the adds and the flush, so puts started by one add can still be
        // running when the next begins.
        auto r = run([&]() -> Task<ObjectResult<>> {
            for (size_t i = 0; i < c.objects; ++i) {
                // A different letter for each object gives each its own id. Equal contents would
                // be dropped as repeats and the peaks would not be reached.
                std::string bytes(c.size, static_cast<char>('a' + i));
                // The hash must be taken before the bytes are moved into add.
                ids.push_back(core::sha256_hex(bytes));
                CO_TRYV(co_await up.add(ids.back(), std::move(bytes)));
                // Back with the caller: a slot is free, and the bytes held are within bound.
                EXPECT_LT(store->running, c.in_flight);
                if (store->running > 0) {
                    EXPECT_LE(store->bytes, budget);
                }
            }
            co_return co_await up.flush();
        });
        ASSERT_TRUE(r) << r.error().text();
        EXPECT_EQ(store->peak_running, c.peak_running);
        // The peak is recorded as a new put enters, before its add has returned, so it may exceed
        // the budget by that one object.
        EXPECT_LE(store->peak_bytes, budget + c.size);
        EXPECT_EQ(store->running, 0u);
        std::sort(ids.begin(), ids.end());
        std::sort(store->stored.begin(), store->stored.end());
        EXPECT_EQ(store->stored, ids); // all stored once flush has returned
    }
}

// A put that fails while the caller reads on is reported by a later call, unchanged.
TEST(BlobUploader, FailureOfAPutRunningBesideComesBackLater) {
    auto store = std::make_shared<InFlightStore>(4);
    Blob a("a"), b("b");
    store->fail_id = a.id;
    BlobUploader up(store, "ws", 0);
    auto r = run([&]() -> Task<ObjectResult<>> {
        EXPECT_TRUE(co_await up.add(a.id, a.bytes)); // still running
        // The result is left unread because the failure of a may already show here. Whatever this
        // call returns, flush must still report it.
        co_await up.add(b.id, b.bytes);
        co_return co_await up.flush();
    });
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(ObjectError::Kind::Quota));
}

TEST(ReadObject, WholeObjectsAndTheirFailures) {
    auto store = std::make_shared<RecordingStore>();
    Blob good(std::string(300000, 'g')), empty(""), altered("as written");
    // Entries are placed directly in stored, bypassing put, which lets the last one hold bytes
    // that do not match its id.
    store->stored.emplace_back(good.id, good.bytes);
    store->stored.emplace_back(empty.id, "");
    store->stored.emplace_back(altered.id, "as changed");

    auto got = run([&] { return read_object(*store, "ws", good.id); });
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, good.bytes);
    // An object of no bytes is a success with an empty string, distinct from the missing object
    // below.
    auto zero = run([&] { return read_object(*store, "ws", empty.id); });
    ASSERT_TRUE(zero);
    EXPECT_EQ(*zero, "");

    const std::string nope = Blob("nope").id;
    auto missing = run([&] { return read_object(*store, "ws", nope); });
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().is(ObjectError::Kind::NotFound));
    auto bad = run([&] { return read_object(*store, "ws", altered.id); });
    // The caller gets the mismatch in place of the contents, whereas the streaming reader hands
    // over the bytes first and reports the mismatch at the end.
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().is(ObjectError::Kind::Mismatch));
}

} // namespace
} // namespace zerva::objects
