// The links between changesets and git commits.

#include <gtest/gtest.h>

#include "store/git.hpp"
#include "tests/store/repo_fixture.hpp"

namespace zerva::store::testing {
namespace {

// Checks the git_commits rows on a real database. Changeset rows go in as plain SQL through
// stored(), links go in through record(), and link() reads them back as SQL, so writes are checked
// apart from the store's own lookups. Whether stored() ran for an id before record() changes the
// outcome, so the order of those calls matters.
class GitRowsTest : public RepoStoreTest {
protected:
    void SetUp() override {
        RepoStoreTest::SetUp();
        repo_ = make_repo("app");
    }
    void stored(const std::string& id) {
        sql("INSERT INTO changesets (repo_id, id, parents, tree, author_id, author_name, message, at) VALUES (" +
            std::to_string(repo_.id) + ", '" + id + "', '{p1,p2}', 't', 'u', 'U', 'm', '2024-01-02 03:04:05.5+00')");
    }
    RepoResult<void> record(std::vector<GitCommitRow> rows) { return run(record_git_commits(*store_, repo_, rows)); }
    // The escape encoding shows a zero byte as \000. Without coalesce, a NULL raw would make the
    // whole joined text NULL and hide the sha.
    std::string link(const std::string& changeset) {
        return sql("SELECT git_sha || ' ' || coalesce(encode(raw, 'escape'), 'NULL') FROM git_commits WHERE "
                   "changeset = '" + changeset + "'");
    }
    Repo repo_;
};

TEST_F(GitRowsTest, RecordingLinks) {
    stored("s1");
    // The length 9 (3 + 1 + 5) keeps the bytes after the embedded zero; without it the string
    // would end at "raw".
    ASSERT_TRUE(record({{"s1", "g1", std::nullopt}, {"n1", "g2", std::string("raw\0bytes", 9)}}));
    EXPECT_EQ(link("s1"), "g1 NULL");
    EXPECT_EQ(link("n1"), "g2 raw\\000bytes");

    // A changeset not stored yet gets its link replaced; a stored one keeps its own.
    ASSERT_TRUE(record({{"n1", "g3", std::string("other")}, {"s1", "g9", std::string("x")}}));
    EXPECT_EQ(link("n1"), "g3 other");
    EXPECT_EQ(link("s1"), "g1 NULL");

    // One changeset twice in one call is refused as a whole.
    auto twice = record({{"n2", "g4", std::nullopt}, {"n2", "g5", std::nullopt}});
    ASSERT_FALSE(twice);
    EXPECT_TRUE(twice.error().as_internal());
    // Zero rows means the first n2 entry was not kept either.
    EXPECT_EQ(count("SELECT count(*) FROM git_commits WHERE changeset = 'n2'"), 0);

    // An empty list needs no connection at all.
    store_->close();
    EXPECT_TRUE(record({}));
}

TEST_F(GitRowsTest, FindingAndLoading) {
    stored("old");
    stored("new");
    stored("plain");
    ASSERT_TRUE(record({{"old", "gsame", std::nullopt}, {"new", "gsame", std::string("raw")},
                        {"unstored", "gonly", std::nullopt}}));

    // Two changesets share gsame and the later stored one is given; gonly is left out because its
    // changeset has no row.
    auto found = run(find_changesets_by_git_sha(*store_, repo_, {"gsame", "gonly", "gnone"}));
    ASSERT_TRUE(found) << found.error().text();
    EXPECT_EQ(*found, (std::map<std::string, std::string>{{"gsame", "new"}}));
    auto none = run(find_changesets_by_git_sha(*store_, repo_, {}));
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());

    // Four ids give two rows: the repeated "plain" counts once, and "unstored" has a link but no
    // changeset.
    auto loaded = run(load_changesets_with_git(*store_, repo_, {"new", "plain", "plain", "unstored"}));
    ASSERT_TRUE(loaded) << loaded.error().text();
    ASSERT_EQ(loaded->size(), 2u);
    // Sorting by seq makes the indexes below independent of the order returned; "new" was stored
    // before "plain".
    std::sort(loaded->begin(), loaded->end(), [](auto& a, auto& b) { return a.seq < b.seq; });
    const auto& n = (*loaded)[0];
    EXPECT_EQ(n.changeset.id, "new");
    EXPECT_EQ(n.changeset.repo, "app");
    EXPECT_EQ(n.changeset.parents, (std::vector<std::string>{"p1", "p2"}));
    EXPECT_EQ(n.changeset.author.name, "U");
    EXPECT_EQ(n.git_sha, "gsame");
    EXPECT_EQ(n.raw, "raw");
    const auto& p = (*loaded)[1];
    EXPECT_EQ(p.changeset.id, "plain");
    EXPECT_GT(p.seq, n.seq);
    EXPECT_FALSE(p.git_sha);
    EXPECT_FALSE(p.raw);
}

} // namespace
} // namespace zerva::store::testing
