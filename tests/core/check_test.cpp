/*
 * Pins down what a commit may hold, through tables that give an input and the exact refusal text.
 * Single paths come first, then whole trees, where check_tree sorts its argument before it looks
 * for clashes, then the differences between two sorted trees. The edit tests run edit_tree and
 * check_edited_tree beside rebuild, a plain reference that goes through check_tree and diff_trees,
 * and demand the same tree, changes and refusal from both. A rule changed on one side alone
 * therefore fails there.
 */
#include "core/check.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace zerva::core {
namespace {

// Has the shape of a sha256, 64 lowercase hex digits, so an entry passes the blob rule unless its
// case replaces it.
const std::string kBlob(64, 'a');

TEST(CheckPath, Refusals) {
    struct Case {
        std::string path, msg; // empty msg: valid
    };
    // One byte past the limit; 512 bytes pass in the table below.
    const std::string long_ascii = std::string(513, 'x');
    // 40 characters of a path that starts with two-byte characters.
    std::string long_utf8;
    // 300 characters of two bytes make 600 bytes, so this is refused although it has fewer than
    // 512 characters. The limit counts bytes, but the shortened message counts characters: it
    // keeps 40 of them, 80 bytes, and splits none.
    for (int i = 0; i < 300; ++i) long_utf8 += "\u00e9";
    std::string first40;
    for (int i = 0; i < 40; ++i) first40 += "\u00e9";
    // A path with control characters or backslashes is quoted and escaped in its message, others
    // appear as they are. The .git and .zerva rules ignore case but match whole segments only, so
    // .gitignore, .zerva2 and a.git pass, as does a segment of three dots.
    const std::vector<Case> cases = {
        {"", "a path is required"},
        {std::string(512, 'x'), ""},
        {long_ascii, std::string(40, 'x') + "...: a path is at most 512 bytes"},
        {long_utf8, first40 + "...: a path is at most 512 bytes"},
        {"/etc/passwd", "/etc/passwd: paths are relative to the repo"},
        {"a\tb", "\"a\\tb\": a path may not hold control characters or backslashes"},
        {"a\\b", "\"a\\\\b\": a path may not hold control characters or backslashes"},
        {"a\x7f", "\"a\\x7f\": a path may not hold control characters or backslashes"},
        {std::string("a\0b", 3), "\"a\\x00b\": a path may not hold control characters or backslashes"},
        {"a/\u0085b", ""}, // U+0080 to U+009F are allowed
        {"a/", "a/: empty, . and .. segments are not allowed"},
        {"a//b", "a//b: empty, . and .. segments are not allowed"},
        {"./a", "./a: empty, . and .. segments are not allowed"},
        {"a/../b", "a/../b: empty, . and .. segments are not allowed"},
        {"src/.GIT/config", "src/.GIT/config: .git folders are not allowed"},
        {".git", ".git: .git folders are not allowed"},
        {"a/.Zerva", "a/.Zerva: .zerva/ is never committed"},
        {".zerva/state.json", ".zerva/state.json: .zerva/ is never committed"},
        {"a/../.git", "a/../.git: empty, . and .. segments are not allowed"}, // first bad segment wins
        {".git/..", ".git/..: .git folders are not allowed"},
        {"..a/.gitignore/.zerva2/a.git/...", ""},
        {"d\u00e9j\u00e0 vu/\U0001F600.txt", ""},
    };
    for (const auto& c : cases) {
        auto r = check_path(c.path);
        if (c.msg.empty()) {
            // gtest evaluates the streamed text only when the expectation fails, so error() is not
            // read from a result that passed.
            EXPECT_TRUE(r) << c.path << ": " << r.error().text();
            continue;
        }
        ASSERT_FALSE(r) << c.path;
        EXPECT_EQ(r.error().refused_kind(), ErrorKind::BadPath) << c.path;
        EXPECT_EQ(r.error().text(), c.msg);
    }
}

// Makes an entry that passes the size and blob rules by default, so that a case can break one rule
// by changing one argument.
TreeEntry file(std::string path, int64_t size = 1, std::string blob = kBlob) {
    return TreeEntry{std::move(path), std::move(blob), size, false};
}

TEST(CheckTree, Refusals) {
    struct Case {
        std::vector<TreeEntry> tree;
        std::optional<ErrorKind> kind; // nullopt: valid
        std::string msg;
    };
    // Sorted bytewise, the case with four files reads a, a.txt, a/b, a0: the file a and the entry
    // under it are not neighbours, so comparing adjacent entries would miss the clash. The size
    // limit is 50 * 1024 * 1024 = 52428800 bytes, inclusive, and a negative size gets the same
    // refusal as one too large.
    std::vector<Case> cases = {
        {{}, {}, ""},
        {{file("b"), file("a")}, {}, ""},
        {{file("a.txt"), file("a/b")}, {}, ""},
        {{file("a"), file("a/b")}, ErrorKind::BadPath, "a/b: a is a file, not a folder"},
        {{file("x/y/z"), file("x/y")}, ErrorKind::BadPath, "x/y/z: x/y is a file, not a folder"},
        // Files that sort between a file and the entries under it.
        {{file("a/b"), file("a0"), file("a"), file("a.txt")}, ErrorKind::BadPath, "a/b: a is a file, not a folder"},
        {{file("a/b/c"), file("a/b"), file("a")}, ErrorKind::BadPath, "a/b: a is a file, not a folder"},
        {{file("a"), file("a")}, ErrorKind::BadPath, "a: twice in one tree"},
        {{file("ok"), file("a//b")}, ErrorKind::BadPath, "a//b: empty, . and .. segments are not allowed"},
        {{file("a", 1, std::string(64, 'A'))}, ErrorKind::BadRequest,
         "a: blob \"" + std::string(64, 'A') + "\" is not a sha256"},
        {{file("a", 1, "x\ny")}, ErrorKind::BadRequest, "a: blob \"x\\ny\" is not a sha256"},
        {{file("a", 52428800)}, {}, ""},
        {{file("a", 52428801)}, ErrorKind::TooLarge, "a: a file is at most 50 MB"},
        {{file("a", -1)}, ErrorKind::TooLarge, "a: a file is at most 50 MB"},
        // Sorted first, so the earlier path's fault is the one reported.
        {{file("b", 1, "bad"), file("a", -1)}, ErrorKind::TooLarge, "a: a file is at most 50 MB"},
        // The folder check runs only after every entry passed the others.
        {{file("a"), file("a/b"), file("c", 1, "bad")}, ErrorKind::BadRequest, "c: blob \"bad\" is not a sha256"},
    };
    std::vector<TreeEntry> big;
    // Each of these paths is bad too, so the TooLarge answer shows that the count is tested before
    // any path.
    for (int i = 0; i < 5001; ++i) big.push_back(file("/bad" + std::to_string(i)));
    cases.push_back({big, ErrorKind::TooLarge, "a tree holds at most 5000 files"});
    // Not const, because check_tree sorts the tree it is given.
    for (auto& c : cases) {
        auto r = check_tree(c.tree);
        if (!c.kind) {
            EXPECT_TRUE(r) << r.error().text();
        } else {
            ASSERT_FALSE(r) << c.msg;
            EXPECT_EQ(r.error().refused_kind(), c.kind) << c.msg;
            EXPECT_EQ(r.error().text(), c.msg);
        }
    }
}

TEST(CheckTree, SortsInPlaceAndStably) {
    // The sizes 7 and 8 mark which of the two equal paths came first.
    std::vector<TreeEntry> tree = {file("b"), file("a/c"), file("a", 7), file("a", 8)};
    auto r = check_tree(tree);
    ASSERT_FALSE(r); // a twice
    // Left sorted even though it failed; equal paths keep their order.
    ASSERT_EQ(tree.size(), 4u);
    EXPECT_EQ(tree[0].path, "a");
    EXPECT_EQ(tree[0].size, 7);
    EXPECT_EQ(tree[1].size, 8);
    EXPECT_EQ(tree[2].path, "a/c");
    EXPECT_EQ(tree[3].path, "b");

    // 5001 entries, one over the limit. Sorting would move zz from the front to the end.
    std::vector<TreeEntry> big(5001, file("z"));
    big[0].path = "zz";
    EXPECT_FALSE(check_tree(big));
    EXPECT_EQ(big[0].path, "zz"); // too many: nothing sorted
}

TEST(DiffTrees, MergeWalk) {
    const std::string b1(64, '1'), b2(64, '2');
    auto e = [](std::string p, std::string b, int64_t size = 1, bool x = false) {
        return TreeEntry{std::move(p), std::move(b), size, x};
    };
    // Both trees are written in path order. The size of d goes from 5 to 6 with the same blob, and
    // d is missing from the wanted list: the blob and the executable bit make a change, the size
    // alone does not.
    const std::vector<TreeEntry> old_tree = {e("a", b1), e("b", b1), e("c", b1), e("d", b1, 5), e("f", b1)};
    const std::vector<TreeEntry> new_tree = {e("a", b1), e("b", b2), e("c", b1, 1, true), e("d", b1, 6),
                                             e("e", b2), e("g", b2)};
    // The new blob comes before the old one; the side on which the file does not exist is nullopt.
    const std::vector<FileChange> want = {
        {"b", "modified", b2, b1},
        {"c", "modified", b1, b1}, // the executable bit alone
        {"e", "added", b2, std::nullopt},
        {"f", "deleted", std::nullopt, b1},
        {"g", "added", b2, std::nullopt},
    };
    EXPECT_EQ(diff_trees(old_tree, new_tree), want);
    EXPECT_TRUE(diff_trees(old_tree, old_tree).empty());
    const std::vector<TreeEntry> one = {e("x", b1)};
    EXPECT_EQ(diff_trees({}, one), (std::vector<FileChange>{{"x", "added", b1, std::nullopt}}));
    EXPECT_EQ(diff_trees(one, {}), (std::vector<FileChange>{{"x", "deleted", std::nullopt, b1}}));
}

// What the commit route did before it edited trees in place: a table of every path,
// rebuilt whole, then checked and diffed whole.
struct Rebuilt {
    std::vector<TreeEntry> tree;
    // Kept as a result instead of being asserted, since refused edits are compared as well. The
    // changes are filled in even then.
    RepoResult<void> verdict;
    std::vector<FileChange> changes;
};
Rebuilt rebuild(const std::vector<TreeEntry>& base, const std::vector<TreeEdit>& edits) {
    // The map orders its keys bytewise and holds each path once, so the tree read from it is
    // sorted and free of duplicates.
    std::map<std::string, TreeEntry> files;
    for (const auto& e : base) files.emplace(e.path, e);
    for (const auto& edit : edits) {
        // Looks in the table as the earlier edits left it, not in the base.
        auto at = files.find(edit.entry.path);
        if (edit.remove) {
            // Removing a path that is not there does nothing and is no error.
            if (at != files.end()) files.erase(at);
            continue;
        }
        TreeEntry entry = edit.entry;
        // The bit in edit.entry is ignored. An explicit choice wins, otherwise a replaced file
        // keeps its bit and a new one gets false. Setting run again with the same blob and no
        // choice thus leaves it executable and yields no change.
        entry.executable = edit.executable.value_or(at != files.end() && at->second.executable);
        files.insert_or_assign(entry.path, entry);
    }
    Rebuilt out;
    for (auto& [path, entry] : files) out.tree.push_back(entry);
    out.verdict = check_tree(out.tree);
    out.changes = diff_trees(base, out.tree);
    return out;
}

TEST(EditTree, IsTheFullRebuild) {
    const std::string b1(64, '1'), b2(64, '2');
    auto e = [](std::string p, std::string b, int64_t size = 1, bool x = false) {
        return TreeEntry{std::move(p), std::move(b), size, x};
    };
    // Leaving x out means no choice about the executable bit, which differs from false: false
    // turns it off.
    auto set = [](std::string p, std::string b, std::optional<bool> x = std::nullopt, int64_t size = 1) {
        return TreeEdit{TreeEntry{std::move(p), std::move(b), size, false}, false, x};
    };
    // Only the path counts in a removal; the empty blob and zero size would not pass as a file.
    auto del = [](std::string p) { return TreeEdit{TreeEntry{std::move(p), {}, 0, false}, true, std::nullopt}; };

    // "a.txt" and "a0" sort around "a/..." bytewise ('.' < '/' < '0'), not as folders do.
    const std::vector<TreeEntry> base = {e("a.txt", b1), e("a0", b1),        e("b", b1),
                                         e("c/d", b1),   e("c/e/f", b1), e("run", b1, 1, true)};
    std::vector<TreeEntry> full;
    // Exactly at the limit of 5000. Counting from 10000 gives every name five digits, so number
    // order is also byte order.
    for (int i = 0; i < 5000; ++i) full.push_back(e("f" + std::to_string(10000 + i), b1));

    // More files added and removed than a base given up is edited in place for.
    std::vector<TreeEdit> many;
    // Each round removes one file, adds one and changes one, so the tree ends at 5000 files again
    // and passes. The rounds mix f and g names, so the edits are not in path order.
    for (int i = 0; i < 40; ++i) {
        many.push_back(del("f" + std::to_string(10000 + 100 * i)));
        many.push_back(set("g" + std::to_string(i), b2));
        many.push_back(set("f" + std::to_string(10050 + 100 * i), b2));
    }

    struct Case {
        std::string name;
        // A reference, so the tree of 5000 files is not copied into its cases; base and full have
        // to outlive the table.
        const std::vector<TreeEntry>& base;
        std::vector<TreeEdit> edits;
        std::string refusal; // empty: the tree passes
    };
    // Several clashes in one case fix which is reported. With c and c/e both set, c/d under c
    // comes first in path order, before c/e and c/e/f. With b/x and zz set, the folder clash at
    // b/x sorts earlier, yet the size of zz is reported, because the entry rules run over the
    // whole tree before the folder rule.
    const std::vector<Case> cases = {
        {"add", base, {set("n", b2)}, ""},
        {"modify", base, {set("b", b2)}, ""},
        {"delete", base, {del("b")}, ""},
        {"executable off alone", base, {set("run", b1, false)}, ""},
        {"executable on alone", base, {set("b", b1, true)}, ""},
        {"same content again", base, {set("b", b1), set("run", b1)}, ""},
        {"edits in any order", base, {set("z", b2), del("a0"), set("a", b2, true)}, ""},
        {"everything deleted", base, {del("run"), del("c/e/f"), del("c/d"), del("b"), del("a0"), del("a.txt")}, ""},
        {"removing what is not there", base, {del("nothing")}, ""},
        {"new file under a file", base, {set("b/x", b2)}, "b/x: b is a file, not a folder"},
        {"new file over a folder", base, {set("c", b2)}, "c/d: c is a file, not a folder"},
        {"new file over a deeper folder", base, {set("c/e", b2)}, "c/e/f: c/e is a file, not a folder"},
        {"under a file, deeper", base, {set("c/d/g/h", b2)}, "c/d/g/h: c/d is a file, not a folder"},
        {"file deleted, folder made", base, {del("b"), set("b/x", b2)}, ""},
        {"folder emptied, file made", base, {del("c/d"), del("c/e/f"), set("c", b2)}, ""},
        {"names beside a folder", base, {set("a/z", b2), set("c.txt", b2), set("c0", b2), set("b.d/x", b2)}, ""},
        {"a file and a folder of one name, both new", base, {set("a/z", b2), set("a", b2)},
         "a/z: a is a file, not a folder"},
        {"the first clash in path order", base, {set("c", b2), set("b/x", b2)}, "b/x: b is a file, not a folder"},
        {"its first file folder", base, {set("c", b2), set("c/e", b2)}, "c/d: c is a file, not a folder"},
        {"an entry's own clash before one it causes", base, {set("b/x", b2), set("b/x/y", b2)},
         "b/x: b is a file, not a folder"},
        {"a file too large", base, {set("big", b2, std::nullopt, 52428801)}, "big: a file is at most 50 MB"},
        {"entry rules before folders", base, {set("b/x", b2), set("zz", b2, std::nullopt, -1)},
         "zz: a file is at most 50 MB"},
        {"a blob that is no id", base, {set("n", "XYZ")}, "n: blob \"XYZ\" is not a sha256"},
        {"a bad path", base, {set("n/../m", b2)}, "n/../m: empty, . and .. segments are not allowed"},
        {"one file too many", full, {set("g", b2)}, "a tree holds at most 5000 files"},
        {"full, one replaced", full, {del("f10000"), set("g", b2)}, ""},
        {"full, many replaced and changed", full, many, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Rebuilt want = rebuild(c.base, c.edits);
        const EditedTree got = edit_tree(c.base, c.edits);
        EXPECT_EQ(got.tree, want.tree);
        EXPECT_EQ(got.changes, want.changes);
        std::vector<std::string> set_paths, edited_paths;
        // The set member holds positions in the finished tree, so they must already account for
        // files added or removed before them. at() throws on a position out of range.
        for (size_t i : got.set) set_paths.push_back(got.tree.at(i).path);
        for (const auto& edit : c.edits)
            if (!edit.remove) edited_paths.push_back(edit.entry.path);
        // The positions follow tree order while the edits come in any order, so the edited paths
        // are sorted before comparing. A file set to the content it already had is still expected
        // in the list.
        std::sort(edited_paths.begin(), edited_paths.end());
        EXPECT_EQ(set_paths, edited_paths);

        const auto verdict = check_edited_tree(got);
        // Both verdicts are held against the written text, not just against each other, so a
        // mistake shared by the two checks would still show.
        EXPECT_EQ(verdict ? "" : verdict.error().text(), c.refusal);
        EXPECT_EQ(want.verdict ? "" : want.verdict.error().text(), c.refusal);
        // The kinds can be compared only when both were refused; a passing verdict has no error to
        // read.
        if (!verdict && !want.verdict) {
            EXPECT_EQ(verdict.error().refused_kind(), want.verdict.error().refused_kind());
        }

        // A base given up makes the same tree, the same positions and the same changes.
        std::vector<TreeEntry> given_up = c.base;
        // Gives up a copy, because c.base is shared with other cases and has to stay whole.
        const EditedTree moved = edit_tree(std::move(given_up), c.edits);
        EXPECT_EQ(moved.tree, got.tree);
        EXPECT_EQ(moved.set, got.set);
        EXPECT_EQ(moved.changes, got.changes);
    }
}

TEST(IsValidName, Rules) {
    struct Case {
        std::string name;
        bool ok;
    };
    // Lowercase ASCII letters and digits pass, with single hyphens between them but not at either
    // end, up to 64 characters.
    const std::vector<Case> cases = {
        {"a", true},
        {"my-app-2", true},
        {"0", true},
        {std::string(64, 'a'), true},
        {std::string(65, 'a'), false},
        {"", false},
        {"-a", false},
        {"a-", false},
        {"a--b", false},
        {"My-app", false},
        {"my_app", false},
        {"my.app", false},
        {"my app", false},
        {"\u00e9", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_valid_name(c.name), c.ok) << c.name;
}

} // namespace
} // namespace zerva::core
