/*
 * Reads an HTTP request body, unpacks it when it is gzip, and feeds it to git's standard input.
 * open_request_body() wraps the stream and, for gzip, reads just far enough to pass the header,
 * leaving the bytes after it in pending_; pump_request_body() then takes the body over and runs
 * the plain or the gzip loop until the body ends, git stops reading or a limit is met. One limit_
 * serves twice: bytes read from the stream beyond it are an error, while decoded bytes that reach
 * it end the pump without one. GzipDecoder keeps its place between calls, so chunk borders may
 * fall anywhere.
 */
#include "gitbridge/request_body.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <zlib.h>

#include <algorithm>

namespace zerva::gitbridge {

namespace asio = boost::asio;

namespace {

constexpr std::size_t kPieceBytes = 4096; // compressed bytes handed to zlib at a time
constexpr std::size_t kNameLimit = 511;   // longest header file name or comment
constexpr std::size_t kTrailerBytes = 8;  // CRC-32 and ISIZE

// Low byte first, whatever the host's own order: 01 02 00 00 reads as 1 + 2 * 256 = 513.
std::uint32_t le32(const unsigned char* p) {
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}

} // namespace

// The match is exact and case-sensitive: a missing header, "GZIP" or a list of codings gives
// false.
bool is_gzip_body(const core::http::Headers& headers) {
    const std::string* coding = headers.find("Content-Encoding");
    return coding && *coding == "gzip";
}

// One gzip member: the header, parsed byte by byte (so a huge name costs no memory),
// then the raw deflate stream through zlib, then the 8 trailer bytes and nothing after.
class GzipDecoder {
public:
    GzipDecoder() {
        stream_.zalloc = Z_NULL;
        stream_.zfree = Z_NULL;
        stream_.opaque = Z_NULL;
        // Negative window bits ask zlib for raw deflate, as the gzip header and trailer are
        // handled by this class. A failed start is kept in ready_ and reported by inflate_piece(),
        // since a constructor has no result to return.
        ready_ = inflateInit2(&stream_, -MAX_WBITS) == Z_OK;
    }
    ~GzipDecoder() {
        if (ready_) inflateEnd(&stream_);
    }
    // zlib's inner state points back at stream_, so a decoder must stay at one address;
    // RequestBody holds it through a pointer and can still be moved.
    GzipDecoder(const GzipDecoder&) = delete;
    GzipDecoder& operator=(const GzipDecoder&) = delete;

    enum class Header { more, done, invalid };

    // Takes header bytes from the front of `bytes`; on `done`, `used` says how many
    // belonged to the header.
    Header feed_header(std::string_view bytes, std::size_t& used) {
        used = 0;
        while (used < bytes.size()) {
            const auto byte = static_cast<unsigned char>(bytes[used]);
            // Decided before the switch changes state_, so the byte that completes the preceding
            // field still counts and the checksum's own two bytes do not.
            const bool counted = state_ != State::hcrc; // the CRC covers what comes before it
            if (counted) header_crc_ = crc32(header_crc_, &byte, 1);
            ++used;
            switch (state_) {
            case State::fixed:
                // ID1, ID2, CM and FLG are judged as they arrive; MTIME, XFL and OS are not used.
                if ((fixed_len_ == 0 && byte != 0x1f) || (fixed_len_ == 1 && byte != 0x8b) ||
                    (fixed_len_ == 2 && byte != 8) || (fixed_len_ == 3 && (byte & 0xe0) != 0))
                    return Header::invalid;
                // Must be stored before the tenth byte, when advance() first reads the flags to
                // choose the next field.
                if (fixed_len_ == 3) flags_ = byte;
                if (++fixed_len_ == kFixedBytes) advance();
                break;
            case State::extra_len:
                // Low byte first: 05 then 01 gives 5 + 256 = 261 bytes to skip. A length of zero
                // moves on at once, because the extra state subtracts before it tests and would
                // wrap below zero.
                extra_left_ |= std::size_t(byte) << (8 * count_++);
                if (count_ == 2) {
                    count_ = 0;
                    if (extra_left_ == 0) advance();
                    else state_ = State::extra;
                }
                break;
            case State::extra:
                if (--extra_left_ == 0) advance();
                break;
            case State::name:
            case State::comment:
                if (byte == 0) {
                    // Tested at the closing zero byte, which is not counted itself: 511 bytes
                    // pass, 512 do not. count_ then returns to zero because the next field uses it
                    // too.
                    if (count_ > kNameLimit) return Header::invalid;
                    count_ = 0;
                    advance();
                } else {
                    ++count_;
                }
                break;
            case State::hcrc:
                hcrc_ |= std::uint16_t(byte) << (8 * count_++);
                if (count_ == 2) {
                    // The stored value is the low 16 bits of the CRC-32 over the header bytes
                    // before it.
                    if (hcrc_ != (header_crc_ & 0xffff)) return Header::invalid;
                    state_ = State::done;
                }
                break;
            case State::done:
                break;
            }
            // Returning at the very byte that ends the header leaves `used` at the first deflate
            // byte, where the caller cuts the chunk.
            if (state_ == State::done) return Header::done;
        }
        return state_ == State::done ? Header::done : Header::more;
    }

