/*
 * Supplies byte sources that fail or never end on demand, and an in-memory store that notes what
 * it is asked to do. The store's puts all end in record_put, and its lookups go through find. The
 * notes and the stored objects are guarded by mu, which is taken only in functions that do not
 * suspend, so it is never held across a co_await.
 */
#include "tests/objects/support.hpp"

namespace zerva::objects::test {

// A read of zero bytes is the end. On an error, got keeps the bytes read before it, so a test can
// check both.
Task<ReadAll> read_all(ByteReader& r, size_t chunk) {
    ReadAll out;
    std::string buf(chunk, '\0');
    for (;;) {
        ReadResult n = co_await r.read(buf);
        if (!n) {
            out.error = n.error();
            co_return out;
        }
        if (*n == 0) co_return out;
        out.got.append(buf.data(), *n);
    }
}

// Each read hands out one whole step, so the caller's buffer must be at least as large as the
// step. A step with no bytes and no error looks like the end of the body, as does an empty script.
Task<ReadResult> ScriptedReader::read(std::span<char> buf) {
    if (steps_.empty()) co_return size_t{0};
    Step s = std::move(steps_.front());
    steps_.pop_front();
    if (s.error) co_return std::unexpected(*s.error);
    EXPECT_LE(s.bytes.size(), buf.size());
    std::copy(s.bytes.begin(), s.bytes.end(), buf.begin());
    handed += s.bytes.size();
    co_return s.bytes.size();
}

// The limit is checked before a read, not within it. With a failure set after 10 bytes and a
// buffer of 4, three reads deliver 12 bytes and the fourth fails. With no error set it never ends,
// so the consumer must stop by itself.
Task<ReadResult> EndlessReader::read(std::span<char> buf) {
    if (error_ && handed >= fail_after_) co_return std::unexpected(*error_);
    std::fill(buf.begin(), buf.end(), 'x');
    handed += buf.size();
    co_return buf.size();
}

// Takes the first match in the order of storing, so after two puts under one id the earlier bytes
// are returned.
ObjectResult<ObjectReader> RecordingStore::find(std::string_view id) const {
    std::lock_guard l(mu);
    for (auto& [k, v] : stored)
        if (k == id) return std::make_unique<VerifyingReader>(std::string(id), std::make_unique<BytesReader>(v));
    return object_fail(ObjectError::not_found());
}

Task<ObjectResult<bool>> RecordingStore::exists(std::string_view, std::string_view id) const {
    co_return find(id).has_value();
}

// The body is read to its end before anything is noted, so a put whose body fails leaves no trace
// in puts.
Task<ObjectResult<>> RecordingStore::put(std::string_view, std::string_view id, ByteReader& body,
                                         int64_t max_size) const {
    std::string bytes;
    char buf[4096];
    for (;;) {
        ReadResult n = co_await body.read(buf);
        if (!n) co_return object_fail(object_error_from_io(n.error()));
        if (*n == 0) break;
        bytes.append(buf, *n);
    }
    co_return record_put(id, std::move(bytes), max_size);
}

// The attempt is noted before the planned failure is applied, so a failed put appears in puts and
// put_limits but not in stored. An empty id in fail_put fails every put. The size limit is only
// noted, not enforced.
ObjectResult<> RecordingStore::record_put(std::string_view id, std::string bytes, int64_t max_size) const {
    std::lock_guard l(mu);
    puts.emplace_back(id);
    put_limits.push_back(max_size);
    if (fail_put && (fail_put->first.empty() || fail_put->first == id)) return object_fail(fail_put->second);
    stored.emplace_back(std::string(id), std::move(bytes));
    return {};
}

Task<ObjectResult<ObjectReader>> RecordingStore::get(std::string_view, std::string_view id) const {
    co_return find(id);
}

// Answers not found even for an id that was stored.
Task<ObjectResult<int64_t>> RecordingStore::size(std::string_view, std::string_view) const {
    co_return object_fail(ObjectError::not_found());
}

Task<ObjectResult<>> RecordingStore::delete_older_than(std::string_view, std::string_view, WallTime) const {
    co_return ObjectResult<>{};
}

std::string RecordingStore::describe() const { return "recording"; }

void RecordingStore::record_batch(std::span<const BatchItem> items) const {
    std::lock_guard l(mu);
    std::vector<std::string> ids;
    for (auto& i : items) ids.push_back(i.id);
    batches.push_back(std::move(ids));
}

std::optional<BatchLimits> RecordingStore::batch_limits() const { return limits; }

// The batch is noted either way; with record_batches_only set, it reports success and stores
// nothing. The qualified call picks the base class's version, since an unqualified one would call
// this method again without end.
Task<ObjectResult<>> RecordingStore::put_batch(std::string_view ws, std::span<const BatchItem> items,
                                               int64_t max_size) const {
    record_batch(items);
    if (record_batches_only) co_return ObjectResult<>{};
    co_return co_await ObjectStore::put_batch(ws, items, max_size);
}

} // namespace zerva::objects::test
