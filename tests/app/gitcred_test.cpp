// The git credential helper and the quoting of the git set-up commands: the pieces on
// their own, and `zerva credential` run as git runs it, with the real git behind it.

#include "app/gitcred.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "app/commands.hpp"
#include "core/base64.hpp"
#include "tests/support/git_home.hpp"
#include "tests/support/process.hpp"

namespace zerva::app {
namespace {

using testing::GitHome;
using testing::run_process;
using testing::write_file;

TEST(ShellQuote, EveryShellCharacterIsQuotedAndReadsBackUnchanged) {
    struct Case {
        std::string word;
        std::string quoted;
    };
    const Case cases[] = {
        {"git", "git"},
        {"--global", "--global"},
        {"url.http://10.0.0.2:7979/github.com/.insteadOf", "url.http://10.0.0.2:7979/github.com/.insteadOf"},
        {"a+b@c,d_e", "a+b@c,d_e"},
        {"", "''"},
        {"two words", "'two words'"},
        {"it's", "'it'\\''s'"},
        {"!/usr/bin/zerva credential", "'!/usr/bin/zerva credential'"},
        {"caf\xc3\xa9", "'caf\xc3\xa9'"},
    };
    for (const Case& c : cases) EXPECT_EQ(shell_quote_word(c.word), c.quoted) << c.word;
    // Each character a POSIX shell reads specially somewhere in a word, on its own.
    for (char special : std::string("`;&|<>()\n$\"\\*?[]#~=% \t!{}^'")) {
        std::string word = std::string("a") + special + "b";
        EXPECT_TRUE(shell_quote_word(word).starts_with('\'')) << word;
    }

    // The real shell reads the line back as the same words.
    const std::vector<std::string> words = {"plain", "", "two words", "it's", "`id`", "$(id)", "a;b&c|d", "<x>",
                                            "(y)", "line\nbreak", "$HOME", "\"q\"", "back\\slash", "*", "?", "[a]",
                                            "#c", "~", "x=y", "%1", "tab\there", "!bang", "'", "''"};
    auto r = run_process({"sh", "-c", "printf '[%s]\\n' " + shell_quote(words)});
    std::string expected;
    for (const auto& w : words) expected += "[" + w + "]\n";
    EXPECT_EQ(r.out, expected);
    EXPECT_EQ(r.status, 0) << r.err;
}

TEST(CredentialHelperCommand, PlainPathsStayPlainOthersBecomeAQuotedShellCommand) {
    EXPECT_EQ(credential_helper_command("/usr/local/bin/zerva"), "/usr/local/bin/zerva credential");
    EXPECT_EQ(credential_helper_command("/opt/my tools/zerva"), "!'/opt/my tools/zerva' credential");
    EXPECT_EQ(credential_helper_command("/home/o'brien/zerva"), "!'/home/o'\\''brien/zerva' credential");
    EXPECT_EQ(credential_helper_command("/opt/z\xc3\xa9/zerva"), "!'/opt/z\xc3\xa9/zerva' credential");
    EXPECT_EQ(credential_helper_command("/opt/$x/zerva"), "!'/opt/$x/zerva' credential");
}

TEST(CredentialHost, SchemeDefaultPortsAndCaseDoNotTellServersApart) {
    EXPECT_EQ(normalize_credential_host("https", "Zerva.Example:443"), "https://zerva.example");
    EXPECT_EQ(normalize_credential_host("https", "zerva.example"), "https://zerva.example");
    EXPECT_EQ(normalize_credential_host("http", "H:80"), "http://h");
    EXPECT_EQ(normalize_credential_host("http", "h:443"), "http://h:443");
    EXPECT_EQ(normalize_credential_host("https", "h:80"), "https://h:80");
    EXPECT_EQ(normalize_credential_host("http", "127.0.0.1:7979"), "http://127.0.0.1:7979");
}

TEST(EqualFold, AsciiCaseAndTheTwoUnicodeLookAlikes) {
    EXPECT_TRUE(equal_fold("Authorization", "authorization"));
    EXPECT_TRUE(equal_fold("BASIC", "basic"));
    EXPECT_TRUE(equal_fold("ba\xc5\xbfic", "basic"));         // long s
    EXPECT_TRUE(equal_fold("\xe2\x84\xaa" "ey", "key"));          // Kelvin sign
    EXPECT_FALSE(equal_fold("basi", "basic"));
    EXPECT_FALSE(equal_fold("basics", "basic"));
    EXPECT_FALSE(equal_fold("b\xc3\xa1sic", "basic"));
    EXPECT_FALSE(equal_fold("bas\xffic", "basic"));
    EXPECT_TRUE(equal_fold("", ""));
}

TEST(CommandStatusText, TheSetUpCommandsNameTheirSignals) {
    EXPECT_EQ(command_status_text({128, 0}), "exit status 128");
    EXPECT_EQ(command_status_text({0, 1}), "signal: hangup");
    EXPECT_EQ(command_status_text({0, 3}), "signal: quit");
    EXPECT_EQ(command_status_text({0, 6}), "signal: abort trap");
    EXPECT_EQ(command_status_text({0, 13}), "signal: broken pipe");
    EXPECT_EQ(command_status_text({0, 7}), "signal: signal 7");
}

// `zerva credential` as git runs it, in a home of its own.
class CredentialHelper : public ::testing::Test {
protected:
    GitHome h;

