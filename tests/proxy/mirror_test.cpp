// Mirror folders and the registry: the first open builds a bare repository with the
// proxy's settings through a .init-<n> folder, later opens find it, concurrent opens
// build once, failed builds leave nothing, use guards count, the access marker is
// touched at most once a minute, and the mirror lock serves waiters in order.

#include "proxy/mirror.hpp"

#include <sys/stat.h>
#include <utime.h>

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <filesystem>
#include <string>
#include <vector>

#include "proxy/exec.hpp"
#include "proxy/state.hpp"
#include "tests/proxy/git_fixture.hpp"
#include "tests/support/async.hpp"
#include "tests/support/process.hpp"

namespace zerva::proxy {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using testing::TempDir;

std::int64_t mtime_of(const fs::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return -1;
    return st.st_mtime;
}

std::vector<std::string> entries(const fs::path& dir) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

TEST(Mirror, FirstOpenBuildsABareRepositoryWithTheProxySettings) {
    TempDir cache;
    auto registry = MirrorRegistry::create((cache / "c").string(), "");
    EXPECT_EQ(registry->git(), "git");
    auto use = testing::run(open_mirror(registry, "example.com/owner/repo"));
    ASSERT_TRUE(use) << use.error();
    const fs::path folder = cache / "c/example.com/owner/repo.git";
    EXPECT_EQ(use->mirror().folder, folder.string());
    EXPECT_TRUE(fs::exists(folder / "HEAD"));
    EXPECT_FALSE(fs::exists(folder / "zerva-ready"));
    EXPECT_FALSE(fs::exists(folder / "zerva-access")); // touched before the folder existed
    EXPECT_FALSE(mirror_is_ready(use->mirror()));
    EXPECT_EQ(entries(cache / "c/example.com/owner"), std::vector<std::string>{"repo.git"});
    for (const auto& [key, value] : std::vector<std::pair<std::string, std::string>>{
             {"uploadpack.allowfilter", "true"}, {"uploadpack.allowanysha1inwant", "true"},
             {"uploadpack.allowrefinwant", "false"}, {"core.logallrefupdates", "false"},
             {"gc.auto", "0"}, {"maintenance.auto", "false"}, {"core.bare", "true"}}) {
        EXPECT_EQ(test_git::config(folder, key), value) << key;
    }
    EXPECT_EQ(use->mirror().in_use, 1);
    EXPECT_GT(use->mirror().last_use.load(), 0);
    {
        MirrorUse second = touch_mirror(*use);
        EXPECT_EQ(use->mirror().in_use, 2);
        EXPECT_EQ(second.key(), "example.com/owner/repo");
    }
    EXPECT_EQ(use->mirror().in_use, 1);
    auto mirror = use->shared();
    use = std::unexpected(std::string("dropped"));
    EXPECT_EQ(mirror->in_use, 0);
}

TEST(Mirror, TheSharedStateHoldsTheRegistry) {
    // The state must build the registry in every build: an object compiled without it
    // (as a compiler cache once served) leaves every mirror operation on a null registry.
    ProxyConfig config;
    config.cache_dir = "/var/cache/zerva";
    auto state = ProxyState::create(config);
    ASSERT_TRUE(state) << state.error().text();
    ASSERT_NE((*state)->mirrors, nullptr);
    EXPECT_EQ((*state)->mirrors->cache_dir(), "/var/cache/zerva");
    EXPECT_EQ((*state)->mirrors->git(), "git");
}

TEST(Mirror, AnExistingRepositoryIsNotRebuilt) {
    TempDir cache;
    test_git::FakeGit git(cache);
    const fs::path folder = cache / "example.com/o/r.git";
    fs::create_directories(folder);
    testing::write_file(folder / "HEAD", "ref: refs/heads/main\n");
    testing::write_file(folder / "sentinel", "x");
    auto registry = MirrorRegistry::create(cache.path().string(), git.path());
    auto use = testing::run(open_mirror(registry, "example.com/o/r"));
    ASSERT_TRUE(use) << use.error();
    EXPECT_TRUE(fs::exists(folder / "sentinel"));
    EXPECT_FALSE(mirror_is_ready(use->mirror()));
    EXPECT_EQ(git.calls(), "");
    testing::write_file(folder / "zerva-ready", "2026-01-01T00:00:00Z\n");
    EXPECT_TRUE(mirror_is_ready(use->mirror()));
}

TEST(Mirror, ConcurrentOpensBuildOnce) {
    TempDir cache;
    test_git::FakeGit git(cache);
    auto registry = MirrorRegistry::create((cache / "c").string(), git.path());
    auto opens = [&]() -> core::Task<int> {
        auto a = open_mirror(registry, "h/o/r");
        auto b = open_mirror(registry, "h/o/r");
        auto c = open_mirror(registry, "h/o/r");
        auto [ra, rb, rc] = co_await (std::move(a) && std::move(b) && std::move(c));
        co_return static_cast<int>(ra.has_value()) + rb.has_value() + rc.has_value();
    };
    EXPECT_EQ(test_git::run_alone(opens()), 3);
    const std::string calls = git.calls();
    EXPECT_EQ(test_git::count_lines_starting(calls, "init "), 1) << calls;
    // Built in a .init-<n> folder beside the final one, then renamed.
    EXPECT_EQ(test_git::count_lines_starting(calls, "init --bare --quiet " + (cache / "c/h/o/.init-").string()), 1)
        << calls;
    EXPECT_EQ(registry->locked([](MirrorRegistry::Map& m) { return m.size(); }), 1u);
}

TEST(Mirror, AFailedBuildLeavesNothingBehind) {
    TempDir cache;
    // git config fails; every other git command is the real one.
    test_git::FakeGit git(cache, R"(if [ "$3" = config ]; then echo "no config for you" >&2; exit 3; fi)");
    auto registry = MirrorRegistry::create((cache / "c").string(), git.path());
    auto use = testing::run(open_mirror(registry, "h/o/r"));
    ASSERT_FALSE(use);
    EXPECT_EQ(use.error(), "git config uploadpack.allowFilter: exit status 3: no config for you\n");
    EXPECT_EQ(entries(cache / "c/h/o"), std::vector<std::string>{});
    // The entry stays registered, unused.
    auto in_use = registry->locked([](MirrorRegistry::Map& m) { return m.at("h/o/r")->in_use; });
    EXPECT_EQ(in_use, 0);

    // git that cannot start.
    auto missing = MirrorRegistry::create((cache / "d").string(), "/opt/git/bin/git");
    auto failed = testing::run(open_mirror(missing, "h/o/r"));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "git init: fork/exec /opt/git/bin/git: no such file or directory: ");
    EXPECT_EQ(entries(cache / "d/h/o"), std::vector<std::string>{});

