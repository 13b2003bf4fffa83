/*
 * Turns instants into RFC 3339 text and reads such text back, with its own integer calendar
 * arithmetic. Writers add the offset to the UTC seconds, split the sum into calendar fields and
 * append them to the caller's string. The parser collects the fields from left to right with a
 * cursor, leaves most range checks until the whole text has the right shape, and subtracts the
 * offset to get back to UTC. The C library is asked only for the local zone's offset.
 */
#include "core/timetext.hpp"

#include <time.h>

#include <cstdlib>

#include "core/clock.hpp"

namespace zerva::core {

namespace {

using std::chrono::nanoseconds;
using std::chrono::sys_seconds;

// Days since 1970-01-01 of a proleptic Gregorian date, and back (H. Hinnant's
// algorithms, in 64-bit so that any seconds count is safe).
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
    // Years are counted from March here, so January and February belong to the year before and a
    // leap day comes last in its year.
    y -= m <= 2;
    // Division truncates toward zero, so a negative year is shifted first to round down: year -1
    // gives era -1 and year 399 of it, never a negative yoe.
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    // The day within the March-based year: March 1 gives 0 and February 29 gives 365.
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // An era is 400 years or 146097 days, and 719468 moves day 0 to 1970-01-01: that date gives
    // era 4 and doe 135080, and 584388 + 135080 - 719468 is 0.
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

struct Civil {
    int64_t year;
    unsigned month, day, hour, minute, second;
};

Civil civil_from_seconds(int64_t secs) {
    int64_t days = secs / 86400;
    int64_t rem = secs % 86400;
    // The remainder takes the sign of the dividend, so times before 1970 borrow a day: -1 second
    // becomes day -1 and second 86399, which is 1969-12-31 23:59:59.
    if (rem < 0) {
        rem += 86400;
        --days;
    }
    const int64_t z = days + 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    // Takes the leap days out before dividing by 365, so that the last day of an era, 146096,
    // gives (146096 - 100 + 4 - 1) / 365 = 399 and not 400.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned d = doy - (153 * mp + 2) / 5 + 1;
    // Month 0 is March, so 10 and 11 are January and February, whose year is raised again below.
    const unsigned m = mp < 10 ? mp + 3 : mp - 9;
    const int64_t y = static_cast<int64_t>(yoe) + era * 400 + (m <= 2);
    const auto r = static_cast<unsigned>(rem);
    return {y, m, d, r / 3600, r / 60 % 60, r % 60};
}

bool is_leap_year(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// The month must be 1 to 12, as it indexes the table; the parser rejects others before it calls
// this.
unsigned days_in_month(int64_t y, unsigned m) {
    static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && is_leap_year(y) ? 29 : kDays[m - 1];
}

void append_2(std::string& out, unsigned v) {
    out += static_cast<char>('0' + v / 10 % 10);
    out += static_cast<char>('0' + v % 10);
}

// Digits are collected in reverse. A value wider than `width` is written in full, and 0 still
// gives one digit; the buffer has room for the 20 digits of the largest value.
void append_padded(std::string& out, uint64_t v, int width) {
    char buf[24];
    int n = 0;
    do {
        buf[n++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v);
    for (int i = n; i < width; ++i) out += '0';
    while (n) out += buf[--n];
}

} // namespace

DateTime DateTime::from_sys(std::chrono::sys_time<nanoseconds> t, int32_t offset_seconds) {
    // Rounds down rather than toward zero, so the nanoseconds are not negative before 1970: half a
    // second before the epoch is second -1 and 500000000 ns.
    auto secs = std::chrono::floor<std::chrono::seconds>(t);
    auto nanos = (t - secs).count();
    return DateTime{secs, static_cast<uint32_t>(nanos), offset_seconds};
}

DateTime DateTime::from_unix(int64_t seconds, uint32_t nanos) {
    return DateTime{sys_seconds(std::chrono::seconds(seconds)), nanos, 0};
}

DateTime DateTime::now_utc() { return from_sys(steady_clock()->wall_now()); }

DateTime DateTime::now_local() { return local(steady_clock()->wall_now()); }

DateTime DateTime::local(std::chrono::sys_time<nanoseconds> t) {
    DateTime d = from_sys(t);
    // Looked up for this very instant, since a zone's offset can change over the year.
    d.offset_seconds = local_offset_seconds(d.seconds);
    return d;
}

int32_t local_offset_seconds(sys_seconds at) {
    time_t t = static_cast<time_t>(at.time_since_epoch().count());
    struct tm tm {};
    // A time the C library cannot convert is shown as UTC.
    if (!localtime_r(&t, &tm)) return 0;
    return static_cast<int32_t>(tm.tm_gmtoff);
}

void append_date_time(std::string& out, const DateTime& t) {
    const Civil c = civil_from_seconds(t.unix_seconds() + t.offset_seconds);
    if (c.year < 0) {
        out += '-';
        append_padded(out, static_cast<uint64_t>(-c.year), 4);
    } else {
        append_padded(out, static_cast<uint64_t>(c.year), 4);
    }
    out += '-';
    append_2(out, c.month);
    out += '-';
    append_2(out, c.day);
    out += 'T';
    append_2(out, c.hour);
    out += ':';
    append_2(out, c.minute);
    out += ':';
    append_2(out, c.second);
}

void append_zone_offset(std::string& out, int32_t total) {
    if (total == 0) {
        out += 'Z';
        return;
    }
    // Tests for a whole minute, not for below zero, so that an offset of -1 to -59 seconds does
    // not come out as "-00:00".
    out += total <= -60 ? '-' : '+';
    // Widened before abs, because the lowest 32-bit value has no positive counterpart.
    const unsigned minutes = static_cast<unsigned>(std::abs(static_cast<int64_t>(total)) / 60);
    append_padded(out, minutes / 60, 2);
    out += ':';
    append_2(out, minutes % 60);
}

void append_zone_offset(std::string& out, int hours, int minutes, int seconds) {
    append_zone_offset(out, static_cast<int32_t>(hours * 3600 + minutes * 60 + seconds));
}

std::string format_rfc3339_nano(const DateTime& t) {
    std::string out;
    out.reserve(36);
    append_date_time(out, t);
    // Each zero cut from the end also narrows the width, which keeps the leading zeros right:
    // 5000000 ns becomes 5 with width 3, ".005". A zero fraction must not enter the loop, which
    // would not end.
    if (uint32_t ns = t.nanosecond % 1000000000u; ns != 0) {
        int digits = 9;
        while (ns % 10 == 0) {
            ns /= 10;
            --digits;
        }
        out += '.';
        append_padded(out, ns, digits);
    }
    append_zone_offset(out, t.offset_seconds);
    return out;
}

void append_utc_micros(std::string& out, const DateTime& t) {
    append_date_time(out, t.to_utc());
    out += '.';
    // Cuts rather than rounds, so 999999999 ns gives ".999999" and nothing carries into the
    // second.
    append_padded(out, t.nanosecond / 1000, 6);
    out += 'Z';
}

std::string format_utc_micros(const DateTime& t) {
    std::string out;
    out.reserve(27);
    append_utc_micros(out, t);
    return out;
}

namespace {

// A read that fails leaves `pos` where it was, so the caller can try another literal at the same
// place.
struct Cursor {
    std::string_view s;
    size_t pos = 0;

    bool at_end() const { return pos >= s.size(); }
    // Exactly n ASCII digits.
    bool digits(int n, unsigned& value) {
        // The subtraction relies on `pos` not passing the end; whatever moves the cursor keeps to
        // that.
        if (s.size() - pos < static_cast<size_t>(n)) return false;
        unsigned v = 0;
        for (int i = 0; i < n; ++i) {
            char c = s[pos + i];
            if (c < '0' || c > '9') return false;
            v = v * 10 + static_cast<unsigned>(c - '0');
        }
        pos += n;
        value = v;
        return true;
    }
    bool literal(char c) {
        if (at_end() || s[pos] != c) return false;
        ++pos;
        return true;
    }
};

std::unexpected<std::string> component(std::string_view name) {
    return std::unexpected("the '" + std::string(name) + "' component could not be parsed");
}
std::unexpected<std::string> out_of_range(std::string_view name) {
    return std::unexpected(std::string(name) + " was not in range");
}
std::unexpected<std::string> bad_literal() { return std::unexpected(std::string("a character literal was not valid")); }

} // namespace

// Shape errors win over most range errors: "2024-02-30Tx" is refused for its hour, not its day.
std::expected<DateTime, std::string> parse_rfc3339(std::string_view text) {
    Cursor in{text};
    unsigned year, month, day, hour, minute, second;
    if (!in.digits(4, year)) return component("year");
    if (!in.literal('-')) return bad_literal();
    if (!in.digits(2, month) || month == 0 || month > 12) return component("month");
    if (!in.literal('-')) return bad_literal();
    if (!in.digits(2, day)) return component("day");
    if (in.at_end()) return component("separator");
    {
        // Any one character separates the date from the time; skip a whole UTF-8
        // character so that a multi-byte separator does not break the hour.
        auto b = static_cast<unsigned char>(text[in.pos]);
        // A stray continuation byte counts as one character, and the min below keeps a cut-off
        // character from moving the cursor past the end.
        size_t len = b < 0x80 ? 1 : b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
        in.pos = std::min(text.size(), in.pos + len);
    }
    if (!in.digits(2, hour)) return component("hour");
    if (!in.literal(':')) return bad_literal();
    if (!in.digits(2, minute)) return component("minute");
    if (!in.literal(':')) return bad_literal();
    if (!in.digits(2, second)) return component("second");
    uint32_t nanos = 0;
    if (in.literal('.')) {
        int n = 0;
        while (!in.at_end() && text[in.pos] >= '0' && text[in.pos] <= '9') {
            // Digits after the ninth are passed over without being added, which also keeps `nanos`
            // within 32 bits.
            if (n < 9) nanos = nanos * 10 + static_cast<uint32_t>(text[in.pos] - '0');
            ++n;
            ++in.pos;
        }
        if (n == 0) return component("subsecond");
        // Scales a short fraction to nanoseconds: ".12" is 12, multiplied by ten seven times to
        // 120000000.
        for (int i = n; i < 9; ++i) nanos *= 10;
    }
    int32_t offset = 0;
    unsigned off_minute = 0;
    if (in.literal('Z') || in.literal('z')) {
    } else {
        int sign;
        if (in.literal('+')) sign = 1;
        else if (in.literal('-')) sign = -1;
        else return component("offset hour");
        unsigned off_hour;
        if (!in.digits(2, off_hour) || off_hour > 23) return component("offset hour");
        if (!in.literal(':')) return bad_literal();
        if (!in.digits(2, off_minute)) return component("offset minute");
        offset = sign * static_cast<int32_t>(off_hour * 3600 + off_minute * 60);
    }
    if (!in.at_end()) return std::unexpected(std::string("unexpected trailing characters; the end of input was expected"));

    if (day == 0 || day > days_in_month(year, month)) return out_of_range("day");
    if (hour > 23) return out_of_range("hour");
    if (minute > 59) return out_of_range("minute");
    if (second > 60) return out_of_range("second");
    if (off_minute > 59) return out_of_range("offset minute");

    const bool leap = second == 60;
    // Unix time has no number for a leap second, so it is folded into the end of the second before
    // it.
    if (leap) {
        second = 59;
        nanos = 999999999;
    }
    const int64_t local = days_from_civil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
    const int64_t utc = local - offset;
    if (leap) {
        // Judged in UTC, not in the text's own zone: 2017-01-01T05:29:60+05:30 passes, as it falls
        // on 2016-12-31 at 23:59:60 UTC.
        const Civil c = civil_from_seconds(utc);
        if (c.hour != 23 || c.minute != 59 || c.second != 59 || c.day != days_in_month(c.year, c.month))
            return out_of_range("second");
    }
    return DateTime{sys_seconds(std::chrono::seconds(utc)), nanos, offset};
}

} // namespace zerva::core
