#pragma once
// The caching proxy's git children: which program is started, with which environment,
// how its output is gathered and how a failure reads. Everything the proxy does to a
// mirror or asks of one goes through here.
//
// Two families of runs:
// - mirror runs (creation, sync, fetch by id, the missing-object check, upload-pack,
//   maintenance): the fixed mirror environment (`apply_git_env`), the whole output kept,
//   and a time limit only where the caller sets one (the runs that reach the upstream);
// - query runs (the read-only query API): a still smaller environment, 30 seconds at
//   most, and standard output optionally capped.
//
// Environment. A child never inherits ours: it gets a fixed handful of variables, so
// the proxy's own HOME, git configuration and credentials never steer it. The client's
// `Authorization` reaches git only as an environment pair a caller adds, never on a
// command line, where any user of the machine could read it.
//
// Lifetime. A child belongs to the run that started it. When the task awaiting a run is
// dropped (a client that went away, a deadline), the child is killed and reaped with it
// (core::Child's drop); no git outlives its request.

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/ioerror.hpp"
#include "core/process.hpp"
#include "core/runtime.hpp"

namespace zerva::proxy {

// Environment pairs a caller adds after the fixed ones; a later pair of a name replaces
// an earlier one.
using EnvPairs = std::vector<std::pair<std::string, std::string>>;

// A command for `program`: used as it is when it holds a `/`; otherwise the first entry
// of our PATH (absolute entries only) holding a regular file of that name with an
// execute bit. When none qualifies the bare name is kept, and starting it fails as
// "not found" (it is never searched for anywhere else, such as the current folder).
// No arguments and an empty environment.
core::Command git_program_command(std::string_view program);

// Replaces the command's environment by the fixed one of mirror runs: GIT_TERMINAL_PROMPT=0,
// GIT_CONFIG_NOSYSTEM=1, GIT_CONFIG_GLOBAL=/dev/null, HOME=tmpdir_or_default(), PATH,
// TMPDIR, LANG, SSL_CERT_FILE, SSL_CERT_DIR, HTTPS_PROXY and NO_PROXY as we have them
// (when set), then `extra` in order.
void apply_git_env(core::Command& command, const EnvPairs& extra);

// Starts a command made by git_program_command. A bare name means that the search found
// nothing: it fails as not found rather than being looked for anywhere else.
core::Expected<core::Child, core::IoError> start_git(const core::Command& command);

// Our end of a child's pipe as an Asio descriptor on `ex` (closed when there is none).
using ChildPipe = boost::asio::posix::stream_descriptor;
ChildPipe take_pipe(const boost::asio::any_io_executor& ex, core::UniqueFd& fd);
// Reads the pipe to its end (or its first error), keeping what came; closes it.
core::Task<void> read_pipe_all(ChildPipe& pipe, std::string& into);
// Writes all bytes (an error ends the writing quietly), then closes the pipe so that the
// child sees the end of its input. A child that stopped reading raises no SIGPIPE here.
core::Task<void> write_pipe_all(ChildPipe& pipe, std::string_view bytes);

// The stop of one child run from outside the run's strand. A run works on a strand of its
// own (run_isolated), so that the branches of its parallel groups (the feeding and
// draining of the pipes, a time limit) never run on two threads at once: Asio's groups
// are not safe there. A task that abandons the run (its own cancellation) reaches the
// child through this: the child is killed and our pipe ends closed, on the run's strand,
// so that every pending operation ends at once, also while a grandchild of git still
// holds a pipe open.
class ChildRunStop {
public:
    // Called on the run's strand once the child and our pipe ends exist; a stop that came
    // first takes effect at once. `release` comes before they go.
    void attach(core::Child& child, std::initializer_list<ChildPipe*> pipes);
    void release();
    // On the run's strand.
    void stop();

private:
    std::mutex mu_;
    bool stopped_ = false;
    core::Child* child_ = nullptr;
    std::vector<ChildPipe*> pipes_;
};

// Releases a ChildRunStop when the run's locals go (declare it after them).
struct ChildRunAttachment {
    std::shared_ptr<ChildRunStop> stop;
    ~ChildRunAttachment() { stop->release(); }
};

// Runs `op` (made with `stop`) on a fresh strand of the caller's executor. The caller's
// cancellation is not forwarded by Asio (which could emit into the spawned operation's
// freed handler) but through `stop`.
template <class T>
core::Task<T> run_isolated(std::shared_ptr<ChildRunStop> stop, core::Task<T> op) {
    namespace asio = boost::asio;
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    asio::cancellation_slot slot = state.slot();
    if (slot.is_connected())
        slot.assign([stop, strand](asio::cancellation_type) { asio::dispatch(strand, [stop] { stop->stop(); }); });
    struct Forget {
        asio::cancellation_slot slot;
        ~Forget() {
            if (slot.is_connected()) slot.clear();
        }
    } forget{slot};
    co_return co_await asio::co_spawn(strand, std::move(op),
                                      asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
}

// TMPDIR when it is set and not empty, else "/tmp".
std::string tmpdir_or_default();

// What a child wrote and how it ended.
struct GitOutput {
    std::string out;
    std::string err;
    core::ExitStatus status;
};

// A time limit of one mirror run, read on `clock` (none: the steady clock); no `after`:
// the run lasts as long as the child does.
struct RunLimit {
    std::optional<std::chrono::nanoseconds> after;
    std::shared_ptr<core::Clock> clock;
};

// Runs the command with standard input from `input` (the null device when absent; the
// bytes must outlive the await) and standard output and standard error collected, all
// three at the same time. The failure text is exec_error_text's for a start failure and
// the error's display text for a failed wait. A child's non-zero exit is no failure here.
// A child still running when `limit` has passed is killed, and the failure text is
// "context deadline exceeded".
core::Task<core::Expected<GitOutput, std::string>> collect_git_output(core::Command command,
                                                                      std::optional<std::string_view> input,
                                                                      std::string_view program, RunLimit limit = {});

// The result of a mirror run: standard output directly followed by standard error, and
// the failure (start-up, wait or exit-status text), absent after exit code 0.
struct MirrorGitOutput {
    std::string output;
    std::optional<std::string> failure;
};

// Runs the mirror's git program (`git`, the git setting as the mirror holds it) with
// `args`, the fixed mirror environment plus `extra`, and no input, killed once `limit`
// has passed.
core::Task<MirrorGitOutput> run_mirror_git(std::string git, std::vector<std::string> args, EnvPairs extra = {},
                                           RunLimit limit = {});

// The error of the query operations: answered 404, 400 (with the message) or 500.
class QueryError {
public:
    enum class Kind : std::uint8_t { NotFound, BadRequest, Internal };

    static QueryError not_found() { return QueryError(Kind::NotFound, core::Error()); }
    static QueryError bad_request(std::string message) {
        return QueryError(Kind::BadRequest, core::Error(std::move(message)));
    }
    static QueryError internal(core::Error error) { return QueryError(Kind::Internal, std::move(error)); }
    static QueryError internal(std::string text) { return internal(core::Error(std::move(text))); }

    Kind kind() const { return kind_; }
    // The bad request's message, or the internal error's whole text; empty for NotFound.
    std::string text() const { return error_.text(); }
    // The internal error (or the bad request's message as one).
    const core::Error& error() const { return error_; }

    friend bool operator==(const QueryError& a, const QueryError& b) {
        return a.kind_ == b.kind_ && a.error_ == b.error_;
    }

private:
    QueryError(Kind kind, core::Error error) : kind_(kind), error_(std::move(error)) {}
    Kind kind_;
    core::Error error_;
};

template <class T = void>
using QueryResult = core::Expected<T, QueryError>;

// What one query run needs: the mirror folder, the git program text ("git" when empty),
// the time limit (zero: 30 seconds) and the clock it is read on (none: the steady clock).
struct QueryGit {
    std::string folder;
    std::string git;
    std::chrono::nanoseconds limit{0};
    std::shared_ptr<core::Clock> clock{};
};

// The result of a query run.
struct QueryGitOutput {
    enum class Kind : std::uint8_t {
        Full,      // `bytes` is the whole standard output
        Truncated, // `bytes` is the first `cap` bytes of a longer standard output
        Failed,    // `message` says why
    };
    Kind kind = Kind::Failed;
    std::string bytes;
    std::string message;

    static QueryGitOutput full(std::string bytes) { return {Kind::Full, std::move(bytes), {}}; }
    static QueryGitOutput truncated(std::string bytes) { return {Kind::Truncated, std::move(bytes), {}}; }
    static QueryGitOutput failed(std::string message) { return {Kind::Failed, {}, std::move(message)}; }
};

// The time a query run has: the QueryGit's limit, or 30 seconds when that is zero.
std::chrono::nanoseconds query_time_limit(const QueryGit& git);

// git --git-dir <folder> <args...> with the query environment (GIT_CONFIG_NOSYSTEM=1,
// GIT_CONFIG_GLOBAL=/dev/null, HOME, PATH, GIT_TERMINAL_PROMPT=0, LC_ALL=C and nothing
// else) and all three standard streams on the null device: the caller switches on the
// pipes it reads.
core::Command query_git_command(const QueryGit& git, const std::vector<std::string>& args);

// Runs a query git within its time limit. Standard output is kept up to `cap` bytes (no
// cap when 0 or less): a child that writes more is killed and its first `cap` bytes are
// Truncated. Failures read "git {name}: ..." with the first argument as the name.
core::Task<QueryGitOutput> run_query_git(QueryGit git, std::vector<std::string> args, std::int64_t cap);

// The whole standard output, or an Internal error (the failure's text, or "output
// truncated").
core::Task<QueryResult<std::string>> run_query_git_whole(QueryGit git, std::vector<std::string> args);

// The Internal error of a run that did not give its whole output.
QueryError truncated_output_error(const QueryGitOutput& output);

// git merge-base of two revisions, trimmed; nothing when git gives no answer.
core::Task<std::optional<std::string>> query_merge_base(QueryGit git, std::string a, std::string b);

// A start failure: "exec: \"git\": executable file not found in $PATH" for a bare name
// that was not found, else "fork/exec {program}: {error}".
std::string exec_error_text(std::string_view program, const core::IoError& error);

// "exit status {}", or "signal: {}" with the signal's name ("signal: signal {}" for one
// without a name here).
std::string exit_status_text(core::ExitStatus status);

// The bytes as text (invalid UTF-8 replaced), trimmed of white space at both ends.
std::string output_text(std::string_view bytes);

// Lines split at line feeds, each without one trailing carriage return; a final line
// feed starts no further line, and an empty text has no lines.
std::vector<std::string> split_output_lines(std::string_view text);

// Words split at runs of white space, with no empty ones.
std::vector<std::string> split_words(std::string_view text);

// The Internal error of a query git that could not start.
QueryError exec_failure_error(std::string_view program, const core::IoError& error);

// "open {path}: {error}".
core::Error open_path_error(std::string_view path, const core::IoError& error);

// "git cat-file: {message}".
core::Error cat_file_error(std::string_view message);

} // namespace zerva::proxy
