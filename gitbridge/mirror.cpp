#include "gitbridge/mirror.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <boost/asio/this_coro.hpp>

#include <array>
#include <cerrno>
#include <cstdio>
#include <exception>
#include <string_view>
#include <utility>

#include "core/blocking.hpp"
#include "core/jsontext.hpp"
#include "core/oneshot.hpp"
#include "core/temp_entry.hpp"
#include "core/utf8.hpp"
#include "core/unique_fd.hpp"
#include "gitbridge/hooksrv.hpp"
#include "gitbridge/refsync.hpp"
#include "gitbridge/upkeep.hpp"

namespace zerva::gitbridge {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

struct ConfigValue {
    std::string_view key;
    std::string_view value;
};

// After `zerva.repo`, in the order they are set.
constexpr std::array<ConfigValue, 10> kMirrorConfig = {{
    {"core.logAllRefUpdates", "false"},
    {"gc.auto", "0"},
    {"maintenance.auto", "false"},
    {"receive.autogc", "false"},
    {"receive.fsckObjects", "true"},
    {"receive.denyDeletes", "true"},
    {"receive.denyNonFastForwards", "true"},
    {"receive.maxInputSize", "419430400"}, // 400 MiB
    {"uploadpack.allowFilter", "true"},
    // A partial clone fetches what its filter left out by id, and so does a fetch of an
    // older commit; over protocol v0 git serves wants of objects it did not advertise
    // only with this, and refuses a wanted commit that no branch reaches.
    {"uploadpack.allowReachableSHA1InWant", "true"},
}};

// The settings that mirrors made by earlier versions may lack: set again when such a
// mirror is first confirmed after a start.
constexpr std::array<ConfigValue, 1> kLaterMirrorConfig = {{kMirrorConfig.back()}};

core::Task<core::RepoResult<void>> set_config(const GitBridge& bridge, const fs::path& git_dir, std::string key,
                                              std::string value) {
    std::vector<std::string> set{"--git-dir", git_dir.string(), "config", std::move(key), std::move(value)};
    auto done = co_await run_git(bridge, std::move(set));
    if (!done) co_return std::unexpected(std::move(done).error());
    co_return core::RepoResult<void>();
}

// A folder of the bridge folder named `prefix` and six random characters, marked as this
// process's, so that a start after a crash knows it for a leftover.
core::Task<core::RepoResult<fs::path>> make_temp_dir(fs::path dir, std::string prefix) {
    auto job = [dir = std::move(dir), prefix = std::move(prefix)]() -> core::Expected<fs::path, core::IoError> {
        auto made = core::create_unique(dir, {.kind = core::EntryKind::folder, .prefix = prefix, .mode = 0777, .mark = true});
        if (!made) return std::unexpected(std::move(made).error().error);
        return std::move(made->path);
    };
    auto made = co_await core::run_blocking(std::move(job));
    if (!made) co_return std::unexpected(io_repo_error(made.error()));
    co_return std::move(*made);
}

core::Task<core::RepoResult<void>> remove_tree(fs::path path) {
    auto job = [path = std::move(path)]() -> core::Expected<void, core::IoError> {
        std::error_code ec;
        fs::remove_all(path, ec);
        if (ec) return std::unexpected(core::IoError::from(ec));
        return {};
    };
    auto removed = co_await core::run_blocking(std::move(job));
    if (!removed) co_return std::unexpected(io_repo_error(removed.error()));
    co_return core::RepoResult<void>();
}

// Moves the mirror aside and deletes it; a mirror that is not there is fine. An upkeep
// of the mirror (in this process or another) is waited for first: its git would go on by
// the mirror's path, in whatever stands there next.
core::Task<core::RepoResult<void>> displace(const GitBridge& bridge, const fs::path& mirror) {
    CO_TRY(fs::path old, co_await make_temp_dir(bridge.dir(), ".old-"));
    auto job = [from = mirror, to = old / "repo.git"]() -> core::Expected<void, core::IoError> {
        // Made when missing, so that an upkeep starting now finds it held; one that has
        // it already, the rename waits for.
        core::UniqueFd upkeep(::open(upkeep_lock_path(from).c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
        if (upkeep)
            while (::flock(upkeep.get(), LOCK_EX) != 0 && errno == EINTR) {
            }
        if (::rename(from.c_str(), to.c_str()) != 0 && errno != ENOENT) return std::unexpected(core::IoError::last_os());
        return {};
    };
    auto moved = co_await core::run_blocking(std::move(job));
    if (!moved) {
        (void)co_await remove_tree(old);
        co_return std::unexpected(io_repo_error(moved.error()));
    }
    auto removed = co_await remove_tree(std::move(old));
    co_return removed;
}

// A new, empty mirror of the repo in a temporary folder of the bridge folder; deleted
// again when a step fails.
core::Task<core::RepoResult<fs::path>> init_mirror(const GitBridge& bridge, const store::Repo& repo) {
    CO_TRY(fs::path tmp, co_await make_temp_dir(bridge.dir(), ".new-" + repo.name + "-"));
    std::vector<std::string> init{"-C", tmp.string(), "init", "--bare", "--quiet", "--initial-branch=main", "."};
    core::RepoResult<void> made;
    if (auto initialised = co_await run_git(bridge, std::move(init)); !initialised)
        made = std::unexpected(std::move(initialised).error());
    for (size_t i = 0; made && i <= kMirrorConfig.size(); ++i) {
        std::string key = i == 0 ? "zerva.repo" : std::string(kMirrorConfig[i - 1].key);
        std::string value = i == 0 ? std::to_string(repo.id) : std::string(kMirrorConfig[i - 1].value);
        made = co_await set_config(bridge, tmp, std::move(key), std::move(value));
    }
    if (!made) {
        (void)co_await remove_tree(tmp);
        co_return std::unexpected(std::move(made).error());
    }
    co_return tmp;
}

// Renames a complete new mirror into place, making the workspace folder first; the new
// mirror is deleted when that fails.
core::Task<core::RepoResult<void>> move_into_place(fs::path tmp, fs::path mirror) {
    auto job = [tmp, mirror]() -> core::Expected<void, core::IoError> {
        std::error_code ec;
        fs::create_directories(mirror.parent_path(), ec);
        if (ec) return std::unexpected(core::IoError::from(ec));
        if (::rename(tmp.c_str(), mirror.c_str()) != 0) return std::unexpected(core::IoError::last_os());
        // Dropped only once it is the mirror: a crash before leaves a marked folder.
        core::drop_mark(mirror, core::EntryKind::folder);
        return {};
    };
    auto moved = co_await core::run_blocking(std::move(job));
    if (!moved) {
        (void)co_await remove_tree(std::move(tmp));
        co_return std::unexpected(io_repo_error(moved.error()));
    }
    co_return core::RepoResult<void>();
}

core::Task<core::RepoResult<void>> run_mirror_sync(GitBridge bridge, store::Repo repo) {
    CO_TRY(auto guard, co_await hold_mirror(bridge, repo));
    auto synced = co_await ensure_mirror(bridge, repo, *guard);
    co_return synced;
}

} // namespace

core::Task<core::RepoResult<void>> ensure_mirror(const GitBridge& bridge, const store::Repo& repo, MirrorState& state) {
    const fs::path mirror = bridge.mirror_path(repo);
    // The branches that pushes of other servers sharing the mirror have landed and their
    // receive-pack has yet to move: kept off like this server's own.
    struct Look {
        bool present = false;
        std::vector<std::string> landed;
    };
    auto look = [mirror] {
        struct stat st {};
        Look l;
        l.present = ::stat((mirror / "HEAD").c_str(), &st) == 0;
        if (l.present) l.landed = branches_landed_by_running_pushes(mirror);
        return l;
    };
    Look seen = co_await core::run_blocking(std::move(look));
    const bool present = seen.present;
    bool owned = present && state.verified == repo.id;
    if (present && !owned) {
        std::vector<std::string> args{"--git-dir", mirror.string(), "config", "--get", "zerva.repo"};
        GitRun run = co_await run_git_child(bridge, args);
        // Only git's own answer may condemn a mirror: one that could not be asked (git not
        // started, not waited for, or killed) is left in place.
        if (!run.output.status || run.output.status->signal != 0)
            co_return std::unexpected(git_run_result(args, std::move(run)).error());
        owned = run.output.status->success() &&
                core::trim_white_space(core::lossy_utf8(run.output.out + run.output.err)) == std::to_string(repo.id);
        if (owned) {
            for (const ConfigValue& later : kLaterMirrorConfig) {
                CO_TRYV(co_await set_config(bridge, mirror, std::string(later.key), std::string(later.value)));
            }
            state.verified = repo.id;
            // What this process has not seen written may want upkeep (a run ended by a
            // restart, a mirror made by git-rebuild): looked at once after a start.
            bridge.upkeeps().mark_due(repo);
        } else {
            CO_TRYV(co_await displace(bridge, mirror));
        }
    }
    if (!owned) {
        CO_TRY(fs::path tmp, co_await init_mirror(bridge, repo));
        CO_TRYV(co_await move_into_place(std::move(tmp), mirror));
        state.verified = repo.id;
    }
    if (seen.landed.empty()) {
        auto synced = co_await sync_refs(bridge, repo, mirror, state.landed_pushes, state.blob_memo);
        co_return synced;
    }
    auto held = state.landed_pushes;
    for (std::string& branch : seen.landed) ++held[std::move(branch)];
    auto synced = co_await sync_refs(bridge, repo, mirror, held, state.blob_memo);
    co_return synced;
}

void remove_stale_mirror_leftovers(const fs::path& dir) {
    std::error_code ec;
    for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (!name.starts_with(".new-") && !name.starts_with(".old-")) continue;
        // Unmarked ones (of versions before the mark) stay: their age tells nothing, as a
        // rebuild writes deep inside the folder for as long as it runs.
        if (!core::is_leftover(it->path(), core::EntryKind::folder, std::nullopt)) continue;
        std::error_code ignored;
        fs::remove_all(it->path(), ignored);
    }
}

core::Task<core::RepoResult<void>> run_as_own_task(core::Task<core::RepoResult<void>> work) {
    // Detached: a caller that goes away never interrupts the work; a late result is
    // dropped with the one-shot.
    auto caught = [](core::Task<core::RepoResult<void>> job) -> core::Task<core::RepoResult<void>> {
        try {
            co_return co_await std::move(job);
        } catch (const std::exception& e) {
            co_return std::unexpected(core::RepoError::internal(std::string("task failed: ") + e.what()));
        }
    };
    auto ex = co_await asio::this_coro::executor;
    auto done = core::spawn_oneshot(ex, caught(std::move(work)));
    auto result = co_await done->receive();
    if (!result) co_return std::unexpected(core::RepoError::internal(std::string(core::kCanceledText)));
    co_return std::move(*result);
}

core::Task<core::RepoResult<void>> sync_mirror(const GitBridge& bridge, const store::Repo& repo) {
    auto synced = co_await run_as_own_task(run_mirror_sync(bridge, repo));
    co_return synced;
}

core::Task<core::RepoResult<void>> rebuild_mirror(GitBridge bridge, store::Repo repo) {
    CO_TRY(auto guard, co_await hold_mirror(bridge, repo));
    MirrorState& state = *guard;
    CO_TRY(fs::path tmp, co_await init_mirror(bridge, repo));
    auto synced = co_await sync_refs(bridge, repo, tmp, state.landed_pushes, state.blob_memo);
    if (!synced) {
        (void)co_await remove_tree(std::move(tmp));
        co_return synced;
    }
    // Written whole at once, it is packed whole before it takes the mirror's place (the
    // export's packs hold no deltas, and nothing else would give it a commit-graph). One
    // that upkeep failed on is as sound as before it, so it is used all the same.
    const UpkeepOutcome kept = co_await upkeep_mirror(bridge, tmp, kWholeUpkeep);
    if (kept.failure) bridge.logger().warn("git upkeep failed", {{"repo", repo.name}, {"err", *kept.failure}});
    const fs::path mirror = bridge.mirror_path(repo);
    if (auto displaced = co_await displace(bridge, mirror); !displaced) {
        (void)co_await remove_tree(std::move(tmp));
        co_return displaced;
    }
    CO_TRYV(co_await move_into_place(std::move(tmp), mirror));
    state.verified = repo.id;
    co_return core::RepoResult<void>();
}

} // namespace zerva::gitbridge
