// The wait queue under its owners (the FIFO lock, the proxy's semaphore, the database
// pool): order, a waiter cancelled in the line or as it is served, a task dropped before
// or after it was served, and serving every waiter at once as an owner does on shutdown.

#include "core/wait_queue.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace zerva::core {
namespace {

namespace asio = boost::asio;

// A value that says when it is destroyed unclaimed, as a guard gives its lock back.
struct Token {
    Token(std::string n, std::vector<std::string>* dropped) : name(std::move(n)), dropped_(dropped) {}
    Token(Token&& o) noexcept : name(std::move(o.name)), dropped_(std::exchange(o.dropped_, nullptr)) {}
    ~Token() {
        if (dropped_) dropped_->push_back(name);
    }
    std::string claim() {
        dropped_ = nullptr;
        return name;
    }
    std::string name;

private:
    std::vector<std::string>* dropped_;
};

// An owner with nothing to give at once: every task waits in the line, and says as it
// leaves it unserved.
struct Owner {
    using Line = WaitQueue<Token>;
    std::mutex mu;
    Line line{mu};
    std::vector<std::string> got;     // what the waiting tasks came away with, in order
    std::vector<std::string> left;    // the waiters that left the line unserved
    std::vector<std::string> dropped; // values destroyed unclaimed

    Task<void> wait(std::string name) {
        auto none = [] { return std::optional<Token>(); };
        auto join = [this, name](Line::Waiter& waiter) {
            line.push(waiter, {}, [this, name] { left.push_back(name); });
        };
        auto value = co_await Line::take(mu, co_await asio::this_coro::executor, none, join);
        got.push_back(name + ": " + (value ? value->claim() : "cancelled"));
    }
    [[nodiscard]] Line::Wake serve(std::string value) {
        std::lock_guard lock(mu);
        return line.serve_front(Token(std::move(value), &dropped));
    }
    bool empty() {
        std::lock_guard lock(mu);
        return line.empty();
    }
};

void settle(asio::io_context& io) {
    io.restart();
    io.poll();
}

TEST(WaitQueue, ServesInOrderAndACancelledWaiterLeavesEmptyHanded) {
    asio::io_context io;
    Owner owner;
    asio::cancellation_signal cancel_b;
    asio::co_spawn(io, owner.wait("a"), asio::detached);
    asio::co_spawn(io, owner.wait("b"), asio::bind_cancellation_slot(cancel_b.slot(), asio::detached));
    asio::co_spawn(io, owner.wait("c"), asio::detached);
    settle(io);
    EXPECT_TRUE(owner.got.empty());

    cancel_b.emit(asio::cancellation_type::terminal);
    settle(io);
    EXPECT_EQ(owner.got, (std::vector<std::string>{"b: cancelled"}));
    EXPECT_EQ(owner.left, (std::vector<std::string>{"b"}));

    owner.serve("1").wake();
    owner.serve("2").wake();
    settle(io);
    EXPECT_EQ(owner.got, (std::vector<std::string>{"b: cancelled", "a: 1", "c: 2"}));
    EXPECT_TRUE(owner.empty());
    EXPECT_TRUE(owner.dropped.empty());
}

TEST(WaitQueue, AWaiterCancelledAsItIsServedTakesItsValue) {
    asio::io_context io;
    Owner owner;
    asio::cancellation_signal cancel;
    asio::co_spawn(io, owner.wait("late"), asio::bind_cancellation_slot(cancel.slot(), asio::detached));
    settle(io);
    // Served, and cancelled before it wakes (the wake-up still on its way, then after).
    auto wake = owner.serve("1");
    cancel.emit(asio::cancellation_type::terminal);
    settle(io);
    wake.wake();
    settle(io);
    EXPECT_EQ(owner.got, (std::vector<std::string>{"late: 1"}));
    EXPECT_TRUE(owner.left.empty());
    EXPECT_TRUE(owner.dropped.empty());
}

TEST(WaitQueue, ATaskDroppedWithItsRuntimeLeavesTheLineOrGivesItsValueBack) {
    Owner owner;
    {
        asio::io_context doomed;
        asio::co_spawn(doomed, owner.wait("served"), asio::detached);
        asio::co_spawn(doomed, owner.wait("queued"), asio::detached);
        settle(doomed);
        // The first is served, but its runtime ends before it runs again.
        owner.serve("1").wake();
    }
    EXPECT_TRUE(owner.got.empty());
    EXPECT_EQ(owner.left, (std::vector<std::string>{"queued"}));
    EXPECT_EQ(owner.dropped, (std::vector<std::string>{"1"}));
    EXPECT_TRUE(owner.empty());
}

} // namespace
} // namespace zerva::core
