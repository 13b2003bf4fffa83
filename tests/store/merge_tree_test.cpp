// The three-way tree merge on a folder object store: what each combination of the three
// sides gives, line merges stored as new blobs, contents that are never merged as text,
// and the failures of unreadable blobs and trees.

#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "core/jsontext.hpp"
#include "core/sha256.hpp"
#include "store/merge.hpp"
#include "tests/store/repo_fixture.hpp"

namespace zerva::store::testing {
namespace {

// One file of a side. `size` overrides the declared size; `stored` false leaves the
// content out of the object store, so that reading it would fail the merge.
struct F {
    std::string path;
    std::string content;
    bool exec = false;
    std::optional<int64_t> size = std::nullopt;
    bool stored = true;
};

std::string id_of(const std::string& content) { return core::sha256_hex(content); }

TreeEntry entry_of(const F& f) {
    return TreeEntry{f.path, id_of(f.content), f.size ? *f.size : static_cast<int64_t>(f.content.size()), f.exec};
}

std::optional<TreeEntry> find(const std::vector<F>& side, const std::string& path) {
    for (const auto& f : side)
        if (f.path == path) return entry_of(f);
    return std::nullopt;
}

// Five lines; line n of a variant is changed.
std::string lines(std::string_view changed = "", int at = -1) {
    std::string out;
    for (int i = 0; i < 5; ++i) {
        if (i == at) out += std::string(changed) + "\n";
        else out += "line " + std::to_string(i) + "\n";
    }
    return out;
}

class TreeMergeTest : public RepoStoreTest {
protected:
    void SetUp() override {
        RepoStoreTest::SetUp();
        repo_ = make_repo("app");
    }

    // Stores the contents and the manifest of a side; gives the tree id.
    std::string tree(const std::vector<F>& files) {
        Tree entries;
        for (const auto& f : files) {
            if (f.stored) put_blob(f.content);
            entries.push_back(entry_of(f));
        }
        return put_blob(core::encode_tree_json(entries).json);
    }

    RepoResult<MergedTree> merge(const std::vector<F>& base, const std::vector<F>& ours, const std::vector<F>& theirs) {
        const std::string b = tree(base), o = tree(ours), t = tree(theirs);
        return run(merge_trees(*store_, repo_, b, o, t));
    }

    std::string stored_bytes(const std::string& id) {
        auto path = objects::disk_object_path(disk_->root(), id);
        if (!std::filesystem::exists(path)) return "<missing>";
        return zerva::testing::read_file(path);
    }

