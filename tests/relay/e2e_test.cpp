// The built pelm-relay end to end on loopback: a rendezvous server, agents, a target
// server, and curl as the desktop's HTTP client.

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <fstream>
#include <thread>

#include "relay/internal/base/text.hpp"
#include "relay/internal/protocol/protocol.hpp"
#include "tests/e2e/server_process.hpp"
#include "tests/relay/relay_support.hpp"
#include "tests/support/loopback.hpp"
#include "tests/support/process.hpp"

namespace relay::testing {
namespace {

using zerva::e2e::BackgroundProcess;
using zerva::e2e::HttpAnswer;

// The tests start this program as separate processes, so it has to be built first.
std::string relay_exe() { return (zerva::testing::binary_dir() / "relay" / "pelm-relay").string(); }

// Loops because a single `write` may take only part of the bytes. An error ends it without a
// report; callers notice through the answer they then fail to get.
void write_all(int fd, std::string_view bytes) {
    for (std::size_t off = 0; off < bytes.size();) {
        ssize_t n = write(fd, bytes.data() + off, bytes.size() - off);
        if (n <= 0) return;
        off += static_cast<std::size_t>(n);
    }
}

// Reads into `got` until it holds `until` (with an empty `until`: until the connection
// ends), or nothing comes for `wait_ms`.
void read_into(int fd, std::string& got, std::string_view until = {}, int wait_ms = 10000) {
    char buf[16384];
    // The whole of `got` is searched each time, so a marker split over two reads is found, and one
    // already present returns without reading.
    while (until.empty() || got.find(until) == std::string::npos) {
        pollfd p{fd, POLLIN, 0};
        // A timeout and a poll error end the loop alike. The caller gets what has come so far and
        // must check it for the marker.
        if (poll(&p, 1, wait_ms) <= 0) break;
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
    }
}

// An HTTP server on 127.0.0.1 that answers every request with the request's head (the
// request line and header lines as it received them), then closes the connection. With
// `until_eof` it first reads until its client ends its side; `padding` bytes of 'z'
// follow the head in the answer's body. With `interim` it answers an expectation of
// 100-continue, sends an interim 103 answer, and reads the request's body (by its
// Content-Length), whose size ends the answer's body as "body N".
class EchoTarget {
public:
    // The listener exists before the thread starts, so `port()` is valid once the constructor
    // returns, and a client that connects before the first `accept` waits in the backlog.
    explicit EchoTarget(bool until_eof = false, std::size_t padding = 0, bool interim = false)
        : until_eof_(until_eof), interim_(interim), padding_(padding) {
        fd_ = zerva::testing::listen_on_loopback(port_);
        // The loop polls without a time limit, so it needs a descriptor that the destructor can
        // make readable to wake it.
        if (pipe(stop_) != 0) throw std::runtime_error("pipe");
        thread_ = std::thread([this] { loop(); });
    }
    ~EchoTarget() {
        (void)!write(stop_[1], "x", 1);
        // Joined before the descriptors are closed, because the loop still polls them. A
        // connection being served is finished first, so this may wait for its read timeouts.
        thread_.join();
        close(fd_);
        close(stop_[0]);
        close(stop_[1]);
    }
    std::uint16_t port() const { return port_; }
    // Safe to call from the test's thread while the server runs, since the counter is atomic.
    int served() const { return served_.load(); }

private:
    // Serves one connection at a time: read the head, read the body if `interim_`, build the
    // answer, count it, send it and close.
    void loop() {
        for (;;) {
            pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
            if (poll(fds, 2, -1) < 0) continue;
            // Looked at before the listener, so a stop wins over connections that are still
            // waiting.
            if (fds[1].revents) return;
            int c = accept(fd_, nullptr, nullptr);
            if (c < 0) continue;
            std::string head;
            // An empty marker makes `read_into` go on until the client ends its side, which is how
            // `until_eof_` works. Otherwise it stops at the blank line, though bytes of the body
            // may already be behind it in `head`.
            read_into(c, head, until_eof_ ? "" : "\r\n\r\n", 5000);
            std::string tail;
            if (interim_) tail = read_body(c, head);
            // The length covers the echoed head, the padding and the tail, so a client can tell a
            // cut answer from a whole one.
            std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
                                 std::to_string(head.size() + padding_ + tail.size()) + "\r\nConnection: close\r\n\r\n" +
                                 head + std::string(padding_, 'z') + tail;
            // Counted before the answer goes out: a client that has read it may ask at once.
            ++served_;
            write_all(c, answer);
            shutdown(c, SHUT_WR);
            close(c);
        }
    }
    // Interim answers, then the body behind `head` (which keeps only the head).
    static std::string read_body(int c, std::string& head) {
        // The 4 steps over the blank line itself, so the blank line has to have arrived before
        // this is called.
        auto end = head.find("\r\n\r\n") + 4;
        // Header names may come in any case, so the search runs on a lower-case copy; `head` keeps
        // its spelling because it is echoed back.
        std::string lower = head.substr(0, end);
        // The cast matters: `tolower` is undefined for negative values, which a plain `char` above
        // 127 can be.
        for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        // Sent only when asked for, to release a client that holds its body back until it sees the
        // go-ahead.
        if (lower.find("\r\nexpect: 100-continue\r\n") != std::string::npos) write_all(c, "HTTP/1.1 100 Continue\r\n\r\n");
        write_all(c, "HTTP/1.1 103 Early Hints\r\nLink: </a.css>; rel=preload\r\n\r\n");
        auto at = lower.find("\r\ncontent-length: ");
        // "\r\ncontent-length: " is 18 characters long, so the digits start there, and `stoul`
        // stops at the line's end. Without the header no body is expected.
        std::size_t want = at == std::string::npos ? 0 : std::stoul(lower.substr(at + 18));
        // Body bytes that came in with the head count as well, and have to be counted before
        // `head` is cut. With a head of 200 bytes and 1200 bytes read, 1000 are already here.
        std::size_t got = head.size() - end;
        head.resize(end);
        char buf[16384];
        while (got < want) {
            pollfd p{c, POLLIN, 0};
            // A body that stalls for five seconds ends the loop, and the smaller count then shows
            // in the answer.
            if (poll(&p, 1, 5000) <= 0) break;
            ssize_t n = read(c, buf, sizeof buf);
            if (n <= 0) break;
            got += static_cast<std::size_t>(n); // counted, not kept: the body may be large
        }
        return "body " + std::to_string(got);
    }
    bool until_eof_;
    bool interim_;
    std::size_t padding_;
    int fd_ = -1;
    // The loop polls the first descriptor; the destructor writes to the second.
    int stop_[2] = {-1, -1};
    std::uint16_t port_ = 0;
    // Raised on the server's thread and read on the test's.
    std::atomic<int> served_{0};
    std::thread thread_;
};

// Shared by the servers and by the tests, which derive agent tokens, desktop secrets and the admin
// token from it through `protocol`.
constexpr const char* kSecret = "e2e-secret";

// The status of a CONNECT through the proxy, as curl saw it (0: none).
int connect_status(const std::vector<std::string>& args) {
    // `-p` makes curl open a CONNECT tunnel even for an http URL, and `%{http_connect}` prints the
    // status of the proxy's reply to it. The target's own answer is thrown away.
    std::vector<std::string> argv = {"curl", "-s", "--max-time", "10", "-p", "-o", "/dev/null", "-w", "%{http_connect}"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = zerva::testing::run_process(argv);
    return std::atoi(r.out.c_str());
}

// Writes `bytes` on a new connection to 127.0.0.1:port, ends the sending side when
// `shut_write`, and gives everything read until the connection ends.
std::string raw_exchange(std::uint16_t port, const std::string& bytes, bool shut_write = false) {
    int fd = zerva::testing::connect_to_loopback(port);
    // A text instead of an exception, so that the caller's check fails and prints the reason.
    if (fd < 0) return "no connection";
    write_all(fd, bytes);
    if (shut_write) shutdown(fd, SHUT_WR);
    std::string got;
    // With no marker this reads until the server closes, so requests that the proxy answers itself
    // should carry "Connection: close" or they wait out the ten seconds.
    read_into(fd, got);
    close(fd);
    return got;
}

// The last element has to be the URL and the ones before it are curl options, so `args` must not
// be empty.
HttpAnswer curl(const std::vector<std::string>& args) {
    std::vector<std::string> extra = args;
    std::string url = extra.back();
    extra.pop_back();
    return zerva::e2e::curl("GET", url, extra);
}

// One rendezvous server, an agent with LAN access (dev_1, so the loopback target is
// reachable) and one without (dev_2), each with its control API.
class RelayEndToEnd : public ::testing::Test {
protected:
    // Runs once for all tests of the fixture. The rendezvous comes first because the agents need
    // its port, and both agents have to be registered before a test runs: the health check counts
    // on exactly two devices, and proxy requests for a device that is not connected get a 502.
    static void SetUpTestSuite() {
        std::map<std::string, std::optional<std::string>> env = {
            {"PELM_RELAY_ALLOW_PLAINTEXT", "1"}, {"PELM_RELAY_SECRET", std::nullopt}, {"PELM_RELAY_CODE", std::nullopt},
            {"HTTP_PROXY", std::nullopt}, {"http_proxy", std::nullopt}};
        rendezvous_ = new BackgroundProcess({relay_exe(), "rendezvous", "--addr", "127.0.0.1:0", "--secret", kSecret}, env);
        // The server was given port 0, so the port it really got has to be learned from the
        // running process.
        auto port = rendezvous_->wait_for_listening_port();
        ASSERT_TRUE(port) << rendezvous_->err();
        proxy_ = "http://127.0.0.1:" + std::to_string(*port);
        lan_ = start_agent("dev_1", "Laptop One", true, env);
        strict_ = start_agent("dev_2", "", false, env);
        ASSERT_TRUE(rendezvous_->wait_for_err("device dev_1 connected (Laptop One)")) << rendezvous_->err();
        ASSERT_TRUE(rendezvous_->wait_for_err("device dev_2 connected ()")) << rendezvous_->err();
        lan_control_ = control_url(*lan_);
        strict_control_ = control_url(*strict_);
    }
    // The agents end before the server they are connected to. Pointers still null after a set-up
    // that stopped early do no harm here, as deleting null does nothing.
    static void TearDownTestSuite() {
        delete lan_;
        delete strict_;
        delete rendezvous_;
    }
    // Reads `proxy_`, so the rendezvous has to be up first. The caller owns the returned process.
    static BackgroundProcess* start_agent(const std::string& device, const std::string& name, bool allow_lan,
                                          const std::map<std::string, std::optional<std::string>>& env) {
        std::vector<std::string> argv = {relay_exe(), "agent", "--device", device, "--token", protocol::agent_token(kSecret, device),
                                         "--rendezvous", proxy_, "--control-addr", "127.0.0.1:0", "--name", name};
        if (allow_lan) argv.push_back("--allow-lan");
        return new BackgroundProcess(argv, env);
    }
    static std::string control_url(BackgroundProcess& agent) {
        auto port = agent.wait_for_listening_port();
        // An empty URL when the agent reports no port; the requests built from it then fail in the
        // test that makes them.
        return port ? "http://127.0.0.1:" + std::to_string(*port) : "";
    }
    // User and device are separate so that a test can pair a suffixed user such as dev_1~ci with
    // its device's secret, or a user with the wrong device's secret.
    static std::string creds(const std::string& user, const std::string& device) {
        return user + ":" + protocol::desktop_secret(kSecret, device);
    }
    // Takes the digits after the last colon, as the scheme has a colon too.
    static std::uint16_t proxy_port() { return static_cast<std::uint16_t>(std::stoi(proxy_.substr(proxy_.rfind(':') + 1))); }
    // A request head to the proxy with dev_1's credentials and `extra` header lines.
    static std::string proxy_request(const std::string& line, const std::string& host, const std::string& extra = "") {
        // `extra` must be whole lines, each with its own line end, because the blank line that
        // closes the head is added straight behind it.
        return line + "\r\nHost: " + host + "\r\nProxy-Authorization: Basic " + base64_encode(creds("dev_1", "dev_1")) + "\r\n" +
               extra + "\r\n";
    }
    // Shared by all tests of the fixture, so a test that changes an agent's state, such as pausing
    // it, has to put it back.
    static inline BackgroundProcess* rendezvous_ = nullptr;
    static inline BackgroundProcess* lan_ = nullptr;
    static inline BackgroundProcess* strict_ = nullptr;
    static inline std::string proxy_, lan_control_, strict_control_;
};

TEST_F(RelayEndToEnd, ConnectTunnelReachesTheTargetThroughTheAgent) {
    EchoTarget target;
    auto url = "http://127.0.0.1:" + std::to_string(target.port()) + "/tunnel";
    // The user carries a suffix behind the device id while the secret is derived from dev_1 alone,
    // and the proxy has to accept the pair.
    auto a = curl({"-p", "-x", proxy_, "-U", creds("dev_1~ci", "dev_1"), url});
    EXPECT_EQ(a.status, 200);
    // curl shows the established line's block first, then the target's own answer.
    EXPECT_NE(a.body.find("Content-Type: text/plain\r\n"), std::string::npos) << a.body;
    // The target's head ends with a blank line and its body is the request it got, so this finds
    // the request line in origin form at the start of that body.
    EXPECT_NE(a.body.find("\r\n\r\nGET /tunnel HTTP/1.1\r\n"), std::string::npos) << a.body;
    EXPECT_EQ(a.headers.count("x-pelm-version"), 0u) << "the established line is written bare";
    EXPECT_EQ(target.served(), 1);
}

TEST_F(RelayEndToEnd, BytesSentRightBehindTheConnectRequestReachTheTargetFirst) {
    EchoTarget target;
    std::string hostport = "127.0.0.1:" + std::to_string(target.port());
    // The CONNECT head and the tunnelled request go out in one write, so the proxy may read both
    // at once. Bytes already in its buffer have to be passed into the tunnel; if they were lost,
    // the target would wait for a request that never comes.
    std::string got = raw_exchange(proxy_port(), proxy_request("CONNECT " + hostport + " HTTP/1.1", hostport) +
                                                     "GET /early HTTP/1.1\r\nHost: x\r\n\r\n");
    // The established line has to come before anything from the target, although the target's
    // request was sent before the tunnel stood.
    EXPECT_TRUE(got.starts_with("HTTP/1.1 200 Connection Established\r\n\r\nHTTP/1.1 200 OK\r\n")) << got;
    EXPECT_NE(got.find("\r\n\r\nGET /early HTTP/1.1\r\nHost: x\r\n\r\n"), std::string::npos) << got;
}

TEST_F(RelayEndToEnd, ConnectClientThatEndsItsSideStillGetsTheWholeReply) {
    // The target answers only once its client has ended its side, so the client's
    // half-close has to reach it through the rendezvous and the agent, and the answer
    // (larger than the stream's window) has to come all the way back.
    constexpr std::size_t padding = 1 << 20;
    EchoTarget target(/*until_eof=*/true, padding);
    std::string hostport = "127.0.0.1:" + std::to_string(target.port());
    std::string request = "GET /half HTTP/1.1\r\nHost: x\r\n\r\n";
    // The sending side is shut right behind the request, so the end of input may reach the proxy
    // before the tunnel is even open and still has to be carried over.
    std::string got = raw_exchange(proxy_port(), proxy_request("CONNECT " + hostport + " HTTP/1.1", hostport) + request,
                                   /*shut_write=*/true);
    std::string head = "HTTP/1.1 200 Connection Established\r\n\r\nHTTP/1.1 200 OK\r\n";
    ASSERT_TRUE(got.starts_with(head)) << got.substr(0, 200);
    // `head` contains a blank line of its own, behind the established line. Searching from its end
    // finds the one that closes the target's headers.
    auto body = got.find("\r\n\r\n", head.size());
    ASSERT_NE(body, std::string::npos);
    // The 4 is the blank line. The body is the echoed request of 31 bytes and 1,048,576 bytes of
    // padding, 1,048,607 in all; a tunnel closed too early would give less.
    EXPECT_EQ(got.size() - body - 4, request.size() + padding);
    EXPECT_TRUE(got.ends_with(request + std::string(padding, 'z')));
}

TEST_F(RelayEndToEnd, ProxyRequestsTheRelayCannotCarryAreRefused) {
    EchoTarget target;
    std::string hostport = "127.0.0.1:" + std::to_string(target.port());
    struct Case {
        std::string line, status, body;
    } cases[] = {
        // Sent on as plain HTTP, an https request would reach port 80 (or here the
        // target) unencrypted.
        {"GET https://" + hostport + "/x HTTP/1.1", "HTTP/1.1 400 ", "unsupported proxy scheme \"https\" (use CONNECT)\n"},
        {"GET HTTPS://" + hostport + "/x HTTP/1.1", "HTTP/1.1 400 ", "unsupported proxy scheme \"https\" (use CONNECT)\n"},
        {"GET ftp://" + hostport + "/x HTTP/1.1", "HTTP/1.1 400 ", "unsupported proxy scheme \"ftp\" (use CONNECT)\n"},
        // A target whose dial header would pass the header limit.
        {"CONNECT " + std::string(5000, 'a') + ".example:443 HTTP/1.1", "HTTP/1.1 502 ", "protocol: header too large\n"},
    };
    // Each request carries valid credentials, so the refusal comes from the target it names and
    // not from authentication. The scheme is matched without regard to case and quoted in lower
    // case.
    for (const auto& c : cases) {
        std::string got = raw_exchange(proxy_port(), proxy_request(c.line, hostport, "Connection: close\r\n"));
        EXPECT_TRUE(got.starts_with(c.status)) << c.line.substr(0, 60) << ": " << got;
        EXPECT_TRUE(got.ends_with("\r\n\r\n" + c.body)) << c.line.substr(0, 60) << ": " << got;
    }
    // Shows that no request was passed on despite its error answer.
    EXPECT_EQ(target.served(), 0);
}

TEST_F(RelayEndToEnd, AbsoluteUriRequestArrivesInOriginFormWithoutProxyHeaders) {
    EchoTarget target;
    std::string host = "127.0.0.1:" + std::to_string(target.port());
    // The empty "User-Agent:" option makes curl leave its own header out, so one seen by the
    // target would have been added on the way.
    auto a = curl({"-x", proxy_, "-U", creds("dev_1", "dev_1"), "-H", "Via: 1.1 somewhere", "-H", "X-Forwarded-For: 192.0.2.7",
                   "-H", "User-Agent:", "-H", "X-Kept: yes", "http://" + host + "/x?y=1"});
    EXPECT_EQ(a.status, 200);
    // This answer carries the version header, unlike the bare established line of a CONNECT.
    EXPECT_EQ(a.headers["x-pelm-version"], "v0.0.3");
    // The client sent the absolute URL; the target must see only path and query.
    EXPECT_TRUE(a.body.starts_with("GET /x?y=1 HTTP/1.1\r\n")) << a.body;
    EXPECT_NE(a.body.find("Host: " + host + "\r\n"), std::string::npos) << a.body;
    EXPECT_NE(a.body.find("X-Kept: yes\r\n"), std::string::npos) << a.body;
    // Via and X-Forwarded-For were sent by the client itself, so they have to be removed and not
    // merely left unadded.
    for (const char* gone : {"Proxy-Authorization", "Via", "X-Forwarded-For", "User-Agent", "Proxy-Connection"})
        EXPECT_EQ(a.body.find(std::string(gone) + ":"), std::string::npos) << gone << " in " << a.body;
}

TEST_F(RelayEndToEnd, AbsoluteUriRequestWithALargeBodyGetsItsFinalAnswer) {
    // curl expects 100-continue for a body over 1 MiB; the target sends interim answers.
    EchoTarget target(false, 0, /*interim=*/true);
    std::string host = "127.0.0.1:" + std::to_string(target.port());
    zerva::testing::TempDir dir("relay-expect");
    auto file = (dir / "body").string();
    {
        // The block closes the stream, so the file is complete on disk before curl reads it.
        std::ofstream out(file, std::ios::binary);
        out << std::string(2'000'000, 'b');
    }
    auto a = curl({"-x", proxy_, "-U", creds("dev_1", "dev_1"), "-X", "POST", "--data-binary", "@" + file, "http://" + host + "/up"});
    EXPECT_EQ(a.status, 200);
    EXPECT_TRUE(a.body.starts_with("POST /up HTTP/1.1\r\n")) << a.body.substr(0, 300);
    // The target's own count of the body bytes, so a body cut short or counted twice on the way
    // would show.
    EXPECT_TRUE(a.body.ends_with("body 2000000")) << a.body.substr(0, 300);
    EXPECT_EQ(target.served(), 1);

    // The client sees the proxy's go-ahead, the target's interim answer and then the final
    // one, in that order.
    std::string body(1000, 'c');
    // A hand-written client decides for itself when the body goes out, which lets the order of the
    // interim answers be checked.
    int fd = zerva::testing::connect_to_loopback(proxy_port());
    ASSERT_GE(fd, 0);
    std::string head = proxy_request("POST http://" + host + "/raw HTTP/1.1", host,
                                     "Expect: 100-continue\r\nContent-Length: 1000\r\nConnection: close\r\n");
    write_all(fd, head);
    std::string got;
    // Stops at the first blank line, with the body still unsent. A proxy that waited for the body
    // first would leave this reading until its timeout.
    read_into(fd, got, "\r\n\r\n");
    EXPECT_EQ(got, "HTTP/1.1 100 Continue\r\n\r\n") << "the go-ahead comes before the body is sent";
    write_all(fd, body);
    // Appends to the go-ahead already in `got`, so the check below covers the whole sequence of
    // answers.
    read_into(fd, got);
    close(fd);
    EXPECT_TRUE(got.starts_with("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a.css>; rel=preload\r\n\r\n"
                                "HTTP/1.1 200 OK\r\n"))
        << got.substr(0, 300);
    EXPECT_TRUE(got.ends_with("body 1000")) << got.substr(0, 300);
    // One request from curl and one from the raw client; neither was sent twice.
    EXPECT_EQ(target.served(), 2);
}

TEST_F(RelayEndToEnd, OversizedHeadersAreRefusedAndServingGoesOn) {
    // One field larger than a field can be stored is refused like a head over the limit;
    // the server answers the next request as before.
    std::uint16_t control_port = static_cast<std::uint16_t>(std::stoi(lan_control_.substr(lan_control_.rfind(':') + 1)));
    std::string target = "127.0.0.1:9";
    struct Case {
        std::uint16_t port;
        // The field stands apart from the rest of the request because it is the only oversized
        // part. A value of 65520 bytes still passes and one of 65534 does not, so the limit lies
        // between them; the rows with 70000 bytes overflow the name instead.
        std::string line, host, field;
        std::string status;
    } cases[] = {
        {proxy_port(), "GET /healthz HTTP/1.1", "x", "X-Big: " + std::string(65534, 'v'), "HTTP/1.1 431 "},
        {proxy_port(), "GET /healthz HTTP/1.1", "x", "X-Big: " + std::string(65520, 'v'), "HTTP/1.1 200 "},
        {proxy_port(), "GET /healthz HTTP/1.1", "x", std::string(70000, 'n') + ": v", "HTTP/1.1 431 "},
        {proxy_port(), "GET /v1/devices HTTP/1.1", "x", "X-Big: " + std::string(65534, 'v'), "HTTP/1.1 431 "},
        {proxy_port(), "CONNECT " + target + " HTTP/1.1", target, "X-Big: " + std::string(65534, 'v'), "HTTP/1.1 431 "},
        {proxy_port(), "GET http://" + target + "/ HTTP/1.1", target, std::string(70000, 'n') + ": v", "HTTP/1.1 431 "},
        {control_port, "GET /v1/status HTTP/1.1", "127.0.0.1", "X-Big: " + std::string(65534, 'v'), "HTTP/1.1 431 "},
        {control_port, "GET /v1/status HTTP/1.1", "127.0.0.1", std::string(70000, 'n') + ": v", "HTTP/1.1 431 "},
    };
    for (const auto& c : cases) {
        std::string got = raw_exchange(c.port, c.line + "\r\nHost: " + c.host + "\r\n" + c.field + "\r\nConnection: close\r\n\r\n");
        EXPECT_TRUE(got.starts_with(c.status)) << c.line << " " << c.field.substr(0, 8) << ": " << got.substr(0, 100);
        // Asks both servers after every case, whichever one was hit, so one that went down is
        // noticed at the case that caused it.
        EXPECT_EQ(zerva::e2e::curl("GET", proxy_ + "/healthz").status, 200) << c.line;
        EXPECT_EQ(zerva::e2e::curl("GET", lan_control_ + "/v1/status").status, 200) << c.line;
    }
}

// The expected messages tell three stages apart: no header, a header that cannot be used, and a
// pair that does not match. The scheme is compared with its case, so "basic" is refused even with
// a valid pair. An empty user is malformed although its secret is correctly derived, and dev_2's
// secret does not open dev_1.
TEST_F(RelayEndToEnd, ProxyCredentialsAreChecked) {
    EchoTarget target;
    auto url = "http://127.0.0.1:" + std::to_string(target.port()) + "/";
    struct Case {
        std::vector<std::string> auth;
        std::string body;
    } cases[] = {
        {{}, "missing proxy credentials\n"},
        {{"-H", "Proxy-Authorization: Bearer x"}, "unsupported proxy auth scheme\n"},
        {{"-H", "Proxy-Authorization: basic " + base64_encode(creds("dev_1", "dev_1"))}, "unsupported proxy auth scheme\n"},
        {{"-H", "Proxy-Authorization: Basic !!!"}, "malformed proxy credentials\n"},
        {{"-H", "Proxy-Authorization: Basic " + base64_encode("nocolon")}, "malformed proxy credentials\n"},
        {{"-H", "Proxy-Authorization: Basic " + base64_encode(":" + protocol::desktop_secret(kSecret, ""))}, "malformed proxy credentials\n"},
        {{"-U", "dev_1:wrong"}, "bad proxy credentials\n"},
        {{"-U", creds("dev_1", "dev_2")}, "bad proxy credentials\n"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {"-x", proxy_};
        args.insert(args.end(), c.auth.begin(), c.auth.end());
        // Goes last because the `curl` helper takes the final element as the URL.
        args.push_back(url);
        auto a = curl(args);
        EXPECT_EQ(a.status, 407) << c.body;
        EXPECT_EQ(a.body, c.body);
        EXPECT_EQ(a.headers["proxy-authenticate"], "Basic realm=\"pelm-relay\"");
        EXPECT_EQ(a.headers["x-content-type-options"], "nosniff");
    }
    // The same refusal on the CONNECT path, where the status belongs to the proxy's reply and not
    // to a target's.
    EXPECT_EQ(connect_status({"-x", proxy_, "-U", "dev_1:wrong", url}), 407);
    EXPECT_EQ(target.served(), 0);

    // The pair is valid for an id that no agent uses, so the answer is 502 and not 407: the
    // credentials are checked before the device is looked up.
    auto offline = curl({"-x", proxy_, "-U", creds("dev_9", "dev_9"), url});
    EXPECT_EQ(offline.status, 502);
    EXPECT_EQ(offline.body, "device dev_9 offline\n");
}

TEST_F(RelayEndToEnd, LanGuardRefusesPrivateTargetsWithoutAllowLan) {
    EchoTarget target;
    // None of these is dialled: the guard refuses them before any connection.
    std::string port = std::to_string(target.port());
    // Private, loopback and link-local addresses, a name that resolves to loopback, and three IPv6
    // forms that carry 127.0.0.1. Where the echo target's port is used, a guard that let the
    // address through could really reach it.
    for (std::string host : std::vector<std::string>{"127.0.0.1:" + port, "localhost:" + port, "10.1.2.3:80", "192.168.1.1:80",
                                                     "[::1]:80", "169.254.169.254:80", "[::7f00:1]:" + port,
                                                     "[64:ff9b::7f00:1]:" + port, "[2002:7f00:1::1]:" + port}) {
        auto a = curl({"-x", proxy_, "-U", creds("dev_2", "dev_2"), "http://" + host + "/"});
        EXPECT_EQ(a.status, 502) << host;
        EXPECT_EQ(a.body, "device refused: blocked\n") << host;
    }
    // The same target through CONNECT, which has to fail in the same way and adds one more to the
    // agent's count.
    EXPECT_EQ(connect_status({"-x", proxy_, "-U", creds("dev_2", "dev_2"), "http://127.0.0.1:" + port + "/"}), 502);
    EXPECT_EQ(target.served(), 0);
    auto status = zerva::e2e::curl("GET", strict_control_ + "/v1/status");
    // Nine hosts in the loop and one CONNECT make 10. The agent is shared by the fixture, so
    // another test that runs earlier and has dev_2 refuse a private address would change this
    // number.
    EXPECT_NE(status.body.find("\"blocked\":10"), std::string::npos) << status.body;
    EXPECT_NE(status.body.find("\"allowLan\":false"), std::string::npos) << status.body;
    EXPECT_TRUE(strict_->wait_for_err("blocked 127.0.0.1:" + std::to_string(target.port()) + " (private address)"));
    EXPECT_TRUE(strict_->wait_for_err("blocked [::1]:80 (private address)"));
}

TEST_F(RelayEndToEnd, PauseThroughTheControlApiRefusesNewStreams) {
    EchoTarget target;
    auto url = "http://127.0.0.1:" + std::to_string(target.port()) + "/p";
    // Only new streams are refused; the tunnel itself stays up, as the 502 names the device's
    // refusal and not an offline device.
    auto pause = zerva::e2e::curl("POST", lan_control_ + "/v1/pause", {"-H", "Content-Type: application/json", "--data", "{\"paused\":true}"});
    EXPECT_EQ(pause.status, 200);
    EXPECT_NE(pause.body.find("\"paused\":true"), std::string::npos) << pause.body;
    auto refused = curl({"-x", proxy_, "-U", creds("dev_1", "dev_1"), url});
    EXPECT_EQ(refused.status, 502);
    EXPECT_EQ(refused.body, "device refused: paused\n");
    EXPECT_EQ(target.served(), 0);
    // An object without the `paused` key counts as false and so resumes the agent. This step has
    // to stay, because later tests share the same agent.
    auto resume = zerva::e2e::curl("POST", lan_control_ + "/v1/pause", {"--data", "{}"});
    EXPECT_NE(resume.body.find("\"paused\":false"), std::string::npos) << resume.body;
    auto reached = curl({"-x", proxy_, "-U", creds("dev_1", "dev_1"), url});
    EXPECT_EQ(reached.status, 200);
    auto status = zerva::e2e::curl("GET", lan_control_ + "/v1/status");
    EXPECT_NE(status.body.find("\"connected\":true"), std::string::npos) << status.body;
    // The bracket directly before the address shows that the latest target stands first in the
    // list.
    EXPECT_NE(status.body.find("\"recent\":[\"127.0.0.1:" + std::to_string(target.port())), std::string::npos) << status.body;
}

// Only browser-extension origins, spelled in lower case, are let in, and a request without an
// Origin passes. The Host must be a loopback name, whatever its port. An unknown path is answered
// 404 even with a foreign Origin. A JSON null counts as not paused, while a bare `true` or an
// empty body is a bad request.
TEST_F(RelayEndToEnd, ControlApiOriginsMethodsAndBodies) {
    struct Case {
        std::string method, path;
        std::vector<std::string> extra;
        int status;
        // Searched for within the body; an empty string is always found and so checks nothing.
        std::string body_part;
    } cases[] = {
        {"GET", "/v1/status", {}, 200, "\"deviceId\":\"dev_2\""},
        {"GET", "/v1/status", {"-H", "Origin: chrome-extension://abcdef"}, 200, "\"version\":\"v0.0.3\""},
        {"GET", "/v1/status", {"-H", "Origin: https://evil.example"}, 403, "forbidden origin\n"},
        {"GET", "/v1/status", {"-H", "Origin: null"}, 403, "forbidden origin\n"},
        {"GET", "/v1/status", {"-H", "Origin: Chrome-Extension://abc"}, 403, "forbidden origin\n"},
        {"OPTIONS", "/v1/pause", {"-H", "Origin: moz-extension://x"}, 204, ""},
        {"OPTIONS", "/v1/pause", {"-H", "Origin: https://evil.example"}, 403, "forbidden origin\n"},
        {"GET", "/v1/pause", {}, 405, "method not allowed\n"},
        {"POST", "/v1/status", {}, 200, "\"deviceId\":\"dev_2\""},
        {"POST", "/v1/pause", {"--data", "true"}, 400, "bad request\n"},
        {"POST", "/v1/pause", {"--data", ""}, 400, "bad request\n"},
        {"POST", "/v1/pause", {"--data", "null"}, 200, "\"paused\":false"},
        {"GET", "/v1/other", {}, 404, "404 page not found\n"},
        {"GET", "/v1/status", {"-H", "Host: rebound.example:8898"}, 403, "forbidden host\n"},
        {"GET", "/v1/status", {"-H", "Host: localhost:8898"}, 200, "\"deviceId\":\"dev_2\""},
        {"GET", "/v1/status/", {"-H", "Origin: https://evil.example"}, 404, "404 page not found\n"},
    };
    for (const auto& c : cases) {
        auto a = zerva::e2e::curl(c.method, strict_control_ + c.path, c.extra);
        EXPECT_EQ(a.status, c.status) << c.method << " " << c.path;
        EXPECT_NE(a.body.find(c.body_part), std::string::npos) << c.method << " " << c.path << ": " << a.body;
        // True when the case sends an Origin and expects it to be let in. Answers 403 and 404 must
        // not carry the access headers, and a case whose one option is a Host header does not
        // count.
        bool has_origin = c.extra.size() == 2 && c.extra[1].starts_with("Origin: ") && c.status != 403 && c.status != 404;
        EXPECT_EQ(a.headers.count("access-control-allow-origin"), has_origin ? 1u : 0u) << c.method << " " << c.path;
        if (has_origin) {
            // "Origin: " has 8 characters. The answer repeats the caller's own origin and not a
            // star, which is why `Vary` has to name the header.
            EXPECT_EQ(a.headers["access-control-allow-origin"], c.extra[1].substr(8));
            EXPECT_EQ(a.headers["vary"], "Origin");
            EXPECT_EQ(a.headers["access-control-allow-methods"], "GET, POST, OPTIONS");
            EXPECT_EQ(a.headers["access-control-allow-headers"], "Content-Type");
        }
    }
}

// A body whose value nests deeply, or does not end, is a bad request like any other: the
// agent reads at most 4096 bytes of it, so these are what a million levels look like to it.
TEST_F(RelayEndToEnd, ControlApiRefusesDeepAndUnfinishedBodies) {
    // Each piece has 5 characters, so 819 of them make 4095 bytes, the most that fit into the 4096
    // the agent reads.
    std::string braces;
    while (braces.size() + 5 <= 4096) braces += "{\"a\":";
    // The last two begin like a valid pause request: in one the value is complete but the object
    // never closes, in the other the value is missing.
    const std::string bodies[] = {std::string(4096, '['), braces, "[[[[", R"({"paused":true)", R"({"paused":)"};
    for (const std::string& body : bodies) {
        auto a = zerva::e2e::curl("POST", strict_control_ + "/v1/pause", {"--data-binary", body});
        EXPECT_EQ(a.status, 400) << body.substr(0, 20);
        EXPECT_EQ(a.body, "bad request\n") << body.substr(0, 20);
    }
    // Shows that no refused body took effect, above all the one that had already said true.
    auto status = zerva::e2e::curl("GET", strict_control_ + "/v1/status");
    EXPECT_NE(status.body.find("\"paused\":false"), std::string::npos) << status.body;
}

TEST_F(RelayEndToEnd, DevicesListAndHealth) {
    auto health = zerva::e2e::curl("GET", proxy_ + "/healthz");
    EXPECT_EQ(health.status, 200);
    // Counts the fixture's two agents. Tests that start further agents use a rendezvous of their
    // own, which keeps this number fixed.
    EXPECT_EQ(health.body, "{\"status\":\"ok\",\"version\":\"v0.0.3\",\"devices\":2}\n");
    EXPECT_EQ(health.headers["x-pelm-version"], "v0.0.3");

    auto list = zerva::e2e::curl("GET", proxy_ + "/v1/devices", {"-H", "Authorization: Bearer " + protocol::admin_token(kSecret)});
    EXPECT_EQ(list.status, 200);
    EXPECT_EQ(list.headers["content-type"], "application/json");
    // Only the beginning of the list is checked here and each device is searched for separately
    // below, so their order does not matter.
    EXPECT_TRUE(list.body.starts_with("{\"devices\":[{\"id\":\"")) << list.body;
    EXPECT_NE(list.body.find("{\"id\":\"dev_1\",\"name\":\"Laptop One\",\"since\":\""), std::string::npos) << list.body;
    EXPECT_NE(list.body.find("{\"id\":\"dev_2\",\"name\":\"\",\"since\":\""), std::string::npos) << list.body;

    struct Case {
        std::string method;
        std::string auth;
        int status;
        std::string body;
    } refusals[] = {
        {"GET", "bearer " + protocol::admin_token(kSecret), 401, "unauthorized\n"},
        {"GET", "Bearer " + protocol::agent_token(kSecret, "dev_1"), 401, "unauthorized\n"},
        {"GET", "Bearer ", 401, "unauthorized\n"},
        {"POST", "Bearer " + protocol::admin_token(kSecret), 405, "method not allowed\n"},
    };
    // The scheme's case matters here too, and a valid agent token does not stand in for the admin
    // one. The POST carries the right token and still gets 405.
    for (const auto& c : refusals) {
        auto a = zerva::e2e::curl(c.method, proxy_ + "/v1/devices", {"-H", "Authorization: " + c.auth});
        EXPECT_EQ(a.status, c.status) << c.auth;
        EXPECT_EQ(a.body, c.body);
    }
    auto missing = zerva::e2e::curl("GET", proxy_ + "/nowhere");
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.body, "404 page not found\n");
    EXPECT_EQ(missing.headers["x-pelm-version"], "v0.0.3");
}

// Each case gets one check further: the device is missing, the protocol version differs, the token
// belongs to another device, and at last only the websocket upgrade is absent. Leaving `v` out
// does not count as a version mismatch, since that case goes on to the token check.
TEST_F(RelayEndToEnd, AgentEndpointRefusals) {
    struct Case {
        std::string query;
        std::string auth;
        int status;
        std::string body;
    } cases[] = {
        {"", "", 400, "missing device\n"},
        {"?device=dev_5&v=2", "", 426, "agent speaks protocol v2, this rendezvous speaks v1 \u2014 upgrade pelm-relay\n"},
        {"?device=dev_5", "Bearer " + protocol::agent_token(kSecret, "dev_6"), 401, "unauthorized\n"},
        {"?device=dev_5", protocol::agent_token(kSecret, "dev_5"), 400, ""}, // token without "Bearer ", but no upgrade
    };
    for (const auto& c : cases) {
        std::vector<std::string> extra;
        if (!c.auth.empty()) extra = {"-H", "Authorization: " + c.auth};
        auto a = zerva::e2e::curl("GET", proxy_ + "/v1/agent" + c.query, extra);
        EXPECT_EQ(a.status, c.status) << c.query;
        // An empty text means that the case checks the status alone.
        if (!c.body.empty()) {
            EXPECT_EQ(a.body, c.body);
        }
        if (c.status == 426) {
            // Tells an agent of another version which one the server speaks, so it does not have
            // to be read out of the message.
            EXPECT_EQ(a.headers["x-pelm-protocol-version"], "1");
        }
    }
}

} // namespace
} // namespace relay::testing

namespace relay::testing {
namespace {

TEST(RelayTls, AgentVerifiesTheServerAndDesktopsProxyOverTls) {
    zerva::testing::TempDir dir("relay-tls");
    auto cert = (dir / "cert.pem").string(), key = (dir / "key.pem").string();
    auto made = zerva::testing::run_process({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                                             "-nodes", "-keyout", key, "-out", cert, "-days", "1", "-subj", "/CN=localhost",
                                             "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost"});
    ASSERT_EQ(made.status, 0) << made.err;
    // Plaintext serving is not allowed here, so the server starts only because it has a
    // certificate and key. The proxy variables are cleared so that the agents connect directly.
    std::map<std::string, std::optional<std::string>> env = {{"PELM_RELAY_ALLOW_PLAINTEXT", std::nullopt},
                                                             {"HTTPS_PROXY", std::nullopt}, {"https_proxy", std::nullopt}};
    BackgroundProcess rendezvous({relay_exe(), "rendezvous", "--addr", "127.0.0.1:0", "--secret", kSecret, "--tls-cert", cert,
                                  "--tls-key", key}, env);
    auto port = rendezvous.wait_for_listening_port();
    ASSERT_TRUE(port) << rendezvous.err();
    // The line shows the address as it was configured, with port 0, and not the port in use.
    EXPECT_TRUE(rendezvous.wait_for_err("rendezvous listening on 127.0.0.1:0 (tls=true)"));
    std::string base = "https://127.0.0.1:" + std::to_string(*port);

    auto agent_argv = [&](const std::string& device) {
        return std::vector<std::string>{relay_exe(), "agent", "--device", device, "--token", protocol::agent_token(kSecret, device),
                                        "--rendezvous", base, "--control-addr", "127.0.0.1:0", "--allow-lan"};
    };
    auto trusting = env;
    // OpenSSL reads the trusted certificates from the file this variable names, so the test needs
    // no change to the system's store.
    trusting["SSL_CERT_FILE"] = cert;
    BackgroundProcess trusted(agent_argv("dev_t"), trusting);
    ASSERT_TRUE(trusted.wait_for_err("connected to " + base + " as device dev_t")) << trusted.err();
    // Without the certificate among its trusted ones, the agent refuses the server.
    auto other = env;
    // No such file is made, so this agent has nothing that vouches for the server.
    other["SSL_CERT_FILE"] = (dir / "none.pem").string();
    BackgroundProcess doubting(agent_argv("dev_u"), other);
    ASSERT_TRUE(doubting.wait_for_err("tunnel down: connect: tls: ")) << doubting.err();
    EXPECT_NE(doubting.err().find("certificate verify failed"), std::string::npos) << doubting.err();

    auto health = zerva::e2e::curl("GET", base + "/healthz", {"--cacert", cert});
    // One device: the agent that refused the certificate never registered.
    EXPECT_EQ(health.body, "{\"status\":\"ok\",\"version\":\"v0.0.3\",\"devices\":1}\n");
    EchoTarget target;
    // `--proxy-cacert` is for the TLS connection to the proxy. The request inside it is plain http
    // in absolute form, so no tunnel is involved.
    auto proxied = curl({"-x", base, "--proxy-cacert", cert, "-U", "dev_t:" + protocol::desktop_secret(kSecret, "dev_t"),
                         "http://127.0.0.1:" + std::to_string(target.port()) + "/over-tls"});
    EXPECT_EQ(proxied.status, 200);
    EXPECT_TRUE(proxied.body.starts_with("GET /over-tls HTTP/1.1\r\n")) << proxied.body;
    // CONNECT over the TLS proxy to a TLS target (the rendezvous server itself).
    auto tunnelled = zerva::e2e::curl("GET", base + "/healthz", {"-p", "-x", base, "--proxy-cacert", cert, "--cacert", cert, "-U",
                                                                 "dev_t:" + protocol::desktop_secret(kSecret, "dev_t")});
    EXPECT_EQ(tunnelled.status, 200);
    EXPECT_NE(tunnelled.body.find("{\"status\":\"ok\",\"version\":\"v0.0.3\",\"devices\":1}\n"), std::string::npos)
        << tunnelled.body;
}

} // namespace
} // namespace relay::testing

namespace relay::testing {
namespace {

// A test CA and the certificates it signs, made with openssl in `dir`.
class TestCa {
public:
    // Keeps a reference to `dir`, which has to outlive this object. The extensions mark the
    // certificate as a CA that may sign others; without them verifiers may reject what it issues.
    explicit TestCa(const zerva::testing::TempDir& dir) : dir_(dir) {
        run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
             path("ca.key"), "-out", path("ca.pem"), "-days", "1", "-subj", "/CN=relay test CA", "-addext",
             "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign"});
    }
    // The file that clients are told to trust; the certificates made by `issue` are verified
    // through it.
    std::string cert() const { return path("ca.pem"); }
    // A server certificate for `san` (such as DNS:localhost): `name`.pem and `name`.key.
    void issue(const std::string& name, const std::string& san) const {
        // First a key and a signing request that carries the wanted names; the CA signs it in the
        // second step.
        run({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", path(name + ".key"),
             "-out", path(name + ".csr"), "-subj", "/CN=" + name, "-addext", "subjectAltName=" + san});
        // Without `-copy_extensions copy` the signing step would drop the names in the request,
        // and the certificate would match no host.
        run({"openssl", "x509", "-req", "-in", path(name + ".csr"), "-CA", cert(), "-CAkey", path("ca.key"), "-CAcreateserial",
             "-copy_extensions", "copy", "-days", "1", "-out", path(name + ".pem")});
    }
    std::string path(const std::string& name) const { return (dir_ / name).string(); }

private:
    static void run(const std::vector<std::string>& argv) {
        auto r = zerva::testing::run_process(argv);
        // Thrown rather than recorded, so a test cannot go on with a certificate that was never
        // made.
        if (r.status != 0) throw std::runtime_error("openssl: " + r.err);
    }
    const zerva::testing::TempDir& dir_;
};

// For programs whose port has to be written into a configuration before they start. The port is
// released again on return, so it is free only as of this call and should be bound soon.
std::uint16_t free_port() {
    std::uint16_t port = 0;
    int fd = zerva::testing::listen_on_loopback(port);
    if (fd < 0) throw std::runtime_error("no free port");
    close(fd);
    return port;
}

// Tries up to 400 times, 50 ms apart, so for at least 20 seconds, and gives up at once when the
// process has ended and can no longer start listening.
bool wait_accepting(std::uint16_t port, BackgroundProcess& process) {
    for (int i = 0; i < 400; ++i) {
        if (zerva::e2e::accepts_connections(port)) return true;
        if (!process.running()) return false;
        std::this_thread::sleep_for(50ms);
    }
    return false;
}

// An HTTP proxy spoken to over TLS: squid on loopback behind stunnel, with a certificate
// for localhost from `ca`. squid knows the name relay.test as 127.0.0.1 from a hosts
// file of its own and asks no name server off this machine; it allows CONNECT to
// `ports`.
class TlsProxy {
public:
    // The order matters: the certificate and the configuration files come before the programs that
    // read them, and squid has to accept connections before stunnel starts to forward to it. The
    // constructor returns only when both answer, and throws otherwise.
    TlsProxy(const zerva::testing::TempDir& dir, const TestCa& ca, const std::vector<std::uint16_t>& ports) {
        ca.issue("proxy", "DNS:localhost");
        std::filesystem::permissions(dir.path(), std::filesystem::perms::all); // squid runs as its own user
        auto file = [&](const std::string& name) { return (dir / name).string(); };
        std::uint16_t squid_port = free_port();
        port_ = free_port();
        zerva::testing::write_file(dir / "hosts", "127.0.0.1 relay.test\n");
        std::string allowed;
        // Gives a list such as " 5001 5002", which continues the acl line in the configuration
        // below.
        for (auto p : ports) allowed += " " + std::to_string(p);
        zerva::testing::write_file(dir / "squid.conf",
            "http_port 127.0.0.1:" + std::to_string(squid_port) + "\n" +
            "hosts_file " + file("hosts") + "\n" + "dns_nameservers 127.0.0.1\n" +
            "acl SSL_ports port" + allowed + "\n" + "acl CONNECT method CONNECT\n" +
            "http_access deny CONNECT !SSL_ports\n" + "http_access allow localhost\n" + "http_access deny all\n" +
            "visible_hostname relay-test-proxy\n" + "pid_filename " + file("squid.pid") + "\n" +
            "cache_log " + file("squid.log") + "\n" + "access_log none\n" + "coredump_dir " + dir.path().string() + "\n" +
            "pinger_enable off\n" + "shutdown_lifetime 0 seconds\n");
        // squid is often installed in a directory that is not on an ordinary user's PATH, hence
        // the fixed path as a second choice.
        std::string squid = zerva::testing::run_process({"sh", "-c", "command -v squid || echo /usr/sbin/squid"}).out;
        // Cuts off the newline that the shell command printed, which would otherwise become part
        // of the program's name.
        squid.erase(squid.find_last_not_of("\n") + 1);
        // `-N` keeps squid from turning itself into a daemon, so the process started here is the
        // one that is watched and ended.
        squid_ = std::make_unique<BackgroundProcess>(std::vector<std::string>{squid, "-N", "-f", file("squid.conf")},
                                                     std::map<std::string, std::optional<std::string>>{});
        if (!wait_accepting(squid_port, *squid_)) throw std::runtime_error("squid did not start: " + zerva::testing::read_file(dir / "squid.log"));
        zerva::testing::write_file(dir / "stunnel.conf",
            "foreground = yes\npid =\n[proxy]\naccept = 127.0.0.1:" + std::to_string(port_) + "\nconnect = 127.0.0.1:" +
            std::to_string(squid_port) + "\ncert = " + file("proxy.pem") + "\nkey = " + file("proxy.key") + "\n");
        stunnel_ = std::make_unique<BackgroundProcess>(std::vector<std::string>{"stunnel4", file("stunnel.conf")},
                                                       std::map<std::string, std::optional<std::string>>{});
        if (!wait_accepting(port_, *stunnel_)) throw std::runtime_error("stunnel did not start: " + stunnel_->err());
    }
    // The TLS side, where stunnel listens; squid's own plain port stays internal.
    std::uint16_t port() const { return port_; }

private:
    std::uint16_t port_ = 0;
    std::unique_ptr<BackgroundProcess> squid_;
    // Declared after squid and so destroyed before it: the front goes away first.
    std::unique_ptr<BackgroundProcess> stunnel_;
};

TEST(RelayTls, AgentReachesItsRendezvousThroughAProxySpokenToOverTls) {
    zerva::testing::TempDir dir("relay-tls-proxy");
    TestCa ca(dir);
    ca.issue("rendezvous", "DNS:relay.test,IP:127.0.0.1"); // the agent's name for it, and the desktops' one
    // All proxy variables start out unset. Each case then sets just the one it needs, so a proxy
    // configured on the machine cannot take part.
    std::map<std::string, std::optional<std::string>> env = {{"PELM_RELAY_ALLOW_PLAINTEXT", "1"}, {"HTTPS_PROXY", std::nullopt},
                                                             {"https_proxy", std::nullopt}, {"HTTP_PROXY", std::nullopt},
                                                             {"http_proxy", std::nullopt}, {"NO_PROXY", std::nullopt},
                                                             {"no_proxy", std::nullopt}};
    BackgroundProcess secure({relay_exe(), "rendezvous", "--addr", "127.0.0.1:0", "--secret", kSecret, "--tls-cert",
                              ca.path("rendezvous.pem"), "--tls-key", ca.path("rendezvous.key")}, env);
    BackgroundProcess plain({relay_exe(), "rendezvous", "--addr", "127.0.0.1:0", "--secret", kSecret}, env);
    auto secure_port = secure.wait_for_listening_port();
    auto plain_port = plain.wait_for_listening_port();
    ASSERT_TRUE(secure_port && plain_port) << secure.err() << plain.err();
    // CONNECT is allowed to these two ports only, so both servers have to be running and their
    // ports known by now.
    TlsProxy proxy(dir, ca, {*secure_port, *plain_port});
    // By name and not by address, since the proxy's certificate is issued for localhost alone.
    std::string proxy_url = "https://localhost:" + std::to_string(proxy.port());
    // squid's own hosts file supplies this name, and .test is reserved and has no public address.
    // An agent that connects under it must have gone through the proxy.
    std::string wss = "https://relay.test:" + std::to_string(*secure_port);
    std::string ws = "http://relay.test:" + std::to_string(*plain_port);
    EchoTarget target;

    struct Case {
        std::string name;
        std::string rendezvous;
        std::map<std::string, std::optional<std::string>> env;
        // Waited for, so it has to be a line that the agent reaches in this case and not in the
        // others.
        std::string log;    // the agent's line that shows the outcome
        std::string detail; // and what else it holds
    };
    // The wss and http rendezvous are chosen through different variables, so both are covered. The
    // two failing cases differ in one thing each: one trusts no CA that signed the proxy's
    // certificate, the other reaches the same proxy under an address that the certificate does not
    // list.
    std::vector<Case> cases = {
        // The proxy's TLS, the CONNECT inside it, then the rendezvous' own TLS.
        {"wss", wss, {{"HTTPS_PROXY", proxy_url}, {"SSL_CERT_FILE", ca.cert()}}, "connected to " + wss + " as device dev_wss", ""},
        {"ws", ws, {{"HTTP_PROXY", proxy_url}, {"SSL_CERT_FILE", ca.cert()}}, "connected to " + ws + " as device dev_ws", ""},
        // The proxy's certificate is checked against the trusted ones and its name.
        {"untrusted", wss, {{"HTTPS_PROXY", proxy_url}, {"SSL_CERT_FILE", (dir / "none.pem").string()}},
         "tunnel down: connect: proxyconnect tcp: tls: ", "certificate verify failed"},
        {"wrong name", wss, {{"HTTPS_PROXY", "https://127.0.0.1:" + std::to_string(proxy.port())}, {"SSL_CERT_FILE", ca.cert()}},
         "tunnel down: connect: proxyconnect tcp: tls: ", "certificate verify failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Cuts the name at its first space, so "wrong name" gives dev_wrong; without a space the
        // whole name is used.
        std::string device = "dev_" + c.name.substr(0, c.name.find(' '));
        auto agent_env = env;
        // Laid over the cleared variables, so just this case's settings remain.
        for (const auto& [k, v] : c.env) agent_env[k] = v;
        BackgroundProcess agent({relay_exe(), "agent", "--device", device, "--token", protocol::agent_token(kSecret, device),
                                 "--rendezvous", c.rendezvous, "--control-addr", "127.0.0.1:0", "--allow-lan"}, agent_env);
        ASSERT_TRUE(agent.wait_for_err(c.log)) << agent.err();
        // The search starts at the line found above, so the detail cannot come from earlier
        // output. An empty detail is found there at once.
        EXPECT_NE(agent.err().find(c.detail, agent.err().find(c.log)), std::string::npos) << agent.err();
        // For the failing cases the logged reason is the whole result, and there is no tunnel to
        // send through.
        if (c.log.starts_with("tunnel down")) continue;
        // The tunnel carries streams: a desktop's request reaches the target through it.
        auto& server = c.rendezvous == wss ? secure : plain;
        // The agent's own line is not enough: the server has to have registered the device before
        // a desktop's request can be routed to it.
        ASSERT_TRUE(server.wait_for_err("device " + device + " connected")) << server.err();
        // Desktops do not use the TLS proxy and cannot resolve relay.test, so they take the
        // address, which the rendezvous certificate lists as well.
        std::string via = c.rendezvous == wss ? "https://127.0.0.1:" + std::to_string(*secure_port)
                                              : "http://127.0.0.1:" + std::to_string(*plain_port);
        auto got = curl({"-p", "-x", via, "--proxy-cacert", ca.cert(), "-U", device + ":" + protocol::desktop_secret(kSecret, device),
                         "http://127.0.0.1:" + std::to_string(target.port()) + "/through-" + device});
        // (curl's answer holds the tunnel's established line before the target's answer.)
        EXPECT_EQ(got.status, 200);
        EXPECT_NE(got.body.find("\r\n\r\nGET /through-" + device + " HTTP/1.1\r\n"), std::string::npos) << got.body;
    }
}

TEST(RelayTunnels, ANewerTunnelOfADeviceReplacesTheOlderAndWrongTokensAreRefused) {
    std::map<std::string, std::optional<std::string>> env = {{"PELM_RELAY_ALLOW_PLAINTEXT", "1"}};
    BackgroundProcess rendezvous({relay_exe(), "rendezvous", "--addr", "127.0.0.1:0", "--secret", kSecret}, env);
    auto port = rendezvous.wait_for_listening_port();
    ASSERT_TRUE(port) << rendezvous.err();
    std::string base = "http://127.0.0.1:" + std::to_string(*port);
    // Every agent made here uses the same device id; the names are there to tell their log lines
    // and list entries apart.
    auto agent = [&](const std::string& name, const std::string& token) {
        return std::make_unique<BackgroundProcess>(
            std::vector<std::string>{relay_exe(), "agent", "--device", "dev_3", "--token", token, "--rendezvous", base,
                                     "--control-addr", "127.0.0.1:0", "--name", name},
            env);
    };
    // A properly derived token, but for another device, so the server has to compare it with the
    // device that was asked for.
    auto wrong = agent("wrong", protocol::agent_token(kSecret, "dev_4"));
    EXPECT_TRUE(wrong->wait_for_err("tunnel down: connect 401 Unauthorized: ")) << wrong->err();
    // Ends the process, which would otherwise keep retrying while the next steps run.
    wrong.reset();

    std::string token = protocol::agent_token(kSecret, "dev_3");
    auto first = agent("first", token);
    // The first tunnel has to be registered before the second agent starts, or it would not be
    // certain which one replaces the other.
    ASSERT_TRUE(rendezvous.wait_for_err("device dev_3 connected (first)")) << rendezvous.err();
    auto second = agent("second", token);
    ASSERT_TRUE(rendezvous.wait_for_err("device dev_3 connected (second)")) << rendezvous.err();
    // The older tunnel's end, seen by its agent, leaves the newer one registered.
    ASSERT_TRUE(first->wait_for_err("tunnel closed (retry in 1s)")) << first->err();
    // Stopped during its one second wait; if it connected again it would replace the second tunnel
    // in turn.
    first->signal(SIGTERM);
    EXPECT_EQ(first->wait(), 0);
    auto list = zerva::e2e::curl("GET", base + "/v1/devices", {"-H", "Authorization: Bearer " + protocol::admin_token(kSecret)});
    EXPECT_TRUE(list.body.starts_with("{\"devices\":[{\"id\":\"dev_3\",\"name\":\"second\",\"since\":\"")) << list.body;
    // This text would separate two entries, so its absence shows that the device is listed once.
    EXPECT_EQ(list.body.find("},{"), std::string::npos) << list.body;
}


TEST(RelayTunnels, TheAgentComesBackAfterARendezvousRestartWithGrowingJitteredDelays) {
    std::map<std::string, std::optional<std::string>> env = {{"PELM_RELAY_ALLOW_PLAINTEXT", "1"}};
    // The address is a parameter because the first start takes any free port and the second has to
    // return to that same one.
    auto start = [&](const std::string& addr) {
        return std::make_unique<BackgroundProcess>(
            std::vector<std::string>{relay_exe(), "rendezvous", "--addr", addr, "--secret", kSecret}, env);
    };
    auto rendezvous = start("127.0.0.1:0");
    auto port = rendezvous->wait_for_listening_port();
    ASSERT_TRUE(port) << rendezvous->err();
    std::string hostport = "127.0.0.1:" + std::to_string(*port);
    // Credentials written into the URL stay out of the log.
    BackgroundProcess agent({relay_exe(), "agent", "--device", "dev_r", "--token", protocol::agent_token(kSecret, "dev_r"),
                             "--rendezvous", "http://someone:hunter2@" + hostport, "--control-addr", "127.0.0.1:0"},
                            env);
    ASSERT_TRUE(rendezvous->wait_for_err("device dev_r connected")) << rendezvous->err();
    ASSERT_TRUE(agent.wait_for_err("connected to http://" + hostport + " as device dev_r")) << agent.err();

    // A requested stop has to end with status 0, and it takes the agent's tunnel down with it.
    rendezvous->signal(SIGTERM);
    EXPECT_EQ(rendezvous->wait(), 0);
    // The retries come with growing delays, in order (their lengths are checked on a
    // steered clock in-process).
    std::size_t at = 0;
    // `at` moves along with the lines found, so each delay has to appear behind the one before it.
    // The 1, 2 and 4 second waits really pass here, as the agent runs on the real clock.
    for (int delay : {1, 2, 4}) {
        std::string line = "(retry in " + std::to_string(delay) + "s)";
        ASSERT_TRUE(agent.wait_for_err(line)) << agent.err();
        auto found = agent.err().find(line, at);
        EXPECT_NE(found, std::string::npos) << line << " after the earlier retries: " << agent.err();
        // Stays where it was when the line is missing, so the later delays are still searched from
        // a valid position.
        at = found == std::string::npos ? at : found;
    }
    EXPECT_NE(agent.err().find("tunnel down: connect: "), std::string::npos) << agent.err();

    // The agent goes on dialling the address it was given, so only a server on the old port can
    // get it back.
    rendezvous = start(hostport);
    ASSERT_TRUE(rendezvous->wait_for_err("device dev_r connected")) << rendezvous->err() << agent.err();
    auto health = zerva::e2e::curl("GET", "http://" + hostport + "/healthz");
    EXPECT_EQ(health.body, "{\"status\":\"ok\",\"version\":\"v0.0.3\",\"devices\":1}\n");
    // Checked at the end, so the lines for the connection, the failures and the reconnection are
    // all covered.
    EXPECT_EQ(agent.err().find("hunter2"), std::string::npos) << agent.err();
}

// An agent with a valid token that floods its tunnel with multiplexer pings and never
// reads: the rendezvous stops reading from it, keeps answering others, and drops it
// with a log line once its answers have waited the write timeout.
TEST(RelayTunnels, AnAgentThatFloodsPingsAndNeverReadsIsDroppedWhileTheServerGoesOn) {
    std::map<std::string, std::optional<std::string>> env = {{"PELM_RELAY_ALLOW_PLAINTEXT", "1"}};
    BackgroundProcess rendezvous({relay_exe(), "rendezvous", "--addr", "127.0.0.1:0", "--secret", kSecret}, env);
    auto port = rendezvous.wait_for_listening_port();
    ASSERT_TRUE(port) << rendezvous.err();
    std::string hostport = "127.0.0.1:" + std::to_string(*port);
    // Small buffers, set before the connection's windows are, so that the answers stop
    // coming through soon.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    // 16 KiB is 16384 bytes.
    int small = 16 << 10;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    timeval stop_after{60, 0}; // the flood stops by itself
    // Puts a limit on a blocked `send`, so the flooding thread ends and can be joined even if the
    // server never closes the connection.
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &stop_after, sizeof stop_after);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(*port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    // A websocket upgrade written by hand with a valid agent token, so the server takes this
    // socket for an ordinary agent.
    write_all(fd, "GET /v1/agent?device=dev_f&v=1 HTTP/1.1\r\nHost: " + hostport +
                      "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                      "Sec-WebSocket-Version: 13\r\nAuthorization: Bearer " + protocol::agent_token(kSecret, "dev_f") + "\r\n\r\n");
    std::string answer;
    // The last read from this socket. Everything the server sends from here on stays in the
    // buffers until they are full.
    read_into(fd, answer, "\r\n\r\n");
    ASSERT_TRUE(answer.starts_with("HTTP/1.1 101 ")) << answer;
    ASSERT_TRUE(rendezvous.wait_for_err("device dev_f connected")) << rendezvous.err();

    // Binary messages of 1000 pings each (masked with the zero key), 2 million pings
    // in all: far more than the connection's buffers hold.
    constexpr int kPings = 1000, kMessages = 2000;
    // A frame header written out: 0x82 is a final binary frame, and 126 with the mask bit
    // announces a 16-bit length. 1000 pings of 12 bytes are 12000, or 0x2EE0, so the length bytes
    // are 0x2E and 0xE0. The four zeros are the mask, which leaves the payload as it is.
    std::string message = {'\x82', static_cast<char>(0x80 | 126), static_cast<char>((kPings * 12) >> 8),
                           static_cast<char>((kPings * 12) & 0xff), 0, 0, 0, 0};
    // 8 + 3 + 1 bytes make the 12 counted in the header. The explicit lengths are needed because
    // the literals contain zero bytes, at which a plain string would end. The last byte varies
    // with `i` and starts over every 256 pings.
    for (int i = 0; i < kPings; ++i) message += std::string("\0\x02\0\x01\0\0\0\0", 8) + std::string("\0\0\0", 3) + char(i);
    // Counts whole messages only, and is read by the test after the join.
    std::atomic<int> sent{0};
    std::atomic<bool> flooding{true};
    std::thread flood([&] {
        for (int m = 0; m < kMessages; ++m) {
            std::size_t off = 0;
            while (off < message.size()) {
                // `MSG_NOSIGNAL` turns a write on the dropped connection into an error; otherwise
                // the signal could end the whole test program.
                ssize_t n = send(fd, message.data() + off, message.size() - off, MSG_NOSIGNAL);
                if (n <= 0) break;
                off += static_cast<std::size_t>(n);
            }
            // A message cut short means that the connection is gone or stuck, so the flood ends
            // there and the message is not counted.
            if (off < message.size()) break;
            ++sent;
        }
        // Reached however the loop ends, so a true value means that the thread is still sending.
        flooding = false;
    });
    // Asked on a second connection while the first is being flooded, so a server held up by one
    // agent would not answer. The device still counts as connected.
    auto health = zerva::e2e::curl("GET", "http://" + hostport + "/healthz");
    EXPECT_EQ(health.status, 200);
    EXPECT_EQ(health.body, "{\"status\":\"ok\",\"version\":\"v0.0.3\",\"devices\":1}\n");
    EXPECT_TRUE(flooding) << "answered while the flood goes on";
    // The drop comes only after the answers have waited for the write timeout, hence the longer
    // wait here.
    EXPECT_TRUE(rendezvous.wait_for_err("device dev_f dropped: mux: peer is not reading: 64 answers owed\n",
                                        std::chrono::seconds(60)))
        << rendezvous.err();
    EXPECT_TRUE(rendezvous.wait_for_err("device dev_f disconnected")) << rendezvous.err();
    // Joined before the socket is closed, so the thread cannot send on a descriptor number that
    // may already belong to something else.
    flood.join();
    close(fd);
    EXPECT_LT(sent, kMessages) << "the rest of the flood was never read";
    // Asked again after the drop: the server still answers, and the device has left its count.
    health = zerva::e2e::curl("GET", "http://" + hostport + "/healthz");
    EXPECT_EQ(health.body, "{\"status\":\"ok\",\"version\":\"v0.0.3\",\"devices\":0}\n");
}

} // namespace
} // namespace relay::testing
