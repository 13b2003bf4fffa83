#pragma once
// End-to-end support: the built program run in the background as a server, plain
// loopback sockets, and curl as the HTTP client.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/process.hpp"

namespace zerva::e2e {

using Clock = std::chrono::steady_clock;

// A child process with standard output and error in files of its own. Killed and reaped
// when dropped while still running.
class BackgroundProcess {
public:
    BackgroundProcess(const std::vector<std::string>& argv, const std::map<std::string, std::optional<std::string>>& env);
    ~BackgroundProcess();
    BackgroundProcess(const BackgroundProcess&) = delete;
    BackgroundProcess& operator=(const BackgroundProcess&) = delete;

    int pid() const { return pid_; }
    std::string err() const;
    // Waits until standard error holds `text`; false when the time runs out or the
    // process ended without writing it.
    bool wait_for_err(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(20));
    void signal(int sig) const;
    // The exit status (128 + signal for a killed process), or nothing when it is still
    // running after the timeout.
    std::optional<int> wait(std::chrono::milliseconds timeout = std::chrono::seconds(20));
    bool running();
    // The TCP port the process listens on, as the kernel reports it, once it listens: a
    // server started on port 0 gets its port only when it binds. Nothing when the time
    // runs out or the process ended first.
    std::optional<std::uint16_t> wait_for_listening_port(std::chrono::milliseconds timeout = std::chrono::seconds(20));

private:
    testing::TempDir dir_{"zerva-e2e-proc"};
    int pid_ = -1;
    std::optional<int> status_;
};

// The port of a listening TCP socket of the process, if it has one.
std::optional<std::uint16_t> listening_port(int pid);
// Whether a TCP connection to 127.0.0.1:port succeeds.
bool accepts_connections(std::uint16_t port);

// A listening socket on 127.0.0.1 that accepts connections and never says a word: a
// database that does not answer, or just a port that is taken.
class SilentListener {
public:
    explicit SilentListener(bool accept = true);
    ~SilentListener();
    std::uint16_t port() const { return port_; }
    int accepted() const { return accepted_.load(); }

private:
    int fd_ = -1;
    int stop_[2] = {-1, -1};
    std::uint16_t port_ = 0;
    std::atomic<int> accepted_{0};
    std::thread thread_;
};

struct HttpAnswer {
    int status = 0;
    std::map<std::string, std::string> headers; // names lower-cased, last value wins
    std::string body;
};

// One request with curl. extra: more curl arguments (headers, data).
HttpAnswer curl(const std::string& method, const std::string& url, const std::vector<std::string>& extra = {});

} // namespace zerva::e2e
