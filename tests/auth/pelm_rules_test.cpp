// The --pelm origin rules and the reader of pelm-web's sign-in answers.

#include <gtest/gtest.h>

#include "auth/pelm.hpp"
#include "auth/pelm_json.hpp"
#include "core/quote.hpp"
#include "tests/support/deep_json.hpp"
#include "tests/support/json_positions.hpp"

namespace zerva::auth {
namespace {

TEST(PelmOrigin, AcceptedAndNormalised) {
    const std::pair<std::string, std::string> cases[] = {
        {"https://pelm.dev", "https://pelm.dev"},
        {"https://pelm.dev/", "https://pelm.dev"},
        {"https://pelm.dev//", "https://pelm.dev"},
        {"https://pelm.dev?", "https://pelm.dev"},
        {"https://pelm.dev/?", "https://pelm.dev"},
        {"https://pelm.dev#part", "https://pelm.dev"},
        {"https://pelm.dev/#part/x?y", "https://pelm.dev"},
        {"HTTPS://Pelm.Dev:8443", "https://Pelm.Dev:8443"},
        {"https://pelm.dev:", "https://pelm.dev:"},
        {"https://[]", "https://[]"},
        {"https://:443", "https://:443"},
        {"http://localhost:3000", "http://localhost:3000"},
        {"http://127.0.0.2", "http://127.0.0.2"},
        {"http://[::1]:8080/", "http://[::1]:8080"},
        {"http://[::ffff:127.0.0.1]", "http://[::ffff:127.0.0.1]"},
        {"Http://127.255.255.255:1", "http://127.255.255.255:1"},
    };
    for (const auto& [in, want] : cases) {
        auto r = validate_pelm_origin(in);
        ASSERT_TRUE(r) << in << ": " << r.error().text();
        EXPECT_EQ(*r, want) << in;
    }
}

TEST(PelmOrigin, Refusals) {
    for (std::string bad : {"https://pelm.dev/api", "https://pelm.dev/api/", "https://pelm.dev?x=1", "pelm.dev",
                            "https:pelm.dev", "https://user@pelm.dev", "https://u:p@pelm.dev", "https://pelm.dev:80a",
                            "://pelm.dev", "1https://pelm.dev", "ht_tp://pelm.dev", "https://", "https:///",
                            "https://[::1", "https://[::1]x", "https://pel m.dev", "https://pelm.dev\"", ""}) {
        auto r = validate_pelm_origin(bad);
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error().text(), "auth: --pelm " + core::quote_text(bad) + " is not an origin like https://pelm.dev")
            << bad;
    }
    for (std::string plain : {"http://pelm.dev", "http://LOCALHOST", "http://localhost.example", "ftp://pelm.dev",
                              "http://127.0.0.01", "http://128.0.0.1", "http://[::2]", "http://[::ffff:10.0.0.1]",
                              "ws://localhost"}) {
        auto r = validate_pelm_origin(plain);
        ASSERT_FALSE(r) << plain;
        EXPECT_EQ(r.error().text(), "auth: --pelm " + core::quote_text(plain) + " must be https (http only on this computer)")
            << plain;
    }
}

TEST(PelmOrigin, TheCheckerRefusesWhatTheRulesRefuse) {
    auto r = PelmKeyChecker::create("http://pelm.dev");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "auth: --pelm \"http://pelm.dev\" must be https (http only on this computer)");
    auto ok = PelmKeyChecker::create("https://Pelm.Dev/");
    ASSERT_TRUE(ok) << ok.error().text();
    EXPECT_EQ((*ok)->origin(), "https://Pelm.Dev");
}

// A body cut short is "unexpected EOF", without a place.
TEST(PelmRecords, NamesTheSharedPlaces) {
    zerva::testing::expect_json_positions(R"({"zz":)", "}", false,
                                          [](std::string_view text) -> std::optional<std::string> {
                                              auto p = read_pelm_profile(text);
                                              if (p) return std::nullopt;
                                              return p.error();
                                          });
}

