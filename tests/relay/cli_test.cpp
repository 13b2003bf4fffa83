// The built pelm-relay's command line.

#include <csignal>

#include "relay/internal/protocol/protocol.hpp"
#include "tests/e2e/server_process.hpp"
#include "tests/relay/relay_support.hpp"
#include "tests/support/process.hpp"

namespace relay::testing {
namespace {

using zerva::testing::ProcessOptions;
using zerva::testing::ProcessResult;

// The program has to be built before these tests run, since they start it as a separate process.
std::string relay_exe() { return (zerva::testing::binary_dir() / "relay" / "pelm-relay").string(); }

// Runs the program with a clean relay environment (none of its variables set).
ProcessResult relay(std::vector<std::string> args, std::map<std::string, std::optional<std::string>> env = {}) {
    // `try_emplace` leaves a value that the caller put in `env` alone and marks only the remaining
    // variables as unset, so the developer's own environment cannot change a result.
    for (const char* v : {"PELM_RELAY_CODE", "PELM_RELAY_URL", "PELM_RELAY_ADDR", "PELM_RELAY_SECRET", "PELM_RELAY_TLS_CERT",
                          "PELM_RELAY_TLS_KEY", "PELM_RELAY_ALLOW_PLAINTEXT"})
        env.try_emplace(v, std::nullopt);
    args.insert(args.begin(), relay_exe());
    ProcessOptions options;
    options.env = env;
    return zerva::testing::run_process(args, options);
}

// Splits at newlines and drops them. A final newline adds no empty line ("a\nb\n" gives a and b),
// blank lines in between are kept, and empty text gives no lines.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < text.size()) {
        auto nl = text.find('\n', start);
        // Without a further newline the count is huge and `substr` cuts it to what is left, so an
        // unfinished last line is still returned.
        out.push_back(text.substr(start, nl - start));
        if (nl == std::string::npos) break;
        start = nl + 1;
    }
    return out;
}

// A log line without its time of day.
std::string message(const std::string& line) { return line.size() > 9 ? line.substr(9) : line; }

TEST(RelayCli, UsageVersionAndUnknownCommands) {
    // No command, the two spellings of help and an unknown command are treated alike: usage on the
    // error stream and status 2.
    for (std::vector<std::string> args : {std::vector<std::string>{}, {"help"}, {"-h"}, {"bogus"}}) {
        auto r = relay(args);
        EXPECT_EQ(r.status, 2);
        auto lines = lines_of(r.err);
        ASSERT_EQ(lines.size(), 7u) << r.err;
        EXPECT_EQ(lines[0], "pelm-relay \u2014 route a VM's traffic through your own machine");
        EXPECT_EQ(lines[6], "Run any subcommand with --help for its flags.");
        for (int i : {2, 3, 4}) {
            EXPECT_EQ(lines[i].substr(0, 13), "  pelm-relay ");
            EXPECT_NE(lines[i][45], ' ') << "descriptions begin in column 46: " << lines[i];
            EXPECT_EQ(lines[i][44], ' ');
        }
    }
    for (std::string v : {"version", "-v", "--version"}) {
        // The extra argument shows that anything after the version command is ignored.
        auto r = relay({v, "extra"});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "pelm-relay v0.0.3\n");
    }
}

