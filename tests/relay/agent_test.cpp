// The agent's LAN guard, endpoint URL and reconnect loop, in-process.

#include <functional>
#include <map>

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
        // IPv6 forms that carry an IPv4 address are judged by that address: IPv4-compatible,
        // NAT64 (64:ff9b::/96) and 6to4 (2002::/16).
        {"::7f00:1", true},        {"::a00:1", true},       {"::808:808", false},
        {"64:ff9b::7f00:1", true}, {"64:ff9b::a01:203", true}, {"64:ff9b::ac10:1", true}, {"64:ff9b::c0a8:101", true},
        {"64:ff9b::a9fe:a9fe", true}, {"64:ff9b::808:808", false},
        {"2002:7f00:1::1", true},  {"2002:a01:203::", true}, {"2002:ac1f:ffff::1", true}, {"2002:c0a8:101::1", true},
        {"2002:a9fe:a9fe::", true}, {"2002:808:808::1", false}, {"2002:ac20:1::1", false},
        {"::ffff:127.0.0.1%1", true}, {"2002:7f00:1::1%1", true},
    };
    // `make_address` throws on text it cannot parse, so a mistyped row fails the test instead of
    // passing as an unblocked address. The rows ending in %1 parse to an address with a scope id,
    // which must not change the verdict.
    for (const auto& c : cases) EXPECT_EQ(agent::blocked(asio::ip::make_address(c.address)), c.blocked) << c.address;
}

// Answers for the guard instead of the system's resolver and network: names resolve
// from a table, and a connection to an address with a route is made to that loopback
// port (any other is refused).
class TableNetwork final : public agent::Network {
public:
    // The order of a name's addresses matters: the guard's attempts are compared with it, as in
    // mixed.test, where the private address stands first.
    std::map<std::string, std::vector<std::string>> names;
    // Keyed by the address text that `to_string` gives, without a port, so dials to 80 and 443 on
    // one address share a route.
    std::map<std::string, std::uint16_t> routes;
    // Both logs grow in call order. `dialled` holds "address port" entries, and an empty log
    // proves that the guard refused before it reached that step.
    std::vector<std::string> looked_up, dialled;

    asio::awaitable<Result<std::vector<asio::ip::address>>> resolve(const std::string& host, StopSource&) override {
        // Recorded before the table is searched, so a lookup that fails still shows.
        looked_up.push_back(host);
        auto it = names.find(host);
        // An unknown name is an error and not an empty list; the guard turns it into the word
        // "dns".
        if (it == names.end()) co_return fail("no such host");
        std::vector<asio::ip::address> out;
        for (const auto& a : it->second) out.push_back(asio::ip::make_address(a));
        co_return out;
    }
    asio::awaitable<Result<tcp::socket>> connect(const tcp::endpoint& target, StopSource&) override {
        dialled.push_back(target.address().to_string() + " " + std::to_string(target.port()));
        auto it = routes.find(target.address().to_string());
        if (it == routes.end()) co_return fail("connection refused");
        tcp::socket s(co_await asio::this_coro::executor);
        // The port asked for is replaced by the route's. With `use_awaitable` a failed connect
        // throws, so a routed port needs a live listener.
        co_await s.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), it->second), asio::use_awaitable);
        co_return std::move(s);
    }
};

