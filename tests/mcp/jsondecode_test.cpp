// The strict decoding every JSON text of the MCP server goes through.

#include <gtest/gtest.h>

#include <cstddef>
#include <iterator>
#include <string>
#include <string_view>

#include "mcp/jsondecode.hpp"
#include "tests/support/deep_json.hpp"

namespace zerva::mcp {
namespace {

// Checks the decoding from the repair of the text up to the reading of single fields. Building
// values is limited to 127 levels, while the syntax checks and the raw object entries allow far
// deeper nesting because they leave the inner text undecoded. Failure is an empty result
// throughout, and a JSON null is kept apart from it, so some checks unwrap two layers. The helper
// here copies the repaired text into a string of its own, since the view would otherwise depend on
// a temporary that is gone when it returns.
std::string repaired(std::string_view text) { return std::string(replace_lone_surrogates(text).view()); }

TEST(LoneSurrogates, AreReplacedAndPairsKept) {
    struct Case {
        std::string_view in, out;
    } cases[] = {
        {R"(["\ud800"])", R"(["\ufffd"])"},
        {R"(["\ud800\udc00"])", R"(["\ud800\udc00"])"},
        {R"(["\udc00"])", R"(["\ufffd"])"},
        {R"(["\uD800x\uDBFF\uDC00"])", R"(["\ufffdx\uDBFF\uDC00"])"},
        {R"(["\ud800\ud800\udc00"])", R"(["\ufffd\ud800\udc00"])"},
        {R"(["\\ud800"])", R"(["\\ud800"])"}, // an escaped backslash, then letters
        {R"(["\u00e9", "\uzz"])", R"(["\u00e9", "\uzz"])"},
        {R"(\ud800)", R"(\ud800)"}, // outside a string nothing is touched
    };
    for (const Case& c : cases) EXPECT_EQ(repaired(c.in), c.out) << c.in;
    EXPECT_FALSE(replace_lone_surrogates(R"(["\u0041"])").copied());
    EXPECT_TRUE(replace_lone_surrogates(R"(["\udc00"])").copied());
}

TEST(DecodeValue, FollowsTheGrammarAndNothingMore) {
    // 1e400 is good grammar but too large for a double, so it is refused. The tab in "a\tb" is a
    // raw control character inside the string, not an escape.
    for (std::string_view bad : {"", " ", "[1,]", "{\"a\":1,}", "[1] [2]", "1 2", "// c\n1", "'a'", "{a:1}", "NaN",
                                 "Infinity", "01", "+1", "\"a\tb\"", "1e400", "-1e400", "[", "tru"})
        EXPECT_FALSE(decode_json_value(bad)) << bad;
    // 1e-400 is too small for a double and is still accepted, unlike its overflowing counterpart.
    for (std::string_view good : {" 1 ", "\t[1]\r\n", "null", "\"\\u00e9\\n\"", "-0", "1e-400", "{}"})
        EXPECT_TRUE(decode_json_value(good)) << good;
}

// Whole numbers are unsigned, those with a minus sign are signed, and a fraction or an exponent
// makes a double. `std::get` throws on the wrong form, so each line checks the type as well as the
// value.
TEST(DecodeValue, NumbersTakeTheirThreeForms) {
    EXPECT_EQ(std::get<std::uint64_t>(decode_json_value("18446744073709551615")->v), 18446744073709551615u);
    EXPECT_EQ(std::get<std::uint64_t>(decode_json_value("3")->v), 3u);
    EXPECT_EQ(std::get<std::int64_t>(decode_json_value("-3")->v), -3);
    // Minus zero is the integer 0, not a floating negative zero.
    EXPECT_EQ(std::get<std::int64_t>(decode_json_value("-0")->v), 0);
    EXPECT_EQ(std::get<double>(decode_json_value("3.0")->v), 3.0);
    EXPECT_EQ(std::get<double>(decode_json_value("1e2")->v), 100.0);
    // One more than the largest unsigned value falls back to a double. It is 2^64, which a double
    // holds exactly.
    EXPECT_EQ(std::get<double>(decode_json_value("18446744073709551616")->v), 18446744073709551616.0);
}

// `b` appears as 1 and then 3, and the 3 stays. The escaped key sorts last because its first byte,
// C3, is above the ASCII letters, and it is written back as bytes, not as an escape.
TEST(DecodeValue, ObjectsKeepTheLastOfARepeatedKeyInByteOrder) {
    auto v = decode_json_value(R"({"b":1,"a":2,"b":3,"\u00e9":4})");
    ASSERT_TRUE(v);
    EXPECT_EQ(to_json(*v), "{\"a\":2,\"b\":3,\"\xC3\xA9\":4}");
}

std::string nested(std::size_t levels, std::string_view inner = "") {
    return std::string(levels, '[') + std::string(inner) + std::string(levels, ']');
}

TEST(DecodeValue, DepthIsLimitedTo127Levels) {
    EXPECT_TRUE(decode_json_value(nested(127)));
    EXPECT_FALSE(decode_json_value(nested(128)));
    // The raw values of an object's entries are held to the syntax alone.
    const std::string line = "{\"id\":" + nested(128) + "}";
    auto entries = decode_object_entries(line);
    ASSERT_TRUE(entries);
    // The same 128 levels that were just refused as a value come back whole as raw text.
    EXPECT_EQ(std::get<std::vector<ObjectEntry>>(*entries).at(0).raw, nested(128));
}

// What matters is that each reader returns a failure and doesn't exhaust the stack by recursing.
TEST(Depth, EveryReaderRefusesAMillionLevels) {
    const zerva::testing::DeepJson deep;
    const std::string texts[] = {
        deep.brackets,
        deep.braces,
        deep.closed_brackets,
        deep.closed_braces,
        "{\"id\":" + deep.closed_brackets + "}",
        "\"" + deep.brackets + "\"", // inside a string, brackets are text
    };
    // Stops one short of the end: the last text is a valid string and is checked after the loop.
    for (std::size_t i = 0; i + 1 < std::size(texts); ++i) {
        const std::string& text = texts[i];
        EXPECT_FALSE(decode_json_value(text)) << i;
        EXPECT_FALSE(decode_json_answer(text)) << i;
        EXPECT_FALSE(decode_json_string(text)) << i;
        EXPECT_FALSE(is_one_json_value(text)) << i;
        EXPECT_FALSE(decode_object_entries(text)) << i;
    }
    EXPECT_EQ(decode_json_string(texts[5]).value().value(), deep.brackets);
    EXPECT_TRUE(is_one_json_value(texts[5]));
}

TEST(Depth, SyntaxChecksAllowTenThousandLevels) {
    EXPECT_TRUE(is_one_json_value(nested(kMaxRawJsonDepth)));
    EXPECT_FALSE(is_one_json_value(nested(kMaxRawJsonDepth + 1)));
    // The object holding the raw values is one of the levels.
    EXPECT_TRUE(decode_object_entries("{\"id\":" + nested(kMaxRawJsonDepth - 1) + "}"));
    // The object adds one level to the limit's worth of brackets, which puts the text one over.
    EXPECT_FALSE(decode_object_entries("{\"id\":" + nested(kMaxRawJsonDepth) + "}"));
}

TEST(ObjectEntries, ListRawValuesInTheTextsOrder) {
    auto entries = decode_object_entries(R"( { "id" : 1e400 , "a\"}" : {"x":[1,"]"]} ,"id":"\u003c}" , "n":null} )");
    ASSERT_TRUE(entries);
    const auto& list = std::get<std::vector<ObjectEntry>>(*entries);
    ASSERT_EQ(list.size(), 4u);
    EXPECT_EQ(list[0].key, "id");
    EXPECT_EQ(list[0].raw, "1e400");
    EXPECT_EQ(list[1].key, "a\"}");
    EXPECT_EQ(list[1].raw, R"({"x":[1,"]"]})");
    EXPECT_EQ(list[2].raw, R"("\u003c}")");
    EXPECT_EQ(list[3].raw, "null");
}

