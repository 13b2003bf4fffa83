/*
 * Decodes, checks, repairs, trims and writes UTF-8. The strict decoder is the base: the prefix
 * check runs it wherever a byte is not ASCII, and the lossy conversion alternates between that
 * prefix check and a measure of the bad bytes that follow. Trimming uses the decoder too, but
 * steps over bad bytes one at a time.
 */
#include "core/utf8.hpp"

#include <cstdint>

namespace zerva::core {

// `pos` must be below the size, since the first byte is read unchecked. A length of 0 means a
// malformed or cut-off character.
Utf8Char decode_utf8(std::string_view s, size_t pos) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data()) + pos;
    const size_t left = s.size() - pos;
    const unsigned char b0 = p[0];
    if (b0 < 0x80) return {b0, 1};
    // Second-byte bounds per lead byte exclude over-long forms, surrogates and values
    // above U+10FFFF (RFC 3629, table 3-7 of the Unicode standard).
    unsigned char lo = 0x80, hi = 0xBF;
    size_t need;
    char32_t c;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 2;
        c = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 3;
        c = b0 & 0x0F;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 4;
        c = b0 & 0x07;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        return {0, 0};
    }
    // Must come before the reads of the following bytes, which could otherwise run past the end.
    if (left < need) return {0, 0};
    if (p[1] < lo || p[1] > hi) return {0, 0};
    // Each following byte adds six bits: E2 82 AC starts as 2, becomes 0x82 and ends as 0x20AC.
    c = (c << 6) | (p[1] & 0x3F);
    for (size_t i = 2; i < need; ++i) {
        if ((p[i] & 0xC0) != 0x80) return {0, 0};
        c = (c << 6) | (p[i] & 0x3F);
    }
    return {c, need};
}

size_t valid_utf8_prefix(std::string_view s) {
    size_t i = 0;
    const size_t n = s.size();
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    while (i < n) {
        // ASCII runs are the common case: test eight bytes at a time.
        while (i + 8 <= n) {
            uint64_t w;
            __builtin_memcpy(&w, p + i, 8);
            // A set top bit in one of the eight bytes means a byte that is not ASCII; the steps
            // below then go on one character at a time until the fast loop can resume.
            if (w & 0x8080808080808080ULL) break;
            i += 8;
        }
        if (i >= n) break;
        if (p[i] < 0x80) {
            ++i;
            continue;
        }
        auto ch = decode_utf8(s, i);
        // The offset of the bad character's first byte, so the prefix ends between characters.
        if (ch.len == 0) return i;
        i += ch.len;
    }
    return n;
}

bool is_white_space(char32_t c) {
    switch (c) {
    case 0x09: case 0x0a: case 0x0b: case 0x0c: case 0x0d: case 0x20: case 0x85: case 0xa0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202f: case 0x205f: case 0x3000:
        return true;
    default: return c >= 0x2000 && c <= 0x200a;
    }
}

// Picks the shortest form by range and does not check for surrogates: 0x20AC takes three bytes, E2
// 82 AC.
void append_utf8(std::string& out, char32_t c) {
    char buf[4];
    size_t n;
    if (c < 0x80) {
        buf[0] = static_cast<char>(c);
        n = 1;
    } else if (c < 0x800) {
        buf[0] = static_cast<char>(0xC0 | (c >> 6));
        buf[1] = static_cast<char>(0x80 | (c & 0x3F));
        n = 2;
    } else if (c < 0x10000) {
        buf[0] = static_cast<char>(0xE0 | (c >> 12));
        buf[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        buf[2] = static_cast<char>(0x80 | (c & 0x3F));
        n = 3;
    } else {
        buf[0] = static_cast<char>(0xF0 | (c >> 18));
        buf[1] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        buf[2] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        buf[3] = static_cast<char>(0x80 | (c & 0x3F));
        n = 4;
    }
    out.append(buf, n);
}

namespace {
// The length of the maximal subpart at `pos` (bytes that begin a valid sequence but stop
// short of completing it), at least 1.
size_t maximal_subpart(std::string_view s, size_t pos) {
    // The lead-byte bounds match those of decode_utf8. F0 9F 98 before "A" gives 3, while E0 80
    // gives 1, because 80 is below the A0 that E0 requires.
    const auto* p = reinterpret_cast<const unsigned char*>(s.data()) + pos;
    const size_t left = s.size() - pos;
    const unsigned char b0 = p[0];
    unsigned char lo = 0x80, hi = 0xBF;
    size_t need;
    if (b0 >= 0xC2 && b0 <= 0xDF) need = 2;
    else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 3;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 4;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        return 1;
    }
    size_t i = 1;
    if (i < left && p[i] >= lo && p[i] <= hi) {
        ++i;
        while (i < need && i < left && (p[i] & 0xC0) == 0x80) ++i;
    }
    return i;
}
} // namespace

std::string lossy_utf8_subparts(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    while (!bytes.empty()) {
        // Valid runs are copied whole, and each bad subpart becomes one U+FFFD: E2 82 41 gives
        // U+FFFD and "A". A subpart is at least one byte, so the loop always advances.
        size_t ok = valid_utf8_prefix(bytes);
        out.append(bytes.data(), ok);
        bytes.remove_prefix(ok);
        if (bytes.empty()) break;
        out.append("\xEF\xBF\xBD");
        bytes.remove_prefix(maximal_subpart(bytes, 0));
    }
    return out;
}

std::string_view trim_white_space(std::string_view text) {
    // `begin` at the text's size means that nothing but white space was seen yet, a value no
    // position in the loop can have.
    size_t begin = text.size(), end = 0;
    for (size_t pos = 0; pos < text.size();) {
        const auto ch = decode_utf8(text, pos);
        const size_t len = ch.len == 0 ? 1 : ch.len;
        // A malformed byte counts as content, so it is not trimmed away. `end` moves only on
        // content, which keeps inner white space and drops what trails.
        if (ch.len == 0 || !is_white_space(ch.value)) {
            if (begin == text.size()) begin = pos;
            end = pos + len;
        }
        pos += len;
    }
    // For blank text the result is an empty view at the end of `text`, still pointing into the
    // caller's buffer.
    if (begin == text.size()) return text.substr(text.size());
    return text.substr(begin, end - begin);
}

} // namespace zerva::core
