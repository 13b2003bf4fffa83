#pragma once
// Reading the one time that request bodies carry (`expires_at`): an RFC 3339 date-time
// given as a JSON string, or null. The reader follows the layout
// "2006-01-02T15:04:05Z07:00" element by element, and its failures are fixed texts that
// reach the client inside the body error:
//   parsing time "<value>" as "2006-01-02T15:04:05Z07:00": cannot parse "<rest>" as "<element>"
//   parsing time "<value>": month out of range (day, hour, minute, second,
//     time zone offset hour, time zone offset minute), or ": extra text: "<rest>""
//   Time.UnmarshalJSON: input is not a JSON string
//
// This is not core's parse_rfc3339 (which records and the client use): it accepts a
// one-digit hour, a comma before the fraction and offsets up to +24:60, rejects "z", and
// speaks in other texts. Both build core::DateTime through the standard calendar.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/timetext.hpp"

namespace zerva::hosted {

// The raw text of one JSON value (as the syntax scan accepted it; white space before it
// is skipped) read as an optional time: null gives nothing, a string is read as above
// with its JSON escapes left undecoded, anything else fails. The result keeps the text's
// UTC offset.
std::expected<std::optional<core::DateTime>, std::string> parse_rfc3339(std::string_view raw);

// The nanoseconds of a fraction: `bytes` starts at its "." or ","; only the first ten
// bytes count, so digits after the ninth are ignored (truncated, not rounded).
uint32_t parse_fraction(const char* bytes, size_t count);

// The text in double quotes, with \" and \\, and every byte below 0x20 or from 0x80 up
// as \xNN (each byte of a multi-byte character on its own).
std::string quote_time_text(std::string_view text);

// parsing time "<value>" as "2006-01-02T15:04:05Z07:00": cannot parse "<rest>" as "<element>"
std::string time_parse_error(std::string_view value, std::string_view rest, std::string_view element);
// parsing time "<value>"<message>, the message starting with ": ".
std::string time_range_error(std::string_view value, std::string_view message);

// The date-time of the given wall-clock parts at the offset (seconds east of UTC), or
// nothing outside the years -9999 to 9999, for a day not in its month, an hour above 23,
// a minute or second above 59, nanoseconds of 10^9 or more, or an offset of 26 hours or
// more either way.
std::optional<core::DateTime> build_date_time(int year, int month, int day, int hour, int minute, int second,
                                              uint32_t nanosecond, int32_t offset_seconds);

namespace detail {
// The two readers behind parse_rfc3339, given the value between the quotes: the fast one
// for the common form (nothing when it does not apply), and the general one that every
// value can fall back to and that produces every failure text. Exposed for the fuzz
// target, which checks that they agree.
std::optional<core::DateTime> parse_rfc3339_fast(std::string_view value);
std::expected<core::DateTime, std::string> parse_rfc3339_general(std::string_view value);
} // namespace detail

} // namespace zerva::hosted
