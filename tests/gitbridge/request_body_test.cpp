// A service request's body on its way into git's standard input: the byte limit, the
// gzip header and trailer checks, the decoded limit, and a git that stops reading.

#include "gitbridge/request_body.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>
#include <zlib.h>

#include <thread>

#include "tests/support/async.hpp"
#include "tests/support/deflate.hpp"

namespace zerva::gitbridge {
namespace {

// A write to a git that has gone must be an error, not the end of the test.
const bool sigpipe_ignored = (::signal(SIGPIPE, SIG_IGN), true);

// Negative window bits tell zlib to write a bare deflate stream, without its own header and
// trailer, so gzip() can put the gzip ones around it.
std::string deflate_raw(std::string_view data) { return testing::deflate_bytes(data, -MAX_WBITS); }

// Lowest byte first, the order of both numbers in a gzip trailer: 0x01020304 becomes 04 03 02 01.
std::string le32(std::uint32_t v) {
    std::string s;
    for (int i = 0; i < 4; ++i) s += static_cast<char>((v >> (8 * i)) & 0xff);
    return s;
}

// The optional parts of a gzip header. `flags` alone decides what gzip_header() writes: a name set
// without flag 8 is left out, and an empty extra field with flag 4 is still written as a zero
// length.
struct Member {
    unsigned flags = 0;
    std::string extra = {};
    std::string name = {};
    std::string comment = {};
    bool good_header_crc = true;
};

// The optional fields must follow in this order: extra, name, comment, then the CRC, which covers
// all the bytes before it. With no flags the header is 3 + 1 + 6 = 10 bytes.
std::string gzip_header(const Member& m) {
    std::string h{"\x1f\x8b\x08", 3};
    h += static_cast<char>(m.flags);
    // The explicit length keeps the leading zeros; built from the bare literal, the string would
    // stop at the first of them and be empty.
    h += std::string("\0\0\0\0\0\xff", 6); // MTIME, XFL, OS
    if (m.flags & 4) {
        // Two length bytes, low one first: "xyz" is preceded by 03 00. The field must stay below
        // 65536 bytes to fit them.
        h += static_cast<char>(m.extra.size() & 0xff);
        h += static_cast<char>(m.extra.size() >> 8);
        h += m.extra;
    }
    if (m.flags & 8) h += m.name + '\0';
    if (m.flags & 16) h += m.comment + '\0';
    if (m.flags & 2) {
        // The header stores the low 16 bits of a CRC-32. Flipping bit 0 for the bad case changes
        // one of the bits that are written, so the stored value is certain to mismatch.
        std::uint32_t crc = crc32(0, reinterpret_cast<const Bytef*>(h.data()), static_cast<uInt>(h.size()));
        if (!m.good_header_crc) crc ^= 1;
        h += static_cast<char>(crc & 0xff);
        h += static_cast<char>((crc >> 8) & 0xff);
    }
    return h;
}

// The trailer is 8 bytes, the CRC-32 and then the length, both of the uncompressed data. The fault
// tests rely on this layout to reach the CRC at size() - 8 and the length at size() - 4.
std::string gzip(std::string_view data, const Member& m = {}) {
    const auto crc = crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size()));
    return gzip_header(m) + deflate_raw(data) + le32(static_cast<std::uint32_t>(crc)) +
           le32(static_cast<std::uint32_t>(data.size()));
}

// Bytes that do not compress, so sizes on the wire are predictable.
std::string noise(std::size_t n) {
    std::string s(n, '\0');
    // The seed is fixed, so equal sizes give equal bytes and a failure repeats. It must not be
    // zero: shifts and xors of zero stay zero.
    std::uint32_t x = 2463534242u;
    for (auto& c : s) {
        x ^= x << 13, x ^= x >> 17, x ^= x << 5;
        c = static_cast<char>(x);
    }
    return s;
}

