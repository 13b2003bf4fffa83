// Pages of a repo's history on a real database: the walk through all parents, the
// cursor of the next page, the path filter and the file counts.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "store/history.hpp"
#include "tests/store/history_fixture.hpp"

namespace zerva::store::testing {
namespace {

class HistoryPageTest : public HistoryRowsTest {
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
        for (const auto& [id, parents] : std::vector<std::pair<std::string, std::string>>{
                 {"c1", "{}"}, {"c2", "{c1}"}, {"s1", "{c2}"}, {"c3", "{c2}"}, {"x", "{}"}, {"c4", "{c3}"},
                 {"c5", "{c4}"}, {"m", "{c5,s1}"}})
            stored(repo_, id, parents);
    }
    void changed(const std::string& id, const std::string& path, const std::string& status) {
        HistoryRowsTest::changed(repo_, id, path, status);
    }
    RepoResult<HistoryPage> page(std::string start, std::string before, int64_t limit, std::string path = "") {
        return run([](const Store& s, Repo repo, std::string from, std::string until, std::string under,
                      int64_t most) -> Task<RepoResult<HistoryPage>> {
            co_return co_await history_page(s, repo, HistoryQuery{from, until, under, most});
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

// The statements the walk replaced, which listed the same rows by walking the whole
// ancestry first: the oracle for the walk's answers.
constexpr std::string_view kWholeAncestry =
    "WITH RECURSIVE anc (id) AS (\n"
    "\t\tSELECT $2::text\n"
    "\tUNION\n"
    "\t\tSELECT unnest(c.parents) FROM changesets c JOIN anc ON c.repo_id = $1 AND c.id = anc.id\n"
    "\t)\n"
    "\t\tSELECT c.id, c.parents, c.tree, c.author_id, c.author_name, c.message, c.at\n"
    "\t\tFROM changesets c JOIN anc ON c.repo_id = $1 AND c.id = anc.id\n"
    "\t\tWHERE ($3::bigint = 0 OR c.seq < $3)\n"
    "\t\t  AND ($4::text = '' OR EXISTS (SELECT 1 FROM file_changes f\n"
    "\t\t      WHERE f.repo_id = $1 AND f.changeset = c.id AND (f.path = $4 OR starts_with(f.path, $4 || '/'))))\n"
    "\t\tORDER BY c.seq DESC\n"
    "\t\tLIMIT $5";
constexpr std::string_view kWholeAncestryHas = "WITH RECURSIVE anc (id) AS (\n"
                                               "\t\tSELECT $2::text\n"
                                               "\tUNION\n"
                                               "\t\tSELECT unnest(c.parents) FROM changesets c JOIN anc ON c.repo_id = $1 "
                                               "AND c.id = anc.id\n"
                                               "\t) SELECT EXISTS (SELECT 1 FROM anc WHERE id = $3)";

// A page as ids and the cursor of the next one.
struct Listed {
    std::vector<std::string> ids;
    std::optional<std::string> next;
    bool operator==(const Listed&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Listed& l) {
    for (const auto& id : l.ids) os << id << ' ';
    return os << "next " << l.next.value_or("-");
}

// The walk from the cut that following lines finds, however many lookups that takes: the
// pass may stand in for it when the lines are many.
constexpr std::string_view kWalkByLines = "SELECT id FROM history_walk_from($1, history_cut_lines($1, $2, $3, 0), 0, "
                                          "$3, $4, $5) ORDER BY seq DESC";

class HistoryWalkTest : public CrossedHistoryTest {
protected:
    // The first column of the rows of `query` with the repo, start, bound, path and limit.
    std::vector<std::string> listed_by(std::string_view query, const std::string& start, int64_t bound,
                                       const std::string& path, int64_t limit) {
        auto rows = run([](const Store& s, std::string_view sql, int64_t repo, std::string from, int64_t until_seq,
                           std::string under, int64_t most) -> Task<RepoResult<std::vector<std::string>>> {
            CO_TRY(auto conn, co_await s.client());
            CO_TRY(auto found, co_await db_query(conn, sql, {repo, from, until_seq, under, most}));
            std::vector<std::string> ids;
            for (Row row : found) {
                CO_TRY(auto id, column<std::string>(row, 0));
                ids.push_back(std::move(id));
            }
            co_return ids;
        }(*store_, query, repo_.id, start, bound, path, limit));
        EXPECT_TRUE(rows) << rows.error().text();
        return rows ? std::move(*rows) : std::vector<std::string>{};
    }
    Listed walked(const std::string& start, const std::string& before, const std::string& path, int64_t limit) {
        auto p = run(history_page(*store_, repo_, HistoryQuery{start, before, path, limit}));
        EXPECT_TRUE(p) << p.error().text();
        Listed out;
        if (!p) return out;
        for (const auto& e : p->entries) out.ids.push_back(e.changeset.id);
        out.next = p->next;
        return out;
    }
    Listed oracle(const std::string& start, const std::string& before, const std::string& path, int64_t limit) {
        Listed out;
        out.ids = listed_by(kWholeAncestry, start, bound_of(before), path, limit + 1);
        if (out.ids.size() > static_cast<size_t>(limit)) {
            out.ids.resize(static_cast<size_t>(limit));
            out.next = out.ids.back();
        }
        return out;
    }
    int64_t bound_of(const std::string& before) const { return before.empty() ? 0 : seqs_.at(before); }
    // Every start and cursor of `names`, the walk from the start and the one from the
    // cut by lines each answering as the whole ancestry did.
    void walks_answer_as_the_oracle(const std::vector<std::string>& names) {
        for (const auto& start : names)
            for (const auto& before : names) {
                SCOPED_TRACE(start + " before " + before);
                const Listed want = oracle(start, before, "", 1000);
                EXPECT_EQ(walked(start, before, "", 1000), want);
                EXPECT_EQ(listed_by(kWalkByLines, start, bound_of(before), "", 1000), want.ids);
            }
    }
    bool oracle_has(const std::string& ancestor, const std::string& descendant) {
        auto r = run([](const Store& s, int64_t repo, std::string a, std::string d) -> Task<RepoResult<bool>> {
            CO_TRY(auto conn, co_await s.client());
            CO_TRY(auto row, co_await db_query_one(conn, kWholeAncestryHas, {repo, d, a}));
            co_return column<bool>(row, 0);
        }(*store_, repo_.id, ancestor, descendant));
        EXPECT_TRUE(r) << r.error().text();
        return r && *r;
    }
};

TEST_F(HistoryWalkTest, ListsWhatTheWholeAncestryListed) {
    using Ids = std::vector<std::string>;
    struct Case {
        const char* what;
        std::string start, before, path;
        int64_t limit;
        Ids want;
    };
    const Case cases[] = {
        {"everything below the head, each merge and crossed ancestor once", "u", "", "", 50,
         {"u", "t", "m", "y2", "y1", "a3", "s5", "x2", "x1", "b2", "a2", "s4", "b1", "a1", "s3", "s2", "s1", "c1", "r"}},
        {"limit 1", "u", "", "", 1, {"u"}},
        {"past the end", "a3", "", "", 50, {"a3", "x1", "b2", "a2", "b1", "a1", "r"}},
        {"bound between the crossed merges", "u", "x2", "", 50,
         {"x1", "b2", "a2", "s4", "b1", "a1", "s3", "s2", "s1", "c1", "r"}},
        {"bound inside the side branch of a merge", "t", "s4", "", 4, {"b1", "a1", "s3", "s2"}},
        {"bound that is no ancestor", "u", "z", "", 3, {"s5", "x2", "x1"}},
        {"bound at the start", "y2", "y2", "", 50, {"x2", "x1", "b2", "a2", "b1", "a1", "r"}},
        {"a file and a folder of one name, not ab", "u", "", "a", 50, {"x2", "a2", "s3", "r"}},
        {"a folder's own name as a file too", "u", "", "ab", 50, {"y1", "x2", "b1"}},
        {"one file under a folder", "u", "", "a/x", 50, {"a2"}},
        {"a path only the oldest changeset touched", "u", "", "LICENSE", 1, {"r"}},
        {"the start touched the path", "u", "", "u.txt", 50, {"u"}},
        {"the start left out by the path", "u", "", "a", 2, {"x2", "a2"}},
        {"path and bound", "u", "x2", "a", 1, {"a2"}},
        {"a path nothing touched", "u", "", "nothing", 50, {}},
        {"an id the other repo holds too", "b2", "", "", 50, {"b2", "b1", "r"}},
        {"a start the repo does not hold", "q", "", "", 50, {}},
        {"a parent with no row", "g", "", "", 50, {"g"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Listed want = oracle(c.start, c.before, c.path, c.limit);
        EXPECT_EQ(want.ids, c.want);
        EXPECT_EQ(walked(c.start, c.before, c.path, c.limit), want);
    }

    // And every combination of a few starts, bounds, paths and limits.
    for (const std::string start : {"u", "t", "y2", "m", "x2", "s5", "b2", "r"})
        for (const std::string before : {"", "x2", "s4", "a1", "z", "r", "u"})
            for (const std::string path : {"", "a", "ab", "LICENSE", "nothing"})
                for (int64_t limit : {1, 3, 50}) {
                    SCOPED_TRACE(start + " before " + before + " path " + path + " limit " + std::to_string(limit));
                    EXPECT_EQ(walked(start, before, path, limit), oracle(start, before, path, limit));
                }
}

TEST_F(HistoryWalkTest, CutByLinesAnswersAsTheWholeAncestryDid) {
    walks_answer_as_the_oracle(ids_);
}

TEST_F(HistoryWalkTest, ManyMergedBranchesAnswerAsTheWholeAncestryDid) {
    // On top of u, a line of 40 merges n0 .. n39, each of a branch changeset j<k> forked
    // from three merges below (a line of its own, leading back off it); every fifth branch
    // is two changesets long, its second (j<k>x) also merging the one below the fork. Deep
    // cursors have more lines above them than following them is worth, so the pass
    // answers there.
    std::vector<std::string> names = {"u", "t", "x2", "s4", "r"};
    const auto main = [](int k) {
        return k == -1 ? std::string("u") : k < -1 ? std::string("t") : "n" + std::to_string(k);
    };
    std::string rows;
    for (int k = 0; k < 40; ++k) {
        const std::string branch = "j" + std::to_string(k);
        rows += storing(repo_, branch, "{" + main(k - 3) + "}");
        std::string tip = branch;
        if (k % 5 == 0) {
            tip = branch + "x";
            rows += storing(repo_, tip, "{" + branch + "," + main(k - 4) + "}");
        }
        rows += storing(repo_, main(k), "{" + main(k - 1) + "," + tip + "}");
        if (k % 3 == 0) {
            names.push_back(branch);
            names.push_back(main(k));
        }
    }
    sql(rows);
    read_seqs();
    walks_answer_as_the_oracle(names);
}

TEST_F(HistoryWalkTest, AncestryAnswersAsTheWholeAncestryDid) {
    std::vector<std::string> names = ids_;
    names.push_back("gone"); // named as a parent only
    names.push_back("q");    // nowhere
    for (const auto& a : names)
        for (const auto& d : names) {
            SCOPED_TRACE(a + " of " + d);
            auto r = run(is_ancestor(*store_, repo_, a, d));
            ASSERT_TRUE(r) << r.error().text();
            EXPECT_EQ(*r, oracle_has(a, d));
        }
    auto r = run(is_ancestor(*store_, repo_, "gone", "g"));
    ASSERT_TRUE(r);
    EXPECT_TRUE(*r);
    auto crossed = run(is_ancestor(*store_, repo_, "a2", "y1"));
    ASSERT_TRUE(crossed);
    EXPECT_TRUE(*crossed);
}

// What a page and an ancestry check read of a long line of changesets: about the rows they
// list, however the statistics mislead the planner.
class HistoryReadsTest : public LineReadsTest {
protected:
    static constexpr int kLength = 300;

    // c0 .. c299, each child of the one before.
    void SetUp() override {
        LineReadsTest::SetUp();
        long_line(kLength);
        statistics_at(Statistics::Fresh);
    }
};

TEST_P(HistoryReadsTest, ReadAboutWhatTheyList) {
    const std::string head = "c" + std::to_string(kLength - 1);
    struct Case {
        const char* what;
        std::string before, path;
        int64_t limit;
        int64_t walked;  // changesets the walk lists or passes over
        int64_t cut;     // changesets read to find where the walk starts below the cursor
    };
    // Below a cursor: the start and the newest changeset of its line under the cursor,
    // however deep.
    const Case cases[] = {
        {"the first page", "", "", 10, 11, 0},
        {"a later page", "c250", "", 10, 11, 2},
        {"a page deep down", "c20", "", 10, 11, 2},
        {"one file of three", "", "f0", 5, 3 * (5 + 1), 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Reads before = reads();
        auto page = run(history_page(*single_, repo_, HistoryQuery{head, c.before, c.path, c.limit}));
        ASSERT_TRUE(page) << page.error().text();
        EXPECT_EQ(page->entries.size(), static_cast<size_t>(c.limit));
        const Reads after = reads();
        // Each step reads the listed changeset and its parent; each listed entry its counts.
        EXPECT_LE(after.changesets - before.changesets, 2 * c.walked + c.cut + 2);
        EXPECT_LE(after.file_changes - before.file_changes, c.walked + c.limit + 1);
    }

    const Reads before = reads();
    auto near = run(is_ancestor(*single_, repo_, "c" + std::to_string(kLength - 10), head));
    ASSERT_TRUE(near) << near.error().text();
    EXPECT_TRUE(*near);
    EXPECT_LE(reads().changesets - before.changesets, 2 * 10 + 3);
}

INSTANTIATE_TEST_SUITE_P(Statistics, HistoryReadsTest,
                         ::testing::Values(Statistics::AsMigrated, Statistics::FirstChangeset, Statistics::Fresh),
                         statistics_name);

} // namespace
} // namespace zerva::store::testing
