// Pages of a repo's history on a real database: the walk through all parents, the
// cursor of the next page, the path filter and the file counts.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "store/history.hpp"
#include "tests/store/repo_fixture.hpp"

namespace zerva::store::testing {
namespace {

class HistoryPageTest : public RepoStoreTest {
protected:
    // History, oldest first (seq order):
    //   c1 <- c2 <- c3 <- c4 <- c5 <- m (merge)
    //          ^                      |
    //          +------ s1 <-----------+   (s1 reached only through m's second parent)
    // and x, a changeset of the repo stored in between that is no ancestor of m.
    void SetUp() override {
        RepoStoreTest::SetUp();
        repo_ = make_repo("app");
        other_ = make_repo("other");
        stored("c1", "{}");
        stored("c2", "{c1}");
        stored("s1", "{c2}");
        stored("c3", "{c2}");
        stored("x", "{}");
        stored("c4", "{c3}");
        stored("c5", "{c4}");
        stored("m", "{c5,s1}");
    }
    void stored(const std::string& id, const std::string& parents) {
        sql("INSERT INTO changesets (repo_id, id, parents, tree, author_id, author_name, message, at) VALUES (" +
            std::to_string(repo_.id) + ", '" + id + "', '" + parents +
            "', 't', 'u', 'U', 'm', '2024-01-02 03:04:05+00')");
    }
    void changed(const std::string& id, const std::string& path, const std::string& status) {
        sql("INSERT INTO file_changes (repo_id, changeset, path, status, blob) VALUES (" + std::to_string(repo_.id) +
            ", '" + id + "', '" + path + "', '" + status + "', 'b')");
    }
    RepoResult<HistoryPage> page(std::string start, std::string before, int64_t limit, std::string path = "") {
        return run([](const Store& s, Repo repo, std::string start, std::string before, std::string path,
                      int64_t limit) -> Task<RepoResult<HistoryPage>> {
            co_return co_await history_page(s, repo, HistoryQuery{start, before, path, limit});
        }(*store_, repo_, std::move(start), std::move(before), std::move(path), limit));
    }
    static std::vector<std::string> ids(const HistoryPage& p) {
        std::vector<std::string> out;
        for (const auto& e : p.entries) out.push_back(e.changeset.id);
        return out;
    }
    Repo repo_, other_;
};

TEST_F(HistoryPageTest, CursorWalksEveryAncestorOnceWithoutGapOrRepeat) {
    const std::vector<std::string> all = {"m", "c5", "c4", "c3", "s1", "c2", "c1"};
    struct Case {
        int64_t limit;
        std::vector<size_t> sizes; // of the pages, in order
    };
    const Case cases[] = {{2, {2, 2, 2, 1}}, {3, {3, 3, 1}}, {6, {6, 1}}, {7, {7}}, {50, {7}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.limit);
        std::vector<std::string> walked;
        std::vector<size_t> sizes;
        std::string before;
        for (;;) {
            auto p = page("m", before, c.limit);
            ASSERT_TRUE(p) << p.error().text();
            sizes.push_back(p->entries.size());
            for (auto& id : ids(*p)) walked.push_back(id);
            if (!p->next) break;
            EXPECT_EQ(*p->next, p->entries.back().changeset.id);
            before = *p->next;
            ASSERT_LT(sizes.size(), 10u);
        }
        EXPECT_EQ(walked, all);
        EXPECT_EQ(sizes, c.sizes);
    }

    // The cursor is a place in insertion order, not an ancestor of the start: x bounds
    // the page although the walk never reaches it.
    auto below_x = page("m", "x", 50);
    ASSERT_TRUE(below_x) << below_x.error().text();
    EXPECT_EQ(ids(*below_x), (std::vector<std::string>{"c3", "s1", "c2", "c1"}));
    // The start itself as the cursor leaves it out.
    auto below_start = page("c3", "c3", 50);
    ASSERT_TRUE(below_start);
    EXPECT_EQ(ids(*below_start), (std::vector<std::string>{"c2", "c1"}));
    EXPECT_FALSE(below_start->next);

    // A cursor the repo does not hold is refused with its short id.
    const std::string stranger = "0123456789abcdef0123456789abcdef";
    auto unknown = page("m", stranger, 50);
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().refused_kind(), core::ErrorKind::NotFound);
    EXPECT_EQ(unknown.error().text(), "no changeset 0123456789ab in app");
    // Nor does it take another repo's changesets.
    Repo wrong = other_;
    auto elsewhere = run(history_page(*store_, wrong, HistoryQuery{"m", "", "", 50}));
    ASSERT_TRUE(elsewhere);
    EXPECT_TRUE(elsewhere->entries.empty());
    EXPECT_FALSE(elsewhere->next);
}

TEST_F(HistoryPageTest, CountsAndPathFilter) {
    changed("c2", "src", "added");
    changed("c3", "src/a.c", "added");
    changed("c3", "src/b.c", "added");
    changed("c3", "README", "modified");
    changed("c3", "old", "deleted");
    changed("c4", "srcx/a", "added");
    changed("c5", "src/deep/c.c", "modified");

    auto whole = page("m", "", 50);
    ASSERT_TRUE(whole) << whole.error().text();
    ASSERT_EQ(whole->entries.size(), 7u);
    for (const auto& e : whole->entries) {
        SCOPED_TRACE(e.changeset.id);
        EXPECT_EQ(e.changeset.repo, "app");
        const FileCounts& n = e.changes;
        if (e.changeset.id == "c3") {
            EXPECT_EQ(n.added, 2);
            EXPECT_EQ(n.modified, 1);
            EXPECT_EQ(n.deleted, 1);
        } else if (e.changeset.id == "c2" || e.changeset.id == "c4") {
            EXPECT_EQ(n.added, 1);
            EXPECT_EQ(n.modified + n.deleted, 0);
        } else if (e.changeset.id == "c5") {
            EXPECT_EQ(n.modified, 1);
            EXPECT_EQ(n.added + n.deleted, 0);
        } else {
            EXPECT_EQ(n.added + n.modified + n.deleted, 0);
        }
    }

    // The path itself or anything under it as a folder; srcx/a is neither.
    auto src = page("m", "", 50, "src");
    ASSERT_TRUE(src) << src.error().text();
    EXPECT_EQ(ids(*src), (std::vector<std::string>{"c5", "c3", "c2"}));
    auto src_paged = page("m", "", 2, "src");
    ASSERT_TRUE(src_paged);
    EXPECT_EQ(ids(*src_paged), (std::vector<std::string>{"c5", "c3"}));
    ASSERT_TRUE(src_paged->next);
    auto rest = page("m", *src_paged->next, 2, "src");
    ASSERT_TRUE(rest);
    EXPECT_EQ(ids(*rest), (std::vector<std::string>{"c2"}));
    EXPECT_FALSE(rest->next);
}

TEST_F(HistoryPageTest, FileChangesOfOneChangeset) {
    changed("c3", "src/b.c", "added");
    changed("c3", "README", "modified");
    sql("INSERT INTO file_changes (repo_id, changeset, path, status, previous_blob) VALUES (" +
        std::to_string(repo_.id) + ", 'c3', 'old', 'deleted', 'p')");
    auto got = run(changeset_file_changes(*store_, repo_, "c3"));
    ASSERT_TRUE(got) << got.error().text();
    const std::vector<core::FileChange> want = {
        {"README", "modified", "b", std::nullopt},
        {"old", "deleted", std::nullopt, "p"},
        {"src/b.c", "added", "b", std::nullopt},
    };
    EXPECT_EQ(*got, want);
    auto none = run(changeset_file_changes(*store_, other_, "c3"));
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
}

} // namespace
} // namespace zerva::store::testing
