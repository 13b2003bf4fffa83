#include "core/quote.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace zerva::core {
namespace {

TEST(QuoteText, EscapesByCharacterClass) {
    struct Case {
        std::string in, want;
    };
    const std::vector<Case> cases = {
        {"", R"("")"},
        {"plain text", R"("plain text")"},
        {"say \"hi\" \\ bye", R"("say \"hi\" \\ bye")"},
        {"a\tb\nc", R"("a\tb\nc")"},
        {"\a\b\f\r\v", R"("\a\b\f\r\v")"},
        {"\x1b[0m", R"("\x1b[0m")"},
        {"\x7f", R"("\x7f")"},
        {std::string("\0", 1), R"("\x00")"},
        {"\u00a0", R"("\u00a0")"},   // no-break space
        {"\u00ad", R"("\u00ad")"},   // soft hyphen
        {"\u00e9t\u00e9", "\"\u00e9t\u00e9\""},
        {"\u200b", R"("\u200b")"},   // zero width space: a format character
        {"\u2028\u2029", R"("\u2028\u2029")"},
        {"\u3000", R"("\u3000")"},   // ideographic space
        {"\U0001F600", "\"\U0001F600\""}, // a symbol, so printable
        {"\uFFFD", "\"\uFFFD\""},
        {"\uE000", R"("\ue000")"},   // private use
        {"\U000F0000", R"("\U000f0000")"}, // private use above U+FFFF
        {"\U000E0001", R"("\U000e0001")"}, // language tag: a format character
    };
    for (const auto& c : cases) EXPECT_EQ(quote_text(c.in), c.want) << c.want;
}

TEST(QuoteText, InvalidBytesEscapedOneByOne) {
    struct Case {
        std::string in, want;
    };
    const std::vector<Case> cases = {
        {"fo\xffo", R"("fo\xffo")"},
        {"\xe2\x82", R"("\xe2\x82")"},             // truncated sequence: each byte on its own
        {"\xe2\x82" "a", R"("\xe2\x82a")"},
        {"\xc0\x80", R"("\xc0\x80")"},             // over-long NUL
        {"\xed\xa0\x80", R"("\xed\xa0\x80")"},     // surrogate
        {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"}, // above U+10FFFF
        {"ok\xe2\x82\xac", "\"ok\u20ac\""},       // a complete sequence stays whole
    };
    for (const auto& c : cases) {
        std::string out = "x=";
        append_quoted(out, c.in);
        EXPECT_EQ(out, "x=" + c.want) << c.want;
    }
}

TEST(QuoteRune, WidthOfEscapes) {
    struct Case {
        char32_t c;
        std::string want;
    };
    const std::vector<Case> cases = {
        {U'"', "\\\""}, {U'\\', "\\\\"}, {0x01, "\\x01"}, {0x85, "\\u0085"}, {0xFFFE, "\\ufffe"},
        {0x10FFFF, "\\U0010ffff"}, {0xE0100, "\U000E0100"}, {0x1F1E6, "\U0001F1E6"},
    };
    for (const auto& c : cases) {
        std::string out;
        append_quoted_rune(out, c.c);
        EXPECT_EQ(out, c.want) << static_cast<uint32_t>(c.c);
    }
}

TEST(DebugString, EscapesQuotesBackslashesAndControls) {
    struct Case {
        std::string_view in;
        std::string_view out;
    };
    const Case cases[] = {
        {"plain é", "\"plain é\""},
        {"a\"b\\c", R"("a\"b\\c")"},
        {std::string_view("\n\r\t\0", 4), R"("\n\r\t\0")"},
        {"\x01\x1f\x7f", R"("\u{1}\u{1f}\u{7f}")"},
        {"\xff", "\"\xff\""}, // bytes above ASCII as they are
    };
    for (const Case& c : cases) {
        std::string out;
        append_debug_string(out, c.in);
        EXPECT_EQ(out, c.out) << c.in;
    }
}

TEST(HexDigits, LowCountDigitsMostSignificantFirst) {
    std::string out;
    append_hex_digits(out, 0xABCDEF, 4);
    append_hex_digits(out, 0x7, 2);
    append_hex_digits(out, 0x10FFFF, 8);
    EXPECT_EQ(out, "cdef070010ffff");
}

TEST(IsPrint, TellingRows) {
    for (char32_t c = 0x20; c <= 0x7E; ++c) EXPECT_TRUE(is_print(c)) << static_cast<uint32_t>(c);
    for (char32_t c = 0; c < 0x20; ++c) EXPECT_FALSE(is_print(c));
    EXPECT_FALSE(is_print(0x7F));
    for (char32_t c = 0x80; c <= 0xA0; ++c) EXPECT_FALSE(is_print(c));
    for (char32_t c = 0xA1; c <= 0xFF; ++c) EXPECT_EQ(is_print(c), c != 0xAD) << static_cast<uint32_t>(c);
    for (char32_t c : {0x1680, 0x2000, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000}) EXPECT_FALSE(is_print(c));
    EXPECT_TRUE(is_print(0xFFFD));
    EXPECT_FALSE(is_print(0xE000));
    EXPECT_FALSE(is_print(0xD800));
    EXPECT_FALSE(is_print(0x110000));
    EXPECT_TRUE(is_print(0x20000));  // CJK Extension B, a range at or above U+20000
    EXPECT_TRUE(is_print(0x31350));  // CJK Extension H, new in 15.0.0
    EXPECT_FALSE(is_print(0x2EBF0)); // CJK Extension I, first assigned in 15.1.0
    EXPECT_TRUE(is_print(0x1F6DC));  // wireless, new in 15.0.0
    EXPECT_FALSE(is_print(0x1FA89)); // unassigned in 15.0.0 (assigned later)
}

// Checks every code point against the character database itself when it is installed
// (Debian's unicode-data; the build does not need it).
TEST(IsPrint, MatchesUnicodeCharacterDatabase) {
    std::ifstream in("/usr/share/unicode/UnicodeData.txt");
    if (!in) GTEST_SKIP() << "unicode-data is not installed";
    std::vector<bool> printable(0x110000, false);
    std::string line;
    long first = -1;
    while (std::getline(in, line)) {
        std::vector<std::string> f;
        std::stringstream ss(line);
        std::string field;
        while (std::getline(ss, field, ';')) f.push_back(field);
        if (f.size() < 3) continue;
        const long cp = std::stol(f[0], nullptr, 16);
        const bool ok = std::string("LMNPS").find(f[2][0]) != std::string::npos || cp == 0x20;
        if (f[1].ends_with(", First>")) {
            first = cp;
            continue;
        }
        const long lo = f[1].ends_with(", Last>") ? first : cp;
        for (long c = lo; c <= cp; ++c) printable[c] = ok;
    }
    long mismatches = 0;
    for (char32_t c = 0; c < 0x110000; ++c)
        if (is_print(c) != printable[c] && ++mismatches < 10) ADD_FAILURE() << "U+" << std::hex << uint32_t(c);
    EXPECT_EQ(mismatches, 0);
}

} // namespace
} // namespace zerva::core
