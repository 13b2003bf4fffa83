// The HTTP/1 frame: small requests over one kept-alive connection, and a large request
// body streamed through a handler that reads it in pieces. Server on 127.0.0.1, in
// process, on two threads; the client is a plain blocking socket.

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <string>
#include <thread>
#include <vector>

#include "core/http_server.hpp"

namespace {

namespace asio = boost::asio;
using namespace zerva::core;
using namespace zerva::core::http;

// Runs an HTTP server and a blocking client in one process and times whole exchanges between them.
// BenchServer serves a given handler from its own two threads, while the benchmark thread connects
// to its port, writes requests and waits for each answer before sending the next. One connection
// and one receive buffer last through a benchmark's loop, so the timings leave out connection
// setup. A failed connect, send or receive ends the loop with an error.
class BenchServer {
public:
    explicit BenchServer(Handler handler) : stop_(io_) {
        Listener listener(io_, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        // Port 0 lets the kernel pick a free port, so the number has to be read here, before the
        // listener moves into the coroutine.
        port_ = listener.local_endpoint().port();
        // A timer that practically never expires turns the stop task below into a wait without
        // end; the destructor ends the server through io_.stop() instead.
        stop_.expires_at(asio::steady_timer::time_point::max());
        asio::co_spawn(
            io_,
            [this, listener = std::move(listener), router = Router(std::move(handler))]() mutable -> Task<void> {
                auto stop = [this]() -> Task<void> { co_await stop_.async_wait(asio::as_tuple(asio::use_awaitable)); };
                co_await serve_listener(std::move(listener), router, stop());
            },
            asio::detached);
        for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
    }
    ~BenchServer() {
        io_.stop();
        // The threads are still inside io_.run() until joined, so this must finish before the
        // members are destroyed.
        for (auto& t : threads_) t.join();
    }
    std::uint16_t port() const { return port_; }

private:
    // Declared before stop_, which is built on it and must be destroyed first.
    asio::io_context io_;
    asio::steady_timer stop_;
    std::uint16_t port_ = 0;
    std::vector<std::thread> threads_;
};

int connect_to(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return -1;
    // Without TCP_NODELAY the kernel may hold back a small segment while earlier data is
    // unacknowledged, and that delay would enter the timings.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

bool send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        // send may take only part of the bytes, hence the loop; MSG_NOSIGNAL turns a closed peer
        // into an error return rather than a SIGPIPE that kills the process.
        auto n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Reads one answer whose body is `body_size` bytes with a Content-Length.
bool read_answer(int fd, std::string& buffer, std::size_t body_size) {
    char chunk[16384];
    for (;;) {
        auto end = buffer.find("\r\n\r\n");
        // The length comes from the caller, not from the header. With the blank line found at 100
        // and a body of 3, the answer is complete at 107 bytes; anything after that stays in the
        // buffer for the next call.
        if (end != std::string::npos && buffer.size() >= end + 4 + body_size) {
            buffer.erase(0, end + 4 + body_size);
            return true;
        }
        auto n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) return false;
        buffer.append(chunk, static_cast<std::size_t>(n));
    }
}

void BM_KeepAliveRequests(benchmark::State& state) {
    BenchServer server([](Request&) -> Task<Response> {
        Response res(200, "ok\n");
        res.headers.add("Content-Type", "text/plain; charset=utf-8");
        co_return res;
    });
    int fd = connect_to(server.port());
    const std::string request = "GET /healthz HTTP/1.1\r\nHost: bench\r\nUser-Agent: bench\r\n\r\n";
    std::string buffer;
    for (auto _ : state) {
        // 3 is the length of "ok\n" and must change with the handler's body.
        if (!send_all(fd, request) || !read_answer(fd, buffer, 3)) {
            state.SkipWithError("connection failed");
            break;
        }
    }
    ::close(fd);
    state.SetItemsProcessed(state.iterations());
}
// Real time, because the server's share of the work runs on other threads, which this thread's CPU
// time does not count.
BENCHMARK(BM_KeepAliveRequests)->UseRealTime();

void BM_StreamedUpload(benchmark::State& state) {
    const auto size = static_cast<std::size_t>(state.range(0));
    BenchServer server([](Request& req) -> Task<Response> {
        std::vector<char> buf(kChunkSize);
        std::uint64_t total = 0;
        for (;;) {
            auto n = co_await req.body.read_some(buf);
            if (!n || *n == 0) break;
            total += *n;
        }
        // The last digit keeps the body at one byte, as read_answer below expects: 67108864 bytes
        // received give "4".
        co_return Response(200, std::to_string(total % 10));
    });
    int fd = connect_to(server.port());
    const std::string head =
        "POST /upload HTTP/1.1\r\nHost: bench\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n";
    const std::string piece(1 << 20, 'x');
    std::string buffer;
    for (auto _ : state) {
        bool ok = send_all(fd, head);
        // The last piece is cut to what remains, so the body matches Content-Length exactly; 64
        // MiB goes out as 64 full pieces.
        for (std::size_t sent = 0; ok && sent < size; sent += piece.size())
            ok = send_all(fd, std::string_view(piece).substr(0, std::min(piece.size(), size - sent)));
        if (!ok || !read_answer(fd, buffer, 1)) {
            state.SkipWithError("connection failed");
            break;
        }
    }
    ::close(fd);
    // Counts body bytes only, without the request head.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
BENCHMARK(BM_StreamedUpload)->Arg(64 << 20)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace
