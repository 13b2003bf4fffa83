#pragma once
// The object store: a content-addressed store of blobs and tree manifests, each named by
// the lower-case hexadecimal SHA-256 of its bytes. ObjectStore is the one interface
// behind which the folder store, the S3 bucket store and Pelm storage sit; the hosted
// server opens one at start-up and shares it with every request task.
//
// Operations are coroutines. Their text arguments are borrowed: they must stay alive
// until the awaited operation has finished (the usual `co_await store.get(ws, id)` form
// guarantees that).

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/sha256.hpp"
#include "objects/object_error.hpp"

namespace zerva::objects {

// The same type as core::Task, without pulling the runtime's headers in here.
template <class T>
using Task = boost::asio::awaitable<T>;

using ReadResult = core::Expected<size_t, ReadError>;

// An asynchronous byte stream: object bodies going into `put` (a request body, a file,
// bytes in memory) and coming out of `get`.
class ByteReader {
public:
    virtual ~ByteReader() = default;
    // Reads at most buf.size() bytes into buf and gives their number. 0 for a non-empty
    // buffer is the end of the data; a read into an empty buffer gives 0 and says nothing.
    virtual Task<ReadResult> read(std::span<char> buf) = 0;
    // How many bytes are left, when the reader knows (a file's length, a Content-Length);
    // only a hint for sizing buffers, never trusted as the truth.
    virtual std::optional<uint64_t> size_hint() const { return std::nullopt; }
};

// A reader over bytes in memory, which it borrows.
class BytesReader final : public ByteReader {
public:
    explicit BytesReader(std::string_view bytes) : rest_(bytes) {}
    Task<ReadResult> read(std::span<char> buf) override;
    std::optional<uint64_t> size_hint() const override { return rest_.size(); }

private:
    std::string_view rest_;
};

// Passes an inner reader's bytes through and checks their SHA-256 against the expected
// id when the end is first met: a mismatch fails that read with a ReadError made from
// ObjectError::Mismatch. Every store's `get` gives one, so whoever reads an object to
// its end has read verified bytes. A reader dropped before its end checks nothing.
class VerifyingReader final : public ByteReader {
public:
    VerifyingReader(std::string id, std::unique_ptr<ByteReader> inner);
    Task<ReadResult> read(std::span<char> buf) override;
    std::optional<uint64_t> size_hint() const override { return inner_->size_hint(); }

private:
    std::string id_;
    std::unique_ptr<ByteReader> inner_;
    core::Sha256 sha_;
    bool finished_ = false;
};

// What `get` gives: an owned reader over the object's bytes that checks them at the end.
using ObjectReader = std::unique_ptr<VerifyingReader>;

// How a store wants puts grouped: at most max_objects a batch, sent once its bytes reach
// max_bytes.
struct BatchLimits {
    uint64_t max_objects = 0;
    uint64_t max_bytes = 0;
    friend bool operator==(const BatchLimits&, const BatchLimits&) = default;
};

// Bytes shared between a queue and the store call that sends them; never changed.
using SharedBytes = std::shared_ptr<const std::string>;

// One object of a batch put.
struct BatchItem {
    std::string id;
    SharedBytes bytes;
};

using WallTime = std::chrono::system_clock::time_point;

// Where an object's id comes from. Given: from outside the process (a client, a request),
// so the store checks it against the bytes. Computed: this process computed it from
// exactly these bytes, so hashing them again would only repeat that work.
enum class IdOrigin { Given, Computed };

// The objects one write operation stores (a commit's contents, a changeset's manifests),
// made durable together instead of one by one. A session is begun per operation with
// ObjectStore::begin_writes, fed with add and ended with one finish:
//  - add stores object `id` with `bytes`, or prepares it: max_size as for put (TooLarge),
//    a Given id that the bytes do not hash to fails with Mismatch, and an id the session
//    was given before is harmless: it is stored once. Up to the store's max_in_flight()
//    adds may run at once, from one task; finish is called once all of them have ended.
//  - Only once finish has succeeded is every added object stored and durable: callers
//    that acknowledge a write (a commit, a ref move) call finish first. Before it, an
//    added object may already be visible (a store whose adds are ordinary puts) or not
//    (the folder store, which publishes them all in finish).
//  - A session that failed, or is dropped without finish, makes nothing more visible and
//    leaves nothing of its own behind; objects it had already made durable stay, and a
//    retry reuses them.
// The default session runs an ordinary put per add, so a store whose put is durable on
// its return (S3, Pelm storage) has its batch end when its puts have finished, and its
// finish does nothing. A session is used by one task; the store must outlive it.
class WriteSession {
public:
    virtual ~WriteSession() = default;
    virtual Task<ObjectResult<>> add(std::string id, SharedBytes bytes, IdOrigin origin) = 0;
    virtual Task<ObjectResult<>> finish() = 0;
};

// The interface of the three stores. One instance is shared by all tasks of a process and
// called from several threads at once; every operation works on the store as a const
// object, and what a store must serialise it serialises inside.
class ObjectStore {
public:
    virtual ~ObjectStore() = default;

