#pragma once
// The working folder against the built hosted server on the test cluster: one server
// per test suite, a recording proxy in front of it that can change or answer a request
// itself, repos made through the JSON API, and folders whose state file is written
// directly.

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "client/api.hpp"
#include "client/urls.hpp"
#include "tests/e2e/hosted_setup.hpp"
#include "tests/support/loopback.hpp"
#include "tests/support/async.hpp"
#include "workdir/format.hpp"

namespace zerva::workdir::live {

namespace fs = std::filesystem;

struct Seen {
    std::string method, target, body;
};

// An HTTP proxy on 127.0.0.1 that forwards each request to `upstream_port` on a
// connection of its own and keeps what it saw. `hook` may answer a request itself (the
// whole raw answer) or do something first and return nothing to forward it.
class RecordingProxy {
public:
    using Hook = std::function<std::optional<std::string>(const Seen&)>;

    explicit RecordingProxy(std::uint16_t upstream_port) : upstream_(upstream_port) {
        fd_ = testing::listen_on_loopback(port_);
        if (fd_ < 0) throw std::runtime_error("listen on 127.0.0.1 failed");
        thread_ = std::thread([this] { serve(); });
    }
    ~RecordingProxy() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    void set_hook(Hook h) {
        std::lock_guard lock(mu_);
        hook_ = std::move(h);
    }
    std::vector<Seen> seen() const {
        std::lock_guard lock(mu_);
        return seen_;
    }
    void clear() {
        std::lock_guard lock(mu_);
        seen_.clear();
    }
    // The requests whose target ends with `suffix`.
    std::vector<Seen> seen_ending(std::string_view suffix) const {
        std::vector<Seen> out;
        for (auto& s : seen())
            if (s.target.ends_with(suffix)) out.push_back(s);
        return out;
    }

private:
    static bool read_some(int fd, std::string& into) {
        char buf[65536];
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) return false;
        into.append(buf, static_cast<size_t>(n));
        return true;
    }
    static void write_all(int fd, std::string_view data) {
        while (!data.empty()) {
            const ssize_t n = ::write(fd, data.data(), data.size());
            if (n <= 0) return;
            data.remove_prefix(static_cast<size_t>(n));
        }
    }

    void serve() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c >= 0) {
                handle(c);
                ::close(c);
            }
        }
    }

    void handle(int c) {
        std::string in;
        while (in.find("\r\n\r\n") == std::string::npos)
            if (!read_some(c, in)) return;
        const size_t head_end = in.find("\r\n\r\n") + 4;
        std::string head = in.substr(0, head_end), body = in.substr(head_end);
        size_t length = 0;
        std::string lower = head;
        for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        if (auto at = lower.find("\r\ncontent-length:"); at != std::string::npos)
            length = std::stoul(lower.substr(at + 17));
        while (body.size() < length)
            if (!read_some(c, body)) return;
        Seen s;
        s.method = head.substr(0, head.find(' '));
        s.target = head.substr(s.method.size() + 1, head.find(' ', s.method.size() + 1) - s.method.size() - 1);
        s.body = body;
        Hook hook;
        {
            std::lock_guard lock(mu_);
            seen_.push_back(s);
            hook = hook_;
        }
        if (hook)
            if (auto answer = hook(s)) {
                write_all(c, *answer);
                return;
            }
        // Each request on a connection of its own, closed after the answer.
        std::string forwarded;
        size_t pos = 0;
        while (pos < head_end - 2) {
            const size_t eol = head.find("\r\n", pos);
            const std::string line = head.substr(pos, eol - pos);
            std::string l = line;
            for (char& ch : l) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
            if (!l.starts_with("connection:")) forwarded += line + "\r\n";
            pos = eol + 2;
        }
        forwarded += "Connection: close\r\n\r\n";
        const int u = testing::connect_to_loopback(upstream_);
        if (u < 0) return;
        write_all(u, forwarded);
        write_all(u, body);
        std::string answer;
        while (read_some(u, answer)) {
        }
        write_all(c, answer);
        ::close(u);
    }

    std::uint16_t upstream_;
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    mutable std::mutex mu_;
    Hook hook_;
    std::vector<Seen> seen_;
    std::thread thread_;
};

template <class T>
T run(core::Task<T> task) {
    return testing::run(std::move(task), 1);
}

inline client::ApiClient make_client(const std::string& url) {
    client::Config c;
    c.url = url;
    c.token = e2e::kToken;
    c.author = "u1; Ursula";
    auto api = client::ApiClient::create(std::move(c));
    EXPECT_TRUE(api) << api.error().text();
    return std::move(*api);
}

inline void create_repo(const client::ApiClient& api, const std::string& name) {
    auto r = run(api.send("POST", "/w/local/repos", {}, "{\"name\":\"" + name + "\"}"));
    ASSERT_TRUE(r) << r.error().text();
}

inline void put_file(const fs::path& p, std::string_view bytes, bool executable = false) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    fs::permissions(p, executable ? fs::perms(0755) : fs::perms(0644));
}

inline std::string read_bytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A working folder of `repo` in workspace "local" at `base`, with no tracked files.
inline WorkingFolder make_folder(const fs::path& root, const std::string& repo, const std::string& base = "") {
    fs::create_directories(root);
    WorkingFolder f{root.string(), State{repo, "local", base, {}, {}, 0}};
    auto w = write_state(f);
    EXPECT_TRUE(w) << w.error().text();
    return f;
}

// A test suite with one server of its own and a proxy in front of it.
class LiveServer : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        setup_ = new e2e::ServerSetup();
        server_ = e2e::start(*setup_).release();
        proxy_ = new RecordingProxy(setup_->port);
    }
    static void TearDownTestSuite() {
        delete proxy_;
        delete server_;
        delete setup_;
    }
    void SetUp() override {
        proxy_->set_hook({});
        proxy_->clear();
    }
    void TearDown() override {
        if (HasFailure()) std::cerr << server_->err();
    }

    static inline e2e::ServerSetup* setup_ = nullptr;
    static inline e2e::BackgroundProcess* server_ = nullptr;
    static inline RecordingProxy* proxy_ = nullptr;
};

} // namespace zerva::workdir::live