TEST(PelmRecords, Profiles) {
    struct Case {
        std::string body;
        std::optional<std::string> id, email, full_name, display_name;
    };
    const Case cases[] = {
        {R"({"id":"u1"})", "u1", {}, {}, {}},
        {R"( {"email":null,"x":{"deep":[1,2.5e-3,{"a":null}],"t":true},"id":"u1","full_name":"A"} )", "u1", {}, "A", {}},
        {R"(["u1","e@x",null,"D"])", "u1", "e@x", {}, "D"},
        {R"({"ID":"u1","Id":"u2"})", {}, {}, {}, {}},
        {R"({"id":"\u00e9\ud83d\ude00\n"})", "\u00e9\U0001F600\n", {}, {}, {}},
        {R"({"id":"a\ud800b"})", "a\uFFFDb", {}, {}, {}},
        {R"({"id":"\ud800\u0041"})", "\uFFFDA", {}, {}, {}},
        {"{\"id\":\"a\xff\"}", "a\uFFFD", {}, {}, {}},
        {R"({"id":"u1"} and then anything)", "u1", {}, {}, {}},
        {R"({"id":"u1"}{"id":"u2"})", "u1", {}, {}, {}},
        {R"({})", {}, {}, {}, {}},
    };
    for (const auto& c : cases) {
        auto p = read_pelm_profile(c.body);
        ASSERT_TRUE(p) << c.body << ": " << p.error();
        EXPECT_EQ(p->id, c.id) << c.body;
        EXPECT_EQ(p->email, c.email) << c.body;
        EXPECT_EQ(p->full_name, c.full_name) << c.body;
        EXPECT_EQ(p->display_name, c.display_name) << c.body;
    }
}

TEST(PelmRecords, UnreadableAnswers) {
    struct Case {
        std::string body, want;
    };
    const Case cases[] = {
        {"", "EOF"},
        {" \t\r\n", "EOF"},
        {R"({"id":"u1")", "unexpected EOF"},
        {R"({"id":"u1)", "unexpected EOF"},
        {R"({"id":tru)", "unexpected EOF"},
        {R"({"x":[1,2)", "unexpected EOF"},
        {R"({"id":5})", "invalid type: number `5`, expected a string at line 1 column 7"},
        {"{\n  \"id\": true}", "invalid type: boolean `true`, expected a string at line 2 column 9"},
        {R"({"id":{"a":1}})", "invalid type: map, expected a string at line 1 column 7"},
        {R"({"id":"a","id":"b"})", "duplicate field `id` at line 1 column 11"},
        {R"("u1")", "invalid type: string \"u1\", expected struct Profile at line 1 column 1"},
        {"null", "invalid type: null, expected struct Profile at line 1 column 1"},
        {"42", "invalid type: number `42`, expected struct Profile at line 1 column 1"},
        {R"(["u1"])", "invalid length 1, expected struct Profile with 4 elements at line 1 column 1"},
        {R"(["u1",null,null,null,"x"])", "invalid length 5, expected struct Profile with 4 elements at line 1 column 1"},
        {R"({"id":"x",})", "key must be a string at line 1 column 11"},
        {R"({"id" "x"})", "expected `:` at line 1 column 7"},
        {R"({"x":[1 2]})", "expected `,` or `]` at line 1 column 9"},
        {R"({"x":01})", "expected `,` or `}` at line 1 column 7"},
        {R"({"x":nul})", "expected value at line 1 column 9"},
        {"{\"id\":\"a\tb\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 9"},
        {R"({"id":"\q"})", "invalid escape at line 1 column 9"},
        {R"({"id":"\u12g4"})", "invalid escape at line 1 column 12"},
        {R"({"id":"\u1g)", "invalid escape at line 1 column 11"},
        {R"({"id":"\u12)", "unexpected EOF"},
        {R"({"id":"\ud800\u12g4"})", "invalid escape at line 1 column 18"},
    };
    for (const auto& c : cases) {
        auto p = read_pelm_profile(c.body);
        ASSERT_FALSE(p) << c.body;
        EXPECT_EQ(p.error(), c.want) << c.body;
    }
    // A long value is named by its beginning only.
    auto long_text = read_pelm_profile("\"" + std::string(1 << 20, 'x') + "\"");
    ASSERT_FALSE(long_text);
    EXPECT_EQ(long_text.error(),
              "invalid type: string \"" + std::string(64, 'x') + "...\", expected struct Profile at line 1 column 1");
    auto long_id = read_pelm_profile("{\"id\":" + std::string(1 << 20, '7') + "}");
    ASSERT_FALSE(long_id);
    EXPECT_EQ(long_id.error(), "invalid type: number `" + std::string(64, '7') + "...`, expected a string at line 1 column 7");
    // Nesting deep enough to exhaust a stack is refused, not followed.
    std::string deep = "{\"x\":" + std::string(100000, '[');
    auto p = read_pelm_profile(deep);
    ASSERT_FALSE(p);
    EXPECT_TRUE(p.error().starts_with("recursion limit exceeded at line 1 column ")) << p.error();
}

