// The FIFO lock: waiters in the order they came, a cancelled waiter that neither takes
// nor loses the lock, and a hand-over that never reaches its task.

#include "core/fifo_lock.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <optional>
#include <string>
#include <vector>

namespace zerva::core {
namespace {

namespace asio = boost::asio;
using Lock = FifoLock<int>;

// Waits for the lock, records `name`, and keeps the lock until `hold` is released.
core::Task<void> take(std::shared_ptr<Lock> lock, std::string name, std::vector<std::string>& order) {
    auto guard = co_await lock->lock();
    if (!guard) {
        order.push_back(name + ": " + guard.error().text());
        co_return;
    }
    order.push_back(name);
    **guard += 1;
}

// Takes the lock into `held`, running `io` until it is taken.
void hold(asio::io_context& io, const std::shared_ptr<Lock>& lock, std::optional<Lock::Guard>& held) {
    asio::co_spawn(io, [&]() -> core::Task<void> { held.emplace(std::move((co_await lock->lock()).value())); },
                   asio::detached);
    io.restart();
    io.poll();
}

// A lock that the test holds, and the order in which its waiters came through.
class HeldFifoLock : public ::testing::Test {
protected:
    void SetUp() override { hold(io, lock, held); }
    asio::io_context io;
    std::shared_ptr<Lock> lock = Lock::create();
    std::vector<std::string> order;
    std::optional<Lock::Guard> held;
};

TEST_F(HeldFifoLock, OrderAndCancellation) {
    ASSERT_TRUE(lock->locked());

    asio::cancellation_signal cancel_b;
    asio::co_spawn(io, take(lock, "a", order), asio::detached);
    asio::co_spawn(io, take(lock, "b", order), asio::bind_cancellation_slot(cancel_b.slot(), asio::detached));
    asio::co_spawn(io, take(lock, "c", order), asio::detached);
    io.restart();
    io.poll();
    EXPECT_TRUE(order.empty());

    // Cancelled in the queue: b leaves it, gets an error, and never holds the lock.
    cancel_b.emit(asio::cancellation_type::terminal);
    io.restart();
    io.poll();
    EXPECT_EQ(order, (std::vector<std::string>{"b: context canceled"}));

    held.reset();
    io.restart();
    io.poll();
    EXPECT_EQ(order, (std::vector<std::string>{"b: context canceled", "a", "c"}));
    EXPECT_FALSE(lock->locked());
}

TEST_F(HeldFifoLock, CancelledAfterTheHandOverKeepsTheLock) {

    asio::cancellation_signal cancel;
    asio::co_spawn(io, take(lock, "late", order), asio::bind_cancellation_slot(cancel.slot(), asio::detached));
    io.restart();
    io.poll();
    // The lock is handed over, then the waiter is cancelled before it resumes: it takes
    // the lock all the same, and gives it back.
    held.reset();
    cancel.emit(asio::cancellation_type::terminal);
    io.restart();
    io.poll();
    EXPECT_EQ(order, (std::vector<std::string>{"late"}));
    EXPECT_FALSE(lock->locked());

    // A hand-over whose waiter is dropped with its runtime gives the lock back.
    {
        asio::io_context doomed;
        hold(io, lock, held);
        asio::co_spawn(doomed, take(lock, "dropped", order), asio::detached);
        doomed.poll(); // queued
        held.reset();  // handed over to a task that never runs again
    }
    EXPECT_FALSE(lock->locked());
    EXPECT_EQ(order, (std::vector<std::string>{"late"}));
}

} // namespace
} // namespace zerva::core