    // git's own store for the upstream host, with one saved credential.
    void store_upstream_credential(const std::string& host) {
        write_file(h.path("store"), "https://saved-user:saved-pass@" + host + "\n");
        ::chmod(h.path("store").c_str(), 0600);
        write_file(h.home() / ".gitconfig",
                   "[credential \"https://" + host + "\"]\n\thelper = store --file " + h.path("store").string() + "\n");
    }
};

TEST_F(CredentialHelper, NeverFailsTowardsGit) {
    struct Case {
        std::string name;
        std::string config;                                        // config.json, when not empty
        std::map<std::string, std::optional<std::string>> env;      // on top of the home's
        std::vector<std::string> args;
        std::string input;
        std::string out;
        std::string err;     // the whole standard error, or its start when it ends in "*"
        bool runs_git;       // whether a git child was started
    };
    const std::string own = "protocol=http\nhost=127.0.0.1:7979\npath=git/local/app.git\n\n";
    write_file(h.path("keys/open.env"), "PELM_API_KEY=pk_live\n");
    ::chmod(h.path("keys/open.env").c_str(), 0644);
    ::chmod(h.path("keys").c_str(), 0755);
    const std::string open_keys = "{\"pelm_key_files\": [\"" + h.path("keys/open.env").string() + "\"]}";
    const std::string config_path = (h.config_dir() / "config.json").string();
    const Case cases[] = {
        {"inner run", "{\"token\": \"t0k\"}", {{"ZERVA_CREDENTIAL_INNER", "1"}}, {"get"}, own, "", "", false},
        {"settings unreadable", "{", {}, {"get"}, own, "", "zerva credential: " + config_path + ": *", false},
        {"client cannot be built", "", {{"ZERVA_URL", "ftp://x"}, {"ZERVA_CREDENTIAL_HOST", "nowhere.invalid"}},
         {"get"}, own, "", "zerva credential: ZERVA_URL \"ftp://x\" is not an http or https URL\n*", true},
        {"key file refused", open_keys, {}, {"get"}, own, "",
         "zerva credential: " + h.path("keys/open.env").string() + " can be read by others, so its PELM_API_KEY isn't used\n",
         false},
        {"empty token", "{\"url\": \"http://127.0.0.1:7979\"}", {}, {"get"}, own, "", "", false},
        {"token with a line feed", "", {{"ZERVA_TOKEN", "abc\ndef"}}, {"get"}, own, "",
         "zerva credential: the token is not one line\n", false},
        {"token with a carriage return", "{\"token\": \"abc\\rdef\"}", {}, {"get"}, own, "",
         "zerva credential: the token is not one line\n", false},
        {"own server store", "{\"token\": \"t0k\"}", {}, {"store"}, own + "username=zerva\npassword=t0k\n", "", "", false},
        {"own server erase", "{\"token\": \"t0k\"}", {}, {"erase"}, own, "", "", false},
        {"git missing", "", {{"PATH", "/nonexistent"}}, {"get"}, "protocol=https\nhost=x.example\n\n", "", "", false},
        {"unknown operation", "", {{"ZERVA_CREDENTIAL_HOST", "nowhere.invalid"}}, {"frob"},
         "protocol=https\nhost=x.example\n\n", "", "", false},
        // git's own refusal to prompt passes through on standard error.
        {"no settings at all", "", {{"ZERVA_CREDENTIAL_HOST", "nowhere.invalid"}}, {"get"}, own, "", "*", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(h.config_dir() / "config.json");
        if (!c.config.empty()) h.config(c.config);
        h.clear_git_log();
        std::vector<std::string> args = {"credential"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        auto r = h.zerva(args, c.input, c.env);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, c.out);
        if (c.err.ends_with('*')) {
            EXPECT_TRUE(r.err.starts_with(c.err.substr(0, c.err.size() - 1))) << r.err;
        } else {
            EXPECT_EQ(r.err, c.err);
        }
        EXPECT_EQ(!h.git_log().empty(), c.runs_git) << h.git_log();
    }
    // Only a wrong call is an error, as the command line reports any.
    for (auto args : {std::vector<std::string>{"credential"}, std::vector<std::string>{"credential", "get", "x"}}) {
        auto r = h.zerva(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "zerva: usage: zerva credential get|store|erase\n");
    }
}

TEST_F(CredentialHelper, TheOwnServerGetsTheWorkspacesToken) {
    h.config("{\"url\": \"https://Zerva.Example/zerva/\", \"token\": \"configured-token\"}");
    h.token_file("team", "team-token");
    struct Case {
        std::string input;
        std::string password; // empty: not the own server, so no answer at all
    };
    const Case cases[] = {
        {"protocol=https\nhost=zerva.example\npath=zerva/git/team/app.git\n\n", "team-token"},
        {"protocol=HTTPS\nhost=ZERVA.EXAMPLE:443\npath=/zerva/git/team/app.git\n", "team-token"},
        {"protocol=https\r\nhost=zerva.example\r\npath=zerva/git/team/app.git\r\n\r\n", "team-token"},
        {"protocol=https\nhost=zerva.example\npath=git/team/app.git\n\n", "configured-token"},
        {"protocol=https\nhost=zerva.example\npath=zerva/git/Team/app.git\n\n", "configured-token"},
        {"protocol=https\nhost=zerva.example\n\n", "configured-token"},
        {"protocol=https\nhost=zerva.example\npath=zerva/git/team/a.git\nhost=other.example\n\n", ""},
        {"protocol=https\n\nhost=zerva.example\n", ""},          // nothing after the empty line is read
        {"protocol=https\nhost=\n\n", ""},
        {"protocol=https\nhost=zerva.example:8443\n\n", ""},
        {"protocol=http\nhost=zerva.example\n\n", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        auto r = h.zerva({"credential", "get"}, c.input, {{"ZERVA_CREDENTIAL_HOST", "nowhere.invalid"}});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, c.password.empty() ? "" : "username=zerva\npassword=" + c.password + "\n");
        if (!c.password.empty()) {
            EXPECT_EQ(r.err, "");
        }
    }
}

// The helper reads the settings twice (to find the server, then the key files), but says
// what is wrong with them once.
TEST_F(CredentialHelper, AConfigOthersMayReadIsWarnedAboutOnce) {
    h.config("{\"url\": \"http://127.0.0.1:7979\", \"token\": \"t0k\"}");
    const std::string path = (h.config_dir() / "config.json").string();
    ::chmod(path.c_str(), 0644);
    ::chmod(h.config_dir().c_str(), 0755);
    auto r = h.zerva({"credential", "get"}, "protocol=http\nhost=127.0.0.1:7979\npath=git/local/app.git\n\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "username=zerva\npassword=t0k\n");
    EXPECT_EQ(r.err, "zerva: warning: " + path + " can be read by others and holds a token; make it private (chmod 600)\n");
}

TEST_F(CredentialHelper, OtherHostsGetWhatGitHoldsForTheUpstream) {
    store_upstream_credential("upstream.example");
    const std::map<std::string, std::optional<std::string>> upstream = {{"ZERVA_CREDENTIAL_HOST", "upstream.example"}};
    // A request for the proxy is answered with the upstream's credential, reduced to the
    // user name and password; nothing of the proxy's host is asked about.
    auto r = h.zerva({"credential", "get"}, "protocol=http\nhost=127.0.0.1:7979\npath=github.com/o/r.git\n\n", upstream);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "username=saved-user\npassword=saved-pass\n");
    EXPECT_NE(h.git_log().find("credential fill"), std::string::npos) << h.git_log();

    // store passes the request's user name and password on, for the upstream host only.
    r = h.zerva({"credential", "store"}, "protocol=http\nhost=127.0.0.1:7979\nusername=new-user\npassword=new-pass\n\n",
                upstream);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(testing::read_file(h.path("store")).find("https://new-user:new-pass@upstream.example"), std::string::npos)
        << testing::read_file(h.path("store"));
    r = h.zerva({"credential", "erase"}, "protocol=http\nhost=127.0.0.1:7979\nusername=new-user\npassword=new-pass\n\n",
                upstream);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(testing::read_file(h.path("store")).find("new-user"), std::string::npos);

    // A Basic header in http.extraheader answers without asking git's credential store;
    // the header name and the scheme word in any case. Other headers are not used.
    struct Case {
        std::string header;
        std::string out;
    };
    const Case cases[] = {
        {"AUTHORIZATION: bAsIc " + core::base64_encode("hdr-user:hdr:pass"), "username=hdr-user\npassword=hdr:pass\n"},
        {"Authorization: Bearer abc", "username=saved-user\npassword=saved-pass\n"},
        {"Authorization: Basic not*base64", "username=saved-user\npassword=saved-pass\n"},
        {"Authorization: Basic " + core::base64_encode("no-colon"), "username=saved-user\npassword=saved-pass\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.header);
        store_upstream_credential("upstream.example");
        auto set = h.git({"config", "--global", "http.https://upstream.example/.extraheader", c.header});
        ASSERT_EQ(set.status, 0) << set.err;
        h.clear_git_log();
        r = h.zerva({"credential", "get"}, "protocol=https\nhost=anything.example\n\n", upstream);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(h.git_log().find("credential fill") != std::string::npos, c.out.find("saved") != std::string::npos);
    }
}

// client-config registers the helper for any proxy, but the upstream's credentials travel
// only where no one on the network can read them: over https, or over plain http to this
// machine. git asks as it would before a fetch through the proxy (nothing is dialled).
TEST_F(CredentialHelper, UpstreamCredentialsGoOnlyOverHttpsOrToThisMachine) {
    const std::string header = "Authorization: Basic " + core::base64_encode("gh-user:ghp_secret");
    ASSERT_EQ(h.git({"config", "--global", "http.https://github.com/.extraheader", header}).status, 0);
    const std::string warning = "is plain http on another machine, so zerva credential gives it no GitHub credentials";
    struct Case {
        std::string proxy;
        bool answered;
    };
    const Case cases[] = {
        {"http://127.0.0.1:7979", true},  {"http://127.7.0.1:7979", true},   {"http://[::1]:7979", true},
        {"http://localhost:7979", true},  {"https://10.1.2.3:7979", true},   {"http://[::ffff:127.0.0.1]:7979", true},
        {"http://10.1.2.3:7979", false},  {"http://[fd00::1]:7979", false},  {"http://[::ffff:10.1.2.3]:7979", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.proxy);
        auto config = h.zerva({"client-config", "--proxy", c.proxy, "--apply"});
        ASSERT_EQ(config.status, 0) << config.err;
        EXPECT_EQ(config.err.find(warning) != std::string::npos, !c.answered) << config.err;
        EXPECT_EQ(h.zerva({"client-config", "--proxy", c.proxy + "/"}).err, config.err); // printing warns alike

        auto got = h.git({"credential", "fill"}, "url=" + c.proxy + "/github.com/o/private.git\n\n");
        EXPECT_EQ(got.out.find("ghp_secret") != std::string::npos, c.answered) << got.out << got.err;
        if (!c.answered) {
            EXPECT_NE(got.status, 0) << got.out; // no helper answered and git may not prompt
        }
        // Nor may such a request change what git keeps for the upstream.
        const std::string protocol = c.proxy.substr(0, c.proxy.find(':'));
        const std::string host = c.proxy.substr(c.proxy.find("//") + 2);
        for (const char* operation : {"store", "erase"}) {
            h.clear_git_log();
            auto r = h.zerva({"credential", operation},
                             "protocol=" + protocol + "\nhost=" + host + "\nusername=u\npassword=p\n\n");
            EXPECT_EQ(r.status, 0);
            EXPECT_EQ(h.git_log().find("credential") == std::string::npos, !c.answered) << operation << h.git_log();
        }
    }
}

// Over plain http only a host that is this machine as a whole gets them: one that merely
// begins like a loopback address, or reads as one to some resolvers, is a name that can
// lead anywhere.
TEST_F(CredentialHelper, AHostThatOnlyLooksLikeThisMachineGetsNoCredentials) {
    const std::string header = "Authorization: Basic " + core::base64_encode("x-access-token:ghp_secret");
    ASSERT_EQ(h.git({"config", "--global", "http.https://github.com/.extraheader", header}).status, 0);
    struct Case {
        std::string host;
        bool answered;
    };
    const Case cases[] = {
        {"127.0.0.1:7979", true},
        {"LOCALHOST:7979", true},
        {"[::1]:7979", true},
        {"127.0.0.1.evil.example:7979", false},
        {"127.1.2.3.example", false},
        {"10.0.0.1.x", false},
        {"localhost.:7979", false},
        {"localhost.evil.example", false},
        {"2130706433:7979", false},
        {"0x7f.0.0.1", false},
        {"0177.0.0.1", false},
        {"127.000.000.001", false},
        {"127.0.0.1/x.evil.example", false},
        {"127.0.0.1:7979x", false},
        {"user@127.0.0.1", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host);
        h.clear_git_log();
        auto r = h.zerva({"credential", "get"}, "protocol=http\nhost=" + c.host + "\n\n");
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, c.answered ? "username=x-access-token\npassword=ghp_secret\n" : "");
        if (!c.answered) {
            EXPECT_EQ(h.git_log(), ""); // not even git's store is asked
        }
    }
}

// Every flag that the usage text offers for client-config is one it takes.
TEST(ClientConfigUsage, EveryFlagItListsIsAccepted) {
    const std::string usage = usage_text();
    const auto start = usage.find("zerva client-config ");
    ASSERT_NE(start, std::string::npos);
    const std::string line = usage.substr(start, usage.find('\n', start) - start);
    GitHome h;
    std::vector<std::string> flags;
    for (auto at = line.find("--"); at != std::string::npos; at = line.find("--", at + 2)) {
        const auto end = line.find_first_of(" ]|", at);
        const std::string flag = line.substr(at, end - at);
        if (flag == "--proxy") continue;
        flags.push_back(flag);
        auto r = h.zerva({"client-config", "--proxy", "http://127.0.0.1:7979", flag});
        EXPECT_EQ(r.status, 0) << flag << ": " << r.err;
    }
    EXPECT_EQ(flags, (std::vector<std::string>{"--apply", "--global", "--system"})) << line;
}

} // namespace
} // namespace zerva::app

