#include "core/http_response_head.hpp"

#include <boost/beast/http/status.hpp>

#include <charconv>
#include <cstdio>
#include <ctime>

namespace zerva::core::http {

namespace bhttp = boost::beast::http;

// A header a handler set that cannot be written as it is (an empty or odd name, a value
// holding a control byte) is left out rather than let it split the head or reach a
// peer that refuses the whole answer for it.
bool writable_field(const Field& f) { return is_token(f.name) && is_header_value(f.value); }

// Whether a comma-separated header value lists the token (ASCII case ignored).
bool has_token(std::string_view value, std::string_view token) {
    while (!value.empty()) {
        auto comma = value.find(',');
        auto item = value.substr(0, comma);
        while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
        while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
        if (iequals(item, token)) return true;
        if (comma == std::string_view::npos) break;
        value.remove_prefix(comma + 1);
    }
    return false;
}

bool headers_have_token(const Headers& h, std::string_view name, std::string_view token) {
    for (auto v : h.get_all(name))
        if (has_token(v, token)) return true;
    return false;
}

// A Content-Length the handler set: exactly one value of decimal digits.
std::optional<std::uint64_t> declared_length(const Headers& h) {
    auto values = h.get_all("content-length");
    if (values.size() != 1 || values[0].empty()) return std::nullopt;
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(values[0].data(), values[0].data() + values[0].size(), n);
    if (ec != std::errc() || end != values[0].data() + values[0].size()) return std::nullopt;
    return n;
}

// The IMF-fixdate of the current second ("Sun, 06 Nov 1994 08:49:37 GMT").
std::string_view date_now() {
    thread_local std::time_t last = -1;
    thread_local char text[32];
    std::time_t now = std::time(nullptr);
    if (now != last) {
        static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
        static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
        std::tm tm{};
        gmtime_r(&now, &tm);
        std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday % 7], tm.tm_mday,
                      kMonths[tm.tm_mon % 12], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
        last = now;
    }
    return text;
}

void append_status_line(std::string& out, unsigned status) {
    out += "HTTP/1.1 ";
    out += std::to_string(status);
    out += ' ';
    auto known = bhttp::int_to_status(status);
    if (known != bhttp::status::unknown) out += bhttp::obsolete_reason(known);
    out += "\r\n";
}

void append_field(std::string& out, std::string_view name, std::string_view value) {
    out += name;
    out += ": ";
    out += value;
    out += "\r\n";
}

// The minimal answer of a refused request head.
std::string refusal_head(unsigned status) {
    std::string out;
    append_status_line(out, status);
    append_field(out, "content-length", "0");
    append_field(out, "connection", "close");
    append_field(out, "date", date_now());
    out += "\r\n";
    return out;
}

} // namespace zerva::core::http