    Repo repo_;
};

TEST_F(TreeMergeTest, PathByPath) {
    const std::string v1 = lines(), ours_v = lines("ours", 0), theirs_v = lines("theirs", 4);
    const std::string both_v = "ours\nline 1\nline 2\nline 3\ntheirs\n"; // the two changes together
    const std::string big_declared = "small on disk\n";
    // Latin-1 bytes, not UTF-8: still text to the merge.
    const std::string latin = "caf\xe9\nna\xefve\n\xa0\nend\n\xff\n";
    const std::string latin_o = "CAF\xc9\nna\xefve\n\xa0\nend\n\xff\n";
    const std::string latin_t = "caf\xe9\nna\xefve\n\xa0\nend\n\xfe\n";
    const std::string latin_m = "CAF\xc9\nna\xefve\n\xa0\nend\n\xfe\n";
    // Each side with a zero byte would otherwise merge cleanly with the other two.
    const std::string zero = std::string("li\0e", 4);
    const std::string base_zero = lines(zero, 0), both_first = lines("ours", 0), both_ends = both_v;
    const std::string ours_zero = lines(zero, 0), theirs_zero = lines(zero, 4);

    struct Case {
        std::string name;
        std::vector<F> base, ours, theirs;
        std::vector<F> want;                // the merged entries
        std::vector<std::string> conflicts; // paths, in the order reported
        std::vector<std::string> new_texts; // contents the line merge stored
    };
    const std::vector<Case> cases = {
        {"three empty trees", {}, {}, {}, {}, {}, {}},
        {"untouched", {{"a", "x"}}, {{"a", "x"}}, {{"a", "x"}}, {{"a", "x"}}, {}, {}},
        {"both delete", {{"a", "x"}}, {}, {}, {}, {}, {}},
        {"ours adds", {}, {{"a", "x", true}}, {}, {{"a", "x", true}}, {}, {}},
        {"theirs adds", {}, {}, {{"a", "x"}}, {{"a", "x"}}, {}, {}},
        {"both add the same", {}, {{"a", "x"}}, {{"a", "x"}}, {{"a", "x"}}, {}, {}},
        {"theirs deletes, ours untouched", {{"a", "x"}}, {{"a", "x"}}, {}, {}, {}, {}},
        {"ours deletes, theirs untouched", {{"a", "x"}}, {}, {{"a", "x"}}, {}, {}, {}},
        {"ours changes, theirs deletes", {{"a", "x"}}, {{"a", "y"}}, {}, {}, {"a"}, {}},
        {"ours sets the bit, theirs deletes", {{"a", "x"}}, {{"a", "x", true}}, {}, {}, {"a"}, {}},
        {"ours deletes, theirs changes", {{"a", "x"}}, {}, {{"a", "y"}}, {}, {"a"}, {}},
        {"only theirs changes", {{"a", "x"}}, {{"a", "x"}}, {{"a", "y", true}}, {{"a", "y", true}}, {}, {}},
        {"only ours changes", {{"a", "x"}}, {{"a", "y"}}, {{"a", "x"}}, {{"a", "y"}}, {}, {}},
        {"both change the same way", {{"a", "x"}}, {{"a", "y"}}, {{"a", "y"}}, {{"a", "y"}}, {}, {}},
        // Nothing is read when only the bits differ or one side kept the content: none
        // of these contents is in the object store.
        {"ours sets the bit, theirs changes the content",
         {{"a", "v1", false, {}, false}},
         {{"a", "v1", true, {}, false}},
         {{"a", "v2", false, {}, false}},
         {{"a", "v2", true}},
         {},
         {}},
        {"theirs sets the bit, ours changes the content",
         {{"a", "v1", false, {}, false}},
         {{"a", "v2", false, {}, false}},
         {{"a", "v1", true, {}, false}},
         {{"a", "v2", true}},
         {},
         {}},
        {"both add one content with different bits",
         {},
         {{"a", "v", true, {}, false}},
         {{"a", "v", false, {}, false}},
         {{"a", "v", true}},
         {},
         {}},
        {"both add one content, theirs with the bit",
         {},
         {{"a", "v", false, {}, false}},
         {{"a", "v", true, {}, false}},
         {{"a", "v", true}},
         {},
         {}},
        {"both change different lines",
         {{"a", v1}},
         {{"a", ours_v, true}},
         {{"a", theirs_v}},
         {{"a", both_v, true}},
         {},
         {both_v}},
        {"both change the same line", {{"a", v1}}, {{"a", lines("x", 2)}}, {{"a", lines("y", 2)}}, {}, {"a"}, {}},
        {"both add different contents", {}, {{"a", "x\n"}}, {{"a", "y\n"}}, {}, {"a"}, {}},
        {"non-UTF-8 text merges", {{"l", latin}}, {{"l", latin_o}}, {{"l", latin_t}}, {{"l", latin_m}}, {}, {latin_m}},
        {"zero byte in base", {{"a", base_zero}}, {{"a", both_first}}, {{"a", both_ends}}, {}, {"a"}, {}},
        {"zero byte in ours", {{"a", v1}}, {{"a", ours_zero}}, {{"a", theirs_v}}, {}, {"a"}, {}},
        {"zero byte in theirs", {{"a", v1}}, {{"a", ours_v}}, {{"a", theirs_zero}}, {}, {"a"}, {}},
        {"declared too large, nothing read",
         {{"a", "base\n", false, {}, false}},
         {{"a", big_declared, false, int64_t{10485761}, false}},
         {{"a", "theirs\n", false, {}, false}},
         {},
         {"a"},
         {}},
        {"two paths merge to the same bytes",
         {{"p1", v1}, {"p2", v1}},
         {{"p1", ours_v}, {"p2", ours_v}},
         {{"p1", theirs_v}, {"p2", theirs_v}},
         {{"p1", both_v}, {"p2", both_v}},
         {},
         {both_v}},
        {"a file where the other side has a folder",
         {},
         {{"a", "x"}},
         {{"a/b", "y"}, {"a/c/d", "z"}},
         {{"a", "x"}, {"a/b", "y"}, {"a/c/d", "z"}},
         {"a"},
         {}},
        {"conflicts sorted by path",
         {{"b", v1}},
         {{"a", "x"}, {"b", lines("x", 2)}},
         {{"a/z", "y"}, {"b", lines("y", 2)}},
         {{"a", "x"}, {"a/z", "y"}},
         {"a", "b"},
         {}},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = merge(c.base, c.ours, c.theirs);
        ASSERT_TRUE(r) << r.error().text();

        Tree want;
        for (const auto& f : c.want) want.push_back(entry_of(f));
        EXPECT_EQ(r->entries, want);

        std::vector<Conflict> want_conflicts;
        for (const auto& p : c.conflicts)
            want_conflicts.push_back(make_conflict(p, find(c.base, p), find(c.ours, p), find(c.theirs, p)));
        EXPECT_EQ(r->conflicts, want_conflicts);

        UploadedSizes want_new;
        for (const auto& t : c.new_texts) want_new[id_of(t)] = static_cast<int64_t>(t.size());
        EXPECT_EQ(r->new_blobs, want_new);
        for (const auto& t : c.new_texts) EXPECT_EQ(stored_bytes(id_of(t)), t);
    }
}

TEST_F(TreeMergeTest, ConflictNamesEverySide) {
    // A side that has the file gives its blob even when it is not the cause.
    auto r = merge({{"f", "x"}}, {{"f", "y"}}, {});
    ASSERT_TRUE(r) << r.error().text();
    ASSERT_EQ(r->conflicts.size(), 1u);
    EXPECT_EQ(r->conflicts[0], (Conflict{"f", id_of("x"), id_of("y"), std::nullopt}));
}

TEST_F(TreeMergeTest, BaseTooLongToMerge) {
    // Both sides are small, but the base read from the store passes the limit.
    std::string base(static_cast<size_t>(kMaxMergeText), 'b');
    base += "\n";
    auto r = merge({{"f", base}}, {{"f", "ours\n"}}, {{"f", "theirs\n"}});
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_TRUE(r->entries.empty());
    ASSERT_EQ(r->conflicts.size(), 1u);
    EXPECT_EQ(r->conflicts[0].path, "f");
}

TEST_F(TreeMergeTest, LastOfARepeatedPathCounts) {
    // A stored tree may list a path twice; its last entry is the side's file.
    const std::string x = put_blob("x"), y = put_blob("y");
    const std::string base = put_blob(R"([["f",")" + x + R"(",1,false]])");
    const std::string ours = put_blob(R"([["f",")" + y + R"(",1,false],["f",")" + x + R"(",1,false]])");
    const std::string theirs = put_blob(R"([["f",")" + x + R"(",1,true]])");
    auto r = run(merge_trees(*store_, repo_, base, ours, theirs));
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->entries, (Tree{{"f", x, 1, true}}));
    EXPECT_TRUE(r->conflicts.empty());
}

TEST_F(TreeMergeTest, UnreadableContentsFailTheMerge) {
    const std::string v1 = lines(), ours_v = lines("ours", 0), theirs_v = lines("theirs", 4);

    // A content both sides changed that the object store does not have.
    auto missing = merge({{"a", v1}}, {{"a", ours_v, false, {}, false}}, {{"a", theirs_v}});
    ASSERT_FALSE(missing);
    ASSERT_TRUE(missing.error().as_internal()) << missing.error().debug();
    EXPECT_EQ(missing.error().text(), "store: blob " + id_of(ours_v) + " is missing from the object store");

    // A content whose stored bytes no longer hash to its id.
    const std::string damaged_text = lines("damaged", 3);
    const std::string id = put_blob(damaged_text);
    auto path = objects::disk_object_path(disk_->root(), id);
    std::filesystem::permissions(path, std::filesystem::perms::owner_write, std::filesystem::perm_options::add);
    zerva::testing::write_file(path, lines("tampered", 3));
    auto damaged = merge({{"a", v1}}, {{"a", ours_v}}, {{"a", damaged_text, false, {}, false}});
    ASSERT_FALSE(damaged);
    ASSERT_TRUE(damaged.error().as_internal()) << damaged.error().debug();
    EXPECT_EQ(damaged.error().text(), "store: blob " + id + " is damaged in the object store");

    // A tree that is not there: the tree loader's error.
    const std::string gone(64, 'e');
    const std::string t = tree({{"a", "x"}});
    auto no_tree = run(merge_trees(*store_, repo_, t, gone, t));
    ASSERT_FALSE(no_tree);
    EXPECT_EQ(no_tree.error().text(), "tree " + gone + " is missing from the object store");
}

} // namespace
} // namespace zerva::store::testing
