// Hexadecimal and percent-escaped texts read back into bytes, in each mode.

#include "core/unescape.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace zerva::core {
namespace {

TEST(DecodeHex, BothCasesAndRefusals) {
    // The length is given because the first byte is zero, where a plain C string would end.
    EXPECT_EQ(decode_hex("00ff7F"), std::string("\x00\xff\x7f", 3));
    EXPECT_EQ(decode_hex(""), std::string());
    // A bad digit is refused, never read as 0; so is a digit left over.
    for (const char* bad : {"0g", "g0", "zz", "0", "abc", " 0", "0x"}) EXPECT_EQ(decode_hex(bad), std::nullopt) << bad;
}

TEST(PercentDecode, EachMode) {
    struct Case {
        const char* text;
        std::optional<std::string> strict, form, lenient;
    };
    // In the strict and form modes one bad escape refuses the whole text. The lenient mode keeps
    // just the bad "%" and reads on at the next character, so in "%%41" the second "%" still
    // begins an escape and gives "A".
    const Case cases[] = {
        {"a%2Fb%2fc", "a/b/c", "a/b/c", "a/b/c"},
        {"a+b", "a+b", "a b", "a+b"},
        {"%", std::nullopt, std::nullopt, "%"},
        {"%4", std::nullopt, std::nullopt, "%4"},
        {"x%4g", std::nullopt, std::nullopt, "x%4g"},
        {"%%41", std::nullopt, std::nullopt, "%A"},
        {"%41%", std::nullopt, std::nullopt, "A%"},
        {"%00%ff", std::string("\0\xff", 2), std::string("\0\xff", 2), std::string("\0\xff", 2)},
        {"", "", "", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(percent_decode(c.text, {}), c.strict) << c.text;
        EXPECT_EQ(percent_decode(c.text, {.plus_is_blank = true}), c.form) << c.text;
        EXPECT_EQ(percent_decode(c.text, {.keep_bad_escapes = true}), c.lenient) << c.text;
    }
    // Only a "+" in the input turns into a blank; the one decoded from "%2B" stays a plus.
    EXPECT_EQ(percent_decode("a+%2B%z", {.plus_is_blank = true, .keep_bad_escapes = true}), "a +%z");
}

TEST(PercentEscape, UpperCaseDigitsThatDecodeBack) {
    std::string out;
    // 0x00 and 0x0a check that a leading zero digit is written, without which the escape could not
    // be read back.
    for (unsigned char byte : {0x00, 0x0a, 0x2f, 0x7f, 0xab, 0xff}) append_percent_escape(out, byte);
    EXPECT_EQ(out, "%00%0A%2F%7F%AB%FF");
    EXPECT_EQ(percent_decode(out, {}), std::string("\0\n/\x7f\xab\xff", 6));
}

} // namespace
} // namespace zerva::core
