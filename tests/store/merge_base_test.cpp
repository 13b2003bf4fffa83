// The two history questions of a merge on a real database: the newest common ancestor of
// two changesets, and whether some common ancestor has a given parent. They give what the
// statements that first walked both whole ancestries gave, and read about the changesets
// down to the answer whatever the statistics.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "store/merge.hpp"
#include "tests/store/history_fixture.hpp"

namespace zerva::store::testing {
namespace {

// The statements the walk replaced: the oracle for its answers.
#define ZERVA_BOTH_ANCESTRIES                                                                    \
    "WITH RECURSIVE anc_a (id) AS (\n"                                                           \
    "\t\tSELECT $2::text\n"                                                                      \
    "\tUNION\n"                                                                                  \
    "\t\tSELECT unnest(c.parents) FROM changesets c JOIN anc_a ON c.repo_id = $1 AND c.id = anc_a.id\n" \
    "\t), anc_b (id) AS (\n"                                                                     \
    "\t\tSELECT $3::text\n"                                                                      \
    "\tUNION\n"                                                                                  \
    "\t\tSELECT unnest(c.parents) FROM changesets c JOIN anc_b ON c.repo_id = $1 AND c.id = anc_b.id\n" \
    "\t)"

// Each start belongs to its own ancestry, so asking about one changeset twice gives that
// changeset. UNION, unlike UNION ALL, drops an id already reached, so a parent shared by crossed
// merges is walked once. A parent id without a row does enter the ancestry, but the outer SELECT
// reads changesets and so cannot return it. With several common ancestors the highest seq wins.
constexpr std::string_view kWholeMergeBase =
    ZERVA_BOTH_ANCESTRIES
    " SELECT c.id FROM changesets c\n"
    "\t\tWHERE c.repo_id = $1 AND c.id IN (SELECT id FROM anc_a) AND c.id IN (SELECT id FROM anc_b)\n"
    "\t\tORDER BY c.seq DESC LIMIT 1";

// The parent is compared as text with the parents arrays, so it needs no row of its own: for g2
// and g, the row of g lists gone and the answer is true.
constexpr std::string_view kWholeHasParent =
    ZERVA_BOTH_ANCESTRIES
    " SELECT EXISTS (SELECT 1 FROM changesets c\n"
    "\t\tWHERE c.repo_id = $1 AND c.id IN (SELECT id FROM anc_a) AND c.id IN (SELECT id FROM anc_b)\n"
    "\t\tAND $4::text = ANY(c.parents))";

#undef ZERVA_BOTH_ANCESTRIES

using Base = std::optional<std::string>;

Task<RepoResult<Base>> base_of(const Store& s, int64_t repo, std::string a, std::string b) {
    CO_TRY(auto conn, co_await s.client());
    // Awaited here rather than handed back as a task, because conn is a local of this coroutine
    // and has to live until the query is done.
    co_return co_await merge_base(conn, repo, a, b);
}

Task<RepoResult<bool>> has_parent_of(const Store& s, int64_t repo, std::string a, std::string b, std::string p) {
    CO_TRY(auto conn, co_await s.client());
    co_return co_await common_ancestor_has_parent(conn, repo, a, b, p);
}

Task<RepoResult<Base>> whole_base_of(const Store& s, int64_t repo, std::string a, std::string b) {
    CO_TRY(auto conn, co_await s.client());
    CO_TRY(auto row, co_await db_query_opt(conn, kWholeMergeBase, {repo, a, b}));
    // No row is an answer and not a failure: the two ancestries share no stored changeset, as for
    // u and z.
    if (!row) co_return Base();
    co_return column<Base>(*row, 0);
}

Task<RepoResult<bool>> whole_has_parent_of(const Store& s, int64_t repo, std::string a, std::string b,
                                           std::string p) {
    CO_TRY(auto conn, co_await s.client());
    // SELECT EXISTS yields exactly one row whether the answer is yes or no, so there is no empty
    // case to handle here.
    CO_TRY(auto row, co_await db_query_one(conn, kWholeHasParent, {repo, a, b, p}));
    co_return column<bool>(row, 0);
}

// The crossed history, and g2 {g}: g, a common ancestor of g and g2, has a parent with no
// row.
class MergeBaseTest : public CrossedHistoryTest {
protected:
    void SetUp() override {
        // Has to run first: the lines below add to the repo and the id list that the base fixture
        // provides. The list is then copied into names_, which leaves ids_ as it was.
        CrossedHistoryTest::SetUp();
        stored(repo_, "g2", "{g}");
        names_ = ids_;
        names_.push_back("g2");
        names_.push_back("gone"); // named as a parent only
        names_.push_back("q");    // nowhere
    }
    Base base(const std::string& a, const std::string& b) {
        auto r = run(base_of(*store_, repo_.id, a, b));
        EXPECT_TRUE(r) << r.error().text();
        // A failed query must not look like "no common ancestor", which is an empty Base, so it
        // gives a text that is no id in these tests. Should both walks fail, the two texts compare
        // equal, but EXPECT_TRUE has already failed the test.
        return r ? *r : Base("<error>");
    }
    Base whole_base(const std::string& a, const std::string& b) {
        auto r = run(whole_base_of(*store_, repo_.id, a, b));
        EXPECT_TRUE(r) << r.error().text();
        return r ? *r : Base("<error>");
    }
    bool has_parent(const std::string& a, const std::string& b, const std::string& p) {
        auto r = run(has_parent_of(*store_, repo_.id, a, b, p));
        EXPECT_TRUE(r) << r.error().text();
        // A failure reads as false here, which could match an expected false; the EXPECT_TRUE
        // above is what still fails the test then.
        return r && *r;
    }
    bool whole_has_parent(const std::string& a, const std::string& b, const std::string& p) {
        auto r = run(whole_has_parent_of(*store_, repo_.id, a, b, p));
        EXPECT_TRUE(r) << r.error().text();
        return r && *r;
    }

