/*
 * Converts single JSON fields that may come in several forms into one C++ value each. Every reader
 * switches on the kind of the parsed value and returns either the value or an error that carries
 * only its message. Numeric times all pass through one range-checked conversion, and both text and
 * numeric times end in the same test that maps the zero instant to no time.
 */
#include "client/records.hpp"

#include <boost/json/value.hpp>

#include <cmath>

#include "core/jsontext.hpp"
#include "core/quote.hpp"

namespace zerva::client {

namespace json = boost::json;

namespace {

// The instant that stands for "no time" wherever a time is read: 0001-01-01T00:00:00Z.
constexpr int64_t kZeroTimeSeconds = -62135596800;
// -9999-01-01T00:00:00Z and 9999-12-31T23:59:59Z.
constexpr int64_t kMinSeconds = -377705116800;
constexpr int64_t kMaxSeconds = 253402300799;

// Both parts must match: half a second after the zero instant is still a time.
OptionalTime unless_zero(core::DateTime t) {
    if (t.unix_seconds() == kZeroTimeSeconds && t.nanosecond == 0) return std::nullopt;
    return t;
}

} // namespace

core::Error time_out_of_range_error(double x) {
    return core::Error("time " + core::shortest_decimal(x) + ": out of range");
}

core::Result<OptionalTime> time_from_unix(double x) {
    // NaN compares false with everything, so without this test it would fall into the milliseconds
    // branch, pass the range check there and reach the cast.
    if (std::isnan(x)) return std::unexpected(time_out_of_range_error(x));
    int64_t seconds;
    uint32_t nanos = 0;
    // The sign plays no part, so every negative number counts as seconds. 99999999999 is seconds,
    // while 100000000000 is milliseconds and gives second 100000000.
    if (x < 1e11) {
        const double s = std::trunc(x);
        // Tested before the cast, which would be undefined for negative infinity or a value too
        // large for int64_t.
        if (s < static_cast<double>(kMinSeconds)) return std::unexpected(time_out_of_range_error(x));
        seconds = static_cast<int64_t>(s);
    } else {
        const double ms = std::trunc(x);
        // Checked as a double first: the cast of a larger value would be undefined.
        if (ms >= static_cast<double>(kMaxSeconds + 1) * 1000.0) return std::unexpected(time_out_of_range_error(x));
        // ms is at least 1e11 here, so the remainder can't be negative: 1700000000123 gives second
        // 1700000000 and 123000000 nanoseconds. The largest value accepted is 253402300799999.
        const auto m = static_cast<int64_t>(ms);
        seconds = m / 1000;
        nanos = static_cast<uint32_t>(m % 1000) * 1000000u;
    }
    if (seconds < kMinSeconds || seconds > kMaxSeconds) return std::unexpected(time_out_of_range_error(x));
    return unless_zero(core::DateTime::from_unix(seconds, nanos));
}

core::Result<OptionalTime> deserialize_time(const json::value& v) {
    switch (v.kind()) {
    case json::kind::string: {
        const std::string_view s = v.get_string();
        if (s.empty()) return OptionalTime{};
        auto t = core::parse_rfc3339(s);
        if (!t) return std::unexpected(core::Error("parsing time " + core::quote_text(s) + ": " + t.error()));
        // Converted to UTC first, so 0001-01-01T01:00:00+01:00 also reads as no time.
        return unless_zero(t->to_utc());
    }
    // The conversion to double loses nothing for a time in range: the limit of about 2.5e14
    // milliseconds lies well below 2^53, up to which a double holds integers exactly.
    case json::kind::int64: return time_from_unix(static_cast<double>(v.get_int64()));
    case json::kind::uint64: return time_from_unix(static_cast<double>(v.get_uint64()));
    case json::kind::double_: return time_from_unix(v.get_double());
    case json::kind::null: return OptionalTime{};
    default: return std::unexpected(invalid_type_error(v, expecting::kTime));
    }
}

core::Result<OptionalTime> deserialize_optional_time(const json::value* v) {
    if (!v || v->is_null()) return OptionalTime{};
    return deserialize_time(*v);
}

core::Result<FileCount> deserialize_file_count(const json::value& v) {
    // A double has no case here, so 3.0 is refused even though it is whole.
    switch (v.kind()) {
    case json::kind::int64:
        if (v.get_int64() < 0) return std::unexpected(core::Error("number out of range"));
        return FileCount{{}, static_cast<uint64_t>(v.get_int64())};
    case json::kind::uint64: return FileCount{{}, v.get_uint64()};
    case json::kind::null: return FileCount{};
    case json::kind::array: {
        FileCount out;
        const auto& arr = v.get_array();
        out.paths.reserve(arr.size());
        for (const auto& el : arr) {
            // A null element keeps its place, so ["a", null] gives two paths, the second empty,
            // and a count of 2.
            if (el.is_null()) {
                out.paths.emplace_back();
                continue;
            }
            // One element of another kind fails the whole field; the paths gathered so far are
            // dropped.
            if (!el.is_string()) return std::unexpected(invalid_type_error(el, "a string"));
            out.paths.emplace_back(el.get_string());
        }
        out.count = out.paths.size();
        return out;
    }
    default: return std::unexpected(invalid_type_error(v, expecting::kFileCount));
    }
}

core::Result<std::string> deserialize_repo_id(const json::value& v) {
    switch (v.kind()) {
    case json::kind::string: return std::string(v.get_string());
    case json::kind::int64: return std::to_string(v.get_int64());
    case json::kind::uint64: return std::to_string(v.get_uint64());
    // A fractional id keeps its fraction as text: 1.5 becomes "1.5".
    case json::kind::double_: return core::shortest_decimal(v.get_double());
    case json::kind::null: return std::string();
    default: return std::unexpected(invalid_type_error(v, expecting::kRepoId));
    }
}

FileField visit_file_field(std::string_view key) {
    // Keys match exactly, case included: "Path" is ignored.
    if (key == "path") return FileField::Path;
    if (key == "blob") return FileField::Blob;
    if (key == "size") return FileField::Size;
    if (key == "executable") return FileField::Executable;
    return FileField::Ignored;
}

} // namespace zerva::client
