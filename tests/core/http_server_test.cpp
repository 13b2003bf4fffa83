// The HTTP/1 frame over real sockets on 127.0.0.1: a raw client where the bytes on the
// wire matter (keep-alive, framing, refusals, time-outs), curl where a real client should
// agree (streamed uploads with 100-continue, streamed downloads).

#include "core/http_server.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "core/sha256.hpp"
#include "core/signals.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/manual_clock.hpp"
#include "tests/support/process.hpp"

namespace zerva::core::http {
namespace {

using namespace std::chrono_literals;
using tcp = asio::ip::tcp;

// ---- a server on 127.0.0.1 with a shutdown trigger

class TestServer {
public:
    explicit TestServer(Handler handler, ConnectionSettings settings = {})
        : strand_(asio::make_strand(io_)), stop_(strand_) {
        Listener listener(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        port_ = listener.local_endpoint().port();
        stop_.expires_at(asio::steady_timer::time_point::max());
        asio::co_spawn(
            strand_,
            [this, listener = std::move(listener), router = Router(std::move(handler)),
             settings]() mutable -> Task<void> {
                co_await serve_listener(std::move(listener), router, wait_for_stop(), settings);
                finished_.set_value();
            },
            asio::detached);
        for (int i = 0; i < 3; ++i) threads_.emplace_back([this] { io_.run(); });
    }
    ~TestServer() {
        io_.stop();
        for (auto& t : threads_) t.join();
    }

    std::uint16_t port() const { return port_; }
    asio::io_context& io() { return io_; }
    // The stand-in for SIGTERM: ends the accept loop.
    void trigger_shutdown() {
        asio::post(strand_, [this] { stop_.cancel(); });
    }
    bool finished_within(std::chrono::milliseconds limit) {
        return finished_future_.wait_for(limit) == std::future_status::ready;
    }

private:
    Task<void> wait_for_stop() { co_await stop_.async_wait(asio::as_tuple(asio::use_awaitable)); }

    asio::io_context io_;
    asio::strand<asio::io_context::executor_type> strand_;
    asio::steady_timer stop_;
    std::uint16_t port_ = 0;
    std::promise<void> finished_;
    std::future<void> finished_future_ = finished_.get_future();
    std::vector<std::thread> threads_;
};

// ---- a raw client

struct Reply {
    int status = 0;
    std::map<std::string, std::string> headers; // lower-case names
    std::string body;
    bool chunked = false;
    bool complete = false; // the body's framing was complete
};

class RawClient {
public:
    // `receive_buffer`: a fixed socket receive buffer, so that a client that stops
    // reading stalls the server after little data rather than after the kernel's tens of
    // megabytes.
    // `connect_now` false: the socket is made, and connects at connect().
    explicit RawClient(std::uint16_t port, int receive_buffer = 0, bool connect_now = true) : port_(port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (receive_buffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
        timeval tv{10, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        if (connect_now) connect();
    }
    ~RawClient() { ::close(fd_); }

    // Needs no new descriptor: the kernel completes the handshake before the server
    // accepts.
    bool connect() {
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(port_);
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
        return connected_;
    }
    bool connected() const { return connected_; }

    bool send(std::string_view bytes) {
        while (!bytes.empty()) {
            auto n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) return false;
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }

    // Whether the server has read every byte sent so far: the receive queue of its end of
    // the connection, in the kernel's tables of TCP sockets, is empty.
    bool read_by_server() const {
        sockaddr_in mine{};
        socklen_t len = sizeof mine;
        if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&mine), &len) != 0) return false;
        char local[8], remote[8];
        std::snprintf(local, sizeof local, ":%04X", port_);
        std::snprintf(remote, sizeof remote, ":%04X", ntohs(mine.sin_port));
        for (const char* path : {"/proc/net/tcp", "/proc/net/tcp6"}) {
            std::ifstream table(path);
            std::string line;
            std::getline(table, line); // the heading
            while (std::getline(table, line)) {
                std::istringstream fields(line);
                std::string slot, from, to, state, queues;
                fields >> slot >> from >> to >> state >> queues; // queues: "tx:rx" in hex
                if (from.ends_with(local) && to.ends_with(remote)) return queues.ends_with(":00000000");
            }
        }
        return false;
    }

    // True when the server closed the connection (end of stream or reset) with nothing
    // more to read.
    bool closed_by_server() {
        char c;
        if (!buffer_.empty()) return false;
        auto n = ::recv(fd_, &c, 1, 0);
        if (n == 1) buffer_.push_back(c);
        return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
    }

    // Reads one response; `head_only` for the answer to HEAD.
    Reply read_reply(bool head_only = false) {
        Reply r;
        std::size_t end;
        while ((end = buffer_.find("\r\n\r\n")) == std::string::npos)
            if (!fill()) return r;
        std::string head = buffer_.substr(0, end);
        buffer_.erase(0, end + 4);
        std::size_t line_end = head.find("\r\n");
        std::string status_line = head.substr(0, line_end);
        r.status = std::atoi(status_line.substr(9, 3).c_str());
        std::size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
        while (pos < head.size()) {
            auto next = head.find("\r\n", pos);
            if (next == std::string::npos) next = head.size();
            auto line = head.substr(pos, next - pos);
            auto colon = line.find(':');
            std::string name = line.substr(0, colon);
            for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
            std::string value = line.substr(colon + 1);
            while (!value.empty() && value.front() == ' ') value.erase(0, 1);
            r.headers[name] = value;
            pos = next + 2;
        }
        if (head_only || r.status < 200 || r.status == 204 || r.status == 304) {
            r.complete = true;
            return r;
        }
        if (r.headers.count("transfer-encoding")) {
            r.chunked = true;
            for (;;) {
                std::size_t crlf;
                while ((crlf = buffer_.find("\r\n")) == std::string::npos)
                    if (!fill()) return r;
                std::size_t size = std::stoul(buffer_.substr(0, crlf), nullptr, 16);
                while (buffer_.size() < crlf + 2 + size + 2)
                    if (!fill()) {
                        r.body += buffer_.substr(std::min(buffer_.size(), crlf + 2));
                        return r;
                    }
                r.body += buffer_.substr(crlf + 2, size);
                buffer_.erase(0, crlf + 2 + size + 2);
                if (size == 0) {
                    r.complete = true;
                    return r;
                }
            }
        }
        if (r.headers.count("content-length")) {
            std::size_t length = std::stoul(r.headers["content-length"]);
            while (buffer_.size() < length)
                if (!fill()) {
                    r.body = std::move(buffer_);
                    buffer_.clear();
                    return r;
                }
            r.body = buffer_.substr(0, length);
            buffer_.erase(0, length);
            r.complete = true;
            return r;
        }
        while (fill()) {
        }
        r.body = std::move(buffer_);
        buffer_.clear();
        r.complete = true;
        return r;
    }

    // One read from the socket into the client's buffer; false at the end of the stream.
    bool read_more() { return fill(); }