    // Whether the object is stored; an invalid id or a missing object is false.
    virtual Task<ObjectResult<bool>> exists(std::string_view workspace, std::string_view id) const = 0;

    // Stores the body, read to its end, as object `id`. Bytes that do not hash to the id
    // fail with Mismatch and never become visible; max_size above 0 refuses a longer body
    // with TooLarge (0 or below: no limit of the caller's; a store may have a cap of its
    // own). Putting an object that is already stored succeeds.
    virtual Task<ObjectResult<>> put(std::string_view workspace, std::string_view id, ByteReader& body,
                                     int64_t max_size) const = 0;

    // A reader over the object's bytes; a missing object or an invalid id is NotFound.
    virtual Task<ObjectResult<ObjectReader>> get(std::string_view workspace, std::string_view id) const = 0;

    // The object's length; a missing object or an invalid id is NotFound.
    virtual Task<ObjectResult<int64_t>> size(std::string_view workspace, std::string_view id) const = 0;

    // Removes the object if it was last written at or before `time`; an object written
    // (or refreshed by a repeated put) after it stays.
    virtual Task<ObjectResult<>> delete_older_than(std::string_view workspace, std::string_view id,
                                                   WallTime time) const = 0;

    // One line that names the store, for messages.
    virtual std::string describe() const = 0;

    // Whether puts should be grouped into batches, and how large one may be. Default: none.
    virtual std::optional<BatchLimits> batch_limits() const;

    // Puts every item, max_size as for put. Default: one put after another in list order;
    // the first failure ends it and the items after it are not tried.
    virtual Task<ObjectResult<>> put_batch(std::string_view workspace, std::span<const BatchItem> items,
                                           int64_t max_size) const;

    // Begins a write session (above) for the objects one operation stores, max_size as
    // for put. Default: a session whose adds are puts and whose finish does nothing.
    virtual std::shared_ptr<WriteSession> begin_writes(std::string_view workspace, int64_t max_size) const;

    // How many adds of one write session may usefully run at once: the folder store about
    // its blocking pool's size, a store whose puts wait on the network more. Default: 1,
    // one put after another.
    virtual size_t max_in_flight() const;

    // Announces objects about to be read, so a store can prepare their reads at once.
    // Default: nothing.
    virtual Task<ObjectResult<>> prepare_gets(std::string_view workspace, std::span<const std::string> ids) const;

    // Whether the store gives every object a key that must be recorded with it. Default: false.
    virtual bool keeps_blob_keys() const;

    // The key of each object, one entry per id in order, none where the store has none.
    // Default: none for every id.
    virtual Task<ObjectResult<std::vector<std::optional<std::string>>>> blob_keys(
        std::string_view workspace, std::span<const std::string> ids) const;
};

using SharedObjectStore = std::shared_ptr<const ObjectStore>;

struct S3Settings;

// Turns the objects setting into a store: "s3://bucket/prefix" the S3 bucket store, any
// other non-empty text except "pelm" a folder (created with its tmp folder when missing).
// Pelm storage is built by the hosted start-up itself, never here.
ObjectResult<SharedObjectStore> open_object_store(std::string_view setting, S3Settings settings);

} // namespace zerva::objects
