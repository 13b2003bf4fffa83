/*
 * Checks how values already parsed by Boost.JSON turn into the client's times, file counts and
 * repo ids, and which error text comes back when they don't fit. The table tests send a JSON text
 * through one parsing helper, hand the value to a deserializer and compare the outcome, printed as
 * text where that is simpler, with the wanted one. Because the deserializers see a value and not
 * its source text, the errors expected here carry no line or column. The tests share no state and
 * can run in any order.
 */
#include "client/records.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <vector>

namespace zerva::client {
namespace {

namespace json = boost::json;

// Malformed text throws here, so a mistyped row ends its test with an exception instead of a
// comparison. The kind of number is settled here too: a fraction or an exponent makes a double, so
// 1e2 arrives as 100.0 and no longer as an integer.
json::value parse(std::string_view text) { return json::parse(text); }

std::string utc_text(const OptionalTime& t) { return t ? core::format_rfc3339_nano(*t) : "none"; }

TEST(DeserializeTime, Forms) {
    struct Case {
        std::string json, want; // want: the UTC time, "none", or the error text
    };
    // A number from 1e11 up is read as milliseconds, so 99999999999 falls in 5138 but 100000000000
    // in 1973. Negative numbers stay in seconds whatever their size: -377705116800 is the start of
    // year -9999, where milliseconds would give a day in 1958. Texts keep nine fraction digits and
    // drop the rest. The first instant of year 1 means no time, judged after the offset is
    // applied, while one nanosecond later is a time like another.
    const std::vector<Case> cases = {
        {R"("2024-05-06T07:08:09Z")", "2024-05-06T07:08:09Z"},
        {R"("2024-05-06t07:08:09z")", "2024-05-06T07:08:09Z"},
        {R"("2024-05-06 07:08:09.123456789123+02:00")", "2024-05-06T05:08:09.123456789Z"},
        {R"("0001-01-01T00:00:00Z")", "none"},
        {R"("0001-01-01T01:00:00+01:00")", "none"}, // the same instant
        {R"("0001-01-01T00:00:00.000000001Z")", "0001-01-01T00:00:00.000000001Z"},
        {"null", "none"},
        {R"("")", "none"},
        {"0", "1970-01-01T00:00:00Z"},
        {"1.9", "1970-01-01T00:00:01Z"},                 // seconds: the fraction is dropped
        {"-1.9", "1969-12-31T23:59:59Z"},                // toward zero
        {"99999999999", "5138-11-16T09:46:39Z"},         // just below 1e11: seconds
        {"100000000000", "1973-03-03T09:46:40Z"},        // 1e11: milliseconds
        {"1e11", "1973-03-03T09:46:40Z"},
        {"1714979289123.9", "2024-05-06T07:08:09.123Z"}, // milliseconds, fraction dropped
        {"-62135596800", "none"},                        // 0001-01-01T00:00:00Z in seconds
        {"-377705116800", "-9999-01-01T00:00:00Z"},
        {"-377705116801", "time -377705116801: out of range"},
        {"253402300799999", "9999-12-31T23:59:59.999Z"},
        {"253402300800000", "time 253402300800000: out of range"},
        {"1e20", "time 100000000000000000000: out of range"},
        {"-1e300", "time -1" + std::string(300, '0') + ": out of range"},
        {R"("2024-05-06T07:08:09")", R"(parsing time "2024-05-06T07:08:09": the 'offset hour' component could not be parsed)"},
        {R"("2024-02-30T00:00:00Z")", R"(parsing time "2024-02-30T00:00:00Z": day was not in range)"},
        {R"("a\tb")", R"(parsing time "a\tb": the 'year' component could not be parsed)"},
        {"true", "invalid type: boolean `true`, expected an RFC 3339 time or a Unix time in milliseconds"},
        {"[]", "invalid type: sequence, expected an RFC 3339 time or a Unix time in milliseconds"},
        {"{}", "invalid type: map, expected an RFC 3339 time or a Unix time in milliseconds"},
    };
    for (const auto& c : cases) {
        auto r = deserialize_time(parse(c.json));
        const std::string got = r ? utc_text(*r) : r.error().text();
        EXPECT_EQ(got, c.want) << c.json;
        // The first test rules out an error and the second an unset time; only then is there an
        // offset to look at. It must be 0 even for the row written with +02:00.
        if (r && *r) {
            EXPECT_EQ((*r)->offset_seconds, 0) << c.json;
        }
    }
}

TEST(DeserializeTime, OptionalField) {
    // A null pointer stands for a field that is missing, a pointer to a JSON null for one that is
    // present but empty; both give no time. Being optional doesn't excuse a wrong kind, so true is
    // still an error.
    EXPECT_EQ(deserialize_optional_time(nullptr).value(), std::nullopt);
    const json::value null = nullptr;
    EXPECT_EQ(deserialize_optional_time(&null).value(), std::nullopt);
    const json::value num = 0;
    EXPECT_EQ(utc_text(deserialize_optional_time(&num).value()), "1970-01-01T00:00:00Z");
    const json::value bad = true;
    EXPECT_FALSE(deserialize_optional_time(&bad));
}

// The function only formats and doesn't check the range itself: 1.5 is a time that
// deserialize_time would accept.
TEST(TimeOutOfRange, ShortestDecimalWithoutExponent) {
    EXPECT_EQ(time_out_of_range_error(1e20).text(), "time 100000000000000000000: out of range");
    EXPECT_EQ(time_out_of_range_error(1.5).text(), "time 1.5: out of range");
    EXPECT_EQ(time_out_of_range_error(0.1).text(), "time 0.1: out of range");
    EXPECT_EQ(time_out_of_range_error(-2.5e-7).text(), "time -0.00000025: out of range");
}

TEST(DeserializeFileCount, Forms) {
    struct Case {
        std::string json;
        std::optional<FileCount> want;
        std::string err;
    };
    // A plain number gives a count without paths, while a list gives both, with the count taken
    // from its length. A null inside a list still counts, as an empty path, so [null,"a",null]
    // makes 3. Whole doubles such as 3.0 are refused, unlike in a repo id.
    const std::vector<Case> cases = {
        {"3", FileCount{{}, 3}, ""},
        {"0", FileCount{{}, 0}, ""},
        {"18446744073709551615", FileCount{{}, 18446744073709551615ull}, ""},
        {"null", FileCount{{}, 0}, ""},
        {R"(["a","b/c"])", FileCount{{"a", "b/c"}, 2}, ""},
        {"[]", FileCount{{}, 0}, ""},
        {R"([null,"a",null])", FileCount{{"", "a", ""}, 3}, ""},
        {"-1", std::nullopt, "number out of range"},
        {"2.5", std::nullopt, "invalid type: floating point `2.5`, expected a number of files or a list of paths"},
        {"3.0", std::nullopt, "invalid type: floating point `3.0`, expected a number of files or a list of paths"},
        {"1e2", std::nullopt, "invalid type: floating point `100.0`, expected a number of files or a list of paths"},
        {R"("3")", std::nullopt, R"(invalid type: string "3", expected a number of files or a list of paths)"},
        {"false", std::nullopt, "invalid type: boolean `false`, expected a number of files or a list of paths"},
        {"{}", std::nullopt, "invalid type: map, expected a number of files or a list of paths"},
        {R"(["a",1])", std::nullopt, "invalid type: integer `1`, expected a string"},
    };
    for (const auto& c : cases) {
        auto r = deserialize_file_count(parse(c.json));
        if (c.want) {
            // The error is only evaluated when the assertion fails, so r.error() is not touched on
            // a result that holds a value.
            ASSERT_TRUE(r) << c.json << ": " << r.error().text();
            EXPECT_EQ(*r, *c.want) << c.json;
        } else {
            ASSERT_FALSE(r) << c.json;
            EXPECT_EQ(r.error().text(), c.err);
        }
    }
}

TEST(DeserializeRepoId, Forms) {
    struct Case {
        std::string json, want;
        bool ok = true;
    };
    // Numbers become plain decimal text without an exponent or a needless fraction, so 42.0 and 42
    // name the same repo. A null gives an empty id and no error.
    const std::vector<Case> cases = {
        {R"("r-1")", "r-1"},
        {"42", "42"},
        {"-7", "-7"},
        {"18446744073709551615", "18446744073709551615"},
        {"42.0", "42"},
        {"1.5", "1.5"},
        {"1e21", "1000000000000000000000"},
        {"null", ""},
        {"true", "invalid type: boolean `true`, expected a repo id, a string or a number", false},
        {R"(["x"])", "invalid type: sequence, expected a repo id, a string or a number", false},
    };
    for (const auto& c : cases) {
        auto r = deserialize_repo_id(parse(c.json));
        // Ids and error texts share the want column, so this check is what keeps one from passing
        // for the other.
        ASSERT_EQ(r.has_value(), c.ok) << c.json;
        EXPECT_EQ(r ? *r : r.error().text(), c.want) << c.json;
    }
}

TEST(InvalidType, NamesWhatWasFound) {
    // Strings are shown decoded and then escaped again, so a quote or newline in the value can't
    // break the one-line message.
    EXPECT_EQ(invalid_type_error(parse("null"), expecting::kRepo).text(), "invalid type: null, expected struct Repo");
    EXPECT_EQ(invalid_type_error(parse(R"("a\"b\n")"), expecting::kTreeEntry).text(),
              R"(invalid type: string "a\"b\n", expected struct TreeEntry)");
    EXPECT_EQ(invalid_type_error(parse("-3"), expecting::kFieldIdentifier).text(),
              "invalid type: integer `-3`, expected field identifier");
}

TEST(VisitFileField, ExactKeys) {
    EXPECT_EQ(visit_file_field("path"), FileField::Path);
    EXPECT_EQ(visit_file_field("blob"), FileField::Blob);
    EXPECT_EQ(visit_file_field("size"), FileField::Size);
    EXPECT_EQ(visit_file_field("executable"), FileField::Executable);
    // Keys are matched by exact case, and an unknown one yields Ignored, not an error.
    EXPECT_EQ(visit_file_field("Path"), FileField::Ignored);
    EXPECT_EQ(visit_file_field("mode"), FileField::Ignored);
    EXPECT_EQ(visit_file_field(""), FileField::Ignored);
}

} // namespace
} // namespace zerva::client