    // Without waiting: whether the server has closed the connection and nothing is left
    // to read before that end.
    bool closed_now() {
        if (!buffer_.empty()) return false;
        pollfd p{fd_, POLLIN | POLLRDHUP, 0};
        if (::poll(&p, 1, 0) <= 0) return false;
        char c;
        auto n = ::recv(fd_, &c, 1, MSG_PEEK | MSG_DONTWAIT);
        return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
    }

    // Reads exactly n bytes (for upgraded connections and echoes).
    std::string read_exact(std::size_t n) {
        while (buffer_.size() < n)
            if (!fill()) break;
        auto out = buffer_.substr(0, std::min(n, buffer_.size()));
        buffer_.erase(0, out.size());
        return out;
    }

private:
    bool fill() {
        char buf[65536];
        auto n = ::recv(fd_, buf, sizeof buf, 0);
        if (n <= 0) return false;
        buffer_.append(buf, static_cast<std::size_t>(n));
        return true;
    }

    std::uint16_t port_ = 0;
    int fd_ = -1;
    bool connected_ = false;
    std::string buffer_;
};

std::string get(std::string_view target, std::string_view extra = "") {
    return "GET " + std::string(target) + " HTTP/1.1\r\nHost: test\r\n" + std::string(extra) + "\r\n";
}

// A body source of `count` pieces of `size` bytes, each filled with its own letter;
// failing instead of giving piece `fail_at`.
class Pieces final : public BodySource {
public:
    Pieces(std::size_t count, std::size_t size, std::size_t fail_at = SIZE_MAX)
        : count_(count), size_(size), fail_at_(fail_at) {}
    Task<Result<std::string_view>> next() override {
        if (given_ == fail_at_) co_return fail("object read failed");
        if (given_ == count_) co_return std::string_view();
        piece_.assign(size_, static_cast<char>('a' + given_ % 26));
        ++given_;
        co_return std::string_view(piece_);
    }
    static std::string expected(std::size_t count, std::size_t size) {
        std::string out;
        for (std::size_t i = 0; i < count; ++i) out.append(size, static_cast<char>('a' + i % 26));
        return out;
    }

private:
    std::size_t count_, size_, fail_at_, given_ = 0;
    std::string piece_;
};

// A source that tells when it is dropped and how many pieces it gave by then.
class Tracked final : public BodySource {
public:
    struct Log {
        std::atomic<int> dropped{0};
        std::atomic<std::size_t> last_given{0};
        std::atomic<std::size_t> given{0}; // pieces asked for so far, by all sources
    };
    Tracked(std::size_t count, std::size_t size, Log& log) : inner_(count, size), log_(log) {}
    ~Tracked() override {
        log_.last_given = given_;
        ++log_.dropped;
    }
    Task<Result<std::string_view>> next() override {
        ++given_;
        ++log_.given;
        co_return co_await inner_.next();
    }

private:
    Pieces inner_;
    Log& log_;
    std::size_t given_ = 0;
};

using testing::eventually;

// Moves the clock on by `step` until `done` holds, giving the server a moment of real
// time after each step to act on it; false after a minute of real time.
template <class F>
bool advance_until(testing::ManualClock& clock, std::chrono::milliseconds step, F done) {
    return eventually([&] {
        if (done()) return true;
        clock.advance(step);
        return false;
    });
}

// Counts when it is dropped: attached to an answer, tells that the server is done with it.
struct DropCounter {
    explicit DropCounter(std::atomic<int>& n) : count(n) {}
    ~DropCounter() { ++count; }
    std::atomic<int>& count;
};

// Reads the whole body in pieces and answers with its length and SHA-256; `read_bytes`
// counts the bytes as they come.
Task<Response> hash_body(Request& req, std::size_t* largest_piece = nullptr,
                         std::atomic<std::size_t>* read_bytes = nullptr) {
    Sha256 hasher;
    std::vector<char> buf(kChunkSize);
    for (;;) {
        auto n = co_await req.body.read_some(buf);
        if (!n) co_return Response(500, n.error().text());
        if (*n == 0) break;
        if (largest_piece) *largest_piece = std::max(*largest_piece, *n);
        if (read_bytes) *read_bytes += *n;
        hasher.update(buf.data(), *n);
    }
    auto size = hasher.size();
    co_return Response(200, std::to_string(size) + " " + hasher.hex_digest());
}

// ---- keep-alive, framing and the request as the handler sees it

TEST(HttpServe, RequestsOnOneConnectionAreAnsweredInOrder) {
    std::atomic<int> calls{0};
    TestServer server([&](Request& req) -> Task<Response> {
        ++calls;
        Response res(200, req.method + " " + req.target + " " + std::string(req.headers.get("x-n")));
        res.headers.add("Content-Type", "text/plain");
        co_return res;
    });
    RawClient client(server.port());
    ASSERT_TRUE(client.connected());

    ASSERT_TRUE(client.send(get("/one", "X-N: 1\r\n")));
    auto first = client.read_reply();
    EXPECT_EQ(first.status, 200);
    EXPECT_EQ(first.body, "GET /one 1");
    EXPECT_EQ(first.headers["content-length"], "10");
    EXPECT_EQ(first.headers["content-type"], "text/plain");
    EXPECT_EQ(first.headers["date"].size(), 29u) << first.headers["date"]; // "Sun, 06 Nov 1994 08:49:37 GMT"
    EXPECT_TRUE(first.headers["date"].ends_with(" GMT"));

    // Two pipelined requests, then one that closes the connection.
    ASSERT_TRUE(client.send(get("/two?x=1", "x-n: 2\r\n") + "POST /three HTTP/1.1\r\nHost: t\r\nX-N: 3\r\n"
                            "Content-Length: 3\r\n\r\nabc" + get("/four", "Connection: close\r\nX-N: 4\r\n")));
    EXPECT_EQ(client.read_reply().body, "GET /two?x=1 2");
    EXPECT_EQ(client.read_reply().body, "POST /three 3");
    auto last = client.read_reply();
    EXPECT_EQ(last.body, "GET /four 4");
    EXPECT_EQ(last.headers["connection"], "close");
    EXPECT_TRUE(client.closed_by_server());
    EXPECT_EQ(calls.load(), 4);
}

// Answer n of a connection: `size` bytes in a pattern of its own, so that a piece
// written twice, skipped or out of place shows.
std::string patterned(std::size_t n, std::size_t size) {
    std::string out(size, '\0');
    for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>('a' + (i * 7 + n) % 26);
    return out;
}

TEST(HttpServe, ManyPipelinedRequestsOnOneConnectionKeepTheirOrderAndBytes) {
    // Every seventh answer is larger than the socket buffers, so that it cannot be
    // written at once and the rest of it waits for the client to read.
    constexpr int kRequests = 120;
    auto size_of = [](int n) -> std::size_t { return n % 7 == 3 ? (3u << 20) + 17 : static_cast<std::size_t>(n * 13); };
    TestServer server([&](Request& req) -> Task<Response> {
        int n = std::stoi(std::string(req.headers.get("x-n")));
        std::string body;
        std::vector<char> buf(1000);
        for (;;) {
            auto got = co_await req.body.read_some(buf);
            if (!got || *got == 0) break;
            body.append(buf.data(), *got);
        }
        if (body != patterned(n, body.size()) || body.size() != static_cast<std::size_t>(n % 5) * 11)
            co_return Response(400, "request body " + std::to_string(n) + " arrived wrong");
        co_return Response(200, patterned(n, size_of(n)));
    });
    RawClient client(server.port(), 256 * 1024);
    ASSERT_TRUE(client.connected());
    std::string all;
    for (int n = 0; n < kRequests; ++n) {
        auto body = patterned(n, static_cast<std::size_t>(n % 5) * 11);
        all += "POST /p HTTP/1.1\r\nHost: t\r\nX-N: " + std::to_string(n) +
               "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    }
    ASSERT_TRUE(client.send(all));
    for (int n = 0; n < kRequests; ++n) {
        auto reply = client.read_reply();
        ASSERT_EQ(reply.status, 200) << n << ": " << reply.body.substr(0, 100);
        ASSERT_TRUE(reply.complete) << n;
        ASSERT_EQ(reply.body.size(), size_of(n)) << n;
        ASSERT_TRUE(reply.body == patterned(n, size_of(n))) << n;
    }
    // Still open and served after all of them, also a head that comes in pieces, the
    // first ending inside a header line, and the next head right behind its body.
    std::string head = "POST /p HTTP/1.1\r\nHost: t\r\nX-N: 1\r\nContent-Length: 11\r\n\r\n";
    ASSERT_TRUE(client.send(head.substr(0, 30)));
    ASSERT_TRUE(eventually([&] { return client.read_by_server(); }));
    ASSERT_TRUE(client.send(head.substr(30, 10)));
    ASSERT_TRUE(eventually([&] { return client.read_by_server(); }));
    ASSERT_TRUE(client.send(head.substr(40) + patterned(1, 11) + get("/p", "X-N: 5\r\n")));
    EXPECT_EQ(client.read_reply().body, patterned(1, size_of(1)));
    EXPECT_EQ(client.read_reply().body, patterned(5, size_of(5)));
}

TEST(HttpServe, HeadAndBodilessAnswersKeepTheFraming) {
    TestServer server([](Request& req) -> Task<Response> {
        if (req.target == "/empty") co_return Response(204);
        if (req.target == "/stream") {
            Response res(200);
            res.headers.add("Content-Length", "6");
            res.stream = std::make_unique<Pieces>(2, 3);
            co_return res;
        }
        co_return Response(200, "twelve bytes");
    });
    RawClient client(server.port());
    ASSERT_TRUE(client.send("HEAD /x HTTP/1.1\r\nHost: t\r\n\r\n"));
    auto head = client.read_reply(true);
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.headers["content-length"], "12");
    ASSERT_TRUE(client.send("HEAD /stream HTTP/1.1\r\nHost: t\r\n\r\n"));
    EXPECT_EQ(client.read_reply(true).headers["content-length"], "6");
    ASSERT_TRUE(client.send(get("/empty")));
    auto empty = client.read_reply();
    EXPECT_EQ(empty.status, 204);
    EXPECT_EQ(empty.headers.count("content-length"), 0u);
    // Nothing stray was written: the next answer parses.
    ASSERT_TRUE(client.send(get("/x")));
    EXPECT_EQ(client.read_reply().body, "twelve bytes");
}

TEST(HttpServe, HttpOneZeroClientsGetNoChunkedBodies) {
    TestServer server([](Request&) -> Task<Response> {
        Response res(200);
        res.stream = std::make_unique<Pieces>(3, 4);
        co_return res;
    });
    RawClient client(server.port());
    ASSERT_TRUE(client.send("GET / HTTP/1.0\r\n\r\n"));
    auto reply = client.read_reply();
    EXPECT_EQ(reply.headers.count("transfer-encoding"), 0u);
    EXPECT_EQ(reply.body, Pieces::expected(3, 4)); // delimited by the close
}

TEST(HttpServe, HeaderLinesThatWouldSplitTheHeadAreLeftOut) {
    TestServer server([](Request&) -> Task<Response> {
        Response res(200, "ok");
        res.headers.add("X-Good", "yes");
        res.headers.add("X-Bad", "a\r\nSet-Cookie: injected=1");
        res.headers.add("Bad Name", "v");
        co_return res;
    });
    RawClient client(server.port());
    ASSERT_TRUE(client.send(get("/")));
    auto reply = client.read_reply();
    EXPECT_EQ(reply.headers["x-good"], "yes");
    EXPECT_EQ(reply.headers.count("x-bad"), 0u);
    EXPECT_EQ(reply.headers.count("set-cookie"), 0u);
    EXPECT_EQ(reply.body, "ok");
}

// The server writes a handler's header only when the client would send it: one rule for
// both directions (tests/core/http_client_test.cpp holds the same values).
TEST(HttpServe, HeaderValuesFollowTheClientsRule) {
    struct Case {
        std::string value;
        bool written;
    };
    const std::vector<Case> cases = {
        {"plain", true},
        {"a\tb", true},
        {"caf\xc3\xa9 \xff", true}, // bytes past ASCII are the peer's to read
        {"", true},
        {std::string("a\x01b"), false},
        {std::string("a\x7f"), false},
        {std::string("a\0b", 3), false},
        {"a\rb", false},
        {"a\x1b[31m", false},
    };
    for (const Case& c : cases) {
        const std::string value = c.value;
        TestServer server([value](Request&) -> Task<Response> {
            Response res(200, "ok");
            res.headers.add("X-Value", value);
            res.headers.add("X-After", "yes");
            co_return res;
        });
        RawClient client(server.port());
        ASSERT_TRUE(client.send(get("/")));
        auto reply = client.read_reply();
        EXPECT_EQ(reply.headers.count("x-value"), c.written ? 1u : 0u) << ::testing::PrintToString(c.value);
        if (c.written) {
            EXPECT_EQ(reply.headers["x-value"], c.value);
        }
        EXPECT_EQ(reply.headers["x-after"], "yes");
        EXPECT_EQ(is_header_value(c.value), c.written);
    }
}

// ---- request bodies

TEST(HttpServe, RequestBodiesStreamToTheHandlerInPieces) {
    std::size_t largest = 0;
    std::optional<std::uint64_t> hint;
    TestServer server([&](Request& req) -> Task<Response> {
        hint = req.body.size_hint();
        co_return co_await hash_body(req, &largest);
    });
    // 24 MiB with a Content-Length, sent by curl (which asks for 100-continue first).
    testing::TempDir dir;
    std::string data;
    data.reserve(24u << 20);
    for (std::size_t i = 0; data.size() < (24u << 20); ++i) data += std::to_string(i * 7919) + ",";
    data.resize(24u << 20);
    testing::write_file(dir / "upload", data);
    auto url = "http://127.0.0.1:" + std::to_string(server.port()) + "/upload";
    auto curl = testing::run_process({"curl", "-sS", "--data-binary", "@" + (dir / "upload").string(), url});
    ASSERT_EQ(curl.status, 0) << curl.err;
    EXPECT_EQ(curl.out, std::to_string(data.size()) + " " + sha256_hex(data));
    EXPECT_EQ(hint, data.size());
    EXPECT_LE(largest, kChunkSize);
    // Read in pieces as large as the handler asks for, not as the request head's buffer.
    EXPECT_GT(largest, 16u * 1024);

    // Chunked, from the raw client, twice on one connection.
    RawClient client(server.port());
    for (int round = 0; round < 2; ++round) {
        ASSERT_TRUE(client.send("POST /c HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"
                                "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n"));
        EXPECT_EQ(client.read_reply().body, "11 " + sha256_hex("hello world"));
    }
    EXPECT_FALSE(hint.has_value());
}

TEST(HttpServe, BodyIsReadOnlyWhenTheHandlerAsks) {
    TestServer server([](Request& req) -> Task<Response> {
        if (req.target == "/read") co_return co_await hash_body(req);
        co_return Response(401, "no");
    });
    {
        // No 100 Continue goes out for a body the handler never reads: the answer comes
        // first, and the connection ends since the body was left on it.
        RawClient client(server.port());
        ASSERT_TRUE(client.send("POST /refuse HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\n"
                                "Content-Length: 1000000\r\n\r\n"));
        auto reply = client.read_reply();
        EXPECT_EQ(reply.status, 401);
        EXPECT_EQ(reply.headers["connection"], "close");
        EXPECT_TRUE(client.closed_by_server());
    }
    {
        // A handler that reads gets 100 Continue sent for it, and keep-alive goes on.
        RawClient client(server.port());
        ASSERT_TRUE(client.send("POST /read HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\n"
                                "Content-Length: 4\r\n\r\n"));
        auto interim = client.read_reply();
        EXPECT_EQ(interim.status, 100);
        ASSERT_TRUE(client.send("abcd"));
        EXPECT_EQ(client.read_reply().body, "4 " + sha256_hex("abcd"));
        ASSERT_TRUE(client.send("POST /read HTTP/1.1\r\nHost: t\r\nContent-Length: 2\r\n\r\nxy"));
        EXPECT_EQ(client.read_reply().body, "2 " + sha256_hex("xy"));
    }
}

TEST(HttpServe, ABodyCanBeReadFromAnotherTaskWhileTheAnswerStreams) {
    // The answer echoes each piece of the body as it arrives: the client only sends the
    // next piece once it got the echo of the last, so nothing may wait for the whole body.
    struct Echo final : BodySource {
        RequestBody body;
        asio::any_io_executor elsewhere;
        std::string piece;
        Task<Result<std::string_view>> next() override {
            // Read on a task of another executor, as a pump feeding a child process would.
            auto read = [this]() -> Task<Result<std::string>> { co_return co_await body.next_chunk(); };
            auto chunk = co_await asio::co_spawn(elsewhere, read(), asio::use_awaitable);
            if (!chunk) co_return fail(chunk.error());
            piece = std::move(*chunk);
            co_return std::string_view(piece);
        }
    };
    asio::io_context other;
    auto work = asio::make_work_guard(other);
    std::thread other_thread([&] { other.run(); });
    TestServer server([&](Request& req) -> Task<Response> {
        auto echo = std::make_unique<Echo>();
        echo->body = std::move(req.body);
        echo->elsewhere = other.get_executor();
        Response res(200);
        res.stream = std::move(echo);
        co_return res;
    });
    RawClient client(server.port());
    ASSERT_TRUE(client.send("PUT /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nfirst\r\n"));
    // The head and the first echoed chunk.
    std::string got = client.read_exact(1);
    while (got.find("first\r\n") == std::string::npos) {
        auto more = client.read_exact(1);
        if (more.empty()) break;
        got += more;
    }
    EXPECT_NE(got.find("transfer-encoding: chunked"), std::string::npos) << got;
    ASSERT_TRUE(client.send("6\r\nsecond\r\n"));
    EXPECT_EQ(client.read_exact(11), "6\r\nsecond\r\n");
    ASSERT_TRUE(client.send("0\r\n\r\n"));
    EXPECT_EQ(client.read_exact(5), "0\r\n\r\n");
    // The body was read to its end, so the connection stays usable.
    ASSERT_TRUE(client.send("PUT /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 2\r\n\r\nok"));
    auto reply = client.read_reply();
    EXPECT_EQ(reply.body, "ok");
    work.reset();
    other_thread.join();
}

// ---- streamed answers

TEST(HttpServe, StreamedAnswersReachARealClient) {
    static constexpr std::size_t kPieces = 256, kSize = 64 * 1024; // 16 MiB
    TestServer server([](Request& req) -> Task<Response> {
        Response res(200);
        res.headers.add("Content-Type", "application/octet-stream");
        if (req.target == "/sized") res.headers.add("Content-Length", std::to_string(kPieces * kSize));
        res.stream = std::make_unique<Pieces>(kPieces, kSize);
        co_return res;
    });
    testing::TempDir dir;
    const auto expected = sha256_hex(Pieces::expected(kPieces, kSize));
    for (std::string path : {"/chunked", "/sized"}) {
        auto url = "http://127.0.0.1:" + std::to_string(server.port()) + path;
        auto out = (dir / "download").string();
        auto curl = testing::run_process({"curl", "-sS", "-o", out, "-D", "-", url});
        ASSERT_EQ(curl.status, 0) << curl.err;
        auto body = testing::read_file(out);
        EXPECT_EQ(body.size(), kPieces * kSize) << path;
        EXPECT_EQ(sha256_hex(body), expected) << path;
        bool chunked = curl.out.find("transfer-encoding: chunked") != std::string::npos;
        EXPECT_EQ(chunked, path == "/chunked") << curl.out;
    }
}

TEST(HttpServe, AFailingSourceCutsTheAnswerShort) {
    TestServer server([](Request& req) -> Task<Response> {
        Response res(200);
        if (req.target == "/sized") res.headers.add("Content-Length", "40");
        if (req.target == "/early") res.headers.add("Content-Length", "40");
        res.stream = req.target == "/early" ? std::make_unique<Pieces>(2, 10) : std::make_unique<Pieces>(4, 10, 2);
        co_return res;
    });
    for (std::string path : {"/chunked", "/sized", "/early"}) {
        RawClient client(server.port());
        ASSERT_TRUE(client.send(get(path)));
        auto reply = client.read_reply();
        EXPECT_EQ(reply.status, 200) << path;
        EXPECT_FALSE(reply.complete) << path;
        EXPECT_EQ(reply.body, Pieces::expected(2, 10)) << path;
        EXPECT_TRUE(client.closed_by_server()) << path;
    }
}

// ---- refusals and time-outs

TEST(HttpServe, BadAndOversizedHeadsNeverReachTheHandler) {
    std::atomic<int> calls{0};
    TestServer server([&](Request&) -> Task<Response> {
        ++calls;
        co_return Response(200, "ok");
    });
    {
        RawClient client(server.port());
        ASSERT_TRUE(client.send("GET / HTTP/1.1\r\nHost: t\r\nX-Big: " + std::string(kMaxHeadBytes, 'a') + "\r\n\r\n"));
        EXPECT_EQ(client.read_reply().status, 431);
        EXPECT_TRUE(client.closed_by_server());
    }
    {
        RawClient client(server.port());
        ASSERT_TRUE(client.send("GET / HTTP/1.1\r\nBad Header\r\n\r\n"));
        EXPECT_EQ(client.read_reply().status, 400);
        EXPECT_TRUE(client.closed_by_server());
    }
    {
        // A head well over the first buffer but within the limit is read whole.
        RawClient client(server.port());
        ASSERT_TRUE(client.send("GET / HTTP/1.1\r\nHost: t\r\nX-Big: " + std::string(300000, 'a') + "\r\n\r\n"));
        EXPECT_EQ(client.read_reply().body, "ok");
    }
    EXPECT_EQ(calls.load(), 1);
}

TEST(HttpServe, SlowOrIdleClientsAreDisconnected) {
    auto clock = testing::ManualClock::create();
    ConnectionSettings settings;
    settings.head_timeout = 200ms;
    settings.clock = clock;
    TestServer server([](Request&) -> Task<Response> { co_return Response(200, "ok"); }, settings);
    {
        RawClient silent(server.port());
        EXPECT_TRUE(advance_until(*clock, 50ms, [&] { return silent.closed_now(); }));
    }
    {
        RawClient half(server.port());
        ASSERT_TRUE(half.send("GET / HTTP/1.1\r\nHost:"));
        EXPECT_TRUE(advance_until(*clock, 50ms, [&] { return half.closed_now(); }));
    }
    {
        // The limit starts again after each answer: an idle kept-alive connection goes.
        RawClient idle(server.port());
        ASSERT_TRUE(idle.send(get("/")));
        EXPECT_EQ(idle.read_reply().body, "ok");
        EXPECT_TRUE(advance_until(*clock, 50ms, [&] { return idle.closed_now(); }));
    }
}

TEST(HttpServe, TheHeadLimitCountsFromEachAnswerAndAloneAppliesBetweenRequests) {
    {
        // A handler that takes longer than the head limit, then requests a little under
        // the limit apart, for several times the limit: each wait is counted on its
        // own. Then silence: the head limit, not the far longer idle limit, closes the
        // connection.
        auto clock = testing::ManualClock::create();
        ConnectionSettings settings;
        settings.head_timeout = 400ms;
        settings.idle_timeout = 1h;
        settings.clock = clock;
        TestServer server(
            [clock](Request& req) -> Task<Response> {
                if (req.target == "/think") co_await sleep_for(clock, 600ms);
                co_return Response(200, "ok");
            },
            settings);
        RawClient client(server.port());
        ASSERT_TRUE(client.send(get("/think")));
        ASSERT_TRUE(clock->wait_sleepers(2)); // the connection's watch and the handler
        clock->advance(600ms);
        ASSERT_EQ(client.read_reply().body, "ok");
        for (int i = 0; i < 6; ++i) {
            clock->advance(300ms);
            ASSERT_TRUE(client.send(get("/"))) << i;
            ASSERT_EQ(client.read_reply().body, "ok") << i;
        }
        const auto answered = clock->now();
        EXPECT_TRUE(advance_until(*clock, 20ms, [&] { return client.closed_now(); }));
        EXPECT_GE(clock->now() - answered, 400ms);
        EXPECT_LT(clock->now() - answered, 1h);
    }
    {
        // A short idle limit is for bodies and answers only: a kept-alive connection
        // waits for its next request as long as the head limit allows.
        auto clock = testing::ManualClock::create();
        ConnectionSettings settings;
        settings.head_timeout = 1h;
        settings.idle_timeout = 100ms;
        settings.clock = clock;
        TestServer server([](Request&) -> Task<Response> { co_return Response(200, "ok"); }, settings);
        RawClient client(server.port());
        ASSERT_TRUE(client.send(get("/")));
        ASSERT_EQ(client.read_reply().body, "ok");
        for (int i = 0; i < 6; ++i) clock->advance(100ms);
        ASSERT_TRUE(client.send(get("/")));
        EXPECT_EQ(client.read_reply().body, "ok");
    }
}

// An answer of ticks, one every `gap` on the clock, while the request body is read
// alongside; the body comes last. Bytes moving one way keep the connection alive while
// the other way is quiet.
class TicksWhileReading final : public BodySource {
public:
    TicksWhileReading(asio::any_io_executor ex, std::shared_ptr<Clock> clock, RequestBody body, int ticks,
                      std::chrono::milliseconds gap)
        : reader_(std::make_shared<Reader>(ex, std::move(body))), pause_(ex, std::move(clock)), ticks_(ticks),
          gap_(gap) {}

