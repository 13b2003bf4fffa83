// Background warm-ups against a real upstream: one per repository at a time, the mirror
// built, synced, repacked and ready; a time limit that ends the fetch; failures of each
// step logged as they should be; and the query's maintenance task.

#include "proxy/warmup.hpp"

#include <signal.h>

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <regex>

#include "core/clock.hpp"
#include "tests/proxy/mirror_rig.hpp"
#include "tests/support/manual_clock.hpp"

namespace zerva::proxy {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_git::MirrorRig;

// Starts warm-ups (`starts` of them, each `gap` after the last), then creates `release`
// (when given), and waits until none runs.
core::Task<void> warm_and_wait(MirrorRig& rig, int starts, std::chrono::milliseconds gap,
                               std::optional<fs::path> release = std::nullopt) {
    auto ex = co_await asio::this_coro::executor;
    for (int i = 0; i < starts; ++i) {
        spawn_warm(ex, rig.state, rig.repo, "");
        co_await testing::sleep_for(gap);
    }
    if (release) testing::write_file(*release, "");
    for (int i = 0; i < 12000 && rig.state->warming.contains(rig.repo.key); ++i) // two minutes at most
        co_await testing::sleep_for(10ms);
}

int lines_with(const testing::CapturedLog& log, const std::string& text) {
    int n = 0;
    for (const auto& line : log.lines()) n += line.find(text) != std::string::npos;
    return n;
}

TEST(Warmup, OneWarmUpPerRepositoryBuildsSyncsAndRepacks) {
    // The fetch waits until all starts are made, so the later starts find the first
    // still running however slowly they come.
    MirrorRig rig(R"(if [ "$5" = fetch ]; then while [ ! -e "$(dirname "$0")/go" ]; do sleep 0.05; done; fi)");
    rig.upstream.commit("a.txt", "one\n", "first");
    rig.upstream.push("main");
    testing::run(warm_and_wait(rig, 3, 20ms, rig.dir / "fake-git/go"));
    EXPECT_EQ(rig.calls_of("init"), 1);
    EXPECT_EQ(rig.calls_of("fetch"), 1);
    EXPECT_EQ(rig.calls_of("repack"), 1);
    EXPECT_FALSE(rig.state->warming.contains(rig.repo.key));
    EXPECT_EQ(rig.state->metrics.warms.value(), 1u);
    EXPECT_TRUE(fs::exists(rig.folder() / "zerva-ready"));
    EXPECT_EQ(rig.state->mirrors->locked([&](MirrorRegistry::Map& m) { return m.at(rig.repo.key)->in_use; }), 0);
    std::smatch took;
    const std::string text = rig.log.text();
    ASSERT_TRUE(std::regex_search(text, took,
                                  std::regex(R"("level":"INFO","msg":"mirror ready","repo":"example.com/owner/repo","took":(\d+)})")))
        << text;
    EXPECT_EQ(std::stoll(took[1]) % 1000000, 0); // whole milliseconds

    // Once it has ended, the next cold fetch starts a new one.
    testing::run(warm_and_wait(rig, 1, 0ms));
    EXPECT_EQ(rig.state->metrics.warms.value(), 2u);
    EXPECT_EQ(lines_with(rig.log, R"("msg":"mirror ready")"), 2);
}

TEST(Warmup, TheTimeLimitEndsTheFetch) {
    // On a clock steered by the test: the limit passes only when the test moves the clock
    // past it, while the fetch (a git that would sleep for half a minute) runs.
    ProxyConfig config;
    config.warm_timeout = 1s;
    MirrorRig rig(R"(if [ "$5" = fetch ]; then echo $$ > "$(dirname "$0")/pid.tmp"; mv "$(dirname "$0")/pid.tmp" "$(dirname "$0")/pid"; exec sleep 30; fi)", "main", config);
    auto clock = testing::ManualClock::create();
    rig.state->clock = clock;
    rig.upstream.commit("a.txt", "one\n", "first");
    rig.upstream.push("main");
    const fs::path pid_file = rig.dir / "fake-git/pid";
    auto steer = [&]() -> core::Task<void> {
        auto ex = co_await asio::this_coro::executor;
        spawn_warm(ex, rig.state, rig.repo, "");
        // The fetch has started, under the warm-up's limit and the run's own (an hour).
        while (!fs::exists(pid_file) || clock->sleepers() != 2) co_await testing::sleep_for(5ms);
        clock->advance(999ms);
        EXPECT_EQ(clock->sleepers(), 2u); // not yet
        EXPECT_TRUE(rig.state->warming.contains(rig.repo.key));
        clock->advance(1ms);
        while (rig.state->warming.contains(rig.repo.key)) co_await testing::sleep_for(5ms);
    };
    testing::run(steer());
    EXPECT_NE(rig.log.text().find(
                  R"("level":"ERROR","msg":"warm: sync","repo":"example.com/owner/repo","err":"context deadline exceeded")"),
              std::string::npos)
        << rig.log.text();
    EXPECT_EQ(rig.state->metrics.warms.value(), 0u);
    EXPECT_FALSE(fs::exists(rig.folder() / "zerva-ready"));
    const int pid = std::stoi(testing::read_file(pid_file));
    EXPECT_TRUE(::kill(pid, 0) != 0 && errno == ESRCH);
    EXPECT_FALSE(rig.state->warming.contains(rig.repo.key));
}

TEST(Warmup, FailedStepsAreLoggedAsTheyMatter) {
    {
        // A failed repack still makes the mirror ready and counts.
        MirrorRig rig(R"(if [ "$3" = repack ]; then echo "no room" >&2; exit 1; fi)");
        rig.upstream.commit("a.txt", "one\n", "first");
        rig.upstream.push("main");
        testing::run(warm_and_wait(rig, 1, 0ms));
        const std::string text = rig.log.text();
        const auto warn = text.find(R"("level":"WARN","msg":"warm: maintain","repo":"example.com/owner/repo","err":"git repack: exit status 1: no room\n")");
        const auto ready = text.find(R"("msg":"mirror ready")");
        EXPECT_NE(warn, std::string::npos) << text;
        EXPECT_NE(ready, std::string::npos) << text;
        EXPECT_LT(warn, ready);
        EXPECT_EQ(rig.state->metrics.warms.value(), 1u);
    }
    {
        // A failed sync ends it, not ready and not counted.
        MirrorRig rig;
        fs::remove_all(rig.upstream.bare());
        testing::run(warm_and_wait(rig, 1, 0ms));
        EXPECT_EQ(lines_with(rig.log, R"("level":"ERROR","msg":"warm: sync","repo":"example.com/owner/repo","err":"git fetch: exit status 128: )"), 1)
            << rig.log.text();
        EXPECT_EQ(rig.state->metrics.warms.value(), 0u);
        EXPECT_EQ(rig.state->metrics.sync_failures.value(), 1u);
    }
    {
        // A mirror that cannot be built.
        ProxyConfig config;
        config.git = "/opt/git/bin/git";
        MirrorRig rig("", "main", config);
        testing::run(warm_and_wait(rig, 1, 0ms));
        EXPECT_EQ(lines_with(rig.log, R"("level":"ERROR","msg":"warm: open mirror","repo":"example.com/owner/repo","err":"git init: fork/exec /opt/git/bin/git: no such file or directory: "})"), 1)
            << rig.log.text();
    }
}

TEST(Warmup, TheQueryMaintenanceTask) {
    MirrorRig rig(R"(if [ "$3" = pack-refs ]; then exit 5; fi)");
    rig.upstream.commit("a.txt", "one\n", "first");
    rig.upstream.push("main");
    testing::run(warm_and_wait(rig, 1, 0ms)); // ready, maintenance failed
    rig.log.clear();
    rig.git.clear();
    testing::run(run_maintain_task(rig.state, rig.repo.key));
    EXPECT_EQ(rig.calls_of("repack"), 1); // still changed after the failure
    EXPECT_EQ(lines_with(rig.log, R"("level":"WARN","msg":"maintain failed","repo":"example.com/owner/repo","err":"git pack-refs: exit status 5: "})"), 1)
        << rig.log.text();

    // A mirror that cannot be opened ends the task without a word.
    ProxyConfig config;
    config.git = "/opt/git/bin/git";
    MirrorRig broken("", "main", config);
    testing::run(run_maintain_task(broken.state, broken.repo.key));
    EXPECT_EQ(broken.log.text(), "");
}

TEST(Warmup, DeadlinesThatCannotBeRepresentedAreNone) {
    const auto now = std::chrono::steady_clock::now();
    EXPECT_EQ(deadline_after(now, 5s), now + 5s);
    EXPECT_EQ(deadline_after(now, std::chrono::nanoseconds::max()), std::nullopt);
}

} // namespace
} // namespace zerva::proxy
