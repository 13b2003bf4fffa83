/*
 * Turns arbitrary text into visible, quoted forms and holds the number writers they share. The
 * quoting path copies runs of plain ASCII, decodes whatever stops a run and hands each decoded
 * character to the rune escaper, which asks the printable test whether to write it as it is. That
 * test answers Latin-1 by direct comparison and looks up the rest in sorted range tables with
 * lists of exceptions. The debug form works byte by byte and does not decode.
 */
#include "core/quote.hpp"

#include <algorithm>
#include <charconv>

#include "core/unicode_print_table.hpp"
#include "core/utf8.hpp"

namespace zerva::core {

namespace {

// The table is a flat list of inclusive bounds, low then high, sorted and without overlap; size
// counts the numbers, not the pairs. With 10, 20, 30, 40 and c = 25 the search settles on the
// second pair, whose low bound 30 is above 25, so the answer is false.
template <class T>
bool in_ranges(const T* pairs, size_t size, T c) {
    // The first pair whose upper bound is >= c.
    size_t lo = 0, hi = size / 2;
    while (lo < hi) {
        size_t mid = lo + (hi - lo) / 2;
        if (pairs[2 * mid + 1] < c) lo = mid + 1;
        else hi = mid;
    }
    // When c lies above the last range, lo equals the number of pairs. That test comes first so
    // that nothing past the table is read.
    return lo < size / 2 && pairs[2 * lo] <= c;
}

bool in_sorted(const uint16_t* list, size_t size, uint16_t c) {
    return std::binary_search(list, list + size, c);
}

} // namespace

bool is_print(char32_t c) {
    if (c <= 0xFF) {
        if (c >= 0x20 && c <= 0x7E) return true;
        if (c >= 0xA1 && c <= 0xFF) return c != 0xAD;
        return false;
    }
    if (c <= 0xFFFF) {
        auto c16 = static_cast<uint16_t>(c);
        return in_ranges(unicode::print16, unicode::print16_size, c16) &&
               !in_sorted(unicode::not_print16, unicode::not_print16_size, c16);
    }
    if (c > 0x10FFFF) return false;
    if (!in_ranges(unicode::print32, unicode::print32_size, static_cast<uint32_t>(c))) return false;
    if (c >= 0x20000) return true;
    // Here c is between 0x10000 and 0x1FFFF, so the cast just drops the leading 1 and stays
    // unambiguous: 0x1F600 is looked up as 0xF600.
    return !in_sorted(unicode::not_print32, unicode::not_print32_size, static_cast<uint16_t>(c));
}

void append_hex_digits(std::string& out, uint64_t value, int count) {
    // For value 10 and count 4 the shifts 12, 8, 4 and 0 give "000a". Higher digits of a larger
    // value are dropped.
    for (int shift = (count - 1) * 4; shift >= 0; shift -= 4) out += kHexDigits[(value >> shift) & 0xF];
}

void append_quoted_rune(std::string& out, char32_t c) {
    if (c == '"' || c == '\\') {
        out += '\\';
        out += static_cast<char>(c);
        return;
    }
    // Comes after the quote and the backslash, which are printable too and would otherwise go out
    // unescaped.
    if (is_print(c)) {
        append_utf8(out, c);
        return;
    }
    switch (c) {
    case 0x07: out += "\\a"; return;
    case 0x08: out += "\\b"; return;
    case 0x0C: out += "\\f"; return;
    case 0x0A: out += "\\n"; return;
    case 0x0D: out += "\\r"; return;
    case 0x09: out += "\\t"; return;
    case 0x0B: out += "\\v"; return;
    default: break;
    }
    if (c < 0x20 || c == 0x7F) {
        out += "\\x";
        append_hex_digits(out, c, 2);
    } else if (c <= 0xFFFF) {
        out += "\\u";
        append_hex_digits(out, c, 4);
    } else {
        out += "\\U";
        append_hex_digits(out, c, 8);
    }
}

void append_quoted(std::string& out, std::string_view bytes) {
    out.reserve(out.size() + bytes.size() + 2);
    out += '"';
    size_t i = 0;
    const size_t n = bytes.size();
    while (i < n) {
        // Plain printable ASCII is copied in runs.
        size_t j = i;
        while (j < n) {
            auto b = static_cast<unsigned char>(bytes[j]);
            if (b < 0x20 || b > 0x7E || b == '"' || b == '\\') break;
            ++j;
        }
        out.append(bytes.data() + i, j - i);
        i = j;
        if (i >= n) break;
        auto ch = decode_utf8(bytes, i);
        // Only the one bad byte is consumed and decoding resumes at the next, so the byte FF
        // followed by "a" gives \xffa.
        if (ch.len == 0) {
            out += "\\x";
            append_hex_digits(out, static_cast<unsigned char>(bytes[i]), 2);
            ++i;
            continue;
        }
        append_quoted_rune(out, ch.value);
        i += ch.len;
    }
    out += '"';
}

std::string quote_text(std::string_view utf8) {
    std::string out;
    append_quoted(out, utf8);
    return out;
}

void append_debug_string(std::string& out, std::string_view s) {
    out += '"';
    for (char ch : s) {
        auto b = static_cast<unsigned char>(ch);
        switch (b) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case 0: out += "\\0"; break;
        default:
            if (b < 0x20 || b == 0x7F) {
                out += "\\u{";
                append_hex_digits(out, b, b < 0x10 ? 1 : 2);
                out += '}';
            } else {
                // Bytes from 0x80 up also land here, so multi-byte UTF-8 sequences pass through
                // whole.
                out += ch;
            }
        }
    }
    out += '"';
}

void append_decimal(std::string& out, int64_t value) {
    // The longest value, the lowest int64_t, takes 20 characters, so the conversion cannot run out
    // of room. No terminator is written; r.ptr marks the end.
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, value);
    out.append(buf, r.ptr);
}

} // namespace zerva::core
