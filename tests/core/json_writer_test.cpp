// The JSON writer, byte for byte: the answers built with it are read by peers.

#include <gtest/gtest.h>

#include <climits>
#include <functional>

#include "core/json_reader.hpp"
#include "core/json_writer.hpp"
#include "tests/support/json_positions.hpp"

namespace zerva::core {
namespace {

TEST(JsonWriter, WritesExactBytes) {
    struct Case {
        const char* name;
        // Standard escapes quotes, backslashes, control characters, U+2028 and U+2029. HtmlSafe
        // escapes <, > and & as well, in keys too. Minimal leaves U+2028 and U+2029 as they are.
        JsonEscapes escapes;
        std::function<void(JsonWriter&)> write;
        std::string want;
    };
    // The raw case shows that bytes passed through unescaped still count as a value: after {"x":1}
    // the next key gets its comma.
    const std::vector<Case> cases = {
        {"empty object", JsonEscapes::Standard, [](JsonWriter& w) { w.begin_object().end_object(); }, "{}"},
        {"empty array", JsonEscapes::Standard, [](JsonWriter& w) { w.begin_array().end_array(); }, "[]"},
        {"members", JsonEscapes::Standard,
         [](JsonWriter& w) {
             w.begin_object().key("s").string("a").key("n").integer(-5).key("t").boolean(true);
             w.key("f").boolean(false).key("z").null().end_object();
         },
         R"({"s":"a","n":-5,"t":true,"f":false,"z":null})"},
        {"numbers", JsonEscapes::Standard,
         [](JsonWriter& w) { w.begin_array().integer(0).integer(INT64_MAX).integer(INT64_MIN).end_array(); },
         "[0,9223372036854775807,-9223372036854775808]"},
        {"nesting", JsonEscapes::Standard,
         [](JsonWriter& w) {
             // Commas depend on what came before at the same depth: the array under "a" receives
             // {}, [] and another object, each closed by its own call, and still gets exactly two
             // commas.
             w.begin_object().key("a").begin_array().begin_object().end_object().begin_array().end_array();
             w.begin_object().key("b").begin_object().key("c").begin_array().integer(1).end_array().end_object();
             w.end_object().end_array().key("d").string("").end_object();
         },
         R"({"a":[{},[],{"b":{"c":[1]}}],"d":""})"},
        {"optional strings", JsonEscapes::Standard,
         [](JsonWriter& w) {
             // A missing string is written as null instead of being left out, so the elements
             // after it keep their positions.
             w.begin_array().optional_string(std::nullopt).optional_string(std::string("x")).end_array();
         },
         R"([null,"x"])"},
        {"raw values", JsonEscapes::Standard,
         [](JsonWriter& w) { w.begin_object().key("r").raw(R"({"x":1})").key("q").raw("[]").end_object(); },
         R"({"r":{"x":1},"q":[]})"},
        {"escapes", JsonEscapes::Standard,
         [](JsonWriter& w) { w.begin_array().string("\"\\\b\f\n\r\t\x01\x1f/\x7f<&>\u00e9\u2028\u2029").end_array(); },
         "[\"\\\"\\\\\\b\\f\\n\\r\\t\\u0001\\u001f/\x7f<&>\u00e9\\u2028\\u2029\"]"},
        {"html-safe escapes", JsonEscapes::HtmlSafe,
         [](JsonWriter& w) { w.begin_object().key("<k>").string("a&b\u2028").end_object(); },
         R"({"\u003ck\u003e":"a\u0026b\u2028"})"},
        {"minimal escapes", JsonEscapes::Minimal,
         [](JsonWriter& w) { w.begin_object().key("m").string("<\n\u2028\u2029\"").end_object(); },
         "{\"m\":\"<\\n\u2028\u2029\\\"\"}"},
        {"escaped keys", JsonEscapes::Standard,
         [](JsonWriter& w) { w.begin_object().key("a\"b").integer(1).end_object(); }, R"({"a\"b":1})"},
    };
    for (const Case& c : cases) {
        std::string out;
        // The writer appends straight into out. The comparison below runs while the writer still
        // exists and without a finishing call, so each call must have put its bytes there by the
        // time it returns.
        JsonWriter w(out, c.escapes);
        c.write(w);
        EXPECT_EQ(out, c.want) << c.name;
    }
}

// A writer takes up a buffer another left: after an opening bracket, a colon or a comma
// no comma is added, after a complete value one is.
TEST(JsonWriter, ContinuesAnotherWritersBuffer) {
    // The wanted texts are mostly unclosed JSON on purpose: only the join between the old bytes
    // and the new value matters here.
    struct Case {
        std::string before, want;
    };
    // The new writer is given nothing but the buffer, so its bytes must settle the comma. "[1"
    // ends in a complete number and becomes [1,"v", while "[1," already has its comma and gets no
    // second one.
    const std::vector<Case> cases = {
        {"", R"("v")"},
        {"{", R"({"v")"},
        {"[", R"(["v")"},
        {R"({"k":)", R"({"k":"v")"},
        {"[1,", R"([1,"v")"},
        {"[1", R"([1,"v")"},
        {R"(["a")", R"(["a","v")"},
        {"[{}", R"([{},"v")"},
        {"[[]", R"([[],"v")"},
        {"[true", R"([true,"v")"},
    };
    for (const Case& c : cases) {
        std::string out = c.before;
        JsonWriter(out).string("v");
        EXPECT_EQ(out, c.want) << c.before;
    }
}

TEST(JsonPositions, CoreReaderNamesTheSharedPlaces) {
    // The callback adapts the reader to the shared helper: no value means the text was accepted,
    // otherwise the reader's message is handed over for the helper to check.
    zerva::testing::expect_json_positions(R"({"zz":)", "}", true, [](std::string_view text) -> std::optional<std::string> {
        auto r = parse_json(text);
        if (r) return std::nullopt;
        return r.error().message();
    });
}

} // namespace
} // namespace zerva::core
