// A WebSocket as the multiplexer's byte stream: messages in, bytes out.

#include <boost/asio/detached.hpp>

#include "tests/relay/relay_support.hpp"

namespace relay::testing {
namespace {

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
        char buf[3];
        for (int i = 0; i < 3; ++i) {
            auto r = co_await conn->read(asio::buffer(buf));
            EXPECT_TRUE(r);
            if (r) got.emplace_back(buf, *r);
        }
        EXPECT_EQ(got, (std::vector<std::string>{"ab", "cd", "e"}));
        // The close completes only once our side has read it, so it runs beside the read.
        asio::co_spawn(co_await asio::this_coro::executor, pair.server->close_gracefully(), asio::detached);
        auto closed = co_await conn->read(asio::buffer(buf));
        EXPECT_FALSE(closed);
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
        EXPECT_EQ(late ? ErrorKind::other : late.error().kind, ErrorKind::timeout);
        EXPECT_FALSE(conn->remote_address().empty());
        conn->close();
    }());
}

} // namespace
} // namespace relay::testing
