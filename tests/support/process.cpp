/*
 * Runs a child process from start to exit, and holds the temporary folders and small file helpers
 * used around such runs. run_process takes its environment from environment_with, spawns the child
 * with three pipes, and lets one poll loop feed the input and drain both outputs before the child
 * is reaped. Setup failures throw std::runtime_error, while a child that fails or is killed is
 * reported through ProcessResult::status.
 */
#include "tests/support/process.hpp"

#include "core/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace zerva::testing {

TempDir::TempDir(const std::string& prefix) {
    // An empty TMPDIR counts as unset. mkdtemp replaces the six X's inside templ itself, so templ
    // holds the real folder name only after the call.
    const char* base = std::getenv("TMPDIR");
    std::string templ = std::string(base && *base ? base : "/tmp") + "/" + prefix + "-XXXXXX";
    if (!mkdtemp(templ.data())) throw std::runtime_error("mkdtemp: " + std::string(std::strerror(errno)));
    path_ = templ;
}

TempDir::~TempDir() {
    // Everything here uses the error_code overloads, because a destructor must not throw; a folder
    // that can't be removed is left without a report.
    std::error_code ec;
    // Tests may leave read-only folders behind; make them writable so removal works.
    for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        if (it->is_directory(ec))
            std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                         std::filesystem::perm_options::add, ec);
    }
    // The walk above visits only what lies below path_, so the top folder needs its own write
    // permission.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path_, ec);
}

std::vector<std::string> environment_with(const std::map<std::string, std::optional<std::string>>& changes) {
    std::map<std::string, std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string kv = *e;
        auto eq = kv.find('=');
        // Only the first '=' splits, so "A=b=c" gives key A with value "b=c". Entries without '='
        // are dropped.
        if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    for (const auto& [k, v] : changes) {
        if (v) env[k] = *v;
        else env.erase(k);
    }
    std::vector<std::string> out;
    for (const auto& [k, v] : env) out.push_back(k + "=" + v);
    return out;
}

ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options) {
    // Close-on-exec keeps the parent's pipe ends out of the child. If the child kept in[1], it
    // would never see the end of its own input. The dup2 actions below make copies without the
    // flag.
    int in[2], out[2], err[2];
    if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC))
        throw std::runtime_error("pipe failed");

    std::vector<std::string> env_strings = environment_with(options.env);
    // These arrays point into env_strings and argv_copy, which must stay unchanged until the spawn
    // returns. argv must hold at least the program name.
    std::vector<char*> envp, args;
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> argv_copy = argv;
    for (auto& s : argv_copy) args.push_back(s.data());
    args.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    if (options.cwd) posix_spawn_file_actions_addchdir_np(&actions, options.cwd->c_str());
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // The parent gives up the child's ends, also when the spawn failed; with out[1] or err[1]
    // still open here, the reads below would never reach end of file.
    close(in[0]);
    close(out[1]);
    close(err[1]);
    // posix_spawnp returns the error number, so the message uses rc and not errno.
    if (rc != 0) {
        close(in[1]);
        close(out[0]);
        close(err[0]);
        throw std::runtime_error("spawn " + argv[0] + ": " + std::strerror(rc));
    }

    ProcessResult result;
    size_t written = 0;
    int in_fd = in[1];
    if (options.input.empty()) {
        close(in_fd);
        in_fd = -1;
    } else {
        // A blocking write could hang both sides: the child stuck on a full output pipe, the
        // parent on a full input pipe.
        fcntl(in_fd, F_SETFL, O_NONBLOCK);
    }
    int fds[2] = {out[0], err[0]};
    std::string* sinks[2] = {&result.out, &result.err};
    while (fds[0] >= 0 || fds[1] >= 0 || in_fd >= 0) {
        pollfd p[3];
        int n = 0;
        // Maps a poll slot back to its stream: 0 output, 1 error, 2 input. Once output is closed,
        // error moves to slot 0 and which[0] is 1.
        int which[3];
        for (int i = 0; i < 2; ++i)
            if (fds[i] >= 0) { p[n] = {fds[i], POLLIN, 0}; which[n++] = i; }
        if (in_fd >= 0) { p[n] = {in_fd, POLLOUT, 0}; which[n++] = 2; }
        if (poll(p, n, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < n; ++i) {
            if (!p[i].revents) continue;
            if (which[i] == 2) {
                // A child that exits before reading all its input must not end the test
                // with SIGPIPE.
                ssize_t w = core::write_without_sigpipe(in_fd, options.input.data() + written,
                                                        options.input.size() - written);
                if (w > 0) written += static_cast<size_t>(w);
                // A failed write, other than on a full pipe, counts as all input written, so the
                // pipe is closed and the loop can end.
                if (w < 0 && errno != EAGAIN) written = options.input.size();
                if (written >= options.input.size()) { close(in_fd); in_fd = -1; }
                continue;
            }
            char buf[65536];
            ssize_t r = read(fds[which[i]], buf, sizeof buf);
            if (r > 0) sinks[which[i]]->append(buf, static_cast<size_t>(r));
            else if (r == 0 || errno != EINTR) { close(fds[which[i]]); fds[which[i]] = -1; }
        }
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    // Exit code 3 stays 3; death by SIGKILL (9) becomes 137.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

std::string zerva_exe() {
    if (const char* e = std::getenv("ZERVA_TEST_EXE"); e && *e) return e;
    return (binary_dir() / "app" / "zerva").string();
}

void write_file(const std::filesystem::path& path, const std::string& content) {
    if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!f) throw std::runtime_error("write " + path.string());
}

// A file that can't be opened reads as an empty string, without an exception.
std::string read_file(const std::filesystem::path& path) {
    std::ifstream f(path, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

} // namespace zerva::testing
