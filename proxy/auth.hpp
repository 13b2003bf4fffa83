#pragma once
// Upstream authorisation: the proxy never decides by itself who may read a repository.
// Before it serves anything from a mirror it repeats the first request of a git fetch
// (the upload-pack ref advertisement) against the upstream with the client's own
// Authorization, and the upstream's answer decides. Positive answers are remembered for
// a short time under a keyed hash of the repository and the credential (never the
// credential itself); while the upstream cannot be reached, a credential whose last
// answer was positive recently enough still passes, and a refusal erases that memory.

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.hpp"
#include "core/http.hpp"
#include "core/lru_map.hpp"
#include "core/runtime.hpp"

namespace zerva::proxy {

struct ProxyState;
struct RepoPath;

class AuthCache {
public:
    // Times of the proxy's clock (ProxyState::clock).
    using TimePoint = core::Clock::TimePoint;
    using Duration = core::Clock::Duration;

    // Any distinct credential that the upstream approves for a public repository adds an
    // entry, so the cache holds at most this many and lets the least recently approved go
    // first. About 200 bytes each: some 19 MB when full.
    static constexpr std::size_t kDefaultCapacity = 100000;

    explicit AuthCache(Duration ttl, std::size_t capacity = kDefaultCapacity)
        : ttl_(ttl), capacity_(capacity == 0 ? 1 : capacity) {}
    AuthCache(const AuthCache&) = delete;
    AuthCache& operator=(const AuthCache&) = delete;

    // True when a positive answer for the key expires later than `now`; an expiry met
    // here ends the key's freshness (its last success stays).
    bool is_fresh(const std::string& key, TimePoint now);
    // Stores a positive answer: fresh for the ttl, and the last success `now`. The key
    // becomes the most recent; past the capacity the least recent key goes.
    void record(const std::string& key, TimePoint now);
    // Removes the key: a refused credential no longer passes an outage.
    void forget(const std::string& key);
    // True when the last success for the key is strictly less than `age` old at `now`.
    bool known_within(const std::string& key, Duration age, TimePoint now);

    Duration ttl() const { return ttl_; }
    std::size_t capacity() const { return capacity_; }
    // Keys whose positive answer has not been found expired yet.
    std::size_t fresh_size() const;
    // Keys with a last success.
    std::size_t known_size() const;

private:
    struct Entry {
        TimePoint expiry{};
        TimePoint last_success{};
        bool fresh = false;
    };

    mutable std::mutex mu_;
    // From the least to the most recently recorded.
    core::LruMap<std::string, Entry> entries_;
    std::size_t fresh_count_ = 0;
    Duration ttl_;
    std::size_t capacity_;
};

// 64 lower-case hex digits: HMAC-SHA-256 of repo key, NUL, authorization, under a
// secret drawn once per process.
std::string auth_cache_key(std::string_view repo_key, std::string_view authorization);

// Nothing when the client may go on; else the answer for it (the upstream's refusal, or
// a 502 when the upstream cannot decide and no recent success stands in).
core::Task<std::optional<core::http::Response>> authorize_upstream(const std::shared_ptr<ProxyState>& state,
                                                                   const RepoPath& repo,
                                                                   std::string_view authorization);

} // namespace zerva::proxy
