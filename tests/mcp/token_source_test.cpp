// The git-mirror tools' token: looked up at the first call only, and kept for the run.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "client/github_token.hpp"
#include "mcp/server.hpp"

namespace zerva::mcp {
namespace {

// Checks the token's two rules: the lookup runs once, at the first call, and the token goes only
// to permitted URLs. The first two tests count lookups through a shared counter, alone and under
// concurrent callers. The last one needs only the URL text.
TEST(TokenSource, LooksUpOnceEvenWhenTheFirstResultIsEmpty) {
    std::atomic<int> lookups = 0;
    TokenSource source = once_token_source([&] {
        ++lookups;
        return std::string();
    });
    EXPECT_EQ(lookups, 0); // nothing happens before the first call
    // An empty token is a result like any other; treating it as "not looked up yet" would repeat
    // the lookup on the next call.
    EXPECT_EQ(source(), "");
    TokenSource copy = source; // a copy shares the one cell
    EXPECT_EQ(copy(), "");
    EXPECT_EQ(lookups, 1);
}

TEST(TokenSource, ConcurrentFirstCallersWaitForTheOneLookup) {
    std::atomic<int> lookups = 0;
    TokenSource source = once_token_source([&] {
        ++lookups;
        // Holds the first lookup open so that the other threads can arrive while it is still
        // running.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return std::string("tok");
    });
    std::vector<std::thread> threads;
    std::atomic<int> right = 0;
    // The comparison adds 1 or 0, and the atomic += keeps additions from different threads from
    // being lost.
    for (int i = 0; i < 4; ++i) threads.emplace_back([&] { right += source() == "tok"; });
    for (auto& t : threads) t.join();
    EXPECT_EQ(right, 4);
    EXPECT_EQ(lookups, 1);
}

TEST(TokenSource, TheTokenTravelsOverHttpsOrToLoopbackOnly) {
    struct Case {
        const char* url;
        bool sent;
    } cases[] = {
        {"https://proxy.example:7979/api/v1/x", true},
        {"https://10.0.0.2/api", true},
        {"http://127.0.0.1:7979/api", true},
        {"http://127.9.8.7/api", true},
        {"http://[::1]:7979/api", true},
        {"http://[::ffff:127.0.0.1]:7979/api", true},
        {"http://localhost:7979/api", true},
        {"http://LOCALHOST:7979/api", true},
        {"http://10.0.0.2:7979/api", false},
        {"http://proxy.example/api", false},
        {"http://localhost.example/api", false},
        {"http://127.1:7979/api", false},
        {"http://127.0.0.1.evil.example:7979/api", false},
        {"http://127.1.2.3.example/api", false},
        {"http://localhost./api", false},
        {"http://2130706433:7979/api", false},
        {"http://0x7f.0.0.1/api", false},
        {"http://0177.0.0.1/api", false},
        {"http://x@127.0.0.1/api", false},
        {"http://[::ffff:10.0.0.2]/api", false},
        {"http://[2001:db8::1]/api", false},
        {"ftp://127.0.0.1/api", false},
        {"not a url", false},
    };
    for (const Case& c : cases) EXPECT_EQ(client::token_may_go_to(c.url), c.sent) << c.url;
}

} // namespace
} // namespace zerva::mcp
