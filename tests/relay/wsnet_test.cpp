// A WebSocket as the multiplexer's byte stream: messages in, bytes out.

#include <boost/asio/detached.hpp>

#include "tests/relay/relay_support.hpp"

namespace relay::testing {
namespace {

// Failures are recorded with EXPECT because the ASSERT macros leave through a plain return
// statement, which a coroutine can't contain. A test therefore goes on after a failed send.
asio::awaitable<void> send(wsnet::Conn& ws, std::string_view bytes, bool text = false) {
    auto r = text ? co_await ws.write_text(bytes) : co_await ws.write(bytes);
    EXPECT_TRUE(r);
}

TEST(RelayWsnet, ReadsNeverSpanMessagesAndSkipTextAndEmptyMessages) {
    asio::io_context io;
    run_void(io, []() -> asio::awaitable<void> {
        auto pair = co_await ws_pair();
        auto conn = pair.client;
        co_await send(*pair.server, "ab");
        co_await send(*pair.server, "cd");
        co_await send(*pair.server, "skipped", /*text=*/true);
        co_await send(*pair.server, "");
        co_await send(*pair.server, "e");
        std::vector<std::string> got;
        // One byte larger than the two-byte messages, so a read that ran on into the next message
        // would show up as "abc" instead of "ab".
        char buf[3];
        for (int i = 0; i < 3; ++i) {
            auto r = co_await conn->read(asio::buffer(buf));
            EXPECT_TRUE(r);
            // A failed read adds nothing, so got ends up shorter than three entries and the
            // comparison below fails.
            if (r) got.emplace_back(buf, *r);
        }
        EXPECT_EQ(got, (std::vector<std::string>{"ab", "cd", "e"}));
        // The close completes only once our side has read it, so it runs beside the read.
        asio::co_spawn(co_await asio::this_coro::executor, pair.server->close_gracefully(), asio::detached);
        auto closed = co_await conn->read(asio::buffer(buf));
        EXPECT_FALSE(closed);
        // The error is looked at only if the read failed; a read that succeeds yields an empty
        // string here, which is a plain mismatch.
        EXPECT_EQ(closed ? std::string() : closed.error().text, "websocket: close received");
        conn->close();
    }());
}

TEST(RelayWsnet, EachWriteIsOneBinaryMessageAndAPastDeadlineFailsIt) {
    asio::io_context io;
    run_void(io, []() -> asio::awaitable<void> {
        auto pair = co_await ws_pair();
        auto conn = pair.client;
        // A text message first: the reader skips it, so what it gives is the binary one.
        co_await send(*conn, "not this", /*text=*/true);
        auto w = co_await conn->write(std::string_view("hello"));
        EXPECT_TRUE(w);
        char buf[64];
        auto r = co_await pair.server->read(asio::buffer(buf));
        EXPECT_TRUE(r);
        EXPECT_EQ(r ? std::string(buf, *r) : std::string(), "hello");
        conn->set_write_deadline(std::chrono::steady_clock::now() - 1s);
        auto late = co_await conn->write(std::string_view("late"));
        EXPECT_FALSE(late);
        // If the write went through, ErrorKind::other takes the place of the absent error and the
        // comparison fails.
        EXPECT_EQ(late ? ErrorKind::other : late.error().kind, ErrorKind::timeout);
        EXPECT_FALSE(conn->remote_address().empty());
        conn->close();
    }());
}

TEST(RelayWsnet, APendingReadFailsWhenItsDeadlinePassesOnTheConnectionsClock) {
    asio::io_context io;
    run_void(io, []() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto pair = co_await ws_pair();
        auto clock = std::make_shared<ManualClock>();
        auto conn = pair.server;
        conn->set_clock(clock);
        conn->set_read_deadline(clock->now() + 30s);
        char buf[16];
        std::optional<Result<std::size_t>> got;
        // The read runs beside the test and works through references into this coroutine's frame,
        // so the frame has to outlive it. The later loop that waits until got is filled ensures
        // that.
        asio::co_spawn(ex, [&]() -> asio::awaitable<void> { got = co_await conn->read(asio::buffer(buf)); }, asio::detached);
        while (clock->sleeping() == 0) co_await sleep_for(1ms);
        EXPECT_EQ(clock->requested, std::vector<std::chrono::nanoseconds>{30s});
        // Stops one nanosecond short of the deadline. The 20 posts that follow give the executor
        // turns in which a read woken too early would fill got.
        clock->advance(30s - 1ns);
        for (int i = 0; i < 20; ++i) co_await asio::post(ex, asio::use_awaitable); // its wake-up, handled
        EXPECT_FALSE(got);
        // Exactly 30 s have now passed, and reaching the deadline counts as passing it.
        clock->advance(1ns);
        while (!got) co_await sleep_for(1ms);
        EXPECT_FALSE(*got);
        EXPECT_EQ(*got ? ErrorKind::other : got->error().kind, ErrorKind::timeout);
        // Started past the deadline, a write of a connection ends at once as well.
        pair.client->set_clock(clock);
        // The deadline equals the clock's current time, so the write times out without a further
        // advance.
        pair.client->set_write_deadline(clock->now());
        auto late = co_await pair.client->write(std::string_view("late"));
        EXPECT_EQ(late ? ErrorKind::other : late.error().kind, ErrorKind::timeout);
        pair.client->close();
    }());
}

} // namespace
} // namespace relay::testing
