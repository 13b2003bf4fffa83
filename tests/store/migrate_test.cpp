/*
 * Runs the store's migrations against a real PostgreSQL database made per test and reads the
 * outcome back with plain SQL through psql, so the checks do not depend on the store's own
 * queries. Tests that need an older database connect without migrating, apply a prefix of the
 * built-in list, insert rows by hand and then migrate to the end. The others go through
 * open_store, which connects, migrates and may then check for the blob reference table. Every psql
 * expectation ends in a newline because the raw output is compared. Adding a migration means
 * updating the counts and version lists here.
 */
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <thread>
#include <vector>

#include "store/migrate.hpp"
#include "tests/store/helpers.hpp"
#include "tests/support/postgres.hpp"

namespace zerva::store {
namespace {

using namespace std::chrono_literals;
using store::testing::run;
using store::testing::ScopedEnv;
using zerva::testing::TestDatabase;

// Turns a failed open into an exception, which gtest reports as a failure of the calling test.
// Tests that expect a refusal therefore call open_store themselves and look at its error.
std::shared_ptr<Store> open(const TestDatabase& db, const std::string& schema = "", bool check_blob_refs = false) {
    auto s = run(open_store(db.socket_dsn(), schema, nullptr, check_blob_refs));
    if (!s) throw std::runtime_error(s.error().text());
    return *s;
}

// Copies the oldest n built-in migrations, which lets a test stop at an earlier schema version.
// There is no bounds check, so n must not exceed the length of the list; the callers here stay at
// 10 or below, out of 11.
std::vector<Migration> first(size_t n) {
    auto all = builtin_migrations();
    return {all.begin(), all.begin() + static_cast<long>(n)};
}

TEST(Migrations, FreshDatabaseGetsTheWholeSchemaOnce) {
    ScopedEnv env;
    TestDatabase db;
    open(db);
    EXPECT_EQ(db.psql("SELECT version || ' ' || name FROM zerva_migrations ORDER BY version"),
              "1 001_init.sql\n2 002_git_commits.sql\n3 003_workspaces.sql\n4 004_tokens.sql\n5 005_blob_keys.sql\n6 006_history_walk.sql\n7 007_common_ancestor.sql\n8 008_history_cut.sql\n9 009_changeset_lines.sql\n10 010_history_cut_lines.sql\n11 011_file_change_modes.sql\n");
    // Aggregating in SQL puts the whole answer on one line in a fixed order, so an extra table
    // fails this check just as a lost one does.
    EXPECT_EQ(db.psql("SELECT string_agg(tablename, ' ' ORDER BY tablename) FROM pg_tables WHERE schemaname = 'public'"),
              "changesets file_changes git_commits objects refs repos tokens zerva_migrations\n");
    // The IN list keeps out the indexes PostgreSQL makes for primary keys and unique constraints.
    // An index missing from the database simply drops out of the answer, and the comparison then
    // fails.
    EXPECT_EQ(db.psql("SELECT string_agg(indexname, ' ' ORDER BY indexname) FROM pg_indexes WHERE schemaname = 'public' "
                      "AND indexname IN ('changesets_seq', 'changesets_id', 'changesets_line', 'changesets_line_merges', "
                      "'file_changes_path', 'file_changes_changeset', 'objects_sha256', 'git_commits_sha', "
                      "'tokens_workspace')"),
              "changesets_id changesets_line changesets_line_merges changesets_seq file_changes_changeset "
              "file_changes_path git_commits_sha objects_sha256 tokens_workspace\n");
    EXPECT_EQ(db.psql("SELECT pg_get_constraintdef(oid) FROM pg_constraint WHERE conname = 'repos_workspace_set'"),
              "CHECK ((workspace <> ''::text))\n");
    // Keys, cascades, identities and defaults as the store's queries expect them.
    EXPECT_EQ(db.psql("SELECT string_agg(conrelid::regclass || ':' || contype::text || ':' || pg_get_constraintdef(oid), E'\\n' "
                      "ORDER BY conrelid::regclass::text, contype, pg_get_constraintdef(oid)) FROM pg_constraint "
                      "WHERE connamespace = 'public'::regnamespace AND contype IN ('p', 'u', 'f')"),
              "changesets:f:FOREIGN KEY (repo_id) REFERENCES repos(id) ON DELETE CASCADE\n"
              "changesets:p:PRIMARY KEY (repo_id, id)\n"
              "file_changes:f:FOREIGN KEY (repo_id, changeset) REFERENCES changesets(repo_id, id) ON DELETE CASCADE\n"
              "file_changes:p:PRIMARY KEY (repo_id, changeset, path)\n"
              "git_commits:f:FOREIGN KEY (repo_id) REFERENCES repos(id) ON DELETE CASCADE\n"
              "git_commits:p:PRIMARY KEY (repo_id, changeset)\n"
              "objects:f:FOREIGN KEY (repo_id) REFERENCES repos(id) ON DELETE CASCADE\n"
              "objects:p:PRIMARY KEY (repo_id, sha256)\n"
              "refs:f:FOREIGN KEY (repo_id) REFERENCES repos(id) ON DELETE CASCADE\n"
              "refs:p:PRIMARY KEY (repo_id, name)\n"
              "repos:p:PRIMARY KEY (id)\n"
              "repos:u:UNIQUE (workspace, name)\n"
              "tokens:p:PRIMARY KEY (id)\n"
              "tokens:u:UNIQUE (token_hash)\n"
              "zerva_migrations:p:PRIMARY KEY (version)\n");
    // GENERATED ALWAYS makes PostgreSQL reject an ordinary INSERT that supplies its own value.
    // That is why the hand-written inserts in the tests below leave out repos.id and
    // changesets.seq and look the repo id up by name.
    EXPECT_EQ(db.psql("SELECT string_agg(table_name || '.' || column_name || ':' || is_identity || identity_generation, ' ' "
                      "ORDER BY table_name, column_name) FROM information_schema.columns WHERE is_identity = 'YES'"),
              "changesets.seq:YESALWAYS repos.id:YESALWAYS tokens.id:YESALWAYS\n");
    // Rows from before workspaces are filled with 'local', as the next test shows, but no default
    // may remain on the column for new rows.
    EXPECT_EQ(db.psql("SELECT column_default IS NULL FROM information_schema.columns WHERE table_name = 'repos' AND "
                      "column_name = 'workspace'"),
              "t\n");
    EXPECT_EQ(db.psql("SELECT is_nullable || data_type FROM information_schema.columns WHERE table_name = 'objects' AND "
                      "column_name = 'blob_key'"),
              "YEStext\n");

    // The newest timestamp is kept before the second open. An equal row count alone would not
    // notice rows deleted and written again; an unchanged maximum together with the count does.
    const std::string stamp = db.psql("SELECT max(applied_at) FROM zerva_migrations");
    open(db);
    EXPECT_EQ(db.psql("SELECT count(*) FROM zerva_migrations"), "11\n");
    EXPECT_EQ(db.psql("SELECT max(applied_at) FROM zerva_migrations"), stamp);
}

TEST(Migrations, FromAnOlderVersionOnlyTheNewerRun) {
    ScopedEnv env;
    TestDatabase db;
    auto store = Store::connect(db.socket_dsn(), "", nullptr).value();
    ASSERT_TRUE(run(migrate(store, first(2))));
    // Written at version 2, so the insert names no workspace. The third migration has to give this
    // existing row a value, and the check after it expects 'local'.
    db.psql("INSERT INTO repos (name, created_by) VALUES ('old', 'someone')");
    ASSERT_TRUE(run(migrate(store, first(3))));
    EXPECT_EQ(db.psql("SELECT workspace FROM repos WHERE name = 'old'"), "local\n");
    // Taken before the full run, to show afterwards that version 3 was skipped and not applied and
    // recorded a second time.
    const std::string stamp3 = db.psql("SELECT applied_at FROM zerva_migrations WHERE version = 3");
    auto r = run(migrate(store));
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(db.psql("SELECT string_agg(version::text, ',' ORDER BY version) FROM zerva_migrations"), "1,2,3,4,5,6,7,8,9,10,11\n");
    EXPECT_EQ(db.psql("SELECT applied_at FROM zerva_migrations WHERE version = 3"), stamp3);
    // A recorded version above the built-in ones makes nothing run.
    db.psql("INSERT INTO zerva_migrations (version, name) VALUES (12, '012_future.sql')");
    EXPECT_TRUE(run(migrate(store)));
}

TEST(Migrations, ChangesetsStoredBeforeGetTheLinesNewOnesGet) {
    ScopedEnv env;
    TestDatabase db;
    auto store = Store::connect(db.socket_dsn(), "", nullptr).value();
    // Version 8 is the last one before changesets get their line, so the rows inserted below must
    // be filled in by the later migrations.
    ASSERT_TRUE(run(migrate(store, first(8))));
    db.psql("INSERT INTO repos (workspace, name, created_by) VALUES ('local', 'old', 'someone'), ('local', 'other', "
            "'someone'), ('local', 'again', 'someone')");
    // b forks from r after a went on from it, m merges b, g's parent has no row, i forks
    // from m after h, and the other repo's changeset in between is a root there.
    const char* history[][2] = {{"r", "{}"},    {"a", "{r}"},  {"b", "{r}"},  {"c", "{a}"},
                                {"m", "{c,b}"}, {"g", "{gone}"}, {"h", "{m}"}, {"i", "{m}"}};
    // One INSERT per changeset, in array order, so that seq follows the history and a parent comes
    // before its children. Which child continues a line and which one forks depends on that order.
    for (const auto& [id, parents] : history) {
        db.psql(std::string("INSERT INTO changesets (repo_id, id, parents, tree, author_id, author_name, message, at) "
                            "SELECT id, '") + id + "', '" + parents + "', 't', 'u', 'U', 'm', now() FROM repos WHERE "
                            "name = 'old'");
        // The string_view makes this a comparison of text; comparing two const char pointers would
        // compare addresses. The row added here reuses the id 'a' and names the parent 'r', which
        // exists only in the repo 'old'. A lookup that forgot the repo id would put it on the
        // wrong line.
        if (std::string_view(id) == "c")
            db.psql("INSERT INTO changesets (repo_id, id, parents, tree, author_id, author_name, message, at) SELECT "
                    "id, 'a', '{r}', 't', 'u', 'U', 'm', now() FROM repos WHERE name = 'other'");
    }
    auto r = run(migrate(store));
    ASSERT_TRUE(r) << r.error().text();
    // The same history written anew in one statement, each row seeing those before it.
    db.psql("INSERT INTO changesets (repo_id, id, parents, tree, author_id, author_name, message, at) SELECT "
            "(SELECT id FROM repos WHERE name = 'again'), c.id, c.parents, c.tree, c.author_id, c.author_name, "
            "c.message, c.at FROM changesets c JOIN repos o ON o.id = c.repo_id AND o.name = 'old' ORDER BY c.seq");
    // Each changeset with the first changeset of its line.
    const auto lines = [&db](const std::string& repo) {
        return db.psql("SELECT string_agg(c.id || ':' || b.id, ' ' ORDER BY c.seq) FROM changesets c JOIN repos o ON "
                       "o.id = c.repo_id JOIN changesets b ON b.seq = c.line WHERE o.name = '" + repo + "'");
    };
    // Each pair is a changeset and the first changeset of its line. The first child to arrive
    // carries on its first parent's line: a continues r, c continues a, m continues c although it
    // also merges b, and h continues m, so all of them show r. A later child starts a line of its
    // own, as b does after a and i after h. The root r and g, whose parent is not stored, start
    // lines too.
    EXPECT_EQ(lines("old"), "r:r a:r b:b c:r m:r g:g h:r i:i\n");
    // The copied rows name neither seq nor line, so the database fills both at insert time. Equal
    // output means that this path and the migration of stored rows follow the same rule.
    EXPECT_EQ(lines("again"), lines("old"));
    EXPECT_EQ(lines("other"), "a:a\n");
}

TEST(Migrations, FileChangesStoredBeforeTellNoBits) {
    ScopedEnv env;
    TestDatabase db;
    auto store = Store::connect(db.socket_dsn(), "", nullptr).value();
    ASSERT_TRUE(run(migrate(store, first(10))));
    db.psql("INSERT INTO repos (workspace, name, created_by) VALUES ('local', 'old', 'someone')");
    db.psql("INSERT INTO changesets (repo_id, id, parents, tree, author_id, author_name, message, at) SELECT id, 'c', "
            "'{}', 't', 'u', 'U', 'm', now() FROM repos");
    // At version 10 the insert cannot say whether the file is executable, which is the state the
    // eleventh migration has to cope with.
    db.psql("INSERT INTO file_changes (repo_id, changeset, path, status, blob) SELECT id, 'c', 'run.sh', 'added', 'b' "
            "FROM repos");
    auto r = run(migrate(store));
    ASSERT_TRUE(r) << r.error().text();
    // Unknown, not false: the export then reads the manifests, as it did for such rows.
    EXPECT_EQ(db.psql("SELECT path || ' ' || coalesce(executable::text, 'unknown') FROM file_changes"), "run.sh unknown\n");
    // Nullable and without a default, so a later insert that leaves the column out also stores
    // NULL and is not mistaken for a known false.
    EXPECT_EQ(db.psql("SELECT is_nullable || ' ' || data_type || ' ' || coalesce(column_default, 'none') FROM "
                      "information_schema.columns WHERE table_name = 'file_changes' AND column_name = 'executable'"),
              "YES boolean none\n");
}

TEST(Migrations, AFailureLeavesNothingBehind) {
    ScopedEnv env;
    TestDatabase db;
    auto store = Store::connect(db.socket_dsn(), "fresh_schema", nullptr).value();
    auto migrations = first(10);
    // The CREATE TABLE works and only the second statement fails, so a surviving table 'half'
    // would show that a migration can be applied in part. The ten good migrations before it must
    // disappear as well.
    migrations.push_back({"011_broken.sql", "CREATE TABLE half (a int); SELECT 1 / 0"});
    auto r = run(migrate(store, migrations));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "store: migration 011_broken.sql: ERROR: division by zero");
    // Even the schema is gone, so its creation belongs to the same transaction as the migrations.
    // The next query looks for the tables under any schema name, in case they landed elsewhere.
    EXPECT_EQ(db.psql("SELECT count(*) FROM pg_namespace WHERE nspname = 'fresh_schema'"), "0\n");
    EXPECT_EQ(db.psql("SELECT count(*) FROM pg_tables WHERE tablename IN ('repos', 'half', 'zerva_migrations')"), "0\n");

