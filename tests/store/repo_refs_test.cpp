// Refs with compare-and-set, the repo lock, ref moves and ancestry, on a real database.

#include <gtest/gtest.h>

#include "store/history.hpp"
#include "store/queries.hpp"
#include "store/refs.hpp"
#include "tests/store/repo_fixture.hpp"

namespace zerva::store::testing {
namespace {

using core::ErrorKind;

TEST(RefNames, Rule) {
    for (const std::string& ok : std::vector<std::string>{"main", "feature/x-1", "release-1.2_rc", "a_b", "_", "a", "A.b/C_d", std::string(128, 'x')})
        EXPECT_TRUE(is_ref_name(ok)) << ok;
    for (const std::string& bad : std::vector<std::string>{"", "-a", "a/", "a//b", "a.-b", "a-", ".a", "a b", "a\\b", "a..b", "\xc3\xa4", "a\n", std::string(129, 'x')})
        EXPECT_FALSE(is_ref_name(bad)) << bad;
}

class RefsTest : public RepoStoreTest {
protected:
    // Runs `body` inside a transaction that is rolled back afterwards, unless it commits.
    template <class F>
    auto in_tx(F body) {
        return run([](const Store& s, F work) -> decltype(work(std::declval<Transaction&>())) {
            auto conn = co_await s.client();
            if (!conn) co_return std::unexpected(std::move(conn.error()));
            auto tx = co_await begin(*conn);
            if (!tx) co_return std::unexpected(std::move(tx.error()));
            co_return co_await work(*tx);
        }(*store_, std::move(body)));
    }

