// Who a write is recorded as (the x-zerva-author header against the caller that signed
// in), the text rules for names taken from headers, and the redirect answer.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "core/utf8.hpp"
#include "hosted/answers.hpp"
#include "hosted/author.hpp"

namespace zerva::hosted {
namespace {

using auth::Principal;
using auth::Role;
using namespace std::string_literals;

const std::string kFffd = "\xEF\xBF\xBD";

std::string repeat(std::string_view piece, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += piece;
    return out;
}

Principal shared_token() {
    Principal p;
    p.id = "zerva";
    p.name = "zerva";
    p.server_token = true;
    p.role = Role::Owner;
    return p;
}

Principal pelm_key(std::string id = "u-ann", std::string name = "Ann") {
    Principal p;
    p.id = std::move(id);
    p.name = std::move(name);
    p.email = "ann@example.com";
    p.role = Role::Admin;
    return p;
}

Principal agent_token(std::string token_name = "ci-bot") {
    Principal p;
    p.id = "u1";
    p.name = "Ada";
    p.agent_token = auth::AgentTokenInfo{std::move(token_name), "team", 7, auth::TokenScope::Write};
    p.role = Role::Admin;
    return p;
}

TEST(HostedAuthor, TheAuthorOfAWrite) {
    struct Case {
        std::string what;
        std::optional<std::string> header; // none: no header at all
        std::optional<Principal> caller;
        std::string id, name;
    };
    // A 300-byte name: one ASCII letter and 2-byte characters, so that every limit
    // falls inside a character unless the cut backs off to a boundary.
    const std::string long_name = "x" + repeat("\xC3\xA9", 150) + "!"; // 302 bytes
    const std::string cases_long_id = "x" + repeat("\xC3\xA9", 127);   // 255 bytes: 256 would split one
    const std::string long_caller(300, 'a');

    const std::vector<Case> cases = {
        // A local server's caller is whoever the header names.
        {"shared, no header", std::nullopt, shared_token(), "zerva", "zerva"},
        {"shared, blanks and tabs", " \t \t", shared_token(), "zerva", "zerva"},
        {"shared, Unicode white space only", "\xE3\x80\x80\xC2\xA0 ", shared_token(), "zerva", "zerva"},
        {"shared, id only", "alice", shared_token(), "alice", "alice"},
        {"shared, empty name", "alice;", shared_token(), "alice", "alice"},
        {"shared, blank name", "alice; ", shared_token(), "alice", "alice"},
        {"shared, name only", ";Alice", shared_token(), "Alice", "Alice"},
        {"shared, both, padded", "\t bot-1 ;  Builder \xE2\x80\x83", shared_token(), "bot-1", "Builder"},
        {"shared, split at the first semicolon", "a; b;c", shared_token(), "a", "b;c"},
        {"shared, long id cut at a character", long_name, shared_token(), cases_long_id, cases_long_id},
        {"shared, NULs removed", "al\0ice; Bo\0b\0"s, shared_token(), "alice", "Bob"},
        {"shared, each invalid run one U+FFFD", "a\xFF\xFE\xFD" "b;c\x80" "d\xE2\x82" "e", shared_token(),
         "a" + kFffd + "b", "c" + kFffd + "d" + kFffd + "e"},
        {"shared, trimming stops at an invalid byte", " \xFF alice ", shared_token(), kFffd + " alice",
         kFffd + " alice"},
        {"no caller", "bob", std::nullopt, "bob", "bob"},
        {"caller without an id", "bob; Bobby", pelm_key("", "Nobody"), "bob", "Bobby"},
        {"caller without an id, no header", std::nullopt, pelm_key("", "Nobody"), "zerva", "zerva"},

        // A Pelm key holder is recorded as itself; the header names the agent acting for it.
        {"pelm, id and name", "bot-1; Builder", pelm_key(), "u-ann", "Builder via Ann"},
        {"pelm, id only", "bot-1", pelm_key(), "u-ann", "bot-1 via Ann"},
        {"pelm, no header", std::nullopt, pelm_key(), "u-ann", "Ann"},
        {"pelm, white space only", " \t", pelm_key(), "u-ann", "Ann"},
        // 256 - len(" via Ann") = 248 bytes for the name: "x" and 123 characters (247).
        {"pelm, long name cut to fit the suffix", ";" + long_name, pelm_key(), "u-ann",
         "x" + repeat("\xC3\xA9", 123) + " via Ann"},
        // The caller's name alone fills the limit: nothing of the header's name is left.
        {"pelm, long caller name", "bot; B", pelm_key("u-ann", long_caller), "u-ann", " via " + std::string(251, 'a')},
        {"pelm, long caller name, no header", std::nullopt, pelm_key("u-ann", long_caller), "u-ann",
         std::string(256, 'a')},

        // An agent token is named by its own name, whatever the header says.
        {"agent, header ignored", "bot-1; Builder", agent_token(), "u1", "ci-bot via Ada"},
        {"agent, no header", std::nullopt, agent_token(), "u1", "ci-bot via Ada"},
        {"agent, NUL in the token name", std::nullopt, agent_token("c\0i"s), "u1", "ci via Ada"},
    };
    for (const auto& c : cases) {
        core::http::Headers headers;
        if (c.header) headers.add("X-Zerva-Author", *c.header);
        auto author = request_author(headers, c.caller);
        EXPECT_EQ(author.id, c.id) << c.what;
        EXPECT_EQ(author.name, c.name) << c.what;
        EXPECT_LE(author.name.size(), 256u) << c.what;
    }
}

TEST(HostedAuthor, HeaderTextAndCleanAuthorText) {
    EXPECT_EQ(core::trim_white_space("\t\xE2\x80\x83 x y \xE3\x80\x80\r\n"), "x y");
    EXPECT_EQ(core::trim_white_space("\xC2\x85" "a" "\xC2\xA0"), "a");              // U+0085 and U+00A0
    EXPECT_EQ(core::trim_white_space(" \x85 a"), "\x85 a");                          // a lone 0x85 byte is no character
    EXPECT_EQ(core::trim_white_space("a \xE2\x80"), "a \xE2\x80");                   // a cut-off character stops trimming
    EXPECT_EQ(core::trim_white_space("\xE2\x80\x8B" "a"), "\xE2\x80\x8B" "a");       // U+200B is not white space
    EXPECT_EQ(core::trim_white_space(" \t "), "");

    EXPECT_EQ(clean_author_text("a\xE2\x82\xAC" "b", 3), "a");            // never half a character
    EXPECT_EQ(clean_author_text("a\xE2\x82\xAC" "b", 4), "a\xE2\x82\xAC");
    EXPECT_EQ(clean_author_text("\0\0abc"s, 2), "ab");     // NULs go before the cut
    EXPECT_EQ(clean_author_text("abc", 0), "");
    EXPECT_EQ(clean_author_text("abc", -5), "");
    EXPECT_EQ(clean_author_text("abc", 256), "abc");
}

TEST(HostedRedirect, Answers) {
    struct Case {
        std::string method, target;
        bool location;
        std::string content_type, body;
    };
    const std::string odd = "/a?x=1&y='<\">";
    const std::vector<Case> cases = {
        {"GET", odd, true, "text/html; charset=utf-8",
         "<a href=\"/a?x=1&amp;y=&#39;&lt;&#34;&gt;\">Temporary Redirect</a>.\n\n"},
        {"HEAD", odd, true, "text/html; charset=utf-8", ""},
        {"POST", odd, true, "", ""},
        {"DELETE", "/api/v1/w/ws/repos", true, "", ""},
        {"GET", "/a\tb", true, "text/html; charset=utf-8", "<a href=\"/a\tb\">Temporary Redirect</a>.\n\n"},
        // A control byte would split the header: no location then.
        {"GET", "/a\r\nSet-Cookie: x=1", false, "text/html; charset=utf-8",
         "<a href=\"/a\r\nSet-Cookie: x=1\">Temporary Redirect</a>.\n\n"},
        {"POST", "/a\x7f", false, "", ""},
        {"POST", "/a\0b"s, false, "", ""},
    };
    for (const auto& c : cases) {
        auto r = redirect_response(c.method, c.target);
        std::string what = c.method + " " + c.target;
        EXPECT_EQ(r.status, 307u) << what;
        EXPECT_EQ(r.headers.contains("location"), c.location) << what;
        if (c.location) {
            EXPECT_EQ(r.headers.get("location"), c.target) << what;
        }
        EXPECT_EQ(r.headers.get("content-type"), c.content_type) << what;
        EXPECT_EQ(r.headers.size(), (c.location ? 1u : 0u) + (c.content_type.empty() ? 0u : 1u)) << what;
        EXPECT_EQ(r.body, c.body) << what;
        EXPECT_FALSE(r.stream) << what;
    }
}

} // namespace
} // namespace zerva::hosted
