// The patches against the real git: they apply with `git apply`, and where the minimal
// diff is unique their hunks are git's own.

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "linediff/linediff.hpp"
#include "tests/linediff/helpers.hpp"
#include "tests/support/process.hpp"

namespace zerva::linediff {
namespace {

using zerva::testing::read_file;
using zerva::testing::run_process;
using zerva::testing::TempDir;
using zerva::testing::write_file;
using testing::reference_diff;
using testing::TextGen;

// git with no configuration of the machine or the user leaking in.
zerva::testing::ProcessResult git(const TempDir& home, std::vector<std::string> args) {
    args.insert(args.begin(), "git");
    zerva::testing::ProcessOptions options;
    options.cwd = home.path();
    options.env = {{"GIT_CONFIG_NOSYSTEM", "1"}, {"GIT_CONFIG_GLOBAL", "/dev/null"}, {"HOME", home.path().string()},
                   {"LC_ALL", "C"}};
    return run_process(args, options);
}

std::string name_of(std::size_t i) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "f%04zu", i);
    return buf;
}

// The hunks of each file of a multi-file patch, keyed by the file name after the last
// slash, with the text that git appends to a hunk header (a function line) removed.
std::map<std::string, std::string> hunks_by_file(const std::string& patch) {
    std::map<std::string, std::string> out;
    std::string current;
    bool in_hunks = false;
    std::size_t pos = 0;
    while (pos < patch.size()) {
        std::size_t end = patch.find('\n', pos);
        end = end == std::string::npos ? patch.size() : end + 1;
        std::string_view line(patch.data() + pos, end - pos);
        pos = end;
        if (line.starts_with("diff --git ")) {
            in_hunks = false;
            continue;
        }
        if (!in_hunks && line.starts_with("+++ ")) {
            std::string_view path = line.substr(4);
            if (path.ends_with('\n')) path.remove_suffix(1);
            current = std::string(path.substr(path.rfind('/') + 1));
            continue;
        }
        if (line.starts_with("@@ ")) {
            in_hunks = true;
            std::size_t close = line.find(" @@", 3);
            out[current].append(line.substr(0, close + 3)).append("\n");
            continue;
        }
        if (in_hunks) out[current].append(line);
    }
    return out;
}

struct Pair {
    std::string old_text, new_text;
};

// Seeded pairs: edits of random texts over small vocabularies (so lines repeat), with
// CR LF lines, blank lines, missing final newlines and empty files among them.
std::vector<Pair> generated_pairs(std::size_t count) {
    TextGen gen(424242);
    std::vector<Pair> pairs;
    while (pairs.size() < count) {
        const std::size_t vocabulary = 3 + gen.below(40);
        auto base = gen.lines(gen.below(30), vocabulary);
        auto other = gen.edit(base, 1 + gen.below(4), vocabulary);
        if (gen.chance(0.05)) other.clear();
        if (gen.chance(0.05)) base.clear();
        Pair p{gen.join(base, gen.chance(0.25)), gen.join(other, gen.chance(0.25))};
        if (p.old_text != p.new_text) pairs.push_back(std::move(p));
    }
    return pairs;
}

TEST(GitCompat, PatchesApplyAndMatchGitWhereTheDiffIsUnique) {
    TempDir dir("linediff-git");
    const auto pairs = generated_pairs(400);
    std::string patch;
    std::map<std::string, std::string> ours;
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        const std::string name = name_of(i);
        write_file(dir / ("old/" + name), pairs[i].old_text);
        write_file(dir / ("new/" + name), pairs[i].new_text);
        write_file(dir / ("work/" + name), pairs[i].old_text);
        std::string p = unified_diff_bytes("a/" + name, "b/" + name, pairs[i].old_text, pairs[i].new_text, 3);
        ASSERT_FALSE(p.empty()) << name;
        patch += p;
        ours[name] = hunks_by_file(p)[name];
    }

    // All patches at once, applied by git to copies of the old files.
    write_file(dir / "all.patch", patch);
    auto applied = git(dir, {"-C", (dir / "work").string(), "apply", "--whitespace=nowarn", (dir / "all.patch").string()});
    ASSERT_EQ(applied.status, 0) << applied.err;
    for (std::size_t i = 0; i < pairs.size(); ++i)
        ASSERT_EQ(read_file(dir / ("work/" + name_of(i))), pairs[i].new_text) << name_of(i);

    auto theirs = git(dir, {"diff", "--no-index", "--no-color", "--no-ext-diff", "-U3", "old", "new"});
    ASSERT_EQ(theirs.status, 1) << theirs.err;
    auto git_hunks = hunks_by_file(theirs.out);

    std::size_t compared = 0;
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        const std::string name = name_of(i);
        auto la = split_lines(pairs[i].old_text), lb = split_lines(pairs[i].new_text);
        auto ref = reference_diff(la, lb);
        if (!ref.unique) continue;
        const std::string& g = git_hunks[name];
        if (g == ours[name]) {
            ++compared;
            continue;
        }
        // git's own heuristics may stop short of a minimal diff; only then may it differ.
        std::size_t git_changed = 0;
        for (auto line : split_lines(g))
            if (line.starts_with('-') || line.starts_with('+')) ++git_changed;
        EXPECT_GT(git_changed, ref.min_changed) << name << "\nours:\n" << ours[name] << "\ngit:\n" << g;
    }
    EXPECT_GE(compared, pairs.size() / 4) << "too few pairs with a unique minimal diff to mean anything";
}

// A pair large enough to exhaust the work budget still gives a patch that git applies.
TEST(GitCompat, BudgetExhaustedPatchApplies) {
    TempDir dir("linediff-git");
    std::string a, b;
    for (int i = 0; i < 50000; ++i) {
        a += "line " + std::to_string(i) + "\n";
        b += (i % 3 == 0) ? "line " + std::to_string(i) + "\n" : "changed " + std::to_string(i) + "\n";
    }
    write_file(dir / "f", a);
    write_file(dir / "f.patch", unified_diff_bytes("a/f", "b/f", a, b, 3));
    auto applied = git(dir, {"apply", "f.patch"});
    ASSERT_EQ(applied.status, 0) << applied.err;
    EXPECT_EQ(read_file(dir / "f"), b);
}

} // namespace
} // namespace zerva::linediff
