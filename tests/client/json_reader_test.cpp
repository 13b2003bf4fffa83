// The client's JSON reader: its texts for JSON that is not well formed, and where it says
// reading stopped.

#include <gtest/gtest.h>

#include "client/json_reader.hpp"
#include "tests/support/json_positions.hpp"

namespace zerva::client {
namespace {

TEST(JsonReader, NamesTheSharedPlaces) {
    // The key "zz" matches nothing in the reader below, whose field table is empty, so its value
    // is passed over instead of being read into a field. The positions compared here are thus
    // those reported while skipping an unknown key.
    zerva::testing::expect_json_positions(R"({"zz":)", "}", true,
                                          [](std::string_view text) -> std::optional<std::string> {
                                              auto r = read_json<int>(text, [](const JsonNode& n) -> ReadResult<int> {
                                                  if (auto k = read_record(n, "struct Skip", RecordForm::ObjectOnly,
                                                                           false, {});
                                                      !k)
                                                      return std::unexpected(k.error());
                                                  return 0;
                                              });
                                              // nullopt stands for a read without error, which
                                              // keeps success apart from any failure text.
                                              if (r) return std::nullopt;
                                              return r.error().message();
                                          });
}

TEST(JsonReader, SyntaxTexts) {
    struct Case {
        std::string json, want;
    };
    const std::vector<Case> cases = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"  \n ", "EOF while parsing a value at line 2 column 1"},
        {"[", "EOF while parsing a list at line 1 column 1"},
        {"[1", "EOF while parsing a list at line 1 column 2"},
        {"[1,", "EOF while parsing a value at line 1 column 3"},
        {"{", "EOF while parsing an object at line 1 column 1"},
        {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
        {"{\"a\":", "EOF while parsing a value at line 1 column 5"},
        {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
        {"\"ab", "EOF while parsing a string at line 1 column 3"},
        {"{\"a\" 1}", "expected `:` at line 1 column 6"},
        {"[1 2]", "expected `,` or `]` at line 1 column 4"},
        {"{\"a\":1 \"b\"}", "expected `,` or `}` at line 1 column 8"},
        {"[1,]", "trailing comma at line 1 column 4"},
        {"{\"a\":1,}", "trailing comma at line 1 column 8"},
        {"{1:2}", "key must be a string at line 1 column 2"},
        {"[}", "expected value at line 1 column 2"},
        {"x", "expected value at line 1 column 1"},
        {"tru", "EOF while parsing a value at line 1 column 3"},
        {"[trux]", "expected ident at line 1 column 5"},
        {"[-x]", "invalid number at line 1 column 3"},
        {"{} x", "trailing characters at line 1 column 4"},
        {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
        {"\"\\x\"", "invalid escape at line 1 column 3"},
        {std::string(127, '[') + std::string(127, ']'), "ok"},
        {std::string(128, '['), "recursion limit exceeded at line 1 column 128"},
    };
    for (const auto& c : cases) {
        auto r = parse_json(c.json);
        EXPECT_EQ(r ? "ok" : r.error().text(), c.want) << c.json;
    }
}

TEST(JsonReader, RecordErrorsAreLocated) {
    struct Rec {
        std::string a;
        std::int64_t n = 0;
    };
    // Fields are written straight into r through the captured reference, so one that is missing or
    // null keeps its default: ["x"] prints as "x 0".
    auto read = [](const JsonNode& node) -> ReadResult<Rec> {
        Rec r;
        // The order of this table matters as well as its names, because an array fills the fields
        // by position: ["x",5] puts "x" in a and 5 in n.
        auto st = read_record(node, "struct Rec", RecordForm::ObjectOrArray, false,
                              {{"a", [&](const JsonNode& v) { return read_text(v, r.a); }},
                               {"n", [&](const JsonNode& v) { return read_int64(v, r.n); }}});
        if (!st) return std::unexpected(st.error());
        return r;
    };
    struct Case {
        std::string json, want;
    };
    // Unknown keys may repeat, as z does, but a known one may not, and that error stands at the
    // closing quote of the second key. A refused value is located at its last byte: five bytes of
    // {"n": and the 19 digits of 9223372036854775808, one past the largest i64, give column 24. An
    // array element too many is reported at its first byte, the 6 at column 8.
    const std::vector<Case> cases = {
        {R"({"a":"x","n":5,"z":{"q":[1,{}]},"z":1})", "x 5"},
        {R"(["x",5])", "x 5"},
        {R"(["x"])", "x 0"},
        {R"({"a":null,"n":null})", " 0"},
        {R"(["x",5,6])", "trailing characters at line 1 column 8"},
        {"{\n \"a\": \"x\",\n \"a\": \"y\"}", "duplicate field `a` at line 3 column 4"},
        {R"({"n":1.0})", "invalid type: floating point `1.0`, expected i64 at line 1 column 8"},
        {R"({"n":9223372036854775808})", "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 24"},
        {R"({"a":true})", "invalid type: boolean `true`, expected a string at line 1 column 9"},
        {R"("s")", "invalid type: string \"s\", expected struct Rec at line 1 column 3"},
        {"null", "invalid type: null, expected struct Rec at line 1 column 4"},
    };
    for (const auto& c : cases) {
        auto r = read_json<Rec>(c.json, read);
        EXPECT_EQ(r ? r->a + " " + std::to_string(r->n) : r.error().text(), c.want) << c.json;
    }
}

} // namespace
} // namespace zerva::client
