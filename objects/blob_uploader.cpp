#include "objects/blob_uploader.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <utility>

#include <boost/asio/this_coro.hpp>

namespace zerva::objects {

namespace {

// Gives `out` n bytes in one go. Mapping a large buffer in page by page, one fault per
// 4 KiB, costs more than reading and hashing its bytes (several times more on a virtual
// machine), so the pages are asked for huge where the system offers that and mapped in
// one call. Both requests are only advice; a system that declines simply faults.
void presize(std::string& out, size_t n) {
    constexpr size_t kLarge = size_t{2} << 20;
    constexpr uintptr_t kPage = 4096;
    out.reserve(n);
    if (n >= kLarge) {
        auto at = reinterpret_cast<uintptr_t>(out.data());
        uintptr_t start = (at + kPage - 1) & ~(kPage - 1);
        uintptr_t end = (at + n) & ~(kPage - 1);
        if (end > start) {
            ::madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE);
#ifdef MADV_POPULATE_WRITE
            ::madvise(reinterpret_cast<void*>(start), end - start, MADV_POPULATE_WRITE);
#endif
        }
    }
    out.resize(n);
}

} // namespace

BlobUploader::BlobUploader(SharedObjectStore store, std::string_view workspace, int64_t max_size)
    : store_(std::move(store)), limits_(store_->batch_limits()), workspace_(workspace), max_size_(max_size) {}

Task<ObjectResult<>> BlobUploader::add(std::string id, std::string data, IdOrigin origin) {
    co_return co_await add(std::move(id), std::make_shared<const std::string>(std::move(data)), origin);
}

Task<ObjectResult<>> BlobUploader::add(std::string id, SharedBytes data, IdOrigin origin) {
    // One write operation often produces one object several times (a tree shared by
    // several changesets, the same text in two files); it is stored once.
    if (!seen_.insert(id).second) co_return ObjectResult<>{};
    if (!limits_) {
        if (!session_) {
            session_ = store_->begin_writes(workspace_, max_size_);
            max_in_flight_ = std::max<size_t>(store_->max_in_flight(), 1);
        }
        const uint64_t size = data ? data->size() : 0;
        // The task owns the session's handle and the store's, so it may outlive us.
        auto write = [](SharedObjectStore, std::shared_ptr<WriteSession> session, std::string object_id,
                        SharedBytes bytes, IdOrigin id_origin) -> Task<ObjectResult<>> {
            co_return co_await session->add(std::move(object_id), std::move(bytes), id_origin);
        };
        running_.start(co_await boost::asio::this_coro::executor,
                       write(store_, session_, std::move(id), std::move(data), origin),
                       size);
        co_return co_await running_.wait(max_in_flight_, kMaxBytesInFlight);
    }
    pending_bytes_ += data ? data->size() : 0;
    queue_.push_back(BatchItem{std::move(id), std::move(data)});
    uint64_t max_objects = std::max<uint64_t>(limits_->max_objects, 1);
    if (queue_.size() >= max_objects || pending_bytes_ >= limits_->max_bytes) co_return co_await flush();
    co_return ObjectResult<>{};
}

Task<ObjectResult<>> BlobUploader::flush() {
    if (session_) {
        CO_TRYV(co_await running_.wait_all());
        co_return co_await session_->finish();
    }
    if (queue_.empty()) co_return ObjectResult<>{};
    std::vector<BatchItem> batch = std::exchange(queue_, {});
    pending_bytes_ = 0;
    co_return co_await store_->put_batch(workspace_, batch, max_size_);
}

Task<ObjectResult<std::string>> read_object(const ObjectStore& store, std::string_view workspace,
                                            std::string_view id) {
    ObjectResult<ObjectReader> reader = co_await store.get(workspace, id);
    if (!reader) co_return object_fail(std::move(reader).error());

    // Each step hands at most this much to one read, so the hashing between two reads
    // never holds the calling thread for long.
    constexpr size_t kStep = size_t{1} << 20;
    // Sized once from the reader's hint (one byte more, so that the read that meets the
    // end has room): growing a large buffer step by step costs more than the read itself.
    // A hint is not trusted beyond a sane size.
    constexpr uint64_t kMaxPresize = uint64_t{256} << 20;
    std::optional<uint64_t> hint = (*reader)->size_hint();
    std::string out;
    size_t len = 0;
    presize(out, hint && *hint < kMaxPresize ? static_cast<size_t>(*hint) + 1 : size_t{64} << 10);
    for (;;) {
        if (len == out.size()) {
            std::string bigger;
            presize(bigger, out.size() * 2);
            std::memcpy(bigger.data(), out.data(), len);
            out.swap(bigger);
        }
        size_t room = std::min(out.size() - len, kStep);
        ReadResult got = co_await (*reader)->read(std::span<char>(out.data() + len, room));
        if (!got) {
            if (got.error().interrupted()) continue;
            co_return object_fail(object_error_from_io(got.error()));
        }
        if (*got == 0) break;
        len += *got;
    }
    out.resize(len);
    // The store's reader is a VerifyingReader: reaching its end without an error means
    // the bytes hash to id, so they are not hashed a second time here.
    co_return out;
}

} // namespace zerva::objects
