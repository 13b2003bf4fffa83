#pragma once
// Helpers of the object-store tests: running a task to its end, readers with scripted
// behaviour, and a store that records what reaches it.

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/runtime.hpp"
#include "core/sha256.hpp"
#include "objects/object_store.hpp"
#include "tests/support/manual_clock.hpp"

namespace zerva::objects::test {

// Runs one task to completion on a fresh single-threaded runtime and gives its value.
template <class F>
auto run(F make) {
    using T = typename std::invoke_result_t<F&>::value_type;
    std::optional<T> out;
    auto done = core::block_on_single([&]() -> core::Task<core::Result<>> {
        out.emplace(co_await make());
        co_return core::Result<>{};
    });
    EXPECT_TRUE(done) << done.error().text();
    return std::move(*out);
}

// As run, while `clock` ends at once every pause the task waits on it; how long each
// pause was is added to `waits`.
template <class F>
auto run_steered(testing::ManualClock& clock, std::vector<core::Clock::Duration>& waits, F make) {
    using T = typename std::invoke_result_t<F&>::value_type;
    return run([&]() -> core::Task<T> {
        using namespace boost::asio::experimental::awaitable_operators;
        auto ended = co_await (make() || clock.follow(waits));
        co_return std::get<0>(std::move(ended));
    });
}

// Reads a reader to its end with a buffer of `chunk` bytes; the bytes delivered before
// a failure are kept in `got`.
struct ReadAll {
    std::string got;
    std::optional<ReadError> error;
};
Task<ReadAll> read_all(ByteReader& r, size_t chunk = 7);

// A reader that gives scripted results one per read: bytes (copied into the caller's
// buffer, which must be large enough), or an error; after the script, the end. Counts
// the bytes it handed out.
class ScriptedReader final : public ByteReader {
public:
    struct Step {
        std::string bytes;
        std::optional<ReadError> error;
    };
    explicit ScriptedReader(std::vector<Step> steps) : steps_(steps.begin(), steps.end()) {}
    Task<ReadResult> read(std::span<char> buf) override;
    size_t handed = 0;

private:
    std::deque<Step> steps_;
};

// An endless body of 'x' bytes that counts what was read from it; with `fail_after`, a
// read once that many bytes were handed out fails with `error`.
class EndlessReader final : public ByteReader {
public:
    EndlessReader() = default;
    EndlessReader(uint64_t fail_after, ReadError error) : fail_after_(fail_after), error_(std::move(error)) {}
    Task<ReadResult> read(std::span<char> buf) override;
    uint64_t handed = 0;

private:
    uint64_t fail_after_ = 0;
    std::optional<ReadError> error_;
};

// A store in memory that records every put and put_batch, with batch limits and
// failures chosen by the test. It keeps the default bodies of the batch operations
// unless the test overrides batch limits.
class RecordingStore final : public ObjectStore {
public:
    std::optional<BatchLimits> limits;
    // put of this id (or any id, when empty) fails with this error.
    std::optional<std::pair<std::string, ObjectError>> fail_put;
    bool record_batches_only = false; // put_batch does not go through put

    mutable std::mutex mu;
    mutable std::vector<std::string> puts;                      // ids, in call order
    mutable std::vector<int64_t> put_limits;                    // max_size of each put
    mutable std::vector<std::vector<std::string>> batches;      // ids of each put_batch
    mutable std::vector<std::pair<std::string, std::string>> stored;

    ObjectResult<ObjectReader> find(std::string_view id) const;
    Task<ObjectResult<bool>> exists(std::string_view, std::string_view id) const override;
    Task<ObjectResult<>> put(std::string_view, std::string_view id, ByteReader& body, int64_t max_size) const override;
    ObjectResult<> record_put(std::string_view id, std::string bytes, int64_t max_size) const;
    Task<ObjectResult<ObjectReader>> get(std::string_view, std::string_view id) const override;
    Task<ObjectResult<int64_t>> size(std::string_view, std::string_view) const override;
    Task<ObjectResult<>> delete_older_than(std::string_view, std::string_view, WallTime) const override;
    std::string describe() const override;
    void record_batch(std::span<const BatchItem> items) const;
    std::optional<BatchLimits> batch_limits() const override;
    Task<ObjectResult<>> put_batch(std::string_view ws, std::span<const BatchItem> items,
                                   int64_t max_size) const override;
};

// A content and its id.
struct Blob {
    std::string bytes;
    std::string id;
    explicit Blob(std::string b) : bytes(std::move(b)), id(core::sha256_hex(bytes)) {}
};

} // namespace zerva::objects::test
