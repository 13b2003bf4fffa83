/*
 * Requests go to the child's standard input, and its answers are taken from standard output
 * through `buffer_`, which answer lines, bodies and skipped bodies use up in turn. Answers are
 * matched to requests by order, so what one batch is owed must be read in full before the next is
 * written, and calls on one reader must not overlap. Single reads go through `request`, batches
 * through `send_requests` or one joint write, with a `read_answer` for each line sent. A failure
 * that breaks this order sets `unusable_`, which is checked before each write. A separate task
 * collects standard error, which `fail` quotes.
 */
#include "gitbridge/catfile.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>

#include <limits>

#include "core/jsontext.hpp"
#include "core/quote.hpp"
#include "core/utf8.hpp"
#include "gitbridge/gitobj.hpp"
#include "gitbridge/lib.hpp"
#include "gitbridge/text.hpp"

namespace zerva::gitbridge {

namespace asio = boost::asio;
using Descriptor = asio::posix::stream_descriptor;

namespace {

// The most standard error text kept for messages; `drain_pipe` reads on past it and discards.
constexpr size_t kDrainLimit = 65536;
constexpr size_t kReadChunk = 65536;

std::string error_text(const boost::system::error_code& ec) { return core::io_error_text(ec); }

// An optional sign and one or more digits, not negative, within the signed 64-bit range.
std::optional<uint64_t> parse_size(std::string_view text) {
    // The sign is accepted because only the value matters: "+12" gives 12 and "-0" gives 0, while
    // "-5" is refused at the end.
    bool negative = false;
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
        negative = text[0] == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return std::nullopt;
    uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const uint64_t digit = static_cast<uint64_t>(c - '0');
        // Checked before it grows, so no size wraps around into a small one.
        if (value > (static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) - digit) / 10) return std::nullopt;
        // At the edge, 922337203685477580 followed by 7 passes the check and gives the largest
        // signed 64-bit value; followed by 8 it is refused, as (max - 8) / 10 is one less.
        // `skip_body` and `read_body` rely on this bound when they add 1 to a size.
        value = value * 10 + digit;
    }
    if (negative && value != 0) return std::nullopt;
    return value;
}

} // namespace

// The drain task runs on a strand of its own, so that close can stop it from any thread.
struct CatFile::Drain {
    // Shared with the running task, and read by `fail` under the buffer's own mutex, since the two
    // may run on different threads.
    std::shared_ptr<DrainBuffer> buffer = std::make_shared<DrainBuffer>();
    asio::strand<asio::any_io_executor> strand;
    // Emitted only on `strand`, where the task it cancels runs; the signal has no locking of its
    // own.
    asio::cancellation_signal stop;
    explicit Drain(asio::any_io_executor ex) : strand(asio::make_strand(ex)) {}
};

std::string ObjectReadError::display() const {
    switch (kind) {
    case Kind::Missing: return "object missing";
    case Kind::TooBig: return "object of " + std::to_string(size) + " bytes is over the limit";
    case Kind::Failed: return text;
    }
    // Reached only if `kind` holds a value outside the enumeration.
    return text;
}

std::string ObjectReadError::debug() const {
    switch (kind) {
    case Kind::Missing: return "Missing";
    case Kind::TooBig: return "TooBig(" + std::to_string(size) + ")";
    case Kind::Failed: return "Failed(" + core::quote_text(text) + ")";
    }
    return "Failed";
}

// The message is the display text, and a copy of the whole error travels with it, so a caller can
// still tell a missing object from one over the limit.
core::RepoError ObjectReadError::to_repo_error() const {
    return core::RepoError::internal_carrying(core::Error(display()), *this);
}

core::Task<void> drain_pipe(Descriptor pipe, std::shared_ptr<DrainBuffer> buffer) {
    std::vector<char> chunk(8192);
    while (true) {
        auto [ec, n] = co_await pipe.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
        // Bytes are stored before the error is looked at, so what arrives together with an error
        // is not lost.
        if (n > 0) {
            std::lock_guard g(buffer->mu);
            // The inner min keeps the subtraction from going below zero. With 60000 bytes held
            // there is room for 5536, so a chunk of 8192 loses its last 2656; once full, room is 0
            // and the loop only empties the pipe.
            const size_t room = kDrainLimit - std::min(kDrainLimit, buffer->bytes.size());
            buffer->bytes.append(chunk.data(), std::min(n, room));
        }
        if (ec) co_return; // the end, or a failure: what was captured stays
    }
}

