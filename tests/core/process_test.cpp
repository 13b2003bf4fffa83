// Child processes as git's callers use them: exit codes and signals with their texts, a
// program that is not there, pipes that must not deadlock, the environment and the
// descriptors a child gets, kill on drop, and the asynchronous wait.

#include "core/process.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

namespace zerva::core {
namespace {

using namespace std::chrono_literals;

constexpr SignalName kNames[] = {{9, "killed"}, {15, "terminated"}};

Command sh(std::string script, std::vector<std::string> env = {}) {
    Command c;
    c.program = "/bin/sh";
    c.args = {"-c", std::move(script)};
    c.env = std::move(env);
    return c;
}

TEST(Process, ExitCodesAndSignalsWithTheirTexts) {
    struct Case {
        std::string script;
        ExitStatus status;
        std::string text;
    };
    const Case cases[] = {
        {"exit 0", {0, 0}, "exit status 0"},
        {"exit 3", {3, 0}, "exit status 3"},
        {"exit 255", {255, 0}, "exit status 255"},
        {"kill -TERM $$", {0, 15}, "signal: terminated"},
        {"kill -KILL $$", {0, 9}, "signal: killed"},
        {"kill -USR1 $$", {0, 10}, "signal: signal 10"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.script);
        Child::Output r = run_command(sh(c.script));
        ASSERT_TRUE(r.status) << r.status.error().text();
        EXPECT_EQ(*r.status, c.status);
        EXPECT_EQ(r.status->success(), c.text == "exit status 0");
        EXPECT_EQ(exit_status_text(*r.status, kNames), c.text);
    }
}

TEST(Process, AProgramThatIsNotThere) {
    for (std::string program : {"zerva-no-such-program", "/nonexistent/zerva-no-such-program"}) {
        Command c;
        c.program = program;
        auto child = Child::spawn(c);
        ASSERT_FALSE(child) << program;
        EXPECT_TRUE(is_not_found(child.error())) << child.error().text();
    }
    EXPECT_EQ(exec_not_found_text("git"), "exec: \"git\": executable file not found in $PATH");

    Command nul = sh("true");
    nul.args.push_back(std::string("a\0b", 3));
    auto child = Child::spawn(nul);
    ASSERT_FALSE(child);
    EXPECT_EQ(child.error().text(), "nul byte found in provided data");
    EXPECT_FALSE(is_not_found(child.error()));
}

TEST(Process, FeedsAndDrainsAllPipesAtOnce) {
    // The child fills standard error far past a pipe's buffer before it reads a byte of
    // its input: feeding the input first and reading afterwards would hang both sides.
    std::string input(4 << 20, 'i');
    Command c = sh("head -c 4194304 /dev/zero >&2; cat; echo done >&2");
    c.in = Stdio::pipe;
    Child::Output r = run_command(c, input);
    ASSERT_TRUE(r.status) << r.status.error().text();
    EXPECT_TRUE(r.status->success());
    EXPECT_EQ(r.out.size(), input.size());
    EXPECT_TRUE(r.out == input);
    EXPECT_EQ(r.err.size(), (4u << 20) + 5);
    EXPECT_TRUE(r.err.ends_with("done\n"));
}

TEST(Process, AChildThatReadsNoInputIsJudgedByItsStatus) {
    // Writing to a pipe nobody reads any more raises SIGPIPE; the test runner keeps the
    // signal at its default, so a layer that let it through would end the test process.
    Command c = sh("exit 4");
    c.in = Stdio::pipe;
    Child::Output r = run_command(c, std::string(8 << 20, 'x'));
    ASSERT_TRUE(r.status) << r.status.error().text();
    EXPECT_EQ(*r.status, (ExitStatus{4, 0}));
}

TEST(Process, StreamsInheritedNullOrMerged) {
    Command merged = sh("echo out; echo err >&2; echo more");
    merged.err = Stdio::to_stdout;
    Child::Output r = run_command(merged);
    ASSERT_TRUE(r.status);
    EXPECT_EQ(r.out, "out\nerr\nmore\n");
    EXPECT_EQ(r.err, "");

    Command nulls = sh("cat; echo gone >&2");
    nulls.in = Stdio::null;
    nulls.err = Stdio::null;
    r = run_command(nulls, "ignored: stdin is no pipe");
    ASSERT_TRUE(r.status);
    EXPECT_TRUE(r.status->success());
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
}

TEST(Process, TheEnvironmentIsExactlyTheOneGiven) {
    Command c;
    c.program = "env"; // found on our PATH, which the child's empty-of-PATH list does not change
    c.env = {"A=1", "B=two words", "C="};
    Child::Output r = run_command(c);
    ASSERT_TRUE(r.status) << r.status.error().text();
    EXPECT_EQ(r.out, "A=1\nB=two words\nC=\n");

    c.env.clear();
    r = run_command(c);
    ASSERT_TRUE(r.status);
    EXPECT_EQ(r.out, "");

    std::vector<std::string> env = {"PATH=/bin", "X=1", "Y=2", "X=3"};
    set_env(env, "X", "new");
    set_env(env, "Z", "z=z");
    EXPECT_EQ(env, (std::vector<std::string>{"PATH=/bin", "X=new", "Y=2", "Z=z=z"}));
    auto ours = current_env();
    EXPECT_NE(std::find_if(ours.begin(), ours.end(), [](const std::string& e) { return e.starts_with("PATH="); }),
              ours.end());
}

TEST(Process, NoDescriptorOfOursReachesTheChild) {
    // A descriptor opened without close-on-exec, as a library might leave one.
    int leaked = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(leaked, 3);
    Command c;
    c.program = "ls";
    c.args = {"/proc/self/fd"};
    c.in = Stdio::pipe;
    Child::Output r = run_command(c, "x");
    ::close(leaked);
    ASSERT_TRUE(r.status) << r.status.error().text();
    // The three standard streams and the folder that ls itself has open to list.
    EXPECT_EQ(r.out, "0\n1\n2\n3\n");
}

TEST(Process, ADroppedChildIsKilledAndReaped) {
    int pid = -1;
    {
        Command c;
        c.program = "sleep";
        c.args = {"infinity"};
        c.out = Stdio::null;
        c.err = Stdio::null;
        auto child = Child::spawn(c);
        ASSERT_TRUE(child) << child.error().text();
        pid = child->pid();
        ASSERT_TRUE(std::filesystem::exists("/proc/" + std::to_string(pid)));
        Child moved = std::move(*child); // the moved-from handle must not kill or reap
    }
    // Only a kill ends the child, and the drop reaps it, waiting: it has come back.
    // Neither running nor a zombie: the pid is gone from the process table.
    EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(pid)));

