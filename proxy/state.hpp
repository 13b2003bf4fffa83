#pragma once
// The proxy's one shared state: built once at start-up from a ProxyConfig and shared by
// reference counting with the router, every request task and every background task.
// Everything in it is read-only after `create`, except what carries its own lock (the
// authorization cache, the mirror registry, the warm-up set), the atomic counters and
// the sync semaphore.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/http_client.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "proxy/auth.hpp"
#include "proxy/config.hpp"
#include "proxy/metrics.hpp"

namespace zerva::proxy {

// The registry of open mirrors, supplied by the mirror code (proxy/mirror.hpp), which
// gives it a constructor from the cache folder and the git program text.
class MirrorRegistry;

// One upstream base URL, parsed once.
struct UpstreamUrl {
    std::string url;       // as configured, trailing slash and all
    std::string ascii_url; // the same with an international host name in its ASCII form
    std::string scheme;    // lower case, without ":"
    std::string authority; // the host, with ":port" when the port is not the scheme's default; empty without a host
    std::string base_path; // the path with one trailing "/" removed: "" for none or "/"
};

// Parses one base URL by the WHATWG rules; the error is the parser's reason ("relative
// URL without a base", "invalid port number", ...).
core::Result<UpstreamUrl> parse_upstream_url(std::string_view base);

// A base URL as it may be shown in a log line or an error: the password of a
// "user:password@" part becomes "***" (the user name stays, to say which account).
std::string redact_url_password(std::string_view url);

// The configured upstreams for the start-up line, "map[host:base host:base]", each base
// with its password hidden.
std::string upstreams_text(const std::map<std::string, std::string>& upstreams);

// The local zone's offset from UTC, each part carrying the offset's sign.
struct LocalOffset {
    std::int8_t hours = 0;
    std::int8_t minutes = 0;
    std::int8_t seconds = 0;
};

// A counting semaphore for tasks: waiting suspends the task, not a thread. Waiters are
// served in arrival order. A waiting task that is cancelled (a lost race, a deadline) or
// dropped leaves the queue without taking a permit.
class Semaphore {
public:
    struct Shared;

    explicit Semaphore(std::uint64_t permits);
    ~Semaphore();
    Semaphore(const Semaphore&) = delete;
    Semaphore& operator=(const Semaphore&) = delete;

    // Holds one permit until destroyed or released; movable.
    class Permit {
    public:
        Permit() = default;
        explicit Permit(std::shared_ptr<Shared> owner) : owner_(std::move(owner)) {}
        Permit(Permit&& other) noexcept = default;
        Permit& operator=(Permit&& other) noexcept;
        ~Permit() { release(); }
        void release();
        explicit operator bool() const { return owner_ != nullptr; }

    private:
        std::shared_ptr<Shared> owner_;
    };

    // Waits for a permit. Fails only when the wait is cancelled ("context canceled").
    core::Task<core::Result<Permit>> acquire();
    // A permit now, or an empty Permit when none is free.
    Permit try_acquire();
    std::uint64_t available() const;

private:
    std::shared_ptr<Shared> shared_;
};

// The repositories whose background warm-up is running, so that a second one for the
// same repository is not started.
class WarmingSet {
public:
    // True when the key was not in the set and now is.
    bool try_insert(const std::string& key);
    void erase(const std::string& key);
    bool contains(const std::string& key) const;

private:
    mutable std::mutex mu_;
    std::set<std::string, std::less<>> keys_;
};

struct ProxyState {
    ProxyConfig config;   // after defaults; never changed afterwards
    AuthCache auth_cache; // positive upstream answers, living config.auth_ttl
    std::shared_ptr<MirrorRegistry> mirrors;
    std::map<std::string, UpstreamUrl, std::less<>> upstream_urls; // by host, exact match
    // Authorization probes and upstream upload-pack: 60 s per request, 30 s to connect,
    // up to 10 redirects (or config.http_client).
    std::shared_ptr<const core::http::Client> client;
    // Passthrough: 30 s to connect, no overall limit, no redirects followed.
    std::shared_ptr<const core::http::Client> passthrough_client;
    std::shared_ptr<core::Logger> logger;
    ProxyMetrics metrics;
    Semaphore sync_slots; // config.sync_concurrency permits; a mirror sync holds one
    WarmingSet warming;
    LocalOffset local_offset; // taken when the state was built
    // The time of the maintenance loop, the warm-up limit and the upstream runs' limit.
    std::shared_ptr<core::Clock> clock = core::steady_clock();

    // Checks the settings, fills the defaults, parses the upstream base URLs and builds
    // the clients and the registry. Fails with "cache dir required", "upstream {}: parse
    // {}: {}" or the HTTP client's error.
    static core::Result<std::shared_ptr<ProxyState>> create(ProxyConfig config);

    ProxyState(ProxyConfig config, std::uint64_t sync_permits);
};

} // namespace zerva::proxy
