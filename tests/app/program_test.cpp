// The built `zerva` as a user runs it: output streams and exit statuses.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "app/commands.hpp"
#include "tests/support/process.hpp"

extern char** environ;

namespace zerva::app {
namespace {

using testing::ProcessOptions;
using testing::ProcessResult;
using testing::run_process;
using testing::zerva_exe;
using Args = std::vector<std::string>;

ProcessResult zerva(Args args, ProcessOptions options = {}) {
    args.insert(args.begin(), zerva_exe());
    // The tests choose the environment defaults themselves.
    for (const char* v : {"ZERVA_GIT_HOOK", "ZERVA_DB", "ZERVA_OBJECTS", "ZERVA_PELM"})
        options.env.try_emplace(v, std::nullopt);
    return run_process(args, options);
}

std::string first_line(const std::string& s) { return s.substr(0, s.find('\n')); }

TEST(Program, UsageOnStandardErrorWithStatusTwo) {
    for (const Args& args : {Args{}, Args{"help"}, Args{"-h"}, Args{"Clone"}, Args{"--help"}}) {
        ProcessResult r = zerva(args);
        EXPECT_EQ(r.status, 2) << ::testing::PrintToString(args);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, usage_text() + "\n");
    }
}

TEST(Program, VersionOnStandardOutput) {
    for (const Args& args : {Args{"version"}, Args{"--version", "x"}, Args{"version", "--bad"}}) {
        ProcessResult r = zerva(args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "zerva dev\n");
        EXPECT_EQ(r.err, "");
    }
}

TEST(Program, HookModeOnlyForTheExactValue) {
    ProcessOptions hook;
    hook.env["ZERVA_GIT_HOOK"] = "pre-receive";
    hook.env["ZERVA_GIT_HOOK_SOCKET"] = std::nullopt;
    ProcessResult r = zerva({"version"}, hook); // the hook client, whatever the arguments
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "zerva: this push has no server to land it\n");

    for (const char* other : {"Pre-receive", "pre-receive ", "post-receive", ""}) {
        ProcessOptions o;
        o.env["ZERVA_GIT_HOOK"] = other;
        ProcessResult v = zerva({"version"}, o);
        EXPECT_EQ(v.status, 0) << other;
        EXPECT_EQ(v.out, "zerva dev\n") << other;
    }
}

TEST(Program, ServeChoosesHostedOrProxyByTheHostedFlag) {
    // The hosted server is told apart by its own refusals: a token file that does not
    // exist, or its flag set's usage; the proxy by its own: a listen address without a
    // port, refused after its start-up line.
    const std::string hosted = "zerva: --token-file: open /nonexistent/zerva-token: no such file or directory\n";
    const std::string hosted_usage = "flag provided but not defined: -x\nUsage of serve --hosted:\n";
    const std::string proxy_usage = "flag provided but not defined: -hosted\nUsage of serve:\n";
    const std::string proxy = "zerva: listen tcp: address 127.0.0.1: missing port in address\n";
    struct Case {
        Args args;
        int status;
        const std::string& err; // the whole text, or its start for a usage listing
    };
    const Case cases[] = {
        {{"serve", "--hosted=true"}, 1, hosted},    {{"serve", "-x", "--hosted"}, 2, hosted_usage},
        {{"serve", "--listen", "--hosted"}, 1, hosted}, {{"serve", "--", "--hosted"}, 1, proxy},
        {{"serve", "--hosted=false"}, 2, proxy_usage},    {{"serve"}, 1, proxy},
    };
    ProcessOptions o;
    o.env["ZERVA_TOKEN_FILE"] = "/nonexistent/zerva-token";
    o.env["ZERVA_LISTEN"] = "127.0.0.1";
    o.env["ZERVA_CACHE_DIR"] = "/nonexistent/zerva-cache";
    for (const Case& c : cases) {
        ProcessResult r = zerva(c.args, o);
        EXPECT_EQ(r.status, c.status) << ::testing::PrintToString(c.args);
        if (&c.err == &hosted_usage || &c.err == &proxy_usage) EXPECT_EQ(r.err.substr(0, c.err.size()), c.err) << ::testing::PrintToString(c.args);
        else if (&c.err == &proxy)
            EXPECT_TRUE(r.err.find("\"msg\":\"zerva serving\"") != std::string::npos && r.err.ends_with("}\n" + proxy))
                << ::testing::PrintToString(c.args) << r.err;
        else EXPECT_EQ(r.err, c.err) << ::testing::PrintToString(c.args);
        EXPECT_EQ(r.out, "");
    }
}

