#pragma once
// Keeping the mirror cache under its disk budget: a pass measures every mirror on disk
// and, while the total is over the budget, moves the least recently used idle ones into
// <cache>/.trash (one rename each, under the registry mutex so that no request starts
// using a mirror while it goes), then deletes the trash. A mirror with a live MirrorUse
// is never evicted.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/runtime.hpp"
#include "proxy/mirror.hpp"
#include "proxy/state.hpp"

namespace zerva::proxy {

struct EvictionCandidate {
    std::string key;       // host/owner/repo
    std::string folder;    // the mirror folder
    std::int64_t bytes;    // mirror_disk_usage
    std::int64_t last_use; // Unix seconds: the markers' or the registry's, whichever is later
};

struct EvictionResult {
    std::vector<std::pair<std::string, std::int64_t>> evicted; // key and bytes, in eviction order
    std::int64_t total_bytes = 0; // what stays on disk
    std::optional<std::string> error;
};

// The entries of a folder (name, whether the entry itself is a folder) sorted by name
// byte by byte; an unreadable folder has none.
std::vector<std::pair<std::string, bool>> read_dir_sorted(const std::string& dir);

// The apparent size of everything under the folder, links not followed; what cannot be
// read counts as nothing.
std::int64_t mirror_disk_usage(const std::string& folder);

// One pass over the cache folder with the budget (above zero). Blocking: run it on the
// blocking pool.
EvictionResult evict_mirrors(MirrorRegistry& registry, std::int64_t budget);

// Runs evict_mirrors on the blocking pool, counts and logs what was evicted and sets the
// cache-bytes gauge.
core::Task<void> run_eviction_pass(std::shared_ptr<ProxyState> state);

// With a budget above zero: a pass now, then one per tick of `every` (fixed schedule);
// `every` zero means the one pass only. Without a budget it ends at once.
core::Task<void> run_eviction_loop(std::shared_ptr<ProxyState> state, std::chrono::nanoseconds every);

} // namespace zerva::proxy
