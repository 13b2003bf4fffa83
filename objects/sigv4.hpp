#pragma once
// AWS Signature Version 4 in its Authorization-header form, for the S3 bucket store.
//
// What this signer chooses within the standard: every header set on the request is
// signed except those that proxies and HTTP clients add or change on the way
// (Authorization, Content-Length, User-Agent, Expect, Connection, Accept-Encoding,
// X-Amzn-Trace-Id); values are signed exactly as set; the path is URI-encoded once (the
// URL carries the same encoded text, so nothing is encoded twice); the query is
// form-decoded and re-encoded with "/" escaped. The payload hash is the caller's: the
// store always signs a real SHA-256, never a placeholder, and never signs in chunks.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/hmac.hpp"
#include "core/sha256.hpp"

namespace zerva::objects {

struct SigningRequest {
    std::string method; // as sent
    std::string host;   // the Host value: the host, and ":port" unless it is the scheme's default
    std::string path;   // not yet URI-encoded; empty stands for "/"
    std::string query;  // raw, without "?"; empty for none
    std::vector<std::pair<std::string, std::string>> headers; // in the order set, names as set

    // Removes every header of that name (ASCII case ignored), then appends this one.
    void set_header(std::string name, std::string value);
    // The first value of the name (ASCII case ignored), or the empty text.
    std::string_view header(std::string_view name) const;
};

// The time form of the X-Amz-Date header: 20260305T070409Z.
std::string amz_date(std::chrono::system_clock::time_point time);

// Letters, digits and -._~ stay, "/" stays unless encode_slash; every other byte is %XX
// in upper case.
std::string uri_encode(std::string_view bytes, bool encode_slash);
// "+" is a space, "%" and two hex digits the byte; any other "%" stays as it is.
std::string form_decode(std::string_view text);
using core::hmac_sha256;

// The parts of a signature, for whoever must check one against another signer.
struct CanonicalRequest {
    std::string text;           // the canonical request
    std::string signed_headers; // "host;x-amz-content-sha256;x-amz-date"
};

// The canonical request of `request` as it stands (X-Amz-Date already set).
CanonicalRequest canonical_request(const SigningRequest& request, std::string_view payload_hash);

// Sets X-Amz-Date (the time in UTC) and Authorization on the request.
void sign_sigv4(SigningRequest& request, std::string_view payload_hash, std::string_view access_key,
                std::string_view secret_key, std::string_view region, std::string_view service,
                std::chrono::system_clock::time_point time);

} // namespace zerva::objects