// The drain task holds its Drain (and so the signal its cancellation slot is bound to)
// for as long as it runs, also when the reader is dropped first.
core::Task<void> drain_task(Descriptor pipe, std::shared_ptr<CatFile::Drain> drain) {
    co_await drain_pipe(std::move(pipe), drain->buffer);
}

CatFile::CatFile(std::unique_ptr<core::Child> child, Descriptor in, Descriptor out, std::shared_ptr<Drain> drain)
    : child_(std::move(child)), in_(std::move(in)), out_(std::move(out)), drain_(std::move(drain)) {}

core::Task<core::RepoResult<CatFile>> CatFile::spawn(std::string git, std::string git_dir,
                                                     std::vector<std::string> extra_env) {
    core::Command command{std::move(git),
                          {"--git-dir", std::move(git_dir), "cat-file", "--batch-command"},
                          git_command_env_texts(extra_env),
                          core::Stdio::pipe,
                          core::Stdio::pipe,
                          core::Stdio::pipe};
    auto started = core::Child::spawn(command);
    if (!started)
        co_return std::unexpected(core::RepoError::internal("git cat-file: " + core::io_error_text(started.error())));
    auto child = std::make_unique<core::Child>(std::move(*started)); // killed when dropped
    if (!child->stdin_pipe() || !child->stdout_pipe() || !child->stderr_pipe())
        co_return std::unexpected(core::RepoError::internal("git cat-file: no pipes"));
    auto ex = co_await asio::this_coro::executor;
    auto drain = std::make_shared<Drain>(ex);
    // The task and its pipe both use the drain's strand, so the cancellation posted there by
    // `close` cannot run at the same time as the read it stops.
    asio::co_spawn(drain->strand,
                   drain_task(Descriptor(drain->strand, child->stderr_pipe().release()), drain),
                   asio::bind_cancellation_slot(drain->stop.slot(), asio::detached));
    // Unlike standard error, these two pipes run on the executor of the task that called `spawn`.
    Descriptor in(ex, child->stdin_pipe().release());
    Descriptor out(ex, child->stdout_pipe().release());
    co_return CatFile(std::move(child), std::move(in), std::move(out), std::move(drain));
}

// Makes the error for a failed write or a failed read of an answer line. The drain runs on its
// own, so the captured text is what has arrived by now and may be empty or cut short.
ObjectReadError CatFile::fail(std::string_view message) {
    unusable_ = true;
    std::string captured;
    {
        std::lock_guard g(drain_->buffer->mu);
        captured = std::string(core::trim_white_space(core::lossy_utf8(drain_->buffer->bytes)));
    }
    return ObjectReadError::failed("git cat-file: " + std::string(message) + ": " + captured);
}

// Marks the reader unusable because after a line it cannot interpret, it cannot tell whether a
// body follows.
ObjectReadError CatFile::unexpected_answer(std::string_view line) {
    unusable_ = true;
    return ObjectReadError::failed("git cat-file: unexpected answer " +
                                   core::quote_text(core::trim_white_space(line)));
}

core::Task<core::Expected<ObjectInfo, ObjectReadError>> CatFile::request(std::string_view command, std::string id) {
    if (unusable_) co_return std::unexpected(ObjectReadError::failed("git cat-file: no longer usable"));
    // Checked before anything is written, so a refused id leaves no answer owed and the reader
    // stays in step.
    if (!is_object_id(id))
        co_return std::unexpected(ObjectReadError::failed("git cat-file: " + core::quote_text(id) + " is not an object id"));
    // Kept in a local, as the buffer passed to the write only points at the bytes and they must
    // live until it completes.
    const std::string line_out = std::string(command) + " " + id + "\n";
    auto [wec, wn] = co_await asio::async_write(in_, asio::buffer(line_out), asio::as_tuple(asio::use_awaitable));
    (void)wn;
    if (wec) co_return std::unexpected(fail(error_text(wec)));
    co_return co_await read_answer(id);
}

