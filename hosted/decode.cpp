/*
 * Turns JSON text from request bodies into typed request records, or into an error that says why
 * it could not. A byte-at-a-time state machine checks the syntax, keeping its whole position in a
 * JsonScanner so that the text may arrive in pieces. The field decoders then find values by
 * looking at quotes, brackets and commas alone, so they rely on text that scan has accepted and do
 * not check the syntax again. Each record decoder names its fields in a table, splits the object
 * into members and hands each raw value to a decoder for its type. Base64 content has its own
 * resumable decoder, which stops holding bytes once a limit is passed.
 */
#include "hosted/decode.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/base64.hpp"
#include "core/jsontext.hpp"
#include "core/quote.hpp"
#include "core/utf8.hpp"
#include "hosted/jsontime.hpp"

namespace zerva::hosted {

namespace {

// The four characters JSON counts as white space. The standard isspace also accepts vertical tab
// and form feed, which must stay syntax errors here.
bool is_space(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_hex(unsigned char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Gives the first position at or after `pos` that is not blank, or the end of the text. A `pos`
// already at the end comes back unchanged, so callers compare the result with the size before they
// read a byte.
size_t skip_space(std::string_view s, size_t pos) {
    while (pos < s.size() && is_space(static_cast<unsigned char>(s[pos]))) ++pos;
    return pos;
}

// ---- scan helpers

ScanOp scan_error(JsonScanner& s, unsigned char c, std::string_view context) {
    // Error is a state that is never left: each later step answers Error again, so the text stored
    // here stays that of the first failure.
    s.step = ScanState::Error;
    std::string text = "invalid character ";
    text += quote_json_char(c);
    text += ' ';
    text += context;
    s.error = std::move(text);
    return ScanOp::Error;
}

// Opens an object or array, refusing the one that would go past kMaxJsonDepth entries. The caller
// sets the state for the inside before calling; on a refusal scan_error replaces that state with
// Error, so the order of the two does no harm.
ScanOp scan_push(JsonScanner& s, unsigned char c, ParseState entry, ScanOp result) {
    if (s.parse_stack.size() >= kMaxJsonDepth) return scan_error(s, c, "exceeded max depth");
    s.parse_stack.push_back(entry);
    return result;
}

// Closes the innermost object or array. When the stack runs empty the whole value is complete at
// this very byte, which `end_top` records so that json_syntax_scan_run can stop without needing
// another byte. Otherwise the closed container is itself a finished value inside its parent, and
// EndValue looks for what follows it.
void scan_pop(JsonScanner& s) {
    s.parse_stack.pop_back();
    if (s.parse_stack.empty()) {
        s.step = ScanState::EndTop;
        s.end_top = true;
    } else {
        s.step = ScanState::EndValue;
    }
}

// A literal's next expected byte: in state `at`, byte `want` moves on to `next`.
ScanOp scan_literal(JsonScanner& s, unsigned char c, char want, ScanState next, std::string_view context) {
    if (c != static_cast<unsigned char>(want)) return scan_error(s, c, context);
    s.step = next;
    return ScanOp::Continue;
}

// ---- case folding

// Generated from Unicode 14.0 case data: for every character c for which
// upper(lower(c)) (full mappings, context-free) is not c itself, a range of characters
// that map by the same offset (every one of them, or every second one from `lo`), or
// the characters that map to several. ASCII is folded before these are looked at.
struct FoldRange {
    char32_t lo, hi;
    // Added to the code point to get the folded one: U+00E0 with -32 gives U+00C0.
    int32_t delta;
    uint8_t stride;
};
struct FoldSpecial {
    char32_t cp;
    // Unused places are zero, and append_folded leaves zeros out. U+00DF becomes the two
    // characters 0x53 0x53, so it folds like "ss".
    char32_t out[3];
};
constexpr FoldRange kFoldRanges[] = {
    {0x61, 0x7A, -32, 1}, {0xB5, 0xB5, 743, 1}, {0xE0, 0xF6, -32, 1}, {0xF8, 0xFE, -32, 1}, {0xFF, 0xFF, 121, 1},
    {0x101, 0x12F, -1, 2}, {0x131, 0x131, -232, 1}, {0x133, 0x137, -1, 2}, {0x13A, 0x148, -1, 2},
    {0x14B, 0x177, -1, 2}, {0x17A, 0x17E, -1, 2}, {0x17F, 0x17F, -300, 1}, {0x180, 0x180, 195, 1},
    {0x183, 0x185, -1, 2}, {0x188, 0x188, -1, 1}, {0x18C, 0x18C, -1, 1}, {0x192, 0x192, -1, 1},
    {0x195, 0x195, 97, 1}, {0x199, 0x199, -1, 1}, {0x19A, 0x19A, 163, 1}, {0x19E, 0x19E, 130, 1},
    {0x1A1, 0x1A5, -1, 2}, {0x1A8, 0x1A8, -1, 1}, {0x1AD, 0x1AD, -1, 1}, {0x1B0, 0x1B0, -1, 1},
    {0x1B4, 0x1B6, -1, 2}, {0x1B9, 0x1B9, -1, 1}, {0x1BD, 0x1BD, -1, 1}, {0x1BF, 0x1BF, 56, 1},
    {0x1C5, 0x1C5, -1, 1}, {0x1C6, 0x1C6, -2, 1}, {0x1C8, 0x1C8, -1, 1}, {0x1C9, 0x1C9, -2, 1},
    {0x1CB, 0x1CB, -1, 1}, {0x1CC, 0x1CC, -2, 1}, {0x1CE, 0x1DC, -1, 2}, {0x1DD, 0x1DD, -79, 1},
    {0x1DF, 0x1EF, -1, 2}, {0x1F2, 0x1F2, -1, 1}, {0x1F3, 0x1F3, -2, 1}, {0x1F5, 0x1F5, -1, 1},
    {0x1F9, 0x21F, -1, 2}, {0x223, 0x233, -1, 2}, {0x23C, 0x23C, -1, 1}, {0x23F, 0x240, 10815, 1},
    {0x242, 0x242, -1, 1}, {0x247, 0x24F, -1, 2}, {0x250, 0x250, 10783, 1}, {0x251, 0x251, 10780, 1},
    {0x252, 0x252, 10782, 1}, {0x253, 0x253, -210, 1}, {0x254, 0x254, -206, 1}, {0x256, 0x257, -205, 1},
    {0x259, 0x259, -202, 1}, {0x25B, 0x25B, -203, 1}, {0x25C, 0x25C, 42319, 1}, {0x260, 0x260, -205, 1},
    {0x261, 0x261, 42315, 1}, {0x263, 0x263, -207, 1}, {0x265, 0x265, 42280, 1}, {0x266, 0x266, 42308, 1},
    {0x268, 0x268, -209, 1}, {0x269, 0x269, -211, 1}, {0x26A, 0x26A, 42308, 1}, {0x26B, 0x26B, 10743, 1},
    {0x26C, 0x26C, 42305, 1}, {0x26F, 0x26F, -211, 1}, {0x271, 0x271, 10749, 1}, {0x272, 0x272, -213, 1},
    {0x275, 0x275, -214, 1}, {0x27D, 0x27D, 10727, 1}, {0x280, 0x280, -218, 1}, {0x282, 0x282, 42307, 1},
    {0x283, 0x283, -218, 1}, {0x287, 0x287, 42282, 1}, {0x288, 0x288, -218, 1}, {0x289, 0x289, -69, 1},
    {0x28A, 0x28B, -217, 1}, {0x28C, 0x28C, -71, 1}, {0x292, 0x292, -219, 1}, {0x29D, 0x29D, 42261, 1},
    {0x29E, 0x29E, 42258, 1}, {0x345, 0x345, 84, 1}, {0x371, 0x373, -1, 2}, {0x377, 0x377, -1, 1},
    {0x37B, 0x37D, 130, 1}, {0x3AC, 0x3AC, -38, 1}, {0x3AD, 0x3AF, -37, 1}, {0x3B1, 0x3C1, -32, 1},
    {0x3C2, 0x3C2, -31, 1}, {0x3C3, 0x3CB, -32, 1}, {0x3CC, 0x3CC, -64, 1}, {0x3CD, 0x3CE, -63, 1},
    {0x3D0, 0x3D0, -62, 1}, {0x3D1, 0x3D1, -57, 1}, {0x3D5, 0x3D5, -47, 1}, {0x3D6, 0x3D6, -54, 1},
    {0x3D7, 0x3D7, -8, 1}, {0x3D9, 0x3EF, -1, 2}, {0x3F0, 0x3F0, -86, 1}, {0x3F1, 0x3F1, -80, 1},
    {0x3F2, 0x3F2, 7, 1}, {0x3F3, 0x3F3, -116, 1}, {0x3F4, 0x3F4, -92, 1}, {0x3F5, 0x3F5, -96, 1},
    {0x3F8, 0x3F8, -1, 1}, {0x3FB, 0x3FB, -1, 1}, {0x430, 0x44F, -32, 1}, {0x450, 0x45F, -80, 1},
    {0x461, 0x481, -1, 2}, {0x48B, 0x4BF, -1, 2}, {0x4C2, 0x4CE, -1, 2}, {0x4CF, 0x4CF, -15, 1},
    {0x4D1, 0x52F, -1, 2}, {0x561, 0x586, -48, 1}, {0x10D0, 0x10FA, 3008, 1}, {0x10FD, 0x10FF, 3008, 1},
    {0x13F8, 0x13FD, -8, 1}, {0x1C80, 0x1C80, -6254, 1}, {0x1C81, 0x1C81, -6253, 1}, {0x1C82, 0x1C82, -6244, 1},
    {0x1C83, 0x1C84, -6242, 1}, {0x1C85, 0x1C85, -6243, 1}, {0x1C86, 0x1C86, -6236, 1}, {0x1C87, 0x1C87, -6181, 1},
    {0x1C88, 0x1C88, 35266, 1}, {0x1D79, 0x1D79, 35332, 1}, {0x1D7D, 0x1D7D, 3814, 1}, {0x1D8E, 0x1D8E, 35384, 1},
    {0x1E01, 0x1E95, -1, 2}, {0x1E9B, 0x1E9B, -59, 1}, {0x1EA1, 0x1EFF, -1, 2}, {0x1F00, 0x1F07, 8, 1},
    {0x1F10, 0x1F15, 8, 1}, {0x1F20, 0x1F27, 8, 1}, {0x1F30, 0x1F37, 8, 1}, {0x1F40, 0x1F45, 8, 1},
    {0x1F51, 0x1F57, 8, 2}, {0x1F60, 0x1F67, 8, 1}, {0x1F70, 0x1F71, 74, 1}, {0x1F72, 0x1F75, 86, 1},
    {0x1F76, 0x1F77, 100, 1}, {0x1F78, 0x1F79, 128, 1}, {0x1F7A, 0x1F7B, 112, 1}, {0x1F7C, 0x1F7D, 126, 1},
    {0x1FB0, 0x1FB1, 8, 1}, {0x1FBE, 0x1FBE, -7205, 1}, {0x1FD0, 0x1FD1, 8, 1}, {0x1FE0, 0x1FE1, 8, 1},
    {0x1FE5, 0x1FE5, 7, 1}, {0x2126, 0x2126, -7549, 1}, {0x212A, 0x212A, -8415, 1}, {0x212B, 0x212B, -8294, 1},
    {0x214E, 0x214E, -28, 1}, {0x2170, 0x217F, -16, 1}, {0x2184, 0x2184, -1, 1}, {0x24D0, 0x24E9, -26, 1},
    {0x2C30, 0x2C5F, -48, 1}, {0x2C61, 0x2C61, -1, 1}, {0x2C65, 0x2C65, -10795, 1}, {0x2C66, 0x2C66, -10792, 1},
    {0x2C68, 0x2C6C, -1, 2}, {0x2C73, 0x2C73, -1, 1}, {0x2C76, 0x2C76, -1, 1}, {0x2C81, 0x2CE3, -1, 2},
    {0x2CEC, 0x2CEE, -1, 2}, {0x2CF3, 0x2CF3, -1, 1}, {0x2D00, 0x2D25, -7264, 1}, {0x2D27, 0x2D27, -7264, 1},
    {0x2D2D, 0x2D2D, -7264, 1}, {0xA641, 0xA66D, -1, 2}, {0xA681, 0xA69B, -1, 2}, {0xA723, 0xA72F, -1, 2},
    {0xA733, 0xA76F, -1, 2}, {0xA77A, 0xA77C, -1, 2}, {0xA77F, 0xA787, -1, 2}, {0xA78C, 0xA78C, -1, 1},
    {0xA791, 0xA793, -1, 2}, {0xA794, 0xA794, 48, 1}, {0xA797, 0xA7A9, -1, 2}, {0xA7B5, 0xA7C3, -1, 2},
    {0xA7C8, 0xA7CA, -1, 2}, {0xA7D1, 0xA7D1, -1, 1}, {0xA7D7, 0xA7D9, -1, 2}, {0xA7F6, 0xA7F6, -1, 1},
    {0xAB53, 0xAB53, -928, 1}, {0xAB70, 0xABBF, -38864, 1}, {0xFF41, 0xFF5A, -32, 1}, {0x10428, 0x1044F, -40, 1},
    {0x104D8, 0x104FB, -40, 1}, {0x10597, 0x105A1, -39, 1}, {0x105A3, 0x105B1, -39, 1}, {0x105B3, 0x105B9, -39, 1},
    {0x105BB, 0x105BC, -39, 1}, {0x10CC0, 0x10CF2, -64, 1}, {0x118C0, 0x118DF, -32, 1}, {0x16E60, 0x16E7F, -32, 1},
    {0x1E922, 0x1E943, -34, 1},
};
constexpr FoldSpecial kFoldSpecials[] = {
    {0xDF, {0x53, 0x53}}, {0x130, {0x49, 0x307}}, {0x149, {0x2BC, 0x4E}}, {0x1F0, {0x4A, 0x30C}},
    {0x390, {0x399, 0x308, 0x301}}, {0x3B0, {0x3A5, 0x308, 0x301}}, {0x587, {0x535, 0x552}},
    {0x1E96, {0x48, 0x331}}, {0x1E97, {0x54, 0x308}}, {0x1E98, {0x57, 0x30A}}, {0x1E99, {0x59, 0x30A}},
    {0x1E9A, {0x41, 0x2BE}}, {0x1E9E, {0x53, 0x53}}, {0x1F50, {0x3A5, 0x313}}, {0x1F52, {0x3A5, 0x313, 0x300}},
    {0x1F54, {0x3A5, 0x313, 0x301}}, {0x1F56, {0x3A5, 0x313, 0x342}}, {0x1F80, {0x1F08, 0x399}},
    {0x1F81, {0x1F09, 0x399}}, {0x1F82, {0x1F0A, 0x399}}, {0x1F83, {0x1F0B, 0x399}}, {0x1F84, {0x1F0C, 0x399}},
    {0x1F85, {0x1F0D, 0x399}}, {0x1F86, {0x1F0E, 0x399}}, {0x1F87, {0x1F0F, 0x399}}, {0x1F88, {0x1F08, 0x399}},
    {0x1F89, {0x1F09, 0x399}}, {0x1F8A, {0x1F0A, 0x399}}, {0x1F8B, {0x1F0B, 0x399}}, {0x1F8C, {0x1F0C, 0x399}},
    {0x1F8D, {0x1F0D, 0x399}}, {0x1F8E, {0x1F0E, 0x399}}, {0x1F8F, {0x1F0F, 0x399}}, {0x1F90, {0x1F28, 0x399}},
    {0x1F91, {0x1F29, 0x399}}, {0x1F92, {0x1F2A, 0x399}}, {0x1F93, {0x1F2B, 0x399}}, {0x1F94, {0x1F2C, 0x399}},
    {0x1F95, {0x1F2D, 0x399}}, {0x1F96, {0x1F2E, 0x399}}, {0x1F97, {0x1F2F, 0x399}}, {0x1F98, {0x1F28, 0x399}},
    {0x1F99, {0x1F29, 0x399}}, {0x1F9A, {0x1F2A, 0x399}}, {0x1F9B, {0x1F2B, 0x399}}, {0x1F9C, {0x1F2C, 0x399}},
    {0x1F9D, {0x1F2D, 0x399}}, {0x1F9E, {0x1F2E, 0x399}}, {0x1F9F, {0x1F2F, 0x399}}, {0x1FA0, {0x1F68, 0x399}},
    {0x1FA1, {0x1F69, 0x399}}, {0x1FA2, {0x1F6A, 0x399}}, {0x1FA3, {0x1F6B, 0x399}}, {0x1FA4, {0x1F6C, 0x399}},
    {0x1FA5, {0x1F6D, 0x399}}, {0x1FA6, {0x1F6E, 0x399}}, {0x1FA7, {0x1F6F, 0x399}}, {0x1FA8, {0x1F68, 0x399}},
    {0x1FA9, {0x1F69, 0x399}}, {0x1FAA, {0x1F6A, 0x399}}, {0x1FAB, {0x1F6B, 0x399}}, {0x1FAC, {0x1F6C, 0x399}},
    {0x1FAD, {0x1F6D, 0x399}}, {0x1FAE, {0x1F6E, 0x399}}, {0x1FAF, {0x1F6F, 0x399}}, {0x1FB2, {0x1FBA, 0x399}},
    {0x1FB3, {0x391, 0x399}}, {0x1FB4, {0x386, 0x399}}, {0x1FB6, {0x391, 0x342}}, {0x1FB7, {0x391, 0x342, 0x399}},
    {0x1FBC, {0x391, 0x399}}, {0x1FC2, {0x1FCA, 0x399}}, {0x1FC3, {0x397, 0x399}}, {0x1FC4, {0x389, 0x399}},
    {0x1FC6, {0x397, 0x342}}, {0x1FC7, {0x397, 0x342, 0x399}}, {0x1FCC, {0x397, 0x399}},
    {0x1FD2, {0x399, 0x308, 0x300}}, {0x1FD3, {0x399, 0x308, 0x301}}, {0x1FD6, {0x399, 0x342}},
    {0x1FD7, {0x399, 0x308, 0x342}}, {0x1FE2, {0x3A5, 0x308, 0x300}}, {0x1FE3, {0x3A5, 0x308, 0x301}},
    {0x1FE4, {0x3A1, 0x313}}, {0x1FE6, {0x3A5, 0x342}}, {0x1FE7, {0x3A5, 0x308, 0x342}}, {0x1FF2, {0x1FFA, 0x399}},
    {0x1FF3, {0x3A9, 0x399}}, {0x1FF4, {0x38F, 0x399}}, {0x1FF6, {0x3A9, 0x342}}, {0x1FF7, {0x3A9, 0x342, 0x399}},
    {0x1FFC, {0x3A9, 0x399}}, {0xFB00, {0x46, 0x46}}, {0xFB01, {0x46, 0x49}}, {0xFB02, {0x46, 0x4C}},
    {0xFB03, {0x46, 0x46, 0x49}}, {0xFB04, {0x46, 0x46, 0x4C}}, {0xFB05, {0x53, 0x54}}, {0xFB06, {0x53, 0x54}},
    {0xFB13, {0x544, 0x546}}, {0xFB14, {0x544, 0x535}}, {0xFB15, {0x544, 0x53B}}, {0xFB16, {0x54E, 0x546}},
    {0xFB17, {0x544, 0x53D}},
};

// Appends the folded form of one character, trying ASCII first, then the ranges, then the
// characters that become several; one found nowhere is its own folded form. Both tables are
// searched by halving, so they must stay sorted by `lo` and by `cp`.
void append_folded(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
        return;
    }
    // upper_bound finds the first range that starts after `c`, so the only range that can hold `c`
    // is the one before it. When there is none before it, `c` lies below the table.
    const auto* r = std::upper_bound(std::begin(kFoldRanges), std::end(kFoldRanges), c,
                                     [](char32_t v, const FoldRange& range) { return v < range.lo; });
    if (r != std::begin(kFoldRanges)) {
        --r;
        // The stride picks out the members of a range. In 0x101 to 0x12F with stride 2, U+0101 is
        // at offset 0 and maps to U+0100, while U+0102 is at offset 1 and is passed over. A
        // character passed over still goes on to the second table: U+1F52 lies inside a range of
        // stride 2 but is found there.
        if (c <= r->hi && (c - r->lo) % r->stride == 0) {
            core::append_utf8(out, static_cast<char32_t>(static_cast<int32_t>(c) + r->delta));
            return;
        }
    }
    const auto* sp = std::lower_bound(std::begin(kFoldSpecials), std::end(kFoldSpecials), c,
                                      [](const FoldSpecial& special, char32_t v) { return special.cp < v; });
    if (sp != std::end(kFoldSpecials) && sp->cp == c) {
        for (char32_t o : sp->out)
            if (o) core::append_utf8(out, o);
        return;
    }
    core::append_utf8(out, c);
}

// ---- error texts

std::string value_type_error(JsonKind kind, std::string_view type) {
    std::string out = "json: cannot unmarshal ";
    out += json_kind_name(kind);
    out += " into Go value of type ";
    out += type;
    return out;
}

// The same failure inside a record. The field is written after a bare dot, as in "into Go struct
// field .name of type string", and `field` is the name the decoder passes, not the spelling of the
// key in the body.
std::string field_type_error(JsonKind kind, std::string_view field, std::string_view type) {
    std::string out = "json: cannot unmarshal ";
    out += json_kind_name(kind);
    out += " into Go struct field .";
    out += field;
    out += " of type ";
    out += type;
    return out;
}

std::unexpected<DecodeError> mismatch(std::string text) {
    return std::unexpected(DecodeError::type_mismatch(std::move(text)));
}

// The procedure every record follows: null is the empty record, a non-object fails with
// the record type text, and each member that names a field goes to `decode_field` (index,
// raw value); the first field error is kept while the other members are still decoded.
template <class DecodeField>
DecodeResult<> decode_record(std::string_view raw, std::string_view type_text, std::span<const std::string_view> fields,
                             DecodeField&& decode_field) {
    const JsonKind kind = json_kind(raw);
    if (kind == JsonKind::Null) return {};
    if (kind != JsonKind::Object) return mismatch(value_type_error(kind, type_text));
    std::optional<DecodeError> first;
    // Members are visited in body order, and a repeated name is decoded each time it appears, so a
    // later value can replace an earlier one. Names that match no field are ignored and their
    // values are never looked at.
    for (const JsonMember& member : split_json_object(raw)) {
        const auto field = match_field_name(member.key, fields);
        if (!field) continue;
        DecodeResult<> r = decode_field(*field, member.value);
        // Keeping only the first error makes the answer depend on the order of the body, not on
        // the order of the field table. Decoding goes on after it, but the decoders that use this
        // return the error and drop the partly filled record.
        if (!r && !first) first = std::move(r).error();
    }
    if (first) return std::unexpected(std::move(*first));
    return {};
}

// The value of a string: its bytes as they stand when it holds no escape (they are then
// only checked as UTF-8), else unquoted.
bool has_backslash(std::string_view s) { return std::memchr(s.data(), '\\', s.size()) != nullptr; }

// ---- base64

constexpr uint8_t kB64Invalid = 0xFF, kB64Pad = 0xFE, kB64Skip = 0xFD;

// Maps each byte to its six-bit value, or to one of three marks. Values run from 0 to 63 and the
// marks all have their top two bits set, so one mask over several looked-up values tells whether
// they are all from the alphabet.
struct Base64Table {
    uint8_t v[256];
    constexpr Base64Table() : v() {
        for (int c = 0; c < 256; ++c) {
            const int value = core::base64_value(static_cast<unsigned char>(c));
            v[c] = value < 0 ? kB64Invalid : static_cast<uint8_t>(value);
        }
        // These three are set after the loop because they must win over whatever it stored for the
        // same bytes.
        v[static_cast<unsigned char>('=')] = kB64Pad;
        v[static_cast<unsigned char>('\r')] = kB64Skip;
        v[static_cast<unsigned char>('\n')] = kB64Skip;
    }
};
constexpr Base64Table kB64;

} // namespace

// ---- Syntax scan ----------------------------------------------------------------------

ScanOp detail::json_syntax_step(JsonScanner& s, unsigned char c) {
    // A state returns when it has used up the byte. One that only learns from the byte that
    // something before it has ended changes the state and continues, so the same byte is judged
    // again: in "12," the comma takes Digits to Zero, then to EndValue, and is then accepted as a
    // separator.
    for (;;) {
        switch (s.step) {
        case ScanState::BeginValue:
            if (is_space(c)) return ScanOp::SkipSpace;
            switch (c) {
            case '{':
                s.step = ScanState::BeginStringOrEmpty;
                return scan_push(s, c, ParseState::ObjectKey, ScanOp::BeginObject);
            case '[':
                s.step = ScanState::BeginValueOrEmpty;
                return scan_push(s, c, ParseState::ArrayValue, ScanOp::BeginArray);
            case '"': s.step = ScanState::InString; return ScanOp::BeginLiteral;
            case '-': s.step = ScanState::Neg; return ScanOp::BeginLiteral;
            case '0': s.step = ScanState::Zero; return ScanOp::BeginLiteral;
            case 't': s.step = ScanState::LitT; return ScanOp::BeginLiteral;
            case 'f': s.step = ScanState::LitF; return ScanOp::BeginLiteral;
            case 'n': s.step = ScanState::LitN; return ScanOp::BeginLiteral;
            default:
                if (c >= '1' && c <= '9') {
                    s.step = ScanState::Digits;
                    return ScanOp::BeginLiteral;
                }
                return scan_error(s, c, "looking for beginning of value");
            }
        // Entered only just after "[", the one place where "]" may stand instead of a value. After
        // a comma the state is BeginValue, so "[1,]" is refused at the bracket.
        case ScanState::BeginValueOrEmpty:
            if (is_space(c)) return ScanOp::SkipSpace;
            s.step = c == ']' ? ScanState::EndValue : ScanState::BeginValue;
            continue;
        case ScanState::BeginStringOrEmpty:
            if (is_space(c)) return ScanOp::SkipSpace;
            if (c == '}') {
                // EndValue expects a colon while the top entry is ObjectKey. Marking the entry as
                // ObjectValue makes it take this "}" as the end of the object, which is what lets
                // "{}" through.
                s.parse_stack.back() = ParseState::ObjectValue;
                s.step = ScanState::EndValue;
            } else {
                s.step = ScanState::BeginString;
            }
            continue;
        case ScanState::BeginString:
            if (is_space(c)) return ScanOp::SkipSpace;
            if (c == '"') {
                s.step = ScanState::InString;
                return ScanOp::BeginLiteral;
            }
            return scan_error(s, c, "looking for beginning of object key string");
        case ScanState::EndValue: {
            // A string, number or literal that is the whole text ends here. It never pushed an
            // entry, so scan_pop does not run for it and the end is recorded here instead.
            if (s.parse_stack.empty()) {
                s.step = ScanState::EndTop;
                s.end_top = true;
                continue;
            }
            if (is_space(c)) return ScanOp::SkipSpace;
            // The top entry says what has just ended. In {"a":1,"b":2} it is ObjectKey until the
            // colon, ObjectValue until the comma, then ObjectKey again, so one EndValue state
            // serves keys, members and elements alike.
            ParseState& top = s.parse_stack.back();
            switch (top) {
            case ParseState::ObjectKey:
                if (c == ':') {
                    top = ParseState::ObjectValue;
                    s.step = ScanState::BeginValue;
                    return ScanOp::ObjectKey;
                }
                return scan_error(s, c, "after object key");
            case ParseState::ObjectValue:
                if (c == ',') {
                    top = ParseState::ObjectKey;
                    // BeginString rather than BeginStringOrEmpty, so a "}" straight after a comma
                    // is an error.
                    s.step = ScanState::BeginString;
                    return ScanOp::ObjectValue;
                }
                if (c == '}') {
                    scan_pop(s);
                    return ScanOp::EndObject;
                }
                return scan_error(s, c, "after object key:value pair");
            case ParseState::ArrayValue:
                if (c == ',') {
                    s.step = ScanState::BeginValue;
                    return ScanOp::ArrayValue;
                }
                if (c == ']') {
                    scan_pop(s);
                    return ScanOp::EndArray;
                }
                return scan_error(s, c, "after array element");
            }
            return scan_error(s, c, "after array element"); // not reached: every entry is one of the three
        }
        case ScanState::EndTop:
            // The answer is End for a blank and for any other byte alike. Anything but a blank
            // also leaves its error text and the Error state in the scanner, so a caller that
            // cares about trailing text must look there.
            if (!is_space(c)) scan_error(s, c, "after top-level value");
            return ScanOp::End;
        case ScanState::InString:
            if (c == '"') {
                s.step = ScanState::EndValue;
                return ScanOp::Continue;
            }
            if (c == '\\') {
                s.step = ScanState::InStringEsc;
                return ScanOp::Continue;
            }
            // Control characters must be written as escapes inside a string. Bytes from 0x80 up
            // pass unexamined: whether they form valid UTF-8 is settled when the string is
            // unquoted.
            if (c < 0x20) return scan_error(s, c, "in string literal");
            return ScanOp::Continue;
        case ScanState::InStringEsc:
            switch (c) {
            case 'b': case 'f': case 'n': case 'r': case 't': case '\\': case '/': case '"':
                s.step = ScanState::InString;
                return ScanOp::Continue;
            case 'u':
                s.step = ScanState::InStringEscU;
                return ScanOp::Continue;
            default:
                return scan_error(s, c, "in string escape code");
            }
        case ScanState::InStringEscU:
        case ScanState::InStringEscU1:
        case ScanState::InStringEscU12:
        case ScanState::InStringEscU123:
            if (!is_hex(c)) return scan_error(s, c, "in \\u hexadecimal character escape");
            // Each hex digit moves to the state numbered one higher, so InStringEscU, U1, U12 and
            // U123 must stay next to each other and in this order in the enumeration. The fourth
            // digit returns to the string.
            s.step = s.step == ScanState::InStringEscU123 ? ScanState::InString
                                                           : static_cast<ScanState>(static_cast<uint8_t>(s.step) + 1);
            return ScanOp::Continue;
        case ScanState::Neg:
            if (c == '0') {
                s.step = ScanState::Zero;
                return ScanOp::Continue;
            }
            if (c >= '1' && c <= '9') {
                s.step = ScanState::Digits;
                return ScanOp::Continue;
            }
            return scan_error(s, c, "in numeric literal");
        case ScanState::Digits:
            if (c >= '0' && c <= '9') return ScanOp::Continue;
            // Once the digits stop, a number started by 1 to 9 may go on exactly as one started by
            // 0 may, so both share the Zero state for the fraction and exponent.
            s.step = ScanState::Zero;
            continue;
        // No digit is accepted here, which is what rules out leading zeros: in "[01]" the 1 takes
        // the state to EndValue and is refused there as text after an array element.
        case ScanState::Zero:
            if (c == '.') {
                s.step = ScanState::Dot;
                return ScanOp::Continue;
            }
            if (c == 'e' || c == 'E') {
                s.step = ScanState::Exp;
                return ScanOp::Continue;
            }
            s.step = ScanState::EndValue;
            continue;
        case ScanState::Dot:
            if (c >= '0' && c <= '9') {
                s.step = ScanState::DotDigits;
                return ScanOp::Continue;
            }
            return scan_error(s, c, "after decimal point in numeric literal");
        case ScanState::DotDigits:
            if (c >= '0' && c <= '9') return ScanOp::Continue;
            if (c == 'e' || c == 'E') {
                s.step = ScanState::Exp;
                return ScanOp::Continue;
            }
            s.step = ScanState::EndValue;
            continue;
        case ScanState::Exp:
            if (c == '+' || c == '-') {
                s.step = ScanState::ExpSign;
                return ScanOp::Continue;
            }
            // The sign is optional, so a byte that is not one is handed on to ExpSign, which
            // insists on at least one digit: "1e5" and "1e+5" pass, "1e" followed by a comma does
            // not.
            s.step = ScanState::ExpSign;
            continue;
        case ScanState::ExpSign:
            if (c >= '0' && c <= '9') {
                s.step = ScanState::ExpDigits;
                return ScanOp::Continue;
            }
            return scan_error(s, c, "in exponent of numeric literal");
        case ScanState::ExpDigits:
            if (c >= '0' && c <= '9') return ScanOp::Continue;
            s.step = ScanState::EndValue;
            continue;
        case ScanState::LitT: return scan_literal(s, c, 'r', ScanState::LitTr, "in literal true (expecting 'r')");
        case ScanState::LitTr: return scan_literal(s, c, 'u', ScanState::LitTru, "in literal true (expecting 'u')");
        case ScanState::LitTru: return scan_literal(s, c, 'e', ScanState::EndValue, "in literal true (expecting 'e')");
        case ScanState::LitF: return scan_literal(s, c, 'a', ScanState::LitFa, "in literal false (expecting 'a')");
        case ScanState::LitFa: return scan_literal(s, c, 'l', ScanState::LitFal, "in literal false (expecting 'l')");
        case ScanState::LitFal: return scan_literal(s, c, 's', ScanState::LitFals, "in literal false (expecting 's')");
        case ScanState::LitFals:
            return scan_literal(s, c, 'e', ScanState::EndValue, "in literal false (expecting 'e')");
        case ScanState::LitN: return scan_literal(s, c, 'u', ScanState::LitNu, "in literal null (expecting 'u')");
        case ScanState::LitNu: return scan_literal(s, c, 'l', ScanState::LitNul, "in literal null (expecting 'l')");
        case ScanState::LitNul: return scan_literal(s, c, 'l', ScanState::EndValue, "in literal null (expecting 'l')");
        case ScanState::Error: return ScanOp::Error;
        }
        return ScanOp::Error; // not reached: every state is handled above
    }
}

namespace {

// The first byte from `p` on that ends a run of plain string content: a double quote, a
// backslash or a byte below 0x20; `end` when there is none.
const unsigned char* skip_string_content(const unsigned char* p, const unsigned char* end) {
#if defined(__SSE2__)
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i control_max = _mm_set1_epi8(0x1F);
    while (end - p >= 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        // The larger of a byte and 0x1F equals 0x1F exactly when the byte is at most 0x1F. Taking
        // the maximum as unsigned matters: a signed comparison would count every byte from 0x80 up
        // as a control character and stop at each piece of non-ASCII text.
        const __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                                         _mm_cmpeq_epi8(_mm_max_epu8(v, control_max), control_max));
        // One bit for each of the 16 bytes, the lowest for the first. A quote at offset 5 and a
        // backslash at offset 9 set bits 5 and 9, and counting the trailing zeros gives 5, the
        // earlier stop. The fewer than 16 bytes left at the end go through the plain loop below.
        const int mask = _mm_movemask_epi8(hit);
        if (mask != 0) return p + __builtin_ctz(static_cast<unsigned>(mask));
        p += 16;
    }
#endif
    while (p < end && *p >= 0x20 && *p != '"' && *p != '\\') ++p;
    return p;
}

const unsigned char* skip_digits(const unsigned char* p, const unsigned char* end) {
    while (p < end && *p >= '0' && *p <= '9') ++p;
    return p;
}

} // namespace

// Runs the syntax machine over one piece of text and reports how many bytes it used and the step
// it stopped on. It stops at the end of the top-level value or at an error; otherwise it uses the
// whole piece and answers Continue, and the next call with the same scanner picks up in mid-string
// or mid-number. The count includes the byte that decided: the closing bracket of an object or
// array, but for a bare number the byte after it.
ScanRun json_syntax_scan_run(JsonScanner& s, std::string_view bytes) {
    const auto* const begin = reinterpret_cast<const unsigned char*>(bytes.data());
    const auto* const end = begin + bytes.size();
    const unsigned char* p = begin;
    while (p < end) {
        // The commonest steps are taken here, each exactly as json_syntax_step takes
        // it; none of them can end the value or fail. Everything else goes to the step.
        switch (s.step) {
        case ScanState::InString:
            p = skip_string_content(p, end);
            if (p < end && *p == '"') {
                s.step = ScanState::EndValue;
                ++p;
                continue;
            }
            break;
        case ScanState::Digits:
        case ScanState::DotDigits:
        // The state is left as it is, since only the byte after the digits can tell how the number
        // goes on. When the piece ends first, the next one resumes in the same state.
        case ScanState::ExpDigits: p = skip_digits(p, end); break;
        case ScanState::BeginValue:
        case ScanState::BeginString:
            if (*p == '"') {
                s.step = ScanState::InString;
                ++p;
                continue;
            }
            if (is_space(*p)) {
                ++p;
                continue;
            }
            break;
        case ScanState::EndValue:
            if (!s.parse_stack.empty()) {
                ParseState& top = s.parse_stack.back();
                // A comma after an object's key is an error, and an empty stack means the value is
                // over. Both are left to json_syntax_step, so the error text and the end mark are
                // made in one place.
                if (*p == ',' && top != ParseState::ObjectKey) {
                    s.step = top == ParseState::ArrayValue ? ScanState::BeginValue : ScanState::BeginString;
                    if (top == ParseState::ObjectValue) top = ParseState::ObjectKey;
                    ++p;
                    continue;
                }
                if (*p == ':' && top == ParseState::ObjectKey) {
                    top = ParseState::ObjectValue;
                    s.step = ScanState::BeginValue;
                    ++p;
                    continue;
                }
                if (is_space(*p)) {
                    ++p;
                    continue;
                }
            }
            break;
        default: break;
        }
        if (p == end) break;
        const ScanOp op = detail::json_syntax_step(s, *p++);
        // The end of a nested object or array also answers EndObject or EndArray, but `end_top` is
        // still false then and the run goes on. A top-level string, number or literal shows its
        // end only as End, on the byte after it.
        if (op == ScanOp::End || op == ScanOp::Error ||
            ((op == ScanOp::EndObject || op == ScanOp::EndArray) && s.end_top))
            return {static_cast<size_t>(p - begin), op};
    }
    return {bytes.size(), ScanOp::Continue};
}

// Quotes a byte for an error text. The two quote characters are written out by hand, the double
// quote bare and the single one escaped, because the result stands between single quotes. A byte
// from 0x80 up is shown as the character of that number, not as part of a UTF-8 sequence.
std::string quote_json_char(unsigned char byte) {
    if (byte == '"') return "'\"'";
    if (byte == '\'') return "'\\''";
    std::string out = "'";
    core::append_quoted_rune(out, static_cast<char32_t>(byte));
    out += '\'';
    return out;
}

// The error text for a token found in the wrong place, told by what the token reader was waiting
// for: a 5 where a key should start gives "invalid character '5' looking for beginning of object
// key string". ObjectStart adds no context after the quoted byte.
std::string json_syntax_error_text(TokenState state, unsigned char byte) {
    std::string out = "invalid character ";
    out += quote_json_char(byte);
    switch (state) {
    case TokenState::ArrayComma: out += " after array element"; break;
    case TokenState::ObjectStart: break;
    case TokenState::ObjectKey: out += " looking for beginning of object key string"; break;
    case TokenState::ObjectColon: out += " after object key"; break;
    case TokenState::ObjectComma: out += " after object key:value pair"; break;
    case TokenState::TopValue:
    case TokenState::ArrayStart:
    case TokenState::ArrayValue:
    case TokenState::ObjectValue: out += " looking for beginning of value"; break;
    }
    return out;
}

// ---- Decoding failures ----------------------------------------------------------------

std::string request_body_error_text(const DecodeError& error) {
    // Three kinds have fixed wording, whatever text the error carries; the other three speak
    // through their own `text`. The switch has no default, so a compiler that checks enumerations
    // can point out a kind added later.
    switch (error.kind) {
    case DecodeErrorKind::Eof: return "EOF";
    case DecodeErrorKind::UnexpectedEof: return "unexpected EOF";
    case DecodeErrorKind::TooLarge: return "http: request body too large";
    case DecodeErrorKind::Syntax:
    case DecodeErrorKind::ReadFailed:
    case DecodeErrorKind::TypeMismatch: break;
    }
    return error.text;
}

core::RepoError body_too_large_error() {
    return core::RepoError::refused(core::ErrorKind::TooLarge, "the request is over the size limit");
}

// A body over the limit is split off first: it is answered as TooLarge with its own message, and
// the rest as BadRequest. Without the split, a client that sent too much would be told that its
// JSON is broken.
core::RepoError invalid_json_error(const DecodeError& error) {
    if (error.kind == DecodeErrorKind::TooLarge) return body_too_large_error();
    return core::RepoError::refused(core::ErrorKind::BadRequest,
                                    "the body is not valid JSON: " + request_body_error_text(error));
}

// Takes an error that is already a RepoError. Only one that as_internal() recognises is reworded
// as a bad request; a refusal keeps the kind and message it was given.
core::RepoError invalid_json_error(core::RepoError error) {
    if (error.as_internal())
        return core::RepoError::refused(core::ErrorKind::BadRequest, "the body is not valid JSON: " + error.text());
    return error;
}

core::RepoError route_body_error(const DecodeError& error) {
    if (error.kind == DecodeErrorKind::TooLarge) return body_too_large_error();
    return core::RepoError::refused(core::ErrorKind::BadRequest,
                                    "the body is not the JSON this route takes: " + request_body_error_text(error));
}

// ---- Field decoders -------------------------------------------------------------------

JsonKind json_kind(std::string_view raw) {
    const size_t i = skip_space(raw, 0);
    if (i == raw.size()) return JsonKind::Number;
    switch (raw[i]) {
    case '"': return JsonKind::String;
    case '[': return JsonKind::Array;
    case 't': case 'f': return JsonKind::Bool;
    case 'n': return JsonKind::Null;
    case '{': return JsonKind::Object;
    default: return JsonKind::Number;
    }
}

std::string_view json_kind_name(JsonKind kind) {
    switch (kind) {
    case JsonKind::String: return "string";
    case JsonKind::Array: return "array";
    case JsonKind::Bool: return "bool";
    case JsonKind::Null: return "null";
    case JsonKind::Object: return "object";
    case JsonKind::Number: break;
    }
    return "number";
}

namespace {

// The position after the closing quote of the string whose opening quote is at `open`,
// or the end of the text. A quote is escaped exactly when an odd run of backslashes
// stands before it, so the search can jump from quote to quote.
size_t string_end(std::string_view text, size_t open) {
    const char* const begin = text.data();
    const char* p = begin + open + 1;
    const char* const end = begin + text.size();
    while (p < end) {
        const auto* q = static_cast<const char*>(std::memchr(p, '"', static_cast<size_t>(end - p)));
        if (!q) return text.size();
        // Counting stops at the opening quote. In "a\"b" the middle quote has one backslash before
        // it and is passed over; in "a\\" the last one has two, an escaped backslash, and ends the
        // string.
        size_t backslashes = 0;
        for (const char* b = q; b > begin + open + 1 && b[-1] == '\\'; --b) ++backslashes;
        if (backslashes % 2 == 0) return static_cast<size_t>(q - begin) + 1;
        p = q + 1;
    }
    return text.size();
}

} // namespace

// Gives the position just after the value that starts at `start`, which must be its first byte and
// not a blank before it. A value that is cut off runs to the end of the text.
size_t json_value_end(std::string_view text, size_t start) {
    if (start >= text.size()) return text.size();
    const char c = text[start];
    if (c == '"') return string_end(text, start);
    if (c == '[' || c == '{') {
        // Both kinds of bracket share one depth, enough to find the end because the scan has
        // already matched them. Strings are jumped over whole, so a bracket inside one does not
        // count: for ["]"] the result is 5, not 3.
        size_t depth = 0;
        size_t i = start;
        while (i < text.size()) {
            const char b = text[i];
            if (b == '"') {
                i = string_end(text, i);
                continue;
            }
            if (b == '[' || b == '{') {
                ++depth;
            } else if (b == ']' || b == '}') {
                if (--depth == 0) return i + 1;
            }
            ++i;
        }
        return text.size();
    }
    // Numbers and literals have no closing mark, so they end at the first blank, comma or closing
    // bracket, which is left for the caller.
    for (size_t i = start + 1; i < text.size(); ++i) {
        const char b = text[i];
        if (is_space(static_cast<unsigned char>(b)) || b == ',' || b == ']' || b == '}') return i;
    }
    return text.size();
}

// Lists the members of an object in the order they stand, with each key unquoted and each value as
// raw text without surrounding blanks. Repeated keys are all listed: {"a":1,"a":2} gives two
// members, and the caller decides which counts. Text that is not an object gives an empty list,
// and malformed text gives the members found before the fault.
std::vector<JsonMember> split_json_object(std::string_view raw) {
    std::vector<JsonMember> members;
    size_t i = skip_space(raw, 0);
    if (i >= raw.size() || raw[i] != '{') return members;
    i = skip_space(raw, i + 1);
    while (i < raw.size() && raw[i] == '"') {
        const size_t key_end = string_end(raw, i);
        std::string key = unquote_json_string(raw.substr(i, key_end - i));
        i = skip_space(raw, key_end);
        if (i >= raw.size() || raw[i] != ':') break;
        i = skip_space(raw, i + 1);
        const size_t value_end = json_value_end(raw, i);
        members.push_back({std::move(key), raw.substr(i, value_end - i)});
        i = value_end;
        if (i >= raw.size()) break;
        i = skip_space(raw, i);
        if (i >= raw.size() || raw[i] != ',') break;
        i = skip_space(raw, i + 1);
    }
    return members;
}

// Makes the form in which names are compared without regard to case: "Expires_At" and "expires_at"
// both become "EXPIRES_AT". The result can be longer than the name, since some characters fold to
// two or three. It is for comparing only, not for storing.
std::string fold_name(std::string_view name) {
    std::string out;
    out.reserve(name.size());
    for (size_t i = 0; i < name.size();) {
        const auto b = static_cast<unsigned char>(name[i]);
        if (b < 0x80) {
            out += static_cast<char>(b >= 'a' && b <= 'z' ? b - 32 : b);
            ++i;
            continue;
        }
        const core::Utf8Char ch = core::decode_utf8(name, i);
        if (ch.len == 0) { // not UTF-8: kept as it is
            out += name[i];
            ++i;
            continue;
        }
        append_folded(out, ch.value);
        i += ch.len;
    }
    return out;
}

// Looks for the exact name among all fields before it tries folded names, so a field that differs
// only in case from an earlier one can still be reached by its own spelling. Folding reaches past
// ASCII: U+017F folds to "S", so a key that starts with it can name "scope". The result is the
// index into `fields`, which the callers switch on.
std::optional<size_t> match_field_name(std::string_view key, std::span<const std::string_view> fields) {
    for (size_t i = 0; i < fields.size(); ++i)
        if (fields[i] == key) return i;
    const std::string folded = fold_name(key);
    for (size_t i = 0; i < fields.size(); ++i)
        if (fold_name(fields[i]) == folded) return i;
    return std::nullopt;
}

int32_t hex4_value(std::string_view text, size_t pos) {
    // `pos` is compared first because the subtraction is unsigned: past the end it would wrap to a
    // huge number and let the reads through.
    if (pos > text.size() || text.size() - pos < 4) return -1;
    int32_t v = 0;
    for (size_t i = pos; i < pos + 4; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        int d;
        if (c >= '0' && c <= '9') d = c - '0';
        else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
        else return -1;
        v = v * 16 + d;
    }
    return v;
}

// Gives the characters a JSON string stands for, as valid UTF-8. `raw` normally has its quotes,
// which are dropped only when both are there and are two separate characters. Text without a
// backslash, the common case, is copied in one go; otherwise the stretches between escapes are
// copied whole and each escape is turned into its character.
std::string unquote_json_string(std::string_view raw) {
    if (raw.size() >= 2 && raw.front() == '"' && raw.back() == '"') raw = raw.substr(1, raw.size() - 2);
    if (!has_backslash(raw)) {
        if (core::is_valid_utf8(raw)) return std::string(raw);
        return core::lossy_utf8(raw);
    }
    std::string out;
    out.reserve(raw.size());
    size_t i = 0;
    while (i < raw.size()) {
        const auto* slash = static_cast<const char*>(std::memchr(raw.data() + i, '\\', raw.size() - i));
        const size_t next = slash ? static_cast<size_t>(slash - raw.data()) : raw.size();
        out.append(raw.data() + i, next - i);
        i = next;
        if (i >= raw.size()) break;
        if (i + 1 >= raw.size()) { // a lone backslash at the end: only in text the scan refused
            out += '\\';
            break;
        }
        const char e = raw[i + 1];
        switch (e) {
        case '"': case '\\': case '/': out += e; i += 2; continue;
        case 'b': out += '\b'; i += 2; continue;
        case 'f': out += '\f'; i += 2; continue;
        case 'n': out += '\n'; i += 2; continue;
        case 'r': out += '\r'; i += 2; continue;
        case 't': out += '\t'; i += 2; continue;
        case 'u': break;
        default: // only in text the scan refused: kept as it stands
            out += '\\';
            ++i;
            continue;
        }
        const int32_t v = hex4_value(raw, i + 2);
        if (v < 0) { // likewise
            out += '\\';
            ++i;
            continue;
        }
        if (v >= 0xD800 && v <= 0xDBFF) {
            const int32_t low =
                i + 7 < raw.size() && raw[i + 6] == '\\' && raw[i + 7] == 'u' ? hex4_value(raw, i + 8) : -1;
            if (low >= 0xDC00 && low <= 0xDFFF) {
                core::append_utf8(out, static_cast<char32_t>(0x10000 + ((v - 0xD800) << 10) + (low - 0xDC00)));
                i += 12;
            } else {
                core::append_utf8(out, U'\uFFFD');
                i += 6;
            }
        } else if (v >= 0xDC00 && v <= 0xDFFF) {
            core::append_utf8(out, U'\uFFFD');
            i += 6;
        } else {
            core::append_utf8(out, static_cast<char32_t>(v));
            i += 6;
        }
    }
    // The escapes add only valid characters, but the bytes copied between them come straight from
    // the body and may not be UTF-8, so the whole is checked once at the end.
    if (core::is_valid_utf8(out)) return out;
    return core::lossy_utf8(out);
}

DecodeResult<> decode_string_field(std::string_view raw, std::string_view name, std::string& field) {
    const JsonKind kind = json_kind(raw);
    // Null counts as success and leaves the field as it was: the default if nothing came before,
    // or the value of an earlier member of the same name.
    if (kind == JsonKind::Null) return {};
    if (kind != JsonKind::String) return mismatch(field_type_error(kind, name, "string"));
    // unquote_json_string looks for the quote at the very front, so leading blanks are cut off
    // first.
    field = unquote_json_string(raw.substr(skip_space(raw, 0)));
    return {};
}

// Keeps a missing list apart from an empty one: null clears the field, while [] sets it to a list
// of no elements. A null inside the list becomes an empty string. The list is built aside and
// stored only when every element has passed, so a failure leaves the field untouched.
DecodeResult<> decode_string_list_field(std::string_view raw, std::string_view name,
                                        std::optional<std::vector<std::string>>& field) {
    const JsonKind kind = json_kind(raw);
    if (kind == JsonKind::Null) {
        field.reset();
        return {};
    }
    if (kind != JsonKind::Array) return mismatch(field_type_error(kind, name, "[]string"));
    std::vector<std::string> list;
    // The inner call finds the bracket, one is added to step over it, and the outer call goes on
    // to the first element or to "]".
    size_t i = skip_space(raw, skip_space(raw, 0) + 1);
    while (i < raw.size() && raw[i] != ']') {
        const size_t end = json_value_end(raw, i);
        const std::string_view element = raw.substr(i, end - i);
        const JsonKind element_kind = json_kind(element);
        if (element_kind == JsonKind::String) list.push_back(unquote_json_string(element));
        else if (element_kind == JsonKind::Null) list.emplace_back();
        else return mismatch(field_type_error(element_kind, name, "string"));
        i = skip_space(raw, end);
        if (i >= raw.size() || raw[i] != ',') break;
        i = skip_space(raw, i + 1);
    }
    field = std::move(list);
    return {};
}

// Like decode_string_field, for a string that stands alone and not in a record, so a mismatch
// names only the type.
DecodeResult<> decode_string_value(std::string_view raw, std::string& dest) {
    const JsonKind kind = json_kind(raw);
    if (kind == JsonKind::Null) return {};
    if (kind != JsonKind::String) return mismatch(value_type_error(kind, "string"));
    dest = unquote_json_string(raw.substr(skip_space(raw, 0)));
    return {};
}

// ---- base64 content

void Base64ContentDecoder::reserve(size_t n) { bytes_.reserve(std::min(n, keep_)); }

void Base64ContentDecoder::make_room(size_t n) {
    // Beyond a small content, room for all that may be held is taken at once, so the
    // bytes are never copied to a larger buffer (a copy would hold a large content twice
    // for a moment). Its pages are only taken as bytes are written; they are asked for
    // huge, because faulting a fresh mapping in 4 KiB at a time costs more than decoding
    // and hashing its bytes. The request is only advice.
    constexpr size_t kSmall = size_t{1} << 20;
    // Callers never ask for more than `keep_` bytes in total: emit checks the size first, and
    // feed_text takes only the groups that fit. One reserve of `keep_` is therefore enough for the
    // rest of the content.
    const size_t want = bytes_.size() + n;
    if (want <= bytes_.capacity()) return;
    // SIZE_MAX cannot be reserved, so a decoder with that limit grows by doubling like any buffer.
    // Small contents grow the same way whatever the limit, so a file of a few bytes does not claim
    // room for the largest one.
    if (keep_ == SIZE_MAX || want <= kSmall) {
        bytes_.reserve(std::max(want, 2 * bytes_.capacity()));
        return;
    }
    bytes_.reserve(keep_);
    constexpr uintptr_t kPage = 4096;
    const auto at = reinterpret_cast<uintptr_t>(bytes_.data());
    // Advice can be given only for whole pages, so the start is rounded up and the end down, which
    // keeps it inside the buffer. With the buffer at 0x1010 and 0x3000 bytes, the range is 0x2000
    // to 0x4000.
    const uintptr_t start = (at + kPage - 1) & ~(kPage - 1);
    const uintptr_t end = (at + keep_) & ~(kPage - 1);
    if (end > start) ::madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE);
}

