#pragma once
// Bringing a mirror up to date with its upstream: every branch and tag fetched (forced,
// vanished ones pruned), HEAD pointed at the upstream's default branch, and the ready
// marker written by the first success.
//
// The client's own Authorization header goes to git through its environment
// (http.extraHeader as GIT_CONFIG_* pairs), never on a command line, and is cut from
// every error text. Git runs with an empty credential.helper, so no helper of the machine
// is ever asked.
//
// Lock order: a permit of the sync semaphore, then the mirror's lock. A sync that waited
// for the lock while another sync of the mirror began and succeeded returns at once.

#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/runtime.hpp"
#include "proxy/exec.hpp"
#include "proxy/mirror.hpp"
#include "proxy/router.hpp"
#include "proxy/state.hpp"

namespace zerva::proxy {

// The GIT_CONFIG_* pairs that make git send "Authorization: <value>" upstream; none for
// an empty value.
EnvPairs auth_config_env(std::string_view authorization);

// Git's output as text for an error message, with everything from the first
// "Authorization:" (in any letter case) on replaced by "Authorization: [redacted]", and
// the user part of every URL in it replaced by "[redacted]".
std::string redact_authorization(std::string_view output);

// How every git run that reaches the upstream goes: the client's authorization pairs,
// git's low-speed limit (a transfer under one byte a second for `sync_stall` is given
// up) and the `sync_timeout` after which the child is killed. No upstream can hold a
// mirror's lock, and with it every later sync, for longer.
struct UpstreamRun {
    EnvPairs env;
    RunLimit limit;
};
UpstreamRun upstream_run(const ProxyState& state, std::string_view authorization);

// Syncs the mirror (which the caller holds a use of, and keeps with `state` and `repo`
// until the await ends) from the upstream of `repo` with the client's authorization
// (empty: anonymous). The error is one text.
core::Task<core::Expected<void, std::string>> sync_mirror_from_upstream(ProxyState& state, Mirror& mirror,
                                                                        const RepoPath& repo,
                                                                        std::string authorization);

// The error of a sync for a client that could not get a sync slot and the mirror's lock
// within `sync_wait`: another sync holds the mirror (an upstream that answers slowly or
// not at all), and the mirror is left as it stands.
inline constexpr std::string_view kMirrorBusyText = "mirror busy";

// The same sync for a client who waits for it: on a ready mirror it waits at most
// `sync_wait` for a slot and the mirror's lock, and then fails with kMirrorBusyText, so
// that the client can be served from the mirror as it stands. (A mirror that is not
// ready has nothing to serve: the wait is not bounded then.)
core::Task<core::Expected<void, std::string>> sync_mirror_for_client(ProxyState& state, Mirror& mirror,
                                                                     const RepoPath& repo, std::string authorization);

// The mirror's lock for a client who waits for it, bounded in the same way.
core::Task<core::Expected<MirrorLock::Guard, std::string>> lock_mirror_for_client(ProxyState& state, Mirror& mirror);

} // namespace zerva::proxy
