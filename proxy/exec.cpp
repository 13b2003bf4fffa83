/*
 * Runs git as a child process and gathers what it prints. A run starts the child, registers it and
 * its pipes with a shared ChildRunStop, moves the data of its pipes concurrently, optionally
 * against a timer, and waits for the child's exit before giving a result. Mirror runs keep both
 * outputs whole and take extra environment from the caller; queries address one mirror folder, can
 * cap standard output and have a default time limit. Both hand their work to run_isolated together
 * with the stop object. The remaining functions build the commands and turn failures and output
 * into text, lines or words.
 */
#include "proxy/exec.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>

#include <cerrno>
#include <cstdlib>
#include <tuple>

#include "core/git_child.hpp"
#include "core/jsontext.hpp"
#include "core/pathops.hpp"
#include "core/utf8.hpp"

namespace zerva::proxy {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using core::Command;
using core::IoError;
using core::Stdio;
using core::Task;
using Pipe = ChildPipe;

namespace {

constexpr auto kQueryLimit = std::chrono::seconds(30);
constexpr std::size_t kQueryChunk = 32768;

std::optional<std::string_view> env_value(const char* name) { return core::own_env(name, core::EnvValues::any); }

// Reads standard output of a query run in chunks, keeping at most `cap` bytes (cap > 0):
// the first byte beyond it marks the output truncated and closes the pipe, so the child
// is not drained.
Task<void> read_capped(Pipe& pipe, std::string& into, std::int64_t cap, bool& truncated) {
    std::string chunk(kQueryChunk, '\0');
    for (;;) {
        auto [ec, n] = co_await pipe.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
        // With a cap of 10, 8 bytes held and 5 read, 2 more are kept and the output is marked
        // truncated. Output of exactly 10 bytes is not truncated, since it takes a further byte to
        // get here. A cap of 0 means no limit.
        if (cap > 0 && into.size() + n > static_cast<std::uint64_t>(cap)) {
            into.append(chunk.data(), static_cast<std::size_t>(cap) - into.size());
            truncated = true;
            break;
        }
        into.append(chunk.data(), n);
        if (ec) break;
    }
    // After this a child that goes on writing meets a broken pipe, so it cannot hang on a full one
    // while its error output is still being read.
    pipe.close();
}

Task<void> read_query_outputs(Pipe& out, std::string& out_bytes, std::int64_t cap, bool& truncated, Pipe& err,
                              std::string& err_bytes) {
    // Both pipes are read at once: a child blocked on a full error pipe would otherwise never
    // finish its standard output.
    co_await (read_capped(out, out_bytes, cap, truncated) && read_pipe_all(err, err_bytes));
}

} // namespace

core::Expected<core::Child, IoError> start_git(const Command& command) { return core::spawn_found(command); }

// Moves a descriptor into an Asio pipe. The descriptor is released only once the pipe has accepted
// it, so it has one owner at each point and is closed once. An empty descriptor gives a pipe that
// is not open, which read_pipe_all and write_pipe_all take as nothing to do.
Pipe take_pipe(const asio::any_io_executor& ex, core::UniqueFd& fd) {
    Pipe pipe(ex);
    if (fd) {
        boost::system::error_code ec;
        pipe.assign(fd.get(), ec);
        if (!ec) fd.release();
    }
    return pipe;
}

Task<void> read_pipe_all(Pipe& pipe, std::string& into) {
    if (!pipe.is_open()) co_return;
    char buffer[65536];
    for (;;) {
        auto [ec, n] = co_await pipe.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
        // Appending comes before the check, so bytes that arrive with the last read are kept. End
        // of file and a read error end the loop alike; callers judge the run by its exit status.
        into.append(buffer, n);
        if (ec) break;
    }
    pipe.close();
}

// The writes are our own rather than Asio's, which would let a child that closed its
// input early raise SIGPIPE in this process.
Task<void> write_pipe_all(Pipe& pipe, std::string_view bytes) {
    if (!pipe.is_open()) co_return;
    boost::system::error_code ec;
    // The write goes straight to the descriptor, so without this a full pipe would block the
    // thread and with it the reads that let the child make progress.
    pipe.non_blocking(true, ec);
    while (!ec && !bytes.empty()) {
        const ssize_t n = core::write_without_sigpipe(pipe.native_handle(), bytes.data(), bytes.size());
        if (n > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        // Other errors, such as a child that has closed its input, end the writing without a
        // report; the exit status tells whether the child minded.
        if (n < 0 && errno != EAGAIN) break;
        std::tie(ec) = co_await pipe.async_wait(Pipe::wait_write, asio::as_tuple(asio::use_awaitable));
    }
    // Closing is what tells the child that its input has ended; one that reads to the end would
    // wait forever without it.
    pipe.close();
}

// A stop may come before there is a child to kill. The flag remembers it, and attach then carries
// it out at once. The inner scope gives the mutex back first, because stop() locks it again.
void ChildRunStop::attach(core::Child& child, std::initializer_list<ChildPipe*> pipes) {
    {
        std::lock_guard hold(mu_);
        child_ = &child;
        pipes_.assign(pipes.begin(), pipes.end());
        if (!stopped_) return;
    }
    stop();
}

// The stored pointers are not owned. They have to be dropped while the child and the pipes still
// exist, or a later stop() would reach dead objects.
void ChildRunStop::release() {
    std::lock_guard hold(mu_);
    child_ = nullptr;
    pipes_.clear();
}

void ChildRunStop::stop() {
    std::lock_guard hold(mu_);
    stopped_ = true;
    if (child_) child_->kill();
    // Closing a pipe makes its pending reads and waits finish with an error, so the loops above
    // end even if a descendant of the child still holds the other end open.
    for (ChildPipe* pipe : pipes_) {
        boost::system::error_code ignored;
        pipe->close(ignored);
    }
}

Command git_program_command(std::string_view program) {
    Command command;
    command.program = std::string(program);
    // Without PATH, or when nothing is found there, the name stays as given and starting it
    // reports the failure. The streams begin as null; callers switch those they need to pipes.
    if (auto path = env_value("PATH"))
        if (auto found = core::find_program(program, *path, core::PathRule::absolute)) command.program = std::move(*found);
    command.in = Stdio::null;
    command.out = Stdio::null;
    command.err = Stdio::null;
    return command;
}

std::string tmpdir_or_default() { return core::child_temp_dir(core::EnvValues::any); }

void apply_git_env(Command& command, const EnvPairs& extra) {
    // Names taken from our own environment for mirror runs. Git needs the proxy and certificate
    // ones to reach an upstream through a proxy or with certificates from a custom place.
    static constexpr const char* kPassed[] = {"PATH",         "TMPDIR",      "LANG",    "SSL_CERT_FILE",
                                              "SSL_CERT_DIR", "HTTPS_PROXY", "NO_PROXY"};
    command.env = core::git_child_env(kPassed, core::EnvValues::any);
    for (const auto& [name, value] : extra) core::set_env(command.env, name, value);
}

namespace {

Task<void> collect_pipes(Pipe& in, std::string_view input, Pipe& out, std::string& out_bytes, Pipe& err,
                         std::string& err_bytes) {
    co_await (write_pipe_all(in, input) && read_pipe_all(out, out_bytes) && read_pipe_all(err, err_bytes));
}

// The error text covers a child that did not start, a passed deadline and a failed wait. An exit
// with a failure status is no error here: it goes into the result for the caller to judge.
Task<core::Expected<GitOutput, std::string>> collect_on_strand(Command command, std::optional<std::string_view> input,
                                                               std::string program, RunLimit limit,
                                                               std::shared_ptr<ChildRunStop> stop) {
    // No input and empty input differ: the first gives the child a null stream, the second a pipe
    // that is closed without a byte written.
    command.in = input ? Stdio::pipe : Stdio::null;
    command.out = Stdio::pipe;
    command.err = Stdio::pipe;
    auto child = start_git(command);
    if (!child) co_return std::unexpected(exec_error_text(program, child.error()));

    auto ex = co_await asio::this_coro::executor;
    Pipe in = take_pipe(ex, child->stdin_pipe());
    Pipe out = take_pipe(ex, child->stdout_pipe());
    Pipe err = take_pipe(ex, child->stderr_pipe());
    stop->attach(*child, {&in, &out, &err});
    // Declared after the child and the pipes, so it is destroyed before them, while the pointers
    // held by the stop object are still valid.
    ChildRunAttachment attached{stop};
    GitOutput result;
    // All three at once: a child that writes much before it has read all of its input
    // must never wait on us while we wait on it.
    const std::string_view feed = input.value_or(std::string_view());
    if (!limit.after) {
        co_await collect_pipes(in, feed, out, result.out, err, result.err);
    } else {
        core::Timer timer(ex, limit.clock);
        timer.expires_after(*limit.after);
        // Whichever side finishes first cancels the other, and index 1 means the timer won. Output
        // read until then is dropped. The child is killed and then waited for, so that it does not
        // stay behind as a zombie.
        auto outcome = co_await (collect_pipes(in, feed, out, result.out, err, result.err) || timer.wait());
        if (outcome.index() == 1) {
            child->kill();
            auto ended = co_await child->async_wait();
            (void)ended;
            co_return std::unexpected(std::string(core::kDeadlineText));
        }
    }
    // The end of the pipes does not mean that the child has exited, and its status is known only
    // after this wait.
    auto status = co_await child->async_wait();
    if (!status) co_return std::unexpected(status.error().display());
    result.status = *status;
    co_return result;
}

} // namespace

Task<core::Expected<GitOutput, std::string>> collect_git_output(Command command,
                                                                std::optional<std::string_view> input,
                                                                std::string_view program, RunLimit limit) {
    // The program name is copied into the run, but the input remains a view: the caller must keep
    // its bytes alive until this task is done.
    auto stop = std::make_shared<ChildRunStop>();
    co_return co_await run_isolated(stop,
                                    collect_on_strand(std::move(command), input, std::string(program), limit, stop));
}

Task<MirrorGitOutput> run_mirror_git(std::string git, std::vector<std::string> args, EnvPairs extra, RunLimit limit) {
    Command command = git_program_command(git);
    command.args = std::move(args);
    apply_git_env(command, extra);
    auto ran = co_await collect_git_output(std::move(command), std::nullopt, git, limit);
    MirrorGitOutput result;
    // A run that gave no result leaves the output empty and sets just the failure. A failure
    // status sets it too but keeps the output, which is where git explains itself.
    if (!ran) {
        result.failure = std::move(ran.error());
        co_return result;
    }
    result.output = std::move(ran->out);
    // The error output follows the whole standard output; the order in which the child wrote
    // across the two is not kept.
    result.output += ran->err;
    if (!ran->status.success()) result.failure = exit_status_text(ran->status);
    co_return result;
}

std::chrono::nanoseconds query_time_limit(const QueryGit& git) {
    // Only exactly zero selects the default of 30 s.
    return git.limit == std::chrono::nanoseconds::zero() ? std::chrono::nanoseconds(kQueryLimit) : git.limit;
}

Command query_git_command(const QueryGit& git, const std::vector<std::string>& args) {
    Command command = git_program_command(git.git.empty() ? std::string_view("git") : std::string_view(git.git));
    command.args.reserve(args.size() + 2);
    // The folder goes before the caller's arguments, as git expects its global options ahead of
    // the subcommand: merge-base with a and b runs as git --git-dir folder merge-base a b.
    command.args.push_back("--git-dir");
    command.args.push_back(git.folder);
    command.args.insert(command.args.end(), args.begin(), args.end());
    // Our PATH even when it is unset (as empty); none of the mirror runs' other variables.
    command.env = core::git_child_env({}, core::EnvValues::any);
    core::set_env(command.env, "PATH", env_value("PATH").value_or(std::string_view()));
    // The C locale keeps git's messages untranslated, whatever the language of the host.
    core::set_env(command.env, "LC_ALL", "C");
    return command;
}

namespace {

Task<QueryGitOutput> query_on_strand(QueryGit git, std::vector<std::string> args, std::int64_t cap,
                                     std::shared_ptr<ChildRunStop> stop) {
    // The first argument is the subcommand and names the run in failure messages. These have three
    // parts, the subcommand, what went wrong and the error output, so a failure without error
    // output ends in a colon and a space.
    const std::string name = args.empty() ? std::string() : core::lossy_utf8(args.front());
    const std::string program = git.git.empty() ? std::string("git") : git.git;
    const auto limit = query_time_limit(git);
    Command command = query_git_command(git, args);
    command.out = Stdio::pipe;
    command.err = Stdio::pipe;
    auto child = start_git(command);
    if (!child) co_return QueryGitOutput::failed("git " + name + ": " + exec_error_text(program, child.error()) + ": ");

    auto ex = co_await asio::this_coro::executor;
    Pipe out = take_pipe(ex, child->stdout_pipe());
    Pipe err = take_pipe(ex, child->stderr_pipe());
    stop->attach(*child, {&out, &err});
    ChildRunAttachment attached{stop};
    std::string out_bytes, err_bytes;
    bool truncated = false;
    core::Timer timer(ex, git.clock);
    timer.expires_after(limit);
    auto outcome =
        co_await (read_query_outputs(out, out_bytes, cap, truncated, err, err_bytes) || timer.wait());
    // Truncation is checked before the timer and the exit status: the wanted bytes are already
    // there, and the child may well have failed just because its pipe was closed.
    if (truncated) {
        child->kill();
        auto ended = co_await child->async_wait();
        (void)ended;
        co_return QueryGitOutput::truncated(std::move(out_bytes));
    }
    if (outcome.index() == 1) {
        child->kill();
        auto ended = co_await child->async_wait();
        (void)ended;
        co_return QueryGitOutput::failed("git " + name + ": " + std::string(core::kDeadlineText) + ": " +
                                         output_text(err_bytes));
    }
    auto status = co_await child->async_wait();
    if (!status) co_return QueryGitOutput::failed("git " + name + ": " + status.error().display() + ": ");
    if (!status->success())
        co_return QueryGitOutput::failed("git " + name + ": " + exit_status_text(*status) + ": " +
                                         output_text(err_bytes));
    co_return QueryGitOutput::full(std::move(out_bytes));
}

} // namespace

Task<QueryGitOutput> run_query_git(QueryGit git, std::vector<std::string> args, std::int64_t cap) {
    auto stop = std::make_shared<ChildRunStop>();
    co_return co_await run_isolated(stop, query_on_strand(std::move(git), std::move(args), cap, stop));
}

Task<QueryResult<std::string>> run_query_git_whole(QueryGit git, std::vector<std::string> args) {
    // A cap of 0 switches truncation off, so the bytes are complete or there is an error.
    QueryGitOutput output = co_await run_query_git(std::move(git), std::move(args), 0);
    if (output.kind == QueryGitOutput::Kind::Full) co_return std::move(output.bytes);
    co_return std::unexpected(truncated_output_error(output));
}

// Meant for output that is not Full: a truncated one carries no message of its own and gets a
// fixed text, a failed one passes its message on.
QueryError truncated_output_error(const QueryGitOutput& output) {
    if (output.kind == QueryGitOutput::Kind::Truncated) return QueryError::internal(std::string("output truncated"));
    return QueryError::internal(output.message);
}

Task<std::optional<std::string>> query_merge_base(QueryGit git, std::string a, std::string b) {
    std::vector<std::string> args{"merge-base", std::move(a), std::move(b)};
    QueryGitOutput output = co_await run_query_git(std::move(git), std::move(args), 0);
    // Git exits with a failure status when two commits share no ancestor, so that case and a run
    // that failed both give nothing.
    if (output.kind != QueryGitOutput::Kind::Full) co_return std::nullopt;
    co_return output_text(output.bytes);
}

std::string exec_error_text(std::string_view program, const IoError& error) {
    // A bare name such as git was searched for in PATH and gets the not-found text. A name with a
    // slash was tried as a path, so /opt/git gives "fork/exec /opt/git: " and the system's error.
    if (core::is_not_found(error) && program.find('/') == std::string_view::npos)
        return core::exec_not_found_text(program);
    return "fork/exec " + std::string(program) + ": " + core::io_error_text(error);
}

std::string exit_status_text(core::ExitStatus status) { return core::exit_status_text(status, core::signal_names()); }

std::string output_text(std::string_view bytes) {
    const std::string text = core::lossy_utf8(bytes);
    // The trimmed view points into the local text, so it is copied before that goes away.
    return std::string(core::trim_white_space(text));
}

// A final newline adds no empty line, but blank lines within the text are kept: "a\r\n\nb\n" gives
// a, an empty line and b. One carriage return before the line end is dropped.
std::vector<std::string> split_output_lines(std::string_view text) {
    std::vector<std::string> lines;
    while (!text.empty()) {
        const std::size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        if (line.ends_with('\r')) line.remove_suffix(1);
        lines.emplace_back(line);
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    return lines;
}

std::vector<std::string> split_words(std::string_view text) {
    std::vector<std::string> words;
    std::size_t start = 0, pos = 0;
    while (pos < text.size()) {
        const core::Utf8Char c = core::decode_utf8(text, pos);
        // A byte that does not decode has length 0; counting it as 1 keeps the loop moving and
        // leaves the byte in its word.
        const std::size_t len = c.len == 0 ? 1 : c.len;
        if (c.len != 0 && core::is_white_space(c.value)) {
            // In a run of spaces start already equals pos after the first, so no empty word is
            // added: "a  b" gives a and b. The last word has no space after it and is added behind
            // the loop.
            if (pos > start) words.emplace_back(text.substr(start, pos - start));
            start = pos + len;
        }
        pos += len;
    }
    if (pos > start) words.emplace_back(text.substr(start, pos - start));
    return words;
}

QueryError exec_failure_error(std::string_view program, const IoError& error) {
    return QueryError::internal(exec_error_text(program.empty() ? std::string_view("git") : program, error));
}

core::Error open_path_error(std::string_view path, const IoError& error) {
    return core::Error(core::PathError("open", std::string(path), error).text());
}

core::Error cat_file_error(std::string_view message) { return core::Error("git cat-file: " + std::string(message)); }

} // namespace zerva::proxy
