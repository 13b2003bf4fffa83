/*
 * Turns a JSON time value into a core::DateTime or an error text. parse_rfc3339 handles null and
 * the quotes, then tries the fast parser, which accepts the strict form and gives no reason when
 * it declines. The general parser then reads the same text again from the start, accepts some
 * looser forms and names the first element it cannot read. Both end in build_date_time, which does
 * the range checks and the conversion to UTC.
 */
#include "hosted/jsontime.hpp"

#include <chrono>

#include "core/quote.hpp"

namespace zerva::hosted {

namespace {

// Error texts quote this layout, and the elements named in parse_rfc3339_general are pieces of it.
constexpr std::string_view kLayout = "2006-01-02T15:04:05Z07:00";

bool is_digit(char c) { return c >= '0' && c <= '9'; }
int digit(char c) { return c - '0'; }

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The two digits at `pos`, or -1.
int two_digits(std::string_view s, size_t pos) {
    if (s.size() < pos + 2 || !is_digit(s[pos]) || !is_digit(s[pos + 1])) return -1;
    return digit(s[pos]) * 10 + digit(s[pos + 1]);
}

// `month` must already be within 1 to 12; callers test it first. Leap years are covered: February
// 2024 gives 29.
int days_in_month(int year, int month) {
    using namespace std::chrono;
    return static_cast<int>(unsigned(year_month_day_last(std::chrono::year(year), month_day_last(std::chrono::month(
                                         static_cast<unsigned>(month))))
                                         .day()));
}

} // namespace

// `bytes` starts at the separator, and `count` includes it; the rest must be digits. Ten bytes are
// the separator and nine digits, so further digits are cut off, not rounded, and the value fits 32
// bits. For `.25`, count is 3: 25 is multiplied by ten seven times, giving 250000000.
uint32_t parse_fraction(const char* bytes, size_t count) {
    if (count > 10) count = 10;
    uint32_t ns = 0;
    for (size_t i = 1; i < count; ++i) ns = ns * 10 + static_cast<uint32_t>(digit(bytes[i]));
    for (size_t i = count; i < 10; ++i) ns *= 10;
    return ns;
}

std::string quote_time_text(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += ch;
        } else if (c < 0x20 || c >= 0x80) {
            // Works by byte, so a two-byte UTF-8 character comes out as two escapes, and a line
            // feed is written in hex too.
            out += "\\x";
            core::append_hex_digits(out, c, 2);
        } else {
            out += ch;
        }
    }
    out += '"';
    return out;
}

// `rest` is the input not yet consumed at the failure. For "2024-1-05T00:00:00Z" the text ends:
// cannot parse "1-05T00:00:00Z" as "01".
std::string time_parse_error(std::string_view value, std::string_view rest, std::string_view element) {
    std::string out = "parsing time ";
    out += quote_time_text(value);
    out += " as ";
    out += quote_time_text(kLayout);
    out += ": cannot parse ";
    out += quote_time_text(rest);
    out += " as ";
    out += quote_time_text(element);
    return out;
}

std::string time_range_error(std::string_view value, std::string_view message) {
    std::string out = "parsing time ";
    out += quote_time_text(value);
    out += message;
    return out;
}

std::optional<core::DateTime> build_date_time(int year, int month, int day, int hour, int minute, int second,
                                              uint32_t nanosecond, int32_t offset_seconds) {
    // The order matters: days_in_month is called only once the month is known to be valid.
    if (year < -9999 || year > 9999 || month < 1 || month > 12 || day < 1 || day > days_in_month(year, month))
        return std::nullopt;
    if (hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59) return std::nullopt;
    // Offsets must stay below 26 hours (93600 seconds) either way.
    if (nanosecond >= 1000000000u || offset_seconds <= -93600 || offset_seconds >= 93600) return std::nullopt;
    using namespace std::chrono;
    const sys_days date{year_month_day(std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                                       std::chrono::day(static_cast<unsigned>(day)))};
    // Widened to 64 bits before multiplying, since the seconds of distant years overflow 32.
    // Subtracting the offset gives UTC: 01:00 at +02:00 is 3600 - 7200 = -3600, or 23:00 the day
    // before.
    const int64_t local = int64_t{date.time_since_epoch().count()} * 86400 + hour * 3600 + minute * 60 + second;
    return core::DateTime{sys_seconds(seconds(local - offset_seconds)), nanosecond, offset_seconds};
}

