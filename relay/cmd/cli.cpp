/*
 * Turns the command line into an exit status: run picks a subcommand, which reads its flags (with
 * environment variables as defaults for some) and checks them before doing any work. mint prints
 * its credentials and returns. agent and rendezvous hand a coroutine to run_async, which drives it
 * on one thread until it finishes, then ends the process without returning. A stop source owned by
 * run_async links SIGINT and SIGTERM to the running coroutine. Bad usage gives status 2, a failed
 * check or run 1.
 */
#include "relay/cmd/cli.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <openssl/rand.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "relay/cmd/flags.hpp"
#include "relay/internal/agent/agent.hpp"
#include "relay/internal/agent/control.hpp"
#include "relay/internal/base/log.hpp"
#include "relay/internal/base/text.hpp"
#include "relay/internal/base/version.hpp"
#include "relay/internal/net/http_server.hpp"
#include "relay/internal/protocol/protocol.hpp"
#include "relay/internal/rendezvous/rendezvous.hpp"

namespace relay::cmd {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kUsage =
    "pelm-relay \u2014 route a VM's traffic through your own machine\n"
    "\n"
    "  pelm-relay agent --code <pairing-code>     run on your laptop\n"
    "  pelm-relay rendezvous --addr :8443         run on public infrastructure\n"
    "  pelm-relay mint --device <id>              derive credentials\n"
    "\n"
    "Run any subcommand with --help for its flags.\n";

// The public rendezvous service agents reach when no other is named.
constexpr std::string_view kDefaultRendezvous = "wss://relay.pelm.dev";

// An unset variable and an empty one look the same to callers.
std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}
// A variable set to nothing also takes the fallback: PELM_RELAY_ADDR="" still listens on ":8443".
std::string env_or(const char* name, std::string_view fallback) {
    std::string v = env(name);
    return v.empty() ? std::string(fallback) : v;
}

std::string default_name() {
    char host[256] = {};
    // The buffer starts zeroed and its last byte is never offered to gethostname, so a name cut
    // short is still terminated.
    if (gethostname(host, sizeof host - 1) != 0 || host[0] == '\0') return "my device";
    return host;
}

// Runs a command's flag parsing: an exit status when the process ends here.
std::optional<int> parse_flags(FlagSet& flags, const std::vector<std::string>& args) {
    std::string message;
    auto outcome = flags.parse(args, message);
    if (outcome == FlagSet::Outcome::ok) return std::nullopt;
    std::cerr << message << std::flush;
    // Help and errors both print to stderr; asking for help is a success (0), while bad flags give
    // 2.
    return outcome == FlagSet::Outcome::help ? 0 : 2;
}