    Task<Result<std::string_view>> next() override {
        if (!started_) {
            started_ = true;
            asio::co_spawn(reader_->finished.get_executor(), read_all(reader_), asio::detached);
        }
        if (ticks_ > 0) {
            --ticks_;
            pause_.expires_after(gap_);
            co_await pause_.wait();
            co_return std::string_view("tick\n");
        }
        if (ticks_-- < 0) co_return std::string_view();
        if (!reader_->done) co_await reader_->finished.async_wait(asio::as_tuple(asio::use_awaitable));
        if (!reader_->error.empty()) co_return fail(reader_->error);
        co_return std::string_view(reader_->got);
    }

private:
    // Outlives the source when the connection goes first.
    struct Reader {
        Reader(asio::any_io_executor ex, RequestBody b) : body(std::move(b)), finished(ex) {
            finished.expires_at(asio::steady_timer::time_point::max());
        }
        RequestBody body;
        asio::steady_timer finished;
        std::string got, error;
        bool done = false;
    };
    static Task<void> read_all(std::shared_ptr<Reader> r) {
        for (;;) {
            auto chunk = co_await r->body.next_chunk();
            if (!chunk) r->error = chunk.error().text();
            if (!chunk || chunk->empty()) break;
            r->got += *chunk;
        }
        r->done = true;
        r->finished.cancel();
    }

