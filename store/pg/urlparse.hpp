#pragma once
// The store's own URL reader for connection strings: scheme://authority/path?query#fragment,
// percent escaping in five modes, and IP address literals. Its rules and error texts are
// fixed, because the connection-string layer shows them to the operator.
//
// Everything here is a pure function of its arguments. Texts are byte strings and may hold
// bytes that are not UTF-8 after unescaping.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace zerva::store {

struct UrlUserinfo {
    std::string username;
    std::optional<std::string> password; // present (maybe empty) when the userinfo has a ':'
};

struct ParsedUrl {
    std::string scheme; // lower-cased
    std::optional<UrlUserinfo> user;
    std::string host;   // unescaped, with its port part ("db:5432", "[fe80::1%eth0]:5432")
    std::string path;   // unescaped
    std::string raw_path;       // the path as written, when escaping `path` does not give it back
    bool force_query = false;   // the URL ends in its only '?'
    std::string raw_query;      // after the first '?', as written
    std::string fragment;       // unescaped
    std::string raw_fragment;   // as written, when escaping `fragment` does not give it back
};

enum class EscapeMode { Path, Host, Zone, Userinfo, Fragment };

// Parses a URL; the error is one of the fixed texts ("not a scheme://authority URL", ...).
std::expected<ParsedUrl, std::string> parse_url(std::string_view s);
// Percent-escapes every byte that `mode` does not leave as it is ("%2F", upper case).
std::string escape_url(std::string_view s, EscapeMode mode);
std::expected<std::string, std::string> unescape_url(std::string_view s, EscapeMode mode);

struct IpAddr {
    bool is_v4 = false;
    std::array<uint8_t, 16> bytes{}; // IPv4 in the first four
    std::string zone;
};
// Parses an IPv4 or IPv6 literal (with optional zone); errors as addr_error_text makes them.
std::expected<IpAddr, std::string> parse_ip_addr(std::string_view s);
// "ParseAddr(<quoted input>): <msg>" plus " (at <quoted at>)" when `at` is not empty.
std::string addr_error_text(std::string_view input, std::string_view msg, std::string_view at = {});

} // namespace zerva::store