// Stores the first `count` bytes of a 24-bit group, highest byte first. The size is counted even
// when nothing is stored any more, because finish tells an oversized content by `size_` alone.
void Base64ContentDecoder::emit(uint32_t word, unsigned count) {
    size_ += count;
    if (size_ > keep_) {
        std::string().swap(bytes_); // what was held goes back at once
        return;
    }
    make_room(count);
    bytes_ += static_cast<char>(word >> 16);
    if (count > 1) bytes_ += static_cast<char>(word >> 8);
    if (count > 2) bytes_ += static_cast<char>(word);
}

// Takes one character of base64 text, gathering four before it decodes. The group so far is kept
// in members, so a group may be split between two calls at any point. Once `failed_` is set
// nothing more is decoded.
void Base64ContentDecoder::feed_char(unsigned char c) {
    const uint8_t v = kB64.v[c];
    if (v == kB64Skip || failed_) return;
    // After a padded group only line breaks may follow.
    if (v == kB64Invalid || padded_) {
        failed_ = true;
        return;
    }
    group_[in_group_++] = v;
    if (in_group_ < 4) return;
    in_group_ = 0;
    // The first byte of a group needs six bits of the first character and two of the second, so
    // neither of them can be padding.
    if (group_[0] == kB64Pad || group_[1] == kB64Pad) {
        failed_ = true;
        return;
    }
    const uint32_t hi = uint32_t{group_[0]} << 18 | uint32_t{group_[1]} << 12;
    // "TQ==" has the values 19 and 16, so `hi` is 0x4D0000 and its top byte is 0x4D, "M".
    if (group_[2] == kB64Pad) { // one byte, and the group must be the last
        if (group_[3] != kB64Pad) {
            failed_ = true;
            return;
        }
        padded_ = true;
        emit(hi, 1);
        return;
    }
    // "TWE=" has the values 19, 22 and 4, which make 0x4D6100: the two bytes "Ma".
    if (group_[3] == kB64Pad) { // two bytes, the last group
        padded_ = true;
        emit(hi | uint32_t{group_[2]} << 6, 2);
        return;
    }
    emit(hi | uint32_t{group_[2]} << 6 | group_[3], 3);
}

