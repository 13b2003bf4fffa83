// The git-mirror tools' token: looked up at the first call only, and kept for the run.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "mcp/server.hpp"

namespace zerva::mcp {
namespace {

TEST(TokenSource, LooksUpOnceEvenWhenTheFirstResultIsEmpty) {
    std::atomic<int> lookups = 0;
    TokenSource source = once_token_source([&] {
        ++lookups;
        return std::string();
    });
    EXPECT_EQ(lookups, 0); // nothing happens before the first call
    EXPECT_EQ(source(), "");
    TokenSource copy = source; // a copy shares the one cell
    EXPECT_EQ(copy(), "");
    EXPECT_EQ(lookups, 1);
}

TEST(TokenSource, ConcurrentFirstCallersWaitForTheOneLookup) {
    std::atomic<int> lookups = 0;
    TokenSource source = once_token_source([&] {
        ++lookups;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return std::string("tok");
    });
    std::vector<std::thread> threads;
    std::atomic<int> right = 0;
    for (int i = 0; i < 4; ++i) threads.emplace_back([&] { right += source() == "tok"; });
    for (auto& t : threads) t.join();
    EXPECT_EQ(right, 4);
    EXPECT_EQ(lookups, 1);
}

} // namespace
} // namespace zerva::mcp
