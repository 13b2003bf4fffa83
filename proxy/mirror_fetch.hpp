#pragma once
// Making sure a mirror holds the objects a client wants before it is served from: which
// ids are missing (git cat-file), a sync when some are, and a fetch by id of whatever the
// upstream's branches and tags do not reach, each kept under refs/zerva/keep/<oid>.

#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/runtime.hpp"
#include "proxy/mirror.hpp"
#include "proxy/router.hpp"
#include "proxy/state.hpp"

namespace zerva::proxy {

// The ids of `wanted` that the mirror lacks, in their order. Takes no lock.
core::Task<core::Expected<std::vector<std::string>, std::string>> find_missing_objects(
    const Mirror& mirror, const std::vector<std::string>& wanted);

// Syncs the mirror when some wanted object is missing and fetches by id what is still
// missing then, each waiting for the mirror no longer than a client does (a mirror
// that stays busy fails the sync with kMirrorBusyText, and the caller falls back). A
// failure of that last fetch is logged ("fetch by oid failed") and is no error: the
// caller serves what the mirror has or falls back to the upstream.
core::Task<core::Expected<void, std::string>> fetch_objects_by_id(ProxyState& state, Mirror& mirror,
                                                                  const RepoPath& repo, std::string authorization,
                                                                  std::vector<std::string> wanted);

} // namespace zerva::proxy