namespace {

// Decodes up to `groups` groups of four alphabet characters from `p` into `out` (nowhere
// when null), stopping before the first group with any other character; the count done.
// Every value outside the alphabet (invalid, "=", a line break) has a high bit.
size_t decode_groups(const unsigned char* p, size_t groups, char* out) {
    size_t done = 0;
    for (; done < groups; ++done, p += 4) {
        const uint8_t a = kB64.v[p[0]], b = kB64.v[p[1]], c = kB64.v[p[2]], d = kB64.v[p[3]];
        if ((a | b | c | d) & 0xC0) break;
        if (out) {
            const uint32_t w = uint32_t{a} << 18 | uint32_t{b} << 12 | uint32_t{c} << 6 | d;
            *out++ = static_cast<char>(w >> 16);
            *out++ = static_cast<char>(w >> 8);
            *out++ = static_cast<char>(w);
        }
    }
    return done;
}

} // namespace

// Decodes a piece of plain base64 text, whole groups at a time where it can and by single
// characters elsewhere. The quick path needs an empty group and no padding seen, so after a piece
// that ended in mid-group feed_char completes that group first. A line break between groups leaves
// the group empty, and the quick path resumes right after it.
void Base64ContentDecoder::feed_text(std::string_view text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* const end = p + text.size();
    while (p < end && !failed_) {
        if (in_group_ == 0 && !padded_ && end - p >= 4) {
            // Whole groups of four alphabet characters, the bulk of any content, without a
            // step per character; the first group with anything else goes to feed_char.
            // While bytes are held, only the groups that fit under `keep` are taken here.
            const bool hold = size_ <= keep_;
            size_t groups = static_cast<size_t>(end - p) / 4;
            // With 7 bytes of room left, two groups are taken here, and the third goes through
            // feed_char to emit, the one place that handles passing the limit. Once past it,
            // groups are still checked and counted, but not stored.
            if (hold) groups = std::min<size_t>(groups, (keep_ - size_) / 3);
            if (groups > 0) {
                size_t done = 0;
                if (hold) {
                    // Making room first means the resize below finds its capacity ready and does
                    // not pick a growth of its own.
                    make_room(3 * groups);
                    // The string is grown for all the groups and then cut back to those decoded.
                    // `n` is the new size, so the writing starts at n - 3 * groups, the old end.
                    // With 10 groups asked for and 7 done, the last 9 bytes are given up again.
                    bytes_.resize_and_overwrite(bytes_.size() + 3 * groups, [&](char* out, size_t n) {
                        done = decode_groups(p, groups, out + n - 3 * groups);
                        return n - 3 * (groups - done);
                    });
                } else {
                    done = decode_groups(p, groups, nullptr);
                }
                p += 4 * done;
                size_ += 3 * done;
                // All the groups were good, so the loop looks again at what is left. Otherwise `p`
                // now stands at the group with the odd character, and one character goes to
                // feed_char, which makes progress certain.
                if (done == groups) continue;
            }
        }
        feed_char(*p++);
    }
}

