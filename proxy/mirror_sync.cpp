/*
 * Brings mirrors up to date by running git against the upstream, and supplies the environment,
 * time limits and error cleaning that other upstream runs use too. Both sync entry points first
 * gather a sync slot and the mirror's lock, then pass them to one common path that fetches, sets
 * HEAD, writes the marker and records the time, in that order. They differ in how long they wait
 * for the slot and the lock; the fetch has its own limit. The recorded time lets a queued sync see
 * that a later-started one has already done its work.
 */
#include "proxy/mirror_sync.hpp"

#include <algorithm>
#include <chrono>

#include "core/clock.hpp"
#include "core/jsontext.hpp"
#include "core/pathops.hpp"
#include "core/timetext.hpp"
#include "proxy/warmup.hpp"

namespace zerva::proxy {

namespace {

// Points HEAD at the branch that the upstream's HEAD names. Any failure leaves HEAD as
// it was: an upstream without a default branch (an empty one) is no error.
core::Task<void> follow_default_branch(const Mirror& mirror, const std::string& url, const UpstreamRun& run) {
    std::vector<std::string> args{"-c", "credential.helper=", "ls-remote", "--symref", url, "HEAD"};
    MirrorGitOutput listed = co_await run_mirror_git(mirror.git, std::move(args), run.env, run.limit);
    if (listed.failure) co_return;
    for (const std::string& line : split_output_lines(core::lossy_utf8(listed.output))) {
        const std::vector<std::string> words = split_words(line);
        // A line such as "ref: refs/heads/main HEAD" gives three words and points HEAD at
        // refs/heads/main. The line that carries HEAD's object id has two words and is passed
        // over.
        if (words.size() != 3 || words[0] != "ref:" || words[2] != "HEAD" || !words[1].starts_with("refs/heads/"))
            continue;
        std::vector<std::string> point{"--git-dir", mirror.folder, "symbolic-ref", "HEAD", words[1]};
        MirrorGitOutput pointed = co_await run_mirror_git(mirror.git, std::move(point));
        (void)pointed;
    }
}

// The first success's time, to the second; an existing marker is never rewritten.
core::Expected<void, std::string> write_ready_marker(const Mirror& mirror, const core::Clock& clock) {
    if (mirror_is_ready(mirror)) return {};
    std::string stamp;
    core::append_date_time(stamp, core::DateTime::from_sys(clock.wall_now()));
    core::append_zone_offset(stamp, 0);
    stamp.push_back('\n');
    const std::string marker = mirror.folder + "/zerva-ready";
    if (auto written = core::write_file(marker, stamp, 0666); !written)
        return std::unexpected(open_path_error(marker, written.error().err).text());
    return {};
}

// A sync slot, then the mirror's lock: what a sync holds while it runs.
struct SyncHold {
    // Members are destroyed in reverse order, so the mirror's lock is released before the slot,
    // the reverse of how they were taken.
    Semaphore::Permit permit;
    core::Clock::TimePoint waiting_since; // when the wait for the lock began
    MirrorLock::Guard times;
};

core::Task<core::Expected<SyncHold, std::string>> take_sync_hold(ProxyState& state, Mirror& mirror) {
    auto permit = co_await state.sync_slots.acquire();
    if (!permit) co_return std::unexpected(permit.error().text());
    // Counted once a slot is held, so a sync that later finds its work already done is included.
    state.metrics.syncs.raise();
    // Read before the wait for the lock, since fetch_locked compares it with the start of the last
    // successful sync.
    const core::Clock::TimePoint waiting_since = state.clock->now();
    auto times = co_await mirror.lock->lock();
    if (!times) co_return std::unexpected(times.error().text());
    co_return SyncHold{std::move(*permit), waiting_since, std::move(*times)};
}

// The sync itself, under the mirror's lock.
core::Task<core::Expected<void, std::string>> fetch_locked(ProxyState& state, Mirror& mirror, const std::string& url,
                                                           const std::string& authorization, SyncHold& hold) {
    auto& times = hold.times;
    // If this wait began at 10 and another sync that started at 12 succeeded, last_sync is 12 and
    // there is nothing left to do. If the other started at 8, the upstream may have changed
    // between 8 and 10, so this one fetches again.
    if (times->last_sync && *times->last_sync > hold.waiting_since) co_return core::Expected<void, std::string>{};

    // The start is recorded rather than the end, because a push that reaches the upstream during
    // the fetch may not be part of it.
    const core::Clock::TimePoint sync_start = state.clock->now();
    const std::int64_t wall_start = std::max<std::int64_t>(core::unix_nanos(*state.clock), 0); // 0 before 1970
    const UpstreamRun run = upstream_run(state, authorization);
    // Pruning covers just the destinations of the refspecs given here, refs/heads/ and refs/tags/,
    // so the refs under refs/zerva/keep/ survive a sync.
    std::vector<std::string> args{"--git-dir", mirror.folder, "-c", "credential.helper=", "fetch", "--quiet",
                                  "--prune", "--no-write-fetch-head", url, "+refs/heads/*:refs/heads/*",
                                  "+refs/tags/*:refs/tags/*"};
    MirrorGitOutput fetched = co_await run_mirror_git(mirror.git, std::move(args), run.env, run.limit);
    if (fetched.failure)
        co_return std::unexpected("git fetch: " + *fetched.failure + ": " + redact_authorization(fetched.output));
    // Runs after the fetch, so that the branch HEAD is pointed at has had its chance to arrive.
    co_await follow_default_branch(mirror, url, run);
    if (auto marked = write_ready_marker(mirror, *state.clock); !marked) co_return std::unexpected(std::move(marked.error()));
    // Set after every step that can fail: a failed sync leaves both times as they were, and the
    // next waiter does not skip its own fetch.
    times->last_sync = sync_start;
    mirror.synced_at.store(wall_start);
    co_return core::Expected<void, std::string>{};
}

core::Task<core::Expected<void, std::string>> sync_held(ProxyState& state, Mirror& mirror, const RepoPath& repo,
                                                        const std::string& authorization, SyncHold hold,
                                                        core::Clock::TimePoint start) {
    // `hold` was passed by value, so this coroutine owns the slot and the lock until it is done. A
    // failure to obtain them ends in the callers and is not counted in sync_failures.
    auto synced = co_await fetch_locked(state, mirror, upstream_repo_url(state, repo), authorization, hold);
    if (!synced) {
        state.metrics.sync_failures.raise();
        co_return synced;
    }
    // `start` was read before the wait for a slot, so "took" includes the waiting. A sync that was
    // skipped as already done is logged here too.
    state.logger->debug("synced", {{"repo", repo.key}, {"took", state.clock->now() - start}});
    co_return synced;
}

// `op` within the client's wait, or kMirrorBusyText. A mirror that is not ready has
// nothing to serve as it stands: its client waits for as long as the build or the first
// sync takes.
template <class T>
core::Task<core::Expected<T, std::string>> within_client_wait(const ProxyState& state, const Mirror& mirror,
                                                              core::Task<core::Expected<T, std::string>> op) {
    // Readiness is looked at once, before the wait: a mirror that becomes ready meanwhile does not
    // bring the limit back.
    if (!mirror_is_ready(mirror)) co_return co_await std::move(op);
    auto got = co_await before_deadline<T>(state.clock, deadline_after(state.clock->now(), state.config.sync_wait),
                                           std::move(op));
    // Only the deadline's own text is turned into kMirrorBusyText; other errors of `op` pass
    // through unchanged.
    if (!got && got.error() == core::kDeadlineText) co_return std::unexpected(std::string(kMirrorBusyText));
    co_return std::move(got);
}

core::Task<core::Expected<MirrorLock::Guard, std::string>> lock_mirror(Mirror& mirror) {
    auto times = co_await mirror.lock->lock();
    // Turns the lock's error into text, so that the result has the type within_client_wait takes.
    if (!times) co_return std::unexpected(times.error().text());
    co_return std::move(*times);
}

} // namespace

EnvPairs auth_config_env(std::string_view authorization) {
    if (authorization.empty()) return {};
    return {{"GIT_CONFIG_COUNT", "1"},
            {"GIT_CONFIG_KEY_0", "http.extraHeader"},
            {"GIT_CONFIG_VALUE_0", "Authorization: " + std::string(authorization)}};
}

std::string redact_authorization(std::string_view output) {
    std::string text = output_text(output);
    // A URL's user part may carry a token or a user and password: keep the host, which
    // says where the failure was, and drop the credential.
    for (std::size_t from = text.find("://"); from != std::string::npos; from = text.find("://", from)) {
        const std::size_t start = from + 3;
        const std::size_t end = std::min(text.find_first_of("/?#'\"<> \t\r\n", start), text.size());
        // The last '@' before `end` counts, so a password that contains one is hidden whole. With
        // an empty host part the search begins at `start`, as `end - 1` would lie before it.
        const std::size_t at = text.rfind('@', end == start ? start : end - 1);
        if (at == std::string::npos || at < start || at >= end) {
            from = end;
            continue;
        }
        constexpr std::string_view kHidden = "[redacted]";
        text.replace(start, at - start, kHidden);
        from = start + kHidden.size() + 1;
    }
    // Header names have no letter case: git may echo the header in any spelling.
    std::string folded = text;
    // Folded after the URL replacements, which change the length, and one byte for one byte, so a
    // position found in `folded` is valid in `text`.
    for (char& c : folded)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    const std::size_t at = folded.find("authorization:");
    if (at == std::string::npos) return text;
    text.resize(at);
    text += "Authorization: [redacted]";
    return text;
}

UpstreamRun upstream_run(const ProxyState& state, std::string_view authorization) {
    UpstreamRun run{auth_config_env(authorization), RunLimit{state.config.sync_timeout, state.clock}};
    // Git takes whole seconds: 1500 ms is rounded up to 2, and anything below one second becomes
    // 1, because 0 would switch the low-speed check off.
    const auto stall = std::chrono::ceil<std::chrono::seconds>(state.config.sync_stall).count();
    run.env.emplace_back("GIT_HTTP_LOW_SPEED_LIMIT", "1");
    run.env.emplace_back("GIT_HTTP_LOW_SPEED_TIME", std::to_string(stall < 1 ? 1 : stall));
    return run;
}

core::Task<core::Expected<void, std::string>> sync_mirror_from_upstream(ProxyState& state, Mirror& mirror,
                                                                        const RepoPath& repo,
                                                                        std::string authorization) {
    const core::Clock::TimePoint start = state.clock->now();
    CO_TRY(SyncHold hold, co_await take_sync_hold(state, mirror));
    // Awaited here rather than handed on, because sync_held keeps a reference to this frame's
    // `authorization`.
    co_return co_await sync_held(state, mirror, repo, authorization, std::move(hold), start);
}

core::Task<core::Expected<void, std::string>> sync_mirror_for_client(ProxyState& state, Mirror& mirror,
                                                                     const RepoPath& repo, std::string authorization) {
    const core::Clock::TimePoint start = state.clock->now();
    // Only the wait for the slot and the lock is bounded by the client's patience. Once they are
    // held, the fetch runs on under `sync_timeout`.
    CO_TRY(SyncHold hold, co_await within_client_wait<SyncHold>(state, mirror, take_sync_hold(state, mirror)));
    co_return co_await sync_held(state, mirror, repo, authorization, std::move(hold), start);
}

core::Task<core::Expected<MirrorLock::Guard, std::string>> lock_mirror_for_client(ProxyState& state, Mirror& mirror) {
    co_return co_await within_client_wait<MirrorLock::Guard>(state, mirror, lock_mirror(mirror));
}

} // namespace zerva::proxy
