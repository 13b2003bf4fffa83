// A WebSocket as the multiplexer's byte stream: messages in, bytes out.

#include <boost/beast/core/buffers_to_string.hpp>

#include "tests/relay/relay_support.hpp"

namespace relay::testing {
namespace {

asio::awaitable<void> send(wsnet::WebSocket& ws, std::string_view bytes, bool text = false) {
    ws.text(text);
    co_await ws.async_write(asio::buffer(bytes), asio::use_awaitable);
}

TEST(RelayWsnet, ReadsNeverSpanMessagesAndSkipTextAndEmptyMessages) {
    asio::io_context io;
    run_void(io, []() -> asio::awaitable<void> {
        auto pair = co_await ws_pair();
        auto conn = std::make_shared<wsnet::Conn>(std::move(pair.client));
        co_await send(pair.server, "ab");
        co_await send(pair.server, "cd");
        co_await send(pair.server, "skipped", /*text=*/true);
        co_await send(pair.server, "");
        co_await send(pair.server, "e");
        std::vector<std::string> got;
        char buf[3];
        for (int i = 0; i < 3; ++i) {
            auto r = co_await conn->read(asio::buffer(buf));
            EXPECT_TRUE(r);
            if (r) got.emplace_back(buf, *r);
        }
        EXPECT_EQ(got, (std::vector<std::string>{"ab", "cd", "e"}));
        // The close completes only once our side has read it, so it runs beside the read.
        pair.server.async_close(beast::websocket::close_code::normal, [](boost::system::error_code) {});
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
        auto conn = std::make_shared<wsnet::Conn>(std::move(pair.client));
        auto w = co_await conn->write(std::string_view("hello"));
        EXPECT_TRUE(w);
        beast::flat_buffer b;
        co_await pair.server.async_read(b, asio::use_awaitable);
        EXPECT_TRUE(pair.server.got_binary());
        EXPECT_EQ(beast::buffers_to_string(b.data()), "hello");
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
