// Eviction over a cache folder laid out by hand: sizes and marker times decide what goes,
// mirrors in use stay, what is not a mirror is never counted or touched, the trash is
// cleared by a finished pass, and the loop counts, logs and sets the gauge.

#include "proxy/evict.hpp"

#include <sys/stat.h>
#include <utime.h>

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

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

void set_mtime(const fs::path& p, std::int64_t since_epoch) {
    const utimbuf t{static_cast<time_t>(since_epoch), static_cast<time_t>(since_epoch)};
    ASSERT_EQ(::utime(p.c_str(), &t), 0) << p;
}

// A mirror folder of exactly `bytes` bytes whose last use is `when` through `marker`
// (zerva-access, zerva-ready, HEAD, or "" for no marker at all).
void mirror_on_disk(const fs::path& cache, const std::string& key, std::int64_t bytes, std::int64_t when,
                    const std::string& marker = "zerva-access") {
    const fs::path folder = cache / (key + ".git");
    fs::create_directories(folder / "objects");
    testing::write_file(folder / "objects/data", std::string(static_cast<std::size_t>(bytes), 'x'));
    if (!marker.empty()) {
        testing::write_file(folder / marker, "");
        set_mtime(folder / marker, when);
    }
}

std::vector<std::string> keys_of(const EvictionResult& r) {
    std::vector<std::string> keys;
    for (const auto& [key, bytes] : r.evicted) keys.push_back(key);
    return keys;
}

using Keys = std::vector<std::string>;

TEST(Evict, TheLeastRecentlyUsedGoFirstUntilTheBudgetFits) {
    struct Case {
        std::int64_t budget;
        Keys evicted;
        std::int64_t total;
    };
    const Case cases[] = {
        {60, {"h/o/a"}, 60},
        {50, {"h/o/a", "h/o/b"}, 30},
        {100, {}, 100}, // exactly the budget
        {1, {"h/o/a", "h/o/b", "h/o/c"}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.budget);
        TempDir dir;
        mirror_on_disk(dir.path(), "h/o/c", 30, 3000);
        mirror_on_disk(dir.path(), "h/o/a", 40, 1000);
        mirror_on_disk(dir.path(), "h/o/b", 30, 2000);
        auto registry = MirrorRegistry::create(dir.path().string(), "git");
        EvictionResult r = evict_mirrors(*registry, c.budget);
        EXPECT_FALSE(r.error) << *r.error;
        EXPECT_EQ(keys_of(r), c.evicted);
        EXPECT_EQ(r.total_bytes, c.total);
        for (const auto& key : c.evicted) EXPECT_FALSE(fs::exists(dir / (key + ".git")));
        EXPECT_FALSE(fs::exists(dir / ".trash"));
    }
}

TEST(Evict, OrderFromMarkersMemoryAndTheWalk) {
    TempDir dir;
    const fs::path cache = dir.path();
    mirror_on_disk(cache, "h2/o/x", 10, 500);                // equal times: walk order (h1 before h2)
    mirror_on_disk(cache, "h1/o/y", 10, 500);
    mirror_on_disk(cache, "h1/o/none", 10, 0, "");            // no marker at all: second 0
    mirror_on_disk(cache, "h1/o/ready", 10, 100, "zerva-ready"); // falls back to zerva-ready
    mirror_on_disk(cache, "h1/o/head", 10, 200, "HEAD");     // then to HEAD
    mirror_on_disk(cache, "h1/o/used", 10, 50);              // old file, but used just now in memory
    auto registry = MirrorRegistry::create(cache.string(), "git");
    registry->locked([&](MirrorRegistry::Map& m) {
        auto used = std::make_shared<Mirror>((cache / "h1/o/used.git").string(), "git");
        used->last_use = 100000;
        m["h1/o/used"] = used;
    });
    EvictionResult r = evict_mirrors(*registry, 5);
    EXPECT_EQ(keys_of(r), (Keys{"h1/o/none", "h1/o/ready", "h1/o/head", "h1/o/y", "h2/o/x", "h1/o/used"}));
    EXPECT_EQ(r.evicted.front().second, 10);
    EXPECT_EQ(r.total_bytes, 0);
    // An evicted mirror leaves the registry.
    EXPECT_EQ(registry->locked([](MirrorRegistry::Map& m) { return m.size(); }), 0u);
}

