/*
 * Measures the mirrors in the cache folder and, when their sum is over the budget, renames idle
 * ones into a trash folder, longest unused first, then deletes that folder. Scanning and sizing
 * run without the registry mutex; it is taken once to merge in the last uses known in memory and
 * again for each mirror tried, so requests wait for a rename and not for a disk walk. The blocking
 * pass returns a plain result, which a coroutine turns into metrics and log lines, and a loop
 * repeats that on a fixed schedule.
 */
#include "proxy/evict.hpp"

#include <sys/stat.h>

#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <filesystem>

#include "core/blocking.hpp"
#include "core/clock.hpp"
#include "core/pathops.hpp"

namespace zerva::proxy {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// The folders a walk level yields: folders only, and above the mirrors none whose name
// begins with a dot (.trash).
std::vector<std::string> folders_in(const std::string& dir, bool skip_dot) {
    std::vector<std::string> names;
    for (auto& [name, is_dir] : read_dir_sorted(dir))
        if (is_dir && !(skip_dot && name.starts_with('.'))) names.push_back(std::move(name));
    return names;
}

// The time of the first marker that can be read: zerva-access, zerva-ready, then HEAD.
std::int64_t marker_last_use(const std::string& folder) {
    // The first marker found decides, even if a later one is newer. A time before 1970 counts as
    // 0, and so does a folder without markers, which then sorts among the oldest.
    for (const char* marker : {"/zerva-access", "/zerva-ready", "/HEAD"}) {
        struct stat st {};
        if (::stat((folder + marker).c_str(), &st) == 0) return st.st_mtim.tv_sec < 0 ? 0 : st.st_mtim.tv_sec;
    }
    return 0;
}

std::vector<EvictionCandidate> find_candidates(const std::string& cache) {
    std::vector<EvictionCandidate> found;
    for (const std::string& host : folders_in(cache, true)) {
        const std::string host_dir = core::join_path(cache, host);
        for (const std::string& owner : folders_in(host_dir, true)) {
            const std::string owner_dir = core::join_path(host_dir, owner);
            for (const std::string& name : folders_in(owner_dir, false)) {
                // The dot rule is off at this level because a repository name may itself begin
                // with a dot: github.com/acme/.github.git gives the key github.com/acme/.github.
                // The key has to be spelled as in the registry map, where it is looked up later.
                if (!name.ends_with(".git")) continue;
                EvictionCandidate c;
                c.key = host + "/" + owner + "/" + name.substr(0, name.size() - 4);
                c.folder = core::join_path(owner_dir, name);
                c.bytes = mirror_disk_usage(c.folder);
                c.last_use = marker_last_use(c.folder);
                found.push_back(std::move(c));
            }
        }
    }
    return found;
}

// Moves one idle mirror into a fresh folder of the trash and forgets it, all under the
// registry mutex: a request either holds the mirror already, and it stays, or finds it
// gone and builds a new one. Gives false (and nothing changed) for a mirror in use.
core::Expected<bool, std::string> move_to_trash(MirrorRegistry& registry, const EvictionCandidate& c,
                                                const std::string& trash) {
    return registry.locked([&](MirrorRegistry::Map& map) -> core::Expected<bool, std::string> {
        auto it = map.find(c.key);
        // A key missing from the map has no user in this process, so its folder may go as well.
        if (it != map.end() && it->second->in_use >= 1) return false;
        // A new slot per mirror lets the fixed name repo.git be used without two evictions
        // colliding.
        auto slot = make_temp_dir(trash, "evict-");
        if (!slot) return std::unexpected(std::move(slot.error()));
        if (auto moved = core::rename_path(c.folder, *slot + "/repo.git"); !moved)
            return std::unexpected(moved.error().text());
        // The entry is erased after the rename has succeeded; a failed rename leaves both folder
        // and entry as they were.
        if (it != map.end()) map.erase(it);
        return true;
    });
}

} // namespace

std::vector<std::pair<std::string, bool>> read_dir_sorted(const std::string& dir) {
    std::vector<std::pair<std::string, bool>> entries;
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return entries;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        std::error_code type_ec;
        // The entry itself is asked, not its target, so a link to a folder is reported as no
        // folder and the walk does not leave the cache through it.
        const fs::file_status own = it->symlink_status(type_ec);
        entries.emplace_back(it->path().filename().string(), !type_ec && own.type() == fs::file_type::directory);
    }
    std::sort(entries.begin(), entries.end());
    return entries;
}

