/*
 * Runs a child process and loopback sockets for the tests. A BackgroundProcess spawns its program
 * with both outputs going to files, and its waiting calls poll those files, the child's state or
 * /proc until a deadline. running() collects the exit status into status_, which signal(), wait()
 * and the destructor consult before relying on the pid. SilentListener accepts on a thread that a
 * byte through a pipe ends, and curl() splits the printed answer of a finished curl run into
 * status, headers and body.
 */
#include "tests/e2e/server_process.hpp"
#include "tests/support/loopback.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>


namespace zerva::e2e {

using testing::connect_to_loopback;
using testing::listen_on_loopback;

BackgroundProcess::BackgroundProcess(const std::vector<std::string>& argv,
                                     const std::map<std::string, std::optional<std::string>>& env_changes) {
    // envp and args hold pointers into env_strings and argv_copy, so neither vector may change
    // once the pointers are taken, and both must live until the spawn returns. argv is copied
    // because the call wants writable strings.
    std::vector<std::string> env_strings = zerva::testing::environment_with(env_changes);
    std::vector<char*> envp, args;
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> argv_copy = argv;
    for (auto& s : argv_copy) args.push_back(s.data());
    args.push_back(nullptr);

    std::string out = (dir_ / "out").string(), err = (dir_ / "err").string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Standard input is empty, so the child cannot wait for a terminal. Files rather than pipes
    // take its output: nobody has to drain them, and err() can read at any moment.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawnp returns the error number instead of setting errno, so the message is made from
    // rc.
    if (rc != 0) throw std::runtime_error("spawn " + argv[0] + ": " + std::strerror(rc));
    pid_ = pid;
}

BackgroundProcess::~BackgroundProcess() {
    // A set status_ means the child was already reaped and the kernel may have reused its pid, so
    // nothing may be killed then.
    if (pid_ > 0 && !status_) {
        ::kill(pid_, SIGKILL);
        int st = 0;
        // Without this wait the killed child would stay a zombie. A signal can interrupt the call,
        // hence the retry.
        while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {}
    }
}

std::string BackgroundProcess::err() const { return testing::read_file(dir_ / "err"); }

bool BackgroundProcess::running() {
    if (status_) return false;
    int st = 0;
    // With WNOHANG the call answers 0 while the child runs and its pid once it has ended. That
    // answer also reaps it and comes only once, so the status has to be kept. For example, exit(3)
    // gives 3 and SIGKILL gives 128 + 9 = 137.
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        return false;
    }
    return true;
}