TEST(Evict, AMirrorInUseStaysAndItsBytesCount) {
    TempDir dir;
    mirror_on_disk(dir.path(), "h/o/a", 40, 1000);
    testing::write_file(dir / "h/o/a.git/HEAD", ""); // a built mirror: opening it runs no git
    mirror_on_disk(dir.path(), "h/o/b", 30, 2000);
    mirror_on_disk(dir.path(), "h/o/c", 30, 3000);
    auto registry = MirrorRegistry::create(dir.path().string(), "git");
    {
        auto in_use = testing::run(open_mirror(registry, "h/o/a"));
        ASSERT_TRUE(in_use) << in_use.error();
        // Still the oldest, but in use.
        in_use->mirror().last_use = 0;
        set_mtime(dir / "h/o/a.git/zerva-access", 1000);
        EvictionResult r = evict_mirrors(*registry, 70);
        EXPECT_EQ(keys_of(r), (Keys{"h/o/b"}));
        EXPECT_EQ(r.total_bytes, 70);
        EXPECT_TRUE(fs::exists(dir / "h/o/a.git"));
        // Nothing else to evict: over the budget without an error.
        EvictionResult again = evict_mirrors(*registry, 30);
        EXPECT_EQ(keys_of(again), (Keys{"h/o/c"}));
        EXPECT_EQ(again.total_bytes, 40);
        EXPECT_FALSE(again.error);
    }
    EXPECT_EQ(keys_of(evict_mirrors(*registry, 30)), (Keys{"h/o/a"}));
    // The next open of an evicted key registers a new mirror and builds it again.
    auto reopened = testing::run(open_mirror(registry, "h/o/a"));
    ASSERT_TRUE(reopened) << reopened.error();
    EXPECT_TRUE(fs::exists(dir / "h/o/a.git/HEAD"));
    EXPECT_FALSE(fs::exists(dir / "h/o/a.git/objects/data"));
}

TEST(Evict, WhatIsNoMirrorIsNeitherCountedNorTouched) {
    TempDir dir;
    const fs::path cache = dir.path();
    mirror_on_disk(cache, "h/o/a", 40, 1000);
    testing::write_file(cache / "file-at-root", std::string(1000, 'x'));
    testing::write_file(cache / "h/file-in-host", std::string(1000, 'x'));
    testing::write_file(cache / "h/o/file.git", std::string(1000, 'x'));
    mirror_on_disk(cache, ".hidden/o/a", 1000, 1);
    mirror_on_disk(cache, "h/.hidden/a", 1000, 1);
    testing::write_file(cache / "h/o/.init-123/HEAD", std::string(1000, 'x')); // a build folder
    fs::create_directories(cache / "elsewhere/real.git");
    testing::write_file(cache / "elsewhere/real.git/big", std::string(1000, 'x'));
    fs::create_directory_symlink(cache / "elsewhere/real.git", cache / "h/o/link.git");
    // A leftover trash folder is not counted and stays after a pass under the budget.
    mirror_on_disk(cache, ".trash/evict-9/repo", 1000, 1);

    auto registry = MirrorRegistry::create(cache.string(), "git");
    EvictionResult under = evict_mirrors(*registry, 40);
    EXPECT_EQ(under.total_bytes, 40);
    EXPECT_TRUE(under.evicted.empty());
    EXPECT_TRUE(fs::exists(cache / ".trash/evict-9"));
    EXPECT_EQ(mirror_disk_usage((cache / "h/o/a.git").string()), 40);

    EvictionResult over = evict_mirrors(*registry, 10);
    EXPECT_EQ(keys_of(over), (Keys{"h/o/a"}));
    EXPECT_FALSE(fs::exists(cache / ".trash"));
    for (const char* kept : {"file-at-root", "h/file-in-host", "h/o/file.git", ".hidden/o/a.git", "h/.hidden/a.git",
                             "h/o/.init-123/HEAD", "elsewhere/real.git/big", "h/o/link.git"})
        EXPECT_TRUE(fs::exists(cache / kept)) << kept;

    // A missing cache folder counts as empty.
    EvictionResult none = evict_mirrors(*MirrorRegistry::create((dir / "missing").string(), "git"), 10);
    EXPECT_EQ(none.total_bytes, 0);
    EXPECT_FALSE(none.error);
}

