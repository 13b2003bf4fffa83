/*
 * Moves one object's bytes to or from the bucket through a presigned URL, with retries.
 * bucket_transfer builds a new request for each attempt and turns the bucket's status into an
 * Outcome; a PUT draws its body from a SharedBytesSource over the caller's shared bytes. A
 * finished GET leaves its body unread in the Transfer, and an AnswerReader made from that answer
 * then yields the bytes. Failures come back inside the Transfer, with the last attempt's cause in
 * the message.
 */
#include "objects/pelm_transfer.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <string_view>
#include <utility>

#include "core/backoff.hpp"
#include "core/clock.hpp"
#include "objects/s3_request.hpp"
#include "objects/s3_store.hpp"

namespace zerva::objects {

namespace http = core::http;

namespace {

using namespace std::chrono_literals;

constexpr size_t kBucketErrorCap = 65536;

// Bytes held elsewhere, handed to the client piece by piece: an upload is never copied.
class SharedBytesSource final : public http::BodySource {
public:
    // rest_ views the text that bytes_ keeps alive. It is set from bytes_ after the move, which
    // works because bytes_ is declared first. Null bytes give an empty body.
    explicit SharedBytesSource(SharedBytes bytes) : bytes_(std::move(bytes)), rest_(bytes_ ? std::string_view(*bytes_) : std::string_view()) {}
    Task<core::Result<std::string_view>> next() override {
        // At most 1 MiB a piece: 2.5 MiB go out as 1, 1 and 0.5 MiB, and later calls give an empty
        // piece.
        std::string_view piece = rest_.substr(0, std::min<size_t>(rest_.size(), 1 << 20));
        rest_.remove_prefix(piece.size());
        co_return piece;
    }

private:
    SharedBytes bytes_;
    std::string_view rest_;
};

// The waits between the attempts of a bucket transfer: 200 ms, then 400 ms.
const core::Backoff kBucketBackoff{.first = 200ms};

} // namespace

Task<Transfer> bucket_transfer(const http::Client& client, const std::shared_ptr<core::Clock>& clock, bool put,
                               const std::string& url, SharedBytes bytes, std::optional<int64_t> expires) {
    const std::string_view what = put ? "PUT to the bucket" : "GET from the bucket";
    auto fail = [&](ObjectError e) { return Transfer{Outcome::Failed, std::nullopt, std::move(e)}; };
    std::string detail;
    for (int attempt = 0;;) {
        // Tested before each attempt, because the pauses may outlast the URL. A URL that ends in
        // this very second counts as ended.
        if (put && expires && *expires <= core::unix_seconds(clock ? *clock : *core::steady_clock())) co_return Transfer::of(Outcome::Refused);
        http::ClientRequest req;
        req.method = put ? "PUT" : "GET";
        req.url = url;
        if (put) {
            req.content_length = bytes ? bytes->size() : 0;
            // Sending uses a source up, so each attempt gets a new one that starts at the first
            // byte.
            req.body_stream = std::make_unique<SharedBytesSource>(bytes);
        }
        auto sent = co_await client.send(std::move(req));
        if (sent) {
            http::ClientResponse& answer = *sent;
            const unsigned status = answer.status();
            if (status >= 200 && status <= 299) {
                if (!put) co_return Transfer{Outcome::Done, std::move(answer), std::nullopt};
                // Read to its end, so the connection serves the next upload.
                (void)co_await read_body_capped(answer, kBucketErrorCap);
                co_return Transfer::of(Outcome::Done);
            }
            (void)co_await read_body_capped(answer, kBucketErrorCap);
            if (status == 403) co_return Transfer::of(Outcome::Refused);
            if (status == 404) co_return Transfer::of(Outcome::Gone);
            detail = status_detail(status);
            // A status such as 400 would come back the same, so only 429 and 5xx go on to another
            // attempt.
            if (status < 500 && status != 429)
                co_return fail(ObjectError::other("objects: pelm storage: " + std::string(what) + ": " + detail));
        } else {
            // The client's errors name the host and port, never the path or the query,
            // so the presigned URL's signature cannot reach a message through them.
            if (sent.error().is_build())
                co_return fail(ObjectError::other("objects: pelm storage: " + std::string(what) + ": " +
                                                  error_and_causes_text(sent.error().error)));
            detail = error_and_causes_text(sent.error().error);
        }
        if (++attempt > 2) co_return fail(ObjectError::unavailable("pelm storage: " + std::string(what) + ": " + detail));
        // attempt has already been raised: the first failure waits pause(0), the second pause(1),
        // and the third has returned above.
        co_await core::sleep_for(clock, kBucketBackoff.pause(static_cast<unsigned>(attempt - 1)));
    }
}

Task<ReadResult> AnswerReader::read(std::span<char> buf) {
    if (buf.empty()) co_return size_t{0};
    auto got = co_await answer_.read_some(buf);
    if (!got) co_return std::unexpected(ReadError(core::IoError::other(error_and_causes_text(got.error().error))));
    co_return *got;
}

std::optional<uint64_t> AnswerReader::size_hint() const {
    std::string_view length = answer_.headers().get("Content-Length");
    uint64_t n = 0;
    auto [end, ec] = std::from_chars(length.data(), length.data() + length.size(), n);
    // The whole header must be one number: "12x", a sign, an overflow or an empty text gives no
    // hint.
    if (length.empty() || ec != std::errc() || end != length.data() + length.size()) return std::nullopt;
    return n;
}

} // namespace zerva::objects