    std::string ref_row(const Repo& r, const std::string& name) {
        return sql("SELECT target || ' ' || version FROM refs WHERE repo_id = " + std::to_string(r.id) +
                   " AND name = '" + name + "'");
    }
};

TEST_F(RefsTest, ReadRefAndMainFirstRule) {
    Repo repo = make_repo("r1");
    auto missing = in_tx([&](Transaction& tx) { return read_ref(tx, repo, "main"); });
    ASSERT_TRUE(missing) << missing.error().text();
    EXPECT_EQ(missing->target, "");
    EXPECT_EQ(missing->version, 0);

    // main may always be made; another ref only once main exists.
    auto main_ok = in_tx([&](Transaction& tx) { return ref_exists(tx, repo, "main"); });
    EXPECT_TRUE(main_ok);
    auto feature = in_tx([&](Transaction& tx) { return ref_exists(tx, repo, "feature"); });
    ASSERT_FALSE(feature);
    EXPECT_EQ(feature.error().refused_kind(), ErrorKind::BadRequest);
    EXPECT_EQ(feature.error().text(), "r1 has no main yet; the first changeset goes on main");

    sql("INSERT INTO refs (repo_id, name, target) VALUES (" + std::to_string(repo.id) + ", 'main', 'aaa')");
    EXPECT_TRUE(in_tx([&](Transaction& tx) { return ref_exists(tx, repo, "feature"); }));
    auto state = in_tx([&](Transaction& tx) { return read_ref(tx, repo, "main"); });
    ASSERT_TRUE(state);
    EXPECT_EQ(state->target, "aaa");
    EXPECT_EQ(state->version, 1);
    auto target = run(ref_target(*store_, repo, "main"));
    ASSERT_TRUE(target);
    EXPECT_EQ(*target, "aaa");
    auto none = run(ref_target(*store_, repo, "nope"));
    ASSERT_TRUE(none);
    EXPECT_EQ(*none, "");
}

TEST_F(RefsTest, CompareAndSet) {
    Repo repo = make_repo("r1");
    sql("UPDATE repos SET updated_at = '2001-01-01Z' WHERE id = " + std::to_string(repo.id));
    auto commit_cas = [&](std::string old_target, std::string new_target, int64_t version) {
        return in_tx([=, &repo](Transaction& tx) -> Task<RepoResult<void>> {
            CO_TRYV(co_await cas_ref(tx, repo, "main", old_target, new_target, version));
            co_return co_await tx.commit();
        });
    };

    ASSERT_TRUE(commit_cas("", "a", 0));
    EXPECT_EQ(ref_row(repo, "main"), "a 1");
    EXPECT_EQ(sql("SELECT updated_at > '2001-01-02Z' FROM repos WHERE id = " + std::to_string(repo.id)), "t");

    // Creating a ref that exists: no row changes, Stale with where it is.
    auto again = commit_cas("", "b", 0);
    ASSERT_FALSE(again);
    ASSERT_TRUE(again.error().as_stale());
    EXPECT_EQ(again.error().as_stale()->head, "a");
    EXPECT_EQ(again.error().text(), "main moved to a; pull, then try again");

    ASSERT_TRUE(commit_cas("a", "b", 1));
    EXPECT_EQ(ref_row(repo, "main"), "b 2");

    // A version one behind loses and changes nothing, the repo's time included.
    sql("UPDATE repos SET updated_at = '2001-01-01Z' WHERE id = " + std::to_string(repo.id));
    auto behind = commit_cas("a", "c", 1);
    ASSERT_FALSE(behind);
    ASSERT_TRUE(behind.error().as_stale());
    EXPECT_EQ(behind.error().as_stale()->ref_name, "main");
    EXPECT_EQ(behind.error().as_stale()->head, "b");
    EXPECT_EQ(ref_row(repo, "main"), "b 2");
    EXPECT_EQ(sql("SELECT updated_at FROM repos WHERE id = " + std::to_string(repo.id)), "2001-01-01 00:00:00+00");

    // The ref's and the repo's times are the transaction's.
    auto same_time = in_tx([&](Transaction& tx) -> Task<RepoResult<bool>> {
        CO_TRYV(co_await cas_ref(tx, repo, "main", "b", "d", 2));
        CO_TRY(auto row, co_await db_query_one(tx,
                                               "SELECT r.updated_at = now() AND p.updated_at = now() FROM refs r, "
                                               "repos p WHERE r.repo_id = p.id AND p.id = $1 AND r.name = 'main'",
                                               {repo.id}));
        co_return column<bool>(row, 0);
    });
    ASSERT_TRUE(same_time) << same_time.error().text();
    EXPECT_TRUE(*same_time);
    EXPECT_EQ(ref_row(repo, "main"), "b 2"); // that transaction was not committed
}

TEST_F(RefsTest, RepoLockKeysAndWaiting) {
    // Hold the lock of a repo id in one transaction and look at what the server records.
    struct Case {
        int64_t repo_id;
        int64_t key;
    };
    for (Case c : {Case{1, 1}, Case{2147483647, 0}, Case{2147483648, 1}, Case{5000000000, 5000000000 % 2147483647}}) {
        auto held = in_tx([&](Transaction& tx) -> Task<RepoResult<std::string>> {
            CO_TRYV(co_await lock_repo(tx, c.repo_id));
            CO_TRY(auto row, co_await db_query_one(tx,
                                                   "SELECT string_agg(classid || '/' || objid || '/' || objsubid, ',') "
                                                   "FROM pg_locks WHERE locktype = 'advisory' AND pid = "
                                                   "pg_backend_pid()"));
            co_return column<std::string>(row, 0);
        });
        ASSERT_TRUE(held) << held.error().text();
        EXPECT_EQ(*held, "6496/" + std::to_string(c.key) + "/2") << c.repo_id;
    }

    // A second writer of the same repo waits until the first transaction ends.
    Repo repo = make_repo("r1");
    std::vector<std::string> order;
    auto writer = [](const Store& s, int64_t id, std::vector<std::string>& seen, std::string name,
                     std::chrono::milliseconds hold) -> Task<RepoResult<void>> {
        CO_TRY(auto conn, co_await s.client());
        CO_TRY(auto tx, co_await begin(conn));
        CO_TRYV(co_await lock_repo(tx, id));
        seen.push_back(name + " in");
        asio::steady_timer t(co_await asio::this_coro::executor, hold);
        co_await t.async_wait(asio::use_awaitable);
        seen.push_back(name + " out");
        co_return co_await tx.commit();
    };
    asio::co_spawn(io_, writer(*store_, repo.id, order, "a", std::chrono::milliseconds(300)), asio::detached);
    asio::co_spawn(
        io_,
        [](const Store& s, int64_t id, std::vector<std::string>& seen, auto second) -> Task<void> {
            asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(50));
            co_await t.async_wait(asio::use_awaitable);
            (void)co_await second(s, id, seen, "b", std::chrono::milliseconds(0));
        }(*store_, repo.id, order, writer),
        asio::detached);
    io_.restart();
    io_.run();
    EXPECT_EQ(order, (std::vector<std::string>{"a in", "a out", "b in", "b out"}));
}

TEST_F(RefsTest, BlobRefLockIgnoresLetterCase) {
    // The lock key as the server computes it, taken through the store and probed from a
    // second connection of the pool.
    auto probe = run([](const Store& s) -> Task<RepoResult<std::vector<bool>>> {
        CO_TRY(auto c1, co_await s.client());
        CO_TRY(auto tx, co_await begin(c1));
        CO_TRYV(co_await lock_blob_refs(tx, "Work-Space"));
        CO_TRY(auto c2, co_await s.client());
        std::vector<bool> free;
        for (std::string ws : {"work-space", "WORK-SPACE", "other"}) {
            CO_TRY(auto row, co_await db_query_one(c2,
                                                   "SELECT pg_try_advisory_lock(hashtextextended('skills:' || "
                                                   "lower($1::text), 0))",
                                                   {ws}));
            CO_TRY(bool got, column<bool>(row, 0));
            free.push_back(got);
        }
        CO_TRYV(co_await db_execute(c2, "SELECT pg_advisory_unlock_all()"));
        co_return free;
    }(*store_));
    ASSERT_TRUE(probe) << probe.error().text();
    EXPECT_EQ(*probe, (std::vector<bool>{false, false, true}));
}

TEST_F(RefsTest, MoveRef) {
    Repo empty = make_repo("empty");
    Repo repo = make_repo("r1");
    const std::string a(64, 'a'), b(64, 'b');

    // A ref other than main in a repo without main.
    auto first_feature = run(move_ref(*store_, repo, "feature", "", a));
    ASSERT_FALSE(first_feature);
    EXPECT_EQ(first_feature.error().refused_kind(), ErrorKind::BadRequest);
    EXPECT_EQ(first_feature.error().text(), "r1 has no main yet; the first changeset goes on main");

    // main is created in an empty repo; then other refs may be.
    ASSERT_TRUE(run(move_ref(*store_, repo, "main", "", a)));
    EXPECT_EQ(ref_row(repo, "main"), a + " 1");
    ASSERT_TRUE(run(move_ref(*store_, repo, "feature", "", a)));
    EXPECT_EQ(ref_row(repo, "feature"), a + " 1");

    // Creating a ref that exists: Stale with its target; nothing changes.
    auto exists = run(move_ref(*store_, repo, "main", "", b));
    ASSERT_FALSE(exists);
    ASSERT_TRUE(exists.error().as_stale());
    EXPECT_EQ(exists.error().as_stale()->head, a);
    EXPECT_EQ(ref_row(repo, "main"), a + " 1");

    ASSERT_TRUE(run(move_ref(*store_, repo, "main", a, b)));
    EXPECT_EQ(ref_row(repo, "main"), b + " 2");
    // The old head after someone else moved it.
    auto behind = run(move_ref(*store_, repo, "main", a, a));
    ASSERT_FALSE(behind);
    ASSERT_TRUE(behind.error().as_stale());
    EXPECT_EQ(behind.error().as_stale()->head, b);
    // Moving to the same target is a move.
    ASSERT_TRUE(run(move_ref(*store_, repo, "main", b, b)));
    EXPECT_EQ(ref_row(repo, "main"), b + " 3");

    // Expecting a head on a ref that does not exist: Stale with an empty head.
    auto gone = run(move_ref(*store_, empty, "main", a, b));
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().text(), "main has no changesets yet");

