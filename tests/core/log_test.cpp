/*
 * Tests the logger from the single value up to whole lines written by many threads. Fixed times
 * and offsets go through format_line(), which returns the line, so the exact bytes can be
 * compared. Loggers from create() read the real clock and zone, so those tests match patterns or
 * parts of a line. In-memory, failing and throwing writers take the place of the real output, and
 * the last tests use descriptor 2 itself.
 */
#include "core/log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <ctime>
#include <regex>
#include <stdexcept>
#include <thread>

#include "tests/support/process.hpp"

namespace zerva::core {
namespace {

using namespace std::chrono_literals;

// Collects what the logger writes; optionally writes each line in small pieces with
// pauses, so that two unlocked writers would interleave.
class MemoryWriter final : public LogWriter {
public:
    // The string belongs to the test and must outlive the logger that owns this writer.
    explicit MemoryWriter(std::string* out, bool piecewise = false) : out_(out), piecewise_(piecewise) {}
    bool write_all(std::string_view bytes) override {
        if (!piecewise_) {
            out_->append(bytes);
            return true;
        }
        while (!bytes.empty()) {
            // Seven bytes is far less than a line, so each line takes many appends.
            size_t n = std::min<size_t>(7, bytes.size());
            out_->append(bytes.substr(0, n));
            bytes.remove_prefix(n);
            // Invites another thread in between two pieces. Without the logger's own lock, lines
            // would mix here and the appends would race on the string.
            std::this_thread::yield();
        }
        return true;
    }
    void flush() override { ++flushes; }
    int flushes = 0;

private:
    std::string* out_;
    bool piecewise_;
};

class ThrowingWriter final : public LogWriter {
public:
    explicit ThrowingWriter(int* calls) : calls_(calls) {}
    bool write_all(std::string_view) override {
        // Counted before the throw, so the test sees the attempt even though it fails.
        ++*calls_;
        throw std::runtime_error("sink broke");
    }

private:
    int* calls_;
};

class FailingWriter final : public LogWriter {
public:
    bool write_all(std::string_view) override { return false; }
};

// 2024-02-29T23:59:59.12 UTC.
DateTime sample_time(int32_t offset = 0) {
    // The offset changes only how the instant is shown: with 19800 seconds it reads 05:29:59 on
    // the first of March. The leap day makes that step cross a month end.
    return DateTime::from_sys(std::chrono::sys_days(std::chrono::year(2024) / 2 / 29) + 23h + 59min + 59s + 120ms,
                              offset);
}

std::shared_ptr<Logger> make(LogFormat format, std::string* out, int32_t offset = 0) {
    // Uses the constructor with a given offset, so these tests do not depend on the zone of the
    // machine.
    return std::make_shared<Logger>(format, Level::Info, std::make_unique<MemoryWriter>(out), offset);
}

// Changes the zone of the whole process for one scope. Guards can be nested: they are destroyed in
// reverse order, so each puts back the value it found.
class TzGuard {
public:
    explicit TzGuard(const char* tz) {
        // Copied into a string first, since setenv may invalidate the pointer that getenv
        // returned.
        if (const char* old = std::getenv("TZ")) old_ = old;
        setenv("TZ", tz, 1);
        // The C library keeps its own copy of the zone, so it has to be told to read TZ again.
        tzset();
    }
    ~TzGuard() {
        if (old_) setenv("TZ", old_->c_str(), 1);
        else unsetenv("TZ");
        tzset();
    }

private:
    std::optional<std::string> old_;
};

TEST(LogLine, JsonMembersInOrderWithEveryValueKind) {
    std::string sink;
    auto log = make(LogFormat::Json, &sink);
    std::vector<std::string> list = {"a", "b\"c"};
    std::vector<std::string> empty;
    // The key "n" appears twice on purpose: both members are written, in call order, and neither
    // replaces the other. In JSON a duration is a count of nanoseconds, so 1500ms gives
    // 1500000000. A time field keeps its own offset, whatever the logger's is.
    LogField fields[] = {
        {"path", "a b"},
        {"n", -3},
        {"u", uint64_t{18446744073709551615ULL}},
        {"ok", true},
        {"took", 1500ms},
        {"at", sample_time(19800)},
        {"items", list},
        {"none", empty},
        {"n", 4},
    };
    EXPECT_EQ(log->format_line(sample_time(), Level::Warn, "line\none", fields),
              "{\"time\":\"2024-02-29T23:59:59.12Z\",\"level\":\"WARN\",\"msg\":\"line\\none\","
              "\"path\":\"a b\",\"n\":-3,\"u\":18446744073709551615,\"ok\":true,\"took\":1500000000,"
              "\"at\":\"2024-03-01T05:29:59.12+05:30\",\"items\":[\"a\",\"b\\\"c\"],\"none\":[],\"n\":4}\n");
}

TEST(LogLine, TextFormWithQuotingOnlyWhereNeeded) {
    std::string sink;
    auto log = make(LogFormat::Text, &sink);
    std::vector<std::string> two = {"x", "y"};
    std::vector<std::string> one = {"x"};
    std::vector<std::string> none;
    // A list is joined first and quoted afterwards, so [x y] needs quotes for its blank while [x]
    // and [] do not. Keys follow the same rule, as "a key" shows.
    LogField fields[] = {
        {"path", "a b"},     {"eq", "k=v"},        {"q", "say \"hi\""}, {"empty", ""},
        {"plain", "a\\b\x7f"}, {"nbsp", "a\u00a0b"}, {"word", "h\u00e9llo"}, {"n", -3},
        {"ok", false},       {"took", 90min},       {"at", sample_time(-28800)}, {"two", two},
        {"one", one},        {"none", none},        {"a key", 1},
    };
    EXPECT_EQ(log->format_line(sample_time(), Level::Info, "line\none \"raw\"", fields),
              "2024/02/29 23:59:59 INFO line\none \"raw\" path=\"a b\" eq=\"k=v\" q=\"say \\\"hi\\\"\" empty=\"\" "
              "plain=a\\b\x7f nbsp=\"a\\u00a0b\" word=h\u00e9llo n=-3 ok=false took=1h30m0s "
              "at=2024-02-29T15:59:59.12-08:00 two=\"[x y]\" one=[x] none=[] \"a key\"=1\n");
}

TEST(LogLine, TextTimeIsLocalWallClockWithoutFraction) {
    std::string sink;
    auto log = make(LogFormat::Text, &sink, 19800);
    // 23:59:59 UTC plus five and a half hours falls on the next day, so date and clock must both
    // be taken from the shifted time.
    DateTime now = sample_time(19800);
    EXPECT_EQ(log->format_line(now, Level::Error, "m", {}), "2024/03/01 05:29:59 ERROR m\n");
}

TEST(LogJsonString, EscapesByTheLoggersOwnRule) {
    struct Case {
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"plain", "\"plain\""},
        {"q\"b\\", "\"q\\\"b\\\\\""},
        {"\n\r\t", "\"\\n\\r\\t\""},
        {"\x1b\x01\b\f", "\"\\u001b\\u0001\\u0008\\u000c\""},
        {"\u2028\u2029", "\"\\u2028\\u2029\""},
        {"<>&\x7f/", "\"<>&\x7f/\""},
        {"\u00e9\U0001F600", "\"\u00e9\U0001F600\""},
        {"bad\xffz", "\"bad\uFFFDz\""}, // a JSON line stays valid UTF-8
        {"", "\"\""},
    };
    for (const Case& c : cases) {
        std::string out;
        append_log_json_string(out, c.in);
        EXPECT_EQ(out, c.out) << c.in;
    }
}

TEST(LogTextValue, QuotedWhenItHoldsBlanksControlsOrOddCharacters) {
    struct Case {
        std::string in;
        std::string out;
    };
    // A backslash or DEL alone does not call for quotes. The Unicode blanks U+2003, U+0085 and
    // U+3000 and the soft hyphen do, and are then written as escapes because they are hard to see.
    // A bad byte shows as \xff, where the JSON form puts U+FFFD.
    const Case cases[] = {
        {"bare", "bare"},
        {"", "\"\""},
        {"a b", "\"a b\""},
        {"a\tb", "\"a\\tb\""},
        {"a=b", "\"a=b\""},
        {"a\"b", "\"a\\\"b\""},
        {"back\\slash", "back\\slash"},
        {"del\x7f", "del\x7f"},
        {"\u2003wide", "\"\\u2003wide\""},
        {"\u0085", "\"\\u0085\""},
        {"\u3000", "\"\\u3000\""},
        {"soft\u00adhyphen", "\"soft\\u00adhyphen\""},
        {"\u00e9t\u00e9", "\u00e9t\u00e9"},
        {"x\xff", "\"x\\xff\""},
    };
    for (const Case& c : cases) {
        std::string out;
        append_log_text_value(out, c.in);
        EXPECT_EQ(out, c.out) << c.in;
    }
}

TEST(LogDurationText, Table) {
    struct Case {
        uint64_t secs;
        uint32_t nanos;
        const char* text;
    };
    // Below one second the largest fitting unit is used, with a fraction if needed: 1500 ns is
    // 1.5µs. From a minute up the smaller units stay even at zero, as in 2m0s. The last row is the
    // largest input: 5124095576030431 hours leave 15 seconds over.
    const Case cases[] = {
        {0, 0, "0s"},
        {0, 999, "999ns"},
        {0, 1000, "1\u00b5s"},
        {0, 1500, "1.5\u00b5s"},
        {0, 1500000, "1.5ms"},
        {0, 2000000, "2ms"},
        {1, 500000000, "1.5s"},
        {1, 1000, "1.000001s"},
        {59, 999999999, "59.999999999s"},
        {120, 0, "2m0s"},
        {3723, 500000000, "1h2m3.5s"},
        {5400, 0, "1h30m0s"},
        {18446744073709551615ULL, 999999999, "5124095576030431h0m15.999999999s"},
    };
    for (const Case& c : cases) EXPECT_EQ(format_duration(c.secs, c.nanos), c.text) << c.text;

    std::string sink;
    auto log = make(LogFormat::Json, &sink);
    // As nanoseconds this value has 29 digits, more than 64 bits can hold. A product in uint64_t
    // would wrap, so the exact digits are checked.
    LogField big[] = {{"d", LogDuration{18446744073709551615ULL, 999999999}}};
    EXPECT_NE(log->format_line(sample_time(), Level::Info, "m", big).find("\"d\":18446744073709551615999999999}"),
              std::string::npos);
}

TEST(Logger, FiltersBelowTheMinimumAndWhenOff) {
    std::string sink;
    auto info = Logger::create(LogFormat::Json, Level::Info, std::make_unique<MemoryWriter>(&sink));
    info->debug("hidden");
    info->log(Level::Info, "shown", {{"k", 1}});
    info->error("also");
    // Both loggers write to the same sink, so a line from this one would raise the newline count.
    // Off must win even over the lowest minimum level.
    auto off = Logger::create(LogFormat::Off, Level::Debug, std::make_unique<MemoryWriter>(&sink));
    off->error("never");
    EXPECT_EQ(std::count(sink.begin(), sink.end(), '\n'), 2);
    EXPECT_EQ(sink.find("hidden"), std::string::npos);
    EXPECT_EQ(sink.find("never"), std::string::npos);
    // The search begins after the time member, as that comes from the real clock.
    EXPECT_NE(sink.find("\"level\":\"INFO\",\"msg\":\"shown\",\"k\":1}\n"), std::string::npos);
    EXPECT_NE(sink.find("\"level\":\"ERROR\",\"msg\":\"also\"}\n"), std::string::npos);
}

TEST(Logger, OffsetIsTakenFromTheZoneWhenMade) {
    std::string sink;
    {
        // POSIX zone strings count westward, so the minus sign means ahead of UTC: "IST-5:30" is
        // +05:30 and "PST8" is -08:00.
        TzGuard tz("IST-5:30");
        auto log = Logger::create(LogFormat::Json, Level::Info, std::make_unique<MemoryWriter>(&sink));
        EXPECT_EQ(log->offset_hours(), 5);
        EXPECT_EQ(log->offset_minutes(), 30);
        log->info("east");
        TzGuard later("UTC0"); // a later zone change does not move a made logger
        log->info("still east");
    }
    {
        TzGuard tz("PST8");
        auto log = Logger::create(LogFormat::Json, Level::Info, std::make_unique<MemoryWriter>(&sink));
        EXPECT_EQ(log->offset_hours(), -8);
        EXPECT_EQ(log->offset_minutes(), 0);
        log->info("west");
    }
    {
        TzGuard tz("UTC0");
        auto log = Logger::create(LogFormat::Json, Level::Info, std::make_unique<MemoryWriter>(&sink));
        log->info("utc");
    }
    // The line breaks in the raw string are part of the pattern, so it matches the whole sink,
    // four lines in order with nothing between them. A zero offset is written as Z. The fraction
    // is optional, as it can be absent.
    std::regex east(R"re(\{"time":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{1,9})?\+05:30","level":"INFO","msg":"east"\}
\{"time":"[^"]*\+05:30","level":"INFO","msg":"still east"\}
\{"time":"[^"]*-08:00","level":"INFO","msg":"west"\}
\{"time":"[^"]*Z","level":"INFO","msg":"utc"\}
)re");
    EXPECT_TRUE(std::regex_match(sink, east)) << sink;
}