core::Task<core::Expected<ObjectInfo, ObjectReadError>> CatFile::read_answer(std::string_view id, std::string* named) {
    // The answer line, however long.
    size_t eol = buffer_.find('\n', buffer_pos_);
    while (eol == std::string::npos) {
        // Used bytes are dropped before the buffer grows, so it holds only the unfinished line
        // plus new data instead of everything read so far.
        if (buffer_pos_ > 0) {
            buffer_.erase(0, buffer_pos_);
            buffer_pos_ = 0;
        }
        const size_t used = buffer_.size();
        buffer_.resize(used + kReadChunk);
        auto [rec, n] = co_await out_.async_read_some(asio::buffer(buffer_.data() + used, kReadChunk),
                                                      asio::as_tuple(asio::use_awaitable));
        // Cuts the buffer back to the bytes that really arrived; the zero padding would otherwise
        // be taken for output.
        buffer_.resize(used + n);
        if (rec == asio::error::eof || (!rec && n == 0)) co_return std::unexpected(fail("EOF"));
        if (rec) co_return std::unexpected(fail(error_text(rec)));
        // The search starts at the new bytes, since those before `used` are known to hold no
        // newline.
        eol = buffer_.find('\n', used);
    }
    const std::string answer = core::lossy_utf8(std::string_view(buffer_).substr(buffer_pos_, eol + 1 - buffer_pos_));
    buffer_pos_ = eol + 1;

    // The fields are views into `answer`, so whatever is returned from them is copied into strings
    // of its own.
    const std::vector<std::string_view> fields = split_white_space(answer);
    // A found object answers with id, kind and size, as in "<id> commit 245". A plain request must
    // get its own id back, which catches answers that have slipped out of step; a request by name
    // can only check that the first field is an id.
    if (fields.size() == 3 && (named != nullptr ? is_object_id(fields[0]) : fields[0] == id)) {
        // A size that does not parse falls through to the unexpected answer at the end.
        if (auto size = parse_size(fields[2])) {
            if (named != nullptr) *named = std::string(fields[0]);
            co_return ObjectInfo{std::string(fields[1]), *size};
        }
    } else if (fields.size() == 2 && fields[1] == "missing") {
        // The whole answer is this one line, with no body after it, so the reader stays usable.
        co_return std::unexpected(ObjectReadError::missing());
    }
    co_return std::unexpected(unexpected_answer(answer));
}

core::Task<core::Expected<GitObject, ObjectReadError>> CatFile::read_object(std::string id, uint64_t limit) {
    auto info = co_await request("contents", std::move(id));
    if (!info) co_return std::unexpected(std::move(info).error());
    // An object of exactly `limit` bytes is still read. Unlike the batch reads, which skip a body
    // that is too large, this gives up the reader.
    if (info->size > limit) {
        unusable_ = true; // the body stays unread in the pipe
        co_return std::unexpected(ObjectReadError::too_big(info->size));
    }
    co_return co_await read_body(std::move(*info));
}

core::Task<core::Expected<size_t, ObjectReadError>> CatFile::send_requests(std::string_view command,
                                                                           std::span<const std::string> ids, size_t from) {
    // Requests of at most this many bytes are written before any answer is read: the pipe
    // holds them all, so git never waits for us to read while we wait for it to read.
    constexpr size_t kMaxRequestBytes = 16384;
    if (unusable_) co_return std::unexpected(ObjectReadError::failed("git cat-file: no longer usable"));
    std::string lines;
    size_t to = from;
    // The first id is taken whatever its length, so each call makes progress and the callers'
    // loops end. The 2 counts the space and the newline: "contents" with a 40-character id makes
    // 50 bytes, so 327 requests (16350 bytes) fit and the next waits for another batch.
    for (; to < ids.size() && (to == from || lines.size() + command.size() + ids[to].size() + 2 <= kMaxRequestBytes); ++to) {
        // One bad id refuses the batch before any of it is written, so no answers are left owed.
        if (!is_object_id(ids[to]))
            co_return std::unexpected(
                ObjectReadError::failed("git cat-file: " + core::quote_text(ids[to]) + " is not an object id"));
        lines += command;
        lines += ' ';
        lines += ids[to];
        lines += '\n';
    }
    auto [wec, wn] = co_await asio::async_write(in_, asio::buffer(lines), asio::as_tuple(asio::use_awaitable));
    (void)wn;
    if (wec) co_return std::unexpected(fail(error_text(wec)));
    // The caller now has to read the answers for ids `from` up to, but not including, `to`.
    co_return to;
}

