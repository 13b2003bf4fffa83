// scripts/run as a newcomer runs it, on the built program: a PostgreSQL cluster of its
// own in the data folder, and one run at a time serving that folder.

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <vector>

#include "core/http.hpp"
#include "tests/e2e/hosted_setup.hpp"
#include "tests/e2e/server_process.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/loopback.hpp"
#include "tests/support/loopback_server.hpp"
#include "tests/support/process.hpp"

namespace zerva::e2e {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::ProcessOptions;
using testing::ProcessResult;
using testing::read_file;
using testing::run_process;
using testing::source_dir;
using testing::TempDir;

// Making and starting a cluster takes its time on a loaded machine.
constexpr auto kStartup = 180s;
const std::string kServing = "Zerva is serving at ";

// A data folder inside a folder that the postgres user may pass through (as root, the
// script runs the cluster as that user). A cluster that a failed test leaves up is
// stopped with it.
struct RunFolder {
    TempDir dir{"zerva-run"};
    std::filesystem::path data = dir / "data";
    std::uint16_t port = 0;

    RunFolder() {
        std::filesystem::permissions(dir.path(), std::filesystem::perms::owner_all | std::filesystem::perms::group_exec |
                                                      std::filesystem::perms::others_exec);
    }
    ~RunFolder() {
        std::vector<std::string> stop = {"/usr/lib/postgresql/15/bin/pg_ctl", "-D", (data / "postgres").string(),
                                         "-m", "immediate", "stop"};
        if (::geteuid() == 0) stop.insert(stop.begin(), {"runuser", "-u", "postgres", "--"});
        if (std::filesystem::exists(data / "postgres" / "postmaster.pid")) run_process(stop);
    }

    std::vector<std::string> argv() const { return {(source_dir() / "scripts" / "run").string()}; }
    std::map<std::string, std::optional<std::string>> env() const {
        auto env = clean_env();
        env["ZERVA_DATA"] = data.string();
        env["ZERVA_LISTEN"] = "127.0.0.1:" + std::to_string(port);
        env["ZERVA_PROGRAM"] = testing::zerva_exe(); // as built, so that nothing is built here
        return env;
    }
    // A run in the foreground, to its end.
    ProcessResult run() const {
        ProcessOptions options;
        options.env = env();
        return run_process(argv(), options);
    }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }
    // curl's arguments for a call with the shared token the script made, then `extra`.
    std::vector<std::string> with_token(std::vector<std::string> extra = {}) const {
        std::string token = read_file(data / "token");
        while (!token.empty() && token.back() == '\n') token.pop_back();
        extra.insert(extra.begin(), {"-H", "Authorization: Bearer " + token});
        return extra;
    }
};

// A run in the background, stopped as Ctrl-C stops it (its cluster with it) when dropped.
struct Run {
    BackgroundProcess process;
    explicit Run(const RunFolder& f) : process(f.argv(), f.env()) {}
    ~Run() {
        process.signal(SIGTERM);
        process.wait(60s);
    }
};

// A run serving on a port that was free, tried again on another when it was taken.
std::unique_ptr<Run> start_serving(RunFolder& f) {
    std::unique_ptr<Run> run;
    testing::start_on_free_ports(1, [&](const std::vector<std::uint16_t>& ports) {
        f.port = ports[0];
        run = std::make_unique<Run>(f);
        if (run->process.wait_for_err(kServing, kStartup) && run->process.running()) return true;
        std::string err = run->process.err();
        if (err.find("already listens") == std::string::npos && err.find("address already in use") == std::string::npos)
            throw std::runtime_error("scripts/run did not serve:\n" + err);
        run.reset();
        return false;
    });
    return run;
}

TEST(RunScript, ASecondRunRefusesAndTheFirstServesOn) {
    RunFolder f;
    auto first = start_serving(f);
    EXPECT_EQ(curl("POST", f.url("/api/v1/w/local/repos"), f.with_token({"-d", R"({"name":"app"})"})).status, 201);

    ProcessResult second = f.run();
    EXPECT_EQ(second.status, 1);
    EXPECT_NE(second.err.find(f.data.string() + " is served by process " + std::to_string(first->process.pid()) + ";"),
              std::string::npos)
        << second.err;
    EXPECT_EQ(second.err.find("restarting"), std::string::npos) << second.err;
    EXPECT_EQ(second.err.find(kServing), std::string::npos) << second.err;

    // The first one's cluster was not touched: it answers as before.
    EXPECT_EQ(curl("GET", f.url("/healthz")).status, 200);
    // Where each log goes, as the banner says.
    EXPECT_NE(first->process.err().find("PostgreSQL's go to " + (f.data / "postgres.log").string()), std::string::npos)
        << first->process.err();
    EXPECT_NE(read_file(f.data / "postgres.log").find("database system is ready"), std::string::npos);
    HttpAnswer repos = curl("GET", f.url("/api/v1/w/local/repos"), f.with_token());
    EXPECT_EQ(repos.status, 200) << repos.body;
    EXPECT_NE(repos.body.find(R"("name":"app")"), std::string::npos) << repos.body;

    first->process.signal(SIGTERM);
    EXPECT_EQ(first->process.wait(60s), 0) << first->process.err();
    EXPECT_FALSE(std::filesystem::exists(f.data / "postgres" / "postmaster.pid"));
}