// A pipe standing in for git's standard input: a thread reads what arrives, and stops
// reading (closing its end) after `read_at_most` bytes when asked to.
class FakeGitInput {
public:
    // `read_at_most` is a threshold, not an exact cap: it is checked after a read of up to 65536
    // bytes has been appended, so a limit of 1000 may still let far more arrive.
    explicit FakeGitInput(std::size_t read_at_most = SIZE_MAX) {
        int fds[2];
        EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        write_end_ = core::UniqueFd(fds[1]);
        // Reading needs a thread of its own because a pipe holds a bounded amount: without a
        // reader, a large body would fill it and the pump could not finish.
        reader_ = std::thread([this, fd = fds[0], read_at_most] {
            char buf[65536];
            for (;;) {
                const ssize_t n = ::read(fd, buf, sizeof buf);
                // Zero means that no write end is open any more, which is how the end of git's
                // input shows. A read error ends the loop as well.
                if (n <= 0) break;
                received_.append(buf, static_cast<std::size_t>(n));
                if (received_.size() >= read_at_most) break;
            }
            ::close(fd);
        });
    }
    // Joins when received() was not called, since destroying a joinable thread ends the process.
    // The write end must have been taken and closed by then, or the reader may wait for more input
    // forever.
    ~FakeGitInput() {
        if (reader_.joinable()) reader_.join();
    }
    core::UniqueFd take() { return std::move(write_end_); }
    // Everything git received, once the pump has closed the pipe.
    const std::string& received() {
        // The join comes before the string is looked at: `received_` has no lock, and the thread
        // may append until it ends. Call this once, as a second join throws.
        reader_.join();
        return received_;
    }

private:
    core::UniqueFd write_end_;
    std::thread reader_;
    std::string received_;
};

// `opened` holds a failure of the gzip header stage and `pumped` one of the copying after it. When
// opening fails, `pumped` keeps its default, so a test of a refused body has to look at `opened`.
struct Pumped {
    core::Result<> opened;
    core::Result<> pumped;
    std::string git_got;
};

Pumped pump(std::string body, std::uint64_t limit, bool gzip_flag, std::size_t git_reads = SIZE_MAX) {
    FakeGitInput git(git_reads);
    Pumped out;
    // The coroutine uses its captures through the closure object, so the closure is a named local
    // that outlives the run.
    auto task = [&]() -> core::Task<void> {
        auto opened = co_await open_request_body(core::http::RequestBody::from_string(std::move(body)), limit, gzip_flag);
        if (!opened) {
            out.opened = std::unexpected(opened.error());
            co_return;
        }
        out.pumped = co_await pump_request_body(std::move(*opened), git.take());
    };
    testing::run(task());
    // The returned descriptor is a temporary that dies with this statement. This has to precede
    // received(), whose join waits for the end of input.
    git.take(); // closes the pipe when the body never reached the pump
    out.git_got = git.received();
    return out;
}

// An empty string stands for success, so comparing with "" prints the error's text when a test
// fails.
std::string error_of(const core::Result<>& r) { return r ? "" : r.error().text(); }

TEST(RequestBody, PlainBodyIsHeldToItsLimitChunkByChunk) {
    // Two whole chunks and a last one of 11 bytes. A limit equal to the size passes; one byte less
    // is exceeded in that last chunk.
    const std::string body = noise(2 * core::http::kChunkSize + 11);
    const auto exact = pump(body, body.size(), false);
    EXPECT_EQ(error_of(exact.pumped), "");
    EXPECT_EQ(exact.git_got, body);

    // One byte too many: the chunk that carries the count past the limit never reaches
    // git, and git's input ends after the last whole chunk that fitted.
    const auto over = pump(body, body.size() - 1, false);
    EXPECT_EQ(error_of(over.pumped), "http: request body too large");
    EXPECT_EQ(over.git_got, body.substr(0, 2 * core::http::kChunkSize));
}