core::Task<core::Expected<std::optional<ObjectInfo>, ObjectReadError>> CatFile::answer_unless_missing(std::string_view id) {
    auto info = co_await read_answer(id);
    if (info) co_return std::optional<ObjectInfo>(std::move(*info));
    // Missing becomes a success with an empty value, so one absent object does not end a batch.
    if (info.error().kind == ObjectReadError::Kind::Missing) co_return std::optional<ObjectInfo>();
    co_return std::unexpected(std::move(info).error());
}

core::Task<core::Expected<std::vector<std::optional<GitObject>>, ObjectReadError>> CatFile::read_objects(
    std::span<const std::string> ids, uint64_t limit, uint64_t max_total) {
    std::vector<std::optional<GitObject>> out;
    out.reserve(ids.size());
    uint64_t kept = 0;
    for (size_t from = 0; from < ids.size();) {
        CO_TRY(const size_t to, co_await send_requests("contents", ids, from));
        // Takes every answer of this batch, advancing `from` to where the next one starts.
        for (; from < to; ++from) {
            CO_TRY(auto info, co_await answer_unless_missing(ids[from]));
            if (!info) {
                out.emplace_back();
                continue;
            }
            // `kept` never passes `max_total`, so the subtraction cannot wrap. With a total of 100
            // and 70 kept, a body of 40 is skipped, yet a later one of 30 is still taken.
            if (info->size > limit || info->size > max_total - kept) {
                if (auto skipped = co_await skip_body(info->size); !skipped)
                    co_return std::unexpected(std::move(skipped).error());
                // The empty entry keeps results in line with `ids`, position by position.
                out.emplace_back();
                continue;
            }
            auto object = co_await read_body(std::move(*info));
            if (!object) co_return std::unexpected(std::move(object).error());
            kept += object->body.size();
            out.emplace_back(std::move(*object));
        }
    }
    co_return out;
}

core::Task<core::Expected<std::vector<std::optional<ObjectInfo>>, ObjectReadError>> CatFile::read_infos(
    std::span<const std::string> ids) {
    std::vector<std::optional<ObjectInfo>> out;
    out.reserve(ids.size());
    for (size_t from = 0; from < ids.size();) {
        CO_TRY(const size_t to, co_await send_requests("info", ids, from));
        for (; from < to; ++from) {
            CO_TRY(auto info, co_await answer_unless_missing(ids[from]));
            // "info" answers have no body, so nothing has to be read or skipped between lines.
            out.push_back(std::move(info));
        }
    }
    co_return out;
}

core::Task<core::Expected<std::vector<std::pair<std::string, std::optional<GitObject>>>, ObjectReadError>>
CatFile::read_first_parents(std::string id, size_t count, uint64_t limit, uint64_t max_total) {
    if (unusable_) co_return std::unexpected(ObjectReadError::failed("git cat-file: no longer usable"));
    if (!is_object_id(id))
        co_return std::unexpected(ObjectReadError::failed("git cat-file: " + core::quote_text(id) + " is not an object id"));
    std::vector<std::string> names;
    names.reserve(count);
    std::string lines;
    for (size_t k = 0; k < count; ++k) {
        // For a count of 3 the names are "id", "id~1" and "id~2".
        names.push_back(k == 0 ? id : id + "~" + std::to_string(k));
        lines += "contents " + names.back() + "\n";
    }
    // A few short lines: the pipe holds them all, as read_objects relies on too.
    auto [wec, wn] = co_await asio::async_write(in_, asio::buffer(lines), asio::as_tuple(asio::use_awaitable));
    (void)wn;
    if (wec) co_return std::unexpected(fail(error_text(wec)));
    std::vector<std::pair<std::string, std::optional<GitObject>>> out;
    out.reserve(count);
    uint64_t kept = 0;
    bool ended = false;
    for (const std::string& name : names) {
        // Receives the id from the answer, as the name sent is not an object id once it has a "~k"
        // suffix.
        std::string got;
        auto info = co_await read_answer(name, &got);
        if (!info) {
            if (info.error().kind != ObjectReadError::Kind::Missing) co_return std::unexpected(std::move(info).error());
            ended = true; // the rest are answered "missing" too, and are read so
            continue;
        }
        // After the first missing answer, a body that still comes is read past to keep step but
        // gets no entry, so the list has no gaps.
        if (ended || info->size > limit || info->size > max_total - kept) {
            if (auto skipped = co_await skip_body(info->size); !skipped) co_return std::unexpected(std::move(skipped).error());
            if (!ended) out.emplace_back(std::move(got), std::nullopt);
            continue;
        }
        auto object = co_await read_body(std::move(*info));
        if (!object) co_return std::unexpected(std::move(object).error());
        kept += object->body.size();
        out.emplace_back(std::move(got), std::move(*object));
    }
    co_return out;
}

