// The pool across server restarts: the server is killed and started again while many
// tasks on several threads run statements through a small pool. libpq closes a socket
// by itself when its connection drops, and on another thread a new connection may get
// the same descriptor number at once; nothing of the old connection may then touch that
// number, or a request waits for good.

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <thread>

#include "store/store.hpp"
#include "tests/store/helpers.hpp"
#include "tests/support/async.hpp"
#include "tests/support/postgres.hpp"

namespace zerva::store {
namespace {

using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;
namespace asio = boost::asio;
using zerva::testing::PostgresCluster;

// A cluster of the test's own: the shared one must not be restarted under other tests.
struct OwnCluster {
    PostgresCluster cluster = zerva::testing::start_owned_postgres_cluster();
    ~OwnCluster() { zerva::testing::stop_postgres_cluster(cluster); }
};

// Several threads running one io_context until the object ends.
struct Threads {
    explicit Threads(int n) : io(n), work(asio::make_work_guard(io)) {
        for (int i = 0; i < n; ++i) threads.emplace_back([this] { io.run(); });
    }
    ~Threads() {
        work.reset();
        io.stop(); // a task still waiting here has hung: it is dropped with the context
        for (auto& t : threads) t.join();
    }
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> work;
    std::vector<std::thread> threads;
};

using zerva::testing::sleep_for;

// Polls `done` until it holds or `limit` has passed.
bool wait_until(const std::function<bool()>& done, std::chrono::seconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// The states ("01" established, "08" close-wait, ...) of this process's TCP sockets
// whose peer port is `port`.
std::multiset<std::string> sockets_to(int port) {
    std::set<std::string> mine;
    for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        auto target = std::filesystem::read_symlink(fd.path(), ec).string();
        if (target.starts_with("socket:[")) mine.insert(target.substr(8, target.size() - 9));
    }
    std::multiset<std::string> states;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line); // header
        while (std::getline(in, line)) {
            std::istringstream f(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
            f >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
            auto colon = remote.rfind(':');
            if (colon == std::string::npos || std::stoi(remote.substr(colon + 1), nullptr, 16) != port) continue;
            if (mine.count(inode)) states.insert(state);
        }
    }
    return states;
}

// What one request does; the restarts hit each kind at every stage.
enum class Request { Query, Commit, Abandon, RacedByTimer };

Task<bool> query(const Store& store, int n) {
    auto conn = co_await store.client();
    if (!conn) co_return false;
    auto row = co_await db_query_one(*conn, "SELECT $1::int", {n});
    co_return row && row->get<int32_t>(0).value_or(-1) == n;
}

Task<bool> transaction(const Store& store, bool commit) {
    auto conn = co_await store.client();
    if (!conn) co_return false;
    auto tx = co_await begin(*conn);
    if (!tx) co_return false;
    if (!co_await db_execute(*tx, "SELECT pg_sleep(0.002)")) co_return false;
    if (!commit) co_return true; // dropped: the rollback is sent on the way out
    co_return bool(co_await tx->commit());
}

Task<bool> request(const Store& store, Request kind, int n) {
    switch (kind) {
    case Request::Query: co_return co_await query(store, n);
    case Request::Commit: co_return co_await transaction(store, true);
    case Request::Abandon: co_return co_await transaction(store, false);
    case Request::RacedByTimer: {
        // Cancelled wherever it is: waiting for the pool, connecting, or mid-statement.
        auto r = co_await (transaction(store, true) || sleep_for(std::chrono::milliseconds(1 + n % 4)));
        co_return r.index() == 0 && std::get<0>(r);
    }
    }
    co_return false;
}

TEST(StorePoolRestarts, EveryRequestIsAnsweredAndThePoolIsWholeAfterwards) {
    constexpr int kPool = 8, kClients = 64, kThreads = 8, kRestarts = 40;
    store::testing::ScopedEnv env;
    OwnCluster own;
    // A server process still waiting for a client to sign in holds up an immediate
    // shutdown until this runs out; the default, a minute, would stretch a run in which
    // a client hangs.
    zerva::testing::run_psql(own.cluster, "postgres", "ALTER SYSTEM SET authentication_timeout = '2s'");
    zerva::testing::run_psql(own.cluster, "postgres", "SELECT pg_reload_conf()");
    zerva::testing::TestDatabase db(own.cluster);
    auto opened = Store::connect(db.tcp_dsn() + " pool_max_conns=" + std::to_string(kPool), "", nullptr);
    ASSERT_TRUE(opened) << opened.error().text();
    const Store& store = *opened;

    std::atomic<bool> stop{false};
    std::atomic<int> issued{0}, answered{0}, succeeded{0}, clients_done{0}, thrown{0};
    {
        Threads rt(kThreads);
        for (int c = 0; c < kClients; ++c) {
            // Each on a strand of its own, as the server runs a request.
            asio::co_spawn(
                asio::make_strand(rt.io),
                [&, c]() -> Task<void> {
                    for (int i = 0; !stop; ++i) {
                        ++issued;
                        bool ok = co_await request(store, static_cast<Request>((c + i) % 4), i);
                        ++answered;
                        if (ok) ++succeeded;
                    }
                    ++clients_done;
                },
                [&](std::exception_ptr e) {
                    if (e) ++thrown;
                });
        }
        ASSERT_TRUE(wait_until([&] { return succeeded >= kClients; }, 20s)) << "no statement succeeded";
        for (int r = 0; r < kRestarts; ++r) {
            zerva::testing::restart_postgres_cluster(own.cluster);
            // The clients reconnect and get busy again before the next restart.
            const int seen = succeeded;
            ASSERT_TRUE(wait_until([&] { return succeeded >= seen + kClients; }, 20s)) << "restart " << r;
        }
        stop = true;
        bool all_done = wait_until([&] { return clients_done == kClients; }, 15s);
        EXPECT_TRUE(all_done) << issued - answered << " of " << issued << " requests were never answered";
        EXPECT_EQ(thrown.load(), 0);
        if (!all_done) return;

        // Whole afterwards: every admission can be taken at once and gives a working
        // connection.
        std::atomic<int> holding{0}, burst_ok{0}, burst_done{0};
        for (int c = 0; c < kPool; ++c) {
            asio::co_spawn(
                asio::make_strand(rt.io),
                [&]() -> Task<void> {
                    auto conn = co_await store.client();
                    if (conn) {
                        ++holding;
                        while (holding < kPool) co_await sleep_for(2ms);
                        auto row = co_await db_query_one(*conn, "SELECT 1");
                        if (row) ++burst_ok;
                    }
                    ++burst_done;
                },
                [](std::exception_ptr) {});
        }
        bool burst_whole = wait_until([&] { return burst_done == kPool; }, 10s);
        EXPECT_TRUE(burst_whole) << holding << " of " << kPool << " connections could be taken at once";
        if (!burst_whole) return;
        EXPECT_EQ(burst_ok.load(), kPool);
    }
    EXPECT_EQ(store.idle_connections(), static_cast<size_t>(kPool));
    auto states = sockets_to(own.cluster.port);
    EXPECT_EQ(states.count("08"), 0u) << "connections left in CLOSE_WAIT";
    std::string seen;
    for (const auto& st : states) seen += st + " ";
    EXPECT_EQ(states.size(), static_cast<size_t>(kPool)) << "socket states: " << seen;
}

} // namespace
} // namespace zerva::store
