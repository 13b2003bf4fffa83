#include <gtest/gtest.h>

#include <string>

#include "proxy/metrics.hpp"
#include "proxy/router.hpp"
#include "proxy/state.hpp"
#include "tests/support/async.hpp"

namespace zerva::proxy {
namespace {

TEST(ProxyMetricsText, PrintsEveryBlockInPublishedOrderWithCurrentValues) {
    ProxyMetrics m;
    m.requests.raise();
    m.query_requests.raise(3);
    m.evictions.raise(2);
    m.bytes_served.raise(12345);
    m.cache_bytes.set(77);
    std::string text;
    write_metrics(m, text);

    std::vector<std::string> lines;
    for (std::size_t start = 0; start < text.size();) {
        auto nl = text.find('\n', start);
        ASSERT_NE(nl, std::string::npos);
        lines.push_back(text.substr(start, nl - start));
        start = nl + 1;
    }
    ASSERT_EQ(lines.size(), 66u);
    EXPECT_EQ(lines[0], "# HELP zerva_requests_total HTTP requests.");
    EXPECT_EQ(lines[1], "# TYPE zerva_requests_total counter");
    EXPECT_EQ(lines[2], "zerva_requests_total 1");
    const std::vector<std::string> names = {
        "zerva_requests_total",         "zerva_auth_checks_total",       "zerva_auth_cache_hits_total",
        "zerva_auth_denied_total",      "zerva_lsrefs_upstream_total",   "zerva_stale_lsrefs_total",
        "zerva_cold_passthrough_total", "zerva_warms_total",             "zerva_upload_fallbacks_total",
        "zerva_query_requests_total",   "zerva_evictions_total",         "zerva_outage_auth_total",
        "zerva_local_upload_packs_total", "zerva_cache_hits_total",      "zerva_cache_misses_total",
        "zerva_syncs_total",            "zerva_sync_failures_total",     "zerva_oid_fetches_total",
        "zerva_passthrough_total",      "zerva_bytes_served_total",      "zerva_errors_total",
        "zerva_cache_bytes"};
    for (std::size_t i = 0; i < names.size(); ++i) {
        EXPECT_TRUE(lines[3 * i].starts_with("# HELP " + names[i] + " ")) << lines[3 * i];
        EXPECT_EQ(lines[3 * i + 1], "# TYPE " + names[i] + (i + 1 == names.size() ? " gauge" : " counter"));
        EXPECT_TRUE(lines[3 * i + 2].starts_with(names[i] + " ")) << lines[3 * i + 2];
    }
    EXPECT_EQ(lines[29], "zerva_query_requests_total 3");
    EXPECT_EQ(lines[32], "zerva_evictions_total 2");
    EXPECT_EQ(lines[59], "zerva_bytes_served_total 12345");
    EXPECT_EQ(lines[63], "# HELP zerva_cache_bytes Mirror disk usage at the last eviction check.");
    EXPECT_EQ(lines[65], "zerva_cache_bytes 77");
}

TEST(UpstreamUrlParse, DerivesSchemeAuthorityAndBasePath) {
    struct Case {
        std::string base, scheme, authority, base_path;
    };
    const Case cases[] = {
        {"https://github.com", "https", "github.com", ""},
        {"https://github.com/", "https", "github.com", ""},
        {"https://Git.Example:443/prefix/", "https", "git.example", "/prefix"},
        {"http://h:80/p//", "http", "h", "/p/"},
        {"http://127.0.0.1:8080/x?q=1#f", "http", "127.0.0.1:8080", "/x"},
        {"HTTPS://u:pw@host:444", "https", "host:444", ""},
        {"http://[::1]:9/", "http", "[::1]:9", ""},
    };
    for (const auto& c : cases) {
        auto u = parse_upstream_url(c.base);
        ASSERT_TRUE(u) << c.base << ": " << u.error().text();
        EXPECT_EQ(u->url, c.base);
        EXPECT_EQ(u->scheme, c.scheme) << c.base;
        EXPECT_EQ(u->authority, c.authority) << c.base;
        EXPECT_EQ(u->base_path, c.base_path) << c.base;
    }
}

TEST(UpstreamUrlParse, RefusesWithTheParsersReason) {
    const std::pair<std::string, std::string> cases[] = {
        {"github.com", "relative URL without a base"},
        {"=https://x", "relative URL without a base"},
        {"https://", "empty host"},
        {"https://h:99999", "invalid port number"},
        {"https://h:8x", "invalid port number"},
        {"https://[::g]/", "invalid IPv6 address"},
        {"https://1.2.3.999/", "invalid IPv4 address"},
        {"https://a<b/", "invalid domain character"},
    };
    for (const auto& [base, reason] : cases) {
        auto u = parse_upstream_url(base);
        ASSERT_FALSE(u) << base;
        EXPECT_EQ(u.error().text(), reason) << base;
    }
}

TEST(UpstreamUrlParse, TakesAnInternationalHostInItsAsciiForm) {
    struct Case {
        std::string base, authority, ascii_url;
    };
    const Case cases[] = {
        {"https://bücher.example/git", "xn--bcher-kva.example", "https://xn--bcher-kva.example/git"},
        // Mapped first: upper case folded, no transitional mapping of ß.
        {"https://BÜCHER.Example:8443", "xn--bcher-kva.example:8443", "https://xn--bcher-kva.example:8443"},
        {"https://faß.de/", "xn--fa-hia.de", "https://xn--fa-hia.de/"},
        // Percent-encoded UTF-8 is decoded first; the user part stays as it was.
        {"https://u:p@b%C3%BCcher.example", "xn--bcher-kva.example", "https://u:p@xn--bcher-kva.example"},
        {"https://github.com", "github.com", "https://github.com"},
    };
    for (const auto& c : cases) {
        auto u = parse_upstream_url(c.base);
        ASSERT_TRUE(u) << c.base << ": " << u.error().text();
        EXPECT_EQ(u->url, c.base);
        EXPECT_EQ(u->authority, c.authority) << c.base;
        EXPECT_EQ(u->ascii_url, c.ascii_url) << c.base;
    }
    for (const char* bad : {"https://a\u2615b.example", "https://a\u200db.example", "https://a\xff" "b.example"}) {
        auto u = parse_upstream_url(bad);
        ASSERT_FALSE(u) << bad;
        EXPECT_EQ(u.error().text(), "invalid international domain name") << bad;
    }

    // Probes and git reach the host by its ASCII name.
    ProxyConfig config;
    config.cache_dir = "/nonexistent/cache";
    config.upstreams = {{"books", "https://bücher.example/git/"}};
    auto state = ProxyState::create(config);
    ASSERT_TRUE(state) << state.error().text();
    EXPECT_EQ(upstream_repo_url(**state, RepoPath{"books", "o", "r", "", "books/o/r"}),
              "https://xn--bcher-kva.example/git/o/r.git");
}

TEST(UpstreamUrlRedact, HidesThePasswordAndKeepsTheUser) {
    const std::pair<std::string, std::string> cases[] = {
        {"http://bob:base-secret-77@127.0.0.1:17101/git", "http://bob:***@127.0.0.1:17101/git"},
        {"https://bob:pw@host", "https://bob:***@host"},
        {"https://bob:@host/", "https://bob:***@host/"},
        // A password holding "@" or ":" ends at the last "@" of the authority.
        {"https://bob:p@ss:w@host/x?y=z", "https://bob:***@host/x?y=z"},
        // As the parser reads them: backslashes and missing slashes still lead to a host.
        {"https:\\\\bob:pw@host\\p", "https:\\\\bob:***@host\\p"},
        {"http:bob:pw@host", "http:bob:***@host"},
        // Nothing to hide: no password, or the "@" lies past the authority.
        {"https://bob@host", "https://bob@host"},
        {"https://host/a:b@c", "https://host/a:b@c"},
        {"https://host?u=a:b@c", "https://host?u=a:b@c"},
        {"https://github.com", "https://github.com"},
        {"host-without-scheme", "host-without-scheme"},
    };
    for (const auto& [url, shown] : cases) EXPECT_EQ(redact_url_password(url), shown) << url;
    EXPECT_EQ(upstreams_text({{"gh", "https://github.com"}, {"ui", "http://bob:base-secret-77@127.0.0.1:17101/git"}}),
              "map[gh:https://github.com ui:http://bob:***@127.0.0.1:17101/git]");
    EXPECT_EQ(upstreams_text({}), "map[]");
}

TEST(ProxyStateCreate, FillsDefaultsAndRefusesWhatCannotServe) {
    auto empty = ProxyState::create({});
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().text(), "cache dir required");