    std::shared_ptr<Reader> reader_;
    Timer pause_;
    int ticks_;
    std::chrono::milliseconds gap_;
    bool started_ = false;
};

// Past the head, a client that stops moving bytes loses its connection after the idle
// limit, however the server is waiting on it; one that is slow but steady keeps it. The
// limit runs on a clock the test steers.
struct IdleFixture {
    static constexpr std::size_t kPieces = 128, kSize = 64 * 1024; // 8 MiB answers

    explicit IdleFixture(std::chrono::milliseconds idle)
        : server(
              [this, idle](Request& req) -> Task<Response> {
                  if (req.target == "/download") {
                      Response res(200);
                      res.headers.add("Content-Length", std::to_string(kPieces * kSize));
                      res.stream = std::make_unique<Tracked>(kPieces, kSize, sources);
                      co_return res;
                  }
                  if (req.target == "/quick") co_return Response(200, "quick");
                  if (req.target == "/whole") {
                      Response res(200, std::string(kPieces * kSize, 'w'));
                      // Not an upgrade (status 200): only tells when the answer is dropped.
                      res.on_upgrade = [drop = std::make_shared<DropCounter>(wholes_dropped)](Upgraded) -> Task<void> {
                          co_return;
                      };
                      co_return res;
                  }
                  if (req.target == "/duplex") {
                      Response res(200);
                      res.stream = std::make_unique<TicksWhileReading>(co_await asio::this_coro::executor, clock,
                                                                       std::move(req.body), 12, idle / 4);
                      co_return res;
                  }
                  if (req.target == "/think") {
                      // Work that waits on nothing of the client's, longer than the limit.
                      co_await sleep_for(clock, 2 * idle);
                      co_return Response(200, "thought");
                  }
                  ++bodies_started;
                  auto res = co_await hash_body(req, nullptr, &body_bytes);
                  if (res.status != 200) {
                      std::lock_guard lock(mutex);
                      body_errors.push_back(res.body);
                  }
                  co_return res;
              },
              settings_for(idle, clock)) {}

