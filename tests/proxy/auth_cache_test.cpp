#include <gtest/gtest.h>

#include "proxy/auth.hpp"

namespace zerva::proxy {
namespace {

using Clock = AuthCache::Clock;
using std::chrono::seconds;

TEST(AuthCacheKey, IsAKeyedHashOfRepositoryAndCredential) {
    const auto k = auth_cache_key("gh/o/r", "Basic abc");
    EXPECT_EQ(k.size(), 64u);
    EXPECT_EQ(k.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(k, auth_cache_key("gh/o/r", "Basic abc"));
    EXPECT_NE(k, auth_cache_key("gh/o/r", "Basic abd"));
    EXPECT_NE(k, auth_cache_key("gh/o/r", ""));
    EXPECT_NE(k, auth_cache_key("gh/o/q", "Basic abc"));
    // The NUL separator keeps "a" + "bc" apart from "ab" + "c".
    EXPECT_NE(auth_cache_key("a", "bc"), auth_cache_key("ab", "c"));
}

TEST(AuthCache, FreshUntilTheTtlThenKnownUntilForgotten) {
    AuthCache cache(seconds(60));
    const auto t0 = Clock::now();
    EXPECT_FALSE(cache.is_fresh("k", t0));
    EXPECT_FALSE(cache.known_within("k", seconds(3600), t0));
    cache.record("k", t0);
    EXPECT_TRUE(cache.is_fresh("k", t0 + seconds(59)));
    // An expiry exactly equal to now is expired, and the entry goes.
    EXPECT_FALSE(cache.is_fresh("k", t0 + seconds(60)));
    EXPECT_EQ(cache.fresh_size(), 0u);
    EXPECT_TRUE(cache.known_within("k", seconds(3600), t0 + seconds(3599)));
    // A success exactly the grace old does not count.
    EXPECT_FALSE(cache.known_within("k", seconds(3600), t0 + seconds(3600)));
    // An instant later than now counts as age zero.
    EXPECT_TRUE(cache.known_within("k", seconds(1), t0 - seconds(5)));
    cache.forget("k");
    EXPECT_FALSE(cache.known_within("k", seconds(3600), t0 + seconds(1)));
    EXPECT_EQ(cache.known_size(), 0u);
}

TEST(AuthCache, SweepsOnlyPastTheThresholdAndOnlyWhatExpired) {
    AuthCache cache(seconds(60));
    const auto t0 = Clock::now();
    for (int i = 0; i < 100001; ++i) cache.record("k" + std::to_string(i), t0);
    EXPECT_EQ(cache.fresh_size(), 100001u);
    // None has expired: nothing is removed.
    cache.record("another", t0 + seconds(1));
    EXPECT_EQ(cache.fresh_size(), 100002u);
    EXPECT_EQ(cache.known_size(), 100002u);
    // Once they have expired (and a day has passed) the sweeps clear them.
    cache.record("late", t0 + seconds(86402));
    EXPECT_EQ(cache.fresh_size(), 1u);
    EXPECT_EQ(cache.known_size(), 1u);
}

} // namespace
} // namespace zerva::proxy
