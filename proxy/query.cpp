#include "proxy/query.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include <charconv>

#include "core/jsontext.hpp"

namespace zerva::proxy {

namespace asio = boost::asio;
using core::http::Response;

// ---- JSON

void write_json_string(std::string& out, bool html, std::string_view text) {
    core::append_json_string(out, text, html);
}

void write_person_json(core::JsonWriter& w, std::string_view key, const QueryPerson& person) {
    w.key(key).begin_object();
    w.member("name", person.name);
    w.member("email", person.email);
    w.member("date", person.date);
    w.end_object();
}

void write_truncated_field(core::JsonWriter& object, bool truncated) { object.key("truncated").boolean(truncated); }

void write_commit_json(std::string& out, bool html, const QueryCommit& commit) {
    core::JsonWriter w(out, html ? core::JsonEscapes::HtmlSafe : core::JsonEscapes::Standard);
    w.begin_object();
    w.member("oid", commit.oid);
    w.key("parents").begin_array();
    for (const std::string& parent : commit.parents) w.string(parent);
    w.end_array();
    write_person_json(w, "author", commit.author);
    write_person_json(w, "committer", commit.committer);
    w.member("subject", commit.subject);
    if (!commit.message.empty()) w.member("message", commit.message);
    w.end_object();
}

// ---- Log output

std::vector<QueryCommit> parse_git_log(std::string_view text, bool with_message) {
    constexpr std::size_t kFields = 10;
    std::vector<QueryCommit> commits;
    std::string_view fields[kFields];
    std::size_t count = 0;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t end = text.find('\0', pos);
        if (end == std::string_view::npos) break; // a field cut short: its record is incomplete
        fields[count++] = text.substr(pos, end - pos);
        pos = end + 1;
        if (count < kFields) continue;
        count = 0;
        QueryCommit& c = commits.emplace_back();
        // With -z git ends each record with a NUL instead of a line feed; what stood
        // between two records before that (a line feed) is not part of the id.
        std::string_view oid = fields[0];
        while (!oid.empty() && oid.front() == '\n') oid.remove_prefix(1);
        c.oid = core::lossy_utf8(oid);
        c.parents = split_words(core::lossy_utf8(fields[1]));
        c.author = {core::lossy_utf8(fields[2]), core::lossy_utf8(fields[3]), core::lossy_utf8(fields[4])};
        c.committer = {core::lossy_utf8(fields[5]), core::lossy_utf8(fields[6]), core::lossy_utf8(fields[7])};
        c.subject = core::lossy_utf8(fields[8]);
        if (with_message) {
            std::string_view body = fields[9];
            while (!body.empty() && body.back() == '\n') body.remove_suffix(1);
            c.message = core::lossy_utf8(body);
        }
    }
    return commits;
}

// ---- Revisions

bool check_revision(std::string_view rev) {
    if (rev.empty() || rev.size() > 256 || rev.front() == '-') return false;
    if (rev.find("..") != std::string_view::npos) return false;
    for (unsigned char c : rev) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                        c == '.' || c == '/' || c == '@' || c == '^' || c == '_' || c == '{' || c == '}' || c == '~';
        if (!ok) return false;
    }
    return true;
}