    static ConnectionSettings settings_for(std::chrono::milliseconds idle, std::shared_ptr<Clock> clock) {
        ConnectionSettings s;
        s.idle_timeout = idle;
        s.clock = std::move(clock);
        return s;
    }
    std::size_t failed_bodies() {
        std::lock_guard lock(mutex);
        return body_errors.size();
    }

    std::shared_ptr<testing::ManualClock> clock = testing::ManualClock::create();
    Tracked::Log sources;
    std::atomic<int> bodies_started{0};
    std::atomic<std::size_t> body_bytes{0};
    std::atomic<int> wholes_dropped{0};
    std::mutex mutex;
    std::vector<std::string> body_errors;
    TestServer server; // last: its handler uses the members above
};

std::string upload_head(std::size_t length) {
    return "POST /upload HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
}

TEST(HttpIdle, StalledBodiesAndReadersAreCutAfterTheLimit) {
    IdleFixture f(300ms);
    {
        // A body that stops after 10 of its 1000 bytes.
        RawClient client(f.server.port());
        ASSERT_TRUE(client.send(upload_head(1000) + "0123456789"));
        ASSERT_TRUE(eventually([&] { return f.body_bytes == 10; }));
        const auto stalled = f.clock->now();
        EXPECT_TRUE(advance_until(*f.clock, 100ms, [&] { return f.failed_bodies() == 1; }));
        EXPECT_GE(f.clock->now() - stalled, 300ms);
        EXPECT_TRUE(client.closed_by_server());
        EXPECT_NE(f.body_errors[0].find("timeout"), std::string::npos) << f.body_errors[0];
    }
    {
        // A reader that stops reading its answer: the server's write fails and the
        // answer's source is dropped unfinished.
        RawClient client(f.server.port(), 64 * 1024);
        ASSERT_TRUE(client.send(get("/download")));
        ASSERT_TRUE(advance_until(*f.clock, 100ms, [&] { return f.sources.dropped == 1; }));
        EXPECT_LT(f.sources.last_given.load(), IdleFixture::kPieces);
        auto reply = client.read_reply();
        EXPECT_EQ(reply.status, 200);
        EXPECT_FALSE(reply.complete);
        EXPECT_LT(reply.body.size(), IdleFixture::kPieces * IdleFixture::kSize);
    }
}

TEST(HttpIdle, AReaderThatStopsReadingAWholeAnswerIsCutToo) {
    // An answer held whole goes out at once as far as the socket takes it; what the
    // client does not read is waited on under the idle limit like a streamed answer.
    IdleFixture f(300ms);
    RawClient client(f.server.port(), 64 * 1024);
    ASSERT_TRUE(client.send(get("/whole")));
    ASSERT_TRUE(advance_until(*f.clock, 100ms, [&] { return f.wholes_dropped == 1; }));
    auto reply = client.read_reply();
    EXPECT_EQ(reply.status, 200);
    EXPECT_FALSE(reply.complete);
    EXPECT_LT(reply.body.size(), IdleFixture::kPieces * IdleFixture::kSize);
}

TEST(HttpIdle, SlowButSteadyTransfersAndSlowHandlersAreNotCut) {
    // The clock moves on just under the limit between two moves of bytes, for many times
    // the limit in all. Each step waits until the server has seen the bytes move. A
    // server of its own for each case, so that only its waits are on the clock.
    constexpr auto kIdle = 400ms;
    {
        IdleFixture f(kIdle);
        // 20 bytes, one per step.
        RawClient client(f.server.port());
        const auto start = f.clock->now();
        ASSERT_TRUE(client.send(upload_head(20)));
        std::string body = "abcdefghijklmnopqrst";
        for (std::size_t i = 0; i < body.size(); ++i) {
            f.clock->advance(kIdle - 1ms);
            ASSERT_TRUE(client.send(std::string(1, body[i])));
            ASSERT_TRUE(eventually([&] { return f.body_bytes == i + 1; })) << i;
        }
        auto reply = client.read_reply();
        EXPECT_GT(f.clock->now() - start, 10 * kIdle);
        EXPECT_EQ(reply.body, "20 " + sha256_hex(body));
        EXPECT_EQ(f.failed_bodies(), 0u);
    }
    {
        IdleFixture f(kIdle);
        // 8 MiB read a socket's worth at a time, the clock just under the limit on each
        // time the server has asked for another piece: the server then last saw bytes
        // move after the previous step.
        RawClient client(f.server.port(), 64 * 1024);
        const auto start = f.clock->now();
        ASSERT_TRUE(client.send(get("/download")));
        for (;;) {
            const std::size_t given = f.sources.given;
            if (given >= IdleFixture::kPieces) break; // the last piece is on its way
            while (f.sources.given == given) ASSERT_TRUE(client.read_more());
            f.clock->advance(kIdle - 1ms);
        }
        auto reply = client.read_reply();
        EXPECT_GT(f.clock->now() - start, kIdle);
        EXPECT_TRUE(reply.complete);
        EXPECT_EQ(reply.body.size(), IdleFixture::kPieces * IdleFixture::kSize);
        EXPECT_EQ(reply.body, Pieces::expected(IdleFixture::kPieces, IdleFixture::kSize));
    }
    {
        IdleFixture f(kIdle);
        // The body waits three times the limit, while the answer keeps flowing: a tick
        // every quarter of the limit, the clock moved on only once the last tick is out
        // and the next one waits.
        RawClient client(f.server.port());
        ASSERT_TRUE(client.send("POST /duplex HTTP/1.1\r\nHost: t\r\nContent-Length: 2\r\n\r\n"));
        for (int i = 0; i < 12; ++i) {
            ASSERT_TRUE(f.clock->wait_sleepers(2)) << i; // the connection's watch and the tick
            f.clock->advance(kIdle / 4);
        }
        ASSERT_TRUE(client.send("ok"));
        auto reply = client.read_reply();
        EXPECT_TRUE(reply.complete);
        std::string ticks;
        for (int i = 0; i < 12; ++i) ticks += "tick\n";
        EXPECT_EQ(reply.body, ticks + "ok");
    }
    {
        IdleFixture f(kIdle);
        // The client waiting on a slow handler is not the client stalling.
        RawClient client(f.server.port());
        ASSERT_TRUE(client.send(get("/think")));
        ASSERT_TRUE(f.clock->wait_sleepers(2)); // the connection's watch and the handler
        f.clock->advance(2 * kIdle);
        EXPECT_EQ(client.read_reply().body, "thought");
    }
}

TEST(HttpIdle, HundredsOfStalledClientsDoNotHoldUpOthers) {
    constexpr int kStalledBodies = 290, kStalledReaders = 10;
    // Two sockets per stalled client, one on each side.
    rlimit files{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
    const rlim_t want = 2 * (kStalledBodies + kStalledReaders) + 256;
    if (files.rlim_cur < want) {
        files.rlim_cur = std::min(want, files.rlim_max);
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &files), 0);
        ASSERT_GE(files.rlim_cur, want) << "the hard limit on open files is too low for this test";
    }