TEST(Logger, TextTimeShowsTheLocalWallClock) {
    TzGuard tz("IST-5:30");
    std::string sink;
    auto log = Logger::create(LogFormat::Text, Level::Info, std::make_unique<MemoryWriter>(&sink));
    // Shifting the count by the offset and then using gmtime_r gives the local wall clock without
    // asking the C library for the zone.
    time_t before = ::time(nullptr) + 19800;
    log->info("hello", {{"k", "v"}});
    time_t after = ::time(nullptr) + 19800;
    struct tm b {}, a {};
    gmtime_r(&before, &b);
    gmtime_r(&after, &a);
    char bt[32], at[32];
    strftime(bt, sizeof bt, "%Y/%m/%d %H:%M:%S", &b);
    strftime(at, sizeof at, "%Y/%m/%d %H:%M:%S", &a);
    // The clock may tick between the two readings, so the line may carry either second.
    EXPECT_TRUE(sink == std::string(bt) + " INFO hello k=v\n" || sink == std::string(at) + " INFO hello k=v\n")
        << sink;
}

TEST(Logger, ConcurrentWritersNeverTearALine) {
    std::string sink;
    auto log = Logger::create(LogFormat::Json, Level::Info, std::make_unique<MemoryWriter>(&sink, true));
    // The pattern below takes one digit for the thread and letters a to h, so more than eight
    // threads would need a wider pattern.
    constexpr int kThreads = 8, kLines = 300;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&log, t] {
            // Length and letter both follow from the thread number: thread 2 sends 66 times c. A
            // line mixed from two threads would then fail the pattern or the payload check.
            std::string payload(40 + t * 13, static_cast<char>('a' + t));
            for (int i = 0; i < kLines; ++i) log->info("event", {{"thread", t}, {"i", i}, {"payload", payload}});
        });
    }
    // The sink is read without a lock from here on, which needs every writer to have ended.
    for (auto& th : threads) th.join();
    std::regex line(R"re(\{"time":"[^"]+","level":"INFO","msg":"event","thread":(\d),"i":(\d+),"payload":"([a-h]+)"\})re");
    std::vector<int> counts(kThreads, 0);
    size_t start = 0, total = 0;
    for (size_t nl; (nl = sink.find('\n', start)) != std::string::npos; start = nl + 1, ++total) {
        std::string l = sink.substr(start, nl - start);
        std::smatch m;
        ASSERT_TRUE(std::regex_match(l, m, line)) << l;
        int t = std::stoi(m[1]);
        EXPECT_EQ(m[3].str(), std::string(40 + t * 13, static_cast<char>('a' + t)));
        ++counts[t];
    }
    // Nothing may follow the last newline, or some line was left unfinished.
    EXPECT_EQ(start, sink.size());
    EXPECT_EQ(total, static_cast<size_t>(kThreads * kLines));
    for (int c : counts) EXPECT_EQ(c, kLines);
}

