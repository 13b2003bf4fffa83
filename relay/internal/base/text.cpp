/*
 * Converts text and bytes for output and input: JSON quoting, timestamps, base64 both ways, hex
 * and trimming. The functions share no state and can be called in any order. Bad UTF-8 is replaced
 * in the output rather than reported, while bad base64 gives an error that names a byte position.
 */
#include "relay/internal/base/text.hpp"

#include <cstdio>
#include <ctime>

namespace relay {

namespace {

// Length of the UTF-8 sequence starting at s[i], or 0 when it is not valid UTF-8.
std::size_t utf8_length(std::string_view s, std::size_t i) {
    auto c = static_cast<unsigned char>(s[i]);
    std::size_t n;
    // The smallest code point that needs n bytes, so overlong forms fail: C0 80 decodes to 0,
    // below 0x80. The last test also refuses surrogates and values above 0x10FFFF.
    char32_t min;
    char32_t cp;
    if (c < 0x80) return 1;
    if ((c & 0xE0) == 0xC0) n = 2, min = 0x80, cp = c & 0x1F;
    else if ((c & 0xF0) == 0xE0) n = 3, min = 0x800, cp = c & 0x0F;
    else if ((c & 0xF8) == 0xF0) n = 4, min = 0x10000, cp = c & 0x07;
    else return 0;
    if (i + n > s.size()) return 0;
    for (std::size_t k = 1; k < n; ++k) {
        auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (b & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return n;
}

} // namespace

std::string json_quote(std::string_view s) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(s.size() + 2);
    out += '"';
    for (std::size_t i = 0; i < s.size();) {
        auto c = static_cast<unsigned char>(s[i]);
        if (c >= 0x80) {
            std::size_t n = utf8_length(s, i);
            if (n == 0) {
                // Moves on by one byte, so each byte of a broken sequence gets its own
                // replacement: E2 80 at the end of the text yields two.
                out += "\\ufffd";
                ++i;
            } else if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
                       (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
                // U+2028 and U+2029 are E2 80 A8 and E2 80 A9, so masking off the lowest bit
                // catches both, and the last byte then picks the escape.
                out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
                i += 3;
            } else {
                out.append(s.substr(i, n));
                i += n;
            }
            continue;
        }
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20 || c == '<' || c == '>' || c == '&') {
                out += "\\u00";
                out += hex[c >> 4];
                out += hex[c & 15];
            } else {
                out += static_cast<char>(c);
            }
        }
        ++i;
    }
    out += '"';
    return out;
}

std::string rfc3339(std::optional<std::chrono::system_clock::time_point> t) {
    if (!t) return "0001-01-01T00:00:00Z";
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t->time_since_epoch()).count();
    std::time_t secs = static_cast<std::time_t>(ns / 1'000'000'000);
    long frac = static_cast<long>(ns % 1'000'000'000);
    // Division rounds toward zero, so a time before 1970 can leave a negative remainder: -1 ns
    // gives 0 s and -1, corrected to -1 s and 999999999 ns.
    if (frac < 0) frac += 1'000'000'000, --secs;
    std::tm local{};
    localtime_r(&secs, &local);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", local.tm_year + 1900, local.tm_mon + 1,
                  local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    std::string out(buf);
    if (frac != 0) {
        char digits[16];
        // Padded to nine digits before the trailing zeros go: 50000000 ns becomes 050000000 and
        // then ".05".
        std::snprintf(digits, sizeof digits, "%09ld", frac);
        std::string f(digits);
        while (!f.empty() && f.back() == '0') f.pop_back();
        out += '.';
        out += f;
    }
    long off = local.tm_gmtoff;
    if (off == 0) {
        out += 'Z';
    } else {
        char zone[32];
        char sign = off < 0 ? '-' : '+';
        // The sign is already kept in sign, so the divisions work on a positive offset: -12600 s
        // gives "-03:30".
        if (off < 0) off = -off;
        std::snprintf(zone, sizeof zone, "%c%02ld:%02ld", sign, off / 3600, (off / 60) % 60);
        out += zone;
    }
    return out;
}

std::string base64_encode(std::string_view data, bool url, bool pad) {
    const char* alphabet = url ? "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"
                               : "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((data.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= data.size(); i += 3) {
        std::uint32_t v = (static_cast<unsigned char>(data[i]) << 16) | (static_cast<unsigned char>(data[i + 1]) << 8) |
                          static_cast<unsigned char>(data[i + 2]);
        out += alphabet[v >> 18];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        out += alphabet[v & 63];
    }
    std::size_t rest = data.size() - i;
    if (rest > 0) {
        // One or two leftover bytes go to the top of the 24-bit group with zeros below. The single
        // byte "M" (0x4D) gives the sextets 19 and 16, so "TQ", and "TQ==" when padded.
        std::uint32_t v = static_cast<unsigned char>(data[i]) << 16;
        if (rest == 2) v |= static_cast<unsigned char>(data[i + 1]) << 8;
        out += alphabet[v >> 18];
        out += alphabet[(v >> 12) & 63];
        if (rest == 2) out += alphabet[(v >> 6) & 63];
        if (pad) out.append(rest == 1 ? "==" : "=");
    }
    return out;
}