void Base64ContentDecoder::feed_json(std::string_view text) {
    size_t i = 0;
    while (i < text.size() && !failed_) {
        if (escape_ == 0) {
            const auto* slash = static_cast<const char*>(std::memchr(text.data() + i, '\\', text.size() - i));
            const size_t next = slash ? static_cast<size_t>(slash - text.data()) : text.size();
            feed_text(text.substr(i, next - i));
            if (!slash) return;
            i = next + 1;
            escape_ = 1;
            continue;
        }
        const auto c = static_cast<unsigned char>(text[i++]);
        if (escape_ == 1) {
            escape_ = 0;
            switch (c) {
            case '"': case '\\': case '/': feed_char(c); break;
            case 'b': feed_char('\b'); break;
            case 'f': feed_char('\f'); break;
            case 'n': feed_char('\n'); break;
            case 'r': feed_char('\r'); break;
            case 't': feed_char('\t'); break;
            case 'u': escape_ = 2; code_ = 0; break;
            default: failed_ = true; break; // only in text the scan refused
            }
            continue;
        }
        int d;
        if (c >= '0' && c <= '9') d = c - '0';
        else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
        else {
            failed_ = true; // likewise
            continue;
        }
        // Each digit shifts in four bits, so 0, 0, 4, 1 make 0x41, the letter "A". The fourth
        // digit takes `escape_` to 6, which ends the escape.
        code_ = static_cast<uint16_t>(code_ << 4 | d);
        if (++escape_ < 6) continue;
        escape_ = 0;
        // A character outside ASCII (surrogate halves included) is never in the alphabet.
        if (code_ < 0x80) feed_char(static_cast<unsigned char>(code_));
        else failed_ = true;
    }
}