// The outer result tells whether the text is valid JSON, and the variant inside tells null,
// another kind of value and an object's entries apart. An empty object is a list with no entries,
// not null.
TEST(ObjectEntries, TellNullOtherValuesAndFailures) {
    EXPECT_TRUE(std::holds_alternative<EntriesNull>(*decode_object_entries(" null ")));
    for (std::string_view other : {"[1]", "5", "\"s\"", "true"})
        EXPECT_TRUE(std::holds_alternative<EntriesNotObject>(*decode_object_entries(other))) << other;
    EXPECT_TRUE(std::get<std::vector<ObjectEntry>>(*decode_object_entries("{}")).empty());
    for (std::string_view bad : {"", "{", "{\"a\":1}x", "{\"a\"}", "nul"}) EXPECT_FALSE(decode_object_entries(bad)) << bad;
}

TEST(DecodeString, GivesTextNullOrFailure) {
    // The literal is split before the `b` because `b` is a hex digit and would be read as part of
    // the \xBD escape.
    EXPECT_EQ(decode_json_string(R"("a\ud800b")").value().value(), "a\xEF\xBF\xBD" "b");
    EXPECT_EQ(decode_json_string(R"("\ud800\udc00")").value().value(), "\xF0\x90\x80\x80");
    // The outer `value()` succeeds, so null is a good answer without text. The number on the next
    // line fails at the outer layer instead.
    EXPECT_FALSE(decode_json_string("null").value());
    EXPECT_FALSE(decode_json_string("5"));
    EXPECT_FALSE(decode_json_string("\"a"));
}

