// The agent's LAN guard, endpoint URL and reconnect loop, in-process.

#include "relay/internal/agent/agent.hpp"
#include "relay/internal/agent/dialer.hpp"
#include "relay/internal/agent/guard.hpp"
#include "tests/relay/relay_support.hpp"

namespace relay::testing {
namespace {

using agent::Guard;

TEST(RelayGuard, BlockedAddresses) {
    struct Case {
        const char* address;
        bool blocked;
    } cases[] = {
        {"127.0.0.1", true},       {"::1", true},           {"10.1.2.3", true},        {"100.100.100.100", true},
        {"169.254.169.254", true}, {"192.0.0.8", true},     {"198.18.0.1", true},      {"224.0.0.1", true},
        {"255.255.255.255", true}, {"0.0.0.0", true},       {"172.16.5.4", true},      {"192.168.1.1", true},
        {"::ffff:127.0.0.1", true}, {"64:ff9b:1::1", true}, {"fc00::1", true},         {"fe80::1", true},
        {"ff02::1", true},         {"ff01::1", true},       {"::", true},              {"::ffff:192.0.2.1", false},
        {"192.0.2.1", false},      {"2001:db8::1", false},  {"8.8.8.8", false},        {"172.32.0.1", false},
    };
    for (const auto& c : cases) EXPECT_EQ(agent::blocked(asio::ip::make_address(c.address)), c.blocked) << c.address;
}

// The refusal word of one dial, and whether a connection was made.
std::string dial_reason(Guard guard, std::string host, std::int64_t port) {
    asio::io_context io;
    return run(io, [&]() -> asio::awaitable<std::string> {
        StopSource stop(io.get_executor());
        auto r = co_await guard.dial(stop, host, port);
        co_return r ? std::string("connected") : agent::reason(r.error());
    }());
}

TEST(RelayGuard, DialRefusesOrReachesByTheRules) {
    asio::io_context io;
    tcp::acceptor open(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    auto port = open.local_endpoint().port();
    std::uint16_t closed_port;
    {
        tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        closed_port = a.local_endpoint().port();
    }
    Guard strict{false, {}};
    Guard lan{true, {}};
    EXPECT_EQ(dial_reason(strict, "127.0.0.1", 0), "blocked");
    EXPECT_EQ(dial_reason(lan, "127.0.0.1", 70000), "blocked");
    EXPECT_EQ(dial_reason(strict, "127.0.0.1", port), "blocked");
    EXPECT_EQ(dial_reason(strict, "localhost", port), "blocked") << "a name that resolves to loopback only";
    EXPECT_EQ(dial_reason(strict, "10.1.2.3", 80), "blocked");
    EXPECT_EQ(dial_reason(lan, "127.0.0.1", port), "connected");
    EXPECT_EQ(dial_reason(lan, "localhost", port), "connected");
    EXPECT_EQ(dial_reason(lan, "127.0.0.1", closed_port), "refused");
    EXPECT_EQ(dial_reason(strict, "nonexistent.invalid", 80), "dns");
}

TEST(RelayAgent, EndpointUrl) {
    struct Case {
        const char* base;
        const char* name;
        const char* want;
    } cases[] = {
        {"https://relay.example:8443/x?a=b", "My Laptop", "wss://relay.example:8443/v1/agent?a=b&device=dev_1&name=My+Laptop&v=1"},
        {"https://relay.example:8443/x?a=b", "", "wss://relay.example:8443/v1/agent?a=b&device=dev_1&v=1"},
        {"http://127.0.0.1:9/", "", "ws://127.0.0.1:9/v1/agent?device=dev_1&v=1"},
        {"WSS://relay.example?device=old&v=7", "n", "wss://relay.example/v1/agent?device=dev_1&name=n&v=1"},
        {"ftp://relay.example", "", "error: bad rendezvous scheme \"ftp\""},
    };
    for (const auto& c : cases) {
        auto url = agent::agent_endpoint(c.base, "dev_1", c.name);
        EXPECT_EQ(url ? *url : "error: " + url.error().text, c.want) << c.base;
    }
}

TEST(RelayAgent, UrlsAreLoggedWithoutTheirCredentials) {
    struct Case {
        const char* url;
        const char* want;
    } cases[] = {
        {"https://user:pw@relay.example:8443/x?a=b", "https://relay.example:8443/x?a=b"},
        {"wss://token@relay.example", "wss://relay.example"},
        {"http://:pw@127.0.0.1:9/", "http://127.0.0.1:9/"},
        {"http://127.0.0.1:9/", "http://127.0.0.1:9/"},
        {"relay.example:8443", "relay.example:8443"},
    };
    for (const auto& c : cases) EXPECT_EQ(agent::without_credentials(c.url), c.want) << c.url;
}

TEST(RelayAgent, StatusJsonShape) {
    agent::Status s;
    s.version = "v0.0.3";
    s.device_id = "dev_1";
    EXPECT_EQ(agent::to_json(s),
              R"({"version":"v0.0.3","deviceId":"dev_1","name":"","connected":false,"paused":false,"allowLan":false,)"
              R"("since":"0001-01-01T00:00:00Z","bytesUp":0,"bytesDown":0,"activeConns":0,"totalConns":0,"blocked":0,"recent":null})");
    s.last_error = "x";
    s.recent = {"a:1"};
    auto json = agent::to_json(s);
    EXPECT_NE(json.find(R"("lastError":"x")"), std::string::npos);
    EXPECT_NE(json.find(R"("recent":["a:1"])"), std::string::npos);
}

TEST(RelayAgent, RetriesAnUnreachableRendezvousWithGrowingDelays) {
    asio::io_context io;
    std::uint16_t closed_port;
    {
        tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        closed_port = a.local_endpoint().port();
    }
    std::vector<std::pair<std::chrono::steady_clock::time_point, std::string>> lines;
    agent::Config config;
    config.rendezvous = "http://127.0.0.1:" + std::to_string(closed_port);
    config.device_id = "dev_1";
    config.token = "t";
    config.logger = [&](std::string_view line) { lines.emplace_back(std::chrono::steady_clock::now(), std::string(line)); };
    auto a = std::make_shared<agent::Agent>(config);
    run_void(io, [&]() -> asio::awaitable<void> {
        StopSource stop(io.get_executor());
        asio::co_spawn(io, [&]() -> asio::awaitable<void> {
            while (lines.size() < 3) co_await sleep_for(10ms);
            stop.stop();
        }, asio::detached);
        Error end = co_await a->run(stop);
        EXPECT_EQ(end.text, "context canceled");
    }());
    ASSERT_GE(lines.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_TRUE(lines[i].second.starts_with("tunnel down: connect: ")) << lines[i].second;
        std::string want = "(retry in " + std::to_string(1 << i) + "s)";
        EXPECT_TRUE(lines[i].second.ends_with(want)) << lines[i].second;
    }
    EXPECT_GE(lines[1].first - lines[0].first, 1s);
    EXPECT_GE(lines[2].first - lines[1].first, 2s);
    EXPECT_FALSE(a->status().connected);
    EXPECT_TRUE(a->status().last_error.starts_with("connect: ")) << a->status().last_error;
}

} // namespace
} // namespace relay::testing

#include <cstdlib>


namespace relay::testing {
namespace {

// Sets environment variables for one test and puts the old values back.
class ScopedEnv {
public:
    ScopedEnv(std::initializer_list<std::pair<const char*, const char*>> values) {
        for (auto [name, value] : values) {
            const char* old = std::getenv(name);
            saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
            if (value) setenv(name, value, 1);
            else unsetenv(name);
        }
    }
    ~ScopedEnv() {
        for (auto& [name, value] : saved_) {
            if (value) setenv(name.c_str(), value->c_str(), 1);
            else unsetenv(name.c_str());
        }
    }

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(RelayAgent, ProxyFromTheEnvironment) {
    ScopedEnv env({{"HTTPS_PROXY", "http://proxy.example:3128"}, {"https_proxy", nullptr}, {"HTTP_PROXY", nullptr},
                   {"http_proxy", "http://lower.example:8080"}, {"NO_PROXY", ".internal.example,exact.example:443,10.0.0.0/8"},
                   {"no_proxy", nullptr}});
    struct Case {
        bool https;
        const char* host;
        const char* port;
        const char* want;
    } cases[] = {
        {true, "relay.example", "443", "http://proxy.example:3128"},
        {false, "relay.example", "80", "http://lower.example:8080"},
        {true, "a.internal.example", "443", ""},
        {true, "internal.example", "443", "http://proxy.example:3128"},
        {true, "exact.example", "443", ""},
        {true, "exact.example", "8443", "http://proxy.example:3128"},
        {true, "10.9.8.7", "443", ""},
        {true, "127.0.0.1", "443", ""},
        {true, "localhost", "443", ""},
        {true, "::1", "443", ""},
    };
    for (const auto& c : cases) {
        auto p = agent::proxy_for(c.https, c.host, c.port);
        EXPECT_EQ(p.value_or(""), c.want) << c.host << ":" << c.port;
    }
    ScopedEnv star({{"NO_PROXY", "*"}});
    EXPECT_FALSE(agent::proxy_for(true, "relay.example", "443"));
}

} // namespace
} // namespace relay::testing