// A group or an escape left half done counts as not base64. That is tested before the limit, so
// content that is both malformed and too large is reported as malformed. Exactly `keep_` bytes are
// within the limit, and empty text is valid content of no bytes.
Base64ContentDecoder::Outcome Base64ContentDecoder::finish() const {
    if (failed_ || in_group_ != 0 || escape_ != 0) return Outcome::NotBase64;
    return size_ > keep_ ? Outcome::OverLimit : Outcome::Bytes;
}

std::optional<std::string> decode_base64_content(std::string_view text) {
    Base64ContentDecoder decoder;
    // Every four characters give at most three bytes, so this covers the result without growing.
    // For text with line breaks it asks for somewhat more than is needed.
    decoder.reserve(text.size() / 4 * 3);
    decoder.feed_text(text);
    if (decoder.finish() != Base64ContentDecoder::Outcome::Bytes) return std::nullopt;
    return decoder.take_bytes();
}

// ---- Records

namespace {

// In each table the position of a name is the index its decoder receives, so reordering one means
// changing the decoder that goes with it.
constexpr std::string_view kRepoFields[] = {"name"};
constexpr std::string_view kMissingBlobsFields[] = {"blobs"};
constexpr std::string_view kTokenFields[] = {"name", "scope", "expires_at"};
constexpr std::string_view kMergeFields[] = {"ref", "base", "ours", "theirs", "message"};
constexpr std::string_view kChangeFields[] = {"path", "content_base64", "blob", "delete", "executable"};

// Leaves `field` empty when no member set it, so absent and false stay apart. `null_clears`
// decides what null does to a value an earlier member set: true forgets it, false keeps it.
DecodeResult<> decode_bool_field(std::string_view raw, std::string_view name, std::optional<bool>& field,
                                 bool null_clears) {
    const size_t i = skip_space(raw, 0);
    const JsonKind kind = json_kind(raw);
    if (kind == JsonKind::Null) {
        if (null_clears) field.reset();
        return {};
    }
    if (kind != JsonKind::Bool) return mismatch(field_type_error(kind, name, "bool"));
    // The kind is already known to be bool, so the first letter is enough to tell true from false.
    field = raw[i] == 't';
    return {};
}

} // namespace