    IdleFixture f(3s);
    std::vector<std::unique_ptr<RawClient>> stalled;
    for (int i = 0; i < kStalledBodies; ++i) {
        stalled.push_back(std::make_unique<RawClient>(f.server.port()));
        ASSERT_TRUE(stalled.back()->send(upload_head(1000) + "x"));
    }
    for (int i = 0; i < kStalledReaders; ++i) {
        stalled.push_back(std::make_unique<RawClient>(f.server.port(), 64 * 1024));
        ASSERT_TRUE(stalled.back()->send(get("/download")));
    }
    ASSERT_TRUE(eventually([&] { return f.bodies_started == kStalledBodies; }));

    // Another client is answered while all of them still hold their connections (the
    // clock has not moved).
    RawClient other(f.server.port());
    ASSERT_TRUE(other.send(get("/quick")));
    EXPECT_EQ(other.read_reply().body, "quick");
    EXPECT_EQ(f.failed_bodies(), 0u);
    EXPECT_EQ(f.sources.dropped.load(), 0);

    // Then the limit cuts every one of them (the readers are looked at only after their
    // cut, since reading would let their answers go on).
    ASSERT_TRUE(advance_until(*f.clock, 1s, [&] {
        return f.failed_bodies() == kStalledBodies && f.sources.dropped == kStalledReaders;
    }));
    for (int i = 0; i < kStalledBodies; ++i) EXPECT_TRUE(stalled[i]->closed_by_server()) << i;
    for (int i = kStalledBodies; i < kStalledBodies + kStalledReaders; ++i)
        EXPECT_FALSE(stalled[i]->read_reply().complete) << i;
}

// ---- upgrades

// A handler waits on a long timer; how each wait ended is kept.
struct WaitingHandler {
    std::mutex mu;
    std::vector<std::string> ends; // "answered" or "cancelled", one per request
    std::atomic<int> started{0};

