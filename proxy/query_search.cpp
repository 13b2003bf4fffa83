// The operations over many files at once: grep and diff.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "core/jsontext.hpp"
#include "proxy/query_ops.hpp"

namespace zerva::proxy {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

// The size of one read, not of one record: a record may span several pieces, and GrepMatches joins
// them through `pending`.
constexpr std::size_t kGrepReadPiece = 65536;
// A match record this long is not read as a match: the reading of matches ends there.
constexpr std::size_t kMaxGrepRecord = 1048576;
// Counted in bytes of git's raw text, before the UTF-8 conversion, so the cut may fall inside a
// multi-byte character.
constexpr std::size_t kMaxMatchText = 2000;

// git grep -z prints each match as "{commit}:{path}" NUL "{line}" NUL "{text}" LF. The
// path ends at a NUL, so one holding ":" or a line feed reads whole.
struct GrepMatches {
    // Searching a commit makes git put this before the path; add() takes it off again.
    std::string prefix; // the commit id and ":"
    std::int64_t max = 0;
    std::string json;   // the match objects so far, comma-separated
    std::int64_t count = 0;
    bool truncated = false;
    bool stopped = false; // a record too long: no more matches are read
    std::string pending;  // bytes of a record not yet complete

    // The end of the record that begins `text`, or npos while it is incomplete.
    static std::size_t record_end(std::string_view text) {
        // The line feed is looked for after the second NUL, because a path may hold one too. For
        // "c:a" NUL "7" NUL "x" LF the NULs are at 3 and 5, and the result is 7, the index of the
        // LF.
        const std::size_t path_end = text.find('\0');
        if (path_end == std::string_view::npos) return path_end;
        const std::size_t line_end = text.find('\0', path_end + 1);
        if (line_end == std::string_view::npos) return line_end;
        return text.find('\n', line_end + 1);
    }

    void add(std::string_view record) {
        if (record.starts_with(prefix)) record.remove_prefix(prefix.size());
        const std::size_t path_end = record.find('\0');
        const std::size_t line_end = record.find('\0', path_end + 1);
        std::string_view text = record.substr(line_end + 1);
        // A file with CRLF line ends leaves its CR before the LF that ends the record.
        if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
        if (count) json += ',';
        ++count;
        core::JsonWriter match(json);
        match.begin_object();
        match.member("path", core::lossy_utf8(record.substr(0, path_end)));
        match.member("line", parse_int64(record.substr(path_end + 1, line_end - path_end - 1)).value_or(0));
        match.member("text", core::lossy_utf8(text.substr(0, kMaxMatchText)));
        match.end_object();
    }

