/*
 * Splits, decodes and builds form-encoded query strings. Parsing cuts the raw text at its
 * separators first and decodes the pieces afterwards; the lookups parse the whole string anew on
 * each call and scan the pairs in order. Encoding is the reverse, and what it writes parses back
 * to the same names and values.
 */
#include "relay/internal/net/query.hpp"

namespace relay::net {

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string unescape(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        // One pass, so decoded text is not decoded again: "%2541" gives "%41". A "%" without two
        // hex digits after it, as in "%4g" or a final "%2", stays as it is.
        if (s[i] == '+') out += ' ';
        else if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
            out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
            i += 2;
        } else out += s[i];
    }
    return out;
}

} // namespace

std::vector<std::pair<std::string, std::string>> parse_query(std::string_view raw) {
    std::vector<std::pair<std::string, std::string>> out;
    while (!raw.empty()) {
        auto amp = raw.find('&');
        std::string_view part = raw.substr(0, amp);
        raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
        if (part.empty()) continue;
        // Just the first "=" splits, so "a=b=c" is "a" with "b=c". Decoding after the split keeps
        // an escaped separator inside its value: "a=1%262" gives "1&2".
        auto eq = part.find('=');
        if (eq == std::string_view::npos) out.emplace_back(unescape(part), "");
        else out.emplace_back(unescape(part.substr(0, eq)), unescape(part.substr(eq + 1)));
    }
    return out;
}

std::string query_value(std::string_view raw, std::string_view name) {
    for (auto& [k, v] : parse_query(raw))
        if (k == name) return v;
    return {};
}

// Tells a parameter that is present but empty from one that is absent, which query_value cannot.
bool query_has(std::string_view raw, std::string_view name) {
    for (auto& [k, v] : parse_query(raw))
        if (k == name) return true;
    return false;
}

std::string query_escape(std::string_view s) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    // The byte must be unsigned, or c >> 4 could be a negative index into the digits. 0xE9 gives
    // indexes 14 and 9, so "%E9".
    for (unsigned char c : s) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.' || c == '~')
            out += static_cast<char>(c);
        else if (c == ' ') out += '+';
        else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

std::string encode_query(const std::map<std::string, std::vector<std::string>>& values) {
    std::string out;
    // A name with no values writes nothing; "a" with 1 and 2 gives "a=1&a=2".
    for (const auto& [k, vs] : values)
        for (const auto& v : vs) {
            if (!out.empty()) out += '&';
            out += query_escape(k) + "=" + query_escape(v);
        }
    return out;
}

} // namespace relay::net
