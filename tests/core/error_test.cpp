#include "core/error.hpp"

#include <gtest/gtest.h>

namespace zerva::core {
namespace {

Result<int> parse_positive(int v) {
    if (v <= 0) return fail("not positive");
    return v;
}

Result<int> doubled(int v) {
    int x = TRY(parse_positive(v));
    return 2 * x;
}

TEST(Error, ChainReadsOuterToInner) {
    Error e = Error("connection refused").context("connect").context("store");
    EXPECT_EQ(e.text(), "store: connect: connection refused");
    EXPECT_EQ(e.message(), "store");
    ASSERT_NE(e.cause(), nullptr);
    EXPECT_EQ(e.cause()->message(), "connect");
}

TEST(Error, TryUnwrapsOrReturns) {
    EXPECT_EQ(doubled(4).value(), 8);
    EXPECT_EQ(doubled(-1).error().text(), "not positive");
}

// TRY of a named result copies out of it: the caller still holds its value (or error)
// afterwards. A moved-from string would read as empty here.
TEST(Error, TryLeavesNamedResultsWhole) {
    Result<std::string> good = std::string(100, 'v');
    Result<std::string> bad = fail(std::string(100, 'e'));
    auto size_of = [](const Result<std::string>& r) -> Result<size_t> { return TRY(r).size(); };
    auto size_of_mutable = [](Result<std::string>& r) -> Result<size_t> { return TRY(r).size(); };
    EXPECT_EQ(size_of(good).value(), 100u);
    EXPECT_EQ(size_of_mutable(good).value(), 100u);
    EXPECT_EQ(*good, std::string(100, 'v'));
    EXPECT_EQ(size_of_mutable(bad).error().text(), std::string(100, 'e'));
    EXPECT_EQ(bad.error().text(), std::string(100, 'e'));
    // A temporary is still moved, not copied.
    auto moved = []() -> Result<std::string> { return std::string(TRY(Result<std::string>("x"))); };
    EXPECT_EQ(moved().value(), "x");
}

} // namespace
} // namespace zerva::core
