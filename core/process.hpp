#pragma once
// Child processes: every program this system runs (git, above all) is started, fed,
// read and waited for here.
//
// Starting. A child is started with posix_spawn, or posix_spawnp when the program is a
// bare name (no `/`) to be found on our own PATH. Its environment is exactly the list
// the caller gives: nothing of ours reaches it unless the caller copies it in
// (`current_env`, `set_env`). Each standard stream is inherited, the null device, or a
// pipe whose parent end is close-on-exec (standard error may also go wherever standard
// output goes, standard input may be a descriptor of ours). Every other descriptor of ours is closed in the child, so one that was
// opened elsewhere without O_CLOEXEC cannot leak into it. SIGPIPE, which this program
// ignores, is back at its default in the child, and its signal mask is empty.
//
// Waiting. The child is reached through a pidfd (pidfd_open), never by its pid alone, so
// no SIGCHLD handler is needed and a pid that the kernel hands out again is never
// signalled by mistake. (This relies on the program never ignoring SIGCHLD, which would
// reap children behind our back.) `wait` blocks the calling thread: the git set-up
// commands run without the asynchronous runtime. `async_wait` awaits the pidfd on the
// calling coroutine's executor, so a server thread keeps serving meanwhile.
//
// Dropping. A `Child` destroyed before it was waited for closes its pipes, is killed
// with SIGKILL and reaped: an abandoned request leaves neither a running git nor a
// zombie behind.
//
// Running to the end. `communicate` feeds standard input and collects standard output
// and standard error at the same time (poll on all three), so a child that fills one
// pipe while we are still writing the other never deadlocks. A child that stops reading
// its input early is no failure: the rest of the input is dropped and the run is judged
// by its exit status.
//
// Texts. A failing child is described from `exec_not_found_text` (the program was not
// found), `io_error_text` (any other start or wait failure) and `exit_status_text` (the
// exit code, or the signal named from the caller's own table of names).

#include <sys/types.h>

#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/ioerror.hpp"
#include "core/runtime.hpp"
#include "core/unique_fd.hpp"

namespace zerva::core {

// How one standard stream of a child is set up.
enum class Stdio {
    inherit,   // the parent's own stream
    null,      // the null device
    pipe,      // a pipe to the parent (Child::stdin_pipe and its siblings)
    to_stdout, // standard error only: the same file as the child's standard output
    descriptor, // standard input only: Command::in_fd, shared with the child (ours stays open)
};

struct Command {
    std::string program;           // a path, or a bare name looked up on our PATH
    std::vector<std::string> args; // the arguments after the program name
    std::vector<std::string> env;  // the child's whole environment, each "NAME=value"
    Stdio in = Stdio::null;
    Stdio out = Stdio::pipe;
    Stdio err = Stdio::pipe;
    // With Stdio::descriptor: the open file the child reads as its standard input. It is
    // the same open file, not a copy, so what belongs to it (a flock, the offset) is
    // shared until the child and its own children have closed it.
    int in_fd = -1;
};

// Our own environment, as "NAME=value" texts in the order the process holds them.
std::vector<std::string> current_env();
// Sets NAME to value in an environment list: replaces the first entry of that name and
// removes any later one, or appends the entry when there is none.
void set_env(std::vector<std::string>& env, std::string_view name, std::string_view value);

// How a child ended.
struct ExitStatus {
    int code = 0;   // the exit code, when it exited
    int signal = 0; // the signal that ended it; 0 when it exited
    bool success() const { return signal == 0 && code == 0; }
    friend bool operator==(const ExitStatus&, const ExitStatus&) = default;
};

// One signal's name in a caller's table.
struct SignalName {
    int number;
    std::string_view name;
};

// "exit status {}" with the exit code; for a signal, "signal: {}" with its name from
// `names`, or "signal {}" with the number when the table does not name it.
std::string exit_status_text(ExitStatus status, std::span<const SignalName> names);
// "exec: {}: executable file not found in $PATH" with the program quoted (quote_text).
std::string exec_not_found_text(std::string_view program);
// Whether a start failure says that the program does not exist (ENOENT).
bool is_not_found(const IoError& error);

class Child {
public:
    // What `communicate` collected, and how the child ended or why it could not be
    // waited for (a failure to start, to read or to wait). What was read before a
    // failure is kept.
    struct Output {
        std::string out;
        std::string err;
        Expected<ExitStatus, IoError> status = ExitStatus{};
    };

    // Starts the command. A program, argument or environment text holding a NUL byte
    // cannot be passed and fails with "nul byte found in provided data".
    static Expected<Child, IoError> spawn(const Command& command);

    Child(Child&& other) noexcept;
    Child& operator=(Child&&) = delete;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    // Kills (SIGKILL) and reaps a child that was not waited for.
    ~Child();

    int pid() const { return pid_; }
    // The parent ends of the pipes (empty for a stream that is no pipe). A caller may
    // close one or take it over, for instance into an Asio stream descriptor.
    UniqueFd& stdin_pipe() { return in_; }
    UniqueFd& stdout_pipe() { return out_; }
    UniqueFd& stderr_pipe() { return err_; }

    // Sends SIGKILL through the pidfd, for a child that may be stuck (say, writing output
    // nobody reads) before it is waited for, without waiting. A child already reaped is
    // left alone; a failure to signal is ignored (the drop kills again).
    void kill();

    // Blocks the calling thread until the child has ended and reaps it. Once it has
    // succeeded, further calls give the same status.
    Expected<ExitStatus, IoError> wait();
    // The same without blocking the event loop: awaits the pidfd on the calling
    // coroutine's executor. The Child must outlive the await. A cancelled await gives
    // the cancellation's error and leaves the child running (and killed on drop).
    Task<Expected<ExitStatus, IoError>> async_wait();

    // Writes `input` to standard input (when it is a pipe) and closes it, reads standard
    // output and standard error (those that are pipes) to their ends at the same time,
    // then waits for the child. Blocks the calling thread.
    Output communicate(std::string_view input = {});

private:
    Child(int pid, int pidfd) : pid_(pid), pidfd_(pidfd) {}
    // Records a finished child: the pidfd is closed and the status kept.
    ExitStatus finish(int how, int value);

    int pid_ = -1;
    UniqueFd pidfd_; // empty once the child was reaped
    ExitStatus status_;
    UniqueFd in_, out_, err_;
};

// write(2) to a pipe whose reader may be gone, without letting SIGPIPE end the process
// (this program ignores it, but the layer does not count on that): the signal is blocked
// for the write and a SIGPIPE that the write raised is taken back. EPIPE is then the
// result, as for any write error (-1 and errno).
ssize_t write_without_sigpipe(int fd, const char* data, size_t size);

// Starts the command and runs it to its end with `communicate`; a failure to start is
// the output's status.
Child::Output run_command(const Command& command, std::string_view input = {});

} // namespace zerva::core
