#pragma once
// The mirror cache: one bare git repository per upstream repository, the registry of
// those the process has opened, and the use guard that keeps eviction away from a mirror
// while a request or task works on it.
//
// Layout under the cache folder:
//   <host>/<owner>/<repo>.git                   the mirror (bare)
//   <host>/<owner>/.init-<n>                    a mirror being built, renamed into place
//   <repo>.git/zerva-ready                      written by the first successful sync
//   <repo>.git/zerva-access                     its modification time is the last use
//   <repo>.git/refs/zerva/keep/<oid>            objects fetched by id
//   .trash/evict-<n>/repo.git                   a mirror being deleted by eviction
//
// Locks. The registry's mutex is a short one, held only for map work and `in_use`
// changes (and by eviction while it moves one mirror away); it is never held across a
// wait. Each mirror's asynchronous `lock` serialises its build, syncs, fetches by id and
// maintenance; serving upload-pack and queries read the mirror without it.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/fifo_lock.hpp"
#include "core/ioerror.hpp"
#include "core/runtime.hpp"

namespace zerva::proxy {

// What a mirror's lock guards.
struct MirrorTimes {
    // When the last successful sync began, on the proxy's clock.
    std::optional<core::Clock::TimePoint> last_sync;
    // When the last successful maintenance ended, on the same clock.
    std::optional<core::Clock::TimePoint> last_maintained;
};

using MirrorLock = core::FifoLock<MirrorTimes>;

struct Mirror {
    Mirror(std::string folder_path, std::string git_program)
        : folder(std::move(folder_path)), git(std::move(git_program)) {}

    const std::string folder; // <cache>/<key>.git
    const std::string git;    // the git program text of every git run on this mirror
    std::int64_t in_use = 0;  // live MirrorUse guards; only under the registry mutex
    std::atomic<std::int64_t> last_use{0};       // Unix seconds of the last touch
    std::atomic<std::int64_t> marker_touched{0}; // Unix seconds of the last zerva-access touch
    std::atomic<std::int64_t> synced_at{0};      // Unix nanoseconds at which the last good sync began
    std::shared_ptr<MirrorLock> lock = MirrorLock::create();
};

class MirrorRegistry {
public:
    using Map = std::unordered_map<std::string, std::shared_ptr<Mirror>>;

    // `git` empty means "git".
    static std::shared_ptr<MirrorRegistry> create(std::string cache_dir, std::string git);

    const std::string& cache_dir() const { return cache_dir_; }
    const std::string& git() const { return git_; }

    // Runs fn(map) under the registry mutex; fn must not wait.
    template <class F>
    decltype(auto) locked(F&& fn) {
        std::lock_guard guard(mu_);
        return std::forward<F>(fn)(map_);
    }

    MirrorRegistry(std::string cache_dir, std::string git);

private:
    std::string cache_dir_;
    std::string git_;
    std::mutex mu_;
    Map map_;
};

class MirrorUse;
core::Task<core::Expected<MirrorUse, std::string>> open_mirror(std::shared_ptr<MirrorRegistry> registry,
                                                               std::string key);
MirrorUse touch_mirror(const MirrorUse& use);

// A use of a mirror: while one is alive, eviction leaves the mirror alone. Made only by
// open_mirror and touch_mirror, which count it in the mirror's `in_use`.
class MirrorUse {
public:
    MirrorUse(MirrorUse&& other) noexcept = default;
    MirrorUse& operator=(MirrorUse&& other) noexcept;
    MirrorUse(const MirrorUse&) = delete;
    MirrorUse& operator=(const MirrorUse&) = delete;
    ~MirrorUse() { release(); }

    const std::string& key() const { return key_; }
    Mirror& mirror() const { return *mirror_; }
    const std::shared_ptr<Mirror>& shared() const { return mirror_; }
    const std::shared_ptr<MirrorRegistry>& registry() const { return registry_; }

private:
    friend core::Task<core::Expected<MirrorUse, std::string>> open_mirror(std::shared_ptr<MirrorRegistry>,
                                                                          std::string);
    friend MirrorUse touch_mirror(const MirrorUse& use);
    MirrorUse(std::string key, std::shared_ptr<Mirror> mirror, std::shared_ptr<MirrorRegistry> registry)
        : key_(std::move(key)), mirror_(std::move(mirror)), registry_(std::move(registry)) {}
    void release();
    std::string key_;
    std::shared_ptr<Mirror> mirror_;
    std::shared_ptr<MirrorRegistry> registry_;
};

// Finds or registers the mirror of `key` (host/owner/repo, lower case) and makes sure its
// bare repository exists, building it when it does not. Nothing is fetched: a new mirror
// is not ready. The error is one text.
core::Task<core::Expected<MirrorUse, std::string>> open_mirror(std::shared_ptr<MirrorRegistry> registry,
                                                               std::string key);

// Whether <folder>/zerva-ready exists.
bool mirror_is_ready(const Mirror& mirror);

// Records a use now: `last_use`, and the modification time of zerva-access at most once
// a minute per mirror. Never fails.
void touch_access_marker(Mirror& mirror, const core::Clock& clock = *core::steady_clock());

// A second use of the same mirror, for a task that works on it beside the caller.
MirrorUse touch_mirror(const MirrorUse& use);

// Makes a new empty folder <dir>/<pattern><n> (n a random 32-bit number) and gives its
// path, or the "mkdirtemp" error text.
core::Expected<std::string, std::string> make_temp_dir(std::string_view dir, std::string_view pattern);

// "{op} {path}: {error}".
std::string path_op_error(std::string_view op, std::string_view path, const core::IoError& error);
std::string mkdirtemp_error(std::string_view path, const core::IoError& error);

} // namespace zerva::proxy