TEST(RelayCli, MintIsStableAndFreshIdsDiffer) {
    auto a = relay({"mint", "--secret", "s", "--device", "dev_1"});
    // The single-dash form with an equals sign has to mean the same as the double-dash form with a
    // separate value.
    auto b = relay({"mint", "-secret=s", "-device=dev_1"});
    EXPECT_EQ(a.status, 0);
    EXPECT_EQ(a.out, b.out);
    std::string token = protocol::agent_token("s", "dev_1");
    EXPECT_EQ(a.out, "device id       dev_1\n"
                     "agent token     " + token + "\n"
                     "desktop secret  " + protocol::desktop_secret("s", "dev_1") + "\n"
                     "pairing code    " + protocol::encode_code("dev_1", token) + "\n");
    // Written out (computed apart from this code), so the derivation cannot drift.
    EXPECT_EQ(a.out, "device id       dev_1\n"
                     "agent token     9c505360af1ecfcb5937e27a307be8f9\n"
                     "desktop secret  ca167ec26f98a20977d059f48727885f\n"
                     "pairing code    ZGV2XzE6OWM1MDUzNjBhZjFlY2ZjYjU5MzdlMjdhMzA3YmU4Zjk\n");
    // The same output as with the flag, so the environment variable is a full substitute for
    // --secret.
    auto env_secret = relay({"mint", "--device", "dev_1"}, {{"PELM_RELAY_SECRET", "s"}});
    EXPECT_EQ(env_secret.out, a.out);

    auto fresh1 = relay({"mint", "--secret", "s"});
    auto fresh2 = relay({"mint", "--secret", "s"});
    // The value begins at index 16, behind "device id" and its padding (9 + 7 characters).
    auto id1 = lines_of(fresh1.out)[0].substr(16), id2 = lines_of(fresh2.out)[0].substr(16);
    // "dev_" and 16 hexadecimal digits.
    EXPECT_EQ(id1.size(), 20u);
    EXPECT_TRUE(id1.starts_with("dev_"));
    // The search starts at index 4 because the prefix itself holds characters that are not
    // hexadecimal digits.
    EXPECT_EQ(id1.find_first_not_of("0123456789abcdef", 4), std::string::npos);
    EXPECT_NE(id1, id2);

    auto no_secret = relay({"mint", "--device", "dev_1"});
    EXPECT_EQ(no_secret.status, 1);
    // Compares the whole error output and not just its last line, so nothing else may be printed.
    EXPECT_EQ(message(no_secret.err), "PELM_RELAY_SECRET (or --secret) is required\n");
}

TEST(RelayCli, FlagHelpAndErrors) {
    auto help = relay({"agent", "--help"}, {{"PELM_RELAY_CODE", "secretcode"}});
    EXPECT_EQ(help.status, 0);
    auto lines = lines_of(help.err);
    // A title and two lines for each of the seven flags make 15. The assertion also keeps the
    // fixed indices below in range.
    ASSERT_GE(lines.size(), 15u) << help.err;
    EXPECT_EQ(lines[0], "Usage of agent:");
    std::vector<std::string> names;
    // Names stand on odd lines and their descriptions on the even lines behind them; `i + 1` keeps
    // a trailing line without a description from counting as a flag.
    for (std::size_t i = 1; i + 1 < lines.size(); i += 2) names.push_back(lines[i]);
    EXPECT_EQ(names, (std::vector<std::string>{"  -allow-lan", "  -code string", "  -control-addr string", "  -device string",
                                               "  -name string", "  -rendezvous string", "  -token string"}));
    EXPECT_EQ(lines[2], "    \tallow VMs to reach private addresses on your network (dangerous)");
    EXPECT_EQ(lines[4], "    \tpairing code from the Pelm web UI") << "a default from the environment stays hidden";
    EXPECT_EQ(lines[6], "    \tloopback control API for the browser extensions (default \"127.0.0.1:8898\")");

    // The secret from the environment must not be printed, while the certificate's path may appear
    // as a default.
    auto rhelp = relay({"rendezvous", "-h"}, {{"PELM_RELAY_SECRET", "hush"}, {"PELM_RELAY_TLS_CERT", "/c.pem"}});
    EXPECT_EQ(rhelp.status, 0);
    EXPECT_EQ(rhelp.err.find("hush"), std::string::npos);
    EXPECT_NE(rhelp.err.find("    \tTLS certificate (default \"/c.pem\")\n"), std::string::npos) << rhelp.err;

    struct Case {
        std::vector<std::string> args;
        std::string first_line;
    } cases[] = {
        {{"rendezvous", "-=x"}, "bad flag syntax: -=x"},
        {{"rendezvous", "---addr"}, "bad flag syntax: ---addr"},
        {{"rendezvous", "--nope"}, "flag provided but not defined: -nope"},
        {{"rendezvous", "--addr"}, "flag needs an argument: -addr"},
        {{"agent", "--allow-lan=maybe"}, "invalid boolean value \"maybe\" for -allow-lan: parse error"},
    };
    // Mistakes in flags end with status 2, with the message first and the command's usage behind
    // it.
    for (const auto& c : cases) {
        auto r = relay(c.args);
        EXPECT_EQ(r.status, 2) << c.first_line;
        auto got = lines_of(r.err);
        ASSERT_GE(got.size(), 2u);
        EXPECT_EQ(got[0], c.first_line);
        EXPECT_TRUE(got[1].starts_with("Usage of ")) << got[1];
    }
}

