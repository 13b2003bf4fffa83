/*
 * Starts a child with its streams planned in advance, then owns it through a pidfd until it is
 * reaped. Spawning collects file actions for the three standard streams, starts the program,
 * closes the child's pipe ends on our side and opens the pidfd. From then on a set pidfd means
 * "not yet reaped": both waits end in the same bookkeeping, which clears it and stores the status,
 * and the destructor kills only while it is set. Feeding and reading the pipes comes before the
 * wait, since a child blocked on a full pipe would not end.
 */
#include "core/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cerrno>
#include <cstring>
#include <optional>

#include "core/quote.hpp"

extern char** environ;

namespace zerva::core {

namespace {

int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int pidfd_send_signal(int pidfd, int sig) { return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0)); }

// Texts as the C interfaces want them: pointers into the caller's strings, ended by null.
class CStrings {
public:
    // Only the pointer is kept, so the string must stay alive and unchanged until the spawn call
    // has returned. The cast is there because the C interface takes char*, though it does not
    // write to the texts.
    void add(const std::string& s) { ptrs_.push_back(const_cast<char*>(s.c_str())); }
    // Each call appends another null, so call it once, after the last add.
    char* const* get() {
        ptrs_.push_back(nullptr);
        return ptrs_.data();
    }

private:
    std::vector<char*> ptrs_;
};

bool holds_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// posix_spawn's file actions and attributes, released on every way out.
struct SpawnSetup {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    SpawnSetup() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attr);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
};

// A pipe for one stream: `parent` is our end, `child` the end the child gets.
struct PipeEnds {
    UniqueFd parent;
    UniqueFd child;
};

std::expected<PipeEnds, IoError> make_pipe(bool child_reads) {
    int fds[2];
    // O_CLOEXEC keeps both ends out of programs that another thread may start meanwhile. A stray
    // copy of a write end would keep the reader from seeing the end of the stream.
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(IoError::last_os());
    UniqueFd r(fds[0]), w(fds[1]);
    if (child_reads) return PipeEnds{std::move(w), std::move(r)};
    return PipeEnds{std::move(r), std::move(w)};
}

// Sets up standard stream `target` of the child. A pipe's parent end is handed back.
std::expected<void, IoError> plan_stream(SpawnSetup& setup, Stdio how, int target, UniqueFd& parent_end,
                                         std::vector<UniqueFd>& child_ends, int in_fd = -1) {
    int rc = 0;
    switch (how) {
    case Stdio::inherit:
        // No action is needed: the descriptor closing added after the streams starts at 3, so 0, 1
        // and 2 stay as they are.
        return {};
    case Stdio::null:
        rc = posix_spawn_file_actions_addopen(&setup.actions, target, "/dev/null", target == 0 ? O_RDONLY : O_WRONLY,
                                              0);
        break;
    case Stdio::pipe: {
        auto ends = make_pipe(target == 0);
        if (!ends) return std::unexpected(ends.error());
        // The action only records the descriptor number, so the child's end has to stay open until
        // the spawn. That is why it moves into child_ends instead of closing here.
        rc = posix_spawn_file_actions_adddup2(&setup.actions, ends->child.get(), target);
        parent_end = std::move(ends->parent);
        child_ends.push_back(std::move(ends->child));
        break;
    }
    case Stdio::to_stdout:
        // File actions run in the order they were added. Standard output is planned before
        // standard error, so descriptor 1 is already the child's final output when it is copied
        // onto 2.
        rc = target == 2 ? posix_spawn_file_actions_adddup2(&setup.actions, 1, 2) : EINVAL;
        break;
    case Stdio::descriptor:
        // dup2 onto 0 leaves the copy open across exec whatever the original's flags.
        rc = target == 0 && in_fd > 0 ? posix_spawn_file_actions_adddup2(&setup.actions, in_fd, 0) : EINVAL;
        break;
    }
    if (rc != 0) return std::unexpected(IoError::os(rc));
    return {};
}

} // namespace