// A million levels are refused at the depth limit, or by their kind where a record
// wants something else, by every reader of the sign-in answers.
TEST(PelmRecords, AMillionLevelsAreRefused) {
    const zerva::testing::DeepJson deep;
    auto too_deep = [](int column) { return "recursion limit exceeded at line 1 column " + std::to_string(column); };
    auto not_text = [](int column) { return "invalid type: sequence, expected a string at line 1 column " + std::to_string(column); };
    const std::string not_list = "invalid type: map, expected a sequence at line 1 column 1";
    struct Case {
        std::string body, profile, list, why, array;
    };
    const Case cases[] = {
        {deep.brackets, not_text(2), not_text(4), not_text(2), not_text(3)},
        {deep.closed_brackets, not_text(2), not_text(4), not_text(2), not_text(3)},
        {deep.braces, too_deep(646), too_deep(646), too_deep(646), not_list},
        {deep.closed_braces, too_deep(646), too_deep(646), too_deep(646), not_list},
        {R"({"workspaces":)" + deep.brackets, too_deep(143), not_text(17), too_deep(143), not_list},
        {R"({"projects":)" + deep.braces, too_deep(653), too_deep(653), too_deep(653), not_list},
        {R"({"workspaces":[{"id":)" + deep.brackets, too_deep(148), not_text(22), too_deep(148), not_list},
    };
    for (const Case& c : cases) {
        const std::string what = c.body.substr(0, 24);
        EXPECT_EQ(read_pelm_profile(c.body).error(), c.profile) << what;
        EXPECT_EQ(read_pelm_workspace_list(c.body).error(), c.list) << what;
        EXPECT_EQ(read_pelm_why(c.body).error(), c.why) << what;
        EXPECT_EQ(read_pelm_workspace_array(c.body).error(), c.array) << what;
    }
}

TEST(PelmRecords, WorkspaceListsAndWhy) {
    auto l = read_pelm_workspace_list(R"({"workspaces":[{"id":"w1","role":"admin"},null,["w2","u",null]],"n":1})");
    ASSERT_TRUE(l) << l.error();
    ASSERT_TRUE(l->workspaces);
    ASSERT_EQ(l->workspaces->size(), 2u);
    EXPECT_EQ((*l->workspaces)[0].id, "w1");
    EXPECT_EQ((*l->workspaces)[0].role, "admin");
    EXPECT_EQ((*l->workspaces)[1].user_id, "u");
    EXPECT_FALSE((*l->workspaces)[1].role);
    EXPECT_FALSE(l->projects);

    auto p = read_pelm_workspace_list(R"({"workspaces":null,"projects": [ {"id":"p"} ] })");
    ASSERT_TRUE(p) << p.error();
    EXPECT_FALSE(p->workspaces);
    EXPECT_EQ(p->projects, R"([ {"id":"p"} ])");
    auto arr = read_pelm_workspace_array(*p->projects);
    ASSERT_TRUE(arr) << arr.error();
    EXPECT_EQ(arr->size(), 1u);

    EXPECT_EQ(read_pelm_workspace_list(R"({"projects":{}})")->projects, "{}");
    EXPECT_EQ(read_pelm_workspace_list(R"({"workspaces":{}})").error(),
              "invalid type: map, expected a sequence at line 1 column 15");
    EXPECT_EQ(read_pelm_workspace_list(R"({"workspaces":[5]})").error(),
              "invalid type: number `5`, expected struct Workspace at line 1 column 16");
    EXPECT_EQ(read_pelm_workspace_list(R"({"workspaces":[{"id":1}]})").error(),
              "invalid type: number `1`, expected a string at line 1 column 22");
    EXPECT_TRUE(read_pelm_workspace_array(" [ null ] ")->empty());
    EXPECT_FALSE(read_pelm_workspace_array("[] x"));
    EXPECT_FALSE(read_pelm_workspace_array("{}"));
    EXPECT_FALSE(read_pelm_workspace_array("\"[]\""));

    EXPECT_EQ(read_pelm_why(R"({"Code":"workspace_scope_mismatch"})")->code, "workspace_scope_mismatch");
    EXPECT_EQ(read_pelm_why(R"(["x"])")->code, "x");
    EXPECT_EQ(read_pelm_why(R"({"code":"a","Code":"b"})").error(), "duplicate field `code` at line 1 column 13");
    EXPECT_FALSE(read_pelm_why(R"({"CODE":"a"})")->code);
}

} // namespace
} // namespace zerva::auth
