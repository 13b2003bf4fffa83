/*
 * Decodes hexadecimal and percent-escaped text into raw bytes and writes single percent escapes.
 * Both decoders take a negative digit value as a bad digit, and when they refuse a text they
 * return nothing rather than the part decoded so far.
 */
#include "core/unescape.hpp"

#include "core/jsontext.hpp"

namespace zerva::core {

namespace {

int digit(char c) { return hex_digit_value(static_cast<unsigned char>(c)); }

} // namespace

std::optional<std::string> decode_hex(std::string_view hex) {
    if (hex.size() % 2 != 0) return std::nullopt;
    std::string out;
    out.reserve(hex.size() / 2);
    for (size_t i = 0; i < hex.size(); i += 2) {
        const int hi = digit(hex[i]), lo = digit(hex[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out.push_back(static_cast<char>(hi << 4 | lo));
    }
    return out;
}

std::optional<std::string> percent_decode(std::string_view text, PercentMode mode) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '%') {
            // Both digits must lie within the text; a "%" too near the end gets -1 and is treated
            // like one with bad digits.
            const int hi = i + 2 < text.size() ? digit(text[i + 1]) : -1;
            const int lo = i + 2 < text.size() ? digit(text[i + 2]) : -1;
            if (hi >= 0 && lo >= 0) {
                out.push_back(static_cast<char>(hi << 4 | lo));
                i += 2;
                continue;
            }
            if (!mode.keep_bad_escapes) return std::nullopt;
        } else if (c == '+' && mode.plus_is_blank) {
            out.push_back(' ');
            continue;
        }
        // A kept bad "%" is copied alone, and the characters after it are read afresh: "%%41"
        // gives "%A".
        out.push_back(c);
    }
    return out;
}

void append_percent_escape(std::string& out, unsigned char byte) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    const char escape[3] = {'%', kHex[byte >> 4], kHex[byte & 15]};
    out.append(escape, 3);
}

} // namespace zerva::core