TEST(Logger, StandardErrorWriterWritesWholeLinesFromManyThreads) {
    testing::TempDir dir;
    std::string path = (dir / "err.log").string();
    // Keeps the real standard error so that it can be put back after the block. Until then
    // everything the process writes to descriptor 2 ends up in the file.
    int saved = ::dup(2);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ::dup2(fd, 2);
    ::close(fd);
    {
        // The logger lives only inside this block, so it is gone before the descriptor is restored
        // and the file is read.
        auto log = Logger::create(LogFormat::Text, Level::Info, stderr_writer());
        std::string big(10000, 'x'); // beyond what one pipe write keeps whole
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t)
            threads.emplace_back([&] {
                for (int i = 0; i < 50; ++i) log->info("big", {{"v", big}});
            });
        for (auto& th : threads) th.join();
    }
    ::dup2(saved, 2);
    ::close(saved);
    std::string content = testing::read_file(path);
    size_t start = 0, lines = 0;
    for (size_t nl; (nl = content.find('\n', start)) != std::string::npos; start = nl + 1, ++lines) {
        std::string_view l(content.data() + start, nl - start);
        // 19 is the length of the time, as in "2024/02/29 23:59:59". With the fixed middle part
        // and the 10000 characters this gives the exact size, so a line cut short or joined with
        // another fails.
        ASSERT_EQ(l.size(), 19 + std::string_view(" INFO big v=").size() + 10000) << lines;
        ASSERT_EQ(l.substr(19, 12), " INFO big v=");
    }
    // Four threads with 50 lines each.
    EXPECT_EQ(lines, 200u);
}

