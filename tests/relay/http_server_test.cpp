// The relay's HTTP server in-process: what a handler's failure costs.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <vector>

#include "relay/internal/net/exchange.hpp"
#include "relay/internal/net/http_server.hpp"
#include "tests/relay/relay_support.hpp"

namespace relay::testing {
namespace {

// Everything the server sends on one connection for `request`, until it closes.
asio::awaitable<std::string> exchange(std::uint16_t port, std::string request) {
    // A fresh socket for each call, so two calls in a row test two separate connections.
    tcp::socket s(co_await asio::this_coro::executor);
    co_await s.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), asio::use_awaitable);
    // `request` is taken by value: the coroutine keeps its own copy alive while the write is
    // suspended.
    co_await asio::async_write(s, asio::buffer(request), asio::use_awaitable);
    std::string got;
    // The end of the connection (or its reset) ends the reading.
    (void)co_await asio::async_read(s, asio::dynamic_buffer(got), asio::as_tuple(asio::use_awaitable));
    co_return got;
}

TEST(RelayHttpServer, AHandlerThatThrowsLosesItsConnectionNotTheServer) {
    asio::io_context io;
    // Counts handler runs, which tells a request that was dropped from one that was handled but
    // not answered.
    int calls = 0;
    net::Handler handler = [&](net::Exchange& ex) -> asio::awaitable<void> {
        ++calls;
        // Throws before anything is written to the exchange, so no part of an answer can be on its
        // way.
        if (ex.request().target() == "/throw") throw std::runtime_error("handler failure");
        (void)co_await ex.plain_error(net::http::status::ok, "fine");
    };
    auto server = std::make_shared<net::HttpServer>(io.get_executor(), handler, net::ServerOptions{});
    // Port 0 lets the system pick a free port, so `port()` is read only after listening.
    ASSERT_TRUE(server->listen("127.0.0.1:0"));
    auto port = server->port();
    run_void(io, [&]() -> asio::awaitable<void> {
        asio::co_spawn(io, [server]() -> asio::awaitable<void> { (void)co_await server->serve(); }, asio::detached);
        // The failing request's connection ends without an answer, also when it asked to
        // be kept open; the next connection is served.
        auto failed = co_await exchange(port, "GET /throw HTTP/1.1\r\nHost: x\r\n\r\nGET /ok HTTP/1.1\r\nHost: x\r\n\r\n");
        // Both requests went out in one write; an empty result means the `/ok` behind the failing
        // one got no answer either.
        EXPECT_EQ(failed, "");
        // `Connection: close` is needed here: `exchange` returns only when the connection ends.
        auto served = co_await exchange(port, "GET /ok HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
        EXPECT_TRUE(served.starts_with("HTTP/1.1 200 OK\r\n")) << served;
        EXPECT_TRUE(served.ends_with("\r\n\r\nfine\n")) << served;
        server->shutdown();
    }());
    // One call for `/throw` and one for the second connection; had the pipelined `/ok` been
    // handled, this would be 3.
    EXPECT_EQ(calls, 2);
}

TEST(RelayHttpServer, AnAcceptWithoutADescriptorPausesOnTheServersClockAndServesOn) {
    asio::io_context io;
    auto clock = std::make_shared<ManualClock>();
    net::Handler handler = [](net::Exchange& ex) -> asio::awaitable<void> {
        (void)co_await ex.plain_error(net::http::status::ok, "fine");
    };
    auto server = std::make_shared<net::HttpServer>(io.get_executor(), handler,
                                                    net::ServerOptions{std::chrono::seconds(10), nullptr, clock});
    ASSERT_TRUE(server->listen("127.0.0.1:0"));
    const tcp::endpoint at(asio::ip::make_address("127.0.0.1"), server->port());
    run_void(io, [&]() -> asio::awaitable<void> {
        // The client's socket is made first; then every descriptor the process may have is
        // taken, so the server's accept of its connection fails.
        tcp::socket client(io);
        // Opening takes the client's descriptor now; left to `async_connect`, it would be
        // attempted when none is free.
        client.open(tcp::v4());
        struct Taken {
            rlimit old{};
            std::vector<int> fds;
            Taken() {
                ::getrlimit(RLIMIT_NOFILE, &old);
                rlimit low = old;
                // Lowers the soft limit only, which bounds the loop below and lets the old value
                // be restored: 1048576 becomes 1024, while 256 stays 256.
                low.rlim_cur = std::min<rlim_t>(old.rlim_cur, 1024);
                ::setrlimit(RLIMIT_NOFILE, &low);
                // Each `dup` takes one more descriptor until the limit makes it return -1.
                // Descriptor 0 must be open for this.
                for (int fd; (fd = ::dup(0)) >= 0;) fds.push_back(fd);
            }
            ~Taken() { give_back(); }
            void give_back() {
                for (int fd : fds) ::close(fd);
                // Emptied so that a second call closes nothing: the numbers may by then belong to
                // other files.
                fds.clear();
                ::setrlimit(RLIMIT_NOFILE, &old);
            }
        };
        auto taken = std::make_unique<Taken>();
        // The kernel completes the connection from the listen queue, with no accept yet, so one is
        // already waiting when `serve` starts.
        co_await client.async_connect(at, asio::use_awaitable);
        asio::co_spawn(io, [server]() -> asio::awaitable<void> { (void)co_await server->serve(); }, asio::detached);
        while (clock->sleeping() == 0) co_await sleep_for(1ms);
        // The descriptors go back before the clock moves, so that the next accept can succeed.
        taken.reset();
        // Exactly one pause so far: the failed accept is not retried in a busy loop.
        EXPECT_EQ(clock->requested, std::vector<std::chrono::nanoseconds>{100ms});
        // Ends the pause; the manual clock has to be moved by hand for the server to go on.
        clock->advance(100ms);
        const std::string request = "GET /ok HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
        co_await asio::async_write(client, asio::buffer(request), asio::use_awaitable);
        std::string got;
        (void)co_await asio::async_read(client, asio::dynamic_buffer(got), asio::as_tuple(asio::use_awaitable));
        EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n")) << got;
        server->shutdown();
    }());
}

} // namespace
} // namespace relay::testing
