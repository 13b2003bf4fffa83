/*
 * Renders the proxy's counters and its gauge as Prometheus text. A constant table pairs each
 * published counter name and help text with a pointer to the field that holds the value; the
 * writer walks it in order, reads the fields of the instance it was given and appends one block
 * per metric. The values are loaded one by one while other threads may still raise them.
 */
#include "proxy/metrics.hpp"

#include <array>
#include <charconv>
#include <string_view>

namespace zerva::proxy {
namespace {

// The member pointer ties a row to a field without needing an instance, so the table can be
// constexpr. A counter added to ProxyMetrics stays unpublished until it has a row here, and the
// array's size must grow with the rows: a size too large leaves a null pointer in the last entry,
// which write_metrics would follow.
struct Published {
    std::string_view name;
    std::string_view help;
    Counter ProxyMetrics::*counter;
};

// The order of the published text, which is not the order of the fields.
constexpr std::array<Published, 21> kCounters{{
    {"zerva_requests_total", "HTTP requests.", &ProxyMetrics::requests},
    {"zerva_auth_checks_total", "Authorization probes sent upstream.", &ProxyMetrics::auth_checks},
    {"zerva_auth_cache_hits_total", "Authorizations answered from cache.", &ProxyMetrics::auth_cache_hits},
    {"zerva_auth_denied_total", "Requests the upstream refused.", &ProxyMetrics::auth_denied},
    {"zerva_lsrefs_upstream_total", "ls-refs requests forwarded upstream.", &ProxyMetrics::lsrefs_upstream},
    {"zerva_stale_lsrefs_total", "ls-refs answered from the mirror because the upstream was down.",
     &ProxyMetrics::stale_lsrefs},
    {"zerva_cold_passthrough_total", "Requests served by the upstream while the mirror was being built.",
     &ProxyMetrics::cold_passthrough},
    {"zerva_warms_total", "Background mirror builds or refreshes that finished.", &ProxyMetrics::warms},
    {"zerva_upload_fallbacks_total",
     "Local upload-packs that failed before output and were answered by the upstream.",
     &ProxyMetrics::upload_fallbacks},
    {"zerva_query_requests_total", "Query API requests.", &ProxyMetrics::query_requests},
    {"zerva_evictions_total", "Mirrors deleted to stay under the disk budget.", &ProxyMetrics::evictions},
    {"zerva_outage_auth_total", "Requests allowed on last known authorization during an upstream outage.",
     &ProxyMetrics::outage_auth},
    {"zerva_local_upload_packs_total", "Fetches served from a local mirror.", &ProxyMetrics::local_upload_packs},
    {"zerva_cache_hits_total", "Fetches whose objects were all in the mirror.", &ProxyMetrics::cache_hits},
    {"zerva_cache_misses_total", "Fetches that needed an upstream fetch first.", &ProxyMetrics::cache_misses},
    {"zerva_syncs_total", "Mirror syncs from upstream.", &ProxyMetrics::syncs},
    {"zerva_sync_failures_total", "Failed mirror syncs.", &ProxyMetrics::sync_failures},
    {"zerva_oid_fetches_total", "Fetches of objects by id.", &ProxyMetrics::oid_fetches},
    {"zerva_passthrough_total", "Requests passed straight upstream.", &ProxyMetrics::passthrough},
    {"zerva_bytes_served_total", "Pack bytes served from mirrors.", &ProxyMetrics::bytes_served},
    {"zerva_errors_total", "Requests that failed inside the proxy.", &ProxyMetrics::errors},
}};

// Name and help go out unescaped, so a help text must hold no line feed or backslash.
void append_block(std::string& out, std::string_view name, std::string_view help, std::string_view type,
                  std::uint64_t value) {
    out.append("# HELP ").append(name).append(" ").append(help).append("\n");
    out.append("# TYPE ").append(name).append(" ").append(type).append("\n");
    // The largest 64-bit value, 18446744073709551615, has 20 digits, so the conversion always fits
    // and its error code needs no check. No terminating zero is written; `end` marks the length.
    char digits[24];
    auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    out.append(name).append(" ").append(digits, end).append("\n");
}

} // namespace

void write_metrics(const ProxyMetrics& metrics, std::string& out) {
    // The parentheses are needed because a call binds tighter than `.*`.
    for (const auto& c : kCounters) append_block(out, c.name, c.help, "counter", (metrics.*c.counter).value());
    // Written apart from the table, whose pointers can only name Counter fields.
    append_block(out, "zerva_cache_bytes", "Mirror disk usage at the last eviction check.", "gauge",
                 metrics.cache_bytes.value());
}

} // namespace zerva::proxy
