#pragma once
// Moving whole objects: BlobUploader collects the objects one write operation produces
// (merged texts, tree manifests, committed or pushed file contents) and stores them one
// by one or in batches as the store asks; read_object reads one object whole and checks
// it. Both work for one workspace and never touch the database.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "objects/object_store.hpp"
#include "objects/task_group.hpp"

namespace zerva::objects {

// Owned by the one task that runs a write operation, which calls it one step after
// another; made at the operation's start, fed with add, finished with one flush. An
// uploader is not used again after one of its calls has failed.
//
// A store with batch limits gets queued objects in batches (put_batch); objects still
// queued when the uploader is dropped without flush are never stored. Every other store
// gets one write session (ObjectStore::begin_writes) for the operation: add starts the
// session's add and returns while it runs, so the caller reads on while up to the
// store's max_in_flight() objects are written, and flush waits for them and finishes the
// session. Only a flush that succeeded means every object is stored and durable; a
// dropped uploader leaves what the session had not finished invisible.
class BlobUploader {
public:
    // Asks the store once for its batch limits. max_size is handed unchanged to every
    // put, put_batch and session (0 or below: no limit). Cannot fail.
    BlobUploader(SharedObjectStore store, std::string_view workspace, int64_t max_size);

    // Stores object `id` with `data`, or queues it for the next batch when the store
    // wants batches; a batch is sent once it holds max_objects objects or max_bytes
    // bytes. An id this uploader was already given is skipped. The bytes are moved in,
    // never copied. Without batches, the add runs beside the caller: this call returns
    // once another may start, that is once fewer than max_in_flight() adds run and, while
    // any runs, they hold at most kMaxBytesInFlight (so a large object waits for its own
    // write before the caller holds more). Fails with the store's error, unchanged, of
    // this add or of an earlier one. `origin` says whether the store must check the id.
    Task<ObjectResult<>> add(std::string id, std::string data, IdOrigin origin = IdOrigin::Given);
    // The same for bytes the caller goes on reading: they are shared, not copied.
    Task<ObjectResult<>> add(std::string id, SharedBytes data, IdOrigin origin = IdOrigin::Given);

    // Sends what is still queued, or waits for the adds still running and finishes the
    // session (nothing added: nothing happens). Call once after the last add: only then
    // is every object certainly stored.
    Task<ObjectResult<>> flush();

    const std::optional<BatchLimits>& limits() const { return limits_; }
    size_t queued() const { return queue_.size(); }
    uint64_t pending_bytes() const { return pending_bytes_; }

    // The most bytes of objects the adds of one uploader hold while they run.
    static constexpr uint64_t kMaxBytesInFlight = uint64_t{8} << 20;

private:
    SharedObjectStore store_;
    std::optional<BatchLimits> limits_;
    std::string workspace_;
    int64_t max_size_;
    std::vector<BatchItem> queue_;
    uint64_t pending_bytes_ = 0;
    std::unordered_set<std::string> seen_;
    std::shared_ptr<WriteSession> session_; // begun at the first add without batches
    size_t max_in_flight_ = 1;
    TaskGroup running_;
};

// Reads object `id` whole into memory and returns its bytes: the failure of get, a read
// failure (through object_error_from_io), or Mismatch when the bytes do not hash to id.
// No size limit.
Task<ObjectResult<std::string>> read_object(const ObjectStore& store, std::string_view workspace,
                                            std::string_view id);

} // namespace zerva::objects
