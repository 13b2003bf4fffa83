// Reading expires_at: the forms each reader path takes, the failure texts, and that the
// instant and the offset come out right.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hosted/jsontime.hpp"

namespace zerva::hosted {
namespace {

// Wraps the text as a JSON string token without escaping anything, so a backslash in a value
// reaches the parser exactly as written. The escape case in FailureTexts depends on that.
std::string in_quotes(std::string_view value) { return "\"" + std::string(value) + "\""; }

// Runs each value through three readers: the public entry point with quotes around it, then the
// fast and the general path on the bare text. The public result must have the right instant and
// offset, and the general path must equal it.
TEST(JsonTime, Accepted) {
    struct Case {
        std::string value;
        std::string utc;    // the instant, in UTC
        // Seconds east of UTC, so -07:30 is -(7 * 3600 + 30 * 60) = -27000.
        int32_t offset;     // the offset kept from the text
        // False does not mean refused: the fast path gives no value, and the public entry point
        // must still read the text.
        bool fast;          // read by the fast path
    };
    // Offsets may reach 24 hours and 60 minutes: +24:60 is 86400 + 3600 = 90000 seconds, which
    // takes 15:04:05 back 25 hours to 14:04:05 on the day before. Fraction digits after the ninth
    // are dropped. An offset of -00:01 adds a minute, which carries the last second of 29 February
    // 2000 into 1 March.
    const std::vector<Case> cases = {
        {"2006-01-02T15:04:05Z", "2006-01-02T15:04:05Z", 0, true},
        {"2006-01-02T15:04:05.123456789+02:00", "2006-01-02T13:04:05.123456789Z", 7200, true},
        {"2006-01-02T15:04:05-07:30", "2006-01-02T22:34:05Z", -27000, true},
        {"2006-01-02T5:04:05Z", "2006-01-02T05:04:05Z", 0, false},
        {"2006-01-02T15:04:05,5Z", "2006-01-02T15:04:05.5Z", 0, false},
        {"2006-01-02T15:04:05+24:00", "2006-01-01T15:04:05Z", 86400, false},
        {"2006-01-02T15:04:05+00:60", "2006-01-02T14:04:05Z", 3600, false},
        {"2006-01-02T15:04:05+24:60", "2006-01-01T14:04:05Z", 90000, false},
        {"2006-01-02T15:04:05.1234567891234Z", "2006-01-02T15:04:05.123456789Z", 0, true},
        {"2004-02-29T00:00:00Z", "2004-02-29T00:00:00Z", 0, true},
        {"2000-02-29T23:59:59.000000001-00:01", "2000-03-01T00:00:59.000000001Z", -60, true},
        {"0000-01-01T00:00:00Z", "0000-01-01T00:00:00Z", 0, true},
        {"9999-12-31T23:59:59.999999999Z", "9999-12-31T23:59:59.999999999Z", 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        auto r = parse_rfc3339(in_quotes(c.value));
        ASSERT_TRUE(r) << r.error();
        // The result has two layers: the outer one tells whether reading succeeded, the inner one
        // whether there is a time at all. Both are checked before the time is used.
        ASSERT_TRUE(*r);
        EXPECT_EQ(core::format_rfc3339_nano((*r)->to_utc()), c.utc);
        EXPECT_EQ((*r)->offset_seconds, c.offset);
        EXPECT_EQ(detail::parse_rfc3339_fast(c.value).has_value(), c.fast);
        // The general path reads every value the fast path reads, the same way.
        auto general = detail::parse_rfc3339_general(c.value);
        ASSERT_TRUE(general) << general.error();
        EXPECT_EQ(*general, **r);
    }
    // A JSON null, here after leading spaces, is a success that holds no time, not a failure.
    auto null = parse_rfc3339("  null");
    ASSERT_TRUE(null);
    EXPECT_FALSE(*null);
}

TEST(JsonTime, FailureTexts) {
    const std::string layout = R"("2006-01-02T15:04:05Z07:00")";
    // Builds the text for a value that does not fit the layout: the whole value, the rest from
    // where reading stopped, and the layout element wanted there. For 2006-1-02T15:04:05Z the rest
    // is 1-02T15:04:05Z and the element is 01. Nothing is escaped here, so cases with special
    // bytes pass text that is already escaped.
    const auto cannot = [&](std::string value, std::string rest, std::string element) {
        return "parsing time \"" + value + "\" as " + layout + ": cannot parse \"" + rest + "\" as \"" + element + "\"";
    };
    // Builds the shorter text, without the layout, for values that have the right form but a
    // number out of bounds, and for extra text after the zone.
    const auto range = [](std::string value, std::string message) {
        return "parsing time \"" + value + "\": " + message;
    };
    struct Case {
        std::string raw;
        std::string error;
    };
    // Several cases fix which failure wins when two apply. With +25:61 the minute is reported, not
    // the hour. With x25:00 the hour range is reported before the bad sign, while x10:00, whose
    // numbers are in range, reports the sign. Hour 24 is refused as a time of day although
    // Accepted takes it as an offset.
    const std::vector<Case> cases = {
        {in_quotes("2006-02-29T00:00:00Z"), range("2006-02-29T00:00:00Z", "day out of range")},
        {in_quotes("2006-04-31T00:00:00Z"), range("2006-04-31T00:00:00Z", "day out of range")},
        {in_quotes("2006-01-00T00:00:00Z"), range("2006-01-00T00:00:00Z", "day out of range")},
        {in_quotes("2006-1-02T15:04:05Z"), cannot("2006-1-02T15:04:05Z", "1-02T15:04:05Z", "01")},
        {in_quotes("2006-01-02 15:04:05Z"), cannot("2006-01-02 15:04:05Z", " 15:04:05Z", "T")},
        {in_quotes("2006-01-02T15:04:05"), cannot("2006-01-02T15:04:05", "", "Z07:00")},
        {in_quotes("2006-01-02T15:04:05z"), cannot("2006-01-02T15:04:05z", "z", "Z07:00")},
        {in_quotes("2006-01-02T15:04:05Z now"), range("2006-01-02T15:04:05Z now", "extra text: \" now\"")},
        {in_quotes("2006-01-02T15:04:05+25:00"), range("2006-01-02T15:04:05+25:00", "time zone offset hour out of range")},
        {in_quotes("2006-01-02T15:04:05+10:61"),
         range("2006-01-02T15:04:05+10:61", "time zone offset minute out of range")},
        {in_quotes("2006-01-02T15:04:05+25:61"),
         range("2006-01-02T15:04:05+25:61", "time zone offset minute out of range")},
        {in_quotes("2006-01-02T15:04:05x10:00"), cannot("2006-01-02T15:04:05x10:00", "x10:00", "Z07:00")},
        {in_quotes("2006-01-02T15:04:05+10:0x"), cannot("2006-01-02T15:04:05+10:0x", "+10:0x", "Z07:00")},
        {in_quotes("2006-01-02T15:04:05x25:00"), range("2006-01-02T15:04:05x25:00", "time zone offset hour out of range")},
        {in_quotes("2006-01-02T15:04:05.Z"), cannot("2006-01-02T15:04:05.Z", ".Z", "Z07:00")},
        {in_quotes("06-01-02T15:04:05Z"), cannot("06-01-02T15:04:05Z", "06-01-02T15:04:05Z", "2006")},
        {in_quotes("2006/01/02T15:04:05Z"), cannot("2006/01/02T15:04:05Z", "/01/02T15:04:05Z", "-")},
        {in_quotes("2006-13-02T15:04:05Z"), range("2006-13-02T15:04:05Z", "month out of range")},
        {in_quotes("2006-00-02T15:04:05Z"), range("2006-00-02T15:04:05Z", "month out of range")},
        {in_quotes("2006-01-2T15:04:05Z"), cannot("2006-01-2T15:04:05Z", "2T15:04:05Z", "02")},
        {in_quotes("2006-01-02T"), cannot("2006-01-02T", "", "15")},
        {in_quotes("2006-01-02T24:00:00Z"), range("2006-01-02T24:00:00Z", "hour out of range")},
        {in_quotes("2006-01-02T15.04:05Z"), cannot("2006-01-02T15.04:05Z", ".04:05Z", ":")},
        {in_quotes("2006-01-02T15:4:05Z"), cannot("2006-01-02T15:4:05Z", "4:05Z", "04")},
        {in_quotes("2006-01-02T15:60:05Z"), range("2006-01-02T15:60:05Z", "minute out of range")},
        {in_quotes("2006-01-02T15:04:5Z"), cannot("2006-01-02T15:04:5Z", "5Z", "05")},
        {in_quotes("2006-01-02T15:04:60Z"), range("2006-01-02T15:04:60Z", "second out of range")},
        // A JSON escape is not decoded, and the backslash is shown escaped.
        {in_quotes(R"(2006-01-02T15:04:05\u005a)"),
         cannot(R"(2006-01-02T15:04:05\\u005a)", R"(\\u005a)", "Z07:00")},
        // Bytes from 0x80 up are shown one by one.
        {in_quotes("2006-01-02T15:04:05\xc3\xa9"), cannot(R"(2006-01-02T15:04:05\xc3\xa9)", R"(\xc3\xa9)", "Z07:00")},
        {"12", "Time.UnmarshalJSON: input is not a JSON string"},
        {"true", "Time.UnmarshalJSON: input is not a JSON string"},
        {"{}", "Time.UnmarshalJSON: input is not a JSON string"},
        {"[\"2006-01-02T15:04:05Z\"]", "Time.UnmarshalJSON: input is not a JSON string"},
        {"\"", "Time.UnmarshalJSON: input is not a JSON string"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.raw);
        auto r = parse_rfc3339(c.raw);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.error);
    }
}

TEST(JsonTime, Pieces) {
    // The second argument counts the separator as well as the digits. A single 5 is scaled to nine
    // places, giving 500000000 nanoseconds.
    EXPECT_EQ(parse_fraction(".5", 2), 500000000u);
    EXPECT_EQ(parse_fraction(",000000001", 10), 1u);
    // Ten digits follow the point; the tenth, a 9, is cut off and does not round the result up to
    // 123456790.
    EXPECT_EQ(parse_fraction(".1234567899", 11), 123456789u);
    // Quotes and backslashes get a backslash, while the newline and byte 0xff become hex escapes.
    // Byte 0x7f passes unchanged, so the expected text has it in an ordinary literal between two
    // raw ones, where the escape would stay as four characters.
    EXPECT_EQ(quote_time_text("a\"b\\c\n\x7f\xff"), R"("a\"b\\c\x0a)" "\x7f" R"(\xff")");
    EXPECT_TRUE(build_date_time(-9999, 1, 1, 0, 0, 0, 0, 0));
    EXPECT_FALSE(build_date_time(10000, 1, 1, 0, 0, 0, 0, 0));
    EXPECT_FALSE(build_date_time(2006, 2, 29, 0, 0, 0, 0, 0));
    EXPECT_FALSE(build_date_time(2006, 1, 1, 0, 0, 0, 1000000000, 0));
    // The offset bound lies just under 26 hours: 93599 seconds is 25:59:59 and passes, while 93600
    // in either direction is outside it; the next line tries the negative side.
    EXPECT_TRUE(build_date_time(2006, 1, 1, 0, 0, 0, 0, 93599));
    EXPECT_FALSE(build_date_time(2006, 1, 1, 0, 0, 0, 0, -93600));
    // The instant of a negative year.
    EXPECT_EQ(build_date_time(-1, 12, 31, 23, 59, 59, 0, 0)->unix_seconds(), -62167219201);
}

} // namespace
} // namespace zerva::hosted
