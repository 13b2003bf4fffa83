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

namespace zerva::objects {

// Owned by the one task that runs a write operation, which calls it one step after
// another; made at the operation's start, fed with add, finished with one flush. An
// uploader is not used again after one of its calls has failed, and objects still
// queued when it is dropped without flush are never stored.
class BlobUploader {
public:
    // Asks the store once for its batch limits. max_size is handed unchanged to every
    // put and put_batch (0 or below: no limit). Cannot fail.
    BlobUploader(SharedObjectStore store, std::string_view workspace, int64_t max_size);

    // Stores object `id` with `data`, or queues it for the next batch when the store
    // wants batches; a batch is sent once it holds max_objects objects or max_bytes
    // bytes. An id this uploader was already given is skipped. The bytes are moved in,
    // never copied. Fails with the store's error, unchanged.
    Task<ObjectResult<>> add(std::string id, std::string data);

    // Sends what is still queued (nothing to send: nothing happens). Call once after the
    // last add: only then is every object certainly stored.
    Task<ObjectResult<>> flush();

    const std::optional<BatchLimits>& limits() const { return limits_; }
    size_t queued() const { return queue_.size(); }
    uint64_t pending_bytes() const { return pending_bytes_; }

private:
    SharedObjectStore store_;
    std::optional<BatchLimits> limits_;
    std::string workspace_;
    int64_t max_size_;
    std::vector<BatchItem> queue_;
    uint64_t pending_bytes_ = 0;
    std::unordered_set<std::string> seen_;
};

// Reads object `id` whole into memory and returns its bytes: the failure of get, a read
// failure (through object_error_from_io), or Mismatch when the bytes do not hash to id.
// No size limit.
Task<ObjectResult<std::string>> read_object(const ObjectStore& store, std::string_view workspace,
                                            std::string_view id);

} // namespace zerva::objects