bool BackgroundProcess::wait_for_err(const std::string& text, std::chrono::milliseconds timeout) {
    auto end = Clock::now() + timeout;
    for (;;) {
        if (err().find(text) != std::string::npos) return true;
        // The child may write the text and end between the read above and this check, so the file
        // is read once more.
        if (!running()) return err().find(text) != std::string::npos;
        if (Clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

void BackgroundProcess::signal(int sig) const {
    if (pid_ > 0 && !status_) ::kill(pid_, sig);
}

std::optional<int> BackgroundProcess::wait(std::chrono::milliseconds timeout) {
    auto end = Clock::now() + timeout;
    while (running()) {
        // A timeout leaves the child running, and wait() can be called again.
        if (Clock::now() > end) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return status_;
}

std::optional<std::uint16_t> BackgroundProcess::wait_for_listening_port(std::chrono::milliseconds timeout) {
    auto end = Clock::now() + timeout;
    for (;;) {
        // Checking first keeps the pid valid for the lookup: a child that ends just afterwards
        // stays unreaped until the next running(), so its pid cannot pass to another process.
        if (!running()) return std::nullopt;
        if (auto port = listening_port(pid_)) return port;
        if (Clock::now() > end) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

std::optional<std::uint16_t> listening_port(int pid) {
    // The process's sockets by inode, then the kernel's tables of its network namespace
    // for one of them in the listening state.
    const std::filesystem::path proc = "/proc/" + std::to_string(pid);
    std::set<std::string> inodes;
    std::error_code ec;
    // If the folder cannot be opened, for instance because the process is gone, ec makes the loop
    // empty and the answer is nothing.
    for (const auto& fd : std::filesystem::directory_iterator(proc / "fd", ec)) {
        auto target = std::filesystem::read_symlink(fd.path(), ec).string();
        // A socket's link reads like "socket:[12345]", 14 characters: skipping 8 and taking 14 - 9
        // = 5 leaves "12345", the form the table's inode column has.
        if (!ec && target.starts_with("socket:[") && target.ends_with("]"))
            inodes.insert(target.substr(8, target.size() - 9));
    }
    for (const char* table : {"net/tcp", "net/tcp6"}) {
        std::ifstream in(proc / table);
        std::string line;
        std::getline(in, line); // the column names
        while (std::getline(in, line)) {
            // sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode
            std::istringstream fields(line);
            std::string sl, local, remote, state, queues, timer, retransmits, uid, timeouts, inode;
            if (!(fields >> sl >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeouts >> inode))
                continue;
            if (state != "0A" || !inodes.count(inode)) continue; // 0A: listening
            auto colon = local.rfind(':');
            if (colon == std::string::npos) continue;
            // The address is hexadecimal with the port after the colon: "0100007F:1F90" gives
            // 0x1F90 = 8080.
            return static_cast<std::uint16_t>(std::stoul(local.substr(colon + 1), nullptr, 16));
        }
    }
    return std::nullopt;
}

bool accepts_connections(std::uint16_t port) {
    const int fd = connect_to_loopback(port);
    if (fd >= 0) ::close(fd);
    return fd >= 0;
}

SilentListener::SilentListener(bool accept) {
    fd_ = listen_on_loopback(port_, 16);
    if (fd_ < 0) throw std::runtime_error("SilentListener: listen failed");
    // Without the thread, connections stay in the kernel's queue and accepted() remains 0.
    if (!accept) return;
    // The pipe must exist before the thread starts, since the thread polls its read end.
    if (::pipe2(stop_, O_CLOEXEC) != 0) throw std::runtime_error("SilentListener: pipe failed");
    thread_ = std::thread([this] {
        std::vector<int> held; // open and silent until the listener is dropped
        for (;;) {
            pollfd p[2] = {{fd_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
            if (::poll(p, 2, -1) < 0) {
                if (errno == EINTR) continue;
                break;
            }
            // The stop is looked at before the listener, so waiting connections cannot delay the
            // end.
            if (p[1].revents) break;
            int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c >= 0) {
                held.push_back(c);
                accepted_.fetch_add(1);
            }
        }
        for (int c : held) ::close(c);
    });
}

SilentListener::~SilentListener() {
    if (thread_.joinable()) {
        char b = 0;
        [[maybe_unused]] auto n = ::write(stop_[1], &b, 1);
        // The thread still uses the descriptors closed below, so it has to end first.
        thread_.join();
    }
    for (int fd : {stop_[0], stop_[1], fd_})
        if (fd >= 0) ::close(fd);
}

HttpAnswer curl(const std::string& method, const std::string& url, const std::vector<std::string>& extra) {
    std::vector<std::string> argv = {"curl", "-sS", "-i", "--max-time", "10", "-X", method};
    // With "-X HEAD" curl would wait for the body that Content-Length announces; -I expects none.
    if (method == "HEAD") argv = {"curl", "-sS", "-I", "--max-time", "10"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back(url);
    auto r = testing::run_process(argv);
    // An HTTP error such as 404 is still status 0 for curl unless extra changes that, so it is
    // returned as an answer; failed connections and timeouts throw.
    if (r.status != 0) throw std::runtime_error("curl " + url + ": " + r.err);
    HttpAnswer a;
    // Interim answers (100 Continue) come before the real one.
    while (r.out.starts_with("HTTP/1.1 1") && r.out.find("\r\n\r\n") != std::string::npos)
        r.out.erase(0, r.out.find("\r\n\r\n") + 4);
    auto end = r.out.find("\r\n\r\n");
    std::string head = r.out.substr(0, end);
    a.body = end == std::string::npos ? "" : r.out.substr(end + 4);
    std::size_t pos = 0;
    bool first = true;
    while (pos < head.size()) {
        auto eol = head.find("\r\n", pos);
        if (eol == std::string::npos) eol = head.size();
        std::string line = head.substr(pos, eol - pos);
        pos = eol + 2;
        if (first) {
            first = false;
            auto sp = line.find(' ');
            // In "HTTP/1.1 404 Not Found" the blank is at 8, so the three characters from 9 are
            // "404".
            a.status = std::stoi(line.substr(sp + 1, 3));
            continue;
        }
        auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string name = line.substr(0, colon);
        std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
        std::string value = line.substr(colon + 1);
        // Splitting at the first colon keeps later ones, as in a URL, in the value. A value of
        // blanks alone becomes empty.
        value.erase(0, value.find_first_not_of(' '));
        a.headers[name] = value;
    }
    return a;
}

} // namespace zerva::e2e
