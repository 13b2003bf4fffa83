// Syncing a mirror from a real local upstream: branches and tags fetched and pruned, the
// default branch followed, the ready marker written once, queued syncs that skip, the
// client's credentials reaching git only through its environment and cut from errors.

#include "proxy/mirror_sync.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include <regex>
#include <thread>

#include "proxy/mirror_fetch.hpp"
#include "tests/proxy/mirror_rig.hpp"
#include "tests/support/manual_clock.hpp"

namespace zerva::proxy {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using test_git::MirrorRig;

core::Expected<void, std::string> sync(MirrorRig& rig, MirrorUse& use, const std::string& auth = "") {
    return testing::run(sync_mirror_from_upstream(*rig.state, use.mirror(), rig.repo, auth));
}

std::int64_t mtime_ns(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec;
}

TEST(MirrorSync, FetchesBranchesAndTagsFollowsTheDefaultBranchAndBecomesReady) {
    MirrorRig rig("", "trunk");
    const std::string first = rig.upstream.commit("a.txt", "one\n", "first");
    rig.upstream.run({"tag", "-a", "-m", "release", "v1"});
    rig.upstream.run({"branch", "feature"});
    rig.upstream.push("--all");
    rig.upstream.push("--tags");

    MirrorUse use = rig.open();
    EXPECT_FALSE(mirror_is_ready(use.mirror()));
    auto synced = sync(rig, use);
    ASSERT_TRUE(synced) << synced.error();
    EXPECT_EQ(test_git::refs(rig.folder()), test_git::refs(rig.upstream.bare()));
    EXPECT_EQ(test_git::must({"--git-dir", rig.folder().string(), "symbolic-ref", "HEAD"}), "refs/heads/trunk");
    ASSERT_TRUE(mirror_is_ready(use.mirror()));
    const std::string stamp = testing::read_file(rig.folder() / "zerva-ready");
    EXPECT_TRUE(std::regex_match(stamp, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ\n)"))) << stamp;
    const std::int64_t synced_at = use.mirror().synced_at.load();
    EXPECT_GT(synced_at, 0);
    EXPECT_EQ(rig.state->metrics.syncs.value(), 1u);
    EXPECT_EQ(rig.state->metrics.sync_failures.value(), 0u);
    EXPECT_NE(rig.log.text().find(R"("msg":"synced","repo":"example.com/owner/repo","took":)"), std::string::npos)
        << rig.log.text();

    // A keep ref of a fetch by id is left alone by later syncs.
    test_git::must({"--git-dir", rig.folder().string(), "update-ref", "refs/zerva/keep/" + first, first});
    // A new commit, a vanished branch, a moved tag.
    const std::string second = rig.upstream.commit("a.txt", "two\n", "second");
    rig.upstream.run({"tag", "-f", "-a", "-m", "again", "v1"});
    rig.upstream.push("trunk");
    rig.upstream.push("--tags");
    rig.upstream.run({"push", "-q", "origin", ":feature"});
    const std::int64_t ready_time = mtime_ns(rig.folder() / "zerva-ready");
    auto again = sync(rig, use);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(test_git::must({"--git-dir", rig.folder().string(), "rev-parse", "refs/heads/trunk"}), second);
    EXPECT_EQ(test_git::must({"--git-dir", rig.folder().string(), "rev-parse", "refs/tags/v1^{}"}), second);
    EXPECT_FALSE(test_git::git({"--git-dir", rig.folder().string(), "rev-parse", "--verify", "-q",
                                "refs/heads/feature"})
                     .status == 0);
    EXPECT_EQ(test_git::must({"--git-dir", rig.folder().string(), "rev-parse", "refs/zerva/keep/" + first}), first);
    EXPECT_EQ(testing::read_file(rig.folder() / "zerva-ready"), stamp);
    EXPECT_EQ(mtime_ns(rig.folder() / "zerva-ready"), ready_time);
    EXPECT_GE(use.mirror().synced_at.load(), synced_at);
    EXPECT_EQ(rig.state->metrics.syncs.value(), 2u);
}

TEST(MirrorSync, CredentialsReachGitOnlyThroughItsEnvironment) {
    // The wrapper records what git got in its environment beside its arguments.
    MirrorRig rig(R"(printf '%s|%s|%s\n' "${GIT_CONFIG_COUNT-unset}" "${GIT_CONFIG_KEY_0-}" "${GIT_CONFIG_VALUE_0-}" >> "$(dirname "$0")/env.log")");
    rig.upstream.commit("a.txt", "one\n", "first");
    rig.upstream.push("main");
    MirrorUse use = rig.open();
    rig.git.clear();
    const fs::path env_log = rig.dir / "fake-git/env.log";
    testing::write_file(env_log, "");

    ASSERT_TRUE(sync(rig, use, "Basic c2VjcmV0OnRva2Vu"));
    const std::string argv = rig.git.calls();
    EXPECT_EQ(argv.find("c2VjcmV0OnRva2Vu"), std::string::npos) << argv;
    EXPECT_EQ(argv.find("Authorization"), std::string::npos) << argv;
    EXPECT_EQ(rig.calls_of("fetch"), 1);
    EXPECT_EQ(rig.calls_of("ls-remote"), 1);
    for (const auto& line : MirrorRig::split_lines(argv)) {
        if (line.find("fetch") != std::string::npos || line.find("ls-remote") != std::string::npos) {
            EXPECT_NE(line.find("-c credential.helper= "), std::string::npos) << line;
        }
    }
    const auto envs = MirrorRig::split_lines(testing::read_file(env_log));
    ASSERT_GE(envs.size(), 2u);
    EXPECT_EQ(envs[0], "1|http.extraHeader|Authorization: Basic c2VjcmV0OnRva2Vu"); // fetch
    EXPECT_EQ(envs[1], "1|http.extraHeader|Authorization: Basic c2VjcmV0OnRva2Vu"); // ls-remote
    // The local symbolic-ref gets no credentials.
    for (std::size_t i = 2; i < envs.size(); ++i) EXPECT_EQ(envs[i], "unset||");

    // Without an Authorization header git talks to the upstream anonymously.
    testing::write_file(env_log, "");
    rig.upstream.commit("a.txt", "two\n", "second");
    rig.upstream.push("main");
    ASSERT_TRUE(sync(rig, use));
    for (const auto& line : MirrorRig::split_lines(testing::read_file(env_log))) EXPECT_EQ(line, "unset||");
}

TEST(MirrorSync, AFailedFetchIsRedactedCountedAndLeavesTheMirrorNotReady) {
    MirrorRig rig(R"(if [ "$5" = fetch ]; then echo "fatal: unable to access: header Authorization: Basic c2VjcmV0" >&2; echo "more after it" >&2; exit 128; fi)");
    MirrorUse use = rig.open();
    auto synced = sync(rig, use, "Basic c2VjcmV0");
    ASSERT_FALSE(synced);
    EXPECT_EQ(synced.error(), "git fetch: exit status 128: fatal: unable to access: header Authorization: [redacted]");
    EXPECT_FALSE(mirror_is_ready(use.mirror()));
    EXPECT_EQ(use.mirror().synced_at.load(), 0);
    EXPECT_EQ(rig.state->metrics.syncs.value(), 1u);
    EXPECT_EQ(rig.state->metrics.sync_failures.value(), 1u);
    EXPECT_EQ(rig.log.text().find("synced"), std::string::npos);

    const std::pair<std::string, std::string> cases[] = {
        {"  plain failure \n", "plain failure"},
        {"Authorization:", "Authorization: [redacted]"},
        // The header name in any letter case.
        {"x authorization: Bearer tok\nmore", "x Authorization: [redacted]"},
        {"header AUTHORIZATION: Basic c2VjcmV0", "header Authorization: [redacted]"},
        // A credential in a URL's user part, wherever the URL stands.
        {"fatal: unable to access 'https://x-access-token:ghp_secret@host:8/o/r.git/': 401",
         "fatal: unable to access 'https://[redacted]@host:8/o/r.git/': 401"},
        {"from http://user:pa@ss@h/x and ssh://tok@h2", "from http://[redacted]@h/x and ssh://[redacted]@h2"},
        {"see https://host/a@b and mail me@x", "see https://host/a@b and mail me@x"},
        {"ends with https://", "ends with https://"},
    };
    for (const auto& [output, redacted] : cases) EXPECT_EQ(redact_authorization(output), redacted) << output;
    EXPECT_EQ(auth_config_env(""), EnvPairs{});
}

TEST(MirrorSync, AnUnwritableReadyMarkerFailsTheSync) {
    MirrorRig rig;
    rig.upstream.commit("a.txt", "one\n", "first");
    rig.upstream.push("main");
    MirrorUse use = rig.open();
    // A dangling link: not ready, and writing through it fails.
    fs::create_symlink(rig.dir / "nowhere/marker", rig.folder() / "zerva-ready");
    auto synced = sync(rig, use);
    ASSERT_FALSE(synced);
    EXPECT_EQ(synced.error(), "open " + (rig.folder() / "zerva-ready").string() + ": no such file or directory");
    EXPECT_EQ(use.mirror().synced_at.load(), 0);
    EXPECT_EQ(rig.state->metrics.sync_failures.value(), 1u);
    // The fetch itself went through.
    EXPECT_EQ(test_git::refs(rig.folder()), test_git::refs(rig.upstream.bare()));
}

TEST(MirrorSync, AnUpstreamHeadThatIsNoBranchLeavesHeadAlone) {
    MirrorRig rig(R"(if [ "$3" = ls-remote ]; then printf 'ref: refs/tags/v1\tHEAD\nref: refs/heads/x\tHEAD extra\n'; exit 0; fi)");
    rig.upstream.commit("a.txt", "one\n", "first");
    rig.upstream.push("main");
    MirrorUse use = rig.open();
    const std::string before = test_git::must({"--git-dir", rig.folder().string(), "symbolic-ref", "HEAD"});
    ASSERT_TRUE(sync(rig, use));
    EXPECT_EQ(test_git::must({"--git-dir", rig.folder().string(), "symbolic-ref", "HEAD"}), before);
    EXPECT_EQ(rig.calls_of("symbolic-ref"), 0);
}

TEST(MirrorSync, SyncsQueuedBehindARunningOneFetchOnceMore) {
    // The first fetch waits at a gate (a named pipe) until the later syncs are queued on
    // the mirror's lock; the fetches after it pass.
    MirrorRig rig(R"sh(d="$(dirname "$0")"; if [ "$5" = fetch ] && [ -p "$d/gate" ]; then read -r _ < "$d/gate"; rm -f "$d/gate"; fi)sh");
    rig.upstream.commit("a.txt", "one\n", "first");
    rig.upstream.push("main");
    MirrorUse use = rig.open();
    rig.git.clear();
    const fs::path gate = rig.dir / "fake-git/gate";
    ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
    // Once the first fetch reads at the gate: one line lets it go.
    auto open_gate = [&]() -> core::Task<void> {
        for (;;) {
            const int fd = ::open(gate.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0) {
                EXPECT_EQ(::write(fd, "\n", 1), 1);
                ::close(fd);
                co_return;
            }
            EXPECT_EQ(errno, ENXIO); // no reader yet
            co_await testing::sleep_for(1ms);
        }
    };
    auto scenario = [&]() -> core::Task<int> {
        auto later = [&]() -> core::Task<int> {
            // They begin waiting once the first sync is fetching, after it began.
            while (rig.calls_of("fetch") == 0) co_await testing::sleep_for(1ms);
            auto a = sync_mirror_from_upstream(*rig.state, use.mirror(), rig.repo, "");
            auto b = sync_mirror_from_upstream(*rig.state, use.mirror(), rig.repo, "");
            auto c = sync_mirror_from_upstream(*rig.state, use.mirror(), rig.repo, "");
            // On this one thread a sync counted has queued on the lock before anything
            // else runs.
            auto release = [&]() -> core::Task<void> {
                while (rig.state->metrics.syncs.value() < 4) co_await testing::sleep_for(1ms);
                co_await open_gate();
            };
            auto [ra, rb, rc] = co_await (release() && (std::move(a) && std::move(b) && std::move(c)));
            co_return int(ra.has_value()) + rb.has_value() + rc.has_value();
        };
        auto first = sync_mirror_from_upstream(*rig.state, use.mirror(), rig.repo, "");
        auto [r0, n] = co_await (std::move(first) && later());
        co_return int(r0.has_value()) + n;
    };
    EXPECT_EQ(test_git::run_alone(scenario()), 4);
    // The first sync, then the first one queued behind it; the other two saw that one
    // begin after they had started waiting.
    EXPECT_EQ(rig.calls_of("fetch"), 2) << rig.git.calls();
    EXPECT_EQ(rig.state->metrics.syncs.value(), 4u);
    int logged = 0;
    for (const auto& line : rig.log.lines()) logged += line.find(R"("msg":"synced")") != std::string::npos;
    EXPECT_EQ(logged, 4);
}

TEST(MirrorSync, RunsThatReachTheUpstreamGiveUpWhenStalledAndAreKilledAtTheirLimit) {
    // The wrapper records git's low-speed settings beside each command, and a fetch hangs
    // once the flag file exists.
    MirrorRig rig(R"sh(d="$(dirname "$0")"; printf '%s/%s %s\n' "${GIT_HTTP_LOW_SPEED_LIMIT-}" "${GIT_HTTP_LOW_SPEED_TIME-}" "$*" >> "$d/speed.log"
if [ -e "$d/hang" ] && [ "$5" = fetch ]; then exec sleep 60; fi)sh",
                  "main", [] {
                      ProxyConfig config;
                      config.sync_stall = 2500ms; // whole seconds for git: 3
                      config.sync_timeout = 1s;
                      return config;
                  }());
    // The limit runs on a clock of the test's: the runs that end by themselves are never
    // cut short, however slow the machine.
    auto clock = testing::ManualClock::create();
    rig.state->clock = clock;
    rig.upstream.commit("a.txt", "one\n", "first");
    rig.upstream.push("main");
    MirrorUse use = rig.open();
    ASSERT_TRUE(sync(rig, use));
    // A commit that no branch reaches any more: a sync, then a fetch by id.
    rig.upstream.run({"checkout", "-q", "-b", "gone"});
    const std::string lost = rig.upstream.commit("b.txt", "lost\n", "lost");
    rig.upstream.push("gone");
    rig.upstream.run({"push", "-q", "origin", ":gone"});
    rig.upstream.run({"checkout", "-q", "main"});
    test_git::must({"--git-dir", rig.upstream.bare().string(), "config", "uploadpack.allowAnySHA1InWant", "true"});
    ASSERT_TRUE(testing::run(fetch_objects_by_id(*rig.state, use.mirror(), rig.repo, "", {lost})));
    EXPECT_EQ(test_git::must({"--git-dir", rig.folder().string(), "rev-parse", "refs/zerva/keep/" + lost}), lost);
    const fs::path speed_log = rig.dir / "fake-git/speed.log";
    int upstream_runs = 0;
    for (const auto& line : MirrorRig::split_lines(testing::read_file(speed_log))) {
        const bool upstream = line.find(" fetch ") != std::string::npos || line.find(" ls-remote ") != std::string::npos;
        upstream_runs += upstream;
        EXPECT_EQ(line.starts_with("1/3 "), upstream) << line;
    }
    EXPECT_EQ(upstream_runs, 5); // two syncs of a fetch and an ls-remote each, and the fetch by id

    // A fetch that never ends is killed at the limit, and the lock is free again.
    testing::write_file(rig.dir / "fake-git/hang", "");
    rig.upstream.commit("a.txt", "two\n", "second");
    rig.upstream.push("main");
    // The hanging fetch is the only run waiting on the clock: the limit passes for it.
    std::thread steer([&] {
        if (clock->wait_sleepers(1)) clock->advance(1s);
    });
    auto hung = sync(rig, use);
    steer.join();
    ASSERT_FALSE(hung);
    EXPECT_EQ(hung.error(), "git fetch: context deadline exceeded: ");
    EXPECT_EQ(rig.state->metrics.sync_failures.value(), 1u);
    testing::run([&]() -> core::Task<void> { auto free_again = co_await use.mirror().lock->lock(); }());
    std::filesystem::remove(rig.dir / "fake-git/hang");
    ASSERT_TRUE(sync(rig, use));
    EXPECT_EQ(test_git::must({"--git-dir", rig.folder().string(), "rev-parse", "main"}),
              test_git::must({"--git-dir", rig.upstream.bare().string(), "rev-parse", "main"}));
}

} // namespace
} // namespace zerva::proxy