    // Takes a piece of git's output; true when git should be stopped (one record past max).
    bool feed(std::string_view piece) {
        if (stopped) return false;
        bool kill = false;
        // Without held-back bytes the piece is read in place; otherwise it is joined to them
        // first, so that `rest` begins at the start of a record in both cases.
        std::string_view rest = piece;
        if (!pending.empty()) {
            pending.append(piece);
            rest = pending;
        }
        std::size_t used = 0;
        for (;;) {
            const std::string_view open = rest.substr(used);
            const std::size_t end = record_end(open);
            if (end == std::string_view::npos) {
                // Giving up here bounds `pending`: after a call it holds less than kMaxGrepRecord
                // bytes, even if git never ends the line.
                if (open.size() >= kMaxGrepRecord) stopped = true;
                break;
            }
            // The same limit for a record that arrived whole, so that the outcome does not depend
            // on how the output was split into reads.
            if (end >= kMaxGrepRecord) {
                stopped = true;
                break;
            }
            if (count < max) {
                add(open.substr(0, end));
            } else {
                // With max = 2 the third complete record lands here: it is not added, but it
                // proves that there was more. Exactly two records leave `truncated` false.
                truncated = true;
                kill = true;
            }
            used += end + 1;
        }
        // `kill` is still returned, because a record past max may have come before the overlong
        // one in this same piece.
        if (stopped) {
            pending.clear();
            return kill;
        }
        // When `rest` views `pending`, the consumed front is erased in place. Otherwise the unread
        // tail is copied, since the caller's buffer is overwritten by the next read.
        if (rest.data() == pending.data()) pending.erase(0, used);
        else pending.assign(rest.substr(used));
        return kill;
    }
};

core::Task<void> read_matches(ChildPipe& pipe, GrepMatches& matches, core::Child& child) {
    std::unique_ptr<char[]> buffer(new char[kGrepReadPiece]);
    for (;;) {
        auto [ec, n] = co_await pipe.async_read_some(asio::buffer(buffer.get(), kGrepReadPiece),
                                                     asio::as_tuple(asio::use_awaitable));
        // The bytes are taken before the error is looked at, so data that comes together with an
        // error is not lost. Reading goes on to the end of the pipe even after a kill or once
        // matches are stopped: a git still writing would otherwise block on a full pipe and not
        // exit.
        if (n > 0 && matches.feed(std::string_view(buffer.get(), n))) child.kill();
        if (ec) {
            // A read error ends the matches, like a record that is too long.
            if (ec != asio::error::eof) matches.stopped = true;
            co_return;
        }
    }
}

// One grep run on a strand of its own (run_isolated, which reaches the child through
// `stop` when the request is dropped). Its readers race the query time limit: a search
// still running then (a pattern that backtracks without end over a long line) is killed
// and reaped, and fails.
core::Task<QueryResult<std::string>> grep_on_strand(QueryGit git, GrepQuery query, std::shared_ptr<ChildRunStop> stop) {
    // "-z" and "-n" give the record form that GrepMatches reads. "-I" skips binary files, for
    // which git would print a notice without the NULs. "-F" takes the pattern as plain text, "-E"
    // as an extended regular expression.
    std::vector<std::string> args{"grep", "-z", "-n", "-I", "--no-color", "--full-name", query.regex ? "-E" : "-F"};
    if (query.icase) args.emplace_back("-i");
    args.emplace_back("-e");
    args.push_back(query.pattern);
    args.push_back(query.commit);
    args.emplace_back("--");
    if (!query.path.empty()) args.push_back(literal_pathspec(query.path));
    core::Command command = query_git_command(git, args);
    command.out = core::Stdio::pipe;
    command.err = core::Stdio::pipe;
    auto child = start_git(command);
    if (!child) co_return std::unexpected(exec_failure_error(git.git.empty() ? "git" : git.git, child.error()));

    const auto executor = co_await asio::this_coro::executor;
    GrepMatches matches;
    matches.prefix = query.commit + ":";
    matches.max = query.max;
    std::string err;
    ChildPipe out = take_pipe(executor, child->stdout_pipe());
    ChildPipe errors = take_pipe(executor, child->stderr_pipe());
    stop->attach(*child, {&out, &errors});
    // Declared after the child and both pipes, so it is destroyed before them on every way out,
    // while what `stop` was given still exists.
    ChildRunAttachment attached{stop};
    core::Timer timer(executor, git.clock);
    timer.expires_after(query_time_limit(git));
    // Both pipes are read at the same time, because git would block if the one not being read
    // filled up. "&&" waits for both readers and "||" ends with whichever side finishes first and
    // cancels the other, so index 0 means the output was read to its end and index 1 that the time
    // ran out.
    auto outcome = co_await ((read_matches(out, matches, *child) && read_pipe_all(errors, err)) || timer.wait());
    const bool timed_out = outcome.index() == 1;
    // The kill must come before the wait, which would otherwise last as long as the search.
    if (timed_out) child->kill();
    auto status = co_await child->async_wait();
    if (!status) co_return std::unexpected(QueryError::internal(status.error().display()));
    // A search that already had one record past max has its full answer, so running out of time
    // afterwards does not turn it into a failure.
    if (timed_out && !matches.truncated)
        co_return std::unexpected(
            QueryError::internal("git grep: " + std::string(core::kDeadlineText) + ": " + output_text(err)));
    // Git grep exits with 0 for matches and 1 for none, and both are answers. A truncated run is
    // exempt, as it was probably ended by our own kill and then reports a signal.
    if (!matches.truncated && !(status->signal == 0 && (status->code == 0 || status->code == 1))) {
        const std::string text = core::lossy_utf8(err);
        // The exit code does not tell a bad pattern from other failures, so the wording on stderr
        // decides between BadRequest and Internal.
        if (text.find("regex") != std::string::npos || text.find("Invalid") != std::string::npos)
            co_return std::unexpected(QueryError::bad_request("invalid pattern"));
        co_return std::unexpected(
            QueryError::internal("git grep: " + exit_status_text(*status) + ": " + output_text(err)));
    }

    std::string json;
    json.reserve(matches.json.size() + 128);
    core::JsonWriter object(json);
    object.begin_object();
    object.key("matches").out() += '[';
    // `object` writes into `json`, so the finished match objects can be appended directly between
    // the brackets.
    json += matches.json;
    json += ']';
    object.member("rev", query.commit);
    write_truncated_field(object, matches.truncated);
    object.end_object();
    co_return json;
}

} // namespace

