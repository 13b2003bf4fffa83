// The outgoing HTTP client against real servers on 127.0.0.1: the program's own HTTP
// server for the exchanges, a raw socket server where connections and timing matter, a
// TLS server with a certificate authority made by `openssl` for the test, and the
// pelm-web stand-in.

#include "core/http_client.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>

#include <openssl/ssl.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>

#include "core/http_server.hpp"
#include "core/sha256.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/manual_clock.hpp"
#include "tests/support/pelm_web.hpp"
#include "tests/support/process.hpp"
#include "tests/support/table_resolver.hpp"

namespace zerva::core::http {
namespace {

using namespace std::chrono_literals;
using tcp = asio::ip::tcp;

// Runs a task to its end on a fresh runtime of a few threads.
template <class T>
T run(Task<T> task, int threads = 2) {
    // The coroutine is queued before the pool threads start, because io.run() returns as soon as
    // the context has no work, and a thread that started on an empty context would leave at once.
    // The threads end by themselves when the task and whatever it left on the runtime are done, so
    // joining them waits for both. Each call has a runtime of its own, which is gone when the call
    // returns.
    asio::io_context io;
    auto fut = asio::co_spawn(io, std::move(task), asio::use_future);
    std::vector<std::thread> pool;
    for (int i = 0; i < threads; ++i) pool.emplace_back([&] { io.run(); });
    for (auto& t : pool) t.join();
    // All threads have been joined, so the result is ready and this does not block. An exception
    // that left the task is thrown again here, in the test's own thread.
    return fut.get();
}

std::shared_ptr<const Client> make_client(ClientSettings settings = {}) {
    // This has to be an EXPECT, since ASSERT returns without a value and works only in a function
    // returning void. The streamed c.error() is evaluated only when the check fails, so it is not
    // touched for a client that was made.
    auto c = Client::create(std::move(settings));
    EXPECT_TRUE(c) << c.error().text();
    return *c;
}

// An answer copied out of its connection, so that a test can look at it after the runtime that
// fetched it has ended. With redirects followed, url is the address the answer came from and not
// the one asked for.
struct Got {
    unsigned status = 0;
    Headers headers;
    std::string body;
    std::string url;
};

// Sends a request and reads the whole answer.
Task<ClientResult<Got>> fetch(std::shared_ptr<const Client> client, ClientRequest req,
                              std::size_t limit = std::numeric_limits<std::size_t>::max()) {
    // A failure here or in read_body ends the task with that error, so the caller holds either a
    // filled Got or the first thing that went wrong. A limit below the body's length is no
    // failure: the body is cut there, and the answer is dropped with the rest unread when this
    // coroutine ends, which costs its connection.
    CO_TRY(auto answer, co_await client->send(std::move(req)));
    Got g;
    g.status = answer.status();
    g.headers = answer.headers();
    g.url = answer.url();
    CO_TRY(g.body, co_await answer.read_body(limit));
    co_return g;
}

// Sets nothing but the URL. The request keeps its default method, which reaches the server as GET,
// and callers overwrite method, body and headers as they need.
ClientRequest get(std::string url) {
    ClientRequest r;
    r.url = std::move(url);
    return r;
}

// ---- the program's own server, with a handler per test

class Server {
public:
    explicit Server(Handler handler) : strand_(asio::make_strand(io_)), stop_(strand_) {
        // Port 0 lets the kernel choose a free port, so tests can run side by side. The number
        // must be read back before the listener is moved into the coroutine below.
        Listener listener(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        port_ = listener.local_endpoint().port();
        // An expiry at the end of time makes wait_for_stop() a wait that does not finish by
        // itself, so the server keeps serving until its runtime is stopped.
        stop_.expires_at(asio::steady_timer::time_point::max());
        asio::co_spawn(
            strand_,
            [this, listener = std::move(listener), router = Router(std::move(handler))]() mutable -> Task<void> {
                // co_spawn keeps the lambda object alive until the coroutine has ended, and the
                // captured router lives in that object. Calling the lambda directly and spawning
                // the resulting task would leave the coroutine with captures that are already
                // destroyed.
                co_await serve_listener(std::move(listener), router, wait_for_stop());
            },
            asio::detached);
        // The threads start last, when the port, the timer and the serving task are in place.
        // Handlers run on these two threads and not on the test's, so whatever a handler refers to
        // must outlive the Server.
        for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
    }
    ~Server() {
        // stop() makes run() return although connections and the stop timer are still pending;
        // without it the joins would wait for ever on that timer. The threads must be joined
        // before the members they use are destroyed.
        io_.stop();
        for (auto& t : threads_) t.join();
    }
    std::string url(std::string_view path = "/") const {
        return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
    }
    std::uint16_t port() const { return port_; }

private:
    // as_tuple hands a cancelled wait back as a value instead of throwing, so the end of the wait
    // is an ordinary return for serve_listener.
    Task<void> wait_for_stop() { co_await stop_.async_wait(asio::as_tuple(asio::use_awaitable)); }
    // Declared first because the strand and the timer are built from it, and so destroyed after
    // them. Changing the order of these members would break both construction and teardown.
    asio::io_context io_;
    asio::strand<asio::io_context::executor_type> strand_;
    asio::steady_timer stop_;
    std::uint16_t port_ = 0;
    std::vector<std::thread> threads_;
};

// Answers with the request as the server saw it: method, target, headers, body digest.
Task<Response> echo(Request& req) {
    std::string body;
    for (;;) {
        auto piece = co_await req.body.next_chunk();
        // An empty piece is the end of the body. A read error ends the loop too, and the size and
        // digest below then describe the bytes that had arrived, which will not match what the
        // test expected.
        if (!piece || piece->empty()) break;
        body += *piece;
    }
    std::string out = req.method + " " + req.target + "\n";
    // Fields are written in the order the server holds them, repeated names included. That lets a
    // test search for several neighbouring lines as one string and so check order and duplicates
    // at once.
    for (const auto& f : req.headers) out += f.name + ": " + f.value + "\n";
    // The digest stands in for the body, so a 300000 byte upload is checked by a short answer.
    // Tests search for the size with a space after it, as in "body 7 ", so that it cannot match a
    // longer number such as 70.
    out += "body " + std::to_string(body.size()) + " " + sha256_hex(body) + "\n";
    Response res(200, std::move(out));
    res.headers.set("Content-Type", "text/plain");
    co_return res;
}

// ---- a raw server: counts connections, answers each request with a scripted reply

class RawServer {
public:
    // `reply` is written after each request head; empty means never answer.
    explicit RawServer(std::string reply) : reply_(std::move(reply)) {
        // SOCK_CLOEXEC keeps the descriptor out of child processes; a child that inherited the
        // listening socket would keep the port open after the server has closed it.
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        // The zeroed address leaves the port at 0, so bind picks a free one and getsockname below
        // reads it back, converted from network byte order.
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
        ::listen(fd_, 16);
        socklen_t len = sizeof sa;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
        port_ = ntohs(sa.sin_port);
        // Started in the constructor's body and not in the initializer list, because loop() uses
        // conns_, which is declared after thread_ and would not exist yet.
        thread_ = std::thread([this] { loop(); });
    }
    ~RawServer() {
        // The order matters. The flag is raised before the shutdown wakes the accept loop, the
        // accept thread is joined before conns_ is walked because it is the one that adds to it,
        // and the descriptor is closed last so that its number cannot be given to another socket
        // while the loop still polls it.
        stopping_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        thread_.join();
        for (auto& t : conns_) t.join();
        ::close(fd_);
    }
    std::string url(std::string_view path = "/") const {
        return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
    }
    int connections() const { return accepted_.load(); }
    int requests() const { return requests_.load(); }
    // Connections the server closed after an answer.
    int closed() const { return closed_.load(); }
    // Closes the server side of every connection after its next answer.
    void close_after_answer(bool v) { close_after_ = v; }

private:
    void loop() {
        for (;;) {
            // The wait is cut into steps of 100 ms so that the stop flag is looked at even when
            // nobody connects. A ready socket whose accept fails ends the loop as well, which is
            // what happens after the destructor's shutdown.
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) {
                if (stopping_) return;
                continue;
            }
            int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) return;
            // Counted before the serving thread exists, so a client that has received an answer
            // finds its connection already in the count.
            ++accepted_;
            conns_.emplace_back([this, c] { serve(c); });
        }
    }
    void serve(int c) {
        std::string buf;
        char tmp[4096];
        for (;;) {
            // Same polling as in loop(): a connection the client keeps idle must not hold up the
            // destructor, which joins this thread, so stopping is noticed within about 100 ms.
            pollfd p{c, POLLIN, 0};
            int r = ::poll(&p, 1, 100);
            if (stopping_) break;
            if (r <= 0) continue;
            auto n = ::recv(c, tmp, sizeof tmp, 0);
            if (n <= 0) break;
            buf.append(tmp, static_cast<std::size_t>(n));
            std::size_t end;
            // One recv can bring several heads or part of one, so whole heads are taken off as
            // long as a blank line is found and the rest waits for more bytes. With the blank line
            // at offset 36, 40 bytes go, the four of the separator included. A request body is not
            // skipped, so this server is for requests without one.
            while ((end = buf.find("\r\n\r\n")) != std::string::npos) {
                buf.erase(0, end + 4);
                // Raised before the reply is sent, so a client holding its answer sees its own
                // request counted. A silent server counts as well, which lets a test wait until
                // its request has arrived.
                ++requests_;
                if (reply_.empty()) continue;
                (void)::send(c, reply_.data(), reply_.size(), MSG_NOSIGNAL);
                if (close_after_) {
                    ::close(c);
                    // Raised after the close, so a test that sees the new number knows the
                    // connection is really gone. The return skips the close at the end of the
                    // function, which would otherwise hit a descriptor number that may already
                    // belong to another thread's socket.
                    ++closed_;
                    return;
                }
            }
        }
        ::close(c);
    }