    // Decodes one piece of compressed bytes into `out` (appended). Bytes after the
    // deflate stream are the trailer, 8 at most; anything beyond is refused.
    core::Result<> inflate_piece(std::string_view piece, std::string& out) {
        if (!ready_) return core::fail("flate: " + std::string(stream_.msg ? stream_.msg : "cannot start the decoder"));
        std::size_t offset = 0;
        // Once the deflate stream has ended, zlib is not called again and the whole piece counts
        // as trailer.
        if (!ended_) {
            stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(piece.data()));
            stream_.avail_in = static_cast<uInt>(piece.size());
            for (;;) {
                const std::size_t before = out.size();
                // Room for 16 KiB more, cut back below to what zlib wrote: with 10000 bytes made,
                // avail_out is 6384 and `out` grows by 10000.
                out.resize(before + 16384);
                stream_.next_out = reinterpret_cast<Bytef*>(out.data() + before);
                stream_.avail_out = 16384;
                const int rc = inflate(&stream_, Z_NO_FLUSH);
                out.resize(out.size() - stream_.avail_out);
                const std::size_t produced = out.size() - before;
                if (produced > 0) crc_ = crc32(crc_, reinterpret_cast<const Bytef*>(out.data() + before),
                                               static_cast<uInt>(produced));
                size_ += produced;
                if (rc == Z_STREAM_END) {
                    ended_ = true;
                    break;
                }
                if (rc == Z_OK) {
                    // Input used up with output room to spare means zlib holds nothing back. With
                    // the room full it may, so the loop goes round even without input; if nothing
                    // was left, that call gives Z_BUF_ERROR and the loop ends below.
                    if (stream_.avail_in == 0 && stream_.avail_out != 0) break;
                    continue;
                }
                if (rc == Z_BUF_ERROR && stream_.avail_in == 0) break; // wants more input
                return core::fail("flate: " + std::string(stream_.msg ? stream_.msg : "invalid deflate data"));
            }
            // What zlib left unread lies past the stream: a 4096-byte piece with avail_in 3 gives
            // offset 4093 and three trailer bytes, and the other five come with a later piece.
            // While the stream goes on, avail_in is 0 here and `rest` is empty.
            offset = piece.size() - stream_.avail_in;
        }
        const std::string_view rest = piece.substr(offset);
        // A second gzip member after the first is refused here too.
        if (trailer_.size() + rest.size() > kTrailerBytes) return core::fail("flate: data after the gzip trailer");
        trailer_.append(rest);
        return {};
    }

    // At the end of the body: the stream must have ended and the trailer must match.
    core::Result<> finish() const {
        if (!ended_) return core::fail("unexpected EOF");
        if (trailer_.size() < kTrailerBytes) return core::fail("flate: gzip trailer cut short");
        const auto* t = reinterpret_cast<const unsigned char*>(trailer_.data());
        if (le32(t) != crc_) return core::fail("flate: gzip checksum mismatch");
        // The trailer holds the length modulo 2^32, hence the cast: 5 GiB decoded is compared as 1
        // GiB.
        if (le32(t + 4) != static_cast<std::uint32_t>(size_)) return core::fail("flate: gzip length mismatch");
        return {};
    }

private:
    enum class State { fixed, extra_len, extra, name, comment, hcrc, done };
    static constexpr std::size_t kFixedBytes = 10;
    static constexpr unsigned kFhcrc = 2, kFextra = 4, kFname = 8, kFcomment = 16;

