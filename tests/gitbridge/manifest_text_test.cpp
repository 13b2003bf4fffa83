// A pushed commit's manifest spliced from its parent's is the manifest the store writes
// for the whole tree, byte for byte, and so has its id.

#include "gitbridge/manifest_text.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

#include "core/check.hpp"
#include "core/jsontext.hpp"

namespace zerva::gitbridge {
namespace {

// Tests pass letters from 'a' to 'f', so the 64 characters read as a hex digest.
std::string blob(char c) { return std::string(64, c); }

core::TreeEntry file(std::string path, char b = 'a', int64_t size = 7, bool executable = false) {
    return core::TreeEntry{std::move(path), blob(b), size, executable};
}

// Checks a manifest against the store's own encoder: text, id and the offset of each entry. starts
// has one item more than the tree, the last being the length of the text, so that every entry has
// an end as well as a start.
void expect_whole(const ManifestText& text, std::span<const core::TreeEntry> tree) {
    const core::EncodedTree want = core::encode_tree_json(tree);
    ASSERT_TRUE(text.json);
    EXPECT_EQ(*text.json, want.json);
    EXPECT_EQ(text.id, want.id);
    // This must stop the function, as the loop below reads starts[i + 1].
    ASSERT_EQ(text.starts.size(), tree.size() + 1);
    EXPECT_EQ(text.starts.back(), want.json.size());
    for (size_t i = 0; i < tree.size(); ++i) {
        // Encoding the entry alone gives an array of one; without its first and last character it
        // is the bare text of the entry.
        std::string one = core::encode_tree_json(std::span<const core::TreeEntry>(&tree[i], 1)).json;
        // One byte follows each entry, a separator or the closing bracket, and the - 1 leaves it
        // out. With starts 1 and 101 the entry is the 99 bytes from 1 to 99, and byte 100 is the
        // separator.
        EXPECT_EQ(text.json->substr(text.starts[i], text.starts[i + 1] - 1 - text.starts[i]), one.substr(1, one.size() - 2))
            << "entry " << i;
    }
}

TEST(ManifestText, WholeTreeIsTheStoresManifest) {
    const std::vector<core::TreeEntry> trees[] = {
        {},
        {file("a")},
        // Paths the writer escapes, one with the very text an entry starts with.
        {file("a\"b"), file("c\\d", 'b', 0, true), file("x{\"path\":\"y", 'c', 1), file("\xe2\x80\xa8", 'd')},
    };
    for (const auto& tree : trees) {
        std::vector<core::TreeEntry> sorted = tree;
        std::sort(sorted.begin(), sorted.end(), core::entry_path_less);
        expect_whole(manifest_text(sorted), sorted);
    }
}

TEST(ManifestText, SplicedFromTheParentAfterEveryKindOfEdit) {
    std::vector<core::TreeEntry> base;
    for (const char* p : {"a", "b/1", "b/2", "b/x\"q", "c", "d/e/f", "z"}) base.push_back(file(p));
    // The positions collected in dropped below count in this sorted order, the same order
    // base_text has its starts in.
    std::sort(base.begin(), base.end(), core::entry_path_less);
    const ManifestText base_text = manifest_text(base);

    struct Case {
        const char* name;
        std::vector<core::TreeEdit> edits;
    };
    // Without x the edit leaves the executable bit open, and the entry keeps the one it had; a
    // value sets it.
    auto set = [](std::string path, char b, std::optional<bool> x = std::nullopt) {
        return core::TreeEdit{file(std::move(path), b, 9), false, x};
    };
    auto remove = [](std::string path) { return core::TreeEdit{file(std::move(path)), true, std::nullopt}; };
    const Case cases[] = {
        {"nothing", {}},
        {"the first entry changed", {set("a", 'b')}},
        {"the last entry changed", {set("z", 'b')}},
        {"a middle entry changed, bit kept", {set("c", 'b')}},
        {"the bit alone changed", {set("c", 'a', true)}},
        {"added before all", {set("0", 'b')}},
        {"added after all", {set("zz", 'b')}},
        {"added in between", {set("b/15", 'b')}},
        {"the first removed", {remove("a")}},
        {"the last removed", {remove("z")}},
        {"a run removed", {remove("b/1"), remove("b/2"), remove("b/x\"q")}},
        {"every entry removed", {remove("a"), remove("b/1"), remove("b/2"), remove("b/x\"q"), remove("c"), remove("d/e/f"), remove("z")}},
        {"removed beside a change", {remove("b/2"), set("b/1", 'c'), set("b/x\"q", 'd')}},
        {"removed and added at one place", {remove("c"), set("c/d", 'e')}},
        {"a path the base lacks removed", {remove("nope"), set("a", 'f')}},
        {"an escaped path added", {set("b/3\\\n", 'b')}},
        {"everything", {remove("a"), set("a0", 'b'), set("b/2", 'c'), remove("d/e/f"), set("zz", 'd'), set("0", 'e')}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Holds the base positions of entries that are removed or replaced, so a changed entry is
        // both dropped here and set in the edited tree. A path the base lacks adds nothing:
        // removing "nope" and changing "a" gives only 0.
        std::vector<size_t> dropped;
        for (const auto& e : c.edits)
            if (const core::TreeEntry* old = core::find_entry(base, e.entry.path)) dropped.push_back(old - base.data());
        // Edits come in any order, positions go in ascending. "removed beside a change" finds 2,
        // 1, 3 and passes 1, 2, 3.
        std::sort(dropped.begin(), dropped.end());
        const core::EditedTree edited = core::edit_tree(base, c.edits);
        const ManifestText text = manifest_text(edited.tree, edited.set, dropped, base_text);
        expect_whole(text, edited.tree);
        // A child spliced from the splice.
        const core::EditedTree again = core::edit_tree(edited.tree, {set("b/2", 'f')});
        // Some cases have removed "b/2" already. Then nothing is dropped and the second edit is a
        // plain addition.
        std::vector<size_t> again_dropped;
        if (const core::TreeEntry* old = core::find_entry(edited.tree, "b/2")) again_dropped.push_back(old - edited.tree.data());
        // Splicing from a spliced text shows that its starts are good enough to serve as a base,
        // not only its bytes.
        expect_whole(manifest_text(again.tree, again.set, again_dropped, text), again.tree);
    }
}

// A manifest of many marks spliced generation after generation, each edit at another
// place: before every mark, about a mark's boundary, after the last one, at the ends.
TEST(ManifestText, LongManifestsHashedOnFromTheirParentsMarksKeepTheirIds) {
    std::vector<core::TreeEntry> tree;
    // The zero-padded numbers make the paths ascend as they are built, so no sort is needed. Sizes
    // from 0 to 1999 vary the length of the entries, so offsets cannot be had by multiplying.
    for (int i = 0; i < 2000; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "src/%04d/", i);
        tree.push_back(file(name + std::string(90, 'p'), static_cast<char>('a' + i % 6), i));
    }
    ManifestText text = manifest_text(tree);
    expect_whole(text, tree);
    ASSERT_GT(text.marks.size(), 10u);
    // The entry whose text holds byte `at`.
    auto entry_at = [&](size_t at) {
        // upper_bound finds the first start after the byte, and the entry before it holds the
        // byte. With starts 1, 101 and 200, byte 101 gives entry 1, and byte 100, the separator,
        // still entry 0. A byte before the first start would wrap below zero, so it must not be
        // asked for.
        return static_cast<size_t>(std::upper_bound(text.starts.begin(), text.starts.end(), at) - text.starts.begin()) - 1;
    };
    std::vector<size_t> places = {0, 1, tree.size() - 1, tree.size() / 2};
    // Takes the entry at the first, second and last mark and its neighbours on both sides. With
    // the four places above that makes 13, and three edits at each give 39 generations.
    for (size_t k : {size_t{1}, size_t{2}, text.marks.size()})
        for (long d : {-1L, 0L, 1L}) places.push_back(static_cast<size_t>(static_cast<long>(entry_at(k * kHashMark)) + d));
    int generation = 0;
    for (size_t at : places) {
        for (const char* kind : {"change", "remove", "add"}) {
            SCOPED_TRACE(std::string(kind) + " at entry " + std::to_string(at));
            ++generation;
            // The removal leaves the tree one entry short until the addition after it. At place
            // 1999 only 1999 entries are left then, so the index is held to 1998.
            const std::string& path = tree[std::min(at, tree.size() - 1)].path;
            // The size contains the generation, so a change at a place visited before still alters
            // the text.
            core::TreeEdit edit{file(path, 'f', 1000 + generation), std::string_view(kind) == "remove", std::nullopt};
            // The generation makes the path new to the tree, so an addition drops nothing.
            if (std::string_view(kind) == "add") edit.entry.path += "z" + std::to_string(generation);
            std::vector<size_t> dropped;
            if (const core::TreeEntry* old = core::find_entry(tree, edit.entry.path)) dropped.push_back(old - tree.data());
            std::vector<core::TreeEdit> edits{edit};
            core::EditedTree edited = core::edit_tree(tree, std::move(edits));
            ManifestText next = manifest_text(edited.tree, edited.set, dropped, text);
            expect_whole(next, edited.tree);
            // A mark needs at least one byte after it, hence the - 1: a text of exactly twice
            // kHashMark bytes has one mark, not two.
            EXPECT_EQ(next.marks.size(), (next.json->size() - 1) / kHashMark);
            // Each result becomes the base of the next edit, so an error in starts or marks would
            // carry on and show in later generations. Only now may the old tree go, as path refers
            // into it.
            tree = std::move(edited.tree);
            text = std::move(next);
        }
    }
}

TEST(ManifestText, PositionsThatDoNotFitTheTreesGiveTheWholeManifest) {
    std::vector<core::TreeEntry> base = {file("a"), file("b"), file("c")};
    const ManifestText base_text = manifest_text(base);
    // Removing "b" drops position 1 and leaves two entries, the only answer that fits these trees.
    const core::EditedTree edited = core::edit_tree(base, {core::TreeEdit{file("b"), true, std::nullopt}});
    // The first two lists have the wrong count for a tree that went from three entries to two. The
    // last has the right count but points past the base, so counting alone would not catch it.
    const std::vector<size_t> none, too_many = {0, 1, 2}, out_of_range = {7};
    for (const auto* dropped : {&none, &too_many, &out_of_range})
        expect_whole(manifest_text(edited.tree, edited.set, *dropped, base_text), edited.tree);
    // Here the position is right but the base text is empty, so there is nothing to splice from.
    expect_whole(manifest_text(edited.tree, edited.set, std::vector<size_t>{1}, ManifestText{}), edited.tree);
}

} // namespace
} // namespace zerva::gitbridge