core::Task<core::Expected<void, ObjectReadError>> CatFile::skip_body(uint64_t size) {
    // For a size of 100 with 30 bytes buffered, 101 are due and 71 remain to be read from the
    // pipe.
    uint64_t left = size + 1; // with git's closing "\n"
    const size_t buffered = static_cast<size_t>(std::min<uint64_t>(left, buffer_.size() - buffer_pos_));
    buffer_pos_ += buffered;
    left -= buffered;
    std::string piece(left > 0 ? kReadChunk : 0, '\0');
    while (left > 0) {
        // Never asks for more than is left, because further bytes belong to the next answer and
        // would be lost in `piece`.
        const size_t want = static_cast<size_t>(std::min<uint64_t>(left, piece.size()));
        auto [ec, n] = co_await out_.async_read_some(asio::buffer(piece.data(), want), asio::as_tuple(asio::use_awaitable));
        if (ec || n == 0) {
            unusable_ = true;
            co_return std::unexpected(
                ObjectReadError::failed("git cat-file: " + (ec == asio::error::eof || !ec ? "unexpected EOF" : error_text(ec))));
        }
        left -= n;
    }
    co_return core::Expected<void, ObjectReadError>{};
}

// The buffer is allocated in one go, so callers compare the size with their limit first.
core::Task<core::Expected<GitObject, ObjectReadError>> CatFile::read_body(ObjectInfo info) {
    // The body and git's closing "\n", into one buffer of its full size.
    std::string body(info.size + 1, '\0');
    // Takes no more than this body from the buffer; what follows there is the next answer.
    const size_t buffered = std::min(body.size(), buffer_.size() - buffer_pos_);
    std::memcpy(body.data(), buffer_.data() + buffer_pos_, buffered);
    buffer_pos_ += buffered;
    if (buffered < body.size()) {
        // Completes only when the rest of the body and its newline are in, or on an error, and
        // reads nothing beyond them.
        auto [ec, n] = co_await asio::async_read(out_, asio::buffer(body.data() + buffered, body.size() - buffered),
                                                 asio::as_tuple(asio::use_awaitable));
        (void)n;
        if (ec) {
            unusable_ = true;
            co_return std::unexpected(
                ObjectReadError::failed("git cat-file: " + (ec == asio::error::eof ? "unexpected EOF" : error_text(ec))));
        }
    }
    // Drops the closing newline, leaving exactly `info.size` bytes, which is what callers add to
    // `kept`.
    body.pop_back();
    co_return GitObject{std::move(info.kind), std::move(body)};
}

// Takes the reader by value, so its pipes and child go when this task ends. Input has to be closed
// before the wait: a usable child keeps waiting for requests while it is open, and the wait would
// not finish.
core::Task<void> CatFile::close(CatFile reader) {
    if (reader.unusable_) reader.child_->kill(); // out of step, it may be stuck writing a body
    reader.in_.close();                          // a usable cat-file ends at the end of its input
    (void)co_await reader.child_->async_wait();
    // The drain normally ends with standard error, but another process holding that pipe open
    // would keep it reading. The lambda's copy of `drain` keeps the signal alive until the strand
    // runs it.
    asio::post(reader.drain_->strand, [drain = reader.drain_] { drain->stop.emit(asio::cancellation_type::terminal); });
}

core::Task<core::RepoResult<CatFile*>> ensure_cat_file(std::optional<CatFile>& slot, std::string git,
                                                       std::string git_dir) {
    if (!slot) {
        auto started = co_await CatFile::spawn(std::move(git), std::move(git_dir));
        if (!started) co_return std::unexpected(std::move(started).error());
        slot.emplace(std::move(*started));
    }
    // Points into the caller's slot, so it is valid only until the slot is reset or refilled.
    co_return &*slot;
}

} // namespace zerva::gitbridge