    ProxyConfig config;
    config.cache_dir = "/nonexistent/cache";
    config.auth_ttl = std::chrono::nanoseconds(1);
    auto state = ProxyState::create(config);
    ASSERT_TRUE(state) << state.error().text();
    const auto& c = (*state)->config;
    EXPECT_EQ(c.git, "git");
    EXPECT_EQ(c.auth_ttl, std::chrono::nanoseconds(1)); // only exactly zero is replaced
    EXPECT_EQ(c.outage_grace, std::chrono::seconds(3600));
    EXPECT_EQ(c.fresh_window, std::chrono::seconds(10));
    EXPECT_EQ(c.warm_timeout, std::chrono::seconds(3600));
    EXPECT_EQ(c.sync_timeout, std::chrono::seconds(3600));
    EXPECT_EQ(c.sync_stall, std::chrono::seconds(60));
    EXPECT_EQ(c.sync_wait, std::chrono::seconds(10));
    EXPECT_EQ(c.max_file_bytes, 20971520u);
    EXPECT_EQ(c.max_patch_bytes, 2097152u);
    EXPECT_EQ(c.sync_concurrency, 4u);
    EXPECT_EQ(c.max_body_bytes, 268435456u);
    EXPECT_EQ((*state)->sync_slots.available(), 4u);
    ASSERT_EQ((*state)->upstream_urls.size(), 1u);
    EXPECT_EQ((*state)->upstream_urls.begin()->second.url, "https://github.com");
    EXPECT_TRUE((*state)->client && (*state)->passthrough_client && (*state)->logger);

