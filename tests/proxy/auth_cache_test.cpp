#include <gtest/gtest.h>

#include "proxy/auth.hpp"

namespace zerva::proxy {
namespace {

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
    const auto t0 = AuthCache::TimePoint{} + std::chrono::hours(24);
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

TEST(AuthCache, HoldsAtMostItsCapacityAndLetsTheLeastRecentlyApprovedGoFirst) {
    AuthCache cache(seconds(60), 3);
    const auto t0 = AuthCache::TimePoint{} + std::chrono::hours(24);
    auto known = [&](const std::string& key) { return cache.known_within(key, seconds(3600), t0 + seconds(10)); };
    cache.record("a", t0);
    cache.record("b", t0 + seconds(1));
    cache.record("c", t0 + seconds(2));
    // A new approval of "a" makes it the most recent, so "b" is now the oldest.
    cache.record("a", t0 + seconds(3));
    cache.record("d", t0 + seconds(4));
    EXPECT_EQ(cache.known_size(), 3u);
    EXPECT_FALSE(known("b"));
    EXPECT_FALSE(cache.is_fresh("b", t0 + seconds(5)));
    EXPECT_TRUE(known("a") && known("c") && known("d"));
    // An expired or forgotten key still holds or frees its place as it should.
    EXPECT_FALSE(cache.is_fresh("c", t0 + seconds(62)));
    EXPECT_EQ(cache.fresh_size(), 2u);
    cache.forget("a");
    cache.record("e", t0 + seconds(6));
    EXPECT_EQ(cache.known_size(), 3u);
    EXPECT_TRUE(known("c") && known("d") && known("e"));
    cache.record("f", t0 + seconds(7));
    EXPECT_FALSE(known("c"));
    EXPECT_EQ(cache.fresh_size(), 3u);
    EXPECT_TRUE(cache.is_fresh("f", t0 + seconds(8)));
}

TEST(AuthCache, ADefaultCacheStopsGrowingAtItsCapacity) {
    AuthCache cache(seconds(60));
    const auto t0 = AuthCache::TimePoint{} + std::chrono::hours(24);
    const std::size_t cap = AuthCache::kDefaultCapacity;
    // All still valid, as distinct credentials for a public repository would be.
    for (std::size_t i = 0; i < cap + 5; ++i) cache.record("k" + std::to_string(i), t0);
    EXPECT_EQ(cache.known_size(), cap);
    EXPECT_EQ(cache.fresh_size(), cap);
    for (int i = 0; i < 5; ++i) EXPECT_FALSE(cache.known_within("k" + std::to_string(i), seconds(3600), t0));
    EXPECT_TRUE(cache.is_fresh("k5", t0));
    EXPECT_TRUE(cache.is_fresh("k" + std::to_string(cap + 4), t0));
}

} // namespace
} // namespace zerva::proxy
