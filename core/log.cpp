/*
 * Builds each log record as one complete line, JSON or text, and hands it to a LogWriter.
 * write_line takes the wall clock time, has format_line build the line before any lock is held,
 * and then writes and flushes under the mutex. The two formats share the record layout but have
 * separate value appenders, since a text value is quoted only when needed and a JSON value must
 * keep its type. An exception from the writer silences the logger from then on.
 */
#include "core/log.hpp"

#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <exception>

#include "core/clock.hpp"
#include "core/quote.hpp"
#include "core/utf8.hpp"

namespace zerva::core {

namespace {

class StderrWriter final : public LogWriter {
public:
    // write may accept only part of the bytes, so the loop goes on with the rest. On a false
    // result the front of the line may already have been written.
    bool write_all(std::string_view bytes) override {
        while (!bytes.empty()) {
            ssize_t n = ::write(2, bytes.data(), bytes.size());
            if (n < 0) {
                // A signal that arrives before anything was written is no failure, so the same
                // bytes are tried again.
                if (errno == EINTR) continue;
                return false;
            }
            // Without this a write that takes nothing would loop forever.
            if (n == 0) return false;
            bytes.remove_prefix(static_cast<size_t>(n));
        }
        return true;
    }
};

// Digits come out lowest first, so the buffer is filled from its end. The largest 128-bit value
// has 39 digits, and the do-while makes zero come out as one 0.
void append_uint(std::string& out, unsigned __int128 v) {
    char buf[40];
    size_t i = sizeof buf;
    do {
        buf[--i] = static_cast<char>('0' + static_cast<int>(v % 10));
        v /= 10;
    } while (v != 0);
    out.append(buf + i, sizeof buf - i);
}

void append_2(std::string& out, unsigned v) {
    out.push_back(static_cast<char>('0' + v / 10 % 10));
    out.push_back(static_cast<char>('0' + v % 10));
}

// The quotient, then the remainder as `digits` digits without trailing zeros after a
// point (nothing when they are all zero), then the unit.
void append_fraction(std::string& out, uint64_t value, uint64_t unit, int digits, std::string_view suffix) {
    append_uint(out, value / unit);
    uint64_t rem = value % unit;
    if (rem != 0) {
        char buf[9];
        // Filling from the right keeps the leading zeros of the fraction: 1050 with unit 1000
        // leaves 50, stored as 050 and written as 1.05. `digits` must match the zeros of `unit`
        // and may not exceed the nine bytes of buf.
        for (int i = digits - 1; i >= 0; --i) {
            buf[i] = static_cast<char>('0' + rem % 10);
            rem /= 10;
        }
        int len = digits;
        while (len > 0 && buf[len - 1] == '0') --len;
        out.push_back('.');
        out.append(buf, static_cast<size_t>(len));
    }
    out += suffix;
}

// Covers only spaces beyond ASCII; needs_quoting catches the ASCII ones itself by testing for
// bytes up to 0x20.
bool is_unicode_space(char32_t c) {
    return c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 ||
           c == 0x202F || c == 0x205F || c == 0x3000;
}

// Decides whether a key or value can stand bare in a key=value line. An empty text, a space, a
// quote or an equals sign would blur where the pair begins or ends.
bool needs_quoting(std::string_view s) {
    if (s.empty()) return true;
    for (size_t i = 0; i < s.size();) {
        unsigned char b = static_cast<unsigned char>(s[i]);
        if (b < 0x80) {
            if (b <= 0x20 || b == '"' || b == '=') return true;
            ++i;
            continue;
        }
        Utf8Char ch = decode_utf8(s, i);
        if (ch.len == 0) return true; // an invalid byte is shown escaped
        if (is_unicode_space(ch.value) || !is_print(ch.value)) return true;
        i += ch.len;
    }
    return false;
}

void append_rfc3339(std::string& out, const DateTime& t) { out += format_rfc3339_nano(t); }

void append_text_date_time(std::string& out, const DateTime& t) {
    using namespace std::chrono;
    // Shifts the instant by the offset so that the calendar arithmetic below, which knows no
    // zones, yields local fields.
    sys_seconds local = t.seconds + seconds(t.offset_seconds);
    // floor rounds towards the past, so the time of day stays between 0 and 24 hours even before
    // 1970.
    auto day = floor<days>(local);
    year_month_day ymd(day);
    hh_mm_ss<seconds> tod(local - day);
    int year = static_cast<int>(ymd.year());
    // The sign is written first so that the zero padding counts digits only: year -5 becomes
    // -0005.
    if (year < 0) {
        out.push_back('-');
        year = -year;
    }
    std::string y = std::to_string(year);
    if (y.size() < 4) out.append(4 - y.size(), '0');
    out += y;
    out.push_back('/');
    append_2(out, static_cast<unsigned>(ymd.month()));
    out.push_back('/');
    append_2(out, static_cast<unsigned>(ymd.day()));
    out.push_back(' ');
    append_2(out, static_cast<unsigned>(tod.hours().count()));
    out.push_back(':');
    append_2(out, static_cast<unsigned>(tod.minutes().count()));
    out.push_back(':');
    append_2(out, static_cast<unsigned>(tod.seconds().count()));
}

void append_json_value(std::string& out, const LogValue& v) {
    switch (v.kind()) {
    case LogValue::Kind::Text: append_log_json_string(out, v.text()); break;
    case LogValue::Kind::Int: append_decimal(out, v.int_value()); break;
    case LogValue::Kind::Uint: append_uint(out, v.uint_value()); break;
    case LogValue::Kind::Bool: out += v.bool_value() ? "true" : "false"; break;
    case LogValue::Kind::Duration: {
        LogDuration d = v.duration();
        // Widened before multiplying, because a large count of seconds times 10^9 does not fit in
        // 64 bits. 2 seconds and 5 nanoseconds give 2000000005.
        append_uint(out, static_cast<unsigned __int128>(d.seconds) * 1000000000u + d.nanos);
        break;
    }
    case LogValue::Kind::Time:
        out.push_back('"');
        append_rfc3339(out, v.time());
        out.push_back('"');
        break;
    case LogValue::Kind::List: {
        out.push_back('[');
        bool first = true;
        for (const std::string& item : v.list()) {
            if (!first) out.push_back(',');
            first = false;
            append_log_json_string(out, item);
        }
        out.push_back(']');
        break;
    }
    }
}

void append_text_field_value(std::string& out, const LogValue& v) {
    switch (v.kind()) {
    case LogValue::Kind::Text: append_log_text_value(out, v.text()); break;
    case LogValue::Kind::Int: append_decimal(out, v.int_value()); break;
    case LogValue::Kind::Uint: append_uint(out, v.uint_value()); break;
    case LogValue::Kind::Bool: out += v.bool_value() ? "true" : "false"; break;
    case LogValue::Kind::Duration: append_duration(out, v.duration().seconds, v.duration().nanos); break;
    case LogValue::Kind::Time: append_log_text_value(out, format_rfc3339_nano(v.time())); break;
    case LogValue::Kind::List: {
        // The list is joined first and quoted as a whole: a and b become "[a b]" in quotes because
        // of the space, while a single a stays a bare [a].
        std::string joined = "[";
        bool first = true;
        for (const std::string& item : v.list()) {
            if (!first) joined.push_back(' ');
            first = false;
            joined += item;
        }
        joined.push_back(']');
        append_log_text_value(out, joined);
        break;
    }
    }
}

} // namespace

std::string_view level_text(Level level) {
    switch (level) {
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
    }
    // Reached only by a value outside the four enumerators.
    return "INFO";
}

std::unique_ptr<LogWriter> stderr_writer() { return std::make_unique<StderrWriter>(); }

int32_t capture_local_offset() {
    time_t now = ::time(nullptr);
    struct tm local {};
    if (localtime_r(&now, &local) == nullptr) return 0;
    long off = local.tm_gmtoff;
    // Only offsets strictly within 26 hours are kept, so the hours fit the small field in which
    // Logger stores them; others count as UTC.
    if (off <= -93600 || off >= 93600) return 0;
    return static_cast<int32_t>(off);
}

// Below one second a single unit is chosen by size, so 1500 ns is 1.5µs. From one second on the
// parts are chained, so 90.5 seconds is 1m30.5s.
void append_duration(std::string& out, uint64_t seconds, uint32_t nanos) {
    // Carries whole seconds out of nanos, since the branches below rely on it being under 10^9: 1
    // s and 2500000000 ns become 3 s and 500000000 ns.
    if (nanos >= 1000000000) {
        seconds += nanos / 1000000000;
        nanos %= 1000000000;
    }
    if (seconds == 0) {
        if (nanos == 0) out += "0s";
        else if (nanos < 1000) {
            append_uint(out, nanos);
            out += "ns";
        } else if (nanos < 1000000) {
            append_fraction(out, nanos, 1000, 3, "\u00b5s");
        } else {
            append_fraction(out, nanos, 1000000, 6, "ms");
        }
        return;
    }
    // From one second on the seconds count itself may be near 2^64, so hours and
    // minutes are taken from it rather than from a nanosecond total.
    uint64_t hours = seconds / 3600;
    uint64_t minutes = seconds / 60 % 60;
    uint64_t secs = seconds % 60;
    if (seconds >= 3600) {
        append_uint(out, hours);
        out.push_back('h');
    }
    // Also true whenever hours were written, so zero minutes are kept: 3600 seconds is 1h0m0s.
    if (seconds >= 60) {
        append_uint(out, minutes);
        out.push_back('m');
    }
    // secs is below 60, so this nanosecond total stays under 6 × 10^10 and cannot overflow.
    append_fraction(out, secs * 1000000000 + nanos, 1000000000, 9, "s");
}

std::string format_duration(uint64_t seconds, uint32_t nanos) {
    std::string out;
    append_duration(out, seconds, nanos);
    return out;
}

void append_log_text_value(std::string& out, std::string_view text) {
    if (needs_quoting(text)) append_quoted(out, text);
    else out += text;
}

void append_log_json_string(std::string& out, std::string_view s) {
    out.push_back('"');
    size_t plain = 0; // start of the run copied unchanged
    for (size_t i = 0; i < s.size();) {
        unsigned char b = static_cast<unsigned char>(s[i]);
        std::string_view esc;
        // How many input bytes the escape replaces. It stays 1 for an undecodable byte, so
        // decoding resumes at the very next byte and each stray one gets its own replacement.
        size_t len = 1;
        char uesc[6];
        if (b < 0x80) {
            if (b == '"') esc = "\\\"";
            else if (b == '\\') esc = "\\\\";
            else if (b == '\n') esc = "\\n";
            else if (b == '\r') esc = "\\r";
            else if (b == '\t') esc = "\\t";
            else if (b < 0x20) {
                uesc[0] = '\\', uesc[1] = 'u', uesc[2] = '0', uesc[3] = '0';
                uesc[4] = kHexDigits[b >> 4], uesc[5] = kHexDigits[b & 15];
                esc = std::string_view(uesc, 6);
            } else {
                ++i;
                continue;
            }
        } else {
            Utf8Char ch = decode_utf8(s, i);
            if (ch.len == 0) {
                // JSON lines must stay valid UTF-8: a stray byte becomes U+FFFD.
                esc = "\xef\xbf\xbd";
            } else if (ch.value == 0x2028) {
                esc = "\\u2028";
                len = ch.len;
            } else if (ch.value == 0x2029) {
                esc = "\\u2029";
                len = ch.len;
            } else {
                i += ch.len;
                continue;
            }
        }
        // The pending run must go out before the escape; `plain` then moves past the replaced
        // bytes, so they are not copied too.
        out.append(s.data() + plain, i - plain);
        out += esc;
        i += len;
        plain = i;
    }
    out.append(s.data() + plain, s.size() - plain);
    out.push_back('"');
}

Logger::Logger(LogFormat format, Level minimum, std::unique_ptr<LogWriter> writer, int32_t offset)
    : writer_(std::move(writer)), format_(format), minimum_(minimum) {
    // Division truncates towards zero, so the three parts share the sign of the offset and add up
    // to it again in write_line: -12600 is stored as -3, -30 and 0.
    off_h_ = static_cast<int8_t>(offset / 3600);
    off_m_ = static_cast<int8_t>(offset % 3600 / 60);
    off_s_ = static_cast<int8_t>(offset % 60);
}

// The local offset is read here, once for the logger, and not for each line.
std::shared_ptr<Logger> Logger::create(LogFormat format, Level minimum, std::unique_ptr<LogWriter> writer) {
    return std::make_shared<Logger>(format, minimum, std::move(writer), capture_local_offset());
}

std::string Logger::format_line(const DateTime& now, Level level, std::string_view message,
                                std::span<const LogField> fields) const {
    std::string line;
    // Only an estimate to save reallocations; a longer line still grows as needed.
    line.reserve(128 + message.size() + fields.size() * 24);
    if (format_ == LogFormat::Json) {
        line += "{\"time\":\"";
        append_rfc3339(line, now);
        line += "\",\"level\":\"";
        line += level_text(level);
        line += "\",\"msg\":";
        append_log_json_string(line, message);
        // Fields follow the three fixed keys in the caller's order, and a repeated key is written
        // again as it stands.
        for (const LogField& f : fields) {
            line.push_back(',');
            append_log_json_string(line, f.key);
            line.push_back(':');
            append_json_value(line, f.value);
        }
        line += "}\n";
    } else {
        append_text_date_time(line, now);
        line.push_back(' ');
        line += level_text(level);
        line.push_back(' ');
        line += message;
        for (const LogField& f : fields) {
            line.push_back(' ');
            append_log_text_value(line, f.key);
            line.push_back('=');
            append_text_field_value(line, f.value);
        }
        line.push_back('\n');
    }
    return line;
}

void Logger::write_line(Level level, std::string_view message, std::span<const LogField> fields) {
    int32_t offset = off_h_ * 3600 + off_m_ * 60 + off_s_;
    // The time is taken before the lock, so lines from competing threads may be written slightly
    // out of time order.
    DateTime now = DateTime::from_sys(std::chrono::time_point_cast<std::chrono::nanoseconds>(
                                          steady_clock()->wall_now()),
                                      offset);
    std::string line = format_line(now, level, message, fields);
    // Keeps lines of different threads from mixing and guards poisoned_, which is read and set
    // under it.
    std::lock_guard lock(mu_);
    if (poisoned_ || !writer_) return;
    // A write that merely returns false loses its line but leaves the logger running; only an
    // exception stops it, and that exception does not reach the caller.
    try {
        (void)writer_->write_all(line);
        writer_->flush();
    } catch (...) {
        // A writer that threw may have left a part of a line behind; later lines would
        // read as torn, so they are dropped from now on.
        poisoned_ = true;
    }
}

} // namespace zerva::core
