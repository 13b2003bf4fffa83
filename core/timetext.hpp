#pragma once
// Time text: RFC 3339 date-times with up to nine fraction digits (logs, API answers) and
// the fixed six-digit UTC form that the canonical changeset JSON hashes.

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace zerva::core {

// A date-time with a UTC offset.
//
// `seconds` and `nanosecond` name the instant (whole seconds since the Unix epoch in
// UTC, rounded down, and the nanoseconds after them, 0 to 999999999); `offset_seconds`
// is the zone's offset east of UTC that the time is shown in (0 for UTC, 19800 for
// +05:30, -28800 for -08:00). Seconds rather than one nanosecond count, because the
// times read from outside span the years -9999 to 9999, beyond a 64-bit nanosecond count.
//
// == compares all three fields; use same_instant() to ignore the offset.
struct DateTime {
    std::chrono::sys_seconds seconds{};
    uint32_t nanosecond = 0;
    int32_t offset_seconds = 0;

    // From a clock reading (UTC), shown at the given offset.
    static DateTime from_sys(std::chrono::sys_time<std::chrono::nanoseconds> t, int32_t offset_seconds = 0);
    // From Unix seconds and nanoseconds (nanos 0 to 999999999), in UTC.
    static DateTime from_unix(int64_t seconds, uint32_t nanos);
    // The current time in UTC.
    static DateTime now_utc();
    // The current time at the local zone's offset (TZ and the system's zone file).
    static DateTime now_local();
    // An instant at the local zone's offset for that instant.
    static DateTime local(std::chrono::sys_time<std::chrono::nanoseconds> t);

    int64_t unix_seconds() const { return seconds.time_since_epoch().count(); }
    // The same instant shown in UTC.
    DateTime to_utc() const { return DateTime{seconds, nanosecond, 0}; }
    // The same instant with the nanoseconds cut to whole microseconds.
    DateTime truncated_to_micros() const { return DateTime{seconds, nanosecond / 1000 * 1000, offset_seconds}; }
    // The instant as a clock reading; only for years 1678 to 2261.
    std::chrono::sys_time<std::chrono::nanoseconds> to_sys() const {
        return std::chrono::sys_time<std::chrono::nanoseconds>(seconds) + std::chrono::nanoseconds(nanosecond);
    }
    bool same_instant(const DateTime& o) const { return seconds == o.seconds && nanosecond == o.nanosecond; }

    friend bool operator==(const DateTime&, const DateTime&) = default;
};

// The local zone's offset from UTC at an instant, in seconds east.
int32_t local_offset_seconds(std::chrono::sys_seconds at);

// RFC 3339 with up to nine fraction digits (trailing zeros dropped, no point when the
// fraction is 0), at the date-time's own offset: 2024-02-29T23:59:59.12Z, ...+05:30.
std::string format_rfc3339_nano(const DateTime& t);

// The instant in UTC with exactly six fraction digits and Z: 2024-02-29T23:59:59.120000Z.
std::string format_utc_micros(const DateTime& t);

// Appends format_utc_micros's text.
void append_utc_micros(std::string& out, const DateTime& t);

// Appends the wall-clock date and time of day at the date-time's offset, without
// fraction or zone: 2024-02-29T23:59:59 (a year of at least four digits, "-" before a
// negative one).
void append_date_time(std::string& out, const DateTime& t);

// Appends the zone designator of an offset: Z for 0, else +hh:mm or -hh:mm; the offset's
// seconds are dropped, so -30 seconds is +00:00.
void append_zone_offset(std::string& out, int hours, int minutes, int seconds);
void append_zone_offset(std::string& out, int32_t offset_seconds);

// Reads an RFC 3339 date-time (four-digit year, any one separator character, optional
// fraction of which the first nine digits count, Z/z or +hh:mm/-hh:mm, nothing after).
// The result keeps the text's offset. The error is the reason alone, such as "the 'day'
// component could not be parsed" or "day was not in range". A leap second is accepted
// only at 23:59:60 UTC on the last day of a month, and is read as 23:59:59.999999999.
std::expected<DateTime, std::string> parse_rfc3339(std::string_view text);

} // namespace zerva::core