    // A parent that cannot be made.
    testing::write_file(cache / "e/h", "a file where the host folder goes");
    auto blocked = MirrorRegistry::create((cache / "e").string(), "git");
    auto refused = testing::run(open_mirror(blocked, "h/o/r"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "mkdir " + (cache / "e/h/o").string() + ": not a directory");
}

TEST(Mirror, TempFoldersAndTheirErrors) {
    TempDir dir;
    auto made = make_temp_dir(dir.path().string(), ".init-");
    ASSERT_TRUE(made) << made.error();
    const std::string name = fs::path(*made).filename().string();
    ASSERT_TRUE(name.starts_with(".init-"));
    const std::string number = name.substr(6);
    EXPECT_FALSE(number.empty());
    EXPECT_TRUE(number == "0" || number.front() != '0');
    EXPECT_EQ(number.find_first_not_of("0123456789"), std::string::npos);
    EXPECT_TRUE(fs::is_directory(*made));
    EXPECT_NE(make_temp_dir(dir.path().string(), ".init-").value_or(""), *made);

    auto missing = make_temp_dir((dir / "missing").string(), "evict-");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "mkdirtemp " + (dir / "missing/evict-*").string() + ": no such file or directory");
    EXPECT_EQ(path_op_error("mkdir", "/a/\xff", core::IoError::os(EEXIST)), "mkdir /a/\uFFFD: file exists");
}

TEST(Mirror, TheAccessMarkerIsTouchedAtMostOnceAMinute) {
    TempDir dir;
    Mirror mirror((dir / "m.git").string(), "git");
    fs::create_directories(mirror.folder);
    const fs::path marker = dir / "m.git/zerva-access";

    touch_access_marker(mirror);
    ASSERT_TRUE(fs::exists(marker));
    EXPECT_EQ(fs::file_size(marker), 0u);
    const std::int64_t first = mirror.last_use.load();
    EXPECT_GT(first, 0);
    EXPECT_EQ(mirror.marker_touched.load(), first);

    const utimbuf old{1000, 1000};
    ASSERT_EQ(::utime(marker.c_str(), &old), 0);
    mirror.last_use = 5;
    touch_access_marker(mirror);
    EXPECT_GE(mirror.last_use.load(), first); // recorded again
    EXPECT_EQ(mtime_of(marker), 1000);        // but the file is left alone

    mirror.marker_touched = mirror.marker_touched.load() - 61;
    touch_access_marker(mirror);
    EXPECT_GE(mtime_of(marker), first);

    // A marker that cannot be opened is written anew.
    fs::remove(marker);
    mirror.marker_touched = 0;
    touch_access_marker(mirror);
    EXPECT_TRUE(fs::exists(marker));
}

TEST(MirrorLock, WaitersAreServedInOrderAndADroppedOneLeavesTheQueue) {
    auto scenario = []() -> core::Task<std::vector<int>> {
        auto ex = co_await asio::this_coro::executor;
        auto lock = core::FifoLock<std::vector<int>>::create();
        auto first = std::make_unique<core::FifoLock<std::vector<int>>::Guard>((co_await lock->lock()).value());
        auto taker = [&](int n) -> core::Task<void> {
            auto g = co_await lock->lock();
            if (g) (*g)->push_back(n);
        };
        // Three waiters in order; the second one gives up after 50 ms.
        auto one = taker(1);
        auto impatient = [&]() -> core::Task<void> {
            asio::steady_timer t(ex, 50ms);
            auto outcome = co_await (taker(2) || t.async_wait(asio::use_awaitable));
            if (outcome.index() == 1) {
                auto g = co_await lock->lock(); // still usable afterwards
                (*g)->push_back(20);
            }
        };
        auto two = impatient();
        auto three = taker(3);
        auto releaser = [&]() -> core::Task<void> {
            asio::steady_timer t(ex, 200ms);
            co_await t.async_wait(asio::use_awaitable);
            (*first)->push_back(0);
            first.reset();
        };
        auto release = releaser();
        co_await (std::move(one) && std::move(two) && std::move(three) && std::move(release));
        auto g = co_await lock->lock();
        co_return **g;
    };
    EXPECT_EQ(test_git::run_alone(scenario()), (std::vector<int>{0, 1, 3, 20}));
}

} // namespace
} // namespace zerva::proxy
