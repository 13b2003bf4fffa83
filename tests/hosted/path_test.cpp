// The request target's rules: which paths are clean, which escapes are refused, the
// redirect's Location and how a query value is read.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hosted/path.hpp"

namespace zerva::hosted {
namespace {

// Runs each request-target function on tables of literal inputs and compares the result exactly,
// printing the input on a mismatch. Cleaning, unescaping, redirect escaping and query lookup are
// called apart from each other, so no table depends on another function's result. Refused input
// shows as nullopt where the function can refuse. A last table holds the signed decimal parser to
// its grammar and its 64-bit range.
TEST(RequestPath, Clean) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", "/"},
        {"/", "/"},
        {"//", "/"},
        {"api/v1", "/api/v1"},
        {"/../x", "/x"},
        {"/a//b", "/a/b"},
        {"/a/b/..", "/a"},
        {"/a/b/../", "/a/"},
        {"/a/./b/../", "/a/"},
        {"/a/b/", "/a/b/"},
        {"/..", "/"},
        {"/../", "/"},
        {"/./", "/"},
        {"//healthz", "/healthz"},
        {"/api//v1/w/ws/repos", "/api/v1/w/ws/repos"},
        {"/a/.../b", "/a/.../b"},
        {"/a/..b/.c", "/a/..b/.c"},
        {"/a/%2E%2E/b", "/a/%2E%2E/b"}, // escapes are not looked into
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(clean_request_path(in), want) << in;
}

TEST(RequestPath, Unescape) {
    using Opt = std::optional<std::string>;
    // A nullopt marks an escape that is cut short or has a non-hex digit. A plus stays a plus in a
    // path, and decoded bytes are not judged: %00 gives a NUL and %ff a byte that is not valid
    // UTF-8.
    const std::vector<std::pair<std::string, Opt>> path_cases = {
        {"/a%2fb", "/a/b"},      {"/a%2Fb", "/a/b"},  {"/a%2", std::nullopt},  {"/a%g1", std::nullopt},
        {"/a%", std::nullopt},   {"/a+b", "/a+b"},    {"%00", std::string(1, '\0')}, {"%C3%A9", "\xc3\xa9"},
        {"%ff", "\xff"},         {"%zz", std::nullopt}, {"", ""},
    };
    for (const auto& [in, want] : path_cases) EXPECT_EQ(unescape_path(in), want) << in;
    EXPECT_EQ(unescape_query_component("a+b%20c"), "a b c");
    // Decoding is one pass, so the plus that comes out of %2B is not turned into a space; only the
    // literal one is.
    EXPECT_EQ(unescape_query_component("%2B+"), "+ ");
    EXPECT_EQ(unescape_query_component("%2"), std::nullopt);
}

TEST(RequestPath, RedirectLocation) {
    EXPECT_EQ(escape_redirect_path("/a b/\xc3\xa9", ""), "/a%20b/%C3%A9");
    EXPECT_EQ(escape_redirect_path("/~user", ""), "/~user");
    // The query goes after the question mark as it came: %41 is neither decoded nor escaped again.
    EXPECT_EQ(escape_redirect_path("/git/", "x=%41"), "/git/?x=%41");
    EXPECT_EQ(escape_redirect_path("/$&+,-./:;=@_~AZaz09", ""), "/$&+,-./:;=@_~AZaz09");
    EXPECT_EQ(escape_redirect_path("/%?#\"'<>\\\x01\x7f", ""), "/%25%3F%23%22%27%3C%3E%5C%01%7F");
}

TEST(RequestPath, QueryValue) {
    // A pair whose key or value does not unescape is passed over, so a=%zz&a=3 gives 3. Keys are
    // compared after unescaping, and invalid UTF-8 in a value becomes U+FFFD.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"a=1&a=2", "1"},
        {"a;b=1&a=2", "2"},
        {"a=%zz&a=3", "3"},
        {"%zz=1&a=4", "4"},
        {"a", ""},
        {"a%3D=1", ""},
        {"b=1", ""},
        {"", ""},
        {"a=x+y%26z", "x y&z"},
        {"a=%ff", "\xef\xbf\xbd"},
        {"%61=5", "5"},
        {"a=1=2", "1=2"},
        {"&&a=6", "6"},
        {"a=&a=7", ""}, // an empty value is a value
    };
    for (const auto& [query, want] : cases) EXPECT_EQ(query_value(query, "a"), want) << query;
    EXPECT_EQ(query_value("service=git-receive-pack", "service"), "git-receive-pack");
}

TEST(ParseSignedDecimal, SignDigitsAndRange) {
    struct Case {
        std::string_view text;
        std::optional<std::int64_t> value;
    };
    // INT64_MIN has a magnitude one above INT64_MAX, so parsing the digits as a positive number
    // and then negating would wrongly refuse it.
    const Case cases[] = {
        {"0", 0},
        {"+007", 7},
        {"-12", -12},
        {"9223372036854775807", INT64_MAX},
        {"-9223372036854775808", INT64_MIN},
        {"9223372036854775808", std::nullopt},
        {"-9223372036854775809", std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"-", std::nullopt},
        {" 1", std::nullopt},
        {"1 ", std::nullopt},
        {"1.0", std::nullopt},
        {"0x1", std::nullopt},
        {"++1", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_signed_decimal(c.text), c.value) << c.text;
}

} // namespace
} // namespace zerva::hosted
