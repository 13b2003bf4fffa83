/*
 * Checks line splitting, the edit scripts made from the split lines, and the unified patches made
 * from whole texts. Fixed tables pin exact results, while seeded random texts are checked by
 * replaying each script on the old lines and, where the texts are small, by comparing its size
 * with a slower reference. The split lines are views, so the strings they come from must outlive
 * them. The fixed seeds make a failing round repeatable.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "linediff/linediff.hpp"
#include "tests/linediff/helpers.hpp"

namespace zerva::linediff {
namespace {

using testing::apply_script;
using testing::changed_lines;
using testing::reference_diff;
using testing::TextGen;

TEST(SplitLines, KeepsLineFeedsAndTheUnterminatedTail) {
    // The line feed belongs to its line and a carriage return is ordinary content, so joining the
    // pieces gives back the text. The length 4 in the last case is needed because a plain literal
    // would stop at the NUL.
    struct Case {
        std::string text;
        std::vector<std::string> lines;
    } cases[] = {
        {"", {}},
        {"\n", {"\n"}},
        {"a", {"a"}},
        {"a\nb\n", {"a\n", "b\n"}},
        {"a\nb", {"a\n", "b"}},
        {"a\r\n\r\nb", {"a\r\n", "\r\n", "b"}},
        {"\n\n", {"\n", "\n"}},
        {std::string("x\0y\n", 4), {std::string("x\0y\n", 4)}},
    };
    for (const auto& c : cases) {
        auto got = split_lines(c.text);
        ASSERT_EQ(got.size(), c.lines.size()) << c.text;
        for (std::size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i], c.lines[i]);
            // Views into the text, not copies.
            EXPECT_GE(got[i].data(), c.text.data());
            // The end of the last line may equal the end of the text, hence not strictly less.
            EXPECT_LE(got[i].data() + got[i].size(), c.text.data() + c.text.size());
        }
    }
}

// The arguments are a zero-based half-open range, the result is one-based. 9 to 12 holds three
// lines starting at the tenth: "10,3". A length of one is left out, and an empty range names the
// line before it, so 4 to 4 gives "4,0" and an empty file "0,0".
TEST(HunkRange, Texts) {
    EXPECT_EQ(hunk_range(0, 0), "0,0");
    EXPECT_EQ(hunk_range(4, 4), "4,0");
    EXPECT_EQ(hunk_range(6, 7), "7");
    EXPECT_EQ(hunk_range(0, 5), "1,5");
    EXPECT_EQ(hunk_range(9, 12), "10,3");
}

std::vector<LineChange> diff_texts(std::string_view a, std::string_view b) {
    auto la = split_lines(a), lb = split_lines(b);
    return diff_lines(la, lb);
}

TEST(DiffLines, ScriptsOfSmallCases) {
    struct Case {
        const char* name;
        std::string a, b;
        // Each change reads old begin, old end, new begin, new end, zero-based with the ends
        // excluded. {1, 2, 1, 1} removes the second old line and adds nothing; {2, 2, 1, 2}
        // inserts the second new line after two old ones.
        std::vector<LineChange> script;
    } cases[] = {
        {"equal", "a\nb\n", "a\nb\n", {}},
        {"both empty", "", "", {}},
        {"insert into empty", "", "a\nb\n", {{0, 0, 0, 2}}},
        {"delete all", "a\nb\nc\n", "", {{0, 3, 0, 0}}},
        {"replace one", "x\n", "y\n", {{0, 1, 0, 1}}},
        {"final newline added", "x", "x\n", {{0, 1, 0, 1}}},
        {"crlf differs from lf", "a\r\nb\r\n", "a\nb\n", {{0, 2, 0, 2}}},
        // b stays; a goes above it and comes back below it.
        {"swap keeps the second line", "a\nb\n", "b\na\n", {{0, 1, 0, 0}, {2, 2, 1, 2}}},
        // The common prefix is kept, so the duplicate removed is the later one.
        {"prefix wins over other alignments", "a\na\nb\n", "a\nb\n", {{1, 2, 1, 1}}},
        {"suffix kept", "b\na\na\n", "a\na\n", {{0, 1, 0, 0}}},
        {"two separate edits", "1\n2\n3\n4\n5\n", "1\nX\n3\n4\nY\n", {{1, 2, 1, 2}, {4, 5, 4, 5}}},
    };
    for (const auto& c : cases) EXPECT_EQ(diff_texts(c.a, c.b), c.script) << c.name;
}

// Against the quadratic reference: every script is valid, and minimal (the budget is far
// away for texts this small).
TEST(DiffLines, RandomPairsGiveValidMinimalScripts) {
    TextGen gen(20240607);
    for (int round = 0; round < 1500; ++round) {
        // Few distinct lines mean many repeats, and so many competing alignments in which a search
        // could miss the shortest.
        const std::size_t vocabulary = 2 + gen.below(30);
        auto base = gen.lines(gen.below(40), vocabulary);
        // Mostly edits of one text, sometimes two unrelated texts or lopsided sizes.
        auto other = gen.chance(0.2) ? gen.lines(gen.below(round % 3 == 0 ? 80 : 10), vocabulary)
                                     : gen.edit(base, 1 + gen.below(6), vocabulary);
        std::string a = gen.join(base, gen.chance(0.2)), b = gen.join(other, gen.chance(0.2));
        auto la = split_lines(a), lb = split_lines(b);
        auto script = diff_lines(la, lb);
        std::string why;
        ASSERT_TRUE(apply_script(la, lb, script, why)) << why << "\nold:\n" << a << "\nnew:\n" << b;
        // Replaying alone would accept a script that replaces everything, so the number of changed
        // lines is checked as well.
        ASSERT_EQ(changed_lines(script), reference_diff(la, lb).min_changed) << "old:\n" << a << "\nnew:\n" << b;
    }
}

TEST(UnifiedDiff, EdgeCases) {
    // The marker follows the line that lacks its line feed: the removed one, the added one, or a
    // context line that both texts share.
    const std::string nonl = "\\ No newline at end of file\n";
    struct Case {
        const char* name;
        std::string a, b, patch;
    } cases[] = {
        {"equal texts", "a\nb\n", "a\nb\n", ""},
        {"two empty texts", "", "", ""},
        {"from empty", "", "a\nb\n", "--- A\n+++ B\n@@ -0,0 +1,2 @@\n+a\n+b\n"},
        {"to empty", "a\nb\nc\n", "", "--- A\n+++ B\n@@ -1,3 +0,0 @@\n-a\n-b\n-c\n"},
        {"one line each", "x\n", "y\n", "--- A\n+++ B\n@@ -1 +1 @@\n-x\n+y\n"},
        {"newline added at end", "x", "x\n", "--- A\n+++ B\n@@ -1 +1 @@\n-x\n" + nonl + "+x\n"},
        {"newline removed at end", "a\nb\n", "a\nb", "--- A\n+++ B\n@@ -1,2 +1,2 @@\n a\n-b\n+b\n" + nonl},
        {"unterminated context line", "a\nb", "c\nb", "--- A\n+++ B\n@@ -1,2 +1,2 @@\n-a\n+c\n b\n" + nonl},
        {"swap", "a\nb\n", "b\na\n", "--- A\n+++ B\n@@ -1,2 +1,2 @@\n-a\n b\n+a\n"},
        {"crlf to lf", "a\r\nb\r\n", "a\nb\n", "--- A\n+++ B\n@@ -1,2 +1,2 @@\n-a\r\n-b\r\n+a\n+b\n"},
        {"context clipped at both ends", "1\n2\n3\n", "1\nx\n3\n", "--- A\n+++ B\n@@ -1,3 +1,3 @@\n 1\n-2\n+x\n 3\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(unified_diff_bytes("A", "B", c.a, c.b, 3), c.patch) << c.name;
}

TEST(UnifiedDiff, ChangesJoinOneHunkUpToTwiceTheContextApart) {
    // Line numbers start at 1, so passing 0 twice changes nothing and gives the old text.
    auto numbered = [](int n, int changed1, int changed2) {
        std::string s;
        for (int i = 1; i <= n; ++i) s += (i == changed1 || i == changed2) ? "X\n" : std::to_string(i) + "\n";
        return s;
    };
    // Lines 2 and 9 changed: six unchanged lines between, one hunk.
    const std::string one = unified_diff_bytes("a", "b", numbered(20, 0, 0), numbered(20, 2, 9), 3);
    EXPECT_EQ(one,
              "--- a\n+++ b\n@@ -1,12 +1,12 @@\n 1\n-2\n+X\n 3\n 4\n 5\n 6\n 7\n 8\n-9\n+X\n 10\n 11\n 12\n");
    // Lines 2 and 10 changed: seven unchanged lines between, two hunks.
    const std::string two = unified_diff_bytes("a", "b", numbered(20, 0, 0), numbered(20, 2, 10), 3);
    EXPECT_EQ(two, "--- a\n+++ b\n@@ -1,5 +1,5 @@\n 1\n-2\n+X\n 3\n 4\n 5\n"
                   "@@ -7,7 +7,7 @@\n 7\n 8\n 9\n-10\n+X\n 11\n 12\n 13\n");
    // Zero context: every change its own hunk, headers at the changed lines.
    EXPECT_EQ(unified_diff_bytes("a", "b", "1\n2\n3\n", "1\n3\n4\n", 0),
              "--- a\n+++ b\n@@ -2 +1,0 @@\n-2\n@@ -3,0 +3 @@\n+4\n");
    // A context larger than the file is clipped without wrapping around.
    EXPECT_EQ(unified_diff_bytes("a", "b", "1\n2\n", "1\n3\n", SIZE_MAX), "--- a\n+++ b\n@@ -1,2 +1,2 @@\n 1\n-2\n+3\n");
}

TEST(UnifiedDiff, TextFormReplacesInvalidUtf8) {
    const std::string a = "caf\xC3\xA9\n", b = "caf\xE9\n"; // UTF-8 then Latin-1
    const std::string bytes = unified_diff_bytes("a/f", "b/f", a, b, 3);
    EXPECT_EQ(bytes, "--- a/f\n+++ b/f\n@@ -1 +1 @@\n-caf\xC3\xA9\n+caf\xE9\n");
    // The byte E9 followed by a line feed is no complete UTF-8 character and becomes U+FFFD, the
    // bytes EF BF BD. The line feed after it survives.
    EXPECT_EQ(unified_diff("a/f", "b/f", a, b, 3), "--- a/f\n+++ b/f\n@@ -1 +1 @@\n-caf\xC3\xA9\n+caf\xEF\xBF\xBD\n");
    // Valid UTF-8 comes back as it is.
    EXPECT_EQ(unified_diff("a/f", "b/f", a, "caf\xC3\xA8\n", 3),
              unified_diff_bytes("a/f", "b/f", a, "caf\xC3\xA8\n", 3));
}

TEST(DiffLines, BinaryAndInvalidBytesAreJustLines) {
    TextGen gen(7);
    for (int round = 0; round < 200; ++round) {
        std::string a, b;
        for (std::size_t i = gen.below(300); i > 0; --i) a.push_back(static_cast<char>(gen.below(6) == 0 ? '\n' : gen.below(256)));
        b = a;
        // An overwritten byte can be a line feed or replace one, so lines also split and merge.
        // The check for an empty text keeps the index valid.
        for (std::size_t i = gen.below(10); i > 0 && !b.empty(); --i) b[gen.below(b.size())] = static_cast<char>(gen.below(256));
        if (gen.chance(0.3)) b.append(std::string("\0\xFF\xFE\n\x80", 5));
        auto la = split_lines(a), lb = split_lines(b);
        std::string why;
        ASSERT_TRUE(apply_script(la, lb, diff_lines(la, lb), why)) << why;
        const std::string text = unified_diff("a", "b", a, b, 3);
        // FF occurs nowhere in valid UTF-8, so finding it would mean a raw byte got through.
        EXPECT_EQ(text.find('\xFF'), std::string::npos);
        // The random edits may leave both texts equal, so an empty patch is expected exactly then.
        EXPECT_EQ(unified_diff_bytes("a", "b", a, b, 3).empty(), a == b);
    }
}

// Two large files with nothing in common but a scattering of shared lines: the search runs
// out of budget, and the rest is reported as replaced whole, still turning old into new.
TEST(DiffLines, ExhaustedBudgetStillGivesACorrectScript) {
    std::string a, b;
    for (int i = 0; i < 50000; ++i) {
        a += "old line " + std::to_string(i) + "\n";
        // Every other line kept: the minimal script changes 50,000 lines.
        b += (i % 2 == 0) ? "old line " + std::to_string(i) + "\n" : "new line " + std::to_string(i) + "\n";
    }
    // One more added line, which makes the minimum 50,001: 25,000 removed and 25,001 added.
    b += "tail without newline";
    auto la = split_lines(a), lb = split_lines(b);
    auto script = diff_lines(la, lb);
    std::string why;
    ASSERT_TRUE(apply_script(la, lb, script, why)) << why;
    // Anything above the minimum shows that the search gave up early. A larger budget or a faster
    // search can fail this line while the script is still correct; the texts then have to grow.
    EXPECT_GT(changed_lines(script), 50001u) << "the budget should have cut the search short";

    std::string c;
    for (int i = 0; i < 50000; ++i) c += "other " + std::to_string(i) + "\n";
    auto lc = split_lines(c);
    // With no line in common, the result must be one change that covers both files whole.
    EXPECT_EQ(diff_lines(la, lc), (std::vector<LineChange>{{0, 50000, 0, 50000}}));
}

} // namespace
} // namespace zerva::linediff
