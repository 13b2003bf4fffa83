/*
 * Compacts changed mirrors at a fixed beat. The loop copies the registry's entries, then hands the
 * mirrors one at a time to the maintenance run, which takes the mirror's lock, compares its times
 * and runs the git steps. The new end time is written under that same lock and only once the steps
 * succeed, so a failed mirror is still due at the next sweep.
 */
#include "proxy/maintain.hpp"

#include <boost/asio/this_coro.hpp>

#include "core/clock.hpp"
#include "core/git_steps.hpp"
#include "core/jsontext.hpp"
#include "proxy/exec.hpp"

namespace zerva::proxy {

namespace asio = boost::asio;

bool mirror_changed(const MirrorTimes& times) {
    // With no sync noted there is nothing new to compact, even in a mirror never maintained.
    if (!times.last_sync) return false;
    return !times.last_maintained || *times.last_sync > *times.last_maintained;
}

core::Task<core::Expected<void, std::string>> maintain_mirror(std::shared_ptr<Mirror> mirror, std::shared_ptr<core::Clock> clock) {
    auto locked = co_await mirror->lock->lock();
    if (!locked) co_return std::unexpected(locked.error().text());
    MirrorLock::Guard times = std::move(*locked);
    if (!mirror_changed(*times)) co_return core::Expected<void, std::string>{};
    const core::GitStep steps[] = {
        {"repack", {"--git-dir", mirror->folder, "repack", "-a", "-d", "-b", "--quiet"}},
        {"commit-graph", {"--git-dir", mirror->folder, "commit-graph", "write", "--reachable", "--changed-paths"}},
        {"pack-refs", {"--git-dir", mirror->folder, "pack-refs", "--all"}},
    };
    // Kept as a named local because the tasks it makes read `git` through this closure, which must
    // outlive them.
    auto run = [&git = mirror->git](const core::GitStep& step) -> core::Task<core::GitStepRun> {
        MirrorGitOutput ran = co_await run_mirror_git(git, step.args);
        co_return core::GitStepRun{std::move(ran.failure), core::lossy_utf8(ran.output)};
    };
    CO_TRYV(co_await core::run_git_steps(steps, run));
    times->last_maintained = clock->now();
    co_return core::Expected<void, std::string>{};
}

std::vector<std::pair<std::string, std::shared_ptr<Mirror>>> snapshot_mirrors(MirrorRegistry& registry) {
    return registry.locked([](MirrorRegistry::Map& map) {
        // A copy, since maintenance waits and the registry's mutex must not be held meanwhile.
        std::vector<std::pair<std::string, std::shared_ptr<Mirror>>> all(map.begin(), map.end());
        return all;
    });
}

core::Task<void> run_maintenance_loop(std::shared_ptr<ProxyState> state, std::chrono::nanoseconds every) {
    if (every <= std::chrono::nanoseconds::zero()) co_return;
    const auto step = std::chrono::duration_cast<core::Clock::Duration>(every);
    core::Timer ticker(co_await asio::this_coro::executor, state->clock);
    auto next = core::saturating_add(state->clock->now(), step);
    for (;;) {
        ticker.expires_at(next);
        if (!co_await ticker.wait()) co_return; // abandoned
        // Counted from the previous due time, not from now: at a 60 s interval, a sweep due at 60
        // that ends at 200 is followed directly by those due at 120 and 180.
        next = core::saturating_add(next, step);
        for (auto& [key, mirror] : snapshot_mirrors(*state->mirrors)) {
            const auto start = state->clock->now();
            auto done = co_await maintain_mirror(mirror, state->clock);
            if (done) state->logger->debug("maintained", {{"repo", key}, {"took", state->clock->now() - start}});
            else state->logger->warn("maintenance failed", {{"repo", key}, {"err", done.error()}});
        }
    }
}

} // namespace zerva::proxy
