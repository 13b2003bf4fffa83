/*
 * Pins down merge3 and is_text from two directions: tables of literal inputs and results, and
 * seeded random texts checked against git or against properties that need no second program.
 * git_merge_file writes the three texts into a temporary directory and runs git's own merge there,
 * which gives clean results an independent judge. Conflicted results are held to the literals in
 * the tables, since git is consulted for the text of a clean merge only. TextGen supplies the
 * random choices from fixed seeds, so a failing round comes back when the same build is run again.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "linediff/linediff.hpp"
#include "tests/linediff/helpers.hpp"
#include "tests/support/process.hpp"

namespace zerva::linediff {
namespace {

using zerva::testing::run_process;
using zerva::testing::TempDir;
using zerva::testing::write_file;
using testing::TextGen;

// git's own three-way merge of the same texts: its output and whether it was clean.
struct GitMerge {
    std::string text;
    bool clean = false;
};

// The parameters come base first, but git merge-file takes the current side, then the base, then
// the other side, and reads the -L labels in that same order. With -p the result goes to standard
// output and the file "ours" is left as written.
GitMerge git_merge_file(const TempDir& dir, const std::string& base, const std::string& ours, const std::string& theirs) {
    write_file(dir / "base", base);
    write_file(dir / "ours", ours);
    write_file(dir / "theirs", theirs);
    zerva::testing::ProcessOptions options;
    options.cwd = dir.path();
    // Cuts the run off from the machine's git configuration: a setting such as merge.conflictStyle
    // would otherwise change what git prints.
    options.env = {{"GIT_CONFIG_NOSYSTEM", "1"}, {"GIT_CONFIG_GLOBAL", "/dev/null"}, {"HOME", dir.path().string()}};
    auto r = run_process({"git", "merge-file", "-p", "-L", "ours", "-L", "base", "-L", "theirs", "ours", "base", "theirs"},
                         options);
    // The exit status of git merge-file is the number of conflicts, capped at 127, so 0 to 127
    // means a merge took place and 128 or more means git failed. ASSERT macros need a function
    // that returns void, hence EXPECT here; a failure is recorded and the caller still gets a
    // result.
    EXPECT_GE(r.status, 0) << r.err;
    EXPECT_LT(r.status, 128) << r.err;
    return {r.out, r.status == 0};
}

// Five distinct lines, so each edit in the table can be matched to the base in one way and the
// expected text can be worked out by hand.
const std::string kBase = "1\n2\n3\n4\n5\n";

TEST(Merge3, TableOfCases) {
    struct Case {
        const char* name;
        std::string base, ours, theirs;
        std::string text;
        // Counts conflict blocks, not lines: "touching edits" has two differing lines on each side
        // and still counts 1.
        std::size_t conflicts;
    } cases[] = {
        {"nothing changed", kBase, kBase, kBase, kBase, 0},
        {"ours alone", kBase, "1\nX\n3\n4\n5\n", kBase, "1\nX\n3\n4\n5\n", 0},
        {"theirs alone", kBase, kBase, "1\n2\n3\n4\n", "1\n2\n3\n4\n", 0},
        {"same edit on both sides", kBase, "1\nX\n3\n4\n5\n", "1\nX\n3\n4\n5\n", "1\nX\n3\n4\n5\n", 0},
        {"same deletion on both sides", kBase, "1\n4\n5\n", "1\n4\n5\n", "1\n4\n5\n", 0},
        {"same insertion at one place", kBase, "1\n2\nI\n3\n4\n5\n", "1\n2\nI\n3\n4\n5\n", "1\n2\nI\n3\n4\n5\n", 0},
        {"edits one unchanged line apart", kBase, "1\nX\n3\n4\n5\n", "1\n2\n3\nY\n5\n", "1\nX\n3\nY\n5\n", 0},
        {"edits at both ends", kBase, "0\n2\n3\n4\n5\n", "1\n2\n3\n4\n5\n6\n", "0\n2\n3\n4\n5\n6\n", 0},
        {"both add the same file", "", "a\nb\n", "a\nb\n", "a\nb\n", 0},
        {"different insertions at one place", kBase, "1\n2\nA\n3\n4\n5\n", "1\n2\nB\n3\n4\n5\n",
         "1\n2\n<<<<<<< ours\nA\n=======\nB\n>>>>>>> theirs\n3\n4\n5\n", 1},
        // Line 2 against line 3: no unchanged line between, so one region and one block.
        {"touching edits", kBase, "1\nX\n3\n4\n5\n", "1\n2\nY\n4\n5\n",
         "1\n<<<<<<< ours\nX\n3\n=======\n2\nY\n>>>>>>> theirs\n4\n5\n", 1},
        {"insertion where the other side's change begins", kBase, "1\n2\nI\n3\n4\n5\n", "1\n2\nZ\n4\n5\n",
         "1\n2\n<<<<<<< ours\nI\n3\n=======\nZ\n>>>>>>> theirs\n4\n5\n", 1},
        {"ours deleted what theirs edited", kBase, "1\n2\n4\n5\n", "1\n2\nZ\n4\n5\n",
         "1\n2\n<<<<<<< ours\n=======\nZ\n>>>>>>> theirs\n4\n5\n", 1},
        {"theirs deleted what ours edited", kBase, "1\n2\nZ\n4\n5\n", "1\n2\n4\n5\n",
         "1\n2\n<<<<<<< ours\nZ\n=======\n>>>>>>> theirs\n4\n5\n", 1},
        {"two conflicts", kBase, "A\n2\n3\n4\nB\n", "C\n2\n3\n4\nD\n",
         "<<<<<<< ours\nA\n=======\nC\n>>>>>>> theirs\n2\n3\n4\n<<<<<<< ours\nB\n=======\nD\n>>>>>>> theirs\n", 2},
        {"both add different files", "", "a\n", "b\n", "<<<<<<< ours\na\n=======\nb\n>>>>>>> theirs\n", 1},
        // Unterminated last lines get a line feed before the marker that follows them.
        {"conflict at an unterminated end", "1\n2\n3", "1\n2\nX", "1\n2\nY",
         "1\n2\n<<<<<<< ours\nX\n=======\nY\n>>>>>>> theirs\n", 1},
        {"ours unterminated, theirs longer", "a\nb", "a\nc", "a\nb\nd\n",
         "a\n<<<<<<< ours\nc\n=======\nb\nd\n>>>>>>> theirs\n", 1},
        {"clean merge keeps the missing final newline", "1\n2\n3\n4\n5", "1\nX\n3\n4\n5", "1\n2\n3\n4\nY",
         "1\nX\n3\n4\nY", 0},
    };
    TempDir dir("linediff-merge");
    for (const auto& c : cases) {
        auto got = merge3(c.base, c.ours, c.theirs);
        EXPECT_EQ(got.text, c.text) << c.name;
        EXPECT_EQ(got.conflicts, c.conflicts) << c.name;
        // Conflicted rows rest on their literal text alone. A clean row must satisfy both the
        // literal and git, so a mistake in the table shows up as well.
        if (c.conflicts == 0) {
            auto g = git_merge_file(dir, c.base, c.ours, c.theirs);
            EXPECT_TRUE(g.clean) << c.name;
            EXPECT_EQ(g.text, got.text) << c.name;
        }
    }
}

TEST(Merge3, LabelsNameTheSides) {
    auto got = merge3("x\n", "a\n", "b\n", "mine", "main");
    EXPECT_EQ(got.text, "<<<<<<< mine\na\n=======\nb\n>>>>>>> main\n");
    // An empty label falls back to the default name of its side, while the other label is still
    // used as given.
    got = merge3("x\n", "a\n", "b\n", "", "main");
    EXPECT_EQ(got.text, "<<<<<<< ours\na\n=======\nb\n>>>>>>> main\n");
}

// Seeded edits of texts whose lines are all distinct, so every diff has one minimal form
// and git must reach the same merges: when ours is clean, git is clean with the same text.
TEST(Merge3, RandomMergesAgreeWithGit) {
    TextGen gen(99);
    TempDir dir("linediff-merge");
    // One counter serves the base lines and both sides' edits in every round, so no number is
    // handed out twice and no two separately made lines are equal. The letter before it tells in a
    // failure message where a line came from.
    int fresh = 0;
    // Takes the lines by value, so both sides start from the same untouched base. It makes 1 to 3
    // edits; pos may equal v.size(), where an insertion appends but a deletion or replacement does
    // nothing. On an empty base pos is 0 and only insertions have an effect.
    auto edit = [&](std::vector<std::string> v, const char* tag) {
        for (std::size_t e = 1 + gen.below(3); e > 0; --e) {
            std::size_t pos = gen.below(v.size() + 1);
            switch (gen.below(3)) {
            case 0:
                if (pos < v.size()) v.erase(v.begin() + static_cast<std::ptrdiff_t>(pos));
                break;
            case 1: v.insert(v.begin() + static_cast<std::ptrdiff_t>(pos), tag + std::to_string(fresh++) + "\n"); break;
            default:
                if (pos < v.size()) v[pos] = tag + std::to_string(fresh++) + "\n";
                break;
            }
        }
        return v;
    };
    std::size_t clean = 0, conflicted = 0;
    for (int round = 0; round < 150; ++round) {
        std::vector<std::string> base;
        for (std::size_t i = gen.below(25); i > 0; --i) base.push_back("b" + std::to_string(fresh++) + "\n");
        const std::string b = gen.join(base, false);
        const std::string o = gen.join(edit(base, "o"), false);
        // Sometimes both sides make the same edit.
        const std::string t = gen.chance(0.1) ? o : gen.join(edit(base, "t"), false);
        auto got = merge3(b, o, t);
        auto g = git_merge_file(dir, b, o, t);
        // The check runs one way: a merge that is clean here must be clean in git with the same
        // text. When merge3 reports a conflict, git's answer is not looked at, so git may resolve
        // more.
        if (got.conflicts == 0) {
            ++clean;
            ASSERT_TRUE(g.clean) << "base:\n" << b << "ours:\n" << o << "theirs:\n" << t;
            ASSERT_EQ(got.text, g.text) << "base:\n" << b << "ours:\n" << o << "theirs:\n" << t;
        } else {
            ++conflicted;
        }
    }
    // Guards against an empty success: if nearly all of the 150 rounds fell on one side, the
    // comparison above would prove little.
    EXPECT_GT(clean, 30u);
    EXPECT_GT(conflicted, 10u);
}

// One side unchanged gives the other exactly; two equal sides give that side exactly.
TEST(Merge3, OneSidedAndEqualSidedMergesReturnTheEditedText) {
    TextGen gen(5);
    for (int round = 0; round < 500; ++round) {
        // Between 2 and 11 different lines for a base of up to 29, so lines repeat and several
        // minimal diffs often exist. The property below has to hold whichever of them is chosen.
        const std::size_t vocabulary = 2 + gen.below(10);
        auto base = gen.lines(gen.below(30), vocabulary);
        const std::string b = gen.join(base, gen.chance(0.3));
        const std::string x = gen.join(gen.edit(base, 1 + gen.below(5), vocabulary), gen.chance(0.3));
        // Covers theirs unchanged, ours unchanged, and both sides equal. The final line feed is
        // dropped independently for b and x, so the edit may consist of that alone, and it must
        // survive the merge too.
        for (const auto& got : {merge3(b, x, b), merge3(b, b, x), merge3(b, x, x)}) {
            ASSERT_EQ(got.conflicts, 0u);
            ASSERT_EQ(got.text, x) << "base:\n" << b << "edited:\n" << x;
        }
    }
}

TEST(Merge3, BinaryAndInvalidBytesNeverBreakIt) {
    TextGen gen(11);
    for (int round = 0; round < 300; ++round) {
        std::string base;
        // About one byte in five is forced to a line feed so that the data splits into lines; the
        // others may take any value, including a line feed by chance.
        for (std::size_t i = gen.below(200); i > 0; --i) base.push_back(static_cast<char>(gen.below(5) == 0 ? '\n' : gen.below(256)));
        std::string ours = base, theirs = base;
        // Overwrites up to three bytes in place, so the length stays that of the base, though
        // hitting a line feed joins two lines. The empty() test must come before below(), which
        // would compute its upper bound as 0 - 1 for an empty string.
        for (std::size_t i = gen.below(4); i > 0 && !ours.empty(); --i) ours[gen.below(ours.size())] = '\0';
        for (std::size_t i = gen.below(4); i > 0 && !theirs.empty(); --i) theirs[gen.below(theirs.size())] = '\xFF';
        auto got = merge3(base, ours, theirs);
        // An overwrite may put back the byte that was already there, or none may happen, so
        // equality is tested on the texts. When both sides differ from the base, the round asks
        // only that merge3 returns.
        if (ours == base) {
            EXPECT_EQ(got.text, theirs);
        }
        if (theirs == base) {
            EXPECT_EQ(got.text, ours);
        }
    }
}

// Text here means well-formed UTF-8 without a NUL byte. The rows with a NUL pass an explicit
// length, because building a std::string from a plain literal would stop at that byte: "nul", the
// NUL and "inside" make 3 + 1 + 6 = 10.
TEST(IsText, Table) {
    struct Case {
        std::string bytes;
        bool text;
    } cases[] = {
        {"", true},
        {"plain\n", true},
        {"\xEF\xBB\xBFwith a byte-order mark\n", true},
        {"caf\xC3\xA9 \xF0\x9F\x98\x80\n", true},
        {std::string("nul\0inside", 10), false},
        {std::string("\0", 1), false},
        {"Latin-1 caf\xE9\n", false},
        {"cut short \xE2\x82", false},
        {"overlong \xC0\xAF", false},
        {"surrogate \xED\xA0\x80", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_text(c.bytes), c.text) << c.bytes;
}

} // namespace
} // namespace zerva::linediff