    std::vector<std::string> names_;
};

TEST_F(MergeBaseTest, NewestCommonAncestorAsTheWholeAncestriesGaveIt) {
    struct Case {
        const char* what;
        std::string a, b;
        Base want;
    };
    // For gone and g the ancestries do share an id: the walk from gone holds just gone, and the
    // walk from g reaches it as a parent. It has no row, so the answer is still empty.
    const Case cases[] = {
        {"crossed merges: the newer of the two crossed", "y1", "y2", "x2"},
        {"crossed merges: below them", "x1", "x2", "b2"},
        {"an octopus merge and one of its parents", "t", "y1", "y1"},
        {"an octopus merge's lines meet", "m", "y2", "x1"},
        {"a long side branch meets the rest at the root", "s5", "a3", "r"},
        {"one side an ancestor of the other", "u", "c1", "c1"},
        {"the other way round", "c1", "u", "c1"},
        {"unrelated roots", "u", "z", std::nullopt},
        {"the same changeset on both sides", "t", "t", "t"},
        {"an id the other repo holds too", "u", "b2", "b2"},
        {"below a parent with no row", "g2", "g", "g"},
        {"a parent with no row", "gone", "g", std::nullopt},
        {"a start the repo does not hold", "q", "u", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The oracle is held to the handwritten answer too. Otherwise the comparison of all pairs
        // below could pass with both walks wrong in the same way.
        EXPECT_EQ(whole_base(c.a, c.b), c.want);
        EXPECT_EQ(base(c.a, c.b), c.want);
    }
    // Both orders of a pair are asked, and each name with itself, so an answer that depended on
    // which side is walked first would show up.
    for (const auto& a : names_)
        for (const auto& b : names_) {
            SCOPED_TRACE(a + " and " + b);
            EXPECT_EQ(base(a, b), whole_base(a, b));
        }
}

TEST_F(MergeBaseTest, ParentOfACommonAncestorAsTheWholeAncestriesSaw) {
    struct Case {
        const char* what;
        std::string a, b, parent;
        bool want;
    };
    // A common ancestor has to list the parent, and a changeset does not list itself. So u and u
    // give true for t but false for u, and s5 and a3, which meet at the root r, give false for r.
    const Case cases[] = {
        {"below the crossed merges", "y1", "y2", "a2", true},
        {"the newest crossed merge is nobody's parent", "y1", "y2", "x2", false},
        {"a crossed merge whose child is on one side only", "m", "y2", "x1", false},
        {"the octopus merge's parent", "u", "t", "m", true},
        {"the same changeset on both sides: its parent", "u", "u", "t", true},
        {"the same changeset on both sides: itself", "u", "u", "u", false},
        {"the merge base itself", "s5", "a3", "r", false},
        {"unrelated roots", "u", "z", "r", false},
        {"a parent with no row, of a common ancestor", "g2", "g", "gone", true},
        {"a parent with no row, of one side only", "g2", "u", "gone", false},
        {"a parent the repo does not hold", "u", "t", "q", false},
        {"an id the other repo holds too", "u", "b2", "b1", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(whole_has_parent(c.a, c.b, c.parent), c.want);
        EXPECT_EQ(has_parent(c.a, c.b, c.parent), c.want);
    }
    // These 13 names make 169 ordered pairs, each asked about all of names_ as the parent. q is
    // among them as a start without a row.
    const std::vector<std::string> sides = {"u", "t", "m", "y1", "y2", "x2", "a3", "s5", "b2", "g2", "g", "z", "q"};
    for (const auto& a : sides)
        for (const auto& b : sides)
            for (const auto& p : names_) {
                SCOPED_TRACE(a + " and " + b + " parent " + p);
                EXPECT_EQ(has_parent(a, b, p), whole_has_parent(a, b, p));
            }
}

// What the two questions read of a long line with a short branch near its head: about
// the changesets from the two heads down to the answer, however the statistics mislead
// the planner.
class MergeBaseReadsTest : public LineReadsTest {
protected:
    // The test also asks about the changeset below the fork, so kFork must stay at least 1, and
    // below kLength for the branch to have a parent.
    static constexpr int kLength = 300;
    static constexpr int kFork = 280;
    static constexpr int kBranch = 10;

    // c0 .. c299, each child of the one before; s0 .. s9 the same from c280.
    void SetUp() override {
        LineReadsTest::SetUp();
        long_line(kLength);
        line("s", 0, kBranch - 1, "c" + std::to_string(kFork));
        statistics_at(Statistics::Fresh);
    }
};

TEST_P(MergeBaseReadsTest, ReadDownToTheAnswer) {
    const std::string head = "c" + std::to_string(kLength - 1), tip = "s" + std::to_string(kBranch - 1);
    const std::string fork = "c" + std::to_string(kFork), below = "c" + std::to_string(kFork - 1);
    // Both heads' lines down to the fork, and the fork.
    constexpr int64_t kWalked = (kLength - 1 - kFork) + kBranch + 1;
    // Each step reads the popped changeset and its parent; the starts and the parent are
    // looked up once.
    constexpr int64_t kBound = 2 * kWalked + 3;

    // Above the fork lie 19 changesets on the long line, c281 to c299, and 10 on the branch; with
    // the fork that is 30 walked and a bound of 63. Walking both ancestries whole would touch all
    // 310 changesets and break it.
    const Reads before = reads();
    auto got = run(base_of(*single_, repo_.id, head, tip));
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, Base(fork));
    const Reads after = reads();
    EXPECT_LE(after.changesets - before.changesets, kBound);
    // Exact where the line above is a limit: finding a merge base has no need of the file changes.
    EXPECT_EQ(after.file_changes, before.file_changes);

    struct Case {
        const char* what;
        std::string parent;
        bool want;
    };
    // c280 is the parent of c281 and s0, each reached from one head only, so the first answer is
    // no. c279 is the parent of c280, which both heads reach, so the second is yes.
    const Case cases[] = {
        {"the merge base (every merge asks this)", fork, false},
        {"the merge base's parent", below, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Counted afresh for each case, so that each question has the whole bound to itself.
        const Reads start = reads();
        auto r = run(has_parent_of(*single_, repo_.id, head, tip, c.parent));
        ASSERT_TRUE(r) << r.error().text();
        EXPECT_EQ(*r, c.want);
        EXPECT_LE(reads().changesets - start.changesets, kBound);
    }
}

// The bound is the same for all three states of the statistics, so a query plan that turns to
// scanning the table under one of them fails that instance alone.
INSTANTIATE_TEST_SUITE_P(Statistics, MergeBaseReadsTest,
                         ::testing::Values(Statistics::AsMigrated, Statistics::FirstChangeset, Statistics::Fresh),
                         statistics_name);

} // namespace
} // namespace zerva::store::testing