// Collects sextets in acc and writes three bytes for every four. CR and LF are skipped anywhere.
// An error names the offending byte or, when the input ends too early, the text's length or the
// start of the unfinished group.
Result<std::string> base64_decode(std::string_view text, bool url, bool pad) {
    auto value = [url](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == (url ? '-' : '+')) return 62;
        if (c == (url ? '_' : '/')) return 63;
        return -1;
    };
    auto corrupt = [](std::size_t at) { return fail("illegal base64 data at input byte " + std::to_string(at)); };
    std::string out;
    out.reserve(text.size() / 4 * 3 + 3);
    std::uint32_t acc = 0;
    int have = 0;             // sextets in the current quantum
    std::size_t quantum_start = 0;
    std::size_t i = 0;
    for (; i < text.size(); ++i) {
        char c = text[i];
        if (c == '\r' || c == '\n') continue;
        if (c == '=') {
            // Padding cannot follow fewer than two sextets, as one holds six bits, less than a
            // byte.
            if (!pad || have < 2) return corrupt(i);
            // One "=" after three sextets, two after two; nothing but line breaks after.
            std::size_t need = have == 2 ? 2 : 1;
            std::size_t j = i, seen = 0;
            for (; j < text.size() && seen < need; ++j) {
                if (text[j] == '\r' || text[j] == '\n') continue;
                if (text[j] != '=') return corrupt(j);
                ++seen;
            }
            if (seen < need) return corrupt(text.size());
            for (; j < text.size(); ++j)
                if (text[j] != '\r' && text[j] != '\n') return corrupt(j);
            // Two sextets hold 12 bits, of which the low 4 are dropped; three hold 18 and lose 2.
            // "TQ==" gives 19 * 64 + 16 = 1232, and 1232 >> 4 = 77, which is "M".
            if (have == 2) out += static_cast<char>(acc >> 4);
            else out += static_cast<char>(acc >> 10), out += static_cast<char>((acc >> 2) & 0xFF);
            return out;
        }
        int v = value(c);
        if (v < 0) return corrupt(i);
        if (have == 0) quantum_start = i;
        acc = (acc << 6) | static_cast<std::uint32_t>(v);
        if (++have == 4) {
            out += static_cast<char>(acc >> 16);
            out += static_cast<char>((acc >> 8) & 0xFF);
            out += static_cast<char>(acc & 0xFF);
            acc = 0;
            have = 0;
        }
    }
    if (have == 0) return out;
    // Reached when the text ends inside a group with no equals sign: an error if padding is
    // required, and with a single sextet in either mode.
    if (pad || have == 1) return corrupt(pad ? text.size() : quantum_start);
    if (have == 2) out += static_cast<char>(acc >> 4);
    else out += static_cast<char>(acc >> 10), out += static_cast<char>((acc >> 2) & 0xFF);
    return out;
}

std::string hex_lower(std::string_view bytes) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    // Taken as unsigned char, so that bytes from 0x80 up do not give a negative index into hex.
    for (unsigned char c : bytes) {
        out += hex[c >> 4];
        out += hex[c & 15];
    }
    return out;
}

// Returns a view into the same characters, so the caller's buffer must outlive it. Blank input
// gives an empty view.
std::string_view trim_space(std::string_view s) {
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
    while (!s.empty() && space(s.front())) s.remove_prefix(1);
    while (!s.empty() && space(s.back())) s.remove_suffix(1);
    return s;
}

} // namespace relay