namespace detail {

std::optional<core::DateTime> parse_rfc3339_fast(std::string_view v) {
    if (v.size() < 19) return std::nullopt;
    // With these positions known to be digits, two_digits cannot return -1 below, so the time
    // parts need only upper bounds.
    for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9, 11, 12, 14, 15, 17, 18})
        if (!is_digit(v[i])) return std::nullopt;
    if (v[4] != '-' || v[7] != '-' || v[10] != 'T' || v[13] != ':' || v[16] != ':') return std::nullopt;
    const int year = digit(v[0]) * 1000 + digit(v[1]) * 100 + digit(v[2]) * 10 + digit(v[3]);
    const int month = two_digits(v, 5), day = two_digits(v, 8);
    const int hour = two_digits(v, 11), minute = two_digits(v, 14), second = two_digits(v, 17);
    if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month)) return std::nullopt;
    if (hour > 23 || minute > 59 || second > 59) return std::nullopt;
    size_t pos = 19;
    uint32_t ns = 0;
    if (v.size() - pos >= 2 && v[pos] == '.' && is_digit(v[pos + 1])) {
        size_t end = pos + 1;
        while (end < v.size() && is_digit(v[end])) ++end;
        ns = parse_fraction(v.data() + pos, end - pos);
        pos = end;
    }
    // The zone must be all that remains, so trailing text, or a point without digits, is declined
    // here.
    const std::string_view zone = v.substr(pos);
    int32_t offset = 0;
    if (zone == "Z") {
    } else if (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && zone[3] == ':') {
        const int hh = two_digits(zone, 1), mm = two_digits(zone, 4);
        if (hh < 0 || hh > 23 || mm < 0 || mm > 59) return std::nullopt;
        // For -05:30 this is -(5 * 60 + 30) * 60 = -19800.
        offset = (zone[0] == '-' ? -1 : 1) * (hh * 60 + mm) * 60;
    } else {
        return std::nullopt;
    }
    return build_date_time(year, month, day, hour, minute, second, ns, offset);
}

