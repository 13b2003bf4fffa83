#pragma once
// The transfers of bytes through the presigned URLs of the owner's bucket.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "core/http_client.hpp"
#include "objects/object_store.hpp"

namespace zerva::core {
class Clock;
}

namespace zerva::objects {

enum class Outcome { Done, Refused, Gone, Failed };

struct Transfer {
    Outcome outcome = Outcome::Done;
    std::optional<core::http::ClientResponse> answer; // a GET's answer, its body unread
    std::optional<ObjectError> error;

    static Transfer of(Outcome o) { return Transfer{o, std::nullopt, std::nullopt}; }
};

// One GET or PUT through a presigned URL, sent up to three times while the bucket or the
// connection fails in a way that may pass (5xx, 429, no answer), with the waits of
// kBucketBackoff on `clock`. `bytes` is the body of a PUT; `expires` its URL's end,
// checked before sending.
Task<Transfer> bucket_transfer(const core::http::Client& client, const std::shared_ptr<core::Clock>& clock, bool put,
                               const std::string& url, SharedBytes bytes, std::optional<int64_t> expires);

// The body of a downloaded object, as the reader a VerifyingReader checks.
class AnswerReader final : public ByteReader {
public:
    explicit AnswerReader(core::http::ClientResponse answer) : answer_(std::move(answer)) {}
    Task<ReadResult> read(std::span<char> buf) override;
    std::optional<uint64_t> size_hint() const override;

private:
    core::http::ClientResponse answer_;
};

} // namespace zerva::objects
