/*
 * Builds and maintains mirrors in detached background tasks. A warm-up passes spawn_warm, which
 * claims the repository's key in the state's `warming` set, then runs warm_mirror: open, sync,
 * maintain, in that order, under one deadline. The guard that travels with the task gives the key
 * back when the task ends. run_maintain_task takes the shorter road of opening and maintaining,
 * and doesn't touch `warming`. Failures end in the log, since no caller gets a result.
 */
#include "proxy/warmup.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "proxy/maintain.hpp"
#include "proxy/mirror_sync.hpp"

namespace zerva::proxy {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

// Takes the repository out of the running warm-ups when the warm-up ends, however it
// ends (finished, failed, or dropped with its runtime).
class WarmGuard {
public:
    WarmGuard(std::shared_ptr<ProxyState> state, std::string key) : state_(std::move(state)), key_(std::move(key)) {}
    // A moved-from shared_ptr is null, so of all the guards a claim passes through, just the last
    // holder erases the key.
    WarmGuard(WarmGuard&& other) noexcept = default;
    WarmGuard& operator=(WarmGuard&&) = delete;
    ~WarmGuard() {
        if (state_) state_->warming.erase(key_);
    }

private:
    std::shared_ptr<ProxyState> state_;
    std::string key_;
};

// The guard sits in the coroutine's frame, so the key stays claimed until that frame is destroyed.
// It holds its own share of the state, which is why `state` can be moved on.
core::Task<void> warm_guarded(WarmGuard guard, std::shared_ptr<ProxyState> state, RepoPath repo,
                              std::string authorization) {
    co_await warm_mirror(std::move(state), std::move(repo), std::move(authorization));
    (void)guard;
}

} // namespace

Deadline deadline_after(Clock::time_point start, std::chrono::nanoseconds limit) {
    // Compares with the room left instead of adding first, since the sum could overflow. With a
    // nanosecond clock at 10 s, a limit of nanoseconds::max() exceeds the room by 10 s and gives
    // no deadline.
    if (limit > Clock::time_point::max() - start) return std::nullopt;
    return start + std::chrono::duration_cast<Clock::duration>(limit);
}

core::Task<core::Expected<MirrorUse, std::string>> open_mirror_with_deadline(std::shared_ptr<core::Clock> clock,
                                                                             Deadline deadline,
                                                                             std::shared_ptr<MirrorRegistry> registry,
                                                                             std::string key) {
    co_return co_await before_deadline<MirrorUse>(std::move(clock), deadline,
                                                  open_mirror(std::move(registry), std::move(key)));
}

core::Task<core::Expected<void, std::string>> maintain_mirror_with_deadline(std::shared_ptr<core::Clock> clock,
                                                                            Deadline deadline,
                                                                            std::shared_ptr<Mirror> mirror) {
    // A statement of its own: inside the call below, `clock` might be moved from before it was
    // copied here.
    auto maintained = maintain_mirror(std::move(mirror), clock);
    co_return co_await before_deadline<void>(std::move(clock), deadline, std::move(maintained));
}

void spawn_warm(const asio::any_io_executor& ex, std::shared_ptr<ProxyState> state, RepoPath repo,
                std::string authorization) {
    // The claim comes before the guard. A guard made for a refused call would erase the running
    // warm-up's key.
    if (!state->warming.try_insert(repo.key)) return;
    WarmGuard guard(state, repo.key);
    asio::co_spawn(ex, warm_guarded(std::move(guard), std::move(state), std::move(repo), std::move(authorization)),
                   asio::detached);
}

core::Task<void> warm_mirror(std::shared_ptr<ProxyState> state, RepoPath repo, std::string authorization) {
    const auto& clock = state->clock;
    const Clock::time_point start = clock->now();
    // The three steps share this deadline: if opening takes 4 of 10 minutes, sync and maintenance
    // have 6 between them.
    const Deadline deadline = deadline_after(start, state->config.warm_timeout);
    // With its end (a "mirror ready" line, or a failed step's), this shows whether one runs.
    state->logger->debug("warming", {{"repo", repo.key}});
    auto opened = co_await open_mirror_with_deadline(clock, deadline, state->mirrors, repo.key);
    if (!opened) {
        state->logger->error("warm: open mirror", {{"repo", repo.key}, {"err", opened.error()}});
        co_return;
    }
    MirrorUse use = std::move(*opened);
    auto synced = co_await before_deadline<void>(
        clock, deadline, sync_mirror_from_upstream(*state, use.mirror(), repo, std::move(authorization)));
    if (!synced) {
        state->logger->error("warm: sync", {{"repo", repo.key}, {"err", synced.error()}});
        co_return;
    }
    auto maintained = co_await maintain_mirror_with_deadline(clock, deadline, use.shared());
    // The sync has already succeeded, so failed maintenance is a warning and the warm-up still
    // counts.
    if (!maintained) state->logger->warn("warm: maintain", {{"repo", repo.key}, {"err", maintained.error()}});
    state->metrics.warms.raise();
    const auto took = std::chrono::round<std::chrono::milliseconds>(clock->now() - start);
    state->logger->info("mirror ready", {{"repo", repo.key}, {"took", took}});
}

core::Task<void> run_maintain_task(std::shared_ptr<ProxyState> state, std::string key) {
    const Deadline deadline = deadline_after(state->clock->now(), state->config.warm_timeout);
    auto opened = co_await open_mirror_with_deadline(state->clock, deadline, state->mirrors, key);
    if (!opened) co_return;
    MirrorUse use = std::move(*opened);
    auto maintained = co_await maintain_mirror_with_deadline(state->clock, deadline, use.shared());
    if (!maintained) state->logger->warn("maintain failed", {{"repo", key}, {"err", maintained.error()}});
}

} // namespace zerva::proxy