TEST(Logger, WriteFailuresNeverReachTheCaller) {
    auto failing = Logger::create(LogFormat::Text, Level::Info, std::make_unique<FailingWriter>());
    // Nothing is asserted: the test fails if an exception gets out of this call.
    failing->info("dropped");
    int calls = 0;
    auto throwing = Logger::create(LogFormat::Json, Level::Info, std::make_unique<ThrowingWriter>(&calls));
    EXPECT_NO_THROW(throwing->info("first"));
    EXPECT_NO_THROW(throwing->info("second")); // a broken writer is not called again
    EXPECT_EQ(calls, 1);
}

using LoggerDeathTest = ::testing::Test;

// Named as a death test so that googletest runs it before the ordinary suites, while few threads
// can exist.
TEST_F(LoggerDeathTest, ClosedStandardErrorIsHarmless) {
    // In this style the child runs the test binary afresh and does not continue from a plain fork,
    // which could inherit locks held by other threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The descriptor is closed in the child only. Exit code 7 is reached just when logging
    // returned normally, so a crash or a signal cannot pass for success. The empty pattern accepts
    // any error output.
    EXPECT_EXIT(
        {
            ::close(2);
            auto log = Logger::create(LogFormat::Json, Level::Info, stderr_writer());
            log->info("nowhere", {{"k", "v"}});
            std::exit(7);
        },
        ::testing::ExitedWithCode(7), "");
}

} // namespace
} // namespace zerva::core
