/*
 * Checks the store against a real Postgres server: reading of settings, typed queries, the
 * connection pool, transactions, TLS and sign-in. A test makes its TestDatabase before its Store,
 * so the store and its connections are destroyed first; ScopedEnv comes before both because
 * settings can also come from the environment. Work goes through client(), which lends a pooled
 * connection whose guard gives it back at the end of its scope, so the braces in these tests
 * decide when connections change hands. Pool tests drive their own io_context and order their
 * tasks by noted events rather than by time.
 */
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/detached.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "store/store.hpp"
#include "tests/store/helpers.hpp"
#include "tests/support/async.hpp"
#include "tests/support/loopback.hpp"
#include "tests/support/manual_clock.hpp"
#include "tests/support/postgres.hpp"
#include "tests/support/process.hpp"
#include "tests/support/table_resolver.hpp"

namespace zerva::store {
namespace {

using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;
using store::testing::run;
using store::testing::ScopedEnv;
using zerva::testing::TempDir;
using zerva::testing::TestDatabase;
using zerva::testing::write_file;
namespace asio = boost::asio;

// Throws when the settings are refused, which ends the calling test with the store's own text.
// Tests that expect a refusal call Store::connect themselves to look at the error.
Store connect(const std::string& dsn, const std::string& schema = "") {
    auto s = Store::connect(dsn, schema, nullptr);
    if (!s) throw std::runtime_error(s.error().text());
    return std::move(*s);
}

// Runs one statement on a fresh pooled connection and gives its one row's first column.
template <class T>
RepoResult<T> scalar(const Store& store, std::string sql) {
    // The lambda is called on the spot and its coroutine refers to the captures through the lambda
    // object. That object lives until the end of the full expression, so run() has to finish the
    // task within it, as it does here; storing the task for later would leave it dangling.
    return run([&]() -> Task<RepoResult<T>> {
        CO_TRY(auto conn, co_await store.client());
        CO_TRY(auto row, co_await db_query_one(conn, sql));
        auto v = row.template get<T>(0);
        // A column that cannot be read as T, such as a NULL for a plain value, becomes an error of
        // the store's kind instead of an exception.
        if (!v) co_return std::unexpected(from_db(v.error()));
        co_return std::move(*v);
    }());
}

// Returns once the context has run out of work, since each thread's run() ends then and all are
// joined. Work therefore has to be spawned before the call.
void run_on_threads(asio::io_context& io, int threads) {
    std::vector<std::thread> running;
    for (int i = 0; i < threads; ++i) running.emplace_back([&] { io.run(); });
    for (auto& t : running) t.join();
}

using zerva::testing::sleep_for;

// Lets the other tasks of the (single-threaded) runtime run until `done` holds. A task
// asking the pool for a connection is queued before it first suspends, so once it has
// noted that it asks, it waits in line.
template <class F>
Task<void> until(F done) {
    while (!done()) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

TEST(StoreConnect, SchemaNames) {
    // The last good name has 63 characters, the longest identifier Postgres keeps whole, and the
    // last bad one has 64. The prefix "pg_" is reserved for system schemas, yet "pg" and "pgdata"
    // are fine, so only the full prefix may be refused.
    for (const char* ok : {"pg", "pgdata", "_x", "abcdefghijklmnopqrstuvwxyzabcdefghijklmnopqrstuvwxyzabcdefghijk"})
        EXPECT_TRUE(is_schema_name(ok)) << ok;
    for (const char* bad : {"pg_x", "1abc", "Abc", "a-b", "a\"b", "abcdefghijklmnopqrstuvwxyzabcdefghijklmnopqrstuvwxyzabcdefghijkl"})
        EXPECT_FALSE(is_schema_name(bad)) << bad;
    // Refused before anything else: even a connection string that cannot be read.
    auto s = Store::connect("host='unterminated", "a\"; DROP", nullptr);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().text(),
              "store: \"a\\\"; DROP\" is not a schema name (lowercase letters, digits and underscores)");
}

TEST(StoreConnect, SettingsErrorsAndDirectNegotiation) {
    ScopedEnv env;
    // These errors come from Store::connect itself, before any connection is asked for, so the
    // host "h" is never looked up.
    EXPECT_EQ(Store::connect("host=h port=x", "", nullptr).error().text(),
              "store: cannot parse `host=h port=x`: invalid port (strconv.ParseUint: parsing \"x\": invalid syntax)");
    auto direct = Store::connect("host=h sslnegotiation=direct", "", nullptr);
    ASSERT_FALSE(direct);
    EXPECT_TRUE(direct.error().text().starts_with("store: sslnegotiation=direct is not supported")) << direct.error().text();
}

TEST(StoreConnect, LazyAndUnreachable) {
    ScopedEnv env;
    // Nothing is expected to listen on port 1. Opening the store only reads the settings, so it
    // succeeds, and the refusal appears with the first client().
    auto s = Store::connect("host=127.0.0.1 port=1 user=u sslmode=disable", "", nullptr);
    ASSERT_TRUE(s) << s.error().text(); // no connection yet
    auto c = run(s->client());
    ASSERT_FALSE(c);
    std::string text = c.error().text();
    // A failed connection passes on its text without the "store: " prefix that errors in the
    // settings carry.
    EXPECT_FALSE(text.starts_with("store: ")) << text;
    EXPECT_NE(text.find("127.0.0.1"), std::string::npos) << text;
    EXPECT_TRUE(c.error().as_internal());

    // Host names are looked up by the store, not by libpq, which is handed the address:
    // a table answers here, so no lookup leaves the machine.
    auto table = zerva::testing::TableResolver::create({{"db.test", {"127.0.0.1"}}, {"empty.test", {}}});
    struct Case {
        std::string dsn, text;
    };
    // Three outcomes of a lookup: a name the table does not know, a name it knows without any
    // address, and a name with an address where the connection is then refused. The last one names
    // the address and not the host, which shows that the lookup was already done.
    const Case cases[] = {
        {"host=no-such-host.invalid port=5432 user=u sslmode=disable",
         "could not translate host name \"no-such-host.invalid\" to address: " +
             std::string(zerva::testing::kNoSuchNameText)},
        {"host=empty.test port=5432 user=u sslmode=disable",
         "could not translate host name \"empty.test\" to address: no address"},
        {"host=db.test port=1 user=u sslmode=disable",
         "connection to server at \"127.0.0.1\", port 1 failed: Connection refused"},
    };
    for (const auto& tried : cases) {
        auto named = Store::connect(tried.dsn, "", nullptr, table);
        ASSERT_TRUE(named) << named.error().text();
        auto r = run(named->client());
        ASSERT_FALSE(r) << tried.dsn;
        EXPECT_TRUE(r.error().text().starts_with(tried.text)) << r.error().text();
    }
    // One entry for each store, in order: a name is asked for once per attempt, even when the
    // attempt fails.
    EXPECT_EQ(table->asked(), (std::vector<std::string>{"no-such-host.invalid", "empty.test", "db.test"}));
}

TEST(StoreQueries, TypedReadsAndShapes) {
    ScopedEnv env;
    TestDatabase db;
    auto store = connect(db.socket_dsn());
    auto r = run([&]() -> Task<RepoResult<void>> {
        CO_TRY(auto conn, co_await store.client());
        // One row covers the column types. The value 1 << 40 is above the 32-bit range, which the
        // narrow read further down needs in order to fail, and the time has microseconds (.123456)
        // that must survive the round trip.
        CO_TRY(auto row, co_await db_query_one(conn,
                                               "SELECT $1::bigint, $2::text, $3::boolean, $4::int, NULL::text, "
                                               "ARRAY['a','b']::text[], NULL::text[], '\\x0001ff'::bytea, $5::timestamptz",
                                               {int64_t{1} << 40, "h\xC3\xA9", true, int32_t{-7},
                                                Timestamp(std::chrono::microseconds(1700000000123456))}));
        // Checks inside a coroutine are EXPECT_ ones, because ASSERT_ expands to a plain return,
        // which a coroutine may not contain. A failed check here does not stop the code after it.
        EXPECT_EQ(row.get<int64_t>(0).value(), int64_t{1} << 40);
        EXPECT_EQ(row.get<std::string>(1).value(), "h\xC3\xA9");
        EXPECT_TRUE(row.get<bool>(2).value());
        EXPECT_EQ(row.get<int32_t>(3).value(), -7);
        // Widening is allowed: the int column reads as 64 bits too. The opposite direction is
        // refused below, even though the column's type would be right for a wider read.
        EXPECT_EQ(row.get<int64_t>(3).value(), -7);
        EXPECT_EQ(row.get<std::optional<std::string>>(4).value(), std::nullopt);
        EXPECT_FALSE(row.get<std::string>(4)); // NULL where a value is required
        EXPECT_EQ(row.get<std::vector<std::string>>(5).value(), (std::vector<std::string>{"a", "b"}));
        EXPECT_EQ(row.get<std::optional<std::vector<std::string>>>(6).value(), std::nullopt);
        // The length is given because the bytes start with a NUL; without it the string would end
        // up empty.
        EXPECT_EQ(row.get<Bytes>(7).value().data, std::string("\x00\x01\xff", 3));
        EXPECT_FALSE(row.get<std::string>(7)); // bytea is not text
        EXPECT_FALSE(row.get<int32_t>(0));     // bigint does not fit a 32-bit read
        EXPECT_EQ(row.get<Timestamp>(8).value().time_since_epoch().count(), 1700000000123456);
        EXPECT_FALSE(row.get<bool>(9)); // no such column

        // Two statements in one text go through db_batch, since a prepared statement can hold only
        // one.
        CO_TRYV(co_await db_batch(conn, "CREATE TABLE t (a int, b bytea); CREATE TABLE u (x int)"));
        CO_TRY(auto n, co_await db_execute(conn, "INSERT INTO t SELECT g, $1 FROM generate_series(1, 3) g",
                                            {Param::bytes(std::string("\0z", 2))}));
        EXPECT_EQ(n, 3u);
        // No row has a > 99, and db_query_one demands exactly one row, so this is an error. The
        // same query through db_query_opt below succeeds with an empty optional.
        auto none = co_await db_query_one(conn, "SELECT a FROM t WHERE a > $1", {99});
        EXPECT_FALSE(none);
        // Rows 2 and 3 both match a > 1. "Optional" means none or one, so two rows are an error
        // and not a silent choice of the first.
        auto two = co_await db_query_opt(conn, "SELECT a FROM t WHERE a > $1", {1});
        EXPECT_FALSE(two);
        CO_TRY(auto zero, co_await db_query_opt(conn, "SELECT a FROM t WHERE a > $1", {99}));
        EXPECT_FALSE(zero);
        // (Arrays are built before the co_await: g++ 12 cannot keep an initializer list's
        // array across a suspension.)
        const std::vector<std::string> wanted{"1", "3"};
        CO_TRY(auto rows, co_await db_query(conn, "SELECT a, b FROM t WHERE a::text = ANY($1) ORDER BY a",
                                            {Param::text_array(wanted)}));
        EXPECT_EQ(rows.size(), 2u);
        EXPECT_EQ(rows[1].get<int32_t>(0).value(), 3);
        EXPECT_EQ(rows[0].get<Bytes>(1).value().data, std::string("\0z", 2));
        // An element may be NULL by itself. SQL arrays count from 1, so blobs[1] is the element
        // [2] that the query tests.
        const std::vector<std::optional<std::string>> blobs{std::string("a"), std::nullopt};
        CO_TRY(auto arr, co_await db_query_one(conn, "SELECT array_length($1::bytea[], 1), ($1::bytea[])[2] IS NULL",
                                               {Param::bytea_array(blobs)}));
        EXPECT_EQ(arr.get<int32_t>(0).value(), 2);
        EXPECT_TRUE(arr.get<bool>(1).value());
        auto bad = co_await db_query(conn, "SELECT * FROM no_such_table");
        EXPECT_FALSE(bad);
        // The expectation above does not stop the test, and asking a successful result for its
        // error would be undefined behaviour.
        if (!bad) {
            EXPECT_EQ(bad.error().text(), "ERROR: relation \"no_such_table\" does not exist");
        }
        co_return RepoResult<void>{};
    }());
    ASSERT_TRUE(r) << r.error().text();
}

TEST(StoreQueries, TimesDoNotDependOnTheSessionTimeZone) {
    ScopedEnv env;
    TestDatabase db;
    auto utc = connect(db.socket_dsn() + " timezone=UTC");
    auto far = connect(db.socket_dsn() + " options='-c TimeZone=Asia/Kathmandu'");
    // The text carries its own offset: 23:59:59.12 at +05:30 is 18:29:59.12 UTC, still on 29
    // February. That makes the expected value independent of both sessions.
    const std::string sql = "SELECT '2024-02-29 23:59:59.12+05:30'::timestamptz";
    auto a = scalar<Timestamp>(utc, sql), b = scalar<Timestamp>(far, sql);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(*a, *b);
    using namespace std::chrono;
    EXPECT_EQ(*a, sys_days(2024y / 2 / 29) + 18h + 29min + 59s + 120ms);
    // Proves that the second session really ran in another zone; otherwise the equality above
    // would hold trivially.
    EXPECT_EQ(scalar<std::string>(far, "SHOW TimeZone").value(), "Asia/Kathmandu");
}

TEST(StoreQueries, PreparesEachTextOncePerConnection) {
    ScopedEnv env;
    TestDatabase db;
    // The view pg_prepared_statements shows only the current session's statements, so the pool is
    // held to one connection to keep the count meaningful.
    auto store = connect(db.socket_dsn() + " pool_max_conns=1");
    auto r = run([&]() -> Task<RepoResult<int64_t>> {
        CO_TRY(auto conn, co_await store.client());
        for (int i = 0; i < 3; ++i) {
            // The parameter changes from 0 to 2 but the text does not, so the second and third
            // rounds must find the statement already prepared.
            CO_TRYV(co_await db_query(conn, "SELECT $1::int + 1", {i}));
        }
        CO_TRY(auto row, co_await db_query_one(conn, "SELECT count(*) FROM pg_prepared_statements"));
        co_return row.get<int64_t>(0).value();
    }());
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(*r, 2); // the repeated statement once, and the count itself
    // A later lease of the same connection still has them.
    EXPECT_EQ(scalar<int64_t>(store, "SELECT count(*) FROM pg_prepared_statements").value(), 2);
}

TEST(StorePool, OneConnectionIsHandedOnInOrder) {
    ScopedEnv env;
    TestDatabase db;
    auto store = connect(db.socket_dsn() + " pool_max_conns=1");
    std::vector<std::string> events;
    // The ids are compared after both tasks have ended, so these are only identities and must not
    // be dereferenced.
    const void* first_id = nullptr;
    const void* second_id = nullptr;
    asio::io_context io;
    // Notes that it asks before it calls client(), because the first task waits for exactly that
    // event. The lambda is a named local, so it outlives the coroutine made from it, which runs
    // inside io.run().
    auto second = [&]() -> Task<void> {
        events.push_back("second asks");
        auto c = co_await store.client();
        EXPECT_TRUE(c);
        second_id = c->connection_id();
        events.push_back("second got");
    };
    asio::co_spawn(io, [&]() -> Task<void> {
        auto c = co_await store.client();
        EXPECT_TRUE(c);
        first_id = c->connection_id();
        events.push_back("first got");
        asio::co_spawn(co_await asio::this_coro::executor, second(), asio::detached);
        co_await until([&] { return events.size() == 2; }); // the second waits in line
        // The guard c ends only after this line, when the coroutine's body does. So "second got"
        // cannot come before "first done" unless the pool lends its one connection twice.
        events.push_back("first done");
    }, asio::detached);
    io.run();
    EXPECT_EQ(events, (std::vector<std::string>{"first got", "second asks", "first done", "second got"}));
    EXPECT_EQ(first_id, second_id);
}

TEST(StorePool, AnIdleConnectionIsLentAgainLastBackFirst) {
    // Three connections given back in turn: the next lendings take the one back last,
    // then the one before it, and a connection lent and given back at once comes next
    // again; a turn through all of them would leave each one's server process cold.
    ScopedEnv env;
    TestDatabase db;
    auto store = connect(db.socket_dsn() + " pool_max_conns=3");
    auto r = run([&]() -> Task<RepoResult<std::vector<int>>> {
        // Filled in a fixed order the checks rely on: 0 to 2 are a, b and c, 3 and 4 the two
        // rounds of lending and giving back, 5 and 6 the two connections held together.
        std::vector<int> pids;
        {
            CO_TRY(auto a, co_await store.client());
            CO_TRY(auto b, co_await store.client());
            CO_TRY(auto c, co_await store.client());
            pids.push_back(a.backend_pid());
            pids.push_back(b.backend_pid());
            pids.push_back(c.backend_pid());
            // Back in the order a, b, c (the guards end in reverse of their making).
            { auto gone = std::move(a); }
            { auto gone = std::move(b); }
        }
        // Each round's guard ends with the round, so the connection is back on top before the next
        // one asks. Both rounds get c.
        for (int round = 0; round < 2; ++round) {
            CO_TRY(auto again, co_await store.client());
            pids.push_back(again.backend_pid());
        }
        // These two are held at the same time: the first takes c again and the second has to take
        // the next one down, which is b.
        CO_TRY(auto first, co_await store.client());
        CO_TRY(auto second, co_await store.client());
        pids.push_back(first.backend_pid());
        pids.push_back(second.backend_pid());
        co_return pids;
    }());
    ASSERT_TRUE(r) << r.error().text();
    const auto& p = *r;
    ASSERT_EQ(p.size(), 7u);
    EXPECT_EQ(std::set<int>(p.begin(), p.begin() + 3).size(), 3u);
    EXPECT_EQ(p[3], p[2]) << "not the one given back last";
    EXPECT_EQ(p[4], p[2]) << "not the one just given back";
    EXPECT_EQ(p[5], p[2]);
    EXPECT_EQ(p[6], p[1]) << "not the one given back before it";
}

TEST(StorePool, AWaiterIsWokenWhenTheConnectionComesBackNotBefore) {
    // One connection: the holder keeps it while three waiters line up; the first of them
    // gives up before it is given back. The others get it in the order they asked, each
    // only once the one before has given it back. Each step waits for the one before it,
    // not for a time, so a loaded machine keeps the order.
    ScopedEnv env;
    TestDatabase db;
    auto store = connect(db.socket_dsn() + " pool_max_conns=1");
    asio::io_context io;
    std::vector<std::string> events;
    std::set<const void*> ids;
    // Collects the ids in a set, so that a single entry at the end proves that all holders had the
    // same connection.
    auto note = [&](std::string e, const void* id = nullptr) {
        events.push_back(std::move(e));
        if (id) ids.insert(id);
    };
    auto seen = [&](const std::string& e) { return std::find(events.begin(), events.end(), e) != events.end(); };
    // Notes each stage on its own, so that an overlap between two holders would show as their
    // events interleaving. The query shows that the connection still works after it was handed on.
    auto waiter = [&](std::string name) -> Task<void> {
        note(name + " asks");
        auto c = co_await store.client();
        if (!c) co_return note(name + " failed: " + c.error().text());
        note(name + " got", c->connection_id());
        auto row = co_await db_query_one(*c, "SELECT 1");
        if (!row) note(name + " query failed");
        note(name + " gives back");
    };
    bool quit = false;
    asio::co_spawn(io, [&]() -> Task<void> {
        auto c = co_await store.client();
        if (!c) co_return note("holder failed");
        note("holder got", c->connection_id());
        auto ex = co_await asio::this_coro::executor;
        asio::co_spawn(ex, [&]() -> Task<void> {
            note("quitter asks");
            // The || operator runs both sides and cancels the loser once one completes. Setting
            // quit lets until() win, which cancels client() while it still stands in line; index 0
            // would mean that the connection was lent after all.
            auto r = co_await (store.client() || until([&] { return quit; }));
            note(r.index() == 0 ? "quitter got" : "quitter gave up");
        }, asio::detached);
        co_await until([&] { return seen("quitter asks"); });
        quit = true;
        // Waits for either outcome, so a wrong one fails in the comparison of events at the end
        // instead of hanging here.
        co_await until([&] { return seen("quitter gave up") || seen("quitter got"); });
        // Started one at a time, each only after the one before has asked, so that the order in
        // the line is known.
        asio::co_spawn(ex, waiter("first"), asio::detached);
        co_await until([&] { return seen("first asks"); });
        asio::co_spawn(ex, waiter("second"), asio::detached);
        co_await until([&] { return seen("second asks"); });
        note("holder gives back");
    }, asio::detached);
    io.run();
    EXPECT_EQ(events, (std::vector<std::string>{"holder got", "quitter asks", "quitter gave up", "first asks",
                                                "second asks", "holder gives back", "first got", "first gives back",
                                                "second got", "second gives back"}));
    EXPECT_EQ(ids.size(), 1u);
    // The connection went through the holder and both waiters and is back in the pool: the waiter
    // that gave up took nothing with it.
    EXPECT_EQ(store.idle_connections(), 1u);
}

TEST(StorePool, AConnectionOutlivesTheRuntimesThatUsedIt) {
    // A connection stays registered with the reactor of the runtime that used it last;
    // when that runtime ends, the registration goes with it, and the next runtime makes
    // its own. Neither the connection nor descriptors are lost on the way.
    ScopedEnv env;
    TestDatabase db;
    auto store = connect(db.socket_dsn() + " pool_max_conns=1");
    // The iterator over the directory holds a descriptor of its own and counts it too. Both counts
    // include it, so only their difference matters.
    auto open_descriptors = [] {
        std::size_t n = 0;
        for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
        return n;
    };
    int pid = scalar<int32_t>(store, "SELECT pg_backend_pid()").value();
    // Taken after the first query, when the connection's socket is already open, so that the later
    // counts should be equal and not just close.
    const auto after_first = open_descriptors();
    for (int i = 0; i < 20; ++i) {
        auto again = scalar<int32_t>(store, "SELECT pg_backend_pid()");
        ASSERT_TRUE(again) << again.error().text();
        EXPECT_EQ(*again, pid);
    }
    EXPECT_EQ(open_descriptors(), after_first);
    // Also with tasks of two runtimes alive at once taking turns.
    asio::io_context one, two;
    // Atomic because the two runtimes run on different threads and both add to it.
    std::atomic<int> ok{0};
    // Gives the connection back at the end of each round, so the two tasks can alternate. A failed
    // lending ends the task early and leaves the sum below 2 * 10 = 20, which is how it is
    // noticed.
    auto task = [&]() -> Task<void> {
        for (int i = 0; i < 10; ++i) {
            auto c = co_await store.client();
            if (!c) co_return;
            auto row = co_await db_query_one(*c, "SELECT pg_backend_pid()");
            if (row && row->get<int32_t>(0).value_or(0) == pid) ++ok;
        }
    };
    asio::co_spawn(one, task(), asio::detached);
    asio::co_spawn(two, task(), asio::detached);
    // Each context has its own thread, so the single connection moves between two live reactors.
    // The join comes before ok is read, so both tasks have finished.
    std::thread other([&] { two.run(); });
    one.run();
    other.join();
    EXPECT_EQ(ok.load(), 20);
}

TEST(StorePool, ManyTasksOnManyThreadsShareFewConnections) {
    ScopedEnv env;
    TestDatabase db;
    auto store = connect(db.socket_dsn() + " pool_max_conns=3");
    asio::io_context io(4);
    std::mutex m;
    std::set<int> pids;
    std::atomic<int> ok{0}, failed{0};
    // 40 tasks with 15 rounds each make 600 lendings over 3 connections on 4 threads, so most
    // tasks have to wait in line most of the time.
    for (int t = 0; t < 40; ++t) {
        asio::co_spawn(io, [&]() -> Task<void> {
            for (int i = 0; i < 15; ++i) {
                auto conn = co_await store.client();
                if (!conn) {
                    ++failed;
                    co_return;
                }
                auto row = co_await db_query_one(*conn, "SELECT pg_backend_pid(), $1::int", {i});
                // The server echoes the round number, so an answer meant for another task would be
                // noticed. The fallback -1 is never a round number, so an unreadable column counts
                // as a failure too.
                if (!row || row->get<int32_t>(1).value_or(-1) != i) {
                    ++failed;
                    co_return;
                }
                // Locked only after the last co_await of the round. A lock held across a
                // suspension could be released on another thread, which a mutex does not allow.
                std::lock_guard lock(m);
                pids.insert(row->get<int32_t>(0).value());
                ++ok;
            }
        }, asio::detached);
    }
    run_on_threads(io, 4);
    EXPECT_EQ(failed.load(), 0);
    EXPECT_EQ(ok.load(), 40 * 15);
    EXPECT_LE(pids.size(), 3u);
    EXPECT_LE(store.idle_connections(), 3u);
}

TEST(StorePool, CloseFailsWaitersAndLaterCalls) {
    ScopedEnv env;
    TestDatabase db;
    auto store = connect(db.socket_dsn() + " pool_max_conns=1");
    std::string waiter_error;
    asio::io_context io;
    bool asking = false;
    asio::co_spawn(io, [&]() -> Task<void> {
        auto c = co_await store.client();
        EXPECT_TRUE(c);
        asio::co_spawn(co_await asio::this_coro::executor, [&]() -> Task<void> {
            asking = true;
            auto w = co_await store.client();
            EXPECT_FALSE(w);
            if (!w) waiter_error = w.error().text();
        }, asio::detached);
        co_await until([&] { return asking; }); // the waiter is in line
        // Closes the pool while its connection is lent and a task waits for it. The waiter has to
        // be failed now, since nothing else would wake it with an answer.
        store.close();
    }, asio::detached);
    io.run();
    EXPECT_EQ(waiter_error, "store: Pool has been closed");
    auto later = run(store.client());
    ASSERT_FALSE(later);
    EXPECT_EQ(later.error().text(), "store: Pool has been closed");
    // The connection was given back after the close, so it must not have been kept as an idle one.
    EXPECT_EQ(store.idle_connections(), 0u);
}

// A waiter cancelled in the line leaves it; one cancelled once it was served still takes
// the connection, and one whose runtime ends once it was served passes it on.
TEST(StorePool, AWaiterCancelledOrDroppedLosesNoConnection) {
    ScopedEnv env;
    TestDatabase db;
    auto store = connect(db.socket_dsn() + " pool_max_conns=1");
    std::vector<std::string> events;
    // Holds the lent connection outside of any task, so the test itself decides at which point it
    // is given back.
    std::optional<PooledConnection> held;
    const void* held_id = nullptr;
    // The name is passed by value and so kept in the coroutine, which outlives the call. On
    // success the connection moves into held, which keeps it lent after the task has ended.
    auto take = [&](std::string name) -> Task<void> {
        auto c = co_await store.client();
        if (!c) {
            events.push_back(name + ": " + c.error().text());
            co_return;
        }
        events.push_back(name + (c->connection_id() == held_id ? " got it" : " got another"));
        held.emplace(std::move(*c));
    };
    asio::io_context io;
    // Runs all that is ready without blocking. A context that ran out of work stays stopped, so
    // without restart() a later poll() would do nothing.
    auto settle = [&] {
        io.restart();
        io.poll();
    };
    asio::co_spawn(io, take("first"), asio::detached);
    while (!held) io.run_one();
    // The first lending has to open a real connection, which is why it was driven with run_one()
    // and not settle(). Its id is what later takers are compared with, and the events start afresh
    // after it.
    held_id = held->connection_id();
    events.clear();

    asio::cancellation_signal cancel_served, cancel_queued;
    asio::co_spawn(io, take("served"), asio::bind_cancellation_slot(cancel_served.slot(), asio::detached));
    asio::co_spawn(io, take("queued"), asio::bind_cancellation_slot(cancel_queued.slot(), asio::detached));
    // Puts both tasks in line, "served" ahead of "queued", before either is cancelled.
    settle();
    cancel_queued.emit(asio::cancellation_type::terminal);
    settle();
    // The order of these two steps is the case under test: giving the connection back serves the
    // first waiter, and the cancellation arrives before that task has run again. It must still
    // take the connection, or nobody would have it.
    held.reset();
    cancel_served.emit(asio::cancellation_type::terminal);
    settle();
    EXPECT_EQ(events, (std::vector<std::string>{"queued: store: context canceled", "served got it"}));

    {
        asio::io_context doomed;
        asio::co_spawn(doomed, take("dropped"), asio::detached);
        // Lets "dropped" reach the line on its own runtime. After this poll the runtime never runs
        // again, so the task can be served but can never take what it was given.
        doomed.poll();
        asio::co_spawn(io, take("last"), asio::detached);
        settle();
        held.reset(); // to "dropped", whose runtime ends before it runs again
    }
    settle();
    // There is no event for "dropped": its coroutine was destroyed with its runtime, and the
    // connection went on to the next in line, still the same one.
    EXPECT_EQ(events, (std::vector<std::string>{"queued: store: context canceled", "served got it", "last got it"}));
    held.reset();
    EXPECT_EQ(store.idle_connections(), 1u);
}

TEST(StorePool, ConnectionClosedWhileIdleIsNotHandedOut) {
    ScopedEnv env;
    TestDatabase db;
    auto store = connect(db.socket_dsn());
    int pid = scalar<int32_t>(store, "SELECT pg_backend_pid()").value();
    // Makes sure that the connection really lies idle in the pool when the server ends it.
    EXPECT_EQ(store.idle_connections(), 1u);
    // The second argument makes Postgres wait up to 5000 ms for the process to end, so the
    // connection is gone on the server's side before the store asks for one again.
    db.psql("SELECT pg_terminate_backend(" + std::to_string(pid) + ", 5000)");
    auto again = scalar<int32_t>(store, "SELECT pg_backend_pid()");
    ASSERT_TRUE(again) << again.error().text();
    EXPECT_NE(*again, pid);
}

TEST(StorePool, ConnectionClosedWhileLentIsNotHandedOn) {
    // The server ends the connection while a task holds it without using it, so the
    // client has not noticed yet; the task waiting for it gets a new one instead.
    ScopedEnv env;
    TestDatabase db;
    auto store = connect(db.socket_dsn() + " pool_max_conns=1");
    int first = scalar<int32_t>(store, "SELECT pg_backend_pid()").value();
    int second = 0;
    std::string problem;
    asio::io_context io;
    bool asking = false;
    asio::co_spawn(io, [&]() -> Task<void> {
        auto held = co_await store.client();
        // The assignment is cast to void so that a coroutine without a result can note the problem
        // and leave in one statement.
        if (!held) co_return (void)(problem = held.error().text());
        asio::co_spawn(co_await asio::this_coro::executor, [&]() -> Task<void> {
            asking = true;
            auto c = co_await store.client();
            if (!c) co_return (void)(problem = c.error().text());
            auto row = co_await db_query_one(*c, "SELECT pg_backend_pid()");
            if (!row) co_return (void)(problem = row.error().text());
            second = row->get<int32_t>(0).value_or(0);
        }, asio::detached);
        co_await until([&] { return asking; }); // the waiter is in line
        // This call blocks the only thread of the context, so neither task runs while the server
        // ends the connection. The held guard ends right after it, which offers the dead
        // connection to the waiter.
        db.psql("SELECT pg_terminate_backend(" + std::to_string(first) + ", 5000)");
    }, asio::detached);
    io.run();
    EXPECT_EQ(problem, "");
    EXPECT_NE(second, 0);
    EXPECT_NE(second, first);
    // The pool allows one connection, so a new one could only be opened after the dead one had
    // given up its place. What lies idle now is the new one.
    EXPECT_EQ(store.idle_connections(), 1u);
}

TEST(StorePool, DroppedMidStatementIsNeverReused) {
    ScopedEnv env;
    TestDatabase db;
    auto store = connect(db.socket_dsn() + " pool_max_conns=1");
    // A store of its own, since the lock has to be held by another session and the pool under test
    // has just one connection.
    auto holder = connect(db.socket_dsn() + " pool_max_conns=1");
    int32_t pid = 0;
    auto r = run([&]() -> Task<RepoResult<void>> {
        CO_TRY(auto hold, co_await holder.client());
        CO_TRYV(co_await db_query(hold, "SELECT pg_advisory_lock(7)"));
        // The statement waits for the lock the holder has: it is under way, whatever the
        // machine's speed, when the other side of the race sees it waiting and wins.
        auto work = [&]() -> Task<RepoResult<void>> {
            CO_TRY(auto conn, co_await store.client());
            // Noted before the statement starts, because waiting() uses it to find this session in
            // pg_locks.
            pid = conn.backend_pid();
            CO_TRYV(co_await db_query(conn, "SELECT pg_advisory_lock(7)"));
            co_return RepoResult<void>{};
        };
        auto waiting = [&]() -> Task<RepoResult<void>> {
            for (int polls = 0; polls < 60000; ++polls) { // a bound against a hang only
                if (pid != 0) {
                    // Asks on the holder's connection whether the server lists a lock that this
                    // session wants and has not been granted. A row there proves that the
                    // statement is running, which a fixed delay could not.
                    CO_TRY(auto row, co_await db_query_one(hold, "SELECT count(*) FROM pg_locks WHERE pid = $1 AND NOT granted",
                                                           {pid}));
                    if (row.get<int64_t>(0).value() > 0) co_return RepoResult<void>{};
                }
                co_await sleep_for(1ms);
            }
            co_return std::unexpected(RepoError::internal("the statement never waited for the lock"));
        };
        auto outcome = co_await (work() || waiting());
        EXPECT_EQ(outcome.index(), 1u); // the statement was dropped while it waited
        // Winning the race is not enough, as waiting() also ends when it runs out of polls or its
        // own query fails. Passing its result on turns that into a failure of the test.
        if (outcome.index() == 1) {
            CO_TRYV(std::get<1>(std::move(outcome)));
        }
        // The connection was dropped with its statement unanswered, so it must not lie in the
        // pool: the next user could read an answer that belongs to that statement.
        EXPECT_EQ(store.idle_connections(), 0u);
        CO_TRYV(co_await db_query(hold, "SELECT pg_advisory_unlock(7)"));
        co_return RepoResult<void>{};
    }());
    ASSERT_TRUE(r) << r.error().text();
    ASSERT_NE(pid, 0);
    EXPECT_EQ(store.idle_connections(), 0u);
    auto next = scalar<int32_t>(store, "SELECT pg_backend_pid()");
    ASSERT_TRUE(next) << next.error().text();
    EXPECT_NE(*next, pid);
}

TEST(StoreTransactions, DroppedTransactionRollsBackAndReleasesLocks) {
    ScopedEnv env;
    TestDatabase db;
    // Two connections, because the checks on the lock need a second session while conn is still
    // lent.
    auto store = connect(db.socket_dsn() + " pool_max_conns=2");
    auto r = run([&]() -> Task<RepoResult<void>> {
        CO_TRY(auto conn, co_await store.client());
        CO_TRYV(co_await db_batch(conn, "CREATE TABLE t (a int)"));
        {
            CO_TRY(auto tx, co_await begin(conn));
            // A lock at transaction level cannot be unlocked by hand; it ends with the
            // transaction. Whether another session can get it therefore shows whether the
            // transaction has ended.
            CO_TRYV(co_await db_execute(tx, "SELECT pg_advisory_xact_lock($1::int, 7)", {42}));
            CO_TRYV(co_await db_execute(tx, "INSERT INTO t VALUES ($1)", {1}));
        } // dropped without commit
        {
            // Another connection gets the lock at once: the server has already ended the transaction.
            CO_TRY(auto other, co_await store.client());
            // The "try" form answers at once with true or false, so a transaction still open would
            // fail the test instead of hanging it.
            CO_TRY(auto got, co_await db_query_one(other, "SELECT pg_try_advisory_lock($1::int, 7)", {42}));
            EXPECT_TRUE(got.get<bool>(0).value());
            // This lock belongs to the session and would stay with the connection after it went
            // back to the pool.
            CO_TRYV(co_await db_query(other, "SELECT pg_advisory_unlock($1::int, 7)", {42}));
        }
        CO_TRY(auto count, co_await db_query_one(conn, "SELECT count(*) FROM t"));
        EXPECT_EQ(count.get<int64_t>(0).value(), 0);
        {
            // The counterpart on the same connection: it has to be usable after the rollback, and
            // with commit() the row stays.
            CO_TRY(auto tx, co_await begin(conn));
            CO_TRYV(co_await db_execute(tx, "INSERT INTO t VALUES ($1)", {2}));
            CO_TRYV(co_await tx.commit());
        }
        {
            CO_TRY(auto tx, co_await begin(conn));
            // The division by zero happens on the server and aborts the transaction there.
            auto bad = co_await db_execute(tx, "INSERT INTO t VALUES ($1::int / 0)", {1});
            EXPECT_FALSE(bad);
            // Postgres answers a COMMIT in an aborted transaction with ROLLBACK and no error, so
            // commit() must look at the answer itself to report a failure.
            auto committed = co_await tx.commit();
            EXPECT_FALSE(committed); // an aborted transaction is not reported as committed
            if (!committed) {
            EXPECT_NE(committed.error().text().find("rolled back"), std::string::npos);
        }
        }
        CO_TRY(auto after, co_await db_query_one(conn, "SELECT count(*) FROM t"));
        // Of the values 1, 2 and the failed insert, only 2 was committed.
        EXPECT_EQ(after.get<int64_t>(0).value(), 1);
        co_return RepoResult<void>{};
    }());
    ASSERT_TRUE(r) << r.error().text();
    // A transaction left open by hand is rolled back when its connection goes back.
    auto leftover = run([&]() -> Task<RepoResult<void>> {
        CO_TRY(auto conn, co_await store.client());
        // The BEGIN is plain text here, so no transaction guard exists to undo it; only the return
        // to the pool can.
        CO_TRYV(co_await db_batch(conn, "BEGIN; INSERT INTO t VALUES (3)"));
        co_return RepoResult<void>{};
    }());
    ASSERT_TRUE(leftover) << leftover.error().text();
    EXPECT_EQ(scalar<int64_t>(store, "SELECT count(*) FROM t").value(), 1);
}

// --- TLS and sign-in over TCP -----------------------------------------------------------

struct TlsCase {
    std::string name;
    std::string settings; // added to the TCP settings
    std::string host;     // "" = 127.0.0.1, "alt" = the address outside the certificate
    // Decides which of the other fields count: ssl is compared only after a connection, and
    // error_part is searched for only after a failure.
    bool ok;
    bool ssl = true;
    std::string error_part = "";
};

TEST(StoreTls, ModesAgainstTheServer) {
    ScopedEnv env;
    TestDatabase db;
    const auto& pg = db.cluster();
    const std::string ca = " sslrootcert=" + pg.ca_file, other = " sslrootcert=" + pg.other_ca_file;
    // The two root files tell apart what a mode checks: the right one with a wrong host separates
    // verify-full from verify-ca, and the wrong one separates "require" with a root file, which
    // fails, from "prefer", which ignores it. With "allow", the default ssl = true demands
    // encryption although the server also takes plain connections, as "disable" shows.
    const TlsCase cases[] = {
        {"verify-full by name", "sslmode=verify-full" + ca, "localhost", true},
        {"verify-full by address", "sslmode=verify-full" + ca, "", true},
        {"verify-full wrong host", "sslmode=verify-full" + ca, "alt", false, true, "does not match host name"},
        {"verify-full wrong ca", "sslmode=verify-full" + other, "", false, true, "certificate verify failed"},
        {"verify-ca ignores the host", "sslmode=verify-ca" + ca, "alt", true},
        {"require takes any certificate", "sslmode=require", "alt", true},
        {"require with a root file checks the chain", "sslmode=require" + other, "", false, true, "certificate verify failed"},
        {"require with the right root file", "sslmode=require" + ca, "alt", true},
        {"prefer", "sslmode=prefer" + other, "alt", true},
        {"allow tries TLS first", "sslmode=allow", "", true},
        {"disable is plain", "sslmode=disable", "", true, false},
        {"no sni", "sslmode=verify-full sslsni=0" + ca, "localhost", true},
        {"channel binding", "sslmode=require channel_binding=require", "", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string host = c.host == "alt" ? pg.alt_host : c.host;
        if (c.host == "alt" && host.empty()) continue; // no second loopback address here
        auto store = connect(db.tcp_dsn(host) + " " + c.settings);
        // Asks the server about its own session, so the answer does not rest on what the client
        // believes it negotiated.
        auto ssl = scalar<bool>(store, "SELECT ssl FROM pg_stat_ssl WHERE pid = pg_backend_pid()");
        if (!c.ok) {
            ASSERT_FALSE(ssl);
            EXPECT_NE(ssl.error().text().find(c.error_part), std::string::npos) << ssl.error().text();
            continue;
        }
        ASSERT_TRUE(ssl) << ssl.error().text();
        EXPECT_EQ(*ssl, c.ssl);
    }
}

TEST(StoreTls, SystemRootsFromTheEnvironment) {
    ScopedEnv env;
    TestDatabase db;
    // Makes the test's own authority the system's root, since that is the file OpenSSL reads its
    // default roots from.
    env.set("SSL_CERT_FILE", db.cluster().ca_file);
    auto store = connect(db.tcp_dsn("localhost") + " sslrootcert=system sslmode=disable");
    // Encrypted in spite of sslmode=disable: asking for the system's roots outranks the mode given
    // beside it.
    EXPECT_EQ(scalar<bool>(store, "SELECT ssl FROM pg_stat_ssl WHERE pid = pg_backend_pid()").value(), true);
    // The directory is pointed at a path that does not exist, so that no roots from the machine
    // itself can help the verification along.
    env.set("SSL_CERT_FILE", db.cluster().other_ca_file).set("SSL_CERT_DIR", "/no/such");
    auto wrong = connect(db.tcp_dsn("localhost") + " sslmode=verify-ca");
    EXPECT_FALSE(scalar<bool>(wrong, "SELECT true"));
}

TEST(StoreSignIn, ScramPasswords) {
    ScopedEnv env;
    TestDatabase db;
    const auto& pg = db.cluster();
    EXPECT_EQ(scalar<int32_t>(connect(db.tcp_dsn() + " sslmode=disable"), "SELECT 1").value(), 1);
    // Confirms that the role's password is stored as SCRAM, so the sign-in above could not have
    // used an older method.
    EXPECT_EQ(db.psql("SELECT rolpassword LIKE 'SCRAM-SHA-256$%' FROM pg_authid WHERE rolname = '" + pg.user + "'"), "t\n");
    auto wrong = connect("host=" + pg.tcp_host + " port=" + std::to_string(pg.port) + " user=" + pg.user +
                         " password=wrong dbname=" + db.name());
    auto r = scalar<int32_t>(wrong, "SELECT 1");
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().text().find("password authentication failed"), std::string::npos) << r.error().text();
    // The password tried is the word "wrong", so finding it in the text would mean that the error
    // gives passwords away.
    EXPECT_EQ(r.error().text().find("wrong"), std::string::npos);

    TempDir dir;
    // One line in the usual form host:port:database:user:password. The permissions are narrowed
    // afterwards because libpq ignores a password file that others can read.
    write_file(dir / "pgpass", "localhost:" + std::to_string(pg.port) + ":" + db.name() + ":" + pg.user + ":" +
                                   pg.password + "\n");
    ::chmod((dir / "pgpass").c_str(), 0600);
    env.set("PGPASSFILE", (dir / "pgpass").string());
    // Over the socket the password file is looked up for "localhost".
    auto from_file = connect("host=" + pg.socket_dir + " port=" + std::to_string(pg.port) + " user=" + pg.user +
                             " dbname=" + db.name());
    // These settings hold no password, so one can only come from the file.
    auto ok = scalar<int32_t>(from_file, "SELECT 1");
    ASSERT_TRUE(ok) << ok.error().text();
}

TEST(StoreSignIn, ConnectTimeoutPerAttempt) {
    ScopedEnv env;
    // A listener that never answers: the attempt must end at the time limit.
    std::uint16_t port = 0;
    int fd = zerva::testing::listen_on_loopback(port, 1);
    ASSERT_GE(fd, 0);
    auto store = connect("host=127.0.0.1 port=" + std::to_string(port) + " user=u connect_timeout=1");
    // The listener never answers: only the 1 s limit can end the attempt, which the
    // text names.
    auto r = run(store.client());
    ::close(fd);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().text().find("timeout expired"), std::string::npos) << r.error().text();
}

TEST(StoreSignIn, ConnectTimeoutRunsOnTheStoresClock) {
    // The same attempt on a steered clock: it waits for as long as the clock stands
    // short of the limit, and ends, naming the time-out, as soon as it reaches it.
    ScopedEnv env;
    std::uint16_t port = 0;
    int fd = zerva::testing::listen_on_loopback(port, 1);
    ASSERT_GE(fd, 0);
    auto clock = zerva::testing::ManualClock::create();
    // The limit is 30 seconds, far longer than the test should take, so only the steered clock can
    // bring it about in good time.
    auto opened = Store::connect("host=127.0.0.1 port=" + std::to_string(port) + " user=u connect_timeout=30",
                                 "", nullptr, nullptr, clock);
    ASSERT_TRUE(opened) << opened.error().text();
    std::promise<std::string> outcome;
    auto ended = outcome.get_future();
    // The attempt blocks until it ends, so it needs its own thread while this one moves the clock.
    // The outcome comes back through the promise.
    std::thread attempt([&] {
        auto r = run(opened->client());
        outcome.set_value(r ? "connected" : r.error().text());
    });
    // The clock may move only once the attempt sleeps on it; moving it earlier would shift the
    // start of the wait and not shorten it. The result is kept for later, because returning here
    // would destroy a thread that is not yet joined, which ends the program.
    const bool waits = clock->wait_sleepers(1);
    if (waits) {
        // 29 of the 30 seconds leave the attempt waiting, and the one second more reaches the
        // limit exactly. The wait of 0 s only looks at the future and takes no time.
        clock->advance(29s);
        EXPECT_EQ(ended.wait_for(0s), std::future_status::timeout) << "ended before its time";
        clock->advance(1s);
    }
    attempt.join();
    ::close(fd);
    ASSERT_TRUE(waits) << "the attempt never waited on the store's clock";
    const std::string text = ended.get();
    EXPECT_NE(text.find("timeout expired"), std::string::npos) << text;
}

} // namespace
} // namespace zerva::store
