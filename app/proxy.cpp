/*
 * Turns command-line flags into a running caching proxy, or into git settings that send fetches
 * through one. serve_proxy_command gathers the parsed flags in a ProxyServeOptions and blocks on
 * run_proxy_server, which builds the shared proxy state, starts the background loops on it, then
 * binds the address and serves. run_client_config needs no runtime: it builds git config commands
 * as argument lists, then prints or runs them.
 */
#include "app/proxy.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "app/commands.hpp"
#include "app/flags.hpp"
#include "app/gitcred.hpp"
#include "app/listen.hpp"
#include "client/urls.hpp"
#include "core/http_server.hpp"
#include "core/jsontext.hpp"
#include "core/signals.hpp"
#include "proxy/evict.hpp"
#include "proxy/maintain.hpp"
#include "proxy/router.hpp"
#include "proxy/state.hpp"

#include <cmath>
#include <limits>
#include <map>

namespace zerva::app {
namespace {

// What the serve command hands to the server, all read-only there.
struct ProxyServeOptions {
    std::string listen;
    std::string cache_dir;
    std::map<std::string, std::string> upstreams; // host -> base URL, in host order
    std::chrono::nanoseconds auth_ttl{0};
    std::int64_t budget = 0;
    std::chrono::nanoseconds maintain_every{0};
    std::shared_ptr<core::Logger> logger;
};

// Returns the refusal text, or nothing when the value is accepted. The first equals sign divides
// host from base and both sides must be non-empty, so a= and =b are refused while a=b=c is host a
// with base b=c. serve_proxy_command splits at the same sign without checking again.
std::optional<std::string> check_upstream_flag(std::string_view value) {
    const auto eq = value.find('=');
    if (eq == std::string_view::npos || eq == 0 || eq + 1 == value.size()) return "want host=https://base";
    return std::nullopt;
}

core::Task<core::Result<>> run_proxy_server(const ProxyServeOptions& o) {
    proxy::ProxyConfig config;
    config.cache_dir = o.cache_dir;
    config.auth_ttl = o.auth_ttl.count() < 0 ? std::chrono::nanoseconds(0) : o.auth_ttl;
    config.upstreams = o.upstreams;
    config.max_cache_bytes = o.budget;
    config.logger = o.logger;
    // Comes before the loops and the bind, so when the state can't be created no port has been
    // taken and nothing runs in the background.
    CO_TRY(auto state, proxy::ProxyState::create(std::move(config)));
    // Background loops nobody waits for; they end with the runtime.
    auto ex = co_await boost::asio::this_coro::executor;
    if (o.maintain_every.count() > 0)
        boost::asio::co_spawn(ex, proxy::run_maintenance_loop(state, o.maintain_every), boost::asio::detached);
    boost::asio::co_spawn(ex, proxy::run_eviction_loop(state, std::chrono::seconds(300)), boost::asio::detached);

    o.logger->info("zerva serving", {{"listen", o.listen},
                                     {"cache_dir", o.cache_dir},
                                     {"upstreams", proxy::upstreams_text(o.upstreams)},
                                     {"version", kVersion}});

    CO_TRY(auto listener, co_await listen_tcp(o.listen));
    auto router = proxy::build_proxy_router(state);
    core::ShutdownSignals signals(co_await boost::asio::this_coro::executor);
    co_await core::http::serve_listener(std::move(listener), std::move(router), signals.wait(),
                                        core::http::ConnectionSettings{.cancel_when_client_leaves = true, .clock = nullptr});
    // Connections still open are cut when the runtime shuts down right after this; a
    // second signal meanwhile must not turn the clean stop into a death by signal.
    core::ShutdownSignals::keep_caught();
    co_return core::Result<>{};
}

} // namespace

// Counts a gigabyte as 1024 cubed: 1.5 gives 1610612736.
std::int64_t proxy_budget_bytes(double gigabytes) {
    const double bytes = gigabytes * 1073741824.0;
    // NaN compares false with everything, so it would pass both range checks below and reach the
    // cast.
    if (std::isnan(bytes)) return 0;
    // Casting a double outside the target's range is undefined, so the limits are handled first.
    // The literal rounds to 2 to the 63rd as a double, the first value that no longer fits, hence
    // >= and not >.
    if (bytes >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
    if (bytes <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(bytes);
}

core::Result<> serve_proxy_command(const std::vector<std::string>& args) {
    FlagSet set("serve", /*exit_on_error=*/true);
    // The environment only supplies the default, so a --listen flag wins over ZERVA_LISTEN, and
    // that over the built-in address.
    set.define("listen", "address to listen on", FlagValue::string(env_or("ZERVA_LISTEN", "127.0.0.1:7979")));
    set.define("cache-dir", "mirror directory", FlagValue::string(env_or("ZERVA_CACHE_DIR", "/var/lib/zerva")));
    set.define("auth-ttl", "how long a positive upstream authorization is reused",
               FlagValue::duration(std::chrono::seconds(60)));
    set.define("max-cache-gb", "disk budget for mirrors in GB; least recently used mirrors are evicted (0 = no limit)",
               FlagValue::floating(0));
    set.define("maintain-every", "repack changed mirrors this often (0 disables)",
               FlagValue::duration(std::chrono::minutes(30)));
    set.define("debug", "debug logging", FlagValue::boolean(false));
    set.define("upstream",
               "host=base URL (repeatable; default " + std::string(proxy::kDefaultUpstreamHost) + "=" +
                   std::string(proxy::kDefaultUpstreamBase) + ")",
               FlagValue::func(check_upstream_flag));
    (void)set.parse(args); // exits on a flag error or a help request

    ProxyServeOptions o;
    o.logger = core::Logger::create(core::LogFormat::Json, set.get_bool("debug") ? core::Level::Debug : core::Level::Info,
                                    core::stderr_writer());
    for (const auto& value : set.get_list("upstream")) {
        // find can't fail here, because check_upstream_flag has required the sign. When a host
        // occurs twice, the later entry in the list replaces the earlier.
        const auto eq = value.find('=');
        o.upstreams[value.substr(0, eq)] = value.substr(eq + 1);
    }
    // The default is used only when no --upstream was given; naming one host replaces it and does
    // not add to it.
    if (o.upstreams.empty())
        o.upstreams.emplace(std::string(proxy::kDefaultUpstreamHost), std::string(proxy::kDefaultUpstreamBase));
    o.listen = std::string(set.get_string("listen"));
    o.cache_dir = std::string(set.get_string("cache-dir"));
    o.auth_ttl = set.get_duration("auth-ttl");
    o.budget = proxy_budget_bytes(set.get_float("max-cache-gb"));
    o.maintain_every = set.get_duration("maintain-every");
    // o is captured by reference and run_proxy_server keeps that reference, so it must live until
    // this blocking call returns.
    return core::block_on_multi([&]() { return run_proxy_server(o); });
}

core::Result<> run_client_config(const std::vector<std::string>& args) {
    FlagSet set("client-config", /*exit_on_error=*/true);
    set.define("proxy", "proxy base URL, for example http://" + std::string(kExampleProxyAddress) + ":7979",
               FlagValue::string(""));
    set.define("apply", "run the git config commands instead of printing them", FlagValue::boolean(false));
    set.define("system", "write to the system git config instead of the global one", FlagValue::boolean(false));
    // The usage offers --global beside --system; it names the scope taken without either.
    set.define("global", "write the global git config (the default)", FlagValue::boolean(false));
    (void)set.parse(args); // exits on a flag error or a help request

    std::string proxy(set.get_string("proxy"));
    if (proxy.empty()) return core::fail("--proxy is required");
    // The rewrite key below appends its own slash: with P/ left as it is, the key would start
    // url.P// and git would build addresses with a doubled slash.
    if (proxy.ends_with('/')) proxy.pop_back();
    const auto scheme_end = proxy.find("://");
    if (scheme_end != std::string::npos &&
        !upstream_credentials_may_go_to(proxy.substr(0, scheme_end),
                                        client::host_of_authority(std::string_view(proxy).substr(scheme_end + 3))))
        write_stderr("zerva: warning: the proxy " + proxy +
                     " is plain http on another machine, so zerva credential gives it no GitHub credentials (they "
                     "would cross the network in clear) and private repositories won't fetch through it; give an "
                     "https proxy URL, or one on this machine\n");
    const std::string scope = set.get_bool("system") ? "--system" : "--global";
    // Without a known path the bare name is used, which the shell that git starts must then find
    // through PATH.
    const std::string program = executable_path().value_or("zerva");
    // insteadOf matches by prefix, so the closing slash keeps a longer host name with the same
    // start from matching. The second command maps this prefix to itself for pushes: git prefers
    // pushInsteadOf over insteadOf there, so pushes bypass the proxy.
    const std::string upstream = "https://" + std::string(kDefaultUpstreamHost) + "/";
    // The program path is quoted inside the helper value as well: git hands the value to
    // a shell, and a path with a blank or a shell character must still name the program.
    const std::vector<std::vector<std::string>> commands = {
        {"git", "config", scope, "url." + proxy + "/" + std::string(kDefaultUpstreamHost) + "/.insteadOf", upstream},
        {"git", "config", scope, "url." + upstream + ".pushInsteadOf", upstream},
        {"git", "config", scope, "credential." + proxy + ".helper", "!" + shell_quote_word(program) + " credential"},
    };
    if (!set.get_bool("apply")) {
        std::string out;
        for (const auto& command : commands) out += shell_quote(command) + "\n";
        write_stdout(out);
        return {};
    }
    // Stops at the first failure, and entries already written stay. command.front() is git itself,
    // the rest are its arguments.
    for (const auto& command : commands) {
        auto ran = run_git_config(command.front(), {command.begin() + 1, command.end()});
        if (!ran)
            return core::fail(shell_quote(command) + ": " + ran.error().text + ": " + core::lossy_utf8(ran.error().output));
    }
    return {};
}

} // namespace zerva::app