TEST(RunScript, AfterARunIsKilledTheNextServesTheSameData) {
    RunFolder f;
    auto first = start_serving(f);
    const std::uint16_t first_port = f.port;
    EXPECT_EQ(curl("POST", f.url("/api/v1/w/local/repos"), f.with_token({"-d", R"({"name":"app"})"})).status, 201);
    first->process.signal(SIGKILL);
    EXPECT_EQ(first->process.wait(60s), 128 + SIGKILL);
    // Its server goes with it; its cluster stays up until the next run restarts it.
    EXPECT_TRUE(eventually([&] { return !accepts_connections(first_port); }));
    EXPECT_TRUE(std::filesystem::exists(f.data / "postgres" / "postmaster.pid"));

    auto next = start_serving(f);
    EXPECT_NE(next->process.err().find("a cluster from an earlier run is still up; restarting it"), std::string::npos)
        << next->process.err();
    HttpAnswer repos = curl("GET", f.url("/api/v1/w/local/repos"), f.with_token());
    EXPECT_EQ(repos.status, 200) << repos.body;
    EXPECT_NE(repos.body.find(R"("name":"app")"), std::string::npos) << repos.body;
}

// Without a program given, a run builds one first: where none is built yet it says so,
// and either way ninja's progress shows. A stand-in ninja that fails ends the run there,
// before any cluster.
TEST(RunScript, AFirstRunSaysThatItBuildsAndTheBuildShowsItsProgress) {
    namespace fs = std::filesystem;
    RunFolder f;
    const fs::path tree = f.dir / "tree", bin = f.dir / "bin", args = f.dir / "ninja-args";
    fs::create_directories(tree / "scripts");
    fs::copy_file(source_dir() / "scripts" / "run", tree / "scripts" / "run");
    testing::write_file(tree / "scripts" / "setup", "#!/bin/sh\nexit 0\n");
    testing::write_file(bin / "ninja", "#!/bin/sh\nprintf '%s\\n' \"$*\" > '" + args.string() +
                                           "'\necho '[1/2] Building CXX object app/CMakeFiles/zerva.dir/main.cpp.o'\n"
                                           "exit 1\n");
    for (const auto& script : {tree / "scripts" / "setup", bin / "ninja"})
        fs::permissions(script, fs::perms::owner_all);
    ProcessOptions options;
    options.env = f.env();
    options.env["ZERVA_PROGRAM"] = std::nullopt;
    options.env["PATH"] = bin.string() + ":" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
    const std::vector<std::string> argv = {(tree / "scripts" / "run").string()};

    ProcessResult first = run_process(argv, options);
    EXPECT_EQ(first.status, 1) << first.err;
    EXPECT_NE(first.err.find("run: setting up and building zerva in " + tree.string() +
                             "/build before it serves; the first build on a machine compiles everything"),
              std::string::npos)
        << first.err;
    EXPECT_NE(first.err.find("[1/2] Building CXX object"), std::string::npos) << first.err;
    EXPECT_EQ(read_file(args), "-C build zerva\n"); // its status line not hidden
    EXPECT_FALSE(fs::exists(f.data / "postgres"));

    // Once there is a program, a run builds only what changed: no word of a first build.
    testing::write_file(tree / "build" / "app" / "zerva", "#!/bin/sh\nexit 1\n");
    fs::permissions(tree / "build" / "app" / "zerva", fs::perms::owner_all);
    ProcessResult later = run_process(argv, options);
    EXPECT_EQ(later.status, 1) << later.err;
    EXPECT_EQ(later.err.find("setting up and building"), std::string::npos) << later.err;
    EXPECT_NE(later.err.find("[1/2] Building CXX object"), std::string::npos) << later.err;
}

TEST(RunScript, AnAddressInUseIsRefusedBeforeTheClusterStarts) {
    // Another server that answers every path, /healthz too, in the server's place.
    testing::LoopbackServer other(core::http::Router(
        [](core::http::Request&) -> core::Task<core::http::Response> { co_return core::http::Response(200, "ok\n"); }));
    RunFolder f;
    f.port = other.port();
    ProcessResult r = f.run();
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("something already listens on 127.0.0.1:" + std::to_string(f.port) + ";"), std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find(kServing), std::string::npos) << r.err;
    EXPECT_FALSE(std::filesystem::exists(f.data / "postgres"));
}

} // namespace
} // namespace zerva::e2e