TEST(RequestBody, GzipBodiesAreDecodedWhatTheirHeaderHolds) {
    const std::string data = noise(100000) + std::string(300000, 'a');
    struct Case {
        const char* what;
        Member member;
    };
    // 511 bytes is the longest name or comment accepted here; the next test has 512 refused.
    const Case cases[] = {
        {"bare header", {}},
        {"extra field", {.flags = 4, .extra = "xyz"}},
        {"empty extra field", {.flags = 4}},
        {"511-byte name", {.flags = 8, .name = std::string(511, 'n')}},
        {"511-byte comment", {.flags = 16, .comment = std::string(511, 'c')}},
        {"every field and a header CRC",
         {.flags = 2 | 4 | 8 | 16, .extra = "e", .name = "file.pack", .comment = "made by a test"}},
    };
    for (const auto& c : cases) {
        const auto r = pump(gzip(data, c.member), 1 << 20, true);
        EXPECT_EQ(error_of(r.opened), "") << c.what;
        EXPECT_EQ(error_of(r.pumped), "") << c.what;
        // Compared inside EXPECT_TRUE so that a mismatch reports a size instead of printing 400000
        // bytes.
        EXPECT_TRUE(r.git_got == data) << c.what << ": git got " << r.git_got.size() << " bytes";
    }
}

TEST(RequestBody, BrokenGzipHeadersAreRefusedBeforeGitRuns) {
    const std::string good = gzip("data");
    std::string bad_method = good;
    // Byte 2 is the compression method, where 8 means deflate. Byte 3 holds the flags, and 0x20
    // lies above the highest defined one, 16.
    bad_method[2] = 7;
    std::string reserved_flag = good;
    reserved_flag[3] = 0x20;
    struct Case {
        const char* what;
        std::string body;
        const char* error;
        std::uint64_t limit = 1 << 20;
    };
    // The unfinished name is a 14-byte header cut to 12, which leaves "ab" and no terminator. In
    // the last case the header takes 10 + 400 + 1 = 411 bytes, so a limit of 300 falls inside the
    // name.
    const Case cases[] = {
        {"empty body", "", "bad gzip body: EOF"},
        {"five header bytes", good.substr(0, 5), "bad gzip body: unexpected EOF"},
        {"name without its end", gzip_header({.flags = 8, .name = "abc"}).substr(0, 12),
         "bad gzip body: unexpected EOF"},
        {"not gzip", "PACK0000", "bad gzip body: gzip: invalid header"},
        {"method other than deflate", bad_method, "bad gzip body: gzip: invalid header"},
        {"reserved flag bit", reserved_flag, "bad gzip body: gzip: invalid header"},
        {"512-byte name", gzip("data", {.flags = 8, .name = std::string(512, 'n')}),
         "bad gzip body: gzip: invalid header"},
        {"512-byte comment", gzip("data", {.flags = 16, .comment = std::string(512, 'c')}),
         "bad gzip body: gzip: invalid header"},
        {"wrong header CRC", gzip("data", {.flags = 2, .good_header_crc = false}),
         "bad gzip body: gzip: invalid header"},
        {"limit reached in the header", gzip("data", {.flags = 8, .name = std::string(400, 'n')}),
         "bad gzip body: http: request body too large", 300},
    };
    for (const auto& c : cases) {
        const auto r = pump(c.body, c.limit, true);
        EXPECT_EQ(error_of(r.opened), c.error) << c.what;
        EXPECT_EQ(r.git_got, "") << c.what;
    }
}