    // A bad name is refused before any statement runs (the pool is closed by then).
    store_->close();
    auto bad = run(move_ref(*store_, repo, "a//b", "", a));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().refused_kind(), ErrorKind::BadRequest);
    EXPECT_EQ(bad.error().text(), "\"a//b\" is not a ref name");
}

TEST_F(RefsTest, Ancestry) {
    Repo repo = make_repo("r1");
    Repo other = make_repo("r2");
    // a <- b <- d, a <- c <- d (d merges b and c), e stands alone; x is named as a parent only.
    auto add = [&](const Repo& r, const std::string& id, const std::string& parents) {
        sql("INSERT INTO changesets (repo_id, id, parents, tree, author_id, author_name, message, at) VALUES (" +
            std::to_string(r.id) + ", '" + id + "', '" + parents + "', 't', 'u', 'U', 'm', now())");
    };
    add(repo, "a", "{x}");
    add(repo, "b", "{a}");
    add(repo, "c", "{a}");
    add(repo, "d", "{b,c}");
    add(repo, "e", "{}");
    add(other, "f", "{d}");
    struct Case {
        const char* ancestor;
        const char* descendant;
        bool want;
    };
    const Case cases[] = {
        {"d", "d", true},     {"zz", "zz", true},  {"b", "d", true},  {"a", "d", true},
        {"c", "d", true},     {"x", "d", true},    {"d", "a", false}, {"e", "d", false},
        {"d", "e", false},    {"b", "c", false},   {"a", "zz", false},
    };
    for (const auto& c : cases) {
        auto r = run(is_ancestor(*store_, repo, c.ancestor, c.descendant));
        ASSERT_TRUE(r) << r.error().text();
        EXPECT_EQ(*r, c.want) << c.ancestor << " of " << c.descendant;
    }
    // History is per repo: f's parent d is not followed in r2.
    auto cross = run(is_ancestor(*store_, other, "a", "f"));
    ASSERT_TRUE(cross);
    EXPECT_FALSE(*cross);
}

TEST_F(RefsTest, StatementShapes) {
    auto none = in_tx([](Transaction& tx) { return db_query_one(tx, "SELECT 1 WHERE false"); });
    ASSERT_FALSE(none);
    EXPECT_TRUE(none.error().as_internal());
    auto two = in_tx([](Transaction& tx) { return db_query_opt(tx, "SELECT * FROM generate_series(1, 2)"); });
    ASSERT_FALSE(two);
    EXPECT_TRUE(two.error().as_internal());
}

} // namespace
} // namespace zerva::store::testing