    // The next optional header field the flags ask for, in RFC 1952 order.
    static int rank(State s) {
        // extra_len and extra share a rank, being one field in two steps, so advance() from either
        // moves past both.
        switch (s) {
        case State::fixed: return 0;
        case State::extra_len:
        case State::extra: return 1;
        case State::name: return 2;
        case State::comment: return 3;
        case State::hcrc: return 4;
        case State::done: break;
        }
        return 5;
    }
    void advance() {
        struct Stage {
            State state;
            unsigned flag;
        };
        static constexpr Stage kStages[] = {
            {State::extra_len, kFextra}, {State::name, kFname}, {State::comment, kFcomment}, {State::hcrc, kFhcrc}};
        // Takes the first flagged field that ranks after the present one. With flags 10 (name and
        // header checksum), fixed goes to name and name to hcrc, passing over extra and comment;
        // with flags 0, fixed goes straight to done.
        const int at = rank(state_);
        for (const Stage& stage : kStages)
            if (rank(stage.state) > at && (flags_ & stage.flag)) {
                state_ = stage.state;
                return;
            }
        state_ = State::done;
    }

    z_stream stream_{};
    bool ready_ = false;
    bool ended_ = false;
    // The running checksum of the decoded bytes, which finish() compares with the trailer;
    // header_crc_ is a separate sum over the header.
    uLong crc_ = crc32(0, Z_NULL, 0);
    std::uint64_t size_ = 0;
    std::string trailer_;

    State state_ = State::fixed;
    std::size_t fixed_len_ = 0;
    unsigned flags_ = 0;
    std::size_t extra_left_ = 0;
    // Bytes taken of the present field, shared by the length, text and checksum states; a field
    // that another may follow must leave it at zero.
    std::size_t count_ = 0;
    std::uint16_t hcrc_ = 0;
    uLong header_crc_ = crc32(0, Z_NULL, 0);
};

RequestBody::RequestBody(core::http::RequestBody body, std::uint64_t limit) : body_(std::move(body)), limit_(limit) {}
// Defaulted here, where GzipDecoder is a complete type, which destroying the decoder needs.
RequestBody::RequestBody(RequestBody&&) noexcept = default;
RequestBody& RequestBody::operator=(RequestBody&&) noexcept = default;
RequestBody::~RequestBody() = default;

core::Task<core::Result<std::string>> next_body_chunk(RequestBody& body) {
    for (;;) {
        CO_TRY(std::string chunk, co_await body.body_.next_chunk());
        if (chunk.empty()) co_return chunk; // the end of the body
        // Counts bytes as they arrive, before any decoding. With a limit of 10, chunks of 6 and 4
        // pass; one byte more fails, and the chunk that crosses the limit is not handed on.
        body.raw_read_ += chunk.size();
        if (body.raw_read_ > body.limit_) co_return core::fail("http: request body too large");
        co_return chunk;
    }
}

core::Task<core::Result<RequestBody>> open_request_body(core::http::RequestBody stream, std::uint64_t limit, bool gzip) {
    RequestBody body(std::move(stream), limit);
    if (!gzip) co_return body;
    body.decoder_ = std::make_unique<GzipDecoder>();
    std::uint64_t fed = 0;
    for (;;) {
        auto chunk = co_await next_body_chunk(body);
        if (!chunk) co_return core::fail("bad gzip body: " + chunk.error().text());
        // A body with no bytes at all is told apart from one that stops inside its header.
        if (chunk->empty()) co_return core::fail(fed == 0 ? "bad gzip body: EOF" : "bad gzip body: unexpected EOF");
        fed += chunk->size();
        std::size_t used = 0;
        switch (body.decoder_->feed_header(*chunk, used)) {
        case GzipDecoder::Header::invalid:
            co_return core::fail("bad gzip body: gzip: invalid header");
        case GzipDecoder::Header::more:
            continue;
        case GzipDecoder::Header::done:
            // The chunk that ended the header may already hold deflate data; gzip() decodes this
            // before it reads on. It is empty when the header ended with the chunk.
            body.pending_ = chunk->substr(used);
            co_return body;
        }
    }
}