std::int64_t mirror_disk_usage(const std::string& folder) {
    std::int64_t total = 0;
    // Folders wait on an explicit stack, so depth costs heap and not call stack. Folders add
    // nothing themselves: files of 100 and 50 bytes at different depths give 150. Entries that
    // vanish during the walk are skipped.
    std::vector<fs::path> stack{folder};
    while (!stack.empty()) {
        const fs::path dir = std::move(stack.back());
        stack.pop_back();
        std::error_code ec;
        fs::directory_iterator it(dir, ec);
        if (ec) continue;
        for (; it != fs::directory_iterator(); it.increment(ec)) {
            if (ec) break;
            std::error_code type_ec;
            const fs::file_status own = it->symlink_status(type_ec);
            if (type_ec || own.type() == fs::file_type::none || own.type() == fs::file_type::unknown) continue;
            if (own.type() == fs::file_type::directory) {
                stack.push_back(it->path());
                continue;
            }
            struct stat st {};
            if (::lstat(it->path().c_str(), &st) == 0) total += st.st_size;
        }
    }
    return total;
}

EvictionResult evict_mirrors(MirrorRegistry& registry, std::int64_t budget) {
    EvictionResult result;
    std::vector<EvictionCandidate> candidates = find_candidates(registry.cache_dir());
    for (const auto& c : candidates) result.total_bytes += c.bytes;
    if (result.total_bytes <= budget) return result;

    registry.locked([&](MirrorRegistry::Map& map) {
        // The registry may know of a later use than the markers on disk show; the later of the two
        // counts.
        for (auto& c : candidates)
            if (auto it = map.find(c.key); it != map.end()) c.last_use = std::max(c.last_use, it->second->last_use.load());
    });
    // Mirrors with equal last use keep the order of the walk: by host, then owner, then name.
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const EvictionCandidate& a, const EvictionCandidate& b) { return a.last_use < b.last_use; });

    // The leading dot keeps the trash out of find_candidates, so its content is neither measured
    // nor evicted again.
    const std::string trash = core::join_path(registry.cache_dir(), ".trash");
    if (auto made = core::mkdir_all(trash, 0777); !made) {
        result.error = path_op_error("mkdir", trash, made.error().err);
        return result;
    }
    for (const auto& c : candidates) {
        // With a budget of 100 and mirrors of 60, 50 and 30 bytes from oldest to newest, the total
        // is 140; moving the first leaves 80 and the loop stops.
        if (result.total_bytes <= budget) break;
        auto moved = move_to_trash(registry, c, trash);
        if (!moved) {
            result.error = std::move(moved.error());
            return result;
        }
        // A mirror in use keeps its bytes in the total and the next candidate is tried, so a pass
        // can end above the budget.
        if (!*moved) continue;
        result.evicted.emplace_back(c.key, c.bytes);
        result.total_bytes -= c.bytes;
    }
    // The slow deletion runs after the mutex is released; the renames have already taken the
    // mirrors out of reach of new requests.
    std::error_code ignored;
    fs::remove_all(trash, ignored);
    return result;
}

core::Task<void> run_eviction_pass(std::shared_ptr<ProxyState> state) {
    const std::int64_t budget = state->config.max_cache_bytes;
    auto registry = state->mirrors;
    // A pass that failed outright (it threw) counts and logs nothing.
    auto pass = [registry, budget]() -> std::optional<EvictionResult> {
        try {
            return evict_mirrors(*registry, budget);
        } catch (...) {
            return std::nullopt;
        }
    };
    std::optional<EvictionResult> done = co_await core::run_blocking(std::move(pass));
    if (!done) co_return;
    EvictionResult& result = *done;
    // Mirrors moved before an error are still counted and logged here.
    for (const auto& [key, bytes] : result.evicted) {
        state->metrics.evictions.raise();
        state->logger->info("evicted mirror", {{"repo", key}, {"bytes", bytes}});
    }
    state->metrics.cache_bytes.set(static_cast<std::uint64_t>(std::max<std::int64_t>(result.total_bytes, 0)));
    if (result.error) state->logger->warn("eviction failed", {{"err", *result.error}});
}

core::Task<void> run_eviction_loop(std::shared_ptr<ProxyState> state, std::chrono::nanoseconds every) {
    if (state->config.max_cache_bytes <= 0) co_return;
    if (every <= std::chrono::nanoseconds::zero()) {
        co_await run_eviction_pass(state);
        co_return;
    }
    core::Timer ticker(co_await asio::this_coro::executor, state->clock);
    // The schedule is fixed before the first pass, so the length of a pass does not shift it: with
    // 60 s, ticks stay at 60, 120 and 180 after the start. Ticks that fall within a long pass are
    // not skipped, as the time advances by one interval per round. The saturating sum keeps a huge
    // interval from overflowing.
    auto next = core::saturating_add(state->clock->now(), every);
    co_await run_eviction_pass(state);
    for (;;) {
        ticker.expires_at(next);
        if (!co_await ticker.wait()) co_return;
        next = core::saturating_add(next, every);
        co_await run_eviction_pass(state);
    }
}

} // namespace zerva::proxy
