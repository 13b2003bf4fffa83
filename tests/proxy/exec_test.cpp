// The proxy's git children: which program starts, what environment it sees, how its
// output is gathered and capped, time limits, kill on drop, and the texts of failures.
// Small shell scripts stand in for git where a test needs a child that misbehaves.

#include "proxy/exec.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include "tests/proxy/git_fixture.hpp"
#include "tests/support/async.hpp"
#include "tests/support/env_guard.hpp"
#include "tests/support/manual_clock.hpp"
#include "tests/support/process.hpp"

namespace zerva::proxy {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using testing::TempDir;

using testing::CwdGuard;
using testing::EnvGuard;

// Writes an executable shell script under `dir` and gives its full path. The body goes in
// unescaped, so `$$`, redirections and several commands work. Writing the same name again replaces
// the script, which the table-driven tests rely on; a mode without execute bits gives a file that
// is present but cannot be run.
std::string script(const TempDir& dir, const std::string& name, const std::string& body, mode_t mode = 0755) {
    const auto path = dir / name;
    testing::write_file(path, "#!/bin/sh\n" + body + "\n");
    ::chmod(path.c_str(), mode);
    return path.string();
}

// Turns the output of `env` into a map, cutting each line at its first '=' so that a value may
// hold more of them: "A=b=c" gives A the value "b=c". Lines without '=' are dropped, and a
// repeated name keeps its last value.
std::map<std::string, std::string> env_map(const std::string& env_output) {
    std::map<std::string, std::string> m;
    for (const auto& line : split_output_lines(env_output)) {
        const auto eq = line.find('=');
        if (eq != std::string::npos) m[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return m;
}

using test_git::process_gone;

TEST(Exec, ProgramLookupSkipsWhatCannotBeRun) {
    TempDir dir;
    std::filesystem::create_directories(dir / "a" / "git");  // a folder named git
    std::filesystem::create_directories(dir / "b");
    script(dir, "b/git", "exit 0", 0644);                   // no execute bit
    std::filesystem::create_directories(dir / "c");
    const std::string real = script(dir, "c/git", "exit 0");
    std::filesystem::create_directories(dir / "rel");
    script(dir, "rel/git", "exit 0");

    EnvGuard env;
    // Makes the relative PATH entry "rel" point at a git that really could be run, so passing it
    // over is a decision of the lookup and not a missing file.
    CwdGuard cwd(dir.path());
    // The entries are tried in order: an empty one, a relative one, a folder named git, a file
    // without the execute bit, and at last the one that counts. A lookup that accepted rel/git
    // would return before it reached c/git.
    env.set("PATH", ":rel:" + (dir / "a").string() + ":" + (dir / "b").string() + ":" + (dir / "c").string());
    EXPECT_EQ(git_program_command("git").program, real);
    // An absolute path comes back unchanged, without a search through PATH.
    EXPECT_EQ(git_program_command("/opt/git/bin/git").program, "/opt/git/bin/git");
    // With no usable entry left, the bare name itself is returned; the failure shows up later,
    // when the program is started.
    env.set("PATH", ":rel:" + (dir / "a").string());
    EXPECT_EQ(git_program_command("git").program, "git");
    env.set("PATH", std::nullopt);
    EXPECT_EQ(git_program_command("git").program, "git");
}

TEST(Exec, StartFailuresReadAsTheirTwoForms) {
    TempDir dir;
    EnvGuard env;
    // A git in the current folder must not be found by a bare name that PATH lacks.
    script(dir, "git", "echo ran");
    CwdGuard cwd(dir.path());
    env.set("PATH", "rel:" + (dir / "none").string());

    // The two forms: a path that was tried reads "fork/exec <path>: <reason>", while a bare name
    // that PATH does not give reads "exec: \"git\": ...". This relies on /opt/git/bin/git not
    // existing on the machine that runs the test.
    auto missing = testing::run(run_mirror_git("/opt/git/bin/git", {"version"}));
    EXPECT_EQ(missing.failure, "fork/exec /opt/git/bin/git: no such file or directory");
    EXPECT_EQ(missing.output, "");
    auto bare = testing::run(run_mirror_git("git", {"version"}));
    EXPECT_EQ(bare.failure, "exec: \"git\": executable file not found in $PATH");

    auto query = testing::run(run_query_git(QueryGit{"/m.git", "", {}}, {"log"}, 0));
    EXPECT_EQ(query.kind, QueryGitOutput::Kind::Failed);
    // Query failures are built as "git <first argument>: <failure>: <standard error>". No child
    // ran here, so the last part is empty and the text ends in a colon and a space.
    EXPECT_EQ(query.message, "git log: exec: \"git\": executable file not found in $PATH: ");
    auto whole = testing::run(run_query_git_whole(QueryGit{"/m.git", "/opt/git/bin/git", {}}, {"cat-file"}));
    ASSERT_FALSE(whole);
    EXPECT_EQ(whole.error().kind(), QueryError::Kind::Internal);
    EXPECT_EQ(whole.error().text(), "git cat-file: fork/exec /opt/git/bin/git: no such file or directory: ");

    EXPECT_EQ(exec_failure_error("", core::IoError::os(ENOENT)).text(),
              "exec: \"git\": executable file not found in $PATH");
    // The explicit length of 3 keeps the zero byte; built from the literal alone, the string would
    // end after "a" and the shell would start normally. A C argument string cannot carry a zero
    // byte, so the run has to be refused.
    auto nul = testing::run(run_mirror_git("/bin/sh", {"-c", std::string("a\0b", 3)}));
    EXPECT_EQ(nul.failure, "fork/exec /bin/sh: nul byte found in provided data");
}

TEST(Exec, ChildrenSeeOnlyTheFixedEnvironment) {
    TempDir dir;
    const std::string fake = script(dir, "git", "env");
    EnvGuard env;
    env.set("USER", "someone");
    env.set("GIT_DIR", "/elsewhere");
    env.set("HOME", "/home/proxy");
    // Set but empty is different from unset: TMPDIR must reach the mirror child as an empty value,
    // while SSL_CERT_DIR, unset below, must not appear at all.
    env.set("TMPDIR", "");
    env.set("LANG", "C.UTF-8");
    env.set("SSL_CERT_FILE", "/certs/ca.pem");
    env.set("SSL_CERT_DIR", std::nullopt);
    env.set("HTTPS_PROXY", "http://proxy.invalid:3128");
    env.set("NO_PROXY", std::nullopt);
    env.set("https_proxy", "http://lower.invalid");

    // The extra variables are laid over the fixed ones: HOME is replaced and GIT_PROTOCOL is
    // added.
    auto mirror = testing::run(run_mirror_git(fake, {}, {{"GIT_PROTOCOL", "version=2"}, {"HOME", "/replaced"}}));
    ASSERT_FALSE(mirror.failure) << *mirror.failure;
    // The whole map is compared, so a leaked variable fails the test as surely as a missing one.
    // USER, GIT_DIR and the lower-case https_proxy are set in the parent and must be absent here.
    const std::map<std::string, std::string> want{
        {"GIT_TERMINAL_PROMPT", "0"}, {"GIT_CONFIG_NOSYSTEM", "1"}, {"GIT_CONFIG_GLOBAL", "/dev/null"},
        {"HOME", "/replaced"},        {"PATH", std::getenv("PATH")}, {"TMPDIR", ""},
        {"LANG", "C.UTF-8"},          {"SSL_CERT_FILE", "/certs/ca.pem"},
        {"HTTPS_PROXY", "http://proxy.invalid:3128"}, {"GIT_PROTOCOL", "version=2"}};
    auto seen = env_map(mirror.output);
    seen.erase("PWD"); // the shell sets it itself
    seen.erase("SHLVL");
    seen.erase("_");
    EXPECT_EQ(seen, want);

    // Without an override, HOME is neither the parent's /home/proxy nor the empty TMPDIR, but
    // /tmp.
    auto plain = testing::run(run_mirror_git(fake, {}));
    EXPECT_EQ(env_map(plain.output)["HOME"], "/tmp");

    // With a TMPDIR that is not empty, HOME follows it, as the query run below shows.
    env.set("TMPDIR", "/var/tmp");
    auto query = testing::run(run_query_git(QueryGit{"/m.git", fake, {}}, {}, 0));
    ASSERT_EQ(query.kind, QueryGitOutput::Kind::Full) << query.message;
    auto qseen = env_map(query.bytes);
    qseen.erase("PWD");
    qseen.erase("SHLVL");
    qseen.erase("_");
    // Query children get a smaller set than mirror children: LANG, TMPDIR and the certificate and
    // proxy variables are left out, and LC_ALL=C is added.
    const std::map<std::string, std::string> qwant{{"GIT_CONFIG_NOSYSTEM", "1"}, {"GIT_CONFIG_GLOBAL", "/dev/null"},
                                                   {"HOME", "/var/tmp"},         {"PATH", std::getenv("PATH")},
                                                   {"GIT_TERMINAL_PROMPT", "0"}, {"LC_ALL", "C"}};
    EXPECT_EQ(qseen, qwant);
}

TEST(Exec, ArgumentsAndOutputsOfTheTwoRunFamilies) {
    TempDir dir;
    // Prints a '|' after each argument, which shows where one ends ("a b" stays a single
    // argument), then "x" on standard output and "warning" on standard error. CODE picks the exit
    // status, 0 by default.
    const std::string fake = script(dir, "git", R"(printf '%s|' "$@"; printf x; printf warning >&2; exit ${CODE:-0})");
    auto mirror = testing::run(run_mirror_git(fake, {"--git-dir", "/m.git", "config", "a b"}));
    EXPECT_FALSE(mirror.failure);
    // Mirror runs return both streams in one text, and keep it when the command fails, as the next
    // run shows.
    EXPECT_EQ(mirror.output, "--git-dir|/m.git|config|a b|xwarning");

    auto failing = testing::run(run_mirror_git(fake, {"fetch"}, {{"CODE", "128"}}));
    EXPECT_EQ(failing.failure, "exit status 128");
    EXPECT_EQ(failing.output, "fetch|xwarning");

    auto query = testing::run(run_query_git(QueryGit{"/m.git", fake, {}}, {"log", "-1"}, 0));
    ASSERT_EQ(query.kind, QueryGitOutput::Kind::Full);
    // Query runs put --git-dir and the repository in front of the arguments themselves, and a
    // successful one returns standard output without the warning.
    EXPECT_EQ(query.bytes, "--git-dir|/m.git|log|-1|x");

    const std::string bad = script(dir, "bad", "printf out; printf '  it broke \\n' >&2; exit 3");
    auto failed = testing::run(run_query_git(QueryGit{"/m.git", bad, {}}, {"show"}, 0));
    EXPECT_EQ(failed.kind, QueryGitOutput::Kind::Failed);
    // The failure text carries standard error with the surrounding blanks trimmed; the "out"
    // already written to standard output does not appear in it.
    EXPECT_EQ(failed.message, "git show: exit status 3: it broke");
    auto whole = testing::run(run_query_git_whole(QueryGit{"/m.git", bad, {}}, {"show"}));
    ASSERT_FALSE(whole);
    EXPECT_EQ(whole.error().text(), "git show: exit status 3: it broke");
}

TEST(Exec, CollectFeedsAndDrainsAtOnce) {
    // cat echoes its input while we still write it: with 8 MiB each way, a runner that
    // wrote everything before reading would wait forever on a full pipe.
    const std::string input(8 << 20, 'q');
    core::Command command;
    command.program = "/bin/sh";
    // The 1 MiB on standard error comes after the echo has ended and is also more than a default
    // pipe holds, so the runner has to keep draining both outputs until the child is done.
    command.args = {"-c", "cat; head -c 1048576 /dev/zero >&2"};
    auto result = testing::run(collect_git_output(command, input, "sh"));
    ASSERT_TRUE(result) << result.error();
    EXPECT_TRUE(result->status.success());
    EXPECT_EQ(result->out.size(), input.size());
    EXPECT_TRUE(result->out == input);
    EXPECT_EQ(result->err.size(), 1u << 20);

    // A child that stops reading at once is judged by its status alone.
    command.args = {"-c", "exit 4"};
    // The child exits without reading the 8 MiB, so feeding it breaks off early. That must not
    // turn into an error: the result still holds a value, with exit code 4 and no signal.
    auto early = testing::run(collect_git_output(command, input, "sh"));
    ASSERT_TRUE(early);
    EXPECT_EQ(early->status, (core::ExitStatus{4, 0}));
    // No input: standard input is the null device.
    command.args = {"-c", "wc -c"};
    auto none = testing::run(collect_git_output(command, std::nullopt, "sh"));
    ASSERT_TRUE(none);
    EXPECT_EQ(output_text(none->out), "0");
}

TEST(Exec, QueryCapKeepsExactlyCapBytes) {
    TempDir dir;
    struct Case {
        std::string body;
        std::int64_t cap;
        QueryGitOutput::Kind kind;
        std::string bytes;
    };
    // Output of exactly the cap is Full; the eleventh byte makes it Truncated, with the first 10
    // kept. Once over the cap, the child's exit status no longer matters: "exit 5" still gives
    // Truncated and not Failed. A cap of 0 or below means no limit.
    const Case cases[] = {
        {"printf 0123456789", 10, QueryGitOutput::Kind::Full, "0123456789"},
        {"printf 0123456789A", 10, QueryGitOutput::Kind::Truncated, "0123456789"},
        {"printf 0123456789A; exit 5", 10, QueryGitOutput::Kind::Truncated, "0123456789"},
        {"printf 0123456789A", 0, QueryGitOutput::Kind::Full, "0123456789A"},
        {"printf 0123456789A", -1, QueryGitOutput::Kind::Full, "0123456789A"},
        // Far past the cap: reading stops there.
        {"head -c 100000000 /dev/zero", 40000, QueryGitOutput::Kind::Truncated, std::string(40000, '\0')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        const std::string fake = script(dir, "git", c.body);
        auto out = testing::run(run_query_git(QueryGit{"/m.git", fake, {}}, {"diff"}, c.cap));
        EXPECT_EQ(out.kind, c.kind) << out.message;
        EXPECT_TRUE(out.bytes == c.bytes);
        if (c.kind == QueryGitOutput::Kind::Truncated) {
            EXPECT_EQ(truncated_output_error(out).text(), "output truncated");
        }
    }
}

TEST(Exec, QueryTimeLimitKillsTheChild) {
    TempDir dir;
    const std::string pidfile = (dir / "pid").string();
    // A child that would run for an hour: the run can only end by the time limit's kill,
    // which the test brings about once the child has begun and written its line.
    const std::string fake = script(dir, "git", "printf 'slow \\n' >&2; echo $$ > " + pidfile + ".new; mv " + pidfile +
                                                    ".new " + pidfile + "; exec sleep 3600");
    auto clock = testing::ManualClock::create();
    // Nothing left unread in the child's standard error: its line has reached the run.
    auto line_taken = [&] {
        // Opening the child's descriptor 2 through /proc gives a second handle on the same pipe,
        // so FIONREAD can tell how many bytes the run has yet to read without taking any of them.
        // A failed open counts as "not yet", and the caller polls again.
        const std::string err = "/proc/" + std::to_string(std::stoi(testing::read_file(pidfile))) + "/fd/2";
        const int fd = ::open(err.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) return false;
        int unread = -1;
        const bool empty = ::ioctl(fd, FIONREAD, &unread) == 0 && unread == 0;
        ::close(fd);
        return empty;
    };
    auto steer = [&]() -> core::Task<void> {
        // The order of the checks matters: line_taken reads the pid file, so that file must exist
        // first, and the script's rename makes it appear with its content complete. Waiting for a
        // sleeper means the run has set its timer; advancing the clock earlier would let a later
        // timer start from the new time and stay unexpired.
        while (!std::filesystem::exists(pidfile) || clock->sleepers() == 0 || !line_taken())
            co_await testing::sleep_for(5ms);
        // Exactly the limit given to the run below, so its deadline is reached without waiting in
        // real time.
        clock->advance(300ms);
    };
    auto run_it = [&]() -> core::Task<QueryGitOutput> {
        QueryGit git{"/m.git", fake, 300ms, clock};
        std::vector<std::string> args{"grep"};
        // Both branches must finish; steer yields no value, so the result is that of the run
        // alone.
        QueryGitOutput out = co_await (run_query_git(std::move(git), std::move(args), 0) && steer());
        co_return out;
    };
    auto out = testing::run(run_it());
    EXPECT_EQ(out.kind, QueryGitOutput::Kind::Failed);
    // What the child wrote before it was killed is still reported, trimmed, after the reason.
    EXPECT_EQ(out.message, "git grep: context deadline exceeded: slow");
    const int pid = std::stoi(testing::read_file(pidfile));
    // `exec` in the script kept the shell's process id, so the recorded pid is that of the
    // sleeping child itself.
    EXPECT_TRUE(process_gone(pid));
}

TEST(Exec, AnAbandonedRunKillsItsChildAndEndsAtOnce) {
    // The second child leaves a grandchild holding its pipes, as git's helpers
    // (remote-https, pack-objects) do: killing git alone would leave the run reading on.
    struct Case {
        std::string body;
        bool grandchild;
    };
    // Children that would run for an hour: the run can only end by being abandoned.
    const Case cases[] = {{"echo $$ > pid; exec sleep 3600", false}, {"sleep 3600 & echo $! > pid; exec sleep 3600", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        TempDir dir;
        // The `cd` makes the relative name "pid" in the case bodies land in this case's own
        // folder.
        const std::string fake = script(dir, "git", "cd " + dir.path().string() + "; " + c.body);
        // Abandoned once the child has begun (a minute at most, against a hang).
        auto leave = [&]() -> core::Task<void> {
            // 12000 rounds of 5 ms make the minute. Waiting for the line end, and not just for the
            // file, keeps a half-written pid from being parsed below.
            for (int i = 0; i < 12000 && !testing::read_file(dir / "pid").ends_with('\n'); ++i)
                co_await testing::sleep_for(5ms);
        };
        auto race = [&]() -> core::Task<int> {
            std::vector<std::string> args{"fetch"};
            // The first branch to finish cancels the other. Index 1 means leave() won and the run
            // was dropped; 0 would mean that the run ended by itself.
            auto outcome = co_await (run_mirror_git(fake, std::move(args)) || leave());
            co_return static_cast<int>(outcome.index());
        };
        EXPECT_EQ(test_git::run_alone(race()), 1);
        const int pid = std::stoi(testing::read_file(dir / "pid"));
        // In this case the pid is that of the background sleep. The test requires just that the
        // race returned while that process could still hold the pipes, then kills it so that it
        // does not linger for an hour. In the other case the pid is the child itself, which must
        // be gone.
        if (c.grandchild) ::kill(pid, SIGKILL);
        else EXPECT_TRUE(process_gone(pid));
    }
}

TEST(Exec, ExitStatusTexts) {
    struct Case {
        core::ExitStatus status;
        std::string text;
    };
    // Each status is an exit code followed by a signal number, and a signal other than 0 selects
    // the "signal:" form. Some numbers have a text of their own, such as 9 and 13; others, such as
    // 7, 10 and 31, are shown as the number.
    const Case cases[] = {
        {{0, 0}, "exit status 0"},     {{128, 0}, "exit status 128"},         {{0, 9}, "signal: killed"},
        {{0, 7}, "signal: signal 7"},  {{0, 13}, "signal: broken pipe"},      {{0, 5}, "signal: trace/breakpoint trap"},
        {{0, 10}, "signal: signal 10"}, {{0, 15}, "signal: terminated"},      {{0, 31}, "signal: signal 31"},
    };
    for (const Case& c : cases) EXPECT_EQ(exit_status_text(c.status), c.text);
    // The same wording from a real child: the shell kills itself, so its status holds a signal and
    // no exit code.
    auto killed = testing::run(run_mirror_git("/bin/sh", {"-c", "kill -KILL $$"}));
    EXPECT_EQ(killed.failure, "signal: killed");
}

TEST(Exec, TextHelpers) {
    using Lines = std::vector<std::string>;
    // A line feed ends a line and does not open another, so no empty line follows "b". One
    // carriage return before the end of a line is dropped, also on a last line without a line
    // feed; a second one stays, as in "a\r\r\n".
    EXPECT_EQ(split_output_lines("a\r\nb\n"), (Lines{"a", "b"}));
    EXPECT_EQ(split_output_lines("\n"), (Lines{""}));
    EXPECT_EQ(split_output_lines(""), Lines{});
    EXPECT_EQ(split_output_lines("a\n\nb\r"), (Lines{"a", "", "b"}));
    EXPECT_EQ(split_output_lines("a\r\r\n"), (Lines{"a\r"}));
    // Words are split at Unicode white space too, here a no-break space.
    EXPECT_EQ(split_words("  one\ttwo\u00a0three\n"), (Lines{"one", "two", "three"}));
    EXPECT_EQ(split_words(" \n "), Lines{});
    // A byte that is not valid UTF-8 passes through split_words unchanged, whereas output_text
    // below replaces it with U+FFFD.
    EXPECT_EQ(split_words("x\xffy z"), (Lines{"x\xffy", "z"}));
    EXPECT_EQ(output_text(" \n"), "");
    EXPECT_EQ(output_text("\u2003 ok\xff \n"), "ok\uFFFD");
    EXPECT_EQ(open_path_error("/m/zerva-ready", core::IoError::os(EACCES)).text(),
              "open /m/zerva-ready: permission denied");
    EXPECT_EQ(cat_file_error("exit status 128").text(), "git cat-file: exit status 128");
    EXPECT_EQ(QueryError::bad_request("bad rev").text(), "bad rev");
    EXPECT_EQ(QueryError::not_found().kind(), QueryError::Kind::NotFound);
}

TEST(Exec, MergeBaseOfARealRepository) {
    TempDir dir;
    const std::string repo = (dir / "r").string();
    testing::ProcessOptions options;
    options.env = {{"GIT_CONFIG_GLOBAL", "/dev/null"}, {"GIT_CONFIG_NOSYSTEM", "1"}};
    // The arguments are pasted into a shell line, so they are split at blanks there. A failing
    // command marks the test as failed but does not stop it; the output is trimmed so that commit
    // ids can be compared directly.
    const auto git = [&](const std::string& args) {
        auto r = testing::run_process({"sh", "-c", "git -C " + repo + " " + args}, options);
        EXPECT_EQ(r.status, 0) << args << r.err;
        return output_text(r.out);
    };
    std::filesystem::create_directories(repo);
    git("init -q -b main");
    // The identity is given on the command line because the global configuration is /dev/null and
    // so supplies none.
    git("-c user.name=t -c user.email=t@x commit -q --allow-empty -m base");
    const std::string base = git("rev-parse HEAD");
    git("checkout -q -b side");
    git("-c user.name=t -c user.email=t@x commit -q --allow-empty -m side");
    git("checkout -q main");
    // Both branches now have a commit of their own on top of base, so the right answer is neither
    // tip and cannot be had by returning one of the arguments.
    git("-c user.name=t -c user.email=t@x commit -q --allow-empty -m main");
    const QueryGit q{repo + "/.git", "git", {}};
    EXPECT_EQ(testing::run(query_merge_base(q, "main", "side")), base);
    // An unknown revision gives an empty result, not a failure.
    EXPECT_EQ(testing::run(query_merge_base(q, "main", "nosuch")), std::nullopt);
}

} // namespace
} // namespace zerva::proxy