bool is_full_id(std::string_view text) {
    if (text.size() != 40 && text.size() != 64) return false;
    for (unsigned char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

core::Task<QueryResult<std::string>> resolve_commit(const QueryGit& git, std::string rev) {
    if (!check_revision(rev)) co_return std::unexpected(QueryError::bad_request(std::string(kInvalidRev)));
    std::vector<std::string> args{"rev-parse", "--verify", "--quiet", "--end-of-options", rev + "^{commit}"};
    QueryGitOutput out = co_await run_query_git(git, std::move(args), 0);
    if (out.kind != QueryGitOutput::Kind::Full) co_return std::unexpected(QueryError::not_found());
    co_return output_text(out.bytes);
}

// ---- Files

std::optional<std::int64_t> parse_int64(std::string_view text) {
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
        if (!text.empty() && text.front() == '-') return std::nullopt;
    }
    if (text.empty() || text == "-") return std::nullopt;
    std::int64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

namespace {

// The answer of cat-file --batch-check (or --batch) for "{rev}:{path}": "{oid} {type}
// {size}", or the name followed by "missing" (the name may hold blanks, so a header is
// told by its id).
QueryResult<BlobHeader> read_header_line(std::string_view line, const std::string& path) {
    const std::vector<std::string> words = split_words(core::lossy_utf8(line));
    if (words.size() != 3 || !is_full_id(words[0])) return std::unexpected(QueryError::not_found());
    if (words[1] != "blob") return std::unexpected(QueryError::bad_request(path + " is not a file"));
    return BlobHeader{words[0], parse_int64(words[2]).value_or(0)};
}

} // namespace

core::Task<QueryResult<BlobHeader>> read_blob_header(const QueryGit& git, std::string rev, std::string path) {
    if (path.empty()) co_return std::unexpected(QueryError::bad_request("path required"));
    const std::string program = git.git.empty() ? "git" : git.git;
    core::Command command =
        query_git_command(git, {"cat-file", "--batch-check=%(objectname) %(objecttype) %(objectsize)"});
    const std::string input = rev + ":" + path + "\n";
    auto run = co_await collect_git_output(std::move(command), std::string_view(input), program);
    if (!run) co_return std::unexpected(QueryError::internal(std::move(run.error())));
    if (!run->status.success()) co_return std::unexpected(QueryError::internal(exit_status_text(run->status)));
    co_return read_header_line(run->out, path);
}

// ---- Answers

Response json_response(bool immutable, std::string json) {
    Response response(200, std::move(json));
    response.body += '\n';
    response.headers.add("Content-Type", "application/json");
    response.headers.add("Cache-Control", std::string(cache_control(immutable)));
    return response;
}

Response oid_response(bool immutable, std::string_view id) {
    std::string body;
    core::JsonWriter object(body);
    object.begin_object();
    object.member("oid", id);
    object.end_object();
    return json_response(immutable, std::move(body));
}

namespace {

constexpr std::size_t kBlobPiece = 65536;

// The blob's bytes from a cat-file --batch child whose header has been read: `size`
// bytes, the first of them (read with the header) in `held`, then git's closing line
// feed, which is read but not passed on.
class BlobStream final : public core::http::BodySource {
public:
    BlobStream(std::shared_ptr<void> keep, core::Child child, core::UniqueFd out, std::string held, std::int64_t size,
               std::string repo, std::shared_ptr<core::Logger> logger)
        : keep_(std::move(keep)), child_(std::move(child)), repo_(std::move(repo)), logger_(std::move(logger)),
          buffer_(std::move(held)), out_(std::move(out)), left_(static_cast<std::uint64_t>(size)) {}

    ~BlobStream() override {
        // A client that left before the end: the child is killed with the Child. A body
        // never asked for (an answer that was not sent) is no failure, and neither is one
        // whose every byte was handed out: a server sending a body of known length stops
        // asking once it has them all, so the closing read below need never come.
        if (started_ && !done_ && left_ > 0) report(std::string(core::kCanceledText));
    }

    core::Task<core::Result<std::string_view>> next() override {
        if (done_) co_return std::string_view();
        // Registered with the executor that reads the body, which need not be the one
        // that opened it.
        if (!started_) pipe_.emplace(co_await asio::this_coro::executor, out_.release());
        started_ = true;
        std::optional<std::string> copy_error;
        if (left_ > 0) {
            if (offset_ == buffer_.size()) {
                buffer_.resize(kBlobPiece);
                offset_ = 0;
                auto [ec, n] = co_await pipe_->async_read_some(asio::buffer(buffer_.data(), buffer_.size()),
                                                               asio::as_tuple(asio::use_awaitable));
                buffer_.resize(n);
                if (n == 0) copy_error = ec ? core::io_error_text(ec) : "unexpected end of blob";
            }
            if (!copy_error) {
                const std::size_t n =
                    static_cast<std::size_t>(std::min<std::uint64_t>(left_, buffer_.size() - offset_));
                const std::string_view piece(buffer_.data() + offset_, n);
                offset_ += n;
                left_ -= n;
                co_return piece;
            }
        }
        if (!copy_error) copy_error = co_await drain();
        pipe_.reset();
        auto status = co_await child_.async_wait();
        done_ = true;
        std::optional<std::string> failure;
        if (!status) failure = status.error().display();
        else if (!status->success()) failure = exit_status_text(*status);
        else failure = std::move(copy_error);
        if (!failure) co_return std::string_view();
        report(*failure);
        co_return core::fail(std::move(*failure));
    }

private:
    // Reads what git writes after the blob (its line feed) until it closes its output.
    core::Task<std::optional<std::string>> drain() {
        for (;;) {
            char rest[64];
            auto [ec, n] = co_await pipe_->async_read_some(asio::buffer(rest), asio::as_tuple(asio::use_awaitable));
            if (ec == asio::error::eof) co_return std::nullopt;
            if (ec) co_return core::io_error_text(ec);
        }
    }

    void report(const std::string& err) {
        if (logger_) logger_->warn("file read failed", {{"repo", repo_}, {"err", err}});
    }

    std::shared_ptr<void> keep_; // first: released only once the child is gone
    core::Child child_;
    std::string repo_;
    std::shared_ptr<core::Logger> logger_;
    std::string buffer_;
    std::size_t offset_ = 0;
    core::UniqueFd out_; // git's output until the first read
    std::optional<asio::posix::stream_descriptor> pipe_;
    std::uint64_t left_;
    bool started_ = false;
    bool done_ = false;
};

} // namespace

core::Task<QueryResult<OpenBlob>> stream_blob(const QueryGit& git, std::string rev, std::string path, std::string repo,
                                              std::shared_ptr<core::Logger> logger, std::shared_ptr<void> keep) {
    if (path.empty()) co_return std::unexpected(QueryError::bad_request("path required"));
    core::Command command = query_git_command(git, {"cat-file", "--batch"});
    command.in = core::Stdio::pipe;
    command.out = core::Stdio::pipe;
    auto child = start_git(command);
    if (!child) co_return std::unexpected(exec_failure_error(git.git.empty() ? "git" : git.git, child.error()));
    const auto executor = co_await asio::this_coro::executor;
    ChildPipe in = take_pipe(executor, child->stdin_pipe());
    const std::string request = rev + ":" + path + "\n";
    co_await write_pipe_all(in, request);

    ChildPipe pipe = take_pipe(executor, child->stdout_pipe());
    std::string held;
    std::size_t line_end = std::string::npos;
    while (line_end == std::string::npos) {
        char piece[4096];
        auto [ec, n] = co_await pipe.async_read_some(asio::buffer(piece), asio::as_tuple(asio::use_awaitable));
        const std::size_t old = held.size();
        held.append(piece, n);
        line_end = held.find('\n', old);
        if (ec) break;
    }
    if (line_end == std::string::npos) {
        // No header: git failed (or the object does not read); its status tells which.
        boost::system::error_code ignored;
        pipe.close(ignored);
        auto status = co_await child->async_wait();
        if (!status) co_return std::unexpected(QueryError::internal(status.error().display()));
        if (!status->success()) co_return std::unexpected(QueryError::internal(exit_status_text(*status)));
        co_return std::unexpected(QueryError::not_found());
    }
    auto header = read_header_line(std::string_view(held).substr(0, line_end), path);
    if (!header) co_return std::unexpected(std::move(header).error());
    held.erase(0, line_end + 1);
    auto body = std::make_unique<BlobStream>(std::move(keep), std::move(*child), core::UniqueFd(pipe.release()),
                                             std::move(held), header->size, std::move(repo), std::move(logger));
    co_return OpenBlob{std::move(*header), std::move(body)};
}

} // namespace zerva::proxy