DecodeResult<RepoRequest> decode_repo_request(std::string_view raw) {
    RepoRequest r;
    auto ok = decode_record(raw, kRepoRequestType, kRepoFields, [&](size_t, std::string_view v) {
        return decode_string_field(v, "name", r.name);
    });
    if (!ok) return std::unexpected(std::move(ok).error());
    return r;
}

DecodeResult<MissingBlobsRequest> decode_missing_blobs_request(std::string_view raw) {
    MissingBlobsRequest r;
    auto ok = decode_record(raw, kMissingBlobsRequestType, kMissingBlobsFields, [&](size_t, std::string_view v) {
        return decode_string_list_field(v, "blobs", r.blobs);
    });
    if (!ok) return std::unexpected(std::move(ok).error());
    return r;
}

DecodeResult<TokenRequest> decode_token_request(std::string_view raw) {
    TokenRequest r;
    auto ok = decode_record(raw, kTokenRequestType, kTokenFields, [&](size_t field, std::string_view v) -> DecodeResult<> {
        switch (field) {
        case 0: return decode_string_field(v, "name", r.name);
        case 1: return decode_string_field(v, "scope", r.scope);
        default: {
            // The raw value goes to parse_rfc3339 as it stands, with its quotes, and the text of
            // its error becomes the type mismatch the caller sees.
            auto t = parse_rfc3339(v);
            if (!t) return mismatch(std::move(t).error());
            r.expires_at = *t;
            return {};
        }
        }
    });
    if (!ok) return std::unexpected(std::move(ok).error());
    return r;
}