    auto child = Child::spawn(sh("exit 2"));
    ASSERT_TRUE(child);
    auto first = child->wait();
    ASSERT_TRUE(first);
    auto again = child->wait();
    ASSERT_TRUE(again);
    EXPECT_EQ(*first, *again);
    EXPECT_EQ(first->code, 2);
}

TEST(Process, TheAsynchronousWaitLeavesTheLoopFree) {
    Result<> outcome = block_on_single([]() -> Task<Result<>> {
        auto child = Child::spawn(sh("sleep 0.3; exit 7"));
        if (!child) co_return fail(child.error().text());
        int ticks = 0;
        bool done = false;
        auto executor = co_await asio::this_coro::executor;
        asio::co_spawn(
            executor,
            [&]() -> Task<void> {
                asio::steady_timer timer(co_await asio::this_coro::executor);
                while (!done) {
                    timer.expires_after(20ms);
                    co_await timer.async_wait(asio::use_awaitable);
                    ++ticks;
                }
            },
            asio::detached);
        auto status = co_await child->async_wait();
        done = true;
        if (!status) co_return fail(status.error().text());
        EXPECT_EQ(*status, (ExitStatus{7, 0}));
        EXPECT_GT(ticks, 0); // the timer ran while the child was awaited
        auto again = co_await child->async_wait();
        EXPECT_TRUE(again && *again == *status);
        co_return Result<>{};
    });
    EXPECT_TRUE(outcome) << outcome.error().text();
}

} // namespace
} // namespace zerva::core
