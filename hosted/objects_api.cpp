// The objects route: one object of a repo, streamed from the object store in small
// pieces as the connection asks for them, never held whole. The length comes from the
// repo's `objects` row, so the headers go out before the object is read.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "core/log.hpp"
#include "core/sha256.hpp"
#include "hosted/answers.hpp"
#include "hosted/handlers.hpp"
#include "hosted/state.hpp"
#include "objects/object_store.hpp"
#include "store/queries.hpp"
#include "store/store.hpp"
#include "store/tree.hpp"

namespace zerva::hosted {

namespace {

// A header value may hold no control character other than tab.
bool is_header_value(std::string_view v) {
    for (unsigned char c : v)
        if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
    return true;
}

// The body of one objects answer. Open while it holds the reader; the end of the object,
// a read failure or the connection dropping the body releases it.
//
// The reader checks the bytes against their id only when it meets the end, but the
// connection stops asking for pieces once the Content-Length is out. So the piece that
// completes the listed size is held back until the reader has been read to its end: a
// mismatch then cuts the answer short instead of letting a damaged object out whole.
class ObjectBodyStream final : public core::http::BodySource {
public:
    static constexpr std::size_t kChunk = 4096;

    ObjectBodyStream(std::string repo, std::string sha256, std::shared_ptr<core::Logger> logger,
                     objects::ObjectReader reader, std::uint64_t size)
        : repo_(std::move(repo)), sha256_(std::move(sha256)), logger_(std::move(logger)), reader_(std::move(reader)),
          remaining_(size) {}

    core::Task<core::Result<std::string_view>> next() override {
        if (!reader_) co_return std::string_view{};
        // One buffer serves every piece (each is only valid until the next call); its
        // second half takes the reads past the last listed byte.
        if (buffer_.size() < 2 * kChunk) buffer_.resize(2 * kChunk);
        auto read = co_await read_into(std::span<char>(buffer_.data(), kChunk));
        if (!read) co_return std::unexpected(std::move(read).error());
        if (*read == 0) {
            reader_.reset();
            co_return std::string_view{};
        }
        remaining_ -= std::min<std::uint64_t>(*read, remaining_);
        if (remaining_ == 0) {
            // Bytes beyond the listed size are never sent; reading on reaches the end.
            for (;;) {
                auto more = co_await read_into(std::span<char>(buffer_.data() + kChunk, kChunk));
                if (!more) co_return std::unexpected(std::move(more).error());
                if (*more == 0) break;
            }
            reader_.reset();
        }
        co_return std::string_view(buffer_.data(), *read);
    }

private:
    // One read; a failure ends the body and is logged.
    core::Task<core::Result<std::size_t>> read_into(std::span<char> buf) {
        auto read = co_await reader_->read(buf);
        if (read) co_return *read;
        reader_.reset();
        const std::string err = read.error().text();
        if (logger_) logger_->warn("object read failed", {{"repo", repo_}, {"sha256", sha256_}, {"err", err}});
        co_return core::fail(err);
    }

    std::string repo_;
    std::string sha256_;
    std::shared_ptr<core::Logger> logger_;
    objects::ObjectReader reader_;
    std::uint64_t remaining_; // listed bytes not yet read
    std::string buffer_;
};

} // namespace

core::Task<ApiResult> api_get_object(RequestContext& ctx, const store::Repo& repo) {
    const std::string& sha = ctx.route.sha;
    if (!core::is_sha256_hex(sha)) co_return core::refuse(core::ErrorKind::BadRequest, sha + " is not a sha256");
    CO_TRY(auto size, co_await store::listed_object_size(*ctx.state().store, repo, sha));
    co_return co_await api_get_object(ctx, repo, size);
}

core::Task<ApiResult> api_get_object(RequestContext& ctx, const store::Repo& repo, std::optional<int64_t> size) {
    const std::string& sha = ctx.route.sha;
    if (!core::is_sha256_hex(sha)) co_return core::refuse(core::ErrorKind::BadRequest, sha + " is not a sha256");

    const HostedServer& server = ctx.state();
    if (!size) co_return json_error_body(404, "not_found", "no object " + sha + " in " + repo.name);

    auto reader = co_await server.store->objects()->get(repo.workspace, sha);
    if (!reader) co_return std::unexpected(store::from_object(reader.error()));

    core::http::Response answer(200);
    answer.headers.add("Content-Type", "application/octet-stream");
    answer.headers.add("Content-Length", std::to_string(*size));
    answer.headers.add("Cache-Control", "private, max-age=31536000, immutable");
    std::string etag = "\"" + sha + "\"";
    if (is_header_value(etag)) answer.headers.add("ETag", std::move(etag));
    answer.stream =
        std::make_unique<ObjectBodyStream>(repo.name, sha, server.logger, std::move(*reader), static_cast<std::uint64_t>(*size));
    co_return answer;
}

} // namespace zerva::hosted
