// The small blocks every component builds on: the signal that wakes one waiting task, the
// value handed over once, and the map that lets the entry used longest ago go first.

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/event.hpp"
#include "core/lru_map.hpp"
#include "core/oneshot.hpp"
#include "core/runtime.hpp"

namespace zerva::core {
namespace {

// What a wait on an event sees, for each order of signal and wait.
TEST(Event, WakesItsWaiterWhicheverComesFirst) {
    struct Case {
        const char* name;
        int signals_before; // given before the wait starts
        bool signal_from_thread;
        bool cancel;
        bool want;
    };
    const Case cases[] = {
        {"signalled first", 1, false, false, true},
        {"signalled twice first: one signal", 2, false, false, true},
        {"signalled later, from another thread", 0, true, false, true},
        {"cancelled before any signal", 0, false, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        asio::io_context io;
        Event event(io.get_executor());
        for (int i = 0; i < c.signals_before; ++i) event.signal();
        std::optional<bool> woke;
        asio::cancellation_signal cancel;
        asio::co_spawn(io, [&]() -> Task<void> { woke = co_await event.wait(); },
                       asio::bind_cancellation_slot(cancel.slot(), asio::detached));
        io.poll();
        if (c.signals_before > 0) {
            EXPECT_EQ(woke, std::optional<bool>(true));
        } else {
            EXPECT_FALSE(woke.has_value()); // nothing wakes it yet
            if (c.signal_from_thread) std::thread([&] { event.signal(); }).join();
            if (c.cancel) cancel.emit(asio::cancellation_type::terminal);
            io.run();
            EXPECT_EQ(woke, std::optional<bool>(c.want));
        }
        if (c.signals_before > 1) {
            // The second signal was the first one again: a new wait finds nothing.
            woke.reset();
            asio::co_spawn(io, [&]() -> Task<void> { woke = co_await event.wait(); },
                           asio::bind_cancellation_slot(cancel.slot(), asio::detached));
            io.restart();
            io.poll();
            EXPECT_FALSE(woke.has_value());
            cancel.emit(asio::cancellation_type::terminal);
            io.run();
        }
    }
}

// The first value sent is the one received, from whichever thread and in either order;
// a cancelled wait gets none, and a task run on its own ends whoever waits for it.
TEST(Oneshot, HandsOverTheFirstValueOnce) {
    asio::io_context io;
    auto early = std::make_shared<Oneshot<std::string>>(io.get_executor());
    early->send("first");
    early->send("second");
    auto late = std::make_shared<Oneshot<std::string>>(io.get_executor());
    auto cancelled = std::make_shared<Oneshot<std::string>>(io.get_executor());
    auto spawned = spawn_oneshot(io.get_executor(), []() -> Task<std::string> { co_return "from a task"; }());
    std::vector<std::optional<std::string>> got(4);
    asio::cancellation_signal cancel;
    asio::co_spawn(io, [&]() -> Task<void> { got[0] = co_await early->receive(); }, asio::detached);
    asio::co_spawn(io, [&]() -> Task<void> { got[1] = co_await late->receive(); }, asio::detached);
    asio::co_spawn(io, [&]() -> Task<void> { got[2] = co_await cancelled->receive(); },
                   asio::bind_cancellation_slot(cancel.slot(), asio::detached));
    asio::co_spawn(io, [&]() -> Task<void> { got[3] = co_await spawned->receive(); }, asio::detached);
    io.poll();
    EXPECT_FALSE(got[1].has_value()); // nothing sent yet
    std::thread([&] { late->send("later, from a thread"); }).join();
    cancel.emit(asio::cancellation_type::terminal);
    io.run();
    EXPECT_EQ(got, (std::vector<std::optional<std::string>>{"first", "later, from a thread", std::nullopt, "from a task"}));
    cancelled->send("after the wait went"); // never blocks, nobody reads it
}

using Map = LruMap<std::string, int, TextHash, std::equal_to<>>;

std::vector<std::string> order(const Map& m) {
    std::vector<std::string> keys;
    m.for_each([&](const std::string& k, int) { keys.push_back(k); });
    return keys;
}

TEST(LruMap, UseAndTouchMakeTheNewestPeekLeavesThePlace) {
    Map m;
    for (const char* k : {"a", "b", "c"}) m.touch(std::string(k)).value = k[0];
    EXPECT_EQ(order(m), (std::vector<std::string>{"c", "b", "a"}));
    ASSERT_NE(m.peek(std::string_view("a")), nullptr);
    EXPECT_EQ(order(m), (std::vector<std::string>{"c", "b", "a"}));
    EXPECT_EQ(*m.use(std::string_view("a")), 'a');
    EXPECT_EQ(order(m), (std::vector<std::string>{"a", "c", "b"}));
    auto again = m.touch(std::string("b"));
    EXPECT_FALSE(again.added);
    EXPECT_EQ(again.value, 'b'); // a touch keeps the value
    EXPECT_EQ(order(m), (std::vector<std::string>{"b", "a", "c"}));
    EXPECT_EQ(*m.oldest_key(), "c");
    EXPECT_EQ(m.pop_oldest(), std::optional<int>('c'));
    EXPECT_EQ(m.erase(std::string_view("b")), std::optional<int>('b'));
    EXPECT_EQ(m.erase(std::string_view("b")), std::nullopt);
    EXPECT_EQ(order(m), (std::vector<std::string>{"a"}));
    EXPECT_EQ(m.use(std::string_view("zz")), nullptr);
    EXPECT_EQ(m.pop_oldest(), std::optional<int>('a'));
    EXPECT_TRUE(m.empty());
    EXPECT_EQ(m.pop_oldest(), std::nullopt);
    EXPECT_EQ(m.oldest_key(), nullptr);
}

// The order survives the map's own growth: its nodes never move, so the links hold
// through every rehash.
TEST(LruMap, KeepsItsOrderThroughRehashes) {
    LruMap<int, int> m;
    for (int i = 0; i < 5000; ++i) m.touch(i).value = i;
    for (int i = 0; i < 5000; i += 2) ASSERT_NE(m.use(i), nullptr);
    for (int i = 1; i < 5000; i += 2) EXPECT_EQ(m.pop_oldest(), std::optional<int>(i));
    for (int i = 0; i < 5000; i += 2) EXPECT_EQ(m.pop_oldest(), std::optional<int>(i));
    EXPECT_TRUE(m.empty());
}

} // namespace
} // namespace zerva::core
