#pragma once
// A stand-in for the caching git proxy's query API on 127.0.0.1: it answers each GET
// with what the test's handler gives for its target (the path and query) and records
// every request it saw. One connection at a time, each closed after its answer.

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/loopback.hpp"

namespace zerva::testing {

struct StandInAnswer {
    using Headers = std::vector<std::pair<std::string, std::string>>;
    StandInAnswer(int status, std::string body, Headers headers = {})
        : status(status), body(std::move(body)), headers(std::move(headers)) {}
    int status;
    std::string body;
    Headers headers;
};

struct StandInRequest {
    std::string method;
    std::string target;
    std::map<std::string, std::string> headers; // names lower-cased
};

class QueryApiStandIn {
public:
    using Handler = std::function<StandInAnswer(const StandInRequest&)>;

    explicit QueryApiStandIn(Handler handler) : handler_(std::move(handler)) {
        fd_ = listen_on_loopback(port_);
        if (::pipe(stop_) != 0) stop_[0] = stop_[1] = -1;
        thread_ = std::thread([this] { serve(); });
    }
    ~QueryApiStandIn() {
        if (stop_[1] >= 0) (void)!::write(stop_[1], "x", 1);
        thread_.join();
        for (int fd : {fd_, stop_[0], stop_[1]})
            if (fd >= 0) ::close(fd);
    }

    // What the git-mirror tools take as their proxy base URL.
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    std::vector<StandInRequest> requests() const {
        std::lock_guard lock(mu_);
        return requests_;
    }

private:
    void serve() {
        for (;;) {
            pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) continue;
            if (fds[1].revents) return;
            const int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0) continue;
            handle(c);
            ::close(c);
        }
    }
    void handle(int c) {
        std::string in;
        char buf[4096];
        while (in.find("\r\n\r\n") == std::string::npos) {
            const ssize_t n = ::recv(c, buf, sizeof buf, 0);
            if (n <= 0) return;
            in.append(buf, static_cast<std::size_t>(n));
        }
        StandInRequest req;
        const std::string head = in.substr(0, in.find("\r\n\r\n"));
        std::size_t eol = head.find("\r\n");
        const std::string first = head.substr(0, eol);
        req.method = first.substr(0, first.find(' '));
        req.target = first.substr(first.find(' ') + 1, first.rfind(' ') - first.find(' ') - 1);
        while (eol != std::string::npos) {
            const std::size_t next = head.find("\r\n", eol + 2);
            const std::string line = head.substr(eol + 2, next == std::string::npos ? std::string::npos : next - eol - 2);
            const std::size_t colon = line.find(':');
            if (colon != std::string::npos) {
                std::string name = line.substr(0, colon);
                for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
                std::size_t v = colon + 1;
                while (v < line.size() && line[v] == ' ') ++v;
                req.headers[name] = line.substr(v);
            }
            eol = next;
        }
        {
            std::lock_guard lock(mu_);
            requests_.push_back(req);
        }
        const StandInAnswer a = handler_(req);
        std::string out = "HTTP/1.1 " + std::to_string(a.status) + " X\r\nContent-Length: " +
                          std::to_string(a.body.size()) + "\r\nConnection: close\r\n";
        for (const auto& [name, value] : a.headers) out += name + ": " + value + "\r\n";
        out += "\r\n" + a.body;
        std::size_t sent = 0;
        while (sent < out.size()) {
            const ssize_t n = ::send(c, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) return;
            sent += static_cast<std::size_t>(n);
        }
    }

    Handler handler_;
    int fd_ = -1;
    int stop_[2] = {-1, -1};
    std::uint16_t port_ = 0;
    mutable std::mutex mu_;
    std::vector<StandInRequest> requests_;
    std::thread thread_;
};

} // namespace zerva::testing
