/*
 * Supplies the pieces the sign-in checks share: reading a credential from the request headers,
 * turning roles and scopes to and from text, comparing secrets and reading the time. The functions
 * keep no state, and unreadable input yields an empty or "none" value instead of an error.
 */
#include "auth/auth.hpp"

#include <openssl/crypto.h>

#include "core/base64.hpp"
#include "core/jsontext.hpp"
#include "core/utf8.hpp"

namespace zerva::auth {

// A null clock falls back to the process's clock, so callers needn't test for one.
UtcTime now_utc(const Clock& clock) {
    return std::chrono::time_point_cast<std::chrono::nanoseconds>((clock ? *clock : *core::steady_clock()).wall_now());
}

std::string_view role_text(Role role) {
    switch (role) {
    case Role::Member: return "member";
    case Role::Admin: return "admin";
    case Role::Owner: return "owner";
    case Role::None: break;
    }
    return "";
}

Role parse_role(std::string_view text) {
    text = core::trim_white_space(text);
    // Only ASCII letters can lower-case into these three words (no other character's
    // lower case is an ASCII letter of them), so ASCII folding gives the full result.
    std::string lower;
    lower.reserve(text.size());
    for (char ch : text) {
        unsigned char c = static_cast<unsigned char>(ch);
        if (c >= 0x80) return Role::None;
        // Setting bit 0x20 lower-cases an ASCII capital: "A" is 0x41 and becomes 0x61, "a".
        lower.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c | 0x20 : c));
    }
    if (lower == "member") return Role::Member;
    if (lower == "admin") return Role::Admin;
    if (lower == "owner") return Role::Owner;
    return Role::None;
}

std::string_view scope_text(TokenScope scope) { return scope == TokenScope::Write ? "write" : "read"; }

std::string AuthError::text() const {
    if (auto r = as_refused()) return r->message;
    // The variant holds either a refusal or an internal error, so this pointer is set whenever the
    // first test fails.
    return as_internal()->text();
}

std::optional<std::string> decode_base64(std::string_view text) { return core::decode_base64(text); }

bool constant_time_equal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    // An empty view may carry a null pointer, which must not reach the comparison.
    if (a.empty()) return true;
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string token_from_headers(const core::http::Headers& headers) {
    const std::string* value = headers.find("Authorization");
    if (!value) return {};
    std::string_view v = *value;
    if (v.size() >= 7 && v.starts_with("Bearer ")) {
        std::string text = core::lossy_utf8(v.substr(7));
        return std::string(core::trim_white_space(text));
    }
    if (v.size() >= 6 && core::http::iequals(v.substr(0, 6), "basic ")) {
        std::string b64;
        b64.reserve(v.size() - 6);
        // Line breaks are dropped before decoding, so wrapped base64 reads like a single line.
        for (char c : v.substr(6))
            if (c != '\r' && c != '\n') b64.push_back(c);
        auto decoded = decode_base64(b64);
        if (!decoded) return {};
        auto colon = decoded->find(':');
        if (colon == std::string::npos) return {};
        // Only the first colon separates: "user:pa:ss" yields "pa:ss". The user name is ignored.
        return core::lossy_utf8(std::string_view(*decoded).substr(colon + 1));
    }
    return {};
}

} // namespace zerva::auth
