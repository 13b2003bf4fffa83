#pragma once
// The caching git proxy's settings, as `zerva serve` (or a test) fills them. A field left
// zero or empty takes its default when the shared state is built (ProxyState::create);
// only exactly zero is replaced, so a duration of one nanosecond stays.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "core/http_client.hpp"
#include "core/log.hpp"

namespace zerva::proxy {

// The upstream that serves when none is configured: the public GitHub host, over HTTPS,
// at the root.
inline constexpr std::string_view kDefaultUpstreamHost = "github.com";
inline constexpr std::string_view kDefaultUpstreamBase = "https://github.com";

struct ProxyConfig {
    using Duration = std::chrono::nanoseconds;

    // Root folder of the mirror cache. Required: empty is refused ("cache dir required").
    std::string cache_dir;
    // Program name or path of git for every git child process; empty: "git".
    std::string git;
    // How long a positive upstream authorization is reused; zero: 60 s.
    Duration auth_ttl{0};
    // How long after its last positive answer a credential still passes while the upstream
    // cannot be reached; zero: 3600 s.
    Duration outage_grace{0};
    // A mirror synced less than this long ago is not synced again before a query; zero: 10 s.
    Duration fresh_window{0};
    // Time limit of one background warm-up, and of the maintenance run a query may start;
    // zero: 3600 s.
    Duration warm_timeout{0};
    // Time limit of each git run of a mirror sync or fetch by id that reaches the upstream;
    // the child is killed when it passes. Zero: 3600 s.
    Duration sync_timeout{0};
    // Git gives up a transfer from the upstream that moves less than one byte a second for
    // this long (whole seconds, at least one). Zero: 60 s.
    Duration sync_stall{0};
    // How long a client's request waits for a sync slot and the mirror's lock before it is
    // served from the mirror as it stands. Zero: 10 s.
    Duration sync_wait{0};
    // Upstream host (the first path segment, matched exactly) to its base URL; empty: the
    // default GitHub pair.
    std::map<std::string, std::string> upstreams;
    // Disk budget of the mirror cache in bytes; zero or below means no limit (kept as given).
    std::int64_t max_cache_bytes = 0;
    // Largest blob the query API's file operation returns; zero: 20 MiB.
    std::uint64_t max_file_bytes = 0;
    // Cap on the patch text of the query API's diff answer; zero: 2 MiB.
    std::uint64_t max_patch_bytes = 0;
    // How many mirror syncs may run at once; zero: 4.
    std::uint64_t sync_concurrency = 0;
    // Largest upload-pack request body accepted; zero: 256 MiB.
    std::uint64_t max_body_bytes = 0;
    // Client for authorization probes and upstream upload-pack; none: one is built with a
    // 60 s limit per request, 30 s to connect and up to 10 redirects followed.
    std::shared_ptr<const core::http::Client> http_client;
    // Destination of every log line; none: text lines at INFO and above on standard error.
    std::shared_ptr<core::Logger> logger;
};

namespace defaults {
inline constexpr std::chrono::seconds kAuthTtl{60};
inline constexpr std::chrono::seconds kOutageGrace{3600};
inline constexpr std::chrono::seconds kFreshWindow{10};
inline constexpr std::chrono::seconds kWarmTimeout{3600};
inline constexpr std::chrono::seconds kSyncTimeout{3600};
inline constexpr std::chrono::seconds kSyncStall{60};
inline constexpr std::chrono::seconds kSyncWait{10};
inline constexpr std::uint64_t kMaxFileBytes = 20971520;
inline constexpr std::uint64_t kMaxPatchBytes = 2097152;
inline constexpr std::uint64_t kSyncConcurrency = 4;
inline constexpr std::uint64_t kMaxBodyBytes = 268435456;
} // namespace defaults

} // namespace zerva::proxy
