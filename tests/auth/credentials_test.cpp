// The credential of a request, roles, and the small text rules behind them.

#include <gtest/gtest.h>

#include "auth/auth.hpp"

namespace zerva::auth {
namespace {

core::http::Headers with_auth(std::vector<std::string> values) {
    core::http::Headers h;
    h.add("Accept", "*/*");
    for (auto& v : values) h.add("authorization", std::move(v));
    return h;
}

TEST(TokenFromHeaders, BearerAndBasicForms) {
    struct Case {
        std::string value;
        std::string want;
    };
    const Case cases[] = {
        {"Bearer abc", "abc"},
        {"Bearer    ", ""},
        {"Bearer \t tok \t", "tok"},
        {"Bearer tok\u00a0\u3000", "tok"},         // Unicode white space is trimmed too
        {"Bearer tok en", "tok en"},               // inner blanks stay
        {"Bearer tok\xff", "tok\uFFFD"},           // invalid UTF-8 becomes U+FFFD
        {"Bearer", ""},                            // too short for the scheme and a blank
        {"bearer tok", ""},                        // the scheme word's letter case counts
        {"BEARER tok", ""},
        {"Bearer\ttok", ""},
        {"Basic dXNlcjpwYXNz", "pass"},            // user:pass
        {"basic dXNlcjpwYXNz", "pass"},
        {"BASIC dXNlcjpwYXNz", "pass"},
        {"bAsIc dXNlcjpwYXNz", "pass"},
        {"Basic dXNl\r\ncjpwYXNz", "pass"},        // line breaks inside the base64 are dropped
        {"Basic dXNl cjpwYXNz", ""},               // a blank is not
        {"Basic dXNl\tcjpwYXNz", ""},
        {"Basic  dXNlcjpwYXNz", ""},               // nothing is trimmed
        {"Basic dXNlcjpwYXNzMQ", ""},              // the '=' fill left off
        {"Basic dXNlcjpwYXNzMQ==", "pass1"},
        {"Basic dXNlcjpwYXNzMR==", "pass1"},       // leftover bits in the last character are ignored
        {"Basic dXNlcjpwYXNzMQ=", ""},
        {"Basic =XNlcjpwYXNz", ""},
        {"Basic dXNlcjpwYTpzcw==", "pa:ss"},       // user:pa:ss, everything after the first colon
        {"Basic OnBhc3M=", "pass"},                // :pass, an empty user name
        {"Basic bm9jb2xvbg==", ""},                // nocolon
        {"Basic dXNlcjo=", ""},                    // user:, an empty password
        {"Basic dXNlcjogcGFzcyA=", " pass "},      // user: pass , blanks kept
        {"Basic dTr/", "\uFFFD"},                  // u:\xff
        {"Basic ", ""},
        {"Basic", ""},
        {"Basi", ""},
        {"Digest abc", ""},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(token_from_headers(with_auth({c.value})), c.want) << c.value;
}

TEST(TokenFromHeaders, OnlyTheFirstAuthorizationHeaderCounts) {
    EXPECT_EQ(token_from_headers(with_auth({"Bearer first", "Bearer second"})), "first");
    EXPECT_EQ(token_from_headers(with_auth({"Digest x", "Bearer second"})), "");
    EXPECT_EQ(token_from_headers(with_auth({})), "");
    core::http::Headers cookie;
    cookie.add("Cookie", "token=abc");
    cookie.add("X-Authorization", "Bearer abc");
    EXPECT_EQ(token_from_headers(cookie), "");
}

TEST(Roles, ParseAndText) {
    struct Case {
        std::string text;
        Role want;
    };
    const Case cases[] = {
        {"member", Role::Member}, {"admin", Role::Admin},     {"owner", Role::Owner},
        {" ADMIN\t", Role::Admin}, {"Owner\n", Role::Owner},   {"\u00a0member\u2003", Role::Member},
        {"", Role::None},          {"administrator", Role::None}, {"admins", Role::None},
        {"guest", Role::None},     {"ad min", Role::None},    {"\u0430dmin", Role::None}, // Cyrillic a
    };
    for (const auto& c : cases) EXPECT_EQ(parse_role(c.text), c.want) << c.text;
    EXPECT_EQ(role_text(Role::None), "");
    EXPECT_EQ(role_text(Role::Member), "member");
    EXPECT_EQ(role_text(Role::Admin), "admin");
    EXPECT_EQ(role_text(Role::Owner), "owner");
    EXPECT_LT(Role::None, Role::Member);
    EXPECT_LT(Role::Admin, Role::Owner);
    EXPECT_EQ(scope_role(TokenScope::Read), Role::Member);
    EXPECT_EQ(scope_role(TokenScope::Write), Role::Admin);
}

TEST(ConstantTimeEqual, ComparesWholeStrings) {
    EXPECT_TRUE(constant_time_equal("abc", "abc"));
    EXPECT_FALSE(constant_time_equal("abc", "abd"));
    EXPECT_FALSE(constant_time_equal("abc", "abcd"));
    EXPECT_TRUE(constant_time_equal("", ""));
    EXPECT_FALSE(constant_time_equal(std::string("a\0b", 3), std::string("a\0c", 3)));
}

} // namespace
} // namespace zerva::auth
