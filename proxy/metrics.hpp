#pragma once
// The proxy's counters: 21 that only grow and one gauge, each raised where the counted
// work happens (`state.metrics.passthrough.raise()`), and their Prometheus text. Every
// value is an independent relaxed atomic: no lock, and the text is not a snapshot of one
// instant.

#include <atomic>
#include <cstdint>
#include <string>

namespace zerva::proxy {

class Counter {
public:
    // Wraps at 2^64 like any unsigned addition.
    void raise(std::uint64_t n = 1) { value_.fetch_add(n, std::memory_order_relaxed); }
    std::uint64_t value() const { return value_.load(std::memory_order_relaxed); }

private:
    std::atomic<std::uint64_t> value_{0};
};

class Gauge {
public:
    void set(std::uint64_t v) { value_.store(v, std::memory_order_relaxed); }
    std::uint64_t value() const { return value_.load(std::memory_order_relaxed); }

private:
    std::atomic<std::uint64_t> value_{0};
};

// Each field's metric name is "zerva_" + its name, with "_total" for the counters.
struct ProxyMetrics {
    Counter requests;
    Counter auth_checks;
    Counter auth_cache_hits;
    Counter auth_denied;
    Counter lsrefs_upstream;
    Counter stale_lsrefs;
    Counter cold_passthrough;
    Counter warms;
    Counter upload_fallbacks;
    Counter evictions;
    Counter query_requests;
    Gauge cache_bytes; // mirror disk usage at the last eviction pass (set, not added to)
    Counter outage_auth;
    Counter local_upload_packs;
    Counter cache_hits;
    Counter cache_misses;
    Counter syncs;
    Counter sync_failures;
    Counter oid_fetches;
    Counter passthrough;
    Counter bytes_served;
    Counter errors;
};

// Appends the exposition text: HELP, TYPE and value lines for every counter in the
// published order, then the gauge. Changes nothing.
void write_metrics(const ProxyMetrics& metrics, std::string& out);

} // namespace zerva::proxy
