/*
 * Covers date-times in both directions: written as RFC 3339 text, with their own offset or as UTC
 * with microseconds, and parsed back from such text. A DateTime holds the instant in UTC seconds,
 * the nanoseconds within that second and the offset used for display, and the tests check these
 * three separately. Refused texts are compared by their exact reason, so the wording is part of
 * what is fixed here. One test changes the TZ variable of the whole process and puts it back
 * before it checks anything.
 */
#include "core/timetext.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

namespace zerva::core {
namespace {

using namespace std::chrono;

DateTime at(int y, unsigned m, unsigned d, int hh, int mm, int ss, uint32_t ns = 0, int32_t offset = 0) {
    // The wall clock at `offset`, so the instant is the wall clock minus the offset.
    const auto date = sys_days(year(y) / month(m) / std::chrono::day(d));
    // For 12:00:00 at offset 19800 this gives 06:30:00 UTC. An offset west of Greenwich is
    // negative and so moves the instant later: 22:00 at -08:00 is 06:00 UTC on the next day.
    const auto secs = date + hours(hh) + minutes(mm) + seconds(ss) - seconds(offset);
    return DateTime{secs, ns, offset};
}

TEST(TimeText, Rfc3339NanoAndUtcMicros) {
    struct Case {
        DateTime t;
        // The first text keeps the value's own offset, the second is converted to UTC.
        std::string nano, micros;
    };
    // The nano form drops trailing zeros, and the point with them when nothing is left: 120000000
    // becomes ".12". The micros form has six digits throughout and cuts instead of rounding, so
    // 999999999 stays ".999999" and does not carry into the next second. Years are padded to four
    // digits, with a minus sign in front of the padding.
    const std::vector<Case> cases = {
        {at(2024, 2, 29, 23, 59, 59, 120000000), "2024-02-29T23:59:59.12Z", "2024-02-29T23:59:59.120000Z"},
        {at(2024, 2, 29, 23, 59, 59), "2024-02-29T23:59:59Z", "2024-02-29T23:59:59.000000Z"},
        {at(2024, 1, 1, 0, 0, 0, 500000000), "2024-01-01T00:00:00.5Z", "2024-01-01T00:00:00.500000Z"},
        {at(2024, 1, 1, 0, 0, 0, 1000000), "2024-01-01T00:00:00.001Z", "2024-01-01T00:00:00.001000Z"},
        {at(2024, 1, 1, 0, 0, 0, 999999999), "2024-01-01T00:00:00.999999999Z", "2024-01-01T00:00:00.999999Z"},
        {at(2024, 1, 1, 0, 0, 0, 1), "2024-01-01T00:00:00.000000001Z", "2024-01-01T00:00:00.000000Z"},
        {at(2024, 5, 6, 12, 0, 0, 0, 5 * 3600 + 1800), "2024-05-06T12:00:00+05:30", "2024-05-06T06:30:00.000000Z"},
        {at(2024, 5, 6, 1, 0, 0, 0, -8 * 3600), "2024-05-06T01:00:00-08:00", "2024-05-06T09:00:00.000000Z"},
        {at(2023, 12, 31, 22, 0, 0, 0, -8 * 3600), "2023-12-31T22:00:00-08:00", "2024-01-01T06:00:00.000000Z"},
        {at(1969, 12, 31, 23, 59, 59, 250000000), "1969-12-31T23:59:59.25Z", "1969-12-31T23:59:59.250000Z"},
        {at(5, 3, 1, 0, 0, 0), "0005-03-01T00:00:00Z", "0005-03-01T00:00:00.000000Z"},
        {at(-1, 12, 31, 23, 59, 59), "-0001-12-31T23:59:59Z", "-0001-12-31T23:59:59.000000Z"},
        {at(9999, 12, 31, 23, 59, 59), "9999-12-31T23:59:59Z", "9999-12-31T23:59:59.000000Z"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(format_rfc3339_nano(c.t), c.nano);
        EXPECT_EQ(format_utc_micros(c.t), c.micros);
    }
}

TEST(TimeText, ZoneOffsets) {
    struct Case {
        // A negative offset has the minus on each part that is not zero, as in -9, -30 for
        // "-09:30".
        int h, m, s;
        std::string want;
    };
    // Seconds are cut toward zero, and the sign follows what remains: -61 seconds give "-00:01",
    // but -30 give "+00:00". "Z" needs all three parts to be zero, so 30 seconds also come out as
    // "+00:00".
    const std::vector<Case> cases = {
        {0, 0, 0, "Z"},        {5, 30, 0, "+05:30"},  {-8, 0, 0, "-08:00"}, {0, 0, -30, "+00:00"},
        {0, 0, 30, "+00:00"},  {0, -1, 0, "-00:01"},  {0, 0, -60, "-00:01"}, {14, 0, 0, "+14:00"},
        {0, 0, -61, "-00:01"}, {-9, -30, 0, "-09:30"}, {1, 0, 59, "+01:00"},
    };
    for (const auto& c : cases) {
        std::string out;
        append_zone_offset(out, c.h, c.m, c.s);
        EXPECT_EQ(out, c.want) << c.h << ":" << c.m << ":" << c.s;
    }
}

TEST(TimeText, FromSysKeepsNanosecondsBeforeTheEpoch) {
    const auto t = sys_time<nanoseconds>(nanoseconds(-1)); // 1969-12-31T23:59:59.999999999Z
    const DateTime d = DateTime::from_sys(t);
    // The split rounds down, not toward zero: -1 ns is second -1 plus 999999999 ns. Rounding
    // toward zero would give second 0 and a negative rest, which the unsigned field cannot hold.
    EXPECT_EQ(d.unix_seconds(), -1);
    EXPECT_EQ(d.nanosecond, 999999999u);
    EXPECT_EQ(d.to_sys(), t);
    EXPECT_EQ(format_rfc3339_nano(d), "1969-12-31T23:59:59.999999999Z");
}

TEST(TimeText, LocalOffsetFollowsTz) {
    const char* old = std::getenv("TZ");
    // Copied at once, because setenv may invalidate the pointer that getenv returned.
    std::string saved = old ? old : "";
    setenv("TZ", "Asia/Kolkata", 1);
    tzset();
    const DateTime d = DateTime::local(sys_days(year(2024) / 1 / 1));
    // Restored before the checks, so that neither a skip nor a failure leaves later tests in the
    // wrong zone. A variable that was unset is removed again, as an empty TZ is not the same as
    // none.
    if (old) setenv("TZ", saved.c_str(), 1);
    else unsetenv("TZ");
    tzset();
    // A zone name that cannot be found is treated as UTC, so an offset of 0 is taken to mean that
    // the zone files are missing.
    if (d.offset_seconds == 0) GTEST_SKIP() << "no zone files installed";
    // 5 * 3600 + 30 * 60, which shows midnight UTC as 05:30.
    EXPECT_EQ(d.offset_seconds, 19800);
    EXPECT_EQ(format_rfc3339_nano(d), "2024-01-01T05:30:00+05:30");
}

TEST(ParseRfc3339, Accepts) {
    struct Case {
        std::string in;
        int64_t utc_seconds;
        uint32_t nanos;
        int32_t offset;
    };
    const int64_t base = 1714979289; // 2024-05-06T07:08:09Z
    // The offset is subtracted to reach UTC: +02:00 gives base - 7200, -01:30 gives base + 5400.
    // Fraction digits after the ninth are cut. A leap second has no Unix second of its own, so it
    // becomes the last nanosecond of the second before it, 1483228799, and its text cannot be
    // written back unchanged.
    const std::vector<Case> cases = {
        {"2024-05-06T07:08:09Z", base, 0, 0},
        {"2024-05-06t07:08:09z", base, 0, 0},
        {"2024-05-06 07:08:09.123456789123+02:00", base - 7200, 123456789, 7200},
        {"2024-05-06T07:08:09.5-01:30", base + 5400, 500000000, -5400},
        {"2024-05-06T07:08:09+00:00", base, 0, 0},
        {"2016-12-31T23:59:60Z", 1483228799, 999999999, 0},        // a leap second
        {"2017-01-01T00:59:60+01:00", 1483228799, 999999999, 3600}, // the same one, elsewhere
        {"0001-01-01T00:00:00Z", -62135596800, 0, 0},
        {"2024-02-29T00:00:00Z", 1709164800, 0, 0},
    };
    for (const auto& c : cases) {
        auto t = parse_rfc3339(c.in);
        ASSERT_TRUE(t) << c.in << ": " << t.error();
        EXPECT_EQ(t->unix_seconds(), c.utc_seconds) << c.in;
        EXPECT_EQ(t->nanosecond, c.nanos) << c.in;
        EXPECT_EQ(t->offset_seconds, c.offset) << c.in;
    }
}

TEST(ParseRfc3339, Reasons) {
    struct Case {
        std::string in, reason;
    };
    // Two sorts of refusal: a component that cannot be read, and one that reads well but is out of
    // range. The line between them differs by component: month 00 and offset hour 24 fail while
    // being read, day 00 and offset minute 60 fail the range check. Digit counts are fixed, so "5"
    // is no month and "7" no hour.
    const std::vector<Case> cases = {
        {"", "the 'year' component could not be parsed"},
        {"202-05-06T07:08:09Z", "the 'year' component could not be parsed"},
        {"2024/05/06T07:08:09Z", "a character literal was not valid"},
        {"2024-00-06T07:08:09Z", "the 'month' component could not be parsed"},
        {"2024-5-06T07:08:09Z", "the 'month' component could not be parsed"},
        {"2024-05-6T07:08:09Z", "the 'day' component could not be parsed"},
        {"2024-05-06", "the 'separator' component could not be parsed"},
        {"2024-05-06T7:08:09Z", "the 'hour' component could not be parsed"},
        {"2024-05-06T07-08:09Z", "a character literal was not valid"},
        {"2024-05-06T07:8:09Z", "the 'minute' component could not be parsed"},
        {"2024-05-06T07:08:9Z", "the 'second' component could not be parsed"},
        {"2024-05-06T07:08:09.Z", "the 'subsecond' component could not be parsed"},
        {"2024-05-06T07:08:09", "the 'offset hour' component could not be parsed"},
        {"2024-05-06T07:08:09 02:00", "the 'offset hour' component could not be parsed"},
        {"2024-05-06T07:08:09+2:00", "the 'offset hour' component could not be parsed"},
        {"2024-05-06T07:08:09+24:00", "the 'offset hour' component could not be parsed"},
        {"2024-05-06T07:08:09+02", "a character literal was not valid"},
        {"2024-05-06T07:08:09+02:0", "the 'offset minute' component could not be parsed"},
        {"2024-05-06T07:08:09Zjunk", "unexpected trailing characters; the end of input was expected"},
        {"2024-02-30T00:00:00Z", "day was not in range"},
        {"2023-02-29T00:00:00Z", "day was not in range"},
        {"2024-04-00T00:00:00Z", "day was not in range"},
        {"2024-05-06T24:00:00Z", "hour was not in range"},
        {"2024-05-06T07:60:00Z", "minute was not in range"},
        {"2024-05-06T07:08:61Z", "second was not in range"},
        {"2024-05-06T07:08:60Z", "second was not in range"}, // not at the end of a month
        {"2016-12-31T23:59:60+01:00", "second was not in range"}, // 22:59:60 UTC
        {"2024-05-06T07:08:09+02:60", "offset minute was not in range"},
    };
    for (const auto& c : cases) {
        auto t = parse_rfc3339(c.in);
        ASSERT_FALSE(t) << c.in;
        EXPECT_EQ(t.error(), c.reason) << c.in;
    }
}

TEST(ParseRfc3339, RoundTripsWithFormat) {
    // These texts are already in the form the formatter writes. Others that parse would come back
    // changed: a lower-case "t" as "T", "+00:00" as "Z", a fraction ".10" as ".1".
    for (const char* s : {"2024-05-06T07:08:09.123456789+05:30", "1999-12-31T23:59:59Z", "2024-05-06T07:08:09.1-08:00"}) {
        auto t = parse_rfc3339(s);
        ASSERT_TRUE(t) << s;
        EXPECT_EQ(format_rfc3339_nano(*t), s);
    }
}

} // namespace
} // namespace zerva::core