    auto bad_name = first(5);
    // Placed in front of valid entries, the bad name has to be reported whatever follows it. The
    // second case, 1x_init.sql, starts with a digit but still lacks the three digits and
    // underscore, so a check for a leading number alone would let it through.
    bad_name.insert(bad_name.begin(), Migration{"init.sql", "SELECT 1"});
    auto named = run(migrate(store, bad_name));
    ASSERT_FALSE(named);
    EXPECT_EQ(named.error().text(), "store: migration init.sql is not named NNN_name.sql");
    auto bad_number = std::vector<Migration>{{"1x_init.sql", "SELECT 1"}};
    EXPECT_EQ(run(migrate(store, bad_number)).error().text(), "store: migration 1x_init.sql is not named NNN_name.sql");
}

TEST(Migrations, SchemaHoldsEverything) {
    ScopedEnv env;
    TestDatabase db;
    open(db, "zerva_one");
    // Eight is the seven data tables plus zerva_migrations, so the record of applied versions
    // lives inside the schema too. Two stores in one database can thus be at different versions.
    EXPECT_EQ(db.psql("SELECT count(*) FROM pg_tables WHERE schemaname = 'zerva_one'"), "8\n");
    EXPECT_EQ(db.psql("SELECT count(*) FROM pg_tables WHERE schemaname = 'public'"), "0\n");
    open(db, "zerva_one"); // exists: not made again
    open(db, "zerva_two");
    // All eleven ran again for the second schema, although the first one had already recorded the
    // same versions.
    EXPECT_EQ(db.psql("SELECT count(*) FROM zerva_two.zerva_migrations"), "11\n");
    // The history walks read the tables of the schema they were made in, whatever the
    // caller's search path.
    EXPECT_EQ(db.psql("SELECT string_agg(pronamespace::regnamespace || '.' || proname || ':' || "
                      "array_to_string(proconfig, ','), ' ' ORDER BY pronamespace::regnamespace::text, proname) "
                      "FROM pg_proc WHERE proname IN ('history_walk', 'history_walk_from', 'history_cut', "
                      "'common_ancestor')"),
              "zerva_one.common_ancestor:search_path=zerva_one,enable_seqscan=off,enable_bitmapscan=off "
              "zerva_one.history_cut:search_path=zerva_one,enable_seqscan=off,enable_bitmapscan=off "
              "zerva_one.history_walk:search_path=zerva_one,enable_seqscan=off,enable_bitmapscan=off "
              "zerva_one.history_walk_from:search_path=zerva_one,enable_seqscan=off,enable_bitmapscan=off "
              "zerva_two.common_ancestor:search_path=zerva_two,enable_seqscan=off,enable_bitmapscan=off "
              "zerva_two.history_cut:search_path=zerva_two,enable_seqscan=off,enable_bitmapscan=off "
              "zerva_two.history_walk:search_path=zerva_two,enable_seqscan=off,enable_bitmapscan=off "
              "zerva_two.history_walk_from:search_path=zerva_two,enable_seqscan=off,enable_bitmapscan=off\n");
    auto refused = run(open_store(db.socket_dsn(), "Zerva", nullptr, false));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "store: \"Zerva\" is not a schema name (lowercase letters, digits and underscores)");
}