// The byte FF can't occur in UTF-8. It becomes the three bytes of U+FFFD and the rest of the
// answer is still read.
TEST(DecodeAnswer, RepairsInvalidUtf8) {
    auto v = decode_json_answer("{\"a\":\"x\xFFy\"}");
    ASSERT_TRUE(v);
    EXPECT_EQ(*v->object()->at("a").text(), "x\xEF\xBF\xBDy");
}

// The long s takes two bytes and the Kelvin sign three, yet each matches a one-byte letter, so
// keys of different byte lengths can still be equal.
TEST(FoldedKeys, MatchBySimpleCaseFolding) {
    struct Case {
        std::string_view key, name;
        bool match;
    } cases[] = {
        {"subject", "Subject", true},
        {"SUBJECT", "subject", true},
        {"\xC5\xBFubject", "Subject", true}, // long s
        {"\xE2\x84\xAAIND", "kind", true},   // Kelvin sign
        {"subject_", "Subject", false},
        {"subjec", "Subject", false},
        {"old_path", "old_path", true},
        {"OLD_PATH", "old_path", true},
        {"old-path", "old_path", false},
        {"\xC3\xA9", "\xC3\x89", false}, // only ASCII letters fold
    };
    for (const Case& c : cases) EXPECT_EQ(equal_fold_key(c.key, c.name), c.match) << c.key << " " << c.name;
}

// Capitals sort before small letters, so the order is REV, rEv, rev. "Rev" has no exact match and
// gets REV's value.
TEST(FindField, PrefersTheExactKeyThenTheFirstInByteOrder) {
    auto both = decode_json_value(R"({"REV":"a","rEv":"b","rev":"c"})");
    EXPECT_EQ(*find_field(*both->object(), "rev")->text(), "c");
    EXPECT_EQ(*find_field(*both->object(), "Rev")->text(), "a");
    // REV now comes second in the text and still wins, so the order of writing has no effect.
    auto folded = decode_json_value(R"({"rEv":"b","REV":"a"})");
    EXPECT_EQ(*find_field(*folded->object(), "Rev")->text(), "a");
    EXPECT_EQ(find_field(*folded->object(), "path"), nullptr);
}

// A missing field and a null both succeed and leave zero. 3.0 and 1e2 are refused although they
// are whole, because they decode as doubles, and an unsigned value above 9223372036854775807
// doesn't fit.
TEST(Fields, ReadByTheirKinds) {
    struct Case {
        std::string_view json;
        bool ok;
        std::int64_t value;
    } ints[] = {
        {R"({"n":3})", true, 3},   {R"({"n":-3})", true, -3}, {R"({"n":null})", true, 0},
        {R"({})", true, 0},        {R"({"n":3.0})", false, 0}, {R"({"n":1e2})", false, 0},
        {R"({"n":18446744073709551615})", false, 0},           {R"({"n":9223372036854775807})", true, 9223372036854775807},
        {R"({"n":"3"})", false, 0},
    };
    for (const Case& c : ints) {
        std::int64_t n = 0;
        auto v = decode_json_value(c.json);
        EXPECT_EQ(read_int_field(*v->object(), "n", n), c.ok) << c.json;
        // What the variable holds after a failed read is left open.
        if (c.ok) {
            EXPECT_EQ(n, c.value) << c.json;
        }
    }
    auto v = decode_json_value(R"({"t":"x","b":true,"l":[{"t":"y"},null],"bad":[1]})");
    std::string t = "kept";
    bool b = false;
    EXPECT_TRUE(read_text_field(*v->object(), "t", t));
    EXPECT_EQ(t, "x");
    EXPECT_TRUE(read_bool_field(*v->object(), "b", b));
    EXPECT_TRUE(b);
    EXPECT_FALSE(read_text_field(*v->object(), "b", t));
    struct Rec {
        std::string t;
    };
    // Called for the objects in the list. The null element still makes a record, one with its
    // default empty text, so the list has two entries.
    auto read_rec = [](const JsonValue::Object& o, Rec& r) { return read_text_field(o, "t", r.t); };
    std::vector<Rec> list;
    EXPECT_TRUE(read_list_field(*v->object(), "l", list, read_rec));
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].t, "y");
    EXPECT_EQ(list[1].t, "");
    // A number can't stand as a record, so one such element fails the whole list. The next line
    // fails because the field is a string and not a list.
    EXPECT_FALSE(read_list_field(*v->object(), "bad", list, read_rec));
    EXPECT_FALSE(read_list_field(*v->object(), "t", list, read_rec));
}

// Only the quote and the control character are escaped. U+2028 and `<` go out as they are, though
// some JSON writers escape them for use in web pages.
TEST(Writer, KeepsLineSeparatorsAsTheirBytes) {
    JsonValue v{std::string("a\xE2\x80\xA8<\x01\"")};
    EXPECT_EQ(to_json(v), "\"a\xE2\x80\xA8<\\u0001\\\"\"");
}

} // namespace
} // namespace zerva::mcp
