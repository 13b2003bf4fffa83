/*
 * Pins down the URL parser, the escaper with its inverse, and the IP address parser by their
 * results and error texts. The two long lists of inputs run through one loop each, while finer
 * distinctions, such as an empty password against none, have assertions of their own. Error texts
 * are compared whole, so a change of wording in the parsers fails here as surely as a change of
 * rule.
 */
#include "store/pg/urlparse.hpp"

#include <gtest/gtest.h>

namespace zerva::store {
namespace {

// A row with an error needs only its first two fields: the loop goes on to the next row before it
// would compare the others, which stay empty by default.
struct UrlCase {
    std::string input;
    std::string error; // empty: parses
    std::string host = "";
    std::string path = "";
    // Filled where escaping the decoded path again would not give back the input: "/a%2Fb" decodes
    // to "/a/b", which escapes to itself, so the original is kept. "/a%20b" decodes to "/a b" and
    // escapes back to the same text, so this stays empty.
    std::string raw_path = "";
};

TEST(ParseUrl, HostsPortsPathsAndErrors) {
    // The scheme changes the port rule: "a:1:2" is accepted for postgres, while "h1:80:81" under x
    // is refused. In a host, an escaped ASCII byte such as %41 is an error but %C3%A9 is decoded;
    // a zone after %25 is decoded too.
    const UrlCase cases[] = {
        {"postgres://h1:5432,h2:5433/db", "", "h1:5432,h2:5433", "/db"},
        {"x://h1:80:81/", R"(invalid port ":80:81" after host)"},
        {"postgres://a:1:2/db", "", "a:1:2", "/db"},
        {"postgres://h1:5433,h2/db", "", "h1:5433,h2", "/db"},
        {"postgres://h1:x,h2/db", R"(invalid port ":x" after host)"},
        {"postgres://[::1]:5432/db", "", "[::1]:5432", "/db"},
        {"postgres://[::1]x/db", R"(invalid port "x" after host)"},
        {"postgres://[127.0.0.1]/db", "invalid IP-literal"},
        {"postgres://[::ffff:127.0.0.1]/db", "", "[::ffff:127.0.0.1]", "/db"},
        {"postgres://[fe80::1%25eth0]/db", "", "[fe80::1%eth0]", "/db"},
        {"postgres://a[b]/db", "invalid IP-literal"},
        {"postgres://[::1/db", "missing ']' in host"},
        {"postgres://[zz]/db", R"(invalid host: ParseAddr("zz"): unable to parse IP)"},
        {"postgres://h%41/", R"(invalid URL escape "%41")"},
        {"postgres://h%C3%A9/", "", "h\xC3\xA9", "/"},
        {"postgres://h%zz/", R"(invalid URL escape "%zz")"},
        {"postgres://h/db%", R"(invalid URL escape "%")"},
        {"postgres://h/a%2Fb", "", "h", "/a/b", "/a%2Fb"},
        {"postgres://h/a%20b", "", "h", "/a b", ""},
        {"postgres://h{/db", R"(invalid character "{" in host name)"},
        {"postgres://u{:p@h/db", "net/url: invalid userinfo"},
        {"postgres://h/d\tb", "net/url: invalid control character in URL"},
        {"postgres:/h/db", "not a scheme://authority URL"},
        {"plain text", "not a scheme://authority URL"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        auto u = parse_url(c.input);
        if (!c.error.empty()) {
            // An ASSERT leaves the whole test, so error() is never read from a success, and the
            // rows after a failed one do not run.
            ASSERT_FALSE(u);
            EXPECT_EQ(u.error(), c.error);
            continue;
        }
        ASSERT_TRUE(u) << u.error();
        EXPECT_EQ(u->host, c.host);
        EXPECT_EQ(u->path, c.path);
        EXPECT_EQ(u->raw_path, c.raw_path);
    }
}

TEST(ParseUrl, UserinfoQueryAndFragment) {
    // One input covers several rules: the scheme is lowered, %65 becomes "e", and %40 yields an
    // "@" inside the password without ending the userinfo. The query starts after the first "?",
    // so the second one belongs to it.
    auto u = parse_url("POSTGRES://us%65r:p%40ss@h/db?a?#frag\tment");
    ASSERT_TRUE(u) << u.error();
    EXPECT_EQ(u->scheme, "postgres");
    ASSERT_TRUE(u->user);
    EXPECT_EQ(u->user->username, "user");
    EXPECT_EQ(u->user->password, "p@ss");
    EXPECT_EQ(u->raw_query, "a?");
    EXPECT_FALSE(u->force_query);
    EXPECT_EQ(u->fragment, "frag\tment"); // the fragment is not tested for control bytes
    EXPECT_EQ(u->raw_fragment, "frag\tment");

    // A bare "?" leaves raw_query as empty as no query at all; force_query is what tells the two
    // apart.
    auto forced = parse_url("postgres://h/db?");
    ASSERT_TRUE(forced);
    EXPECT_TRUE(forced->force_query);
    EXPECT_EQ(forced->raw_query, "");

    // The colon decides whether there is a password: "alice" has none, "alice:" has an empty one.
    // Comparing with "" passes only for the second.
    auto no_colon = parse_url("postgres://alice@h/db");
    ASSERT_TRUE(no_colon && no_colon->user);
    EXPECT_FALSE(no_colon->user->password);
    auto empty_pw = parse_url("postgres://alice:@h/db");
    ASSERT_TRUE(empty_pw && empty_pw->user);
    EXPECT_EQ(empty_pw->user->password, "");
}

// The same text escapes differently by mode: Path keeps "/" but escapes "?", Userinfo escapes
// both, and Fragment keeps "?".
TEST(EscapeUrl, Modes) {
    EXPECT_EQ(escape_url("a b/c?d", EscapeMode::Path), "a%20b/c%3Fd");
    EXPECT_EQ(escape_url("a b/c?d", EscapeMode::Userinfo), "a%20b%2Fc%3Fd");
    EXPECT_EQ(escape_url("[::1]:5,x", EscapeMode::Host), "[::1]:5,x");
    EXPECT_EQ(escape_url("a#b?c", EscapeMode::Fragment), "a%23b?c");
    // Escaping works on bytes, so one two-byte UTF-8 character becomes two escapes.
    EXPECT_EQ(escape_url("\xC3\xA9", EscapeMode::Path), "%C3%A9");
}

TEST(UnescapeUrl, ZoneAndHostRules) {
    EXPECT_EQ(unescape_url("a%2Fb", EscapeMode::Path).value(), "a/b");
    EXPECT_EQ(unescape_url("a+b", EscapeMode::Path).value(), "a+b");
    EXPECT_EQ(unescape_url("%25eth%20", EscapeMode::Zone).value(), "%eth ");
    // Zone accepts %25 and %20 but refuses %2F, which Path turns into a slash. The error quotes
    // the refused escape, not the whole input.
    EXPECT_EQ(unescape_url("%25a%2F", EscapeMode::Zone).error(), R"(invalid URL escape "%2F")");
    EXPECT_EQ(unescape_url("ab%4", EscapeMode::Userinfo).error(), R"(invalid URL escape "%4")");
}

TEST(ParseIpAddr, Errors) {
    // Where a text ends in "at", it quotes the input left at the point of failure: "1.2.x.4" stops
    // at "x.4", while "12345::" fails in its first group and is quoted whole.
    const std::pair<std::string, std::string> cases[] = {
        {"1.2.3", R"(ParseAddr("1.2.3"): IPv4 address too short)"},
        {"01.2.3.4", R"(ParseAddr("01.2.3.4"): IPv4 field has octet with leading zero)"},
        {"1.2.3.4.", R"(ParseAddr("1.2.3.4."): IPv4 field must have at least one digit (at "."))"},
        {"1.2.3.4.5", R"(ParseAddr("1.2.3.4.5"): IPv4 address too long)"},
        {"1.2.3.256", R"(ParseAddr("1.2.3.256"): IPv4 field has value >255)"},
        {"1.2.x.4", R"(ParseAddr("1.2.x.4"): unexpected character (at "x.4"))"},
        {"fe80::1%", R"(ParseAddr("fe80::1%"): zone must be a non-empty string)"},
        {"1::2::3", R"(ParseAddr("1::2::3"): multiple :: in address (at ":3"))"},
        {"12345::", R"(ParseAddr("12345::"): each group must have 4 or less digits (at "12345::"))"},
        {"1:2", R"(ParseAddr("1:2"): address string too short)"},
        {"1:2:3:4:5:6:7:8::", R"(ParseAddr("1:2:3:4:5:6:7:8::"): the :: must expand to at least one field of zeros)"},
        {"1:2:", R"(ParseAddr("1:2:"): colon must be followed by more characters (at ":"))"},
        {"1:2.3.4.5", R"(ParseAddr("1:2.3.4.5"): embedded IPv4 address must replace the final 2 fields of the address (at "2.3.4.5"))"},
        {"%eth0", R"(ParseAddr("%eth0"): missing IPv6 address)"},
        {"host", R"(ParseAddr("host"): unable to parse IP)"},
    };
    for (const auto& [in, want] : cases) {
        SCOPED_TRACE(in);
        auto a = parse_ip_addr(in);
        ASSERT_FALSE(a);
        EXPECT_EQ(a.error(), want);
    }
    // An IPv4 address embedded in IPv6 stays an IPv6 address; its four octets fill the last bytes,
    // 12 to 15.
    auto v6 = parse_ip_addr("::ffff:1.2.3.4");
    ASSERT_TRUE(v6);
    EXPECT_FALSE(v6->is_v4);
    EXPECT_EQ(v6->bytes[12], 1);
    EXPECT_EQ(v6->bytes[15], 4);
    EXPECT_TRUE(parse_ip_addr("10.0.0.1").value().is_v4);
    EXPECT_EQ(parse_ip_addr("fe80::1%eth0").value().zone, "eth0");
    EXPECT_TRUE(parse_ip_addr("::").has_value());
}

} // namespace
} // namespace zerva::store