    Handler handler() {
        return [this](Request& req) -> Task<Response> {
            if (req.method == "POST") {
                auto body = co_await req.body.next_chunk();
                (void)body;
            }
            ++started;
            asio::steady_timer t(co_await asio::this_coro::executor,
                                 req.target == "/quick"       ? std::chrono::milliseconds(1)
                                 : req.target == "/quick-ish" ? std::chrono::milliseconds(300)
                                                              : std::chrono::milliseconds(600000));
            auto [ec] = co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
            std::lock_guard lock(mu);
            ends.push_back(ec ? "cancelled" : "answered");
            co_return Response(200, "done");
        };
    }
    // Up to a minute of real time: far below the long wait, so that a handler that was
    // not cancelled shows as missing.
    std::vector<std::string> wait_for(std::size_t n) {
        for (int i = 0; i < 12000; ++i) {
            {
                std::lock_guard lock(mu);
                if (ends.size() >= n) return ends;
            }
            std::this_thread::sleep_for(5ms);
        }
        std::lock_guard lock(mu);
        return ends;
    }
};

TEST(HttpServe, AClientThatLeavesCancelsItsPendingHandler) {
    WaitingHandler h;
    TestServer server(h.handler(), ConnectionSettings{.cancel_when_client_leaves = true, .clock = nullptr});
    {
        RawClient client(server.port());
        ASSERT_TRUE(client.send("GET /slow HTTP/1.1\r\nHost: t\r\n\r\n"));
        while (h.started.load() < 1) std::this_thread::sleep_for(1ms);
    }
    {
        // Also after the handler has read a body, 100-continue and all.
        RawClient client(server.port());
        ASSERT_TRUE(client.send("POST /slow HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\n"));
        EXPECT_EQ(client.read_reply().status, 100);
        ASSERT_TRUE(client.send("abc"));
        while (h.started.load() < 2) std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(h.wait_for(2), (std::vector<std::string>{"cancelled", "cancelled"}));

    // A client that stays is answered, pipelined requests included: bytes of the next
    // request are not a client leaving.
    RawClient client(server.port());
    ASSERT_TRUE(client.send("GET /quick HTTP/1.1\r\nHost: t\r\n\r\nGET /quick HTTP/1.1\r\nHost: t\r\n\r\n"));
    EXPECT_EQ(client.read_reply().body, "done");
    EXPECT_EQ(client.read_reply().body, "done");
    EXPECT_EQ(h.wait_for(4), (std::vector<std::string>{"cancelled", "cancelled", "answered", "answered"}));
}

TEST(HttpServe, WithoutTheSettingAHandlerOutlivesItsClient) {
    // A server that stores things lets a handler whose client left run to its end.
    WaitingHandler h;
    TestServer server(h.handler());
    {
        RawClient client(server.port());
        ASSERT_TRUE(client.send("GET /quick-ish HTTP/1.1\r\nHost: t\r\n\r\n"));
        while (h.started.load() < 1) std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(h.wait_for(1), (std::vector<std::string>{"answered"}));
}

TEST(HttpServe, AnUpgradeGetsTheRawConnection) {
    TestServer server([](Request&) -> Task<Response> {
        Response res(101);
        res.headers.add("Connection", "Upgrade");
        res.headers.add("Upgrade", "echo");
        res.on_upgrade = [](Upgraded io) -> Task<void> {
            std::array<char, 256> buf;
            for (;;) {
                auto n = co_await io.read_some(buf);
                if (!n || *n == 0) break;
                if (!co_await io.write(std::string_view(buf.data(), *n))) break;
            }
            io.close();
        };
        co_return res;
    });
    RawClient client(server.port());
    // Bytes sent right behind the head belong to the upgraded protocol.
    ASSERT_TRUE(client.send("GET /ws HTTP/1.1\r\nHost: t\r\nConnection: Upgrade\r\nUpgrade: echo\r\n\r\nearly"));
    auto reply = client.read_reply();
    EXPECT_EQ(reply.status, 101);
    EXPECT_EQ(reply.headers["upgrade"], "echo");
    EXPECT_EQ(client.read_exact(5), "early");
    ASSERT_TRUE(client.send("ping"));
    EXPECT_EQ(client.read_exact(4), "ping");
}

// ---- the accept loop and shutdown

TEST(HttpServe, ShutdownClosesTheListenerButNotOpenConnections) {
    TestServer server([](Request& req) -> Task<Response> { co_return Response(200, req.target); });
    RawClient open(server.port());
    ASSERT_TRUE(open.send(get("/before")));
    EXPECT_EQ(open.read_reply().body, "/before");

    server.trigger_shutdown();
    ASSERT_TRUE(server.finished_within(5s));
    RawClient late(server.port());
    EXPECT_FALSE(late.connected());

    ASSERT_TRUE(open.send(get("/after")));
    EXPECT_EQ(open.read_reply().body, "/after");
}

TEST(HttpServe, ServeConnectionTakesAnySocketTheServerAccepted) {
    asio::io_context io;
    Listener listener(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    auto port = listener.local_endpoint().port();
    std::atomic<bool> done{false};
    asio::co_spawn(
        io,
        [&]() -> Task<void> {
            auto socket = co_await listener.async_accept(asio::use_awaitable);
            co_await serve_connection(std::move(socket), Router([](Request& req) -> Task<Response> {
                                          co_return Response(200, req.target);
                                      }));
            done = true;
        },
        asio::detached);
    std::thread runner([&] { io.run(); });
    {
        RawClient client(port);
        ASSERT_TRUE(client.send(get("/a") + get("/b")));
        EXPECT_EQ(client.read_reply().body, "/a");
        EXPECT_EQ(client.read_reply().body, "/b");
    }
    runner.join(); // the client closed: serve_connection completed and the runtime ran dry
    EXPECT_TRUE(done);
}

TEST(HttpServe, AcceptErrorsBackOffFrom5MsTo1S) {
    std::vector<long> waits;
    for (unsigned i = 0; i < 10; ++i)
        waits.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(accept_backoff().pause(i)).count());
    EXPECT_EQ(waits, (std::vector<long>{5, 10, 20, 40, 80, 160, 320, 640, 1000, 1000}));
}

// Takes every descriptor the process may still open, so that the next accept fails with
// EMFILE, until released (also by scope). The limit is lowered to just above the highest
// open descriptor first, so that only the holes below it need filling; the process's
// other threads open nothing meanwhile (the server is idle and its clock steered).
class DescriptorsExhausted {
public:
    DescriptorsExhausted() {
        ::getrlimit(RLIMIT_NOFILE, &saved_);
        int highest = 2;
        for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
            highest = std::max(highest, std::atoi(entry.path().filename().c_str()));
        rlimit lowered = saved_;
        lowered.rlim_cur = static_cast<rlim_t>(highest) + 1;
        ::setrlimit(RLIMIT_NOFILE, &lowered);
        for (int fd; (fd = ::fcntl(0, F_DUPFD_CLOEXEC, 0)) >= 0;) taken_.push_back(fd);
        error_ = errno;
    }
    ~DescriptorsExhausted() { release(); }
    int error() const { return error_; }
    void release() {
        for (int fd : taken_) ::close(fd);
        taken_.clear();
        ::setrlimit(RLIMIT_NOFILE, &saved_);
    }

private:
    rlimit saved_{};
    std::vector<int> taken_;
    int error_ = 0;
};

// Out of descriptors, the accept loop waits its back-off between attempts on the
// server's clock (5 ms doubling), takes the connection waiting in the backlog once a
// descriptor is free, and starts again at 5 ms after a success. The pauses are read off
// the steered clock, so no amount of machine load changes them. (Measured on the steady
// clock, the pauses were tens of milliseconds against a loaded machine's scheduling.)
TEST(HttpServe, AcceptOutOfDescriptorsBacksOffOnTheServersClock) {
    auto clock = testing::ManualClock::create();
    ConnectionSettings settings;
    settings.clock = clock;
    TestServer server([](Request&) -> Task<Response> { co_return Response(200, "served"); }, settings);
    // Each pause the loop takes while descriptors stay exhausted; `pending` other waits
    // (a connection's own watch) stand beside it.
    auto pauses = [&](int count, std::size_t pending) {
        std::vector<long> out;
        for (int i = 0; i < count; ++i) {
            if (!clock->wait_sleepers(pending + 1)) break;
            const auto pause = clock->next_expiry() - clock->now();
            out.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(pause).count());
            if (i + 1 < count) clock->advance(pause);
        }
        return out;
    };

    RawClient first(server.port(), 0, /*connect_now=*/false);
    {
        DescriptorsExhausted full;
        ASSERT_EQ(full.error(), EMFILE);
        ASSERT_TRUE(first.connect());
        EXPECT_EQ(pauses(5, 0), (std::vector<long>{5, 10, 20, 40, 80}));
        full.release();
        clock->advance(80ms);
    }
    ASSERT_TRUE(first.send(get("/one")));
    EXPECT_EQ(first.read_reply().body, "served");

    // The first connection stays open (its watch waits on the clock too).
    RawClient second(server.port(), 0, false);
    {
        DescriptorsExhausted full;
        ASSERT_EQ(full.error(), EMFILE);
        ASSERT_TRUE(second.connect());
        EXPECT_EQ(pauses(2, 1), (std::vector<long>{5, 10}));
        full.release();
        clock->advance(10ms);
    }
    ASSERT_TRUE(second.send(get("/two")));
    EXPECT_EQ(second.read_reply().body, "served");
}

TEST(ShutdownSignals, ASignalBeforeTheWaitIsNotLost) {
    for (int signal : {SIGTERM, SIGINT}) {
        asio::io_context io;
        auto done = asio::co_spawn(
            io,
            [&]() -> Task<void> {
                ShutdownSignals signals(co_await asio::this_coro::executor);
                std::raise(signal); // registered: the process lives on
                co_await signals.wait();
            },
            asio::use_future);
        io.run_for(5s);
        ASSERT_EQ(done.wait_for(0s), std::future_status::ready) << signal;
        done.get();
    }
}

// ---- the handler interface

TEST(HttpInterface, HeaderNamesIgnoreCaseAndKeepRepeats) {
    Headers h;
    h.add("Content-Type", "text/plain");
    h.add("Set-Cookie", "a=1");
    h.add("set-cookie", "b=2");
    EXPECT_EQ(h.get("content-type"), "text/plain");
    EXPECT_EQ(h.get_all("SET-COOKIE"), (std::vector<std::string_view>{"a=1", "b=2"}));
    h.set("SET-COOKIE", "c=3");
    EXPECT_EQ(h.get_all("set-cookie"), (std::vector<std::string_view>{"c=3"}));
    EXPECT_EQ(h.erase("Content-TYPE"), 1u);
    EXPECT_FALSE(h.contains("content-type"));
    EXPECT_EQ(h.get("missing"), "");
}

} // namespace
} // namespace zerva::core::http