    std::string reply_;
    int fd_ = -1;
    std::uint16_t port_ = 0;
    // The flags and counters are atomic because the test thread and the serving threads use them
    // at the same time. reply_ needs no such care: it is set before the first thread starts and
    // only read afterwards.
    std::atomic<bool> stopping_{false};
    std::atomic<bool> close_after_{false};
    std::atomic<int> accepted_{0};
    std::atomic<int> requests_{0};
    std::atomic<int> closed_{0};
    std::thread thread_;
    std::vector<std::thread> conns_;
};

// ---- URLs

TEST(HttpClientUrl, ParsesWhatItSends) {
    struct Case {
        std::string in;
        std::string text;
        std::string host;
        std::uint16_t port;
        std::string target;
    };
    // text is the URL put back together after parsing. In the second row the scheme's own port 443
    // is dropped from it, the host is lower-cased, the fragment is gone and %20 stays escaped. A
    // colon with no number behind it, as in the last row, means the scheme's default port.
    const Case cases[] = {
        {"http://example.com", "http://example.com/", "example.com", 80, "/"},
        {"https://EXAMPLE.com:443/a/b?x=1&y=%20#frag", "https://example.com/a/b?x=1&y=%20", "example.com", 443,
         "/a/b?x=1&y=%20"},
        {"HTTP://127.0.0.1:8080/p", "http://127.0.0.1:8080/p", "127.0.0.1", 8080, "/p"},
        {"https://[::1]:9/x", "https://[::1]:9/x", "::1", 9, "/x"},
        {"http://h:/", "http://h/", "h", 80, "/"},
    };
    for (const auto& c : cases) {
        auto u = parse_url(c.in);
        ASSERT_TRUE(u) << c.in << ": " << u.error().text();
        EXPECT_EQ(u->text(), c.text) << c.in;
        EXPECT_EQ(u->host, c.host) << c.in;
        EXPECT_EQ(u->port, c.port) << c.in;
        EXPECT_EQ(u->target, c.target) << c.in;
    }
}

TEST(HttpClientUrl, RefusesWithoutNamingTheUrl) {
    // The rows cover a foreign scheme, user information, an empty host, ports that are too large
    // or not numbers, a relative path, and escapes or spaces in the host. Several begin with a
    // whole IPv4 address, so a parser that stopped after the address would let the broken
    // remainder through.
    for (std::string bad : {"ftp://h/", "http://user:secret@h/", "http:///x", "http://h:99999/", "/relative",
                            "http://h%0d%0aX-Evil:1/", "http://h x/", "", "http://127.0.0.1%2e/", "http://h:80x/",
                            "http://127.0.0.1:80x/", "http://[::1]x/", "http://127.0.0.1.x:99999/",
                            "http://127.0.0.1.x:8a/", "http://127.0.0.1.a:b:80/", "http://secret@127.0.0.1.x/"}) {
        auto u = parse_url(bad);
        ASSERT_FALSE(u) << bad;
        // Refused while the request is being built, as opposed to a transport failure. The text
        // may not quote the URL, since user information can hold a password; "secret" stands in
        // for one in two of the rows.
        EXPECT_TRUE(u.error().is_build()) << bad;
        EXPECT_EQ(u.error().text().find("secret"), std::string::npos);
        EXPECT_TRUE(u.error().text().starts_with("invalid URL")) << u.error().text();
    }
}

// A host that only begins like an IPv4 address is a name, port and path after it.
TEST(HttpClientUrl, AHostIsAnAddressOnlyWhenAllOfItIsOne) {
    struct Case {
        std::string in;
        std::string host;
        std::uint16_t port;
        std::string target;
    };
    const Case cases[] = {
        {"http://127.0.0.1.evil.example:7979/x?y", "127.0.0.1.evil.example", 7979, "/x?y"},
        {"http://127.1.2.3.example/", "127.1.2.3.example", 80, "/"},
        {"http://10.0.0.1.x", "10.0.0.1.x", 80, "/"},
        {"HTTPS://127.0.0.1X:8443?q", "127.0.0.1x", 8443, "/?q"},
        {"http://127.0.0.1.:/a#f", "127.0.0.1.", 80, "/a"},
        {"http://127.0.0.1.evil.example#f", "127.0.0.1.evil.example", 80, "/"},
        {"http://2130706433/", "2130706433", 80, "/"},
        {"http://0x7f.0.0.1/", "0x7f.0.0.1", 80, "/"},
        {"http://127.000.000.001/", "127.000.000.001", 80, "/"},
        {"http://127.0.0.1/", "127.0.0.1", 80, "/"},
    };
    for (const auto& c : cases) {
        auto u = parse_url(c.in);
        ASSERT_TRUE(u) << c.in << ": " << u.error().text();
        EXPECT_EQ(u->host, c.host) << c.in;
        EXPECT_EQ(u->port, c.port) << c.in;
        EXPECT_EQ(u->target, c.target) << c.in;
        EXPECT_FALSE(u->is_ipv6) << c.in;
    }
}

TEST(HttpClientUrl, LoopbackHostsByTheirWholeText) {
    // The two functions are asked about the same text. For is_loopback_ip nothing means that the
    // text is no address, while false means an address outside loopback; is_loopback_host also
    // knows localhost and IPv6 in brackets, and answers false for everything else.
    struct Case {
        std::string host;
        std::optional<bool> ip; // is_loopback_ip
        bool loopback;          // is_loopback_host
    };
    // An IPv4 loopback address mapped into IPv6 counts as loopback, in dotted or hex form.
    // Matching is by exact case here, so LOCALHOST is not accepted. The strings with a nul in them
    // are built with a length, because a check that treated them as C strings would stop at the
    // nul and see a plain loopback address.
    const Case cases[] = {
        {"localhost", std::nullopt, true},
        {"127.0.0.1", true, true},
        {"127.255.255.255", true, true},
        {"127.1.2.3", true, true},
        {"::1", true, true},
        {"[::1]", std::nullopt, true},
        {"[0:0:0:0:0:0:0:1]", std::nullopt, true},
        {"::ffff:127.0.0.1", true, true},
        {"[::ffff:127.9.8.7]", std::nullopt, true},
        {"[::ffff:7f00:1]", std::nullopt, true},
        {"[::FFFF:127.0.0.1]", std::nullopt, true},
        // Other addresses.
        {"10.0.0.1", false, false},
        {"128.0.0.1", false, false},
        {"126.255.255.255", false, false},
        {"0.0.0.0", false, false},
        {"::2", false, false},
        {"::", false, false},
        {"[::ffff:10.0.0.1]", std::nullopt, false},
        {"::127.0.0.1", false, false},
        // Trailing labels: names that resolve wherever their owner likes.
        {"127.0.0.1.evil.example", std::nullopt, false},
        {"127.1.2.3.example", std::nullopt, false},
        {"10.0.0.1.x", std::nullopt, false},
        {"127.0.0.1.", std::nullopt, false},
        {"127.0.0.1x", std::nullopt, false},
        {"localhost.", std::nullopt, false},
        {"localhost.evil.example", std::nullopt, false},
        {"evil.localhost", std::nullopt, false},
        {"LOCALHOST", std::nullopt, false},
        {"Localhost", std::nullopt, false},
        // Decimal, hex and octal forms, short forms and leading zeros: not the four
        // dotted decimals, so names here.
        {"2130706433", std::nullopt, false},
        {"0x7f000001", std::nullopt, false},
        {"0x7f.0.0.1", std::nullopt, false},
        {"0X7F.0.0.1", std::nullopt, false},
        {"0177.0.0.1", std::nullopt, false},
        {"127.1", std::nullopt, false},
        {"127.0.1", std::nullopt, false},
        {"127.000.000.001", std::nullopt, false},
        {"127.0.0.01", std::nullopt, false},
        {"127.0.0.256", std::nullopt, false},
        {"1270.0.0.1", std::nullopt, false},
        {"127.0.0.1.1", std::nullopt, false},
        {"::ffff:127.0.0.01", std::nullopt, false},
        // Ports, user information, zones, brackets and bytes around the host.
        {"127.0.0.1:7979", std::nullopt, false},
        {"localhost:80", std::nullopt, false},
        {"[::1]:7979", std::nullopt, false},
        {"x@127.0.0.1", std::nullopt, false},
        {"127.0.0.1@evil.example", std::nullopt, false},
        {"::1%lo", std::nullopt, false},
        {"[::1%25lo]", std::nullopt, false},
        {"[::1", std::nullopt, false},
        {"::1]", std::nullopt, false},
        {"[[::1]]", std::nullopt, false},
        {"[127.0.0.1]", std::nullopt, false},
        {"[]", std::nullopt, false},
        {" 127.0.0.1", std::nullopt, false},
        {"127.0.0.1 ", std::nullopt, false},
        {std::string("127.0.0.1\0.evil.example", 24), std::nullopt, false},
        {std::string("::1\0.evil.example", 18), std::nullopt, false},
        {"", std::nullopt, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_loopback_ip(c.host), c.ip) << c.host;
        EXPECT_EQ(is_loopback_host(c.host), c.loopback) << c.host;
    }

    // The host of a URL as the client parses it: names lower-cased, IPv6 without brackets.
    struct UrlCase {
        std::string url;
        bool loopback;
    };
    // LOCALHOST is loopback in this table though it is not in the one above, because parse_url
    // lower-cases the host before the check sees it. The same lower-casing does not help
    // LOCALHOST.evil.example.
    const UrlCase urls[] = {
        {"http://127.0.0.1:7979/", true},
        {"http://LOCALHOST:7979/", true},
        {"http://[::1]:7979/", true},
        {"http://[::FFFF:127.0.0.1]/", true},
        {"http://127.0.0.1.evil.example:7979/", false},
        {"http://127.1.2.3.example/", false},
        {"http://localhost./", false},
        {"http://LOCALHOST.evil.example/", false},
        {"http://2130706433/", false},
        {"http://0x7f.0.0.1/", false},
        {"http://0177.0.0.1/", false},
        {"http://127.000.000.001/", false},
        {"http://[::ffff:10.0.0.1]/", false},
        {"http://x@127.0.0.1/", false},             // refused: user information is not sent
        {"http://127.0.0.1@evil.example/", false}, // the host is evil.example, and refused too
    };
    for (const auto& c : urls) {
        auto u = parse_url(c.url);
        // A URL that parse_url refuses counts as not loopback; the && also keeps u->host from
        // being read when there is no URL.
        EXPECT_EQ(u && is_loopback_host(u->host), c.loopback) << c.url;
    }
}

// ---- exchanges

TEST(HttpClient, SendsHeadersAndBodiesAndReadsAnswers) {
    Server server(echo);
    auto client = make_client();

    ClientRequest req = get(server.url("/path?q=1"));
    req.headers.add("Authorization", "Bearer abc");
    req.headers.add("X-Two", "a");
    // The same name is added twice on purpose: the client must send two fields in this order,
    // neither merged nor replaced. The search below spans all three lines and so fails if one is
    // missing or moved.
    req.headers.add("X-Two", "b");
    auto g = run(fetch(client, std::move(req)));
    ASSERT_TRUE(g) << g.error().text();
    EXPECT_EQ(g->status, 200u);
    EXPECT_EQ(g->url, server.url("/path?q=1"));
    EXPECT_TRUE(g->body.starts_with("GET /path?q=1\n")) << g->body;
    EXPECT_NE(g->body.find("Host: 127.0.0.1:"), std::string::npos);
    EXPECT_NE(g->body.find("Authorization: Bearer abc\nX-Two: a\nX-Two: b\n"), std::string::npos) << g->body;
    EXPECT_NE(g->body.find("body 0 "), std::string::npos);

    std::string big(300000, 'x');
    // Every seventh byte is changed, so pieces that are lost, doubled or swapped on the way alter
    // the digest, which a run of equal bytes would hide. Byte 7 becomes h, and byte 28 becomes c
    // because 28 modulo 26 is 2.
    for (std::size_t i = 0; i < big.size(); i += 7) big[i] = static_cast<char>('a' + i % 26);
    ClientRequest post = get(server.url("/up"));
    post.method = "POST";
    post.body = big;
    auto p = run(fetch(client, std::move(post)));
    ASSERT_TRUE(p) << p.error().text();
    EXPECT_NE(p->body.find("Content-Length: 300000"), std::string::npos);
    EXPECT_NE(p->body.find("body 300000 " + sha256_hex(big)), std::string::npos) << p->body;

    ClientRequest empty_post = get(server.url("/e"));
    // A POST without a body must still state a length of 0, so that the server knows at once that
    // nothing follows.
    empty_post.method = "POST";
    auto e = run(fetch(client, std::move(empty_post)));
    ASSERT_TRUE(e) << e.error().text();
    EXPECT_NE(e->body.find("Content-Length: 0"), std::string::npos);
}

TEST(HttpClient, FollowsRedirectsOnlyWhenAskedAndKeepsCredentialsAtHome) {
    Server other(echo);
    std::string other_url = other.url("/landed");
    Server home([other_url](Request& req) -> Task<Response> {
        // Both paths lead to the other server and differ in status: 307 for /away, 303 for
        // /see-other. The tests below use the pair to tell apart what each status does to the
        // method and the body.
        if (req.target == "/away" || req.target == "/see-other") {
            Response r(req.target == "/away" ? 307 : 303);
            r.headers.set("Location", other_url);
            co_return r;
        }
        if (req.target == "/near") {
            Response r(302);
            r.headers.set("Location", "/here?x=1#frag");
            co_return r;
        }
        if (req.target == "/loop") {
            Response r(301);
            r.headers.set("Location", "/loop");
            co_return r;
        }
        co_return co_await echo(req);
    });
    // Two headers that are credentials and one that is not, so a redirect that drops everything
    // fails as surely as one that drops nothing.
    auto with_credentials = [](ClientRequest r) {
        r.headers.add("Authorization", "Bearer secret");
        r.headers.add("Cookie", "c=1");
        r.headers.add("X-Kept", "yes");
        return r;
    };

    // Not asked: the 3xx comes back as it is.
    auto plain = run(fetch(make_client(), with_credentials(get(home.url("/away")))));
    ASSERT_TRUE(plain) << plain.error().text();
    EXPECT_EQ(plain->status, 307u);

    // Three hops are allowed, more than the single hop the ordinary cases take, so the limit
    // matters just for /loop, which points at itself.
    auto client = make_client({.max_redirects = 3});
    auto away = run(fetch(client, with_credentials(get(home.url("/away")))));
    ASSERT_TRUE(away) << away.error().text();
    EXPECT_EQ(away->status, 200u);
    EXPECT_EQ(away->url, other_url);
    EXPECT_TRUE(away->body.starts_with("GET /landed\n")) << away->body;
    EXPECT_EQ(away->body.find("Authorization"), std::string::npos) << away->body;
    EXPECT_EQ(away->body.find("Cookie"), std::string::npos) << away->body;
    EXPECT_NE(away->body.find("X-Kept: yes"), std::string::npos) << away->body;

    // The Location here is a bare path, so it is resolved against the URL of the request and stays
    // on the same server, where the credentials go along. Its fragment is not sent.
    auto near = run(fetch(client, with_credentials(get(home.url("/near")))));
    ASSERT_TRUE(near) << near.error().text();
    EXPECT_TRUE(near->body.starts_with("GET /here?x=1\n")) << near->body;
    EXPECT_NE(near->body.find("Authorization: Bearer secret"), std::string::npos) << near->body;

    // 303 turns a POST into a GET without its body; 307 keeps both.
    ClientRequest post = get(home.url("/see-other"));
    // Content-Type describes a body, so it has to vanish together with the body when the 303 turns
    // this into a GET; the checks below look for all three changes.
    post.method = "POST";
    post.body = "payload";
    post.headers.add("Content-Type", "application/json");
    auto seen = run(fetch(client, std::move(post)));
    ASSERT_TRUE(seen) << seen.error().text();
    EXPECT_TRUE(seen->body.starts_with("GET /landed\n")) << seen->body;
    EXPECT_NE(seen->body.find("body 0 "), std::string::npos) << seen->body;
    EXPECT_EQ(seen->body.find("Content-Type"), std::string::npos) << seen->body;
    ClientRequest post307 = get(home.url("/away"));
    post307.method = "POST";
    post307.body = "payload";
    auto kept = run(fetch(client, std::move(post307)));
    ASSERT_TRUE(kept) << kept.error().text();
    EXPECT_TRUE(kept->body.starts_with("POST /landed\n")) << kept->body;
    EXPECT_NE(kept->body.find("body 7 "), std::string::npos) << kept->body;

    // At most max_redirects hops: then the last 3xx comes back.
    auto loop = run(fetch(client, get(home.url("/loop"))));
    ASSERT_TRUE(loop) << loop.error().text();
    EXPECT_EQ(loop->status, 301u);
}

// Pieces of a body from memory, as an upload from a file would give them.
class Pieces final : public BodySource {
public:
    Pieces(std::vector<std::string> pieces, bool fail_at_end = false)
        : pieces_(std::move(pieces)), fail_at_end_(fail_at_end) {}
    // The returned view points into pieces_, so it holds as long as this object does. An empty
    // view means the end, hence an empty string among the pieces would end the body there.
    Task<Result<std::string_view>> next() override {
        if (i_ < pieces_.size()) co_return std::string_view(pieces_[i_++]);
        // The failure comes after the last piece, in place of the end mark, so the client has
        // already sent data when it learns of it.
        if (fail_at_end_) co_return fail("disk on fire");
        co_return std::string_view();
    }

private:
    std::vector<std::string> pieces_;
    std::size_t i_ = 0;
    bool fail_at_end_;
};

TEST(HttpClient, StreamsRequestBodies) {
    Server server(echo);
    auto client = make_client();
    std::vector<std::string> pieces = {std::string(70000, 'a'), "b", std::string(100000, 'c')};
    std::string whole = pieces[0] + pieces[1] + pieces[2];

    // With a length, and chunked without one.
    for (bool with_length : {true, false}) {
        ClientRequest req = get(server.url("/stream"));
        req.method = "PUT";
        // The pieces are copied into each source, because the loop sends the same body twice and a
        // source can be read through once.
        req.body_stream = std::make_unique<Pieces>(pieces);
        if (with_length) req.content_length = whole.size();
        auto g = run(fetch(client, std::move(req)));
        ASSERT_TRUE(g) << g.error().text();
        EXPECT_NE(g->body.find("body " + std::to_string(whole.size()) + " " + sha256_hex(whole)), std::string::npos)
            << g->body;
        // A request states its framing in one way: with a known length no Transfer-Encoding may
        // appear, and without one no Content-Length. The header that must be absent therefore
        // changes with the case.
        EXPECT_EQ(g->body.find(with_length ? "Transfer-Encoding" : "Content-Length"), std::string::npos) << g->body;
    }

    // A source that ends early, yields too much, or fails: the request fails.
    struct Bad {
        std::vector<std::string> pieces;
        std::uint64_t length;
        bool fail;
        std::string want;
    };
    // The first source gives 3 bytes of a promised 10, the second 6 where 3 were promised. The
    // third gives exactly its 3 and fails when asked for more, so the client must ask the source
    // for its end even after the promised length has been reached.
    const Bad bad[] = {
        {{"abc"}, 10, false, "shorter than its Content-Length"},
        {{"abcdef"}, 3, false, "longer than its Content-Length"},
        {{"abc"}, 3, true, "disk on fire"},
    };
    for (const auto& b : bad) {
        ClientRequest req = get(server.url("/stream"));
        req.method = "PUT";
        req.body_stream = std::make_unique<Pieces>(b.pieces, b.fail);
        req.content_length = b.length;
        auto g = run(fetch(client, std::move(req)));
        ASSERT_FALSE(g) << b.want;
        EXPECT_NE(g.error().text().find(b.want), std::string::npos) << g.error().text();
    }
}

TEST(HttpClient, ReadsBodiesInPiecesAndUpToALimit) {
    std::string big(2 << 20, 'z');
    // Each block of 4096 bytes starts with a digit taken from its number, so block 11 starts with
    // 1. Blocks that go missing or change places then show up in the comparison.
    for (std::size_t i = 0; i < big.size(); i += 4096) big[i] = static_cast<char>('0' + (i / 4096) % 10);
    // The handler refers to big without copying it. That holds because big is declared before the
    // server and so outlives the server's threads.
    Server server([&](Request& req) -> Task<Response> {
        if (req.target == "/chunked") {
            // Streamed without a length: sent chunked.
            struct Src final : BodySource {
                explicit Src(const std::string& body) : s(body) {}
                const std::string& s;
                std::size_t off = 0;
                Task<Result<std::string_view>> next() override {
                    // Pieces of at most 10000 bytes. The body has 2097152, so 209 full pieces are
                    // followed by one of 7152, and after that n is 0 and the empty view ends the
                    // stream.
                    std::size_t n = std::min<std::size_t>(10000, s.size() - off);
                    std::string_view v(s.data() + off, n);
                    off += n;
                    co_return v;
                }
            };
            Response res;
            res.stream = std::make_unique<Src>(big);
            co_return res;
        }
        if (req.target == "/none") co_return Response(204);
        if (req.target == "/moved") {
            Response res(302, "elsewhere");
            res.headers.set("Location", "https://elsewhere.example/x");
            co_return res;
        }
        co_return Response(200, big);
    });
    auto client = make_client();

    // The same checks run for a body with a length and for a chunked one, since the client finds
    // the end of each in a different way and the caller must not notice.
    for (std::string path : {"/big", "/chunked"}) {
        auto whole = run(fetch(client, get(server.url(path))));
        ASSERT_TRUE(whole) << path << ": " << whole.error().text();
        EXPECT_EQ(whole->body.size(), big.size()) << path;
        EXPECT_TRUE(whole->body == big) << path;

        // Reaching the limit is a success that yields the first 1000 bytes, not an error, so a
        // caller has to compare sizes itself if it needs to know that more was there.
        auto limited = run(fetch(client, get(server.url(path)), 1000));
        ASSERT_TRUE(limited) << limited.error().text();
        EXPECT_EQ(limited->body, big.substr(0, 1000)) << path;
    }

    // Piece by piece into a small buffer, hashing as it goes.
    auto hashed = run([](std::shared_ptr<const Client> c, std::string url) -> Task<ClientResult<std::string>> {
        // The client and the URL come in as parameters and not as captures: parameters are copied
        // into the coroutine's frame, while captures stay in the lambda object and would be lost
        // if that went first.
        CO_TRY(auto answer, co_await c->send(get(url)));
        Sha256 h;
        // An odd size that does not divide the server's pieces of 10000 bytes, so reads cannot
        // keep in step with the borders between them.
        char buf[777];
        for (;;) {
            CO_TRY(auto n, co_await answer.read_some(buf));
            if (n == 0) break;
            h.update(buf, n);
        }
        // A read of 0 bytes ends the loop, and body_complete() confirms that the body's framing
        // was finished too. The word returned otherwise cannot equal a digest, so the check below
        // fails with a readable value.
        if (!answer.body_complete()) co_return std::string("incomplete");
        co_return h.hex_digest();
    }(client, server.url("/chunked")));
    ASSERT_TRUE(hashed) << hashed.error().text();
    EXPECT_EQ(*hashed, sha256_hex(big));

    auto none = run(fetch(client, get(server.url("/none"))));
    ASSERT_TRUE(none) << none.error().text();
    EXPECT_EQ(none->status, 204u);
    EXPECT_EQ(none->body, "");

    ClientRequest head = get(server.url("/big"));
    // The answer to HEAD names the length of a body that is not sent. The client must take the
    // head as the whole answer; waiting for the 2097152 bytes announced would hang.
    head.method = "HEAD";
    auto h = run(fetch(client, std::move(head)));
    ASSERT_TRUE(h) << h.error().text();
    EXPECT_EQ(h->status, 200u);
    EXPECT_EQ(h->body, "");
    EXPECT_EQ(h->headers.get("Content-Length"), std::to_string(big.size()));

    // Redirects are answers, not followed; the answer's URL is the request's.
    auto moved = run(fetch(client, get(server.url("/moved"))));
    ASSERT_TRUE(moved) << moved.error().text();
    EXPECT_EQ(moved->status, 302u);
    EXPECT_EQ(moved->headers.get("Location"), "https://elsewhere.example/x");
    EXPECT_EQ(moved->url, server.url("/moved"));
    EXPECT_EQ(moved->body, "elsewhere");
}

// Answers whose body came in whole with their head, read into buffers smaller than the
// body: every byte once and in order, the connection reused only after a whole body, and a
// body that breaks the framing failing as it does when read from the socket.
TEST(HttpClient, ReadsBodiesThatArriveWithTheirHead) {
    // piece is the size of the caller's buffer. A small one forces the client to keep bytes that
    // arrived with the head and hand them out over several reads.
    struct Case {
        std::string name, reply;
        std::size_t piece;
        std::string want, error; // error: the failure's text, "" when the body reads whole
    };
    // In the chunked row the chunks abc and defg are read two bytes at a time at most, so the
    // seven bytes take at least four reads, with chunk headers in between that must not leak into
    // the body. In the last row zz is no hexadecimal size, so the read fails before giving out a
    // byte.
    const std::vector<Case> cases = {
        {"sized", "HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\nhello world", 4, "hello world", ""},
        {"sized, one piece", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", 64, "hello", ""},
        {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n4\r\ndefg\r\n0\r\n\r\n", 2,
         "abcdefg", ""},
        {"bad chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n0\r\n\r\n", 8, "",
         "reading the response body: bad chunk"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RawServer raw(c.reply);
        auto client = make_client();
        // Twice on one runtime, whose idle connections the second request may take.
        auto read_twice = [](std::shared_ptr<const Client> cl, std::string url,
                             std::size_t piece) -> Task<std::vector<ClientResult<std::string>>> {
            std::vector<ClientResult<std::string>> out;
            for (int i = 0; i < 2; ++i) {
                // An inner task, so that CO_TRY ends just this attempt and its error is stored as
                // a result; the second attempt is made either way. Its references to the
                // surrounding variables hold because it is awaited inside the same round of the
                // loop.
                auto one = [&]() -> Task<ClientResult<std::string>> {
                    CO_TRY(auto answer, co_await cl->send(get(url)));
                    std::string body, buf(piece, '\0');
                    for (;;) {
                        CO_TRY(auto n, co_await answer.read_some(std::span<char>(buf.data(), buf.size())));
                        if (n == 0) break;
                        EXPECT_LE(n, piece);
                        body.append(buf.data(), n);
                    }
                    // Reached after a read has returned 0, when the end of the body has been seen.
                    // Without this state the connection could not go back to the idle ones for the
                    // second request.
                    EXPECT_TRUE(answer.body_complete());
                    co_return body;
                };
                out.push_back(co_await one());
            }
            co_return out;
        };
        for (auto& got : run(read_twice(client, raw.url(), c.piece))) {
            if (c.error.empty()) {
                ASSERT_TRUE(got) << got.error().text();
                EXPECT_EQ(*got, c.want);
            } else {
                ASSERT_FALSE(got);
                EXPECT_EQ(got.error().text(), c.error);
            }
        }
        EXPECT_EQ(raw.requests(), 2);
        // Two whole bodies share one connection. After a broken chunk the client cannot tell where
        // the next answer would begin, so that connection is given up and the second request opens
        // another.
        EXPECT_EQ(raw.connections(), c.error.empty() ? 1 : 2);
    }
}

TEST(HttpClient, RefusesHeadersThatCouldEndTheHeadEarly) {
    RawServer raw("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    auto client = make_client();
    struct Case {
        std::string name, value, want;
    };
    // The messages name the header and leave out its value, because the value may be a key. Line
    // breaks would start a new header, and the other control bytes are refused alike. Host and the
    // length belong to the client whatever their case, as the lower-case last row shows.
    const Case cases[] = {
        {"Authorization", "Bearer key\r\nX-Evil: 1", "invalid value for header Authorization"},
        {"Authorization", std::string("Bearer a\0b", 10), "invalid value for header Authorization"},
        {"X-Line", "a\nb", "invalid value for header X-Line"},
        {"X-Ctl", "a\x01b", "invalid value for header X-Ctl"},
        {"X-Del", "a\x7f", "invalid value for header X-Del"},
        {"X-Esc", "a\x1b[31m", "invalid value for header X-Esc"},
        {"Bad Name", "v", "invalid header name"},
        {"Host", "other", "the client sets the header Host itself"},
        {"content-length", "5", "the client sets the header content-length itself"},
    };
    for (const auto& c : cases) {
        ClientRequest req = get(raw.url());
        req.headers.add(c.name, c.value);
        auto g = run(fetch(client, std::move(req)));
        ASSERT_FALSE(g) << c.name;
        EXPECT_TRUE(g.error().is_build());
        EXPECT_EQ(g.error().text(), c.want);
        EXPECT_EQ(g.error().text().find("key"), std::string::npos);
    }
    ClientRequest bad_method = get(raw.url());
    // The method stands first in the request line, so a line break in it could smuggle in a
    // request line of its own; it is checked like the headers.
    bad_method.method = "GET /x HTTP/1.1\r\n";
    EXPECT_FALSE(run(fetch(client, std::move(bad_method))));
    // Ten refused requests and not one connection: the checks come before the client dials, so
    // nothing of a bad request reaches a server.
    EXPECT_EQ(raw.connections(), 0);
}

TEST(HttpClient, KeepsConnectionsAliveOnlyAfterAWholeBody) {
    RawServer raw("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello");
    auto client = make_client();
    // The three requests share one call of run() because idle connections are kept with the
    // runtime they were opened on. Split over three calls, they would need three connections.
    run([](std::shared_ptr<const Client> c, std::string url) -> Task<int> {
        for (int i = 0; i < 3; ++i) {
            auto g = co_await fetch(c, get(url));
            EXPECT_TRUE(g && g->body == "hello");
        }
        co_return 0;
    }(client, raw.url()));
    EXPECT_EQ(raw.requests(), 3);
    EXPECT_EQ(raw.connections(), 1);

    // An answer dropped before its body's end closes its connection.
    run([](std::shared_ptr<const Client> c, std::string url) -> Task<int> {
        for (int i = 0; i < 2; ++i) {
            // Two of five bytes are read, so three are still to come on that connection and it
            // cannot carry another answer.
            auto g = co_await fetch(c, get(url), 2);
            EXPECT_TRUE(g && g->body == "he");
        }
        co_return 0;
    }(client, raw.url()));
    // One connection from the first block and two from this one: neither cut-off answer left a
    // connection to reuse.
    EXPECT_EQ(raw.connections(), 3);

    // A server that closed its side after answering is not asked again on that connection.
    raw.close_after_answer(true);
    // Each request waits until the server has closed the connection before: then it
    // goes out on a new one.
    const int requests_before = raw.requests();
    // The server comes in by reference and not by copy, as the loop watches its closed() counter
    // while requests go on. It outlives the call, which waits for the task.
    auto again = run([](std::shared_ptr<const Client> c, RawServer& server) -> Task<int> {
        int ok = 0;
        for (int i = 0; i < 3; ++i) {
            auto g = co_await fetch(c, get(server.url()));
            if (g && g->body == "hello") ++ok;
            // Round i waits until i + 1 connections have been closed, so the first round leaves
            // when closed() is 1. At 1 ms a step the 60000 steps give up after a minute or
            // somewhat more, which turns a server that does not close into a failed check and not
            // a hang.
            for (int polls = 0; server.closed() <= i && polls < 60000; ++polls) {
                asio::steady_timer t(co_await asio::this_coro::executor, 1ms);
                co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
            }
        }
        co_return ok;
    }(client, raw));
    EXPECT_EQ(again, 3);
    EXPECT_EQ(raw.closed(), 3);
    // The three connections from before plus one for each of these requests. A reused connection
    // would lower this number, and a request sent twice would raise the next one.
    EXPECT_EQ(raw.connections(), 6);
    EXPECT_EQ(raw.requests(), requests_before + 3);

    // No pooling at all when asked for none.
    RawServer raw2("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    auto unpooled = make_client({.max_idle_per_host = 0});
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(run(fetch(unpooled, get(raw2.url()))));
    EXPECT_EQ(raw2.connections(), 2);
}

TEST(HttpClient, AnIdleConnectionIsReusedUntilItsIdleTimeHasPassedOnTheClientsClock) {
    RawServer raw("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello");
    auto clock = zerva::testing::ManualClock::create();
    // The idle limit is measured on the steered clock, so 90 seconds pass in the test without any
    // waiting and the border can be hit to the nanosecond.
    auto client = make_client({.idle_timeout = 90s, .clock = clock});
    run([](std::shared_ptr<const Client> c, std::string url, std::shared_ptr<zerva::testing::ManualClock> steered) -> Task<int> {
        auto first = co_await fetch(c, get(url));
        EXPECT_TRUE(first);
        // One nanosecond short of the limit must still reuse the connection. Further down the
        // clock moves by exactly 90s, which already counts as too long; together the two steps fix
        // the border.
        steered->advance(90s - 1ns);
        auto reused = co_await fetch(c, get(url)); // idle for less than its time
        EXPECT_TRUE(reused);
        steered->advance(90s);
        auto fresh = co_await fetch(c, get(url)); // idle for its time: closed, a new one
        EXPECT_TRUE(fresh);
        co_return 0;
    }(client, raw.url(), clock));
    EXPECT_EQ(raw.requests(), 3);
    // The first two requests share a connection and the third opens the second one.
    EXPECT_EQ(raw.connections(), 2);
}

TEST(HttpClient, TimeLimitsAndFailuresAreErrors) {
    // Nobody listening.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // Binding to port 0 and closing the socket again yields a port number that was free a moment
    // ago, which makes a refused connection likely without relying on a fixed number.
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    socklen_t len = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    std::string closed_port = std::to_string(ntohs(sa.sin_port));
    ::close(fd);
    // This client runs on real time, so its 300 ms are truly waited for by the silent server's
    // request below. The table after it uses a steered clock for exact borders.
    auto client = make_client({.read_timeout = 300ms});
    auto refused = run(fetch(client, get("http://127.0.0.1:" + closed_port + "/")));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, ClientErrorKind::Transport);
    // The text gives the step, the address with its port and the reason, and callers print it as
    // it is, so its wording is fixed here.
    EXPECT_EQ(refused.error().text(), "connect 127.0.0.1:" + closed_port + ": connection refused");

    // A server that never answers: the read limit, then a per-request limit.
    RawServer silent("");
    auto slow = run(fetch(client, get(silent.url())));
    ASSERT_FALSE(slow);
    EXPECT_TRUE(slow.error().is_timeout());
    EXPECT_EQ(slow.error().text(), "timeout awaiting response headers");

    // The limits run on the client's clock: a request to a server that never answers ends
    // once its limit has passed there, and not a moment before.
    struct Steered {
        const char* what;
        // read and request are settings of the client and per_request belongs to the single
        // request; an empty one is passed on as not set. limit is the moment at which the request
        // has to end when these are combined.
        std::optional<ClientSettings::Duration> read, request, per_request;
        ClientSettings::Duration limit;
    };
    // Two rules show in the last rows. Between the read limit and a request limit the earlier one
    // wins, 200 of 300 and 200. Between the client's request limit and the request's own, the
    // request's own replaces the other even when it is longer, 400 over 100.
    const Steered steered[] = {
        {"per request", std::nullopt, std::nullopt, 200ms, 200ms},
        {"the client's per request", std::nullopt, 250ms, std::nullopt, 250ms},
        {"read", 300ms, std::nullopt, std::nullopt, 300ms},
        {"the earlier of read and per request", 300ms, std::nullopt, 200ms, 200ms},
        {"the request's over the client's", std::nullopt, 100ms, 400ms, 400ms},
    };
    for (const auto& s : steered) {
        auto clock = zerva::testing::ManualClock::create();
        auto patient = make_client({.read_timeout = s.read, .request_timeout = s.request, .clock = clock});
        ClientRequest limited = get(silent.url());
        limited.timeout = s.per_request;
        const auto start = clock->now();
        // The silent server is shared by all rows and its counter keeps growing, so a row can tell
        // its own request only by a rise over the number seen before it.
        const int asked = silent.requests();
        // The runtime outlives the clock's last wake, which the test thread delivers.
        asio::io_context io;
        // Set on the runtime's thread and read on the test's, hence atomic. It shows whether the
        // request is over without touching the future, which would block.
        std::atomic<bool> ended{false};
        auto request = [&]() -> Task<ClientResult<Got>> {
            auto got = co_await fetch(patient, std::move(limited));
            ended = true;
            co_return got;
        };
        auto answer = asio::co_spawn(io, request(), asio::use_future);
        std::thread waiting([&] { io.run(); });
        EXPECT_TRUE(zerva::testing::eventually([&] { return silent.requests() > asked; })) << s.what;
        // The clock may be moved only once the request sleeps on it. An advance before that would
        // pass without waking anyone, and the limit would then be counted from the later time.
        EXPECT_TRUE(clock->wait_sleepers(1, 10s)) << s.what;
        // The clock has stood still since start was taken, so the expiry is exact and needs no
        // tolerance.
        EXPECT_EQ(clock->next_expiry(), start + s.limit) << s.what;
        // Up to one millisecond before the limit the request must still be waiting; the last
        // millisecond then ends it. For the first row that is 199 ms and then 1 ms.
        clock->advance(s.limit - 1ms);
        EXPECT_FALSE(ended) << s.what;
        clock->advance(1ms);
        // The thread ends when the runtime has run out of work, so the future is ready when it is
        // read. The join also has to come before the thread object goes out of scope, which would
        // otherwise end the program.
        waiting.join();
        auto r = answer.get();
        ASSERT_FALSE(r) << s.what;
        EXPECT_TRUE(r.error().is_timeout()) << s.what;
        EXPECT_EQ(r.error().text(), "timeout awaiting response headers") << s.what;
    }

    // A body that stops halfway: the whole-request limit covers the body too.
    RawServer half("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly a part");
    // Only the whole-request limit is set, and the server sends 11 of its announced 100 bytes and
    // then keeps quiet. The head has arrived by then, so the error names the body and not the
    // response headers.
    auto body_limited = make_client({.request_timeout = 300ms});
    auto partial = run(fetch(body_limited, get(half.url())));
    ASSERT_FALSE(partial);
    EXPECT_TRUE(partial.error().is_timeout());
    EXPECT_EQ(partial.error().text(), "timeout reading the response body");

    // A body cut off by the server closing: a transport error, not a short success.
    RawServer cut("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly a part");
    // Set before the first request, so that the very first answer is followed by the close. The
    // client sees the end of the stream after 11 of 100 bytes and must not pass them off as a
    // whole body.
    cut.close_after_answer(true);
    auto cut_off = run(fetch(client, get(cut.url())));
    ASSERT_FALSE(cut_off);
    EXPECT_EQ(cut_off.error().kind, ClientErrorKind::Transport);
}

TEST(HttpClient, TalksToThePelmWebStandIn) {
    testing::PelmWebStandIn web;
    web.add_simple_user("k1", "u1", "Ada", {{"w1", "admin"}});
    auto client = make_client();
    ClientRequest req = get(web.origin() + std::string(testing::kPelmProfilePath));
    req.headers.add("Authorization", "Bearer k1");
    auto g = run(fetch(client, std::move(req)));
    ASSERT_TRUE(g) << g.error().text();
    EXPECT_EQ(g->status, 200u);
    EXPECT_NE(g->body.find("\"id\":\"u1\""), std::string::npos) << g->body;
    // No key is sent, and the 401 is still an answer: errors are kept for exchanges that failed,
    // and a status is left to the caller.
    auto anon = run(fetch(client, get(web.origin() + std::string(testing::kPelmWorkspacesPath))));
    ASSERT_TRUE(anon);
    EXPECT_EQ(anon->status, 401u);
    EXPECT_EQ(web.requests(testing::kPelmProfilePath), 1u);
    EXPECT_EQ(web.requests(testing::kPelmWorkspacesPath), 1u);

    // By name, with the name lookup raced against the connect limit.
    auto limited = make_client({.connect_timeout = 5s});
    ClientRequest named = get("http://localhost:" + std::to_string(web.port()) + std::string(testing::kPelmProfilePath));
    named.headers.add("Authorization", "Bearer k1");
    auto n = run(fetch(limited, std::move(named)));
    ASSERT_TRUE(n) << n.error().text();
    EXPECT_EQ(n->status, 200u);

    // Other names are answered by a table, not the network: one that resolves (to an
    // address where nobody listens first, then to the stand-in's), one that has no
    // address, and one that does not exist.
    auto table = testing::TableResolver::create(
        {{"pelm-web.test", {"127.0.0.2", "127.0.0.1"}}, {"empty.test", {}}});
    auto answered = make_client({.connect_timeout = 5s, .resolver = table});
    ClientRequest by_table =
        get("http://pelm-web.test:" + std::to_string(web.port()) + std::string(testing::kPelmProfilePath));
    by_table.headers.add("Authorization", "Bearer k1");
    auto t = run(fetch(answered, std::move(by_table)));
    ASSERT_TRUE(t) << t.error().text();
    EXPECT_EQ(t->status, 200u);
    EXPECT_EQ(web.requests(testing::kPelmProfilePath), 3u);
    struct Case {
        std::string url, text;
    };
    // Two ways for a lookup to fail: the name is unknown to the resolver, or it is known and has
    // no address. The second is no error of the resolver, so the client has to notice the empty
    // list itself.
    const Case failures[] = {
        {"http://no-such-host.invalid/", "lookup no-such-host.invalid: " + std::string(testing::kNoSuchNameText)},
        {"http://empty.test/", "lookup empty.test: no such host"},
    };
    for (const auto& c : failures) {
        auto nowhere = run(fetch(answered, get(c.url)));
        ASSERT_FALSE(nowhere) << c.url;
        EXPECT_EQ(nowhere.error().kind, ClientErrorKind::Transport) << c.url;
        // connecting stays false because the failure came before there was an address to connect
        // to, so a caller can tell it from a refused connection.
        EXPECT_FALSE(nowhere.error().connecting) << c.url;
        EXPECT_EQ(nowhere.error().text(), c.text);
    }
    // Each name was looked up once and in the order of the requests. localhost is absent because
    // that request went through the other client, which was not given this table.
    EXPECT_EQ(table->asked(), (std::vector<std::string>{"pelm-web.test", "no-such-host.invalid", "empty.test"}));
}

// A host that begins like an IPv4 address is looked up as the name it is, on its port,
// never taken for the address it begins with.
TEST(HttpClient, ConnectsToTheNamedHostNotTheAddressItBeginsWith) {
    Server server(echo);
    const std::string authority = "127.0.0.1.evil.example:" + std::to_string(server.port());
    // The name resolves to the very address it begins with, so the request arrives whichever way
    // the client reads the host. What tells the two apart is the list of names asked for and the
    // Host header, both checked below.
    auto table = testing::TableResolver::create({{"127.0.0.1.evil.example", {"127.0.0.1"}}});
    auto client = make_client({.connect_timeout = 5s, .resolver = table});
    auto g = run(fetch(client, get("http://" + authority + "/x?y=1")));
    ASSERT_TRUE(g) << g.error().text();
    EXPECT_EQ(g->status, 200u);
    EXPECT_EQ(g->url, "http://" + authority + "/x?y=1");
    EXPECT_TRUE(g->body.starts_with("GET /x?y=1\n")) << g->body;
    EXPECT_NE(g->body.find("Host: " + authority + "\n"), std::string::npos) << g->body;
    EXPECT_EQ(table->asked(), std::vector<std::string>{"127.0.0.1.evil.example"});
}

// ---- TLS

// A certificate authority and two server certificates, made with openssl for this test.
struct TestPki {
    // Declared first, so the folder is made before the commands in the constructor write to it.
    zerva::testing::TempDir dir{"zerva-tls"};
    std::string ca, good_cert, good_key, wrong_cert, wrong_key, other_ca;

    TestPki() {
        auto sh = [&](const std::string& cmd) {
            zerva::testing::ProcessOptions options;
            // The commands use bare file names, so they must run inside the temporary folder,
            // which also keeps the keys out of the source tree.
            options.cwd = dir.path();
            auto r = zerva::testing::run_process({"sh", "-c", cmd}, options);
            // A constructor cannot report through ASSERT, so a failed command throws, and the test
            // framework turns that into a failed test instead of letting it go on with files that
            // do not exist.
            if (r.status != 0) throw std::runtime_error(cmd + ": " + r.err);
        };
        // The extensions mark the certificate as an authority that may sign others; a chain
        // through a certificate without that mark is refused by verification.
        sh("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=ZervaTestCA -keyout ca.key -out ca.pem "
           "-addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null");
        sh("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=OtherCA -keyout other.key -out other.pem "
           "2>/dev/null");
        // Makes a key and a request, writes the names to an extension file, then signs the request
        // with the test's authority. For "good" this leaves good.key, good.csr, good.ext and
        // good.pem. The names are given at signing because openssl does not take them over from
        // the request by itself.
        auto leaf = [&](const std::string& name, const std::string& san) {
            sh("openssl req -newkey rsa:2048 -nodes -subj /CN=" + name + " -keyout " + name + ".key -out " + name +
               ".csr 2>/dev/null");
            zerva::testing::write_file(dir.path() / (name + ".ext"), "subjectAltName=" + san + "\n");
            sh("openssl x509 -req -in " + name + ".csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -out " + name +
               ".pem -extfile " + name + ".ext 2>/dev/null");
        };
        leaf("good", "DNS:localhost,IP:127.0.0.1");
        // Signed by the same authority as the good one, so a refusal of this certificate can come
        // from its name alone.
        leaf("wrong", "DNS:other.example");
        ca = (dir.path() / "ca.pem").string();
        other_ca = (dir.path() / "other.pem").string();
        good_cert = (dir.path() / "good.pem").string();
        good_key = (dir.path() / "good.key").string();
        wrong_cert = (dir.path() / "wrong.pem").string();
        wrong_key = (dir.path() / "wrong.key").string();
    }
};

// One TLS connection at a time, answering each request with "tls ok"; remembers the
// server name the client sent.
class TlsServer {
public:
    // A certificate or key that cannot be loaded throws here, before the thread exists, so nothing
    // has to be joined.
    TlsServer(const std::string& cert, const std::string& key) : ctx_(asio::ssl::context::tls_server) {
        ctx_.use_certificate_chain_file(cert);
        ctx_.use_private_key_file(key, asio::ssl::context::pem);
        acceptor_.open(tcp::v4());
        acceptor_.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        acceptor_.listen();
        port_ = acceptor_.local_endpoint().port();
        // Started last, when the acceptor listens and the port is known. A client that connects
        // before the loop reaches accept waits in the kernel's queue.
        thread_ = std::thread([this] { loop(); });
    }
    ~TlsServer() {
        // The flag has to be set before the connection below is made, since the loop looks at it
        // right after accept returns; the other way round it could take the wake-up for a client
        // and wait in the handshake.
        stopping_ = true;
        boost::system::error_code ec;
        // Wake the blocking accept.
        tcp::socket s(io_);
        // The error code is taken and ignored: if the loop has already ended the result does not
        // matter, and a destructor must not throw.
        s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_), ec);
        thread_.join();
    }
    std::uint16_t port() const { return port_; }
    std::string server_name() {
        std::lock_guard lock(mu_);
        return sni_;
    }

private:
    void loop() {
        while (!stopping_) {
            tcp::socket sock(io_);
            boost::system::error_code ec;
            acceptor_.accept(sock, ec);
            if (ec || stopping_) return;
            asio::ssl::stream<tcp::socket> s(std::move(sock), ctx_);
            s.handshake(asio::ssl::stream_base::server, ec);
            // A client that rejects the certificate breaks off the handshake. That is an expected
            // course in these tests, so the server goes on to the next connection.
            if (ec) continue;
            // The pointer is null when the client sent no server name, which is recorded as
            // "(none)" to differ from the empty string before any connection. It is stored before
            // the reply goes out, so a test that has its answer reads the name of that same
            // connection.
            if (const char* name = SSL_get_servername(s.native_handle(), TLSEXT_NAMETYPE_host_name)) {
                std::lock_guard lock(mu_);
                sni_ = name;
            } else {
                std::lock_guard lock(mu_);
                sni_ = "(none)";
            }
            std::string buf;
            asio::read_until(s, asio::dynamic_buffer(buf), "\r\n\r\n", ec);
            if (ec) continue;
            // The reply announces the close because the loop serves one connection at a time and
            // reads one request from it; a client that kept the connection would send its next
            // request to nobody.
            std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 6\r\nConnection: close\r\n\r\ntls ok";
            asio::write(s, asio::buffer(reply), ec);
            s.shutdown(ec);
        }
    }

    // This context is not run: the server uses blocking calls on its own thread, and the sockets
    // merely need a context to be made from.
    asio::io_context io_;
    asio::ssl::context ctx_;
    tcp::acceptor acceptor_{io_};
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    // Guards sni_, which the server's thread writes and the test reads through server_name().
    std::mutex mu_;
    std::string sni_;
    std::thread thread_;
};

// The system store is where the client looks; SSL_CERT_FILE points it at the test's CA.
std::shared_ptr<const Client> client_trusting(const std::string& ca_file) {
    const char* old = std::getenv("SSL_CERT_FILE");
    // The value is copied before setenv, because the pointer from getenv may stop being valid once
    // the variable is changed.
    std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
    ::setenv("SSL_CERT_FILE", ca_file.c_str(), 1);
    // The variable matters only while the client is being made: it is put back before the client
    // sends anything, and the client still trusts the given authority afterwards. Clients with
    // different roots can therefore exist side by side.
    auto c = make_client({.read_timeout = 5s});
    if (saved) ::setenv("SSL_CERT_FILE", saved->c_str(), 1);
    else ::unsetenv("SSL_CERT_FILE");
    return c;
}

TEST(HttpClientTls, VerifiesTheServerAgainstTheTrustedRoots) {
    TestPki pki;
    TlsServer good(pki.good_cert, pki.good_key);
    auto trusting = client_trusting(pki.ca);
    std::string port = std::to_string(good.port());

    auto by_name = run(fetch(trusting, get("https://localhost:" + port + "/x")));
    ASSERT_TRUE(by_name) << by_name.error().text();
    EXPECT_EQ(by_name->body, "tls ok");
    EXPECT_EQ(good.server_name(), "localhost");

    auto by_ip = run(fetch(trusting, get("https://127.0.0.1:" + port + "/x")));
    ASSERT_TRUE(by_ip) << by_ip.error().text();
    EXPECT_EQ(by_ip->body, "tls ok");
    EXPECT_EQ(good.server_name(), "(none)"); // no SNI for an address

    // A client that does not trust the test's CA refuses the server.
    auto stranger = client_trusting(pki.other_ca);
    auto untrusted = run(fetch(stranger, get("https://localhost:" + port + "/x")));
    ASSERT_FALSE(untrusted);
    EXPECT_EQ(untrusted.error().kind, ClientErrorKind::Transport);
    // Just part of the text is compared, since the rest comes from the TLS library and may differ
    // between its releases.
    EXPECT_NE(untrusted.error().text().find("certificate verify failed"), std::string::npos) << untrusted.error().text();
}

TEST(HttpClientTls, RefusesACertificateForAnotherName) {
    TestPki pki;
    TlsServer wrong(pki.wrong_cert, pki.wrong_key);
    auto trusting = client_trusting(pki.ca);
    // The authority is trusted here, so the chain is fine and what fails is the match against the
    // host, once as a name and once as an address. Checking the chain alone would accept both.
    for (std::string host : {"localhost", "127.0.0.1"}) {
        auto r = run(fetch(trusting, get("https://" + host + ":" + std::to_string(wrong.port()) + "/")));
        ASSERT_FALSE(r) << host;
        EXPECT_NE(r.error().text().find("certificate verify failed"), std::string::npos) << r.error().text();
    }
}

} // namespace
} // namespace zerva::core::http