TEST(Migrations, ConcurrentOpensSerialiseOnTheLock) {
    ScopedEnv env;
    TestDatabase db;
    // Hold the migration lock, start four opens, and see that none gets past it.
    auto holder = Store::connect(db.socket_dsn(), "", nullptr).value();
    std::atomic<int> done{0};
    // Sized before the threads start, so each thread writes to its own element and the vector
    // never reallocates under them.
    std::vector<std::string> errors(4);
    std::vector<std::thread> threads;
    auto release = std::make_shared<std::atomic<bool>>(false);
    // The closure of the coroutine lambda is a temporary that lives until run returns, and run
    // finishes the coroutine first, so its captures stay valid across each co_await. The opening
    // threads outlive the coroutine, but what they capture by reference belongs to the test body;
    // only the loop variable is copied.
    std::thread lock_thread([&] {
        auto r = run([&]() -> Task<RepoResult<void>> {
            CO_TRY(auto conn, co_await holder.client());
            CO_TRY(auto tx, co_await begin(conn));
            // A transaction-level advisory lock, held until tx ends. The key pair must be the one
            // migrate locks, otherwise the four opens would run through and the zero check below
            // would fail.
            CO_TRYV(co_await db_execute(tx, "SELECT pg_advisory_xact_lock($1::int, 0)", {6497}));
            for (int i = 0; i < 4; ++i)
                threads.emplace_back([&, i] {
                    auto s = run(open_store(db.socket_dsn(), "", nullptr, false));
                    if (!s) errors[i] = s.error().text();
                    ++done;
                });
            // Gives the opens half a second to reach the lock. With as_tuple the wait returns its
            // error code as a value and does not throw, so the coroutine goes on to the check and
            // the commit.
            boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, 500ms);
            co_await t.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
            EXPECT_EQ(done.load(), 0);
            // Committing releases the lock, and from here the four opens can take it one after
            // another.
            CO_TRYV(co_await tx.commit());
            co_return RepoResult<void>{};
        }());
        EXPECT_TRUE(r) << r.error().text();
    });
    // This join must come first: the lock thread fills the threads vector, and only once it has
    // ended may the loop below walk that vector.
    lock_thread.join();
    for (auto& t : threads) t.join();
    for (const auto& e : errors) EXPECT_EQ(e, "");
    // Total and distinct count agree, so one open applied the migrations and the other three found
    // them recorded.
    EXPECT_EQ(db.psql("SELECT count(*), count(DISTINCT version) FROM zerva_migrations"), "11|11\n");
}

