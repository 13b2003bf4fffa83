// Reads that find every connection out wait in line together and go to the server in one
// pipeline: each still gets its own rows, or its own error, and the connection comes back
// as clean as from any other use.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/event.hpp"
#include "store/store.hpp"
#include "tests/store/helpers.hpp"
#include "tests/support/postgres.hpp"

namespace zerva::store {
namespace {

using store::testing::run;
using store::testing::ScopedEnv;
using zerva::testing::TestDatabase;
namespace asio = boost::asio;

Store store_with(const std::string& dsn) {
    auto s = Store::connect(dsn, "", nullptr);
    if (!s) throw std::runtime_error(s.error().text());
    return std::move(*s);
}

Task<void> other_turns(int n) {
    for (int i = 0; i < n; ++i) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

// What a read gave: its first row's first column as text, or its error.
struct Outcome {
    bool done = false;
    std::optional<std::string> value;
    std::string error;
};

Task<void> read_into(const Store& store, std::string_view sql, Params params, Outcome& out) {
    auto rows = co_await store.read(sql, std::move(params));
    out.done = true;
    if (!rows) {
        out.error = rows.error().text();
        co_return;
    }
    if (rows->size() != 1) {
        out.error = std::to_string(rows->size()) + " rows";
        co_return;
    }
    auto v = (*rows)[0].get<std::optional<std::string>>(0);
    if (!v) out.error = v.error().text();
    else out.value = *v ? **v : "NULL";
}

int server_pid(const Store& store) {
    auto pid = run([&]() -> Task<RepoResult<int32_t>> {
        CO_TRY(auto rows, co_await store.read("SELECT pg_backend_pid()"));
        co_return rows[0].get<int32_t>(0).value();
    }());
    if (!pid) throw std::runtime_error(pid.error().text());
    return *pid;
}

// Holds the pool's one connection until `release` is signalled, so that reads queue.
Task<void> hold_connection(const Store& store, core::Event& release, bool& held) {
    auto conn = co_await store.client();
    EXPECT_TRUE(conn);
    held = true;
    co_await release.wait();
}

template <class Queue, class Then>
Task<void> queue_then_release(core::Event& release, const bool& held, Queue& queue, Then& then) {
    while (!held) co_await other_turns(1);
    auto ex = co_await asio::this_coro::executor;
    queue(ex);
    co_await other_turns(10); // until what `queue` started waits in line
    release.signal();
    co_await then(ex);
}

Task<void> nothing_more(asio::any_io_executor) { co_return; }

// On a runtime of its own: holds the pool's one connection while `queue` starts its
// tasks, then lets it go and runs `then`; returns once every task is done.
template <class Queue, class Then = decltype(&nothing_more)>
void with_connection_held(const Store& store, Queue queue, Then then = &nothing_more) {
    asio::io_context io;
    core::Event release(io.get_executor());
    bool held = false;
    asio::co_spawn(io, hold_connection(store, release, held), asio::detached);
    asio::co_spawn(io, queue_then_release(release, held, queue, then), asio::detached);
    io.run();
}

TEST(StoreReads, QueuedReadsGoInOnePipelineEachWithItsOwnAnswer) {
    ScopedEnv env;
    TestDatabase db;
    auto store = store_with(db.socket_dsn() + " pool_max_conns=1");
    const int pid = server_pid(store);

    struct Case {
        std::string_view sql;
        std::vector<std::string> params;
        std::optional<std::string> value; // else the error holds `error`
        std::string error;
    };
    const std::vector<Case> cases = {
        {"SELECT ($1::int8 * 10)::text", {"1"}, "10", ""},
        // A text the connection has not prepared yet, twice in the same pipeline.
        {"SELECT $1::text || '!'", {"a"}, "a!", ""},
        {"SELECT $1::text || '!'", {"b"}, "b!", ""},
        // A failure while running: the statements beside it are not touched.
        {"SELECT (10 / ($1::int8 - 5))::text", {"5"}, std::nullopt, "division by zero"},
        {"SELECT ($1::int8 * 10)::text", {"2"}, "20", ""},
        // A failure while preparing.
        {"SELECT no_such_column", {}, std::nullopt, "no_such_column"},
        {"SELECT ($1::int8 * 10)::text", {"3"}, "30", ""},
        {"SELECT NULL::text", {}, "NULL", ""},
    };
    std::vector<Outcome> outcomes(cases.size());
    with_connection_held(store, [&](const asio::any_io_executor& ex) {
        for (size_t i = 0; i < cases.size(); ++i) {
            Params params;
            for (const auto& p : cases[i].params) params.push_back(Param(p));
            asio::co_spawn(ex, read_into(store, cases[i].sql, std::move(params), outcomes[i]), asio::detached);
        }
    });

    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(std::string(cases[i].sql) + " #" + std::to_string(i));
        ASSERT_TRUE(outcomes[i].done);
        EXPECT_EQ(outcomes[i].value, cases[i].value) << outcomes[i].error;
        if (!cases[i].value) {
            EXPECT_NE(outcomes[i].error.find(cases[i].error), std::string::npos) << outcomes[i].error;
        }
    }
    EXPECT_EQ(store.read_pipelines(), 1u);

    // The connection came back out of its pipeline and is lent again as it was: its
    // server process, its transactions and its prepared statements, less the one that
    // failed, which fails again as itself.
    EXPECT_EQ(store.idle_connections(), 1u);
    EXPECT_EQ(server_pid(store), pid);
    auto in_transaction = run([&]() -> Task<RepoResult<int64_t>> {
        CO_TRY(auto conn, co_await store.client());
        CO_TRY(auto tx, co_await begin(conn));
        CO_TRY(auto row, co_await db_query_one(tx, "SELECT count(*) FROM pg_prepared_statements WHERE statement = 'SELECT no_such_column'"));
        CO_TRYV(co_await tx.commit());
        co_return row.get<int64_t>(0).value();
    }());
    ASSERT_TRUE(in_transaction) << in_transaction.error().text();
    EXPECT_EQ(*in_transaction, 0);
    Outcome again;
    run(read_into(store, "SELECT no_such_column", {}, again));
    EXPECT_NE(again.error.find("no_such_column"), std::string::npos) << again.error;
    EXPECT_EQ(server_pid(store), pid);
}

TEST(StoreReads, AConnectionLostInThePipelineFailsWhatFollowsAndIsNotLentAgain) {
    ScopedEnv env;
    TestDatabase db;
    auto store = store_with(db.socket_dsn() + " pool_max_conns=1");
    const int pid = server_pid(store);
    Outcome before, ending, after;
    with_connection_held(store, [&](const asio::any_io_executor& ex) {
        asio::co_spawn(ex, read_into(store, "SELECT $1::text", {"first"}, before), asio::detached);
        asio::co_spawn(ex, read_into(store, "SELECT pg_terminate_backend(pg_backend_pid())::text", {}, ending), asio::detached);
        asio::co_spawn(ex, read_into(store, "SELECT $1::text", {"last"}, after), asio::detached);
    });
    ASSERT_TRUE(before.done && ending.done && after.done);
    EXPECT_EQ(before.value, "first") << before.error;
    EXPECT_FALSE(ending.value);
    EXPECT_FALSE(after.value);
    EXPECT_FALSE(after.error.empty());
    // The next read gets a connection of its own, not the lost one.
    EXPECT_NE(server_pid(store), pid);
}

// A pipeline keeps its connection for the thread's next reads only while nobody else waits
// for one: a task that asked meanwhile is served first.
TEST(StoreReads, APipelineHandsItsConnectionOnToATaskInLineBeforeItsNextReads) {
    ScopedEnv env;
    TestDatabase db;
    auto store = store_with(db.socket_dsn() + " pool_max_conns=1");
    server_pid(store); // the connection, idle, so that it is lent at once below
    std::vector<std::string> events;
    Outcome first, next;
    auto serve_task = [&]() -> Task<void> {
        auto conn = co_await store.client();
        EXPECT_TRUE(conn);
        events.push_back("task served");
    };
    auto read_next = [&]() -> Task<void> {
        co_await read_into(store, "SELECT $1::text", {"next"}, next);
        events.push_back("read answered");
    };
    with_connection_held(
        store,
        [&](const asio::any_io_executor& ex) {
            asio::co_spawn(ex, read_into(store, "SELECT $1::text", {"first"}, first), asio::detached);
        },
        [&](asio::any_io_executor ex) -> Task<void> {
            // The first pipeline is out; a task asks for a connection, and a read comes.
            while (store.read_pipelines() == 0) co_await other_turns(1);
            asio::co_spawn(ex, serve_task(), asio::detached);
            asio::co_spawn(ex, read_next(), asio::detached);
        });
    EXPECT_EQ(first.value, "first") << first.error;
    EXPECT_EQ(next.value, "next") << next.error;
    EXPECT_EQ(events, (std::vector<std::string>{"task served", "read answered"}));
}

// A pool closed while reads wait in line fails them with the pool's own error, and every
// read after them.
TEST(StoreReads, APoolClosedWhileReadsWaitInLineFailsThem) {
    ScopedEnv env;
    TestDatabase db;
    auto store = store_with(db.socket_dsn() + " pool_max_conns=1");
    std::vector<Outcome> outcomes(3);
    with_connection_held(store, [&](const asio::any_io_executor& ex) {
        for (auto& o : outcomes) asio::co_spawn(ex, read_into(store, "SELECT $1::text", {"x"}, o), asio::detached);
        asio::co_spawn(ex, [&]() -> Task<void> {
            co_await other_turns(5); // the reads wait in line by then
            store.close();
        }, asio::detached);
    });
    for (const auto& o : outcomes) {
        ASSERT_TRUE(o.done);
        EXPECT_EQ(o.error, "store: Pool has been closed");
    }
    Outcome later;
    run(read_into(store, "SELECT $1::text", {"x"}, later));
    EXPECT_EQ(later.error, "store: Pool has been closed");
}

// Reads that come while a read of their thread runs wait for it, even with a connection
// free, and go on its connection together once it has answered.
TEST(StoreReads, ReadsWhileOneRunsGoOnItsConnectionInOnePipeline) {
    ScopedEnv env;
    TestDatabase db;
    auto store = store_with(db.socket_dsn() + " pool_max_conns=2");
    run([&]() -> Task<void> { // both connections made, and idle
        auto a = co_await store.client();
        auto b = co_await store.client();
        EXPECT_TRUE(a && b);
    }());
    std::vector<Outcome> pids(3);
    asio::io_context io;
    for (auto& o : pids) asio::co_spawn(io, read_into(store, "SELECT pg_backend_pid()::text", {}, o), asio::detached);
    io.run();
    for (const auto& o : pids) ASSERT_TRUE(o.value) << o.error;
    EXPECT_EQ(pids[1].value, pids[0].value);
    EXPECT_EQ(pids[2].value, pids[0].value);
    EXPECT_EQ(store.read_pipelines(), 1u);
    EXPECT_EQ(store.idle_connections(), 2u);
}

// A read cut short while others wait for it leaves them neither waiting nor on a
// connection in the middle of its statement: they are served on another.
TEST(StoreReads, ReadsWaitingForOneCutShortAreServedWithoutIt) {
    using namespace boost::asio::experimental::awaitable_operators;
    ScopedEnv env;
    TestDatabase db;
    auto store = store_with(db.socket_dsn() + " pool_max_conns=1");
    const int pid = server_pid(store);
    Outcome cut, waiting;
    auto slow = [&]() -> Task<void> { co_await read_into(store, "SELECT pg_sleep(5)::text", {}, cut); };
    auto later = [&]() -> Task<void> {
        co_await other_turns(1); // the slow read is out by then
        co_await read_into(store, "SELECT $1::text", {"waiting"}, waiting);
    };
    asio::io_context io;
    asio::co_spawn(io, [&]() -> Task<void> {
        asio::co_spawn(co_await asio::this_coro::executor, later(), asio::detached);
        co_await (slow() || other_turns(20));
    }, asio::detached);
    io.run();
    EXPECT_FALSE(cut.value);
    EXPECT_NE(cut.error.find("canceled"), std::string::npos) << cut.error;
    EXPECT_EQ(waiting.value, "waiting") << waiting.error;
    EXPECT_NE(server_pid(store), pid); // the cut connection was closed, not lent again
}

TEST(StoreReads, ManyThreadsReadingAtOnceEachGetTheirOwnRows) {
    ScopedEnv env;
    TestDatabase db;
    auto store = store_with(db.socket_dsn() + " pool_max_conns=2");
    asio::io_context io(4);
    std::atomic<int> ok{0}, wrong{0};
    std::string first_wrong;
    std::mutex m;
    for (int t = 0; t < 48; ++t) {
        asio::co_spawn(io, [&, t]() -> Task<void> {
            for (int i = 0; i < 25; ++i) {
                const std::string tag = std::to_string(t) + "/" + std::to_string(i);
                auto rows = co_await store.read("SELECT $1::text, $2::int8 + 1", {tag, i});
                auto text = rows && rows->size() == 1 ? (*rows)[0].get<std::string>(0) : DbResult<std::string>{};
                auto n = rows && rows->size() == 1 ? (*rows)[0].get<int64_t>(1) : DbResult<int64_t>{};
                if (rows && text && *text == tag && n && *n == i + 1) {
                    ++ok;
                } else {
                    std::lock_guard hold(m);
                    if (!wrong++) first_wrong = tag + ": " + (rows ? "other rows" : rows.error().text());
                }
            }
        }, asio::detached);
    }
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) threads.emplace_back([&] { io.run(); });
    for (auto& th : threads) th.join();
    EXPECT_EQ(wrong.load(), 0) << first_wrong;
    EXPECT_EQ(ok.load(), 48 * 25);
    EXPECT_GT(store.read_pipelines(), 0u);
    EXPECT_LE(store.idle_connections(), 2u);
}

TEST(StoreReads, ARuntimeEndingWithReadsInLineLeavesTheStoreUsable) {
    ScopedEnv env;
    TestDatabase db;
    auto store = store_with(db.socket_dsn() + " pool_max_conns=1");
    server_pid(store); // the connection, idle, so that it is lent at once below
    struct Case {
        const char* name;
        // Starts the tasks on `io`; the reads are to be waiting once it has nothing to run.
        std::function<void(asio::io_context&, core::Event&, bool&, std::vector<Outcome>&)> start;
    };
    const Case cases[] = {
        {"in line for a connection",
         [&](asio::io_context& io, core::Event& never, bool& held, std::vector<Outcome>& outcomes) {
             asio::co_spawn(io, hold_connection(store, never, held), asio::detached);
             asio::co_spawn(io, [&]() -> Task<void> {
                 while (!held) co_await other_turns(1);
                 for (auto& o : outcomes)
                     asio::co_spawn(co_await asio::this_coro::executor, read_into(store, "SELECT $1::text", {"x"}, o),
                                    asio::detached);
             }, asio::detached);
         }},
        {"waiting for a read of their thread",
         [&](asio::io_context& io, core::Event&, bool& held, std::vector<Outcome>& outcomes) {
             held = true;
             asio::co_spawn(io, read_into(store, "SELECT pg_sleep(5)::text", {}, outcomes[0]), asio::detached);
             asio::co_spawn(io, [&]() -> Task<void> {
                 co_await other_turns(1);
                 for (size_t i = 1; i < outcomes.size(); ++i)
                     asio::co_spawn(co_await asio::this_coro::executor,
                                    read_into(store, "SELECT $1::text", {"x"}, outcomes[i]), asio::detached);
             }, asio::detached);
         }},
    };
    // Each runtime in the same place: a line left behind by the one before would be taken
    // for the next one's.
    std::optional<asio::io_context> io;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Outcome> outcomes(3);
        io.emplace();
        {
            core::Event never(io->get_executor());
            bool held = false;
            c.start(*io, never, held, outcomes);
            while (io->poll() > 0) {
            }
            EXPECT_TRUE(held);
            for (const auto& o : outcomes) EXPECT_FALSE(o.done);
        }
        io.reset();
        // The runtime and its tasks are gone; the store reads on the next as before.
        io.emplace();
        std::vector<Outcome> again(3);
        for (auto& o : again) asio::co_spawn(*io, read_into(store, "SELECT $1::text", {"again"}, o), asio::detached);
        io->run();
        for (const auto& o : again) EXPECT_EQ(o.value, "again") << o.error;
        io.reset();
    }
}

} // namespace
} // namespace zerva::store
