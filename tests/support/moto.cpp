/*
 * Finds or starts the S3 test server and runs the AWS CLI against it. test_moto first reads the
 * env file of a server started for the whole run, and failing that starts one through the Python
 * fixture script and reads the file that it writes. The result is cached for the process, and a
 * server started here is stopped by a static object's destructor.
 */
#include "tests/support/moto.hpp"

#include <unistd.h>

#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <stdexcept>

namespace zerva::testing {

namespace {

std::filesystem::path fixture_script() { return source_dir() / "tests/support/moto_fixture.py"; }

// Each line is split at its first '=', so "K=a=b" gives the value "a=b", and lines without one are
// skipped. A missing or empty ENDPOINT counts as no server, while other missing keys come back as
// empty strings.
std::optional<MotoServer> read_env(const std::filesystem::path& file) {
    std::ifstream in(file);
    if (!in) return std::nullopt;
    std::map<std::string, std::string> kv;
    for (std::string line; std::getline(in, line);)
        if (auto eq = line.find('='); eq != std::string::npos) kv[line.substr(0, eq)] = line.substr(eq + 1);
    if (kv["ENDPOINT"].empty()) return std::nullopt;
    return MotoServer{kv["ENDPOINT"], kv["ACCESS_KEY"], kv["SECRET_KEY"], kv["BUCKET"]};
}

// A server this process started because no fixture runs; stopped at exit.
struct OwnServer {
    std::filesystem::path env;
    // Removes the whole directory around the env file, so that directory must hold nothing else.
    // The error code overload keeps a failed removal from throwing out of a destructor.
    ~OwnServer() {
        run_process({"python3", fixture_script().string(), "stop", env.string()});
        std::error_code ignored;
        std::filesystem::remove_all(env.parent_path(), ignored);
    }
};

} // namespace

std::filesystem::path default_moto_env_file() { return binary_dir() / "test-moto" / "env"; }

// The lock is held through the start, so threads that call together share one server. The
// reference stays valid until exit because server is not changed once set; after a throw it is
// still empty and the next call tries again.
const MotoServer& test_moto() {
    static std::mutex m;
    static std::optional<MotoServer> server;
    static std::unique_ptr<OwnServer> own;
    std::lock_guard lock(m);
    if (server) return *server;
    server = read_env(default_moto_env_file());
    if (server) return *server;
    auto dir = std::filesystem::temp_directory_path() / ("zerva-moto-" + std::to_string(::getpid()));
    // Set before the start, so that a start that fails halfway is still stopped and its directory
    // removed at exit.
    own = std::make_unique<OwnServer>(OwnServer{dir / "env"});
    auto r = run_process({"python3", fixture_script().string(), "start", own->env.string()});
    if (r.status != 0) throw std::runtime_error("moto_fixture start failed: " + r.err + r.out);
    server = read_env(own->env);
    if (!server) throw std::runtime_error("moto_fixture wrote no env file");
    return *server;
}

std::string unique_s3_prefix() {
    static std::mutex m;
    // The process id is mixed into the seed to help test processes that run side by side draw
    // different prefixes.
    static std::mt19937_64 rng(std::random_device{}() ^ static_cast<uint64_t>(::getpid()));
    std::lock_guard lock(m);
    std::string out = "t-";
    for (int i = 0; i < 12; ++i) out += "abcdefghijklmnopqrstuvwxyz"[rng() % 26];
    return out;
}

ProcessResult run_aws(const MotoServer& server, const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"aws", "--endpoint-url", server.endpoint, "--region", "us-east-1"};
    argv.insert(argv.end(), args.begin(), args.end());
    ProcessOptions o;
    // Keys come from the server's details, and both AWS files point at /dev/null, so that the
    // settings of whoever runs the tests do not change the outcome.
    o.env = {{"AWS_ACCESS_KEY_ID", server.access_key},
             {"AWS_SECRET_ACCESS_KEY", server.secret_key},
             {"AWS_SESSION_TOKEN", std::nullopt},
             {"AWS_PROFILE", std::nullopt},
             {"AWS_CONFIG_FILE", "/dev/null"},
             {"AWS_SHARED_CREDENTIALS_FILE", "/dev/null"}};
    return run_process(argv, o);
}

} // namespace zerva::testing
