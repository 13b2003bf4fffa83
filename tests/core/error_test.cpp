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

} // namespace
} // namespace zerva::core