std::expected<core::DateTime, std::string> parse_rfc3339_general(std::string_view value) {
    std::string_view rest = value;
    // Captures `rest` by reference, so the message shows what is left at the time of the failure.
    // The take functions consume nothing when they fail, which keeps the offending text in it.
    const auto cannot = [&](std::string_view element) {
        return std::unexpected(time_parse_error(value, rest, element));
    };
    const auto range = [&](std::string_view message) { return std::unexpected(time_range_error(value, message)); };
    // Exactly n digits at the front of rest, consumed; -1 when they are not there.
    const auto take_digits = [&](size_t n) {
        if (rest.size() < n) return -1;
        int v = 0;
        for (size_t i = 0; i < n; ++i) {
            if (!is_digit(rest[i])) return -1;
            v = v * 10 + digit(rest[i]);
        }
        rest.remove_prefix(n);
        return v;
    };
    const auto take_byte = [&](char c) {
        if (rest.empty() || rest[0] != c) return false;
        rest.remove_prefix(1);
        return true;
    };

    const int year = take_digits(4);
    if (year < 0) return cannot("2006");
    if (!take_byte('-')) return cannot("-");
    const int month = take_digits(2);
    if (month < 0) return cannot("01");
    if (month < 1 || month > 12) return range(": month out of range");
    if (!take_byte('-')) return cannot("-");
    const int day = take_digits(2);
    if (day < 0) return cannot("02");
    if (!take_byte('T')) return cannot("T");

    // The hour may have one digit: `T7:05:00Z` is read as 7.
    if (rest.empty() || !is_digit(rest[0])) return cannot("15");
    int hour = digit(rest[0]);
    if (rest.size() > 1 && is_digit(rest[1])) {
        hour = hour * 10 + digit(rest[1]);
        rest.remove_prefix(2);
    } else {
        rest.remove_prefix(1);
    }
    if (hour >= 24) return range(": hour out of range");
    if (!take_byte(':')) return cannot(":");
    const int minute = take_digits(2);
    if (minute < 0) return cannot("04");
    if (minute >= 60) return range(": minute out of range");
    if (!take_byte(':')) return cannot(":");
    const int second = take_digits(2);
    if (second < 0) return cannot("05");
    if (second >= 60) return range(": second out of range");

    uint32_t ns = 0;
    // A comma is accepted as well as a point. Without a digit after it, the separator stays in
    // `rest` and fails as a zone.
    if (rest.size() >= 2 && (rest[0] == '.' || rest[0] == ',') && is_digit(rest[1])) {
        size_t end = 1;
        while (end < rest.size() && is_digit(rest[end])) ++end;
        ns = parse_fraction(rest.data(), end);
        rest.remove_prefix(end);
    }

    int32_t offset = 0;
    if (!rest.empty() && rest[0] == 'Z') {
        rest.remove_prefix(1);
    } else {
        if (rest.size() < 6 || rest[3] != ':' || !is_digit(rest[1]) || !is_digit(rest[2])) return cannot("Z07:00");
        const int hh = two_digits(rest, 1);
        const int mm_read = two_digits(rest, 4);
        // Unreadable minutes count as 0 for now, so that an hour above 24 is reported first:
        // `+25:xx` gives the hour range error, `+05:xx` the "cannot parse" one.
        const int mm = mm_read < 0 ? 0 : mm_read;
        // 60 minutes and 24 hours are themselves accepted; `+24:60` makes 90000 seconds, still
        // within the limit of build_date_time.
        if (mm > 60) return range(": time zone offset minute out of range");
        if (hh > 24) return range(": time zone offset hour out of range");
        if (mm_read < 0 || (rest[0] != '+' && rest[0] != '-')) return cannot("Z07:00");
        offset = (rest[0] == '-' ? -1 : 1) * (hh * 60 + mm) * 60;
        rest.remove_prefix(6);
    }

    if (!rest.empty()) return range(": extra text: " + quote_time_text(rest));
    // The day is checked last, so a malformed time or zone is reported ahead of a day such as
    // February 30.
    if (day < 1 || day > days_in_month(year, month)) return range(": day out of range");
    auto built = build_date_time(year, month, day, hour, minute, second, ns, offset);
    // Every part was checked above, so this cannot refuse; the text only keeps the
    // function total.
    if (!built) return range(": out of range");
    return *built;
}

} // namespace detail

std::expected<std::optional<core::DateTime>, std::string> parse_rfc3339(std::string_view raw) {
    size_t i = 0;
    while (i < raw.size() && is_json_space(raw[i])) ++i;
    raw.remove_prefix(i);
    // An empty optional inside a successful result stands for null, distinct from an error. The
    // first letter alone decides.
    if (!raw.empty() && raw[0] == 'n') return std::optional<core::DateTime>();
    // The length test keeps a single quote from serving as both ends. Only leading white space was
    // removed, so the closing quote must be the last byte.
    if (raw.size() < 2 || raw.front() != '"' || raw.back() != '"')
        return std::unexpected(std::string("Time.UnmarshalJSON: input is not a JSON string"));
    const std::string_view value = raw.substr(1, raw.size() - 2);
    if (auto fast = detail::parse_rfc3339_fast(value)) return std::optional<core::DateTime>(*fast);
    auto general = detail::parse_rfc3339_general(value);
    if (!general) return std::unexpected(std::move(general).error());
    return std::optional<core::DateTime>(*general);
}

} // namespace zerva::hosted
