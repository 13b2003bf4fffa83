#include "proxy/mirror_sync.hpp"

#include <chrono>

#include "core/jsontext.hpp"
#include "core/pathops.hpp"
#include "core/timetext.hpp"

namespace zerva::proxy {

namespace {

using Clock = std::chrono::steady_clock;

std::int64_t unix_nanos_now() {
    const auto ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    return ns < 0 ? 0 : ns;
}

// Points HEAD at the branch that the upstream's HEAD names. Any failure leaves HEAD as
// it was: an upstream without a default branch (an empty one) is no error.
core::Task<void> follow_default_branch(const Mirror& mirror, const std::string& url, const EnvPairs& env) {
    std::vector<std::string> args{"-c", "credential.helper=", "ls-remote", "--symref", url, "HEAD"};
    MirrorGitOutput listed = co_await run_mirror_git(mirror.git, std::move(args), env);
    if (listed.failure) co_return;
    for (const std::string& line : split_output_lines(core::lossy_utf8(listed.output))) {
        const std::vector<std::string> words = split_words(line);
        if (words.size() != 3 || words[0] != "ref:" || words[2] != "HEAD" || !words[1].starts_with("refs/heads/"))
            continue;
        std::vector<std::string> point{"--git-dir", mirror.folder, "symbolic-ref", "HEAD", words[1]};
        MirrorGitOutput pointed = co_await run_mirror_git(mirror.git, std::move(point));
        (void)pointed;
    }
}

// The first success's time, to the second; an existing marker is never rewritten.
core::Expected<void, std::string> write_ready_marker(const Mirror& mirror) {
    if (mirror_is_ready(mirror)) return {};
    std::string stamp;
    core::append_date_time(stamp, core::DateTime::now_utc());
    core::append_zone_offset(stamp, 0);
    stamp.push_back('\n');
    const std::string marker = mirror.folder + "/zerva-ready";
    if (auto written = core::write_file(marker, stamp, 0666); !written)
        return std::unexpected(open_path_error(marker, written.error().err).text());
    return {};
}

// The sync itself, under the mirror's lock.
core::Task<core::Expected<void, std::string>> fetch_locked(Mirror& mirror, const std::string& url,
                                                           const std::string& authorization,
                                                           Clock::time_point waiting_since) {
    auto times = co_await mirror.lock.lock();
    if (times->last_sync && *times->last_sync > waiting_since) co_return core::Expected<void, std::string>{};

    const Clock::time_point sync_start = Clock::now();
    const std::int64_t wall_start = unix_nanos_now();
    const EnvPairs env = auth_config_env(authorization);
    std::vector<std::string> args{"--git-dir", mirror.folder, "-c", "credential.helper=", "fetch", "--quiet",
                                  "--prune", "--no-write-fetch-head", url, "+refs/heads/*:refs/heads/*",
                                  "+refs/tags/*:refs/tags/*"};
    MirrorGitOutput fetched = co_await run_mirror_git(mirror.git, std::move(args), env);
    if (fetched.failure)
        co_return std::unexpected("git fetch: " + *fetched.failure + ": " + redact_authorization(fetched.output));
    co_await follow_default_branch(mirror, url, env);
    if (auto marked = write_ready_marker(mirror); !marked) co_return std::unexpected(std::move(marked.error()));
    times->last_sync = sync_start;
    mirror.synced_at.store(wall_start);
    co_return core::Expected<void, std::string>{};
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
    for (char& c : folded)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    const std::size_t at = folded.find("authorization:");
    if (at == std::string::npos) return text;
    text.resize(at);
    text += "Authorization: [redacted]";
    return text;
}

core::Task<core::Expected<void, std::string>> sync_mirror_from_upstream(ProxyState& state, Mirror& mirror,
                                                                        const RepoPath& repo,
                                                                        std::string authorization) {
    auto permit = co_await state.sync_slots.acquire();
    if (!permit) co_return std::unexpected(permit.error().text());
    state.metrics.syncs.raise();
    const Clock::time_point start = Clock::now();
    const std::string url = upstream_repo_url(state, repo);
    auto synced = co_await fetch_locked(mirror, url, authorization, Clock::now());
    if (!synced) {
        state.metrics.sync_failures.raise();
        co_return synced;
    }
    state.logger->debug("synced", {{"repo", repo.key}, {"took", Clock::now() - start}});
    co_return synced;
}

} // namespace zerva::proxy
