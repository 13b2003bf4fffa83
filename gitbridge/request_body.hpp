#pragma once
// The body of a git service request (a POST to git-upload-pack or git-receive-pack) as
// the byte stream git's standard input must receive: held to a byte limit, gzip-decoded
// when the client compressed it, and pumped into the child by a task of its own while
// git's answer streams back.
//
// Two moments: the request handler opens the body before any git work starts, so that a
// gzip body with a broken header is refused with an answer to the client; the service
// run starts the pump as soon as git runs and reads the pump's result when git exits.
// git sees its input end at the first failure and judges the truncated request itself.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/error.hpp"
#include "core/http.hpp"
#include "core/process.hpp"
#include "core/runtime.hpp"

namespace zerva::gitbridge {

// The byte limits of the two services. Receive-pack's equals the mirrors'
// receive.maxInputSize.
inline constexpr std::uint64_t kUploadPackBodyLimit = 64ull << 20;
inline constexpr std::uint64_t kReceivePackBodyLimit = 400ull << 20;

// Whether the body is to be gzip-decoded: the first Content-Encoding value is exactly
// "gzip", byte for byte (any other spelling reaches git undecoded).
bool is_gzip_body(const core::http::Headers& headers);

class GzipDecoder;

// A service request's body on its way to git. Owned by one task at a time: the request's
// task opens it, then hands it to the pump.
class RequestBody {
public:
    RequestBody(core::http::RequestBody body, std::uint64_t limit);
    RequestBody(RequestBody&&) noexcept;
    RequestBody& operator=(RequestBody&&) noexcept;
    ~RequestBody();

    std::uint64_t raw_read() const { return raw_read_; }
    std::uint64_t decoded_written() const { return decoded_written_; }
    bool gzip() const { return decoder_ != nullptr; }

private:
    friend core::Task<core::Result<RequestBody>> open_request_body(core::http::RequestBody, std::uint64_t, bool);
    friend core::Task<core::Result<std::string>> next_body_chunk(RequestBody&);
    friend core::Task<core::Result<>> pump_request_body(RequestBody, core::UniqueFd);
    friend struct PumpRun;

    core::http::RequestBody body_;
    std::uint64_t limit_;
    std::uint64_t raw_read_ = 0;        // bytes as received (compressed ones for gzip)
    std::uint64_t decoded_written_ = 0; // decoded bytes handed to git (gzip only)
    std::string pending_;               // what followed the gzip header in its chunk
    std::unique_ptr<GzipDecoder> decoder_;
};

// Opens the body. A plain body reads nothing; a gzip body reads just the chunks its
// header needs and fails "bad gzip body: EOF" (empty), "bad gzip body: unexpected EOF"
// (ends inside the header), "bad gzip body: gzip: invalid header", or "bad gzip body: "
// and the reading error (the limit included).
core::Task<core::Result<RequestBody>> open_request_body(core::http::RequestBody body, std::uint64_t limit, bool gzip);

// The next non-empty chunk of received bytes; the empty text at the end of the body.
// Fails "http: request body too large" with the chunk that carries the count past the
// limit (a body of exactly the limit passes), or with the body stream's own error.
core::Task<core::Result<std::string>> next_body_chunk(RequestBody& body);

// Pumps the body into git's standard input, which it owns and closes on every way out.
// Success: the body ended (for gzip: decoded and its trailer checked), the decoded limit
// was reached (git gets exactly `limit` decoded bytes), or git stopped reading (the rest
// is dropped unread). Failure: the error of `next_body_chunk`, "unexpected EOF" when the
// gzip data ends early, or "flate: " and the decoder's complaint. The bytes of a piece
// the decoder refused are never handed on.
core::Task<core::Result<>> pump_request_body(RequestBody body, core::UniqueFd git_stdin);

} // namespace zerva::gitbridge