core::Task<QueryResult<std::string>> query_grep_json(const QueryGit& git, const GrepQuery& query) {
    auto stop = std::make_shared<ChildRunStop>();
    // grep_on_strand takes `git` and `query` by value, so the run on its own strand works on
    // copies and not on the caller's references.
    co_return co_await run_isolated(stop, grep_on_strand(git, query, stop));
}

core::Task<QueryResult<std::string>> query_diff_json(const QueryGit& git, const DiffQuery& query) {
    // "-z" ends status and names with NUL and leaves the names unquoted. "-M" is given here and in
    // the patch run alike, so both show the same renames.
    std::vector<std::string> names{"diff",     "--name-status", "-z", "-M", "--end-of-options",
                                   query.base, query.head,      "--"};
    if (!query.path.empty()) names.push_back(literal_pathspec(query.path));
    CO_TRY(std::string listing, co_await run_query_git_whole(git, std::move(names)));

    std::string patch;
    bool truncated = false;
    if (query.patch) {
        std::vector<std::string> args{"diff",
                                      "-M",
                                      "--no-color",
                                      "--unified=" + std::to_string(query.context),
                                      "--end-of-options",
                                      query.base,
                                      query.head,
                                      "--"};
        if (!query.path.empty()) args.push_back(literal_pathspec(query.path));
        // The patch alone has a byte limit: a cut patch is still an answer, marked by `truncated`,
        // while the file list above is needed whole.
        QueryGitOutput out = co_await run_query_git(git, std::move(args), query.max_patch_bytes);
        if (out.kind == QueryGitOutput::Kind::Failed) co_return std::unexpected(truncated_output_error(out));
        truncated = out.kind == QueryGitOutput::Kind::Truncated;
        patch = core::lossy_utf8(out.bytes);
    }

    std::string json;
    json.reserve(listing.size() * 2 + patch.size() + 256);
    core::JsonWriter object(json);
    object.begin_object();
    object.member("base", query.base);
    object.member("head", query.head);
    std::string& files = object.key("files").out();
    files += '[';
    std::string_view rest = listing;
    // Without this the final NUL would yield an extra empty token. "M" NUL "a" NUL "R100" NUL "b"
    // NUL "c" NUL becomes the tokens M, a, R100, b, c, and then two files: M with path a, and R
    // with path c and old_path b.
    if (rest.ends_with('\0')) rest.remove_suffix(1);
    std::vector<std::string_view> tokens;
    while (true) {
        const std::size_t end = rest.find('\0');
        tokens.push_back(rest.substr(0, end));
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
    }
    bool first = true;
    for (std::size_t i = 0; i < tokens.size();) {
        const std::string_view token = tokens[i++];
        // An empty listing still splits into one empty token; skipping it leaves "files" as an
        // empty array.
        if (token.empty()) continue;
        // The first letter is enough: renames carry a similarity score, as in "R100".
        const std::string status = core::lossy_utf8(token.substr(0, 1));
        std::string_view old_path, path;
        // `i` is already past the status, so the bound makes sure that both names are there before
        // they are read.
        if ((status == "R" || status == "C") && i + 2 <= tokens.size()) {
            old_path = tokens[i];
            path = tokens[i + 1];
            i += 2;
        } else if (i < tokens.size()) {
            path = tokens[i++];
        }
        if (!first) files += ',';
        first = false;
        core::JsonWriter file(files);
        file.begin_object();
        file.member("status", status);
        file.member("path", core::lossy_utf8(path));
        if (!old_path.empty()) file.member("old_path", core::lossy_utf8(old_path));
        file.end_object();
    }
    files += ']';
    if (!patch.empty()) object.member("patch", patch);
    write_truncated_field(object, truncated);
    object.end_object();
    co_return json;
}

} // namespace zerva::proxy
