// Which thread a request's work runs on: a served connection and the statements of its
// requests stay on the thread it was given, and the pool lends a connection to a task
// on another thread as readily, preferring one that thread watches already. A task
// that waits for a connection is served by one given back on its own thread first, but
// never passed over for good.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <condition_variable>
#include <future>
#include <sstream>
#include <optional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/blocking.hpp"
#include "core/http_server.hpp"
#include "core/threads.hpp"
#include "store/store.hpp"
#include "tests/store/helpers.hpp"
#include "tests/support/loopback.hpp"
#include "tests/support/postgres.hpp"

namespace zerva::store {
namespace {

using store::testing::ScopedEnv;
using zerva::testing::TestDatabase;
namespace asio = boost::asio;

Store open_store(const std::string& dsn) {
    auto s = Store::connect(dsn, "", nullptr);
    if (!s) throw std::runtime_error(s.error().text());
    return std::move(*s);
}

// Sends `count` keep-alive GETs of `path` and reads each answer; the bodies, or what went
// wrong.
std::vector<std::string> get_many(std::uint16_t port, const std::string& path, int count) {
    std::vector<std::string> bodies;
    int fd = zerva::testing::connect_to_loopback(port);
    if (fd < 0) return {"cannot connect"};
    std::string pending;
    char buf[4096];
    for (int i = 0; i < count; ++i) {
        const std::string request = "GET " + path + " HTTP/1.1\r\nHost: t\r\n\r\n";
        if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
            bodies.push_back("cannot send");
            break;
        }
        std::size_t end = 0, length = 0;
        for (;;) {
            if (end == 0) {
                if (auto at = pending.find("\r\n\r\n"); at != std::string::npos) {
                    end = at + 4;
                    auto field = pending.find("content-length: ");
                    length = field < at ? std::stoul(pending.substr(field + 16)) : 0;
                }
            }
            if (end != 0 && pending.size() >= end + length) break;
            const auto n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            pending.append(buf, static_cast<std::size_t>(n));
        }
        if (end == 0 || pending.size() < end + length) {
            bodies.push_back("cut short");
            break;
        }
        bodies.push_back(pending.substr(end, length));
        pending.erase(0, end + length);
    }
    ::close(fd);
    return bodies;
}

TEST(StoreThreads, ARequestAndItsStatementsStayOnTheThreadOfItsConnection) {
    // Clients on keep-alive connections to a server of the multi-threaded runtime, whose
    // handler runs three statements on a pooled connection. Every step of every request
    // of one connection notes its thread: all of a connection's are one thread, and the
    // connections are spread over the runtime's threads.
    ScopedEnv env;
    TestDatabase db;
    auto store = open_store(db.socket_dsn() + " pool_max_conns=3");
    constexpr int kClients = 6, kRequests = 15;
    std::mutex mutex;
    std::map<std::string, std::set<std::thread::id>> threads; // by client
    core::http::Router router([&](core::http::Request& request) -> core::Task<core::http::Response> {
        std::vector<std::thread::id> seen{std::this_thread::get_id()};
        auto conn = co_await store.client();
        if (!conn) co_return core::http::Response(500, conn.error().text());
        seen.push_back(std::this_thread::get_id());
        for (int i = 0; i < 3; ++i) {
            auto row = co_await db_query_one(*conn, "SELECT $1::int + 1", {i});
            if (!row || row->get<int32_t>(0).value_or(-1) != i + 1) co_return core::http::Response(500, "wrong row");
            seen.push_back(std::this_thread::get_id());
        }
        std::lock_guard lock(mutex);
        threads[request.target].insert(seen.begin(), seen.end());
        co_return core::http::Response(200, "ok");
    });
    std::vector<std::vector<std::string>> answers(kClients);
    auto r = core::block_on_multi([&]() -> core::Task<core::Result<>> {
        auto ex = co_await asio::this_coro::executor;
        core::http::Listener listener(ex, {asio::ip::make_address("127.0.0.1"), 0});
        const auto port = listener.local_endpoint().port();
        // The clients are the server's shutdown: it stops serving once they are done.
        auto clients = [&answers, port]() -> core::Task<void> {
            co_await core::run_blocking([&answers, port] {
                std::vector<std::thread> running;
                for (int c = 0; c < kClients; ++c)
                    running.emplace_back(
                        [&answers, port, c] { answers[c] = get_many(port, "/client/" + std::to_string(c), kRequests); });
                for (auto& t : running) t.join();
            });
        };
        co_await core::http::serve_listener(std::move(listener), router, clients());
        co_return core::Result<>{};
    });
    ASSERT_TRUE(r) << r.error().text();
    for (int c = 0; c < kClients; ++c) {
        EXPECT_EQ(answers[c], std::vector<std::string>(kRequests, "ok")) << "client " << c;
    }
    ASSERT_EQ(threads.size(), std::size_t{kClients});
    std::set<std::thread::id> all;
    for (const auto& [client, ids] : threads) {
        EXPECT_EQ(ids.size(), 1u) << client << " ran on several threads";
        all.insert(ids.begin(), ids.end());
    }
    if (core::runtime_threads() > 1) {
        EXPECT_GT(all.size(), 1u) << "the connections all went to one thread";
    }
}

// A context and the thread that runs it.
struct Thread {
    asio::io_context io{1};
    asio::executor_work_guard<asio::io_context::executor_type> busy = asio::make_work_guard(io);
    std::thread thread{[this] { io.run(); }};
    ~Thread() {
        busy.reset();
        thread.join();
    }
    // Runs `fn` (a task) there and waits for its end.
    template <class F>
    void run(F fn) {
        std::promise<void> done;
        asio::co_spawn(io, fn(), [&](std::exception_ptr) { done.set_value(); });
        done.get_future().wait();
    }
};

TEST(StoreThreads, ConnectionsLentAcrossThreads) {
    // Each step: the named threads take a connection each, in that order, every one held
    // until the step's last has its own; then they give them back in the same order. A
    // connection works on whichever thread takes it, its statements complete there, and a
    // thread that finds one idle that it used last gets that one rather than another.
    struct Case {
        const char* name;
        int pool;
        std::vector<std::string> steps;
    };
    const Case cases[] = {
        {"one connection back and forth", 1, {"A", "A", "B", "A", "B", "B", "A"}},
        {"each thread takes its own back", 2, {"AB", "A", "B", "BA", "AB", "B", "A"}},
        {"a thread borrows the other's", 2, {"AA", "B", "BB", "A", "AB", "BA"}},
        {"three connections over two threads", 3, {"AAB", "B", "BBA", "AB", "BAA", "A"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedEnv env;
        TestDatabase db;
        auto store = open_store(db.socket_dsn() + " pool_max_conns=" + std::to_string(c.pool));
        std::map<char, Thread> threads;
        threads.try_emplace('A');
        threads.try_emplace('B');
        std::map<int, char> last_used; // backend pid: the thread whose task used it last
        std::set<int> idle;
        int statement = 0;
        for (const std::string& step : c.steps) {
            SCOPED_TRACE("step " + step);
            std::vector<std::optional<PooledConnection>> held(step.size());
            std::vector<int> pids(step.size());
            for (std::size_t i = 0; i < step.size(); ++i) {
                const char who = step[i];
                Thread& t = threads.at(who);
                bool own_idle = false;
                for (int pid : idle) own_idle |= last_used.at(pid) == who;
                const int n = ++statement;
                t.run([&]() -> core::Task<void> {
                    auto conn = co_await store.client();
                    EXPECT_TRUE(conn) << conn.error().text();
                    if (!conn) co_return;
                    auto row = co_await db_query_one(*conn, "SELECT pg_backend_pid(), $1::int", {n});
                    EXPECT_TRUE(row) << row.error().text();
                    if (!row) co_return;
                    EXPECT_EQ(row->get<int32_t>(1).value_or(-1), n);
                    EXPECT_EQ(std::this_thread::get_id(), t.thread.get_id());
                    pids[i] = row->get<int32_t>(0).value_or(0);
                    held[i].emplace(std::move(*conn));
                });
                ASSERT_TRUE(held[i]);
                if (own_idle) {
                    EXPECT_EQ(last_used.at(pids[i]), who) << "thread " << who << " got another's connection";
                }
                idle.erase(pids[i]);
                last_used[pids[i]] = who;
            }
            for (std::size_t i = 0; i < step.size(); ++i) {
                threads.at(step[i]).run([&]() -> core::Task<void> {
                    held[i].reset();
                    co_return;
                });
                idle.insert(pids[i]);
            }
        }
        EXPECT_LE(last_used.size(), static_cast<std::size_t>(c.pool));
        EXPECT_EQ(store.idle_connections(), last_used.size());
    }
}

// Tasks asking the pool for a connection, each on a thread of its own choosing; each
// runs a statement on what it gets and keeps it until told to give it back.
class Askers {
public:
    explicit Askers(Store& store) : store_(store) {
        threads_.try_emplace('A');
        threads_.try_emplace('B');
    }

    // Task `n` asks on thread `on`; returns once it is either served (its statement
    // done) or waiting in line (its thread has run it up to its first wait).
    void ask(int n, char on) {
        Thread& t = threads_.at(on);
        askers_.at(n).on = on;
        asio::co_spawn(t.io, serve(n), asio::detached);
        t.run([]() -> core::Task<void> { co_return; }); // after the task's first steps
    }
    // Task `n` gives its connection back, on its own thread.
    void give_back(int n) {
        auto& a = askers_.at(n);
        threads_.at(a.on).run([&a]() -> core::Task<void> {
            a.conn.reset();
            co_return;
        });
    }
    // Until `count` tasks have been served; false when that takes unreasonably long (a
    // bound against a hang, not a measurement).
    bool served(std::size_t count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(60), [&] { return pids_.size() >= count; });
    }
    // The tasks served so far, in order: "task:pid", or what went wrong.
    std::vector<std::string> log() {
        std::lock_guard lock(mutex_);
        return log_;
    }
    int pid(int n) {
        std::lock_guard lock(mutex_);
        return pids_.count(n) ? pids_.at(n) : 0;
    }

private:
    core::Task<void> serve(int n) {
        auto conn = co_await store_.client();
        if (!conn) co_return note(n, 0, "client: " + conn.error().text());
        auto row = co_await db_query_one(*conn, "SELECT pg_backend_pid()");
        if (!row) co_return note(n, 0, "query: " + row.error().text());
        const bool home = std::this_thread::get_id() == threads_.at(askers_.at(n).on).thread.get_id();
        askers_.at(n).conn.emplace(std::move(*conn));
        note(n, row->get<int32_t>(0).value_or(0), home ? "" : "ran on another thread");
    }
    void note(int n, int pid, const std::string& problem) {
        std::lock_guard lock(mutex_);
        pids_[n] = pid;
        log_.push_back(std::to_string(n) + (problem.empty() ? "" : " " + problem));
        changed_.notify_all();
    }

    struct Asker {
        char on = 0;
        std::optional<PooledConnection> conn; // touched on its thread only
    };
    Store& store_;
    std::array<Asker, 10> askers_; // by task number
    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<int, int> pids_; // by task: its connection's server process
    std::vector<std::string> log_;
    std::map<char, Thread> threads_; // last: its threads end before the rest goes
};

TEST(StoreThreads, AWaiterIsServedFromItsOwnThreadFirstButNeverPassedOver) {
    // A script of tasks on two threads: "A1+" task 1 asks on A and is served at once,
    // "B3?" task 3 asks on B and waits, "A1-" task 1 gives its connection back, "=4:1"
    // task 4 is served next, with the connection task 1 had.
    struct Case {
        const char* name;
        int pool;
        const char* script;
    };
    const Case cases[] = {
        // Task 3 waits longer, but task 4 is on the thread of the connection given back,
        // and task 3's own thread has one of its own that will come back.
        {"the own thread's waiter first", 2, "A1+ B2+ B3? A4? A1- =4:1 B2- =3:2"},
        // Thread B has no connection: its waiter goes before A's that came after it.
        {"a thread without connections is not passed over", 1, "A1+ A2? B3? A4? A1- =2:1 A2- =3:1 B3- =4:1"},
        // Nobody waits on A: the connection goes over to B rather than sit idle.
        {"over to the other thread rather than idle", 2, "A1+ B2+ B3? A1- =3:1"},
        {"one connection back and forth", 1, "A1+ B2? A3? A1- =2:1 B2- =3:1 A3-"},
        // B's own connection stays out: its waiter is passed over once per connection
        // of the pool, not more.
        {"passed over no more than the pool has connections", 2, "A1+ B2+ B3? A4? A5? A1- =4:1 A4- =3:1 B3- =5:1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedEnv env;
        TestDatabase db;
        auto store = open_store(db.socket_dsn() + " pool_max_conns=" + std::to_string(c.pool));
        std::vector<std::string> expected;
        {
            Askers askers(store);
            std::size_t served = 0;
            std::istringstream words(c.script);
            for (std::string w; words >> w;) {
                SCOPED_TRACE(w);
                if (w[0] == '=') {
                    const int task = std::stoi(w.substr(1)), from = std::stoi(w.substr(w.find(':') + 1));
                    expected.push_back(std::to_string(task));
                    ASSERT_TRUE(askers.served(++served)) << "nobody was served";
                    EXPECT_EQ(askers.log(), expected);
                    EXPECT_EQ(askers.pid(task), askers.pid(from)) << "task " << task << " got another connection";
                    continue;
                }
                const char on = w[0];
                const int task = std::stoi(w.substr(1, w.size() - 2));
                if (w.back() == '-') {
                    askers.give_back(task);
                    continue;
                }
                askers.ask(task, on);
                if (w.back() == '+') {
                    expected.push_back(std::to_string(task));
                    ASSERT_TRUE(askers.served(++served));
                }
                EXPECT_EQ(askers.log(), expected);
            }
        }
        EXPECT_EQ(store.idle_connections(), static_cast<std::size_t>(c.pool));
    }
}

} // namespace
} // namespace zerva::store
