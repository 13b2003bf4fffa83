/*
 * Builds the Authorization header that proves a request to the storage service comes from the
 * holder of the secret key. sign_sigv4 stamps the time on the request, has canonical_request
 * reduce it to one normalised text, hashes that text and signs the hash with a key derived from
 * secret, day, region and service. The request is the shared state: method, host, path, query and
 * headers must be final before signing, since a later change to a signed part invalidates the
 * signature.
 */
#include "objects/sigv4.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <ctime>
#include <map>

#include "core/http.hpp"
#include "core/jsontext.hpp"
#include "core/unescape.hpp"

namespace zerva::objects {

namespace {

bool ascii_iequal(std::string_view a, std::string_view b) { return core::http::iequals(a, b); }

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Headers that a proxy or an HTTP client may add, drop or rewrite on the way: signing
// them would make an honest request fail its check.
bool unsigned_header(std::string_view lower_name) {
    // Lower case because the lookup is exact; callers pass names through ascii_lower first.
    static constexpr std::array<std::string_view, 7> kNames = {
        "authorization", "content-length", "user-agent", "expect", "connection", "accept-encoding", "x-amzn-trace-id"};
    return std::find(kNames.begin(), kNames.end(), lower_name) != kNames.end();
}

// Borrows the digest's raw bytes, zeros included, so the digest must outlive the view.
std::string_view digest_view(const core::Sha256Digest& d) {
    return {reinterpret_cast<const char*>(d.data()), d.size()};
}

std::string hex(const core::Sha256Digest& d) { return core::hex_digest(d); }

} // namespace

void SigningRequest::set_header(std::string name, std::string value) {
    // Must run before the name is moved from below, because the comparison reads it.
    std::erase_if(headers, [&](const auto& h) { return ascii_iequal(h.first, name); });
    headers.emplace_back(std::move(name), std::move(value));
}

// The view points into the stored value, so changing the headers can leave it dangling. A missing
// header and an empty one look alike.
std::string_view SigningRequest::header(std::string_view name) const {
    for (const auto& [n, v] : headers)
        if (ascii_iequal(n, name)) return v;
    return {};
}

std::string amz_date(std::chrono::system_clock::time_point time) {
    const std::time_t t = std::chrono::system_clock::to_time_t(time);
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    char buf[96];
    const int n = std::snprintf(buf, sizeof buf, "%04d%02d%02dT%02d%02d%02dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return std::string(buf, n > 0 ? static_cast<size_t>(n) : 0);
}

std::string uri_encode(std::string_view bytes, bool encode_slash) {
    std::string out;
    out.reserve(bytes.size());
    for (char ch : bytes) {
        // Unsigned, so that bytes from 0x80 up become escapes such as %C3 instead of negative
        // numbers.
        const auto c = static_cast<unsigned char>(ch);
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                           c == '.' || c == '_' || c == '~' || (c == '/' && !encode_slash);
        if (plain) out += ch;
        else core::append_percent_escape(out, c);
    }
    return out;
}

std::string form_decode(std::string_view text) {
    // Dereferenced unchecked: with keep_bad_escapes a stray "%" stays as text and does not fail
    // the decoding.
    return *core::percent_decode(text, {.plus_is_blank = true, .keep_bad_escapes = true});
}

CanonicalRequest canonical_request(const SigningRequest& request, std::string_view payload_hash) {
    std::string text = request.method;
    text += '\n';
    // A path that is already encoded would be encoded again here, "%20" becoming "%2520".
    text += request.path.empty() ? std::string("/") : uri_encode(request.path, false);
    text += '\n';

    std::vector<std::pair<std::string, std::string>> query;
    std::string_view rest = request.query;
    while (!rest.empty()) {
        const size_t amp = rest.find('&');
        std::string_view item = rest.substr(0, amp);
        rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
        if (item.empty()) continue;
        const size_t eq = item.find('=');
        std::string_view name = item.substr(0, eq);
        std::string_view value = eq == std::string_view::npos ? std::string_view() : item.substr(eq + 1);
        // Decoding first gives "+" and "%20" the same signed form, "%20".
        query.emplace_back(uri_encode(form_decode(name), true), uri_encode(form_decode(value), true));
    }
    // Sorts the encoded text, by name and then value: "b=2&a=x/y&a" becomes "a=&a=x%2Fy&b=2".
    std::sort(query.begin(), query.end());
    for (size_t i = 0; i < query.size(); ++i) {
        if (i > 0) text += '&';
        text += query[i].first;
        text += '=';
        text += query[i].second;
    }
    text += '\n';

    // Sorted by name; each name's values in the order they were set.
    std::map<std::string, std::vector<std::string_view>> headers;
    for (const auto& [name, value] : request.headers) {
        std::string lower = ascii_lower(name);
        if (unsigned_header(lower)) continue;
        headers[std::move(lower)].push_back(value);
    }
    // Host comes from its own field. A Host header set on the request as well would be joined to
    // it with a comma.
    headers["host"].push_back(request.host);

    CanonicalRequest out;
    for (const auto& [name, values] : headers) {
        text += name;
        text += ':';
        for (size_t i = 0; i < values.size(); ++i) {
            if (i > 0) text += ',';
            text += values[i];
        }
        text += '\n';
        if (!out.signed_headers.empty()) out.signed_headers += ';';
        // Built in the same loop as the header lines, so both list the names in the same order.
        out.signed_headers += name;
    }
    text += '\n';
    text += out.signed_headers;
    text += '\n';
    text += payload_hash;
    out.text = std::move(text);
    return out;
}

void sign_sigv4(SigningRequest& request, std::string_view payload_hash, std::string_view access_key,
                std::string_view secret_key, std::string_view region, std::string_view service,
                std::chrono::system_clock::time_point time) {
    const std::string date = amz_date(time);
    const std::string short_date = date.substr(0, 8);
    // Set before the canonical text is built, so that the date is signed too. Signing a request
    // again replaces this header and Authorization.
    request.set_header("X-Amz-Date", date);

    const CanonicalRequest canonical = canonical_request(request, payload_hash);
    std::string scope = short_date;
    scope += '/';
    scope += region;
    scope += '/';
    scope += service;
    scope += "/aws4_request";

    std::string to_sign = "AWS4-HMAC-SHA256\n";
    to_sign += date;
    to_sign += '\n';
    to_sign += scope;
    to_sign += '\n';
    to_sign += core::sha256_hex(canonical.text);

    // Each step's raw 32-byte digest, not its hex text, is the key of the next. The day comes from
    // the same string as X-Amz-Date, so the two agree even around midnight.
    const core::Sha256Digest k_date = hmac_sha256("AWS4" + std::string(secret_key), short_date);
    const core::Sha256Digest k_region = hmac_sha256(digest_view(k_date), region);
    const core::Sha256Digest k_service = hmac_sha256(digest_view(k_region), service);
    const core::Sha256Digest k_signing = hmac_sha256(digest_view(k_service), "aws4_request");
    const std::string signature = hex(hmac_sha256(digest_view(k_signing), to_sign));

    std::string auth = "AWS4-HMAC-SHA256 Credential=";
    auth += access_key;
    auth += '/';
    auth += scope;
    auth += ", SignedHeaders=";
    auth += canonical.signed_headers;
    auth += ", Signature=";
    auth += signature;
    request.set_header("Authorization", std::move(auth));
}

} // namespace zerva::objects
