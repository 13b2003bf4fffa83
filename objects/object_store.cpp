/*
 * Holds the parts of the object store that do not depend on a backend: the two readers that object
 * bodies pass through, the default operations a store inherits, and the choice of a store from its
 * setting. The batch and session defaults both come down to put, wrapping each object's bytes in
 * an in-memory reader first. The verifying reader hashes bytes as they are handed on, so its
 * verdict comes only with the read that meets the end.
 */
#include "objects/object_store.hpp"

#include <algorithm>
#include <cstring>

#include "objects/disk_store.hpp"
#include "objects/s3_settings.hpp"
#include "objects/s3_store.hpp"

namespace zerva::objects {

// Hands out the front of the view and shortens it: five bytes read through a three-byte buffer
// give 3, then 2, then 0. The copy is skipped for zero bytes, as either pointer may then be null.
Task<ReadResult> BytesReader::read(std::span<char> buf) {
    size_t n = std::min(buf.size(), rest_.size());
    if (n > 0) std::memcpy(buf.data(), rest_.data(), n);
    rest_.remove_prefix(n);
    co_return n;
}

VerifyingReader::VerifyingReader(std::string id, std::unique_ptr<ByteReader> inner)
    : id_(std::move(id)), inner_(std::move(inner)) {}

Task<ReadResult> VerifyingReader::read(std::span<char> buf) {
    ReadResult got = co_await inner_->read(buf);
    if (!got) co_return got;
    if (*got > 0) {
        sha_.update(buf.data(), *got);
        co_return got;
    }
    // Nothing added into a full buffer says nothing about the end.
    if (buf.empty()) co_return size_t{0};
    // The digest is taken once. After a mismatch has been reported, a further read gives a plain
    // 0, so a caller must act on the first error and not read on.
    if (finished_) co_return size_t{0};
    finished_ = true;
    if (sha_.hex_digest() != id_) co_return std::unexpected(ReadError::from_object(ObjectError::mismatch()));
    co_return size_t{0};
}

std::optional<BatchLimits> ObjectStore::batch_limits() const { return std::nullopt; }

Task<ObjectResult<>> ObjectStore::put_batch(std::string_view workspace, std::span<const BatchItem> items,
                                            int64_t max_size) const {
    for (const BatchItem& item : items) {
        // A null pointer counts as an empty body.
        BytesReader body(item.bytes ? std::string_view(*item.bytes) : std::string_view());
        ObjectResult<> r = co_await put(workspace, item.id, body, max_size);
        if (!r) co_return r;
    }
    co_return ObjectResult<>{};
}

namespace {

// The default session: each add is a put, durable when it returns.
class PutSession final : public WriteSession {
public:
    PutSession(const ObjectStore& store, std::string_view workspace, int64_t max_size)
        : store_(store), workspace_(workspace), max_size_(max_size) {}

    // A put checks every id it is given; the origin makes no difference to it.
    Task<ObjectResult<>> add(std::string id, SharedBytes bytes, IdOrigin) override {
        // The id and the body live in this coroutine's frame, which lasts until put has finished
        // borrowing them.
        BytesReader body(bytes ? std::string_view(*bytes) : std::string_view());
        co_return co_await store_.put(workspace_, id, body, max_size_);
    }
    Task<ObjectResult<>> finish() override { co_return ObjectResult<>{}; }

private:
    const ObjectStore& store_;
    // An owned copy, since the session outlives the call whose view it was made from.
    std::string workspace_;
    int64_t max_size_;
};

} // namespace

std::shared_ptr<WriteSession> ObjectStore::begin_writes(std::string_view workspace, int64_t max_size) const {
    return std::make_shared<PutSession>(*this, workspace, max_size);
}

size_t ObjectStore::max_in_flight() const { return 1; }

Task<ObjectResult<>> ObjectStore::prepare_gets(std::string_view, std::span<const std::string>) const {
    co_return ObjectResult<>{};
}

bool ObjectStore::keeps_blob_keys() const { return false; }

Task<ObjectResult<std::vector<std::optional<std::string>>>> ObjectStore::blob_keys(
    std::string_view, std::span<const std::string> ids) const {
    co_return std::vector<std::optional<std::string>>(ids.size());
}

ObjectResult<SharedObjectStore> open_object_store(std::string_view setting, S3Settings settings) {
    if (setting.empty()) return object_fail(ObjectError::other("objects: a directory or s3://bucket/prefix is required"));
    // Tested before the folder fallback, which would otherwise open a folder of this name.
    if (setting == "pelm")
        return object_fail(ObjectError::other("objects: pelm storage needs pelm-web's origin and the storage secret"));
    if (setting.starts_with("s3://")) {
        std::string_view rest = setting.substr(5);
        const size_t slash = rest.find('/');
        std::string_view bucket = rest.substr(0, slash);
        std::string_view prefix = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
        auto s3 = S3Store::create(bucket, prefix, std::move(settings));
        if (!s3) return object_fail(std::move(s3).error());
        return SharedObjectStore(std::move(*s3));
    }
    auto disk = DiskStore::open(std::string(setting));
    if (!disk) return object_fail(std::move(disk).error());
    return SharedObjectStore(std::move(*disk));
}

} // namespace zerva::objects