// Every case gets its own network and guard, and the dial's outcome is reduced to one word.
// Comparing the attempts as well as the word tells a refusal by rule (nothing dialled) from a
// refusal by the network (one address dialled).
TEST(RelayGuard, DialRefusesOrReachesByTheRules) {
    asio::io_context io;
    // Port 0 lets the system pick a free port. Nothing accepts here: the kernel completes
    // connections into the listen backlog, which is all the dial needs in order to succeed.
    tcp::acceptor open(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    auto port = open.local_endpoint().port();
    struct Case {
        bool allow_lan;
        std::string host;
        // Wider than a port so that bad values reach the guard intact; in 16 bits 70000 would wrap
        // to 4464 and look valid.
        std::int64_t port;
        std::string want;                 // the refusal word, or "connected"
        std::vector<std::string> dialled; // "address port", in order
    } cases[] = {
        {false, "public.test", 80, "connected", {"192.0.2.10 80"}},
        {true, "127.0.0.1", 0, "blocked", {}},
        {true, "public.test", 70000, "blocked", {}},
        {false, "127.0.0.1", 80, "blocked", {}},
        {true, "127.0.0.1", 80, "connected", {"127.0.0.1 80"}},
        {false, "loopback.test", 80, "blocked", {}},
        {true, "loopback.test", 80, "connected", {"127.0.0.1 80"}},
        // A private and a public address: without LAN access only the public one is tried.
        {false, "mixed.test", 443, "connected", {"192.0.2.10 443"}},
        {true, "mixed.test", 443, "connected", {"10.0.0.5 443", "192.0.2.10 443"}},
        {false, "link-local.test", 80, "blocked", {}},
        {false, "mapped.test", 80, "blocked", {}},
        {false, "unspecified.test", 80, "blocked", {}},
        {false, "embedded.test", 80, "blocked", {}},
        {false, "10.1.2.3", 80, "blocked", {}},
        {false, "8.8.8.8", 53, "refused", {"8.8.8.8 53"}},
        {true, "::1", 80, "refused", {"::1 80"}},
        {false, "missing.test", 80, "dns", {}},
    };
    for (const auto& c : cases) {
        // A new network per case keeps the logs of earlier cases out of the comparison.
        auto net = std::make_shared<TableNetwork>();
        net->names = {{"public.test", {"192.0.2.10"}},
                      {"loopback.test", {"127.0.0.1", "::1"}},
                      {"mixed.test", {"10.0.0.5", "192.0.2.10"}},
                      {"link-local.test", {"169.254.169.254", "fe80::1"}},
                      {"mapped.test", {"::ffff:127.0.0.1", "::ffff:10.0.0.1"}},
                      {"unspecified.test", {"0.0.0.0", "::"}},
                      {"embedded.test", {"::7f00:1", "64:ff9b::a00:1", "2002:c0a8:101::1"}}};
        net->routes = {{"192.0.2.10", port}, {"127.0.0.1", port}};
        Guard guard{c.allow_lan, {}, net};
        std::string got = run(io, [&]() -> asio::awaitable<std::string> {
            // Lives in the coroutine's frame, so it outlasts the dial that refers to it.
            StopSource stop(io.get_executor());
            auto r = co_await guard.dial(stop, c.host, c.port);
            co_return r ? std::string("connected") : agent::reason(r.error());
        }());
        EXPECT_EQ(got, c.want) << c.host << " " << c.port << " lan=" << c.allow_lan;
        EXPECT_EQ(net->dialled, c.dialled) << c.host << " " << c.port << " lan=" << c.allow_lan;
        // Holds for the cases with ports 0 and 70000. Both have LAN access on, which shows that it
        // does not waive the port check.
        if (c.port < 1 || c.port > 65535) {
            EXPECT_TRUE(net->looked_up.empty()) << "a bad port is refused before any lookup";
        }
    }
}

// A network whose connections never come: each waits until the dial abandons it.
class HangingNetwork final : public agent::Network {
public:
    // Also tells the limits test when the guard has got as far as connecting.
    std::vector<std::string> dialled;

    // The limits test dials an address literal, so a lookup here would surface as a wrong error
    // word instead of the expected timeout.
    asio::awaitable<Result<std::vector<asio::ip::address>>> resolve(const std::string&, StopSource&) override {
        co_return fail("no such host");
    }
    asio::awaitable<Result<tcp::socket>> connect(const tcp::endpoint& target, StopSource& abandon) override {
        dialled.push_back(target.address().to_string() + " " + std::to_string(target.port()));
        // An expiry at the clock's maximum is never reached, so only `cancel` can end the wait.
        asio::steady_timer never(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
        // Declared after the timer it refers to, so it is destroyed first and cannot fire on a
        // dead timer.
        StopCallback wake(abandon, [&] { never.cancel(); });
        // `as_tuple` hands the cancellation back as an error code; without it the wait would throw
        // and the `fail` below would be skipped.
        co_await never.async_wait(asio::as_tuple(asio::use_awaitable));
        co_return fail("operation canceled");
    }
};

// Both dials go through the same steps: wait until the dial sleeps on the manual clock, compare
// the wait it asked for, advance to one nanosecond short of it, let ready work run, and then
// advance the last nanosecond.
TEST(RelayGuard, DialLimitsRunOnTheirClock) {
    // A target that never answers the guard's connect, and a rendezvous that takes the
    // connection but never answers the upgrade: each dial fails when its limit has passed
    // on its clock, and not a nanosecond before.
    asio::io_context io;
    tcp::acceptor silent(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    // Keeps the accepted connection open. If the socket were dropped, the peer would see the
    // connection end and the dial could fail for that reason instead of its time limit.
    std::optional<tcp::socket> held;
    silent.async_accept([&](boost::system::error_code ec, tcp::socket s) {
        if (!ec) held.emplace(std::move(s));
    });
    // Only the guard's case uses this network, which is why the check after the loop expects a
    // single attempt.
    auto net = std::make_shared<HangingNetwork>();
    struct Case {
        const char* what;
        std::chrono::nanoseconds limit;
        std::function<asio::awaitable<std::string>(StopSource&, std::shared_ptr<Clock>)> dial;
        std::function<bool()> under_way; // the dial waits on its peer
        // The error must begin and end with these, which leaves the text between them free. An
        // empty string matches anything.
        std::string starts, ends;
    };
    // The dial lambdas are coroutines that reach `net`, `silent` and `held` through their
    // closures, so this array has to outlive every dial started from it.
    const Case cases[] = {
        {"the guard's dial", 15s,
         [&](StopSource& stop, std::shared_ptr<Clock> clock) -> asio::awaitable<std::string> {
             Guard guard{false, {}, net, std::move(clock)};
             auto r = co_await guard.dial(stop, "192.0.2.10", 80);
             // Joins the reason word and the error text, so one comparison covers both.
             co_return r ? std::string("connected") : agent::reason(r.error()) + ": " + r.error().text;
         },
         [&] { return net->dialled.size() == 1; }, "timeout: dial tcp 192.0.2.10:80: i/o timeout", ""},
        {"the websocket dial", 20s,
         [&](StopSource& stop, std::shared_ptr<Clock> clock) -> asio::awaitable<std::string> {
             agent::DialOptions options;
             options.clock = std::move(clock);
             const std::string url = "ws://127.0.0.1:" + std::to_string(silent.local_endpoint().port()) + "/v1/agent";
             auto r = co_await agent::dial_websocket(stop, url, options);
             co_return r ? std::string("connected") : r.error().text;
         },
         [&] { return held.has_value(); }, "connect: ", ": i/o timeout"},
    };
    for (const auto& c : cases) {
        // A new clock per case, so `requested` holds the waits of this dial alone.
        auto clock = std::make_shared<ManualClock>();
        StopSource stop(io.get_executor());
        std::optional<std::string> got;
        asio::co_spawn(io, [&]() -> asio::awaitable<void> { got = co_await c.dial(stop, clock); }, asio::detached);
        // Both conditions are needed: advancing before the dial sleeps would not count towards its
        // limit, and a dial not yet waiting on its peer would prove nothing about a silent one.
        run_until(io, [&] { return clock->sleeping() == 1 && c.under_way(); });
        EXPECT_EQ(clock->requested, std::vector<std::chrono::nanoseconds>{c.limit}) << c.what;
        // For the 15 second limit this is 14,999,999,999 ns.
        clock->advance(c.limit - 1ns);
        // An io_context that has stopped or run out of work makes `poll` return at once until it
        // is restarted, and the check below would then pass without running anything.
        io.restart();
        io.poll();
        EXPECT_FALSE(got) << c.what;
        clock->advance(1ns);
        run_until(io, [&] { return got.has_value(); });
        // Stops the test here, because the lines below dereference `got`.
        ASSERT_TRUE(got) << c.what;
        EXPECT_TRUE(got->starts_with(c.starts)) << c.what << ": " << *got;
        EXPECT_TRUE(got->ends_with(c.ends)) << c.what << ": " << *got;
    }
    EXPECT_EQ(net->dialled, std::vector<std::string>{"192.0.2.10 80"});
}

// The expected URLs show the rules: https becomes wss and http becomes ws, the base's path gives
// way to /v1/agent, and the query comes out sorted by key. In the WSS row the base's device=old
// and v=7 are replaced and not repeated; an empty name adds no `name` key.
TEST(RelayAgent, EndpointUrl) {
    struct Case {
        const char* base;
        const char* name;
        // Either the whole URL or "error: " and the error's text, so good and bad bases share one
        // table.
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

// Whatever stands before the @ goes, be it user and password, a bare token or a password alone.
// Text without a scheme, such as relay.example:8443, has to come back unchanged.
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
    // A comparison of the whole text pins the key order and what an empty status looks like:
    // `recent` is null rather than an empty list, and there is no `lastError` key at all.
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
    // Bound once and released at the end of the block, so connecting to it is refused at once and
    // each attempt fails quickly.
    std::uint16_t closed_port;
    {
        tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        closed_port = a.local_endpoint().port();
    }
    std::vector<std::string> lines;
    auto clock = std::make_shared<ManualClock>();
    // The bound passed to `jitter` for each wait, in order.
    std::vector<std::chrono::nanoseconds> bounds;
    agent::Config config;
    config.rendezvous = "http://127.0.0.1:" + std::to_string(closed_port);
    config.device_id = "dev_1";
    config.token = "t";
    config.logger = [&](std::string_view line) { lines.emplace_back(line); };
    config.clock = clock;
    // The random part of the waits: alternately none and the most it may be.
    config.jitter = [&](std::chrono::nanoseconds bound) {
        bounds.push_back(bound);
        // The size is read after the push, so it is odd on the first call. Even values of `i` in
        // the loop below therefore get no jitter and odd ones get the bound less 1 ns.
        return bounds.size() % 2 ? std::chrono::nanoseconds(0) : bound - 1ns;
    };
    auto a = std::make_shared<agent::Agent>(config);
    StopSource stop(io.get_executor());
    // Stays empty while the loop runs, so it also tells whether `run` has returned.
    std::optional<Error> end;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> { end = co_await a->run(stop); }, asio::detached);

    // 1, 2, 4, 8, 16 and then 32 seconds for every further attempt, each with its jitter.
    const int delays[] = {1, 2, 4, 8, 16, 32, 32, 32};
    // One pass per failed attempt. For i = 1 the delay is 2 s and the bound 1 s, so the wait asked
    // for is 2,999,999,999 ns while the log line still says 2s.
    for (std::size_t i = 0; i < std::size(delays); ++i) {
        run_until(io, [&] { return clock->sleeping() == 1; });
        // Stops before `lines[i]` would be read out of range, and shows that an attempt logs
        // exactly one line.
        ASSERT_EQ(lines.size(), i + 1);
        EXPECT_TRUE(lines[i].starts_with("tunnel down: connect: ")) << lines[i];
        EXPECT_TRUE(lines[i].ends_with("(retry in " + std::to_string(delays[i]) + "s)")) << lines[i];
        std::chrono::nanoseconds delay = std::chrono::seconds(delays[i]);
        ASSERT_EQ(clock->requested.size(), i + 1);
        EXPECT_EQ(bounds[i], delay / 2);
        EXPECT_EQ(clock->requested[i], i % 2 ? delay + delay / 2 - 1ns : delay);
        // Short of the wait's end by a nanosecond, the agent has not tried again.
        clock->advance(clock->requested[i] - 1ns);
        io.restart();
        io.poll();
        EXPECT_EQ(lines.size(), i + 1);
        EXPECT_EQ(clock->sleeping(), 1u);
        clock->advance(1ns);
        // Waits for the old sleep to be over; otherwise the next pass could take it for the new
        // one.
        run_until(io, [&] { return clock->sleeping() == 0; });
    }
    EXPECT_FALSE(a->status().connected);
    EXPECT_TRUE(a->status().last_error.starts_with("connect: ")) << a->status().last_error;
    // Stopping during a wait ends the loop at once, with the context's end.
    run_until(io, [&] { return clock->sleeping() == 1; });
    // The ninth wait is cut short here with no advance of the clock.
    stop.stop();
    run_until(io, [&] { return end.has_value(); });
    EXPECT_EQ(end->text, "context canceled");
    // Eight lines from the loop and one from the ninth attempt; the stop itself logs nothing.
    EXPECT_EQ(lines.size(), std::size(delays) + 1);
}

} // namespace
} // namespace relay::testing

#include <cstdlib>


namespace relay::testing {
namespace {

// Sets environment variables for one test and puts the old values back.
class ScopedEnv {
public:
    // A null value unsets the variable. List each name once: the old values go back in listing
    // order, so a repeated name would end with the value of its first entry. The environment
    // belongs to the whole process, so no other thread should use it meanwhile.
    ScopedEnv(std::initializer_list<std::pair<const char*, const char*>> values) {
        for (auto [name, value] : values) {
            const char* old = std::getenv(name);
            // Copied at once, because the pointer from `getenv` may not survive the `setenv`
            // below.
            saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
            if (value) setenv(name, value, 1);
            else unsetenv(name);
        }
    }
    ~ScopedEnv() {
        for (auto& [name, value] : saved_) {
            // A variable that was unset before is removed again, not left as an empty string.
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
    // Changes NO_PROXY only, so HTTPS_PROXY is still set and the missing proxy comes from the
    // star. It is destroyed before `env`, so the values unwind in the right order.
    ScopedEnv star({{"NO_PROXY", "*"}});
    EXPECT_FALSE(agent::proxy_for(true, "relay.example", "443"));
}

} // namespace
} // namespace relay::testing
