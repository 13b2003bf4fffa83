#pragma once
// Compacting mirrors that took new objects: a full repack with bitmaps, a commit-graph
// with changed-path filters and packed refs, run under the mirror's lock only when the
// mirror was synced since its last maintenance. The maintenance loop offers every
// registered mirror to it once per interval.

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/runtime.hpp"
#include "proxy/mirror.hpp"
#include "proxy/state.hpp"

namespace zerva::proxy {

// Whether the mirror was synced since its last maintenance (equal instants: no).
bool mirror_changed(const MirrorTimes& times);

// Maintains the mirror when it changed; an unchanged one is a success without git. The
// error is "git repack: ...", "git commit-graph: ..." or "git pack-refs: ..." with the
// failure text and git's output. Abandoning the run kills the running git and leaves the
// mirror changed. The end is noted on `clock`, the one its syncs are noted on.
core::Task<core::Expected<void, std::string>> maintain_mirror(std::shared_ptr<Mirror> mirror,
                                                              std::shared_ptr<core::Clock> clock);

// The registered mirrors (key, mirror) in the registry's own order; each reference keeps
// its mirror alive even when eviction drops it from the registry.
std::vector<std::pair<std::string, std::shared_ptr<Mirror>>> snapshot_mirrors(MirrorRegistry& registry);

// Every `every` (the first sweep one interval after the start, on a fixed schedule, a
// sweep for every tick even when one ran long), maintains the registered mirrors one
// after another, logging "maintained" (DEBUG) or "maintenance failed" (WARN). Ends at
// once when `every` is zero.
core::Task<void> run_maintenance_loop(std::shared_ptr<ProxyState> state, std::chrono::nanoseconds every);

} // namespace zerva::proxy