int mint(const std::vector<std::string>& args) {
    FlagSet flags("mint");
    flags.text("secret", env("PELM_RELAY_SECRET"), "shared secret", false);
    flags.text("device", "", "device id (default: a fresh random one)");
    if (auto status = parse_flags(flags, args)) return *status;
    const std::string& secret = flags.get("secret");
    if (secret.empty()) {
        log_line("PELM_RELAY_SECRET (or --secret) is required");
        return 1;
    }
    std::string device = flags.get("device");
    // Without --device, eight random bytes become "dev_" and 16 hex digits, 20 characters in all.
    if (device.empty()) {
        unsigned char bytes[8];
        if (RAND_bytes(bytes, sizeof bytes) != 1) {
            log_line("mint: no random bytes");
            return 1;
        }
        device = "dev_" + hex_lower(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
    }
    // The pairing code packs the device id and this token together, so agent --code needs neither
    // --device nor --token.
    std::string token = protocol::agent_token(secret, device);
    std::cout << "device id       " << device << "\n"
              << "agent token     " << token << "\n"
              << "desktop secret  " << protocol::desktop_secret(secret, device) << "\n"
              << "pairing code    " << protocol::encode_code(device, token) << "\n"
              << std::flush;
    return 0;
}

asio::awaitable<Result<void>> run_agent(agent::Config config, StopSource& stop) {
    auto ex = co_await asio::this_coro::executor;
    auto a = std::make_shared<agent::Agent>(config);
    auto control = std::make_shared<agent::ControlServer>(ex, a, config.control_addr);
    // The control API runs beside the agent. If it fails, that is logged and the agent carries on.
    // The closure's share keeps the server alive, and `stop` may be held by reference because it
    // lives in run_async, which never returns.
    asio::co_spawn(ex, [control, &stop]() -> asio::awaitable<void> {
        auto r = co_await control->run(stop);
        if (!r) log_line("control api: " + r.error().text);
    }, asio::detached);
    log_line("pelm-relay " + std::string(kVersion) + " \u2014 device " + config.device_id + ", control on http://" + config.control_addr);
    // The agent's run ends with an Error whatever the cause, so this result is a failure even
    // after a requested stop. run_async tells the two apart by asking the stop source.
    Error end = co_await a->run(stop);
    co_return fail(end);
}

asio::awaitable<Result<void>> run_rendezvous(std::string addr, std::string secret, std::string cert, std::string key,
                                             StopSource& stop) {
    auto ex = co_await asio::this_coro::executor;
    net::ServerOptions options;
    options.header_timeout = std::chrono::seconds(10);
    auto server = std::make_shared<rendezvous::Server>(rendezvous::Config{secret, {}});
    log_line("rendezvous listening on " + addr + " (tls=" + (cert.empty() ? "false" : "true") + ")");
    // With no certificate, `options.tls` keeps its default and the key is not looked at.
    if (!cert.empty()) {
        RELAY_CO_TRY(options.tls, net::tls_server_context(cert, key));
    }
    auto http = std::make_shared<net::HttpServer>(ex, server->handler(), options);
    RELAY_CO_TRYV(http->listen(addr));
    // Must stay in scope while serve runs: it is what turns a stop into a shutdown of the server.
    // Its own share of `http` keeps the server valid for the call.
    StopCallback on_stop(stop, [http] { http->shutdown(); });
    co_return co_await http->serve();
}

// Runs `task` with the signal context; the exit status.
int run_async(std::function<asio::awaitable<Result<void>>(StopSource&)> task) {
    // One thread runs this context, so the handlers and coroutines on it never overlap.
    asio::io_context io(1);
    StopSource stop(io.get_executor());
    asio::signal_set signals(io, SIGINT, SIGTERM);
    // The first signal ends the context; later ones are caught and ignored.
    std::function<void(const boost::system::error_code&, int)> on_signal = [&](const boost::system::error_code& ec, int) {
        if (ec) return;
        stop.stop();
        signals.async_wait(on_signal);
    };
    signals.async_wait(on_signal);
    std::optional<Result<void>> result;
    asio::co_spawn(io, task(stop), [&](std::exception_ptr e, Result<void> r) {
        result = e ? Result<void>(fail("internal error")) : std::move(r);
        // The signal wait is always pending, so the loop would not end by itself. Stopping it also
        // abandons whatever else is still running, such as the control API.
        io.stop();
    });
    io.run();
    int status = 0;
    // A failure counts only when nobody asked for the stop: an agent that ends after SIGINT exits
    // 0 without a log line, one that ends by itself logs its error and exits 1.
    if (result && !*result && !stop.stopped()) {
        log_line(result->error().text);
        status = 1;
    }
    // Tunnels and proxied connections still open are dropped, not waited for.
    std::fflush(stdout);
    std::fflush(stderr);
    // Skips destructors and exit handlers, and with them the usual flush of stdio, hence the two
    // flushes above.
    _exit(status);
}

int agent_command(const std::vector<std::string>& args) {
    FlagSet flags("agent");
    flags.text("code", env("PELM_RELAY_CODE"), "pairing code from the Pelm web UI", false);
    flags.text("device", "", "device id (instead of --code)");
    flags.text("token", "", "agent token (instead of --code)");
    flags.text("rendezvous", env_or("PELM_RELAY_URL", kDefaultRendezvous), "rendezvous base URL");
    flags.text("name", default_name(), "device name shown in the web UI");
    flags.boolean("allow-lan", false, "allow VMs to reach private addresses on your network (dangerous)");
    flags.text("control-addr", "127.0.0.1:8898", "loopback control API for the browser extensions");
    if (auto status = parse_flags(flags, args)) return *status;
    // The values are matched to Config's fields by position, so their order here must follow its
    // declaration.
    agent::Config config{flags.get("rendezvous"), flags.get("device"), flags.get("token"), flags.get("name"),
                         flags.on("allow-lan"), flags.get("control-addr"), {}, {}, {}};
    // A pairing code overrides --device and --token, also when it comes from PELM_RELAY_CODE.
    if (!flags.get("code").empty()) {
        auto pairing = protocol::decode_code(flags.get("code"));
        if (!pairing) {
            log_line(pairing.error().text);
            return 1;
        }
        config.device_id = pairing->device_id;
        config.token = pairing->token;
    }
    // Checked after decoding, so one test covers both ways of naming the device.
    if (config.device_id.empty() || config.token.empty()) {
        log_line("need --code, or both --device and --token");
        return 1;
    }
    if (config.allow_lan)
        log_line("WARNING: --allow-lan is on. The VM can reach devices on your local network, including your router's admin page.");
    return run_async([config](StopSource& stop) { return run_agent(config, stop); });
}

int rendezvous_command(const std::vector<std::string>& args) {
    FlagSet flags("rendezvous");
    flags.text("addr", env_or("PELM_RELAY_ADDR", ":8443"), "listen address");
    flags.text("secret", env("PELM_RELAY_SECRET"), "shared secret (or PELM_RELAY_SECRET)", false);
    flags.text("tls-cert", env("PELM_RELAY_TLS_CERT"), "TLS certificate");
    flags.text("tls-key", env("PELM_RELAY_TLS_KEY"), "TLS key");
    if (auto status = parse_flags(flags, args)) return *status;
    std::string secret = flags.get("secret");
    if (secret.empty()) {
        log_line("PELM_RELAY_SECRET (or --secret) is required");
        return 1;
    }
    std::string cert = flags.get("tls-cert");
    // Only the exact value "1" allows plaintext; "true" or "yes" is refused.
    if (cert.empty() && env("PELM_RELAY_ALLOW_PLAINTEXT") != "1") {
        log_line("refusing to serve without TLS: pass --tls-cert/--tls-key, or set PELM_RELAY_ALLOW_PLAINTEXT=1 when a TLS terminator sits in front");
        return 1;
    }
    // The strings are captured by value and copied again into run_rendezvous's parameters, so its
    // coroutine refers to none of these locals.
    return run_async([addr = flags.get("addr"), secret, cert, key = flags.get("tls-key")](StopSource& stop) {
        return run_rendezvous(addr, secret, cert, key, stop);
    });
}

} // namespace

int run(int argc, char** argv) {
    // Skips the program name, and copes with an argc of 0: the range is then empty instead of
    // starting past its end.
    std::vector<std::string> args(argv + std::min(argc, 1), argv + argc);
    if (args.empty()) {
        std::cerr << kUsage << std::flush;
        return 2;
    }
    const std::string& command = args[0];
    std::vector<std::string> rest(args.begin() + 1, args.end());
    if (command == "version" || command == "-v" || command == "--version") {
        std::cout << "pelm-relay " << kVersion << "\n" << std::flush;
        return 0;
    }
    if (command == "agent") return agent_command(rest);
    if (command == "rendezvous") return rendezvous_command(rest);
    if (command == "mint") return mint(rest);
    // An unknown command is answered like a missing one, with the usage text and status 2.
    std::cerr << kUsage << std::flush;
    return 2;
}

} // namespace relay::cmd
