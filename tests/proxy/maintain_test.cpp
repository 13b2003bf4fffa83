// Maintenance of real mirrors: only a mirror synced since its last maintenance is
// repacked, with the three git commands in order; a failure stops the rest and leaves the
// mirror changed; the loop's first sweep comes one interval after its start.

#include "proxy/maintain.hpp"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "proxy/mirror_sync.hpp"
#include "tests/proxy/mirror_rig.hpp"
#include "tests/support/manual_clock.hpp"

namespace zerva::proxy {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using test_git::MirrorRig;

int count_files(const fs::path& dir, const std::string& suffix) {
    int n = 0;
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(dir, ec))
        if (e.path().string().ends_with(suffix)) ++n;
    return n;
}

int loose_objects(const fs::path& folder) {
    int n = 0;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder / "objects", ec)) {
        const std::string name = e.path().filename().string();
        if (name.size() == 2 && e.is_directory()) n += count_files(e.path(), "");
    }
    return n;
}

struct MaintainRig : MirrorRig {
    explicit MaintainRig(const std::string& prelude = "") : MirrorRig(prelude) {
        upstream.commit("a.txt", "one\n", "first");
        upstream.push("main");
        use.emplace(open());
    }
    void sync() {
        auto synced = testing::run(sync_mirror_from_upstream(*state, use->mirror(), repo, ""));
        if (!synced) throw std::runtime_error(synced.error());
    }
    core::Expected<void, std::string> maintain() { return testing::run(maintain_mirror(use->shared(), state->clock)); }
    std::optional<MirrorUse> use;
};

TEST(Maintain, OnlyAChangedMirrorIsRepacked) {
    MaintainRig rig;
    rig.git.clear();
    ASSERT_TRUE(rig.maintain()); // never synced
    EXPECT_EQ(rig.git.calls(), "");

    rig.sync();
    // Loose objects from a second fetch, and a loose ref.
    rig.upstream.commit("b.txt", "two\n", "second");
    rig.upstream.push("main");
    rig.sync();
    rig.git.clear();
    ASSERT_TRUE(rig.maintain());
    const std::string f = rig.folder().string();
    EXPECT_EQ(rig.git.calls(), "--git-dir " + f + " repack -a -d -b --quiet\n--git-dir " + f +
                                   " commit-graph write --reachable --changed-paths\n--git-dir " + f +
                                   " pack-refs --all\n");
    EXPECT_EQ(count_files(rig.folder() / "objects/pack", ".pack"), 1);
    EXPECT_EQ(count_files(rig.folder() / "objects/pack", ".bitmap"), 1);
    EXPECT_EQ(loose_objects(rig.folder()), 0);
    EXPECT_TRUE(fs::exists(rig.folder() / "objects/info/commit-graph") ||
                fs::exists(rig.folder() / "objects/info/commit-graphs"));
    EXPECT_NE(testing::read_file(rig.folder() / "packed-refs").find("refs/heads/main"), std::string::npos);
    EXPECT_FALSE(fs::exists(rig.folder() / "refs/heads/main"));

    rig.git.clear();
    ASSERT_TRUE(rig.maintain()); // nothing new since
    EXPECT_EQ(rig.git.calls(), "");

    rig.upstream.commit("c.txt", "three\n", "third");
    rig.upstream.push("main");
    rig.sync();
    rig.git.clear();
    ASSERT_TRUE(rig.maintain());
    EXPECT_EQ(rig.calls_of("repack"), 1);
    EXPECT_EQ(count_files(rig.folder() / "objects/pack", ".pack"), 1);
}

TEST(Maintain, AFailureStopsTheRestAndTheMirrorStaysChanged) {
    MaintainRig rig(R"(if [ "$3" = commit-graph ]; then echo "graph broke"; exit 1; fi)");
    rig.sync();
    rig.git.clear();
    auto failed = rig.maintain();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "git commit-graph: exit status 1: graph broke\n");
    EXPECT_EQ(rig.calls_of("pack-refs"), 0);
    rig.git.clear();
    ASSERT_FALSE(rig.maintain());
    EXPECT_EQ(rig.calls_of("repack"), 1); // tried again from the start

    auto shared = std::make_shared<Mirror>((rig.dir / "x.git").string(), "/opt/git/bin/git");
    {
        auto set_synced = [&]() -> core::Task<void> {
            auto times = co_await shared->lock->lock();
            (*times)->last_sync = core::steady_clock()->now();
        };
        testing::run(set_synced());
    }
    auto not_started = testing::run(maintain_mirror(shared, core::steady_clock()));
    ASSERT_FALSE(not_started);
    EXPECT_EQ(not_started.error(), "git repack: fork/exec /opt/git/bin/git: no such file or directory: ");
}

TEST(Maintain, ChangedMeansSyncedAfterTheLastMaintenance) {
    const auto t = std::chrono::steady_clock::now();
    EXPECT_FALSE(mirror_changed({}));
    EXPECT_TRUE(mirror_changed({t, std::nullopt}));
    EXPECT_TRUE(mirror_changed({t + 1s, t}));
    EXPECT_FALSE(mirror_changed({t, t}));
    EXPECT_FALSE(mirror_changed({t, t + 1s}));
    EXPECT_FALSE(mirror_changed({std::nullopt, t}));
}

