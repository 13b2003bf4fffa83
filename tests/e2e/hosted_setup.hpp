#pragma once
// One hosted server under test: the built program on a database of its own of the test
// PostgreSQL cluster, with a folder object store and a token file, the reading of its
// JSON log lines, and a fixture that runs one for each test.

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <atomic>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/e2e/server_process.hpp"
#include "tests/support/postgres.hpp"
#include "tests/support/process.hpp"

namespace zerva::e2e {

using testing::TempDir;
using testing::TestDatabase;
using testing::write_file;
using testing::zerva_exe;

inline constexpr std::string_view kStartupMessage = "\"msg\":\"zerva hosted serving\"";
inline const std::string kToken = "e2e-shared-token-7f3a9c";

// Nothing of the test machine's own settings may leak into the server under test.
inline std::map<std::string, std::optional<std::string>> clean_env() {
    std::map<std::string, std::optional<std::string>> env;
    for (const char* name : {"ZERVA_LISTEN", "ZERVA_DB", "ZERVA_DB_SCHEMA", "ZERVA_OBJECTS", "ZERVA_S3_ENDPOINT",
                             "ZERVA_S3_REGION", "ZERVA_S3_KEYS_FILE", "ZERVA_PELM", "ZERVA_PELM_STORAGE_SECRET_FILE",
                             "ZERVA_TOKEN_FILE", "ZERVA_URL_KEY_FILE", "ZERVA_PUBLIC_URL", "ZERVA_GIT_DIR",
                             "ZERVA_GIT_HOOK"})
        env[name] = std::nullopt;
    return env;
}

// One server's settings: its own folder and database. It listens on a port the system
// picks, so that servers of tests run side by side never race for one; `start` learns
// which.
struct ServerSetup {
    TempDir dir{"zerva-e2e"};
    TestDatabase db;
    std::string listen = "127.0.0.1:0"; // the --listen flag
    std::uint16_t port = 0;             // where the running server listens
    std::string objects = (dir / "objects").string();
    std::string token_file = (dir / "token").string();

    ServerSetup() { write_file(token_file, "  " + kToken + " \n"); }

    std::string url(std::string_view path) const {
        return "http://127.0.0.1:" + std::to_string(port) + std::string(path);
    }
    std::vector<std::string> argv(std::vector<std::string> extra = {}) const {
        std::vector<std::string> a = {zerva_exe(), "serve",      "--hosted",     "--db",         db.socket_dsn(),
                                      "--objects", objects,      "--token-file", token_file,     "--listen",
                                      listen};
        a.insert(a.end(), extra.begin(), extra.end());
        return a;
    }
};

// Waits until the server listens and notes its port in the setup.
inline void await_listening(ServerSetup& s, BackgroundProcess& p) {
    EXPECT_TRUE(p.wait_for_err(std::string(kStartupMessage))) << p.err();
    auto port = p.wait_for_listening_port();
    EXPECT_TRUE(port) << p.err();
    s.port = port.value_or(0);
}

// Starts the server and waits until it listens.
inline std::unique_ptr<BackgroundProcess> start(ServerSetup& s, std::vector<std::string> extra = {},
                                                std::map<std::string, std::optional<std::string>> env = clean_env()) {
    auto p = std::make_unique<BackgroundProcess>(s.argv(std::move(extra)), env);
    await_listening(s, *p);
    return p;
}

// A test with a server of its own, whose log is printed when the test fails, and JSON
// calls against its workspace "local".
class HostedTest : public ::testing::Test {
protected:
    void SetUp() override { server_ = start(setup_, extra_flags()); }
    // Flags the server is started with besides the setup's own.
    virtual std::vector<std::string> extra_flags() { return {}; }
    void TearDown() override {
        if (HasFailure() && server_) std::cerr << server_->err();
    }

    struct Reply {
        int status = 0;
        boost::json::value body; // null when the answer is not JSON
        HttpAnswer raw;
    };

    // One request to /api/v1/w/local{path} with the token; a body goes out as JSON.
    Reply call(const std::string& method, const std::string& path, const std::string& body = "",
               const std::string& token = kToken) {
        std::vector<std::string> extra = {"-H", "Authorization: Bearer " + token};
        if (!body.empty()) {
            const std::string file = (setup_.dir / ("body-" + std::to_string(++bodies_))).string();
            write_file(file, body);
            extra.insert(extra.end(), {"-H", "Content-Type: application/json", "--data-binary", "@" + file});
        }
        Reply r;
        r.raw = curl(method, setup_.url("/api/v1/w/local" + path), extra);
        r.status = r.raw.status;
        boost::system::error_code ec;
        r.body = boost::json::parse(r.raw.body, ec);
        return r;
    }

    // git with no settings but the test's own, its home in the setup's folder.
    testing::ProcessResult git(std::vector<std::string> args) const {
        args.insert(args.begin(), "git");
        testing::ProcessOptions options{"",
                                        {{"GIT_CONFIG_NOSYSTEM", "1"},
                                         {"GIT_CONFIG_GLOBAL", "/dev/null"},
                                         {"HOME", setup_.dir.path().string()}},
                                        std::nullopt};
        return testing::run_process(args, options);
    }

    ServerSetup setup_;
    std::unique_ptr<BackgroundProcess> server_;

private:
    std::atomic<int> bodies_{0}; // calls may be made from several threads at once
};

// The JSON log lines of standard error, in order.
inline std::vector<boost::json::object> log_lines(const std::string& err) {
    std::vector<boost::json::object> lines;
    std::size_t pos = 0;
    while (pos < err.size()) {
        auto eol = err.find('\n', pos);
        std::string line = err.substr(pos, eol == std::string::npos ? std::string::npos : eol - pos);
        pos = eol == std::string::npos ? err.size() : eol + 1;
        boost::system::error_code ec;
        auto v = boost::json::parse(line, ec);
        if (!ec && v.is_object()) lines.push_back(v.as_object());
    }
    return lines;
}

// A text member of a log line; empty when it is missing or not a text.
inline std::string field(const boost::json::object& o, std::string_view key) {
    auto* v = o.if_contains(key);
    return v && v->is_string() ? std::string(v->as_string()) : std::string();
}

inline std::vector<std::string> keys_of(const boost::json::object& o) {
    std::vector<std::string> keys;
    for (const auto& m : o) keys.emplace_back(m.key());
    return keys;
}

} // namespace zerva::e2e
