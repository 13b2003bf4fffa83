#include "core/check.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace zerva::core {
namespace {

const std::string kBlob(64, 'a');

TEST(CheckPath, Refusals) {
    struct Case {
        std::string path, msg; // empty msg: valid
    };
    const std::string long_ascii = std::string(513, 'x');
    // 40 characters of a path that starts with two-byte characters.
    std::string long_utf8;
    for (int i = 0; i < 300; ++i) long_utf8 += "\u00e9";
    std::string first40;
    for (int i = 0; i < 40; ++i) first40 += "\u00e9";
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
            EXPECT_TRUE(r) << c.path << ": " << r.error().text();
            continue;
        }
        ASSERT_FALSE(r) << c.path;
        EXPECT_EQ(r.error().refused_kind(), ErrorKind::BadPath) << c.path;
        EXPECT_EQ(r.error().text(), c.msg);
    }
}

TreeEntry file(std::string path, int64_t size = 1, std::string blob = kBlob) {
    return TreeEntry{std::move(path), std::move(blob), size, false};
}

TEST(CheckTree, Refusals) {
    struct Case {
        std::vector<TreeEntry> tree;
        std::optional<ErrorKind> kind; // nullopt: valid
        std::string msg;
    };
    std::vector<Case> cases = {
        {{}, {}, ""},
        {{file("b"), file("a")}, {}, ""},
        {{file("a.txt"), file("a/b")}, {}, ""},
        {{file("a"), file("a/b")}, ErrorKind::BadPath, "a/b: a is a file, not a folder"},
        {{file("x/y/z"), file("x/y")}, ErrorKind::BadPath, "x/y/z: x/y is a file, not a folder"},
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
    for (int i = 0; i < 5001; ++i) big.push_back(file("/bad" + std::to_string(i)));
    cases.push_back({big, ErrorKind::TooLarge, "a tree holds at most 5000 files"});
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
    const std::vector<TreeEntry> old_tree = {e("a", b1), e("b", b1), e("c", b1), e("d", b1, 5), e("f", b1)};
    const std::vector<TreeEntry> new_tree = {e("a", b1), e("b", b2), e("c", b1, 1, true), e("d", b1, 6),
                                             e("e", b2), e("g", b2)};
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

TEST(IsValidName, Rules) {
    struct Case {
        std::string name;
        bool ok;
    };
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