int maintained_lines(const testing::CapturedLog& log) {
    int n = 0;
    for (const auto& line : log.lines())
        n += line.find(R"("level":"DEBUG","msg":"maintained","repo":"example.com/owner/repo","took":)") !=
             std::string::npos;
    return n;
}

TEST(Maintain, TheLoopSweepsEveryIntervalFromOneIntervalOn) {
    // On a clock steered by the test: each tick is reached by advancing the clock, and the
    // loop is known to be done with a sweep once it waits on the clock again.
    MaintainRig rig(R"(if [ "$3" = pack-refs ] && [ -e "$(dirname "$0")/fail" ]; then exit 2; fi)");
    auto clock = testing::ManualClock::create();
    rig.state->clock = clock;
    rig.sync();
    rig.log.clear();
    rig.git.clear();

    // A zero interval ends at once (the other branch would wait for ever).
    auto zero = [&]() -> core::Task<bool> {
        auto outcome = co_await (run_maintenance_loop(rig.state, 0ms) || core::sleep_for(clock, 1s));
        co_return outcome.index() == 0;
    };
    EXPECT_TRUE(test_git::run_alone(zero()));

    auto steer = [&]() -> core::Task<void> {
        const auto start = clock->now();
        co_await clock->until_sleepers(1);
        EXPECT_EQ(clock->next_expiry(), start + 300ms);
        clock->advance(299ms); // before the first tick nothing runs
        EXPECT_EQ(clock->sleepers(), 1u);
        EXPECT_EQ(rig.git.calls(), "");

        // The first tick maintains; the second finds nothing changed.
        clock->advance(1ms);
        co_await clock->until_sleepers(1);
        EXPECT_EQ(maintained_lines(rig.log), 1) << rig.log.text();
        EXPECT_EQ(rig.calls_of("repack"), 1);
        clock->advance(300ms);
        co_await clock->until_sleepers(1);
        EXPECT_EQ(maintained_lines(rig.log), 2) << rig.log.text();
        EXPECT_EQ(rig.calls_of("repack"), 1);

        // A sweep for every tick that passed while the loop was busy, on the same schedule.
        clock->advance(900ms);
        co_await clock->until_sleepers(1);
        EXPECT_EQ(maintained_lines(rig.log), 5) << rig.log.text();
        EXPECT_EQ(clock->next_expiry(), start + 1800ms);

        // New objects are maintained at the next tick; a failure is logged and the loop
        // goes on.
        rig.upstream.commit("b.txt", "two\n", "second");
        rig.upstream.push("main");
        auto synced = co_await sync_mirror_from_upstream(*rig.state, rig.use->mirror(), rig.repo, "");
        EXPECT_TRUE(synced) << (synced ? "" : synced.error());
        testing::write_file(rig.dir / "fake-git/fail", "");
        clock->advance(300ms);
        co_await clock->until_sleepers(1);
        EXPECT_EQ(rig.calls_of("repack"), 2);
        EXPECT_NE(rig.log.text().find(R"("level":"WARN","msg":"maintenance failed","repo":"example.com/owner/repo","err":"git pack-refs: exit status 2: ")"),
                  std::string::npos)
            << rig.log.text();
        fs::remove(rig.dir / "fake-git/fail");
        clock->advance(300ms);
        co_await clock->until_sleepers(1);
        EXPECT_EQ(rig.calls_of("repack"), 3); // still changed after the failure
        EXPECT_EQ(maintained_lines(rig.log), 6) << rig.log.text();
    };
    auto run = [&]() -> core::Task<bool> {
        auto outcome = co_await (run_maintenance_loop(rig.state, 300ms) || steer());
        co_return outcome.index() == 1;
    };
    EXPECT_TRUE(test_git::run_alone(run()));
}

TEST(Maintain, ASnapshotKeepsItsMirrorsAlive) {
    auto registry = MirrorRegistry::create("/nowhere", "git");
    registry->locked([](MirrorRegistry::Map& m) {
        m["a/b/c"] = std::make_shared<Mirror>("/nowhere/a/b/c.git", "git");
        m["a/b/d"] = std::make_shared<Mirror>("/nowhere/a/b/d.git", "git");
    });
    auto snapshot = snapshot_mirrors(*registry);
    ASSERT_EQ(snapshot.size(), 2u);
    registry->locked([](MirrorRegistry::Map& m) { m.clear(); });
    std::vector<std::string> keys;
    for (const auto& [key, mirror] : snapshot) {
        keys.push_back(key);
        EXPECT_EQ(mirror->folder, "/nowhere/" + key + ".git");
    }
    std::sort(keys.begin(), keys.end());
    EXPECT_EQ(keys, (std::vector<std::string>{"a/b/c", "a/b/d"}));
}

} // namespace
} // namespace zerva::proxy
