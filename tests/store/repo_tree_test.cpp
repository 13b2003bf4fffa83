// Loading tree manifests: lenient stored forms, the checks against the id, the cache.

#include <gtest/gtest.h>

#include <filesystem>

#include "store/tree.hpp"
#include "tests/store/repo_fixture.hpp"

namespace zerva::store::testing {
namespace {

using core::ErrorKind;

class TreeTest : public RepoStoreTest {
protected:
    RepoResult<SharedTree> load(const std::string& id, const std::string& workspace = "local") {
        return run(load_tree(*store_, workspace, id));
    }
    // Overwrites a stored object's bytes behind the store's back.
    void corrupt(const std::string& id, const std::string& bytes) {
        auto path = objects::disk_object_path(disk_->root(), id);
        std::filesystem::permissions(path, std::filesystem::perms::owner_write, std::filesystem::perm_options::add);
        zerva::testing::write_file(path, bytes);
    }
};

TEST_F(TreeTest, StoredForms) {
    const std::string b(64, 'b');
    struct Case {
        std::string manifest;
        Tree want;
    };
    const Case cases[] = {
        {"[]", {}},
        {"null", {}},
        {" \n null\t", {}},
        {R"([{"path":"a","blob":")" + b + R"("}])", {{"a", b, 0, false}}},
        {R"([{"mode":[1,{"x":null}],"path":"a","blob":")" + b + R"(","size":12}])", {{"a", b, 12, false}}},
        {R"([["a",")" + b + R"(",12,true]])", {{"a", b, 12, true}}},
        // Taken as stored: unsorted, repeated, not an id.
        {R"([["z","x"],["a","x"],["a","y"]])", {{"z", "x", 0, false}, {"a", "x", 0, false}, {"a", "y", 0, false}}},
    };
    for (const auto& c : cases) {
        auto r = load(put_blob(c.manifest));
        ASSERT_TRUE(r) << c.manifest << ": " << r.error().text();
        EXPECT_EQ(**r, c.want) << c.manifest;
    }
}

TEST_F(TreeTest, Failures) {
    // Bytes that break the reading rules: Internal, with the tree id and the reader's text.
    struct Case {
        std::string manifest;
        std::string reader_text;
    };
    const Case cases[] = {
        {R"([["a"]])", "invalid length 1, expected struct TreeEntry with 4 elements"},
        {R"([{"path":"a"}])", "missing field `blob`"},
        {"[] x", "trailing characters"},
    };
    for (const auto& c : cases) {
        std::string id = put_blob(c.manifest);
        auto r = load(id);
        ASSERT_FALSE(r) << c.manifest;
        EXPECT_TRUE(r.error().as_internal());
        const std::string prefix = "store: tree " + id + ": " + c.reader_text + " at line 1 column ";
        EXPECT_EQ(r.error().text().substr(0, prefix.size()), prefix) << r.error().text();
    }

    // Missing from the object store.
    const std::string missing = core::sha256_hex("nothing");
    auto r = load(missing);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().refused_kind(), ErrorKind::NotFound);
    EXPECT_EQ(r.error().text(), "tree " + missing + " is missing from the object store");

    // Altered bytes are an error, not another tree; nothing of it is cached.
    const std::string good = R"([["a",")" + std::string(64, 'c') + R"("]])";
    const std::string id = put_blob(good);
    corrupt(id, R"([["b",")" + std::string(64, 'c') + R"("]])");
    r = load(id);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().as_internal());
    EXPECT_EQ(r.error().text(), "store: tree " + id + " does not match its sha256");
    corrupt(id, good);
    r = load(id);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ((**r)[0].path, "a");
}

TEST_F(TreeTest, Cache) {
    const std::string id = put_blob("[]");
    auto first = load(id);
    ASSERT_TRUE(first);
    // Gone from the object store, still loaded from the cache, for any workspace.
    std::filesystem::remove(objects::disk_object_path(disk_->root(), id));
    auto again = load(id, "another-workspace");
    ASSERT_TRUE(again) << again.error().text();
    EXPECT_EQ(first->get(), again->get());

    for (int i = 0; i < 70; ++i) {
        auto r = load(put_blob(R"([["f",")" + std::to_string(i) + R"("]])"));
        ASSERT_TRUE(r);
    }
    EXPECT_EQ(store_->tree_cache().size(), 64u);
}

TEST(FromObject, Mapping) {
    auto quota = from_object(objects::ObjectError::quota(0, 0, 0));
    EXPECT_EQ(quota.refused_kind(), ErrorKind::TooLarge);
    EXPECT_EQ(quota.text(), objects::ObjectError::quota(0, 0, 0).text());
    auto other = from_object(objects::ObjectError::unavailable("down"));
    ASSERT_TRUE(other.as_internal());
    EXPECT_EQ(other.text(), "object store unavailable: down");
}

} // namespace
} // namespace zerva::store::testing
