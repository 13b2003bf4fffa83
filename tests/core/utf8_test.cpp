// Trimming texts at their Unicode white space.

#include "core/utf8.hpp"

#include <gtest/gtest.h>

namespace zerva::core {
namespace {

TEST(TrimWhiteSpace, UnicodeWhiteSpaceAtBothEnds) {
    EXPECT_EQ(trim_white_space(" \t\n\v\f\r x \u0085\u2028\u2029\u202f\u205f\u3000\u1680\u2000\u200a"), "x");
    EXPECT_EQ(trim_white_space("\u200bx"), "\u200bx"); // a zero-width space is not white space
    EXPECT_EQ(trim_white_space("   "), "");
    EXPECT_EQ(trim_white_space(""), "");
    EXPECT_EQ(trim_white_space("\xff "), "\xff");
}

} // namespace
} // namespace zerva::core