    config.upstreams = {{"gh", "https://ok.example"}, {"bad", "host-without-scheme"}};
    auto bad = ProxyState::create(config);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().text(), "upstream bad: parse \"host-without-scheme\": relative URL without a base");
    // A refused base shows no password.
    config.upstreams = {{"ui", "http://bob:base-secret-77@127.0.0.1:99999/git"}};
    auto secret = ProxyState::create(config);
    ASSERT_FALSE(secret);
    EXPECT_EQ(secret.error().text(), "upstream ui: parse \"http://bob:***@127.0.0.1:99999/git\": invalid port number");
}

TEST(ProxySemaphore, ServesWaitersInOrderAndACancelledWaiterTakesNoPermit) {
    Semaphore sem(1);
    auto held = sem.try_acquire();
    ASSERT_TRUE(held);
    EXPECT_FALSE(sem.try_acquire());
    std::vector<int> order;
    testing::run([&]() -> core::Task<void> {
        auto ex = co_await core::asio::this_coro::executor;
        auto waiter = [&](int id) -> core::Task<void> {
            auto permit = co_await sem.acquire();
            EXPECT_TRUE(permit);
            order.push_back(id);
        };
        // A waiter that loses a race against a timer leaves the queue empty-handed.
        core::asio::steady_timer timer(ex, std::chrono::milliseconds(20));
        using namespace core::asio::experimental::awaitable_operators;
        auto raced = co_await (sem.acquire() || timer.async_wait(core::asio::use_awaitable));
        EXPECT_EQ(raced.index(), 1u);
        auto a = core::asio::co_spawn(ex, waiter(1), core::asio::use_awaitable);
        auto b = core::asio::co_spawn(ex, waiter(2), core::asio::use_awaitable);
        core::asio::steady_timer later(ex, std::chrono::milliseconds(20));
        co_await later.async_wait(core::asio::use_awaitable);
        EXPECT_TRUE(order.empty());
        held.release();
        co_await std::move(a);
        co_await std::move(b);
    }(), 1);
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
    EXPECT_EQ(sem.available(), 1u);
}

} // namespace
} // namespace zerva::proxy