TEST(Program, GitRebuildNeedsADatabaseAndARepo) {
    const std::string usage_line(kGitRebuildUsageLine);
    for (const Args& args : {Args{"git-rebuild", "ws/repo"}, Args{"git-rebuild", "--db", "postgres://h/d"},
                             Args{"git-rebuild", "--db=", "ws/repo"}}) {
        ProcessResult r = zerva(args);
        EXPECT_EQ(r.status, 2) << ::testing::PrintToString(args);
        EXPECT_EQ(first_line(r.err), usage_line);
        EXPECT_NE(r.err.find("  -pelm string\n    \tpelm-web origin whose Pelm storage holds the objects "
                             "(with --objects pelm)\n"),
                  std::string::npos);
        EXPECT_EQ(r.out, "");
    }

    // With both, the command goes on to open the store (here a port nobody listens on).
    testing::TempDir objects;
    ProcessOptions ready_env;
    ready_env.env["ZERVA_DB"] = "postgres://127.0.0.1:1/d";
    ready_env.env["ZERVA_OBJECTS"] = objects.path().string();
    ProcessResult ready = zerva({"git-rebuild", "ws/repo"}, ready_env);
    EXPECT_EQ(ready.status, 1);
    EXPECT_TRUE(ready.err.starts_with("zerva: store: ")) << ready.err;
    EXPECT_EQ(ready.out, "");

    ProcessOptions env;
    env.env["ZERVA_DB"] = "postgres://h/d";
    env.env["ZERVA_OBJECTS"] = "/srv/objects";

    // Environment defaults show in the listing.
    ProcessResult help = zerva({"git-rebuild", "-h"}, env);
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(first_line(help.err), usage_line);
    EXPECT_NE(help.err.find("(default \"/srv/objects\")"), std::string::npos);
    EXPECT_NE(help.err.find("(default \"postgres://h/d\")"), std::string::npos);
}

// libpq, and the authentication libraries behind it, are loaded by the commands that reach
// the database alone: every other command starts without them.
TEST(Program, OnlyTheCommandsThatReachTheDatabaseLoadLibpq) {
    testing::TempDir objects, outside;
    struct Case {
        Args args;
        bool loads;
    };
    const Case cases[] = {
        {{"version"}, false},
        {{"status"}, false},
        {{"git-url", "ws/app"}, false},
        {{"git-rebuild", "ws/repo"}, true}, // a port nobody listens on: libpq is asked all the same
    };
    for (const Case& c : cases) {
        ProcessOptions o;
        o.cwd = outside.path();
        o.env["ZERVA_DB"] = "postgres://127.0.0.1:1/d";
        o.env["ZERVA_OBJECTS"] = objects.path().string();
        o.env["LD_DEBUG"] = "files"; // the dynamic loader names every library it maps
        ProcessResult r = zerva(c.args, o);
        EXPECT_EQ(r.err.find("libpq.so") != std::string::npos, c.loads) << ::testing::PrintToString(c.args);
        if (c.loads) {
            EXPECT_NE(r.err.find("zerva: store: "), std::string::npos) << r.err;
        }
    }
}

TEST(Program, GitRebuildFlagErrorsEndWithTwo) {
    ProcessResult r = zerva({"git-rebuild", "--listen", ":1", "ws/repo"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(first_line(r.err), "flag provided but not defined: -listen");
    EXPECT_EQ(r.err.substr(r.err.find('\n') + 1, kGitRebuildUsageLine.size()), kGitRebuildUsageLine);

    ProcessResult missing = zerva({"git-rebuild", "ws/repo", "--db"});
    EXPECT_EQ(missing.status, 2); // flags stop at the repo, so --db is a second repo and db stays empty
    EXPECT_EQ(first_line(missing.err), kGitRebuildUsageLine);

    ProcessResult needs = zerva({"git-rebuild", "--db"});
    EXPECT_EQ(needs.status, 2);
    EXPECT_EQ(first_line(needs.err), "flag needs an argument: -db");
}

TEST(Program, InvalidUtf8ArgumentsArriveWithReplacementCharacters) {
    ProcessResult r = zerva({"git-rebuild", "-a\xff\xe2\x82z"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(first_line(r.err), "flag provided but not defined: -a\uFFFD\uFFFDz");
    ProcessResult cmd = zerva({"clone\xff"});
    EXPECT_EQ(cmd.status, 2);
    EXPECT_EQ(cmd.err, usage_text() + "\n");
}

// Runs zerva with the given descriptors of the child closed (or, for out_to_broken_pipe,
// standard output on a pipe nobody reads), SIGPIPE at its default as a shell leaves it.
int spawn_status(const Args& args, std::initializer_list<int> closed, bool out_to_broken_pipe = false) {
    std::vector<std::string> argv_s = args;
    argv_s.insert(argv_s.begin(), zerva_exe());
    std::vector<char*> argv;
    for (auto& s : argv_s) argv.push_back(s.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    posix_spawn_file_actions_adddup2(&actions, devnull, 2);
    int pipe_fds[2] = {-1, -1};
    if (out_to_broken_pipe) {
        EXPECT_EQ(pipe2(pipe_fds, O_CLOEXEC), 0);
        ::close(pipe_fds[0]);
        posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
    }
    for (int fd : closed) posix_spawn_file_actions_addclose(&actions, fd);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t dflt;
    sigemptyset(&dflt);
    sigaddset(&dflt, SIGPIPE);
    posix_spawnattr_setsigdefault(&attr, &dflt);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
    pid_t pid = 0;
    int rc = posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(devnull);
    if (pipe_fds[1] >= 0) ::close(pipe_fds[1]);
    if (rc != 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(Program, WritingToABrokenPipeIsNotFatal) {
    EXPECT_EQ(spawn_status({"version"}, {}, /*out_to_broken_pipe=*/true), 0);
}

TEST(Program, ClosedStandardDescriptorsDoNotBreakOutput) {
    EXPECT_EQ(spawn_status({"version"}, {0, 1, 2}), 0);
    EXPECT_EQ(spawn_status({}, {0, 1, 2}), 2);
    EXPECT_EQ(spawn_status({"clone"}, {2}), 1);
}

} // namespace
} // namespace zerva::app