DecodeResult<MergeRequest> decode_merge_request(std::string_view raw) {
    MergeRequest r;
    // Stands in the same order as kMergeFields, so one index picks both the name for the error and
    // the string to fill.
    std::string* const fields[] = {&r.ref, &r.base, &r.ours, &r.theirs, &r.message};
    auto ok = decode_record(raw, kMergeRequestType, kMergeFields, [&](size_t field, std::string_view v) {
        return decode_string_field(v, kMergeFields[field], *fields[field]);
    });
    if (!ok) return std::unexpected(std::move(ok).error());
    return r;
}

// ChangeField values are converted to and from indexes of kChangeFields without a lookup. This
// pins two of the five places at compile time; the other three must be kept in step by hand.
static_assert(kChangeFields[static_cast<size_t>(ChangeField::ContentBase64)] == "content_base64" &&
              kChangeFields[static_cast<size_t>(ChangeField::Executable)] == "executable");

std::optional<ChangeField> ChangeDecoder::field(std::string_view key) {
    const auto index = match_field_name(key, kChangeFields);
    if (!index) return std::nullopt;
    return static_cast<ChangeField>(*index);
}

// Starts a new content and returns the decoder for the caller to feed, so the text can be passed
// on as it is read. Whatever an earlier content_base64 member gave is dropped, its errors
// included: the last one counts.
Base64ContentDecoder& ChangeDecoder::begin_content() {
    content_ = Base64ContentDecoder(max_content_); // gives back what an earlier one held
    content_held_ = true;
    return content_;
}

