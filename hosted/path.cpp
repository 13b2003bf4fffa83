/*
 * Stateless text functions for request targets: each reads a view and returns a string or number
 * of its own. Path and query decoding share one helper and differ only in what "+" means. Query
 * reading splits the still-encoded text first and decodes each part afterwards, so an escaped "&"
 * or "=" stays inside its key or value. A broken escape or a bad number comes back as an empty
 * optional, except in query_value, which skips the pair.
 */
#include "hosted/path.hpp"

#include <limits>
#include <vector>

#include "core/jsontext.hpp"
#include "core/unescape.hpp"
#include "core/utf8.hpp"

namespace zerva::hosted {

namespace {

std::optional<std::string> unescape(std::string_view in, bool plus_is_blank) {
    return core::percent_decode(in, {.plus_is_blank = plus_is_blank});
}

std::string as_text(std::string bytes) {
    if (core::is_valid_utf8(bytes)) return bytes;
    return core::lossy_utf8(bytes);
}

// "?", "%" and "#" are not in the list, so one inside a path becomes %3F, %25 or %23 and cannot
// start a query, an escape or a fragment.
bool kept_in_location(unsigned char c) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
    switch (c) {
    case '$': case '&': case '+': case ',': case '-': case '.': case '/':
    case ':': case ';': case '=': case '@': case '_': case '~':
        return true;
    default:
        return false;
    }
}

} // namespace

std::string clean_request_path(std::string_view path) {
    if (path.empty()) return "/";
    const bool trailing = path.back() == '/';
    // Kept segments are views into `path`; nothing is copied until the result is joined.
    std::vector<std::string_view> kept;
    size_t start = 0;
    // The bound includes size(): there the last segment is empty and substr is still valid, then
    // start becomes size() + 1 and the loop ends.
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        const std::string_view seg = path.substr(start, end - start);
        if (seg.empty() || seg == ".") {
        } else if (seg == "..") {
            if (!kept.empty()) kept.pop_back();
        } else {
            kept.push_back(seg);
        }
        start = end + 1;
    }
    std::string out;
    out.reserve(path.size() + 2);
    for (auto seg : kept) {
        out += '/';
        out += seg;
    }
    // "/a/.." keeps no segment and has no trailing slash, so without this line the result would be
    // empty.
    if (out.empty()) return "/";
    if (trailing) out += '/';
    return out;
}

std::optional<std::string> unescape_path(std::string_view path) { return unescape(path, false); }

std::optional<std::string> unescape_query_component(std::string_view part) { return unescape(part, true); }

std::string escape_redirect_path(std::string_view path, std::string_view raw_query) {
    std::string out;
    out.reserve(path.size() + raw_query.size() + 1);
    for (char ch : path) {
        const auto c = static_cast<unsigned char>(ch);
        if (kept_in_location(c)) out += ch;
        else core::append_percent_escape(out, c);
    }
    if (!raw_query.empty()) {
        out += '?';
        out += raw_query;
    }
    return out;
}

std::string query_value(std::string_view raw_query, std::string_view name) {
    size_t start = 0;
    while (start <= raw_query.size()) {
        size_t end = raw_query.find('&', start);
        if (end == std::string_view::npos) end = raw_query.size();
        const std::string_view pair = raw_query.substr(start, end - start);
        start = end + 1;
        // Tested before decoding, so only a literal ";" drops the pair; "%3B" in a value passes.
        if (pair.find(';') != std::string_view::npos) continue;
        const size_t eq = pair.find('=');
        const std::string_view raw_key = pair.substr(0, eq);
        const std::string_view raw_value = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
        auto key = unescape_query_component(raw_key);
        if (!key) continue;
        auto value = unescape_query_component(raw_value);
        if (!value) continue;
        // The first match ends the search even when its value is empty: "ref=&ref=x" gives "".
        if (as_text(std::move(*key)) == name) return as_text(std::move(*value));
    }
    return {};
}

std::optional<std::int64_t> parse_signed_decimal(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return std::nullopt;
    // Accumulate towards the negative side, which holds one more value than the positive.
    constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
    std::int64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        int digit = c - '0';
        // Division rounds toward zero, so this refuses exactly the steps that would pass kMin. At
        // -922337203685477580 the digit 8 is accepted and gives kMin itself, while 9 moves the
        // bound to -922337203685477579 and is refused.
        if (value < (kMin + digit) / 10) return std::nullopt;
        value = value * 10 - digit;
    }
    if (!negative) {
        // 9223372036854775808 without a minus does not fit, and negating kMin would overflow.
        if (value == kMin) return std::nullopt;
        value = -value;
    }
    return value;
}

} // namespace zerva::hosted