// One run of the pump: the body, git's input, and what happens when a write fails or the
// decoded limit is reached.
struct PumpRun {
    // Both are borrowed and must outlive the run; pump_request_body() keeps them in its own frame.
    RequestBody& body;
    asio::posix::stream_descriptor& in;

    enum class Step { more, done, failed };

    // Writes bytes to git; false when git no longer reads.
    core::Task<bool> write(std::string_view bytes) {
        if (bytes.empty()) co_return true;
        // as_tuple returns the error instead of throwing it, so a closed pipe becomes a plain
        // false.
        auto [ec, n] = co_await asio::async_write(in, asio::buffer(bytes.data(), bytes.size()),
                                                  asio::as_tuple(asio::use_awaitable));
        (void)n;
        co_return !ec;
    }

    // Hands decoded bytes on within the limit: `done` when the limit is reached or git
    // stopped reading.
    core::Task<Step> write_decoded(std::string_view bytes) {
        // With a limit of 100, 90 written and 30 at hand, 10 go out and the step is done. The
        // comparison keeps the unsigned subtraction from wrapping.
        const std::uint64_t allowance = body.limit_ > body.decoded_written_ ? body.limit_ - body.decoded_written_ : 0;
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(allowance, bytes.size()));
        if (n > 0) {
            const bool written = co_await write(bytes.substr(0, n));
            if (!written) co_return Step::done;
        }
        body.decoded_written_ += n;
        co_return body.decoded_written_ >= body.limit_ ? Step::done : Step::more;
    }

    core::Task<core::Result<Step>> inflate_chunk(std::string_view chunk) {
        std::string decoded;
        // Small pieces bound what is decoded before the limit is checked again: deflate expands at
        // most about 1032 times, so 4096 bytes give roughly 4 MiB.
        for (std::size_t at = 0; at < chunk.size(); at += kPieceBytes) {
            decoded.clear();
            auto ok = body.decoder_->inflate_piece(chunk.substr(at, kPieceBytes), decoded);
            if (!ok) co_return std::unexpected(std::move(ok).error());
            const Step step = co_await write_decoded(decoded);
            if (step != Step::more) co_return step;
        }
        co_return Step::more;
    }

    core::Task<core::Result<>> plain() {
        for (;;) {
            CO_TRY(std::string chunk, co_await next_body_chunk(body));
            if (chunk.empty()) co_return core::Result<>{};
            const bool written = co_await write(chunk);
            // A failed write ends the pump without an error and leaves the rest of the body
            // unread.
            if (!written) co_return core::Result<>{};
        }
    }

    core::Task<core::Result<>> gzip() {
        // Moved into a local because inflate_chunk() takes a view, which must stay valid while its
        // writes are awaited.
        std::string first = std::move(body.pending_);
        CO_TRY(Step step, co_await inflate_chunk(first));
        while (step == Step::more) {
            CO_TRY(std::string chunk, co_await next_body_chunk(body));
            // The trailer can be judged only at the end of the body, as its bytes may be spread
            // over the last chunks.
            if (chunk.empty()) co_return body.decoder_->finish();
            CO_TRY(step, co_await inflate_chunk(chunk));
        }
        co_return core::Result<>{};
    }
};

core::Task<core::Result<>> pump_request_body(RequestBody body, core::UniqueFd git_stdin) {
    // release() hands the descriptor over to `in`, so it has one owner and is closed once.
    asio::posix::stream_descriptor in(co_await asio::this_coro::executor, git_stdin.release());
    PumpRun run{body, in};
    // (if / else rather than ?: around the co_await: core/runtime.hpp.)
    core::Result<> result;
    if (body.decoder_) result = co_await run.gzip();
    else result = co_await run.plain();
    boost::system::error_code ignored;
    // Closed on success and failure alike, so that git sees the end of its input; an error in
    // closing does not replace the pump's result.
    in.close(ignored);
    co_return result;
}

} // namespace zerva::gitbridge