TEST(RelayCli, CommandErrorsAreOneFatalLine) {
    struct Case {
        std::vector<std::string> args;
        std::map<std::string, std::optional<std::string>> env;
        // Left empty where only the beginning of the message is fixed; the loop then checks the
        // certificate prefix instead.
        std::string line;
    } cases[] = {
        {{"agent", "--device", "dev_1"}, {}, "need --code, or both --device and --token"},
        {{"agent", "--code", "ab$d"}, {}, "malformed pairing code: illegal base64 data at input byte 2"},
        {{"rendezvous"}, {}, "PELM_RELAY_SECRET (or --secret) is required"},
        {{"rendezvous", "--secret", "s"}, {{"PELM_RELAY_ALLOW_PLAINTEXT", "true"}},
         "refusing to serve without TLS: pass --tls-cert/--tls-key, or set PELM_RELAY_ALLOW_PLAINTEXT=1 when a TLS terminator sits in front"},
        {{"rendezvous", "--secret", "s", "--addr", "127.0.0.1:0", "--tls-cert", "/nonexistent.pem", "--tls-key", "/nonexistent.key"},
         {}, ""},
    };
    // These errors come after the flags have parsed, so the status is 1 and no usage follows. In
    // "ab$d" the first illegal character has index 2, the number in the message. The plaintext row
    // sets the variable to "true", which does not count as the required 1.
    for (const auto& c : cases) {
        auto r = relay(c.args, c.env);
        EXPECT_EQ(r.status, 1) << r.err;
        auto lines = lines_of(r.err);
        ASSERT_FALSE(lines.empty());
        if (!c.line.empty()) EXPECT_EQ(message(lines.back()), c.line);
        else EXPECT_TRUE(message(lines.back()).starts_with("tls: certificate /nonexistent.pem")) << r.err;
    }
}

// The code names dev_code while the flags name dev_flag, so the banner shows which one won. The
// rendezvous address is meant to refuse connections, which sends the agent into its retry wait.
TEST(RelayCli, AgentTakesThePairingCodeOverFlagsAndEndsCleanlyOnSigint) {
    std::string code = protocol::encode_code("dev_code", "tok");
    zerva::e2e::BackgroundProcess agent({relay_exe(), "agent", "--code", code, "--device", "dev_flag", "--token", "x",
                                         "--rendezvous", "http://127.0.0.1:1", "--control-addr", "127.0.0.1:0"},
                                        {{"PELM_RELAY_CODE", std::nullopt}});
    ASSERT_TRUE(agent.wait_for_err("pelm-relay v0.0.3 \u2014 device dev_code, control on http://127.0.0.1:0")) << agent.err();
    // Waiting for the first failure makes sure that the signal arrives when the reconnect loop is
    // already running.
    ASSERT_TRUE(agent.wait_for_err("tunnel down: connect: ")) << agent.err();
    EXPECT_NE(agent.err().find("(retry in 1s)"), std::string::npos) << agent.err();
    agent.signal(SIGINT);
    EXPECT_EQ(agent.wait(), 0);
    // The cancelled loop returns this text as its error; an interrupt is a normal end, so it must
    // not be logged.
    EXPECT_EQ(agent.err().find("context canceled"), std::string::npos) << agent.err();
}

} // namespace
} // namespace relay::testing