TEST(Evict, DiskUsageCountsEntriesWithoutFollowingLinks) {
    TempDir dir;
    const fs::path m = dir / "m.git";
    fs::create_directories(m / "a/b");
    testing::write_file(m / "a/b/f", std::string(7, 'x'));
    testing::write_file(m / "g", std::string(5, 'x'));
    testing::write_file(dir / "outside", std::string(1000, 'x'));
    fs::create_symlink(dir / "outside", m / "link");
    fs::create_directory_symlink(dir.path(), m / "dirlink");
    const auto link_size = static_cast<std::int64_t>((dir / "outside").string().size() + dir.path().string().size());
    EXPECT_EQ(mirror_disk_usage(m.string()), 12 + link_size);
    EXPECT_EQ(mirror_disk_usage((dir / "nothing").string()), 0);
    const auto listed = read_dir_sorted(m.string());
    EXPECT_EQ(listed, (std::vector<std::pair<std::string, bool>>{{"a", true}, {"dirlink", false}, {"g", false},
                                                                 {"link", false}}));
}

TEST(Evict, ThePassCountsLogsAndSetsTheGauge) {
    TempDir dir;
    const fs::path cache = dir / "cache";
    mirror_on_disk(cache, "h/o/a", 40, 1000);
    mirror_on_disk(cache, "h/o/b", 30, 2000);
    testing::CapturedLog log;
    auto make_state = [&](std::int64_t budget) {
        ProxyConfig config;
        config.cache_dir = cache.string();
        config.max_cache_bytes = budget;
        config.logger = log.logger();
        return std::move(*ProxyState::create(std::move(config)));
    };
    auto run_for = [](std::shared_ptr<ProxyState> state, std::chrono::milliseconds every,
                      std::chrono::milliseconds lasting) -> core::Task<bool> {
        asio::steady_timer stop(co_await asio::this_coro::executor, lasting);
        auto outcome = co_await (run_eviction_loop(state, every) || stop.async_wait(asio::use_awaitable));
        co_return outcome.index() == 0;
    };

    // No budget: the loop ends at once and the gauge stays 0.
    auto unlimited = make_state(0);
    EXPECT_TRUE(test_git::run_alone(run_for(unlimited, 10ms, 1000ms)));
    EXPECT_EQ(unlimited->metrics.cache_bytes.value(), 0u);

    // A pass at start-up, then every tick.
    auto state = make_state(50);
    EXPECT_FALSE(test_git::run_alone(run_for(state, 200ms, 100ms)));
    EXPECT_EQ(state->metrics.evictions.value(), 1u);
    EXPECT_EQ(state->metrics.cache_bytes.value(), 30u);
    EXPECT_NE(log.text().find(R"("level":"INFO","msg":"evicted mirror","repo":"h/o/a","bytes":40)"),
              std::string::npos)
        << log.text();
    mirror_on_disk(cache, "h/o/c", 30, 500);
    EXPECT_FALSE(test_git::run_alone(run_for(state, 100ms, 250ms)));
    EXPECT_EQ(state->metrics.evictions.value(), 2u);
    EXPECT_EQ(state->metrics.cache_bytes.value(), 30u);

    // A trash folder that cannot be made: nothing evicted, the gauge still set, a warning.
    mirror_on_disk(cache, "h/o/d", 30, 4000);
    testing::write_file(cache / ".trash", "in the way");
    log.clear();
    testing::run(run_eviction_pass(state));
    EXPECT_EQ(state->metrics.evictions.value(), 2u);
    EXPECT_EQ(state->metrics.cache_bytes.value(), 60u);
    EXPECT_NE(log.text().find(R"("level":"WARN","msg":"eviction failed","err":"mkdir )" + (cache / ".trash").string() +
                              R"(: not a directory")"),
              std::string::npos)
        << log.text();
}

} // namespace
} // namespace zerva::proxy