ssize_t write_without_sigpipe(int fd, const char* data, size_t size) {
    sigset_t pipe_only, old, pending;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    sigemptyset(&pending);
    sigpending(&pending);
    // Pending signals of one kind are not counted, so a SIGPIPE that was already waiting cannot be
    // told from ours. In that case it is left pending for whoever it belongs to.
    const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_only, &old);
    ssize_t n = ::write(fd, data, size);
    const int saved = errno;
    if (n < 0 && saved == EPIPE && !was_pending) {
        // The zero timeout takes the signal if it is there and returns at once if not, as when
        // SIGPIPE is ignored. This must come before the mask is restored, or the signal would be
        // delivered at that moment.
        const timespec zero{};
        while (sigtimedwait(&pipe_only, nullptr, &zero) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    // The calls since the write may have changed errno, and callers judge the result by it.
    errno = saved;
    return n;
}

std::vector<std::string> current_env() {
    std::vector<std::string> env;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
    return env;
}

void set_env(std::vector<std::string>& env, std::string_view name, std::string_view value) {
    std::string entry;
    entry.reserve(name.size() + 1 + value.size());
    entry.append(name).push_back('=');
    entry.append(value);
    bool placed = false;
    for (auto it = env.begin(); it != env.end();) {
        std::string_view e(*it);
        // The length test makes the index valid, and the '=' test keeps longer names apart:
        // setting PATH leaves "PATHEXT=x" alone. Setting A to 9 in "A=1", "B=2", "A=3" gives
        // "A=9", "B=2".
        if (e.size() > name.size() && e.starts_with(name) && e[name.size()] == '=') {
            if (!placed) {
                *it = entry;
                placed = true;
            } else {
                // Erasing returns the entry that moved into this place, so the iterator must not
                // be advanced as well.
                it = env.erase(it);
                continue;
            }
        }
        ++it;
    }
    if (!placed) env.push_back(std::move(entry));
}

std::string exit_status_text(ExitStatus status, std::span<const SignalName> names) {
    if (status.signal == 0) return "exit status " + std::to_string(status.code);
    for (const SignalName& n : names)
        if (n.number == status.signal) return "signal: " + std::string(n.name);
    return "signal: signal " + std::to_string(status.signal);
}

std::string exec_not_found_text(std::string_view program) {
    return "exec: " + quote_text(program) + ": executable file not found in $PATH";
}

bool is_not_found(const IoError& error) { return error.has_os_code() && error.os_code() == ENOENT; }

Expected<Child, IoError> Child::spawn(const Command& command) {
    if (holds_nul(command.program)) return std::unexpected(IoError::other("nul byte found in provided data"));
    for (const auto& a : command.args)
        if (holds_nul(a)) return std::unexpected(IoError::other("nul byte found in provided data"));
    for (const auto& e : command.env)
        if (holds_nul(e)) return std::unexpected(IoError::other("nul byte found in provided data"));
    if (command.in == Stdio::to_stdout || command.out == Stdio::to_stdout)
        return std::unexpected(IoError::os(EINVAL));

    SpawnSetup setup;
    UniqueFd in, out, err;
    std::vector<UniqueFd> child_ends; // closed in the parent once the child has them
    if (auto r = plan_stream(setup, command.in, 0, in, child_ends, command.in_fd); !r)
        return std::unexpected(r.error());
    if (auto r = plan_stream(setup, command.out, 1, out, child_ends); !r) return std::unexpected(r.error());
    if (auto r = plan_stream(setup, command.err, 2, err, child_ends); !r) return std::unexpected(r.error());
    // Has to be the last action added: the copies onto 0, 1 and 2 read from descriptors that are
    // normally 3 or higher, and closing those first would make the copies fail.
    if (int rc = posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3); rc != 0)
        return std::unexpected(IoError::os(rc));

    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigmask(&setup.attr, &none);
    posix_spawnattr_setsigdefault(&setup.attr, &defaults);
    // The mask and the default set take effect only with these flags. An ignored signal and a
    // blocked mask would otherwise survive the exec into the child.
    posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    CStrings argv, envp;
    argv.add(command.program);
    for (const auto& a : command.args) argv.add(a);
    for (const auto& e : command.env) envp.add(e);

    pid_t pid = -1;
    const bool search = command.program.find('/') == std::string::npos;
    int rc = search ? posix_spawnp(&pid, command.program.c_str(), &setup.actions, &setup.attr, argv.get(), envp.get())
                    : posix_spawn(&pid, command.program.c_str(), &setup.actions, &setup.attr, argv.get(), envp.get());
    if (rc != 0) return std::unexpected(IoError::os(rc));
    // Must happen before any reading: while we hold the write end of the child's output, a read
    // would not reach the end of the stream even after the child has exited.
    child_ends.clear();

    int pidfd = pidfd_open(pid);
    // The child is running but no Child owns it yet, so it is killed and reaped here. Using the
    // pid is sound at this point, because the kernel does not reuse it before the child is reaped.
    if (pidfd < 0) {
        IoError e = IoError::last_os();
        ::kill(pid, SIGKILL);
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        return std::unexpected(e);
    }
    Child child(pid, pidfd);
    child.in_ = std::move(in);
    child.out_ = std::move(out);
    child.err_ = std::move(err);
    return child;
}

// The pidfd moves along, so the destructor of the source finds none and neither kills nor reaps
// the child that now belongs to the new object.
Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), pidfd_(std::move(other.pidfd_)), status_(other.status_),
      in_(std::move(other.in_)), out_(std::move(other.out_)), err_(std::move(other.err_)) {}

Child::~Child() {
    in_.reset();
    out_.reset();
    err_.reset();
    // An empty pidfd means the child was already reaped or the object was moved from, so there is
    // nothing to kill.
    if (!pidfd_) return;
    pidfd_send_signal(pidfd_.get(), SIGKILL);
    siginfo_t info{};
    while (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd_.get()), &info, WEXITED) < 0 &&
           errno == EINTR) {
    }
}

void Child::kill() {
    if (pidfd_) pidfd_send_signal(pidfd_.get(), SIGKILL);
}

