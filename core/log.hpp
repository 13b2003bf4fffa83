#pragma once
// The program's one logger: one line per event on standard error, as a JSON object (the
// servers) or as a text line for people. One Logger is shared by every task and thread
// that logs through it; each line is built without the lock and written whole under it.

#include <chrono>
#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/timetext.hpp"

namespace zerva::core {

enum class Level : uint8_t { Debug = 0, Info = 1, Warn = 2, Error = 3 };
enum class LogFormat : uint8_t { Json = 0, Text = 1, Off = 2 };

// "DEBUG", "INFO", "WARN", "ERROR".
std::string_view level_text(Level level);

// A length of time as the logger writes it: whole seconds and the nanoseconds after them.
struct LogDuration {
    uint64_t seconds = 0;
    uint32_t nanos = 0; // below 1e9
};

// The value of one field. Texts and lists are borrowed: they must outlive the log call
// (a temporary in the call's argument list does).
class LogValue {
public:
    enum class Kind : uint8_t { Text = 0, Int = 1, Uint = 2, Bool = 3, Duration = 4, Time = 5, List = 6 };

    LogValue(std::string_view text) : kind_(Kind::Text), text_(text) {}
    LogValue(const char* text) : kind_(Kind::Text), text_(text) {}
    LogValue(const std::string& text) : kind_(Kind::Text), text_(text) {}
    LogValue(bool b) : kind_(Kind::Bool), u_(b ? 1 : 0) {}
    template <std::signed_integral T>
        requires(!std::same_as<T, bool> && !std::same_as<T, char>)
    LogValue(T n) : kind_(Kind::Int), i_(n) {}
    template <std::unsigned_integral T>
        requires(!std::same_as<T, bool> && !std::same_as<T, char>)
    LogValue(T n) : kind_(Kind::Uint), u_(n) {}
    LogValue(LogDuration d) : kind_(Kind::Duration), u_(d.seconds), nanos_(d.nanos) {}
    // A negative duration is written as zero.
    template <class Rep, class Period>
    LogValue(std::chrono::duration<Rep, Period> d) : kind_(Kind::Duration) {
        auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
        if (ns < 0) ns = 0;
        u_ = static_cast<uint64_t>(ns) / 1000000000;
        nanos_ = static_cast<uint32_t>(static_cast<uint64_t>(ns) % 1000000000);
    }
    LogValue(const DateTime& t) : kind_(Kind::Time), time_(t) {}
    LogValue(std::span<const std::string> list) : kind_(Kind::List), list_(list) {}
    LogValue(const std::vector<std::string>& list) : kind_(Kind::List), list_(list) {}

    Kind kind() const { return kind_; }
    std::string_view text() const { return text_; }
    int64_t int_value() const { return i_; }
    uint64_t uint_value() const { return u_; }
    bool bool_value() const { return u_ != 0; }
    LogDuration duration() const { return LogDuration{u_, nanos_}; }
    const DateTime& time() const { return time_; }
    std::span<const std::string> list() const { return list_; }

private:
    Kind kind_;
    std::string_view text_;
    int64_t i_ = 0;
    uint64_t u_ = 0;
    uint32_t nanos_ = 0;
    DateTime time_{};
    std::span<const std::string> list_;
};

struct LogField {
    std::string_view key;
    LogValue value;
};

// Where the lines go. write_all is called once per line, under the logger's lock.
class LogWriter {
public:
    virtual ~LogWriter() = default;
    // Errors are ignored by the logger; the return value only says whether all was written.
    virtual bool write_all(std::string_view bytes) = 0;
    virtual void flush() {}
};

// Standard error, written with plain write(2) calls (no buffer of its own).
std::unique_ptr<LogWriter> stderr_writer();

class Logger {
public:
    // Captures the local UTC offset now (TZ and the zone file); it is never refreshed.
    static std::shared_ptr<Logger> create(LogFormat format, Level minimum, std::unique_ptr<LogWriter> writer);

    // Writes one line, or nothing when the format is Off or the level below the minimum.
    // Never fails; a write error is dropped.
    void log(Level level, std::string_view message, std::span<const LogField> fields) {
        if (format_ == LogFormat::Off || level < minimum_) return;
        write_line(level, message, fields);
    }
    void log(Level level, std::string_view message, std::initializer_list<LogField> fields = {}) {
        log(level, message, std::span<const LogField>(fields.begin(), fields.size()));
    }
    void debug(std::string_view m, std::initializer_list<LogField> f = {}) { log(Level::Debug, m, f); }
    void info(std::string_view m, std::initializer_list<LogField> f = {}) { log(Level::Info, m, f); }
    void warn(std::string_view m, std::initializer_list<LogField> f = {}) { log(Level::Warn, m, f); }
    void error(std::string_view m, std::initializer_list<LogField> f = {}) { log(Level::Error, m, f); }

    bool enabled(Level level) const { return format_ != LogFormat::Off && level >= minimum_; }
    LogFormat format() const { return format_; }
    Level minimum() const { return minimum_; }
    // The captured offset, hours, minutes and seconds each with the offset's sign.
    int8_t offset_hours() const { return off_h_; }
    int8_t offset_minutes() const { return off_m_; }
    int8_t offset_seconds() const { return off_s_; }

    // The line for an event at `now`, newline included, as log() writes it.
    std::string format_line(const DateTime& now, Level level, std::string_view message,
                            std::span<const LogField> fields) const;

    Logger(LogFormat format, Level minimum, std::unique_ptr<LogWriter> writer, int32_t offset_seconds);

private:
    void write_line(Level level, std::string_view message, std::span<const LogField> fields);

    std::mutex mu_;
    std::unique_ptr<LogWriter> writer_; // guarded by mu_
    bool poisoned_ = false;             // guarded by mu_: a write threw, so lines are dropped
    int8_t off_h_ = 0, off_m_ = 0, off_s_ = 0;
    LogFormat format_;
    Level minimum_;
};

// The local zone's offset now as the logger takes it: UTC when the conversion fails or
// the offset is not strictly within ±25:59:59.
int32_t capture_local_offset();

// Duration text: 0s, 999ns, 1.5µs, 2ms, 1.5s, 2m0s, 1h2m3.5s.
std::string format_duration(uint64_t seconds, uint32_t nanos);
void append_duration(std::string& out, uint64_t seconds, uint32_t nanos);

// A text as the text form writes it: bare, or quoted when it is empty or holds a blank,
// a control, '"', '=', or a non-ASCII character that is white space or not printable.
void append_log_text_value(std::string& out, std::string_view text);
// A JSON string by the logger's own escaping rule, quotes included.
void append_log_json_string(std::string& out, std::string_view text);

} // namespace zerva::core