TEST(Migrations, PelmStorageNeedsTheBlobRefsTable) {
    ScopedEnv env;
    TestDatabase db;
    auto r = run(open_store(db.socket_dsn(), "", nullptr, true));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "store: Pelm storage needs pelm-web's table public.zerva_blob_refs in this database: "
                                "ERROR: relation \"public.zerva_blob_refs\" does not exist");
    // Eleven rows after a failed open: the missing table makes open_store fail but does not undo
    // the migrations.
    EXPECT_EQ(db.psql("SELECT count(*) FROM zerva_migrations"), "11\n"); // committed before the check
    db.psql("CREATE TABLE public.zerva_blob_refs (project_id uuid, repo text, sha256 text, blob_key text, size_bytes bigint); "
            "GRANT SELECT ON public.zerva_blob_refs TO " + db.cluster().user);
    // With the table in place the same open succeeds, and the migrations already recorded are not
    // needed again.
    EXPECT_TRUE(open(db, "", true));
}

TEST(Migrations, NoConnectionGivesTheContext) {
    ScopedEnv env;
    // Nothing is expected to listen on port 1, so no test database is needed. Only the start of
    // the message is compared, because the rest comes from the system and differs between
    // platforms.
    auto r = run(open_store("host=127.0.0.1 port=1 user=u sslmode=disable", "", nullptr, false));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().text().starts_with("store: migrate: connection to server at \"127.0.0.1\", port 1 failed"))
        << r.error().text();
}

} // namespace
} // namespace zerva::store