// The value is the exit code for CLD_EXITED and the signal number otherwise: an exit with 3 is
// stored as code 3, signal 0, a SIGKILL as code 0, signal 9. Call it only after waitid has reaped
// the child, since it gives up the pidfd.
ExitStatus Child::finish(int how, int value) {
    pidfd_.reset();
    if (how == CLD_EXITED) status_ = ExitStatus{value, 0};
    else status_ = ExitStatus{0, value};
    return status_;
}

Expected<ExitStatus, IoError> Child::wait() {
    if (!pidfd_) return status_;
    for (;;) {
        siginfo_t info{};
        if (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd_.get()), &info, WEXITED) == 0)
            return finish(info.si_code, info.si_status);
        if (errno != EINTR) return std::unexpected(IoError::last_os());
    }
}

Task<Expected<ExitStatus, IoError>> Child::async_wait() {
    if (!pidfd_) co_return status_;
    auto executor = co_await asio::this_coro::executor;
    // The descriptor owns a duplicate, so that its closing never takes the pidfd along.
    int watched = ::fcntl(pidfd_.get(), F_DUPFD_CLOEXEC, 0);
    if (watched < 0) co_return std::unexpected(IoError::last_os());
    // Takes ownership of the duplicate and closes it on each way out of the coroutine.
    asio::posix::stream_descriptor readable(executor, watched);
    for (;;) {
        siginfo_t info{};
        // Asked before the first await, so a child that has already ended is reaped without
        // suspending, and again after each wake-up.
        if (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd_.get()), &info, WEXITED | WNOHANG) == 0) {
            // With WNOHANG, waitid also succeeds when the child is still running and then leaves
            // si_pid at 0. Zeroing info on each turn keeps this test reliable.
            if (info.si_pid != 0) co_return finish(info.si_code, info.si_status);
        } else if (errno != EINTR) {
            co_return std::unexpected(IoError::last_os());
        }
        // A pidfd turns readable when its process ends. Being readable reaps nothing, so the loop
        // goes back to waitid for the status.
        auto [ec] = co_await readable.async_wait(asio::posix::stream_descriptor::wait_read,
                                                 asio::as_tuple(asio::use_awaitable));
        if (ec) co_return std::unexpected(IoError::from(ec));
    }
}

Child::Output Child::communicate(std::string_view input) {
    Output result;
    std::optional<IoError> failure;
    size_t written = 0;
    if (in_) {
        // With no input the pipe is closed at once, so the child reads end of file. Otherwise it
        // is made non-blocking: a blocking write of a large input could stall here while the child
        // stalls on output we are not reading.
        if (input.empty()) in_.reset();
        else if (::fcntl(in_.get(), F_SETFL, ::fcntl(in_.get(), F_GETFL) | O_NONBLOCK) != 0) in_.reset();
    }
    char buffer[65536];
    while (!failure && (in_ || out_ || err_)) {
        // Rebuilt on each turn because streams close at different times. owners[i] is the stream
        // behind fds[i], so that closing it also takes it out of the next poll.
        pollfd fds[3];
        nfds_t n = 0;
        UniqueFd* owners[3];
        auto watch = [&](UniqueFd& fd, short events) {
            if (!fd) return;
            fds[n] = pollfd{fd.get(), events, 0};
            owners[n++] = &fd;
        };
        watch(in_, POLLOUT);
        watch(out_, POLLIN);
        watch(err_, POLLIN);
        if (::poll(fds, n, -1) < 0) {
            if (errno == EINTR) continue;
            failure = IoError::last_os();
            break;
        }
        for (nfds_t i = 0; i < n && !failure; ++i) {
            // poll also reports hang-ups and errors that were not asked for. They need no case of
            // their own, as the write or read below then shows the end or the error.
            if (fds[i].revents == 0) continue;
            UniqueFd& fd = *owners[i];
            if (&fd == &in_) {
                ssize_t w = write_without_sigpipe(fd.get(), input.data() + written, input.size() - written);
                // A write may take only part: if the pipe accepts 65536 of 100000 bytes, the
                // remaining 34464 are offered from that offset on later turns.
                if (w > 0) written += static_cast<size_t>(w);
                // A reader that is gone, or any other write failure, ends the input only.
                if ((w < 0 && errno != EAGAIN && errno != EINTR) || written == input.size()) fd.reset();
                continue;
            }
            ssize_t r = ::read(fd.get(), buffer, sizeof buffer);
            if (r > 0) (&fd == &out_ ? result.out : result.err).append(buffer, static_cast<size_t>(r));
            else if (r == 0) fd.reset();
            else if (errno != EINTR && errno != EAGAIN) failure = IoError::last_os();
        }
    }
    in_.reset();
    out_.reset();
    err_.reset();
    // The child is not waited for on this path. Its pidfd stays set, so it is killed and reaped
    // when the Child is destroyed, unless the caller waits first.
    if (failure) {
        result.status = std::unexpected(*failure);
        return result;
    }
    result.status = wait();
    return result;
}

Child::Output run_command(const Command& command, std::string_view input) {
    auto child = Child::spawn(command);
    if (!child) {
        Child::Output output;
        output.status = std::unexpected(child.error());
        return output;
    }
    // The local Child is destroyed on return, after the output has been produced, which ends a
    // child whose communication failed.
    return child->communicate(input);
}

} // namespace zerva::core