// Takes one whole member as raw text. A failure is kept, not returned, so the remaining members
// are still decoded, and finish reports the first.
void ChangeDecoder::member(ChangeField field, std::string_view raw) {
    DecodeResult<> r;
    switch (field) {
    case ChangeField::Path: r = decode_string_field(raw, "path", change_.path); break;
    case ChangeField::ContentBase64: {
        const JsonKind kind = json_kind(raw);
        // Null takes back an earlier content, unlike null for path or blob, which keeps the
        // earlier value. The change then counts as having no content, not an empty one.
        if (kind == JsonKind::Null) {
            content_ = Base64ContentDecoder(max_content_);
            content_held_ = false;
        } else if (kind == JsonKind::String) {
            std::string_view text = raw.substr(skip_space(raw, 0));
            // Drops the two quotes, since feed_json expects only what stands between them.
            if (text.size() >= 2) text = text.substr(1, text.size() - 2);
            Base64ContentDecoder& content = begin_content();
            content.reserve(text.size() / 4 * 3);
            content.feed_json(text);
        } else {
            r = mismatch(field_type_error(kind, "content_base64", "string"));
        }
        break;
    }
    case ChangeField::Blob: r = decode_string_field(raw, "blob", change_.blob); break;
    case ChangeField::Delete: r = decode_bool_field(raw, "delete", delete_, false); break;
    case ChangeField::Executable: r = decode_bool_field(raw, "executable", change_.executable, true); break;
    }
    if (!r && !error_) error_ = std::move(r).error();
}

// Ends the change and gives it up, so it may be called once, on a decoder that is no longer
// needed. Content that is not base64 or is too large is no error here: it is noted in
// `content_state`, and the caller decides when to refuse it. Without content the state stays at
// its default.
DecodeResult<ChangeRequest> ChangeDecoder::finish() && {
    if (error_) return std::unexpected(std::move(*error_));
    // Both a missing and a null "delete" mean that the change deletes nothing.
    change_.delete_ = delete_.value_or(false);
    if (content_held_) {
        switch (content_.finish()) {
        case Base64ContentDecoder::Outcome::Bytes:
            change_.content_state = ChangeRequest::Content::Bytes;
            change_.content = content_.take_bytes();
            break;
        case Base64ContentDecoder::Outcome::NotBase64: change_.content_state = ChangeRequest::Content::NotBase64; break;
        case Base64ContentDecoder::Outcome::OverLimit: change_.content_state = ChangeRequest::Content::OverLimit; break;
        }
    }
    return std::move(change_);
}

// Decodes a change that is already in memory whole. decode_record can fail here only when the
// value is neither an object nor null, because the callback reports success for every member;
// field errors come out of finish. Null gives a change with nothing set.
DecodeResult<ChangeRequest> decode_change(std::string_view raw) {
    ChangeDecoder change;
    auto ok = decode_record(raw, kChangeRequestType, kChangeFields, [&](size_t field, std::string_view v) {
        change.member(static_cast<ChangeField>(field), v);
        return DecodeResult<>{}; // the decoder keeps the first failure itself
    });
    if (!ok) return std::unexpected(std::move(ok).error());
    return std::move(change).finish();
}

} // namespace zerva::hosted