TEST(RequestBody, GzipDataFaultsEndGitsInputWithTheirText) {
    const std::string data = noise(20000);
    const std::string good = gzip(data);
    const std::string cut_trailer = good.substr(0, good.size() - 3);
    std::string bad_crc = good;
    // The first CRC byte changes here and the lowest length byte below, which turns 20000 into
    // 20001. The deflate data stays intact in both.
    bad_crc[bad_crc.size() - 8] ^= 1;
    std::string bad_size = good;
    bad_size[bad_size.size() - 4] ^= 1;
    const std::string header = gzip_header({});
    const std::string deflate_cut = good.substr(0, header.size() + 1000);
    // The first deflate byte, 0xff, sets the final-block bit and then block type 3, which the
    // format reserves.
    std::string garbage = header + "\xff\xff\xff\xff" + noise(100);
    struct Case {
        const char* what;
        std::string body;
        const char* error;
        // True where the fault lies in the trailer alone: the data before it has been decoded and
        // handed on by the time the check fails.
        bool all_data_reached_git;
    };
    const Case cases[] = {
        {"trailer cut short", cut_trailer, "flate: gzip trailer cut short", true},
        {"wrong CRC-32", bad_crc, "flate: gzip checksum mismatch", true},
        {"wrong length", bad_size, "flate: gzip length mismatch", true},
        {"deflate data cut short", deflate_cut, "unexpected EOF", false},
        {"invalid deflate data", garbage, "flate: invalid block type", false},
        {"two members", good + gzip("more"), "flate: data after the gzip trailer", false},
    };
    for (const auto& c : cases) {
        const auto r = pump(c.body, 1 << 20, true);
        EXPECT_EQ(error_of(r.opened), "") << c.what;
        EXPECT_EQ(error_of(r.pumped), c.error) << c.what;
        EXPECT_EQ(r.git_got == data, c.all_data_reached_git) << c.what << ": git got " << r.git_got.size();
        // Whatever the fault, the bytes that did arrive must be an unaltered start of the data.
        EXPECT_TRUE(data.starts_with(r.git_got)) << c.what;
    }
    // The piece that held the first member's trailer and the second member's first byte
    // is withheld whole: git never sees the end of the first member's data.
    const auto two = pump(good + gzip("more"), 1 << 20, true);
    EXPECT_LT(two.git_got.size(), data.size());
}

TEST(RequestBody, DecodedLimitGivesGitExactlyTheLimit) {
    const std::string data(1 << 20, 'z'); // compresses to a few KiB: the raw count stays far below
    // Unlike the limit on raw bytes, reaching the decoded limit is no error: the output stops at
    // 300000 bytes and the pump reports success.
    const auto r = pump(gzip(data), 300000, true);
    EXPECT_EQ(error_of(r.pumped), "");
    EXPECT_EQ(r.git_got.size(), 300000u);
}

TEST(RequestBody, GitThatStopsReadingEndsThePumpQuietly) {
    const std::string body = noise(16 * core::http::kChunkSize);
    // Once the reader closes its end, further writes fail with EPIPE, and the pump is expected to
    // report that as success.
    const auto plain = pump(body, body.size(), false, /*git_reads=*/1000);
    EXPECT_EQ(error_of(plain.pumped), "");
    EXPECT_LT(plain.git_got.size(), body.size());

    // Four times the size leaves room for both the raw and the decoded count, so neither limit can
    // be what ends this run.
    const auto zipped = pump(gzip(body), 4 * body.size(), true, /*git_reads=*/1000);
    EXPECT_EQ(error_of(zipped.pumped), "");
    EXPECT_LT(zipped.git_got.size(), body.size());
}

TEST(RequestBody, OnlyTheExactWordGzipIsDecoded) {
    struct Case {
        std::vector<std::string> values;
        bool gzip;
    };
    // The match is case-sensitive and takes the whole value, and of several values the first
    // decides: gzip before identity counts, gzip after it does not.
    const Case cases[] = {
        {{"gzip"}, true},  {{"GZIP"}, false}, {{"x-gzip"}, false},
        {{"gzip, identity"}, false}, {{}, false}, {{"identity", "gzip"}, false},
        {{"gzip", "identity"}, true},
    };
    for (const auto& c : cases) {
        core::http::Headers headers;
        for (const auto& v : c.values) headers.add("Content-Encoding", v);
        EXPECT_EQ(is_gzip_body(headers), c.gzip) << (c.values.empty() ? "(none)" : c.values.front());
    }
}

} // namespace
} // namespace zerva::gitbridge
