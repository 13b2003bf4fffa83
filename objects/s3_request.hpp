#pragma once
// The request layer of the S3 bucket store: one signed request about one object, sent
// again while its failure looks passing, and the error an unwanted answer becomes. Only
// the object stores include this header: the Pelm storage client reads its answers with
// the same helpers.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/http_client.hpp"
#include "objects/s3_store.hpp"

namespace zerva::objects {

// An answer of the service, whatever its status.
struct S3Answer {
    unsigned status = 0;
    std::string reason;
    core::http::Headers headers;
    // The bytes already read (up to the error-body cap) while deciding about a retry;
    // otherwise the body is still on the connection, in `response`.
    std::optional<std::string> body;
    core::http::ClientResponse response;
};

// A PUT's body: the spool file, reopened for every attempt.
struct SpoolBody {
    std::string path;
    uint64_t size = 0;
};

inline constexpr size_t kErrorBodyCap = 65536;

struct S3Requests {
    // Signs and sends method on the object's key, retrying as the store's settings say.
    // Every answer is a success; an error means no answer could be had.
    static Task<ObjectResult<S3Answer>> send(const S3Store& store, std::string_view method, std::string_view id,
                                             std::string_view payload_hash, const SpoolBody* body);
    // The error of an answer the operation did not expect.
    static Task<ObjectError> answer_error(const S3Store& store, std::string_view method, std::string_view id,
                                          S3Answer& answer);
};

// "{status} {reason}", or "{status} " for a status without a standard reason.
std::string status_detail(unsigned status);

// Reads the body until its end or `cap` bytes; a read error ends it quietly.
Task<std::string> read_body_capped(core::http::ClientResponse& response, size_t cap);

} // namespace zerva::objects
