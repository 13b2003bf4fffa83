// The real git set up by `zerva setup-git` and `zerva client-config` in a home of its
// own: git asks `zerva credential` about the live hosted server and nothing else, fetches
// of the GitHub host are rewritten to a proxy, and a program path full of shell
// characters still works.

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/base64.hpp"
#include "tests/e2e/hosted_setup.hpp"
#include "tests/e2e/server_process.hpp"
#include "tests/support/git_home.hpp"

namespace zerva::e2e {
namespace {

using testing::GitHome;

std::string origin_of(const ServerSetup& s) { return "http://127.0.0.1:" + std::to_string(s.port); }

// What `git credential fill` answers for a URL, and what git traced meanwhile.
testing::ProcessResult fill(const GitHome& h, const std::string& url) {
    return h.git({"credential", "fill"}, "url=" + url + "\n\n", {{"GIT_TRACE", "1"}});
}

std::string password_of(const std::string& answer) {
    auto at = answer.find("\npassword=");
    if (at == std::string::npos) return "";
    auto end = answer.find('\n', at + 1);
    return answer.substr(at + 10, end - at - 10);
}

// The built program under a path with a blank, both quotes and shell characters: a hard
// link when the folders share a file system, else a copy.
class OddProgram {
public:
    OddProgram() {
        std::filesystem::create_directories(dir_);
        std::error_code ec;
        std::filesystem::create_hard_link(testing::zerva_exe(), path_, ec);
        if (ec) std::filesystem::copy_file(testing::zerva_exe(), path_);
        ::chmod(path_.c_str(), 0755);
    }
    std::string path() const { return path_.string(); }

private:
    testing::TempDir root_{"zerva-odd"};
    std::filesystem::path dir_ = root_ / "a b 'single' \"double\" $HOME `id` ;&|()<>*?[x]#~=%\\ !";
    std::filesystem::path path_ = dir_ / "zerva";
};

TEST(GitSetup, GitAsksTheHelperAboutTheServerAndNothingElse) {
    ServerSetup s;
    auto server = start(s);
    GitHome h;
    h.config("{\"url\": \"" + s.url("") + "\", \"token\": \"" + kToken + "\"}");
    h.token_file("team", "team-token-of-its-own");
    const std::string exe = std::filesystem::canonical(testing::zerva_exe()).string();
    const std::string origin = origin_of(s);

    for (int run = 0; run < 2; ++run) {
        auto r = h.zerva({"setup-git"});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "git signs in to " + origin + " with " + exe + " credential\n");
        EXPECT_EQ(r.err, "");
    }
    // Twice run, one helper: the empty entry first clears what git would try before it.
    auto helpers = h.git({"config", "--global", "--get-all", "credential." + origin + ".helper"});
    EXPECT_EQ(helpers.out, "\n" + exe + " credential\n");
    EXPECT_EQ(h.git({"config", "--global", "credential." + origin + ".useHttpPath"}).out, "true\n");
    // Registered for the server's URL only, never for every host.
    EXPECT_EQ(h.git({"config", "--global", "--get-regexp", "^credential\\.helper$"}).status, 1);

    auto local = fill(h, origin + "/git/local/app.git");
    ASSERT_EQ(local.status, 0) << local.err;
    EXPECT_NE(local.out.find("username=zerva\npassword=" + kToken + "\n"), std::string::npos) << local.out;
    EXPECT_NE(local.err.find("credential get"), std::string::npos) << local.err;
    auto team = fill(h, origin + "/git/team/app.git");
    EXPECT_EQ(password_of(team.out), "team-token-of-its-own") << team.out;

    // The answer signs in to the live server.
    EXPECT_EQ(curl("GET", s.url("/api/v1/w/local/repos"), {"-u", "zerva:" + password_of(local.out)}).status, 200);
    EXPECT_EQ(curl("GET", s.url("/api/v1/w/local/repos")).status, 401);

    // Another host, or another port of the same host: git never runs the helper.
    for (const std::string& other : std::vector<std::string>{"http://127.0.0.2:" + std::to_string(s.port) + "/git/local/app.git",
                                                             "http://127.0.0.1:" + std::to_string(s.port + 1) +
                                                                 "/git/local/app.git",
                                                             "https://github.com/o/r.git"}) {
        SCOPED_TRACE(other);
        h.clear_git_log();
        auto r = fill(h, other);
        EXPECT_NE(r.status, 0); // nothing to answer with, and no prompt
        EXPECT_EQ(r.err.find("credential get"), std::string::npos) << r.err;
        EXPECT_EQ(h.git_log(), "credential fill\n"); // the helper would have run git config
    }
}

TEST(GitSetup, SystemScopeWarningsAndFailures) {
    GitHome h; // the default server address; nothing is contacted
    const std::string system_file = h.path("system.gitconfig").string();
    const std::map<std::string, std::optional<std::string>> system = {{"GIT_CONFIG_SYSTEM", system_file}};

    // No token anywhere: set up all the same, with a warning naming where one goes.
    auto r = h.zerva({"setup-git", "--system"}, "", system);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string config_dir = h.config_dir().string();
    EXPECT_EQ(r.err, "zerva: no token is set yet: put one in " + config_dir + "/config.json (\"token\"), " + config_dir +
                         "/tokens/<workspace>, or ZERVA_TOKEN\n");
    auto helpers = h.git({"config", "--system", "--get-all", "credential.http://127.0.0.1:7979.helper"}, "", system);
    EXPECT_EQ(helpers.out, "\n" + std::filesystem::canonical(testing::zerva_exe()).string() + " credential\n");
    EXPECT_FALSE(std::filesystem::exists(h.home() / ".gitconfig"));

    r = h.zerva({"setup-git"}, "", {{"PATH", "/nonexistent"}});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "zerva: git config --global --replace-all credential.http://127.0.0.1:7979.helper : exec: \"git\": "
                     "executable file not found in $PATH: \n");

    // git's own refusal comes with its output.
    ::mkdir((h.home() / ".gitconfig").c_str(), 0700);
    r = h.zerva({"setup-git"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.err.starts_with("zerva: git config --global --replace-all credential.http://127.0.0.1:7979.helper : "
                                  "exit status 128: warning: unable to access "))
        << r.err;
    EXPECT_TRUE(r.err.ends_with("reading the configuration files\n")) << r.err; // trimmed, then the line's end

    r = h.zerva({"setup-git", "extra"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "zerva: usage: zerva setup-git [--system]\n");
    r = h.zerva({"setup-git", "--bogus"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.err.ends_with("zerva: flag provided but not defined: -bogus\n")) << r.err;
}

TEST(GitSetup, GitUrlPrintsTheRemoteWithoutAToken) {
    GitHome h;
    h.config("{\"url\": \"https://zerva.example/base/\", \"workspace\": \"team\", \"token\": \"secret\"}");
    struct Case {
        std::string ref;
        int status;
        std::string out;
    };
    const Case cases[] = {
        {"app", 0, "https://zerva.example/base/git/team/app.git\n"},
        {"other/app", 0, "https://zerva.example/base/git/other/app.git\n"},
        {"Team/app", 1, ""},
        {"a/b/c", 1, ""},
    };
    for (const Case& c : cases) {
        auto r = h.zerva({"git-url", c.ref});
        EXPECT_EQ(r.status, c.status) << c.ref;
        EXPECT_EQ(r.out, c.out) << c.ref;
        EXPECT_EQ(r.err, c.status ? "zerva: usage: zerva git-url <workspace>/<name> | <name>\n" : "") << c.ref;
    }
    EXPECT_EQ(h.zerva({"git-url"}).status, 1);
}

TEST(ClientConfig, PrintsTheCommandsOrAppliesThem) {
    ServerSetup s;
    auto server = start(s);
    GitHome h;
    const std::string exe = std::filesystem::canonical(testing::zerva_exe()).string();
    const std::string proxy = origin_of(s);
    const std::string printed = "git config --global url." + proxy + "/github.com/.insteadOf https://github.com/\n"
                                "git config --global url.https://github.com/.pushInsteadOf https://github.com/\n"
                                "git config --global credential." + proxy + ".helper '!" + exe + " credential'\n";
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"client-config", "--proxy", proxy}, {"client-config", "--proxy", proxy + "/"},
          {"client-config", "--proxy=" + proxy, "extra", "words"}}) {
        auto r = h.zerva(args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, printed);
    }
    auto two = h.zerva({"client-config", "--proxy", proxy + "//", "--system"});
    EXPECT_NE(two.out.find("git config --system url." + proxy + "//github.com/.insteadOf"), std::string::npos) << two.out;
    EXPECT_EQ(two.out.find("--global"), std::string::npos);
    for (auto args : {std::vector<std::string>{"client-config"}, std::vector<std::string>{"client-config", "--apply"}}) {
        auto r = h.zerva(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "zerva: --proxy is required\n");
    }
    EXPECT_FALSE(std::filesystem::exists(h.home() / ".gitconfig")); // printing wrote nothing

    auto applied = h.zerva({"client-config", "--proxy", proxy, "--apply"});
    ASSERT_EQ(applied.status, 0) << applied.err;
    EXPECT_EQ(applied.out, "");
    auto helper = h.git({"config", "--get-urlmatch", "credential.helper", proxy + "/github.com/o/r.git"});
    EXPECT_EQ(helper.out, "!" + exe + " credential\n");
    EXPECT_EQ(h.git({"config", "--get-urlmatch", "credential.helper", "https://github.com/o/r.git"}).status, 1);
    EXPECT_EQ(h.git({"config", "--global", "url." + proxy + "/github.com/.insteadOf"}).out, "https://github.com/\n");
    EXPECT_EQ(h.git({"config", "--global", "url.https://github.com/.pushInsteadOf"}).out, "https://github.com/\n");

    // A fetch of GitHub goes to the proxy (here the live server, which has no such repo).
    auto ls = h.git({"ls-remote", "https://github.com/owner/repo.git"}, "", {{"GIT_TRACE", "1"}});
    EXPECT_NE(ls.status, 0);
    EXPECT_NE(ls.err.find(proxy + "/github.com/owner/repo.git"), std::string::npos) << ls.err;
    EXPECT_EQ(ls.err.find("remote-https"), std::string::npos) << ls.err;

    // A failing git command is named as printed, with git's own words.
    std::filesystem::remove(h.home() / ".gitconfig");
    ::mkdir((h.home() / ".gitconfig").c_str(), 0700);
    auto refused = h.zerva({"client-config", "--proxy", proxy, "--apply"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_TRUE(refused.err.starts_with("zerva: git config --global url." + proxy +
                                        "/github.com/.insteadOf https://github.com/: exit status "))
        << refused.err;
}

TEST(ClientConfig, AProgramPathFullOfShellCharactersStillWorksThroughGit) {
    ServerSetup s;
    auto server = start(s);
    OddProgram odd;
    const std::string upstream_header =
        "Authorization: Basic " + core::base64_encode("gh-user:gh-pass");

    // setup-git: git runs the quoted path through its shell and gets the server's token.
    GitHome h;
    h.config("{\"url\": \"" + s.url("") + "\", \"token\": \"" + kToken + "\"}");
    auto r = h.run({odd.path(), "setup-git"});
    ASSERT_EQ(r.status, 0) << r.err;
    auto answer = fill(h, origin_of(s) + "/git/local/app.git");
    ASSERT_EQ(answer.status, 0) << answer.err;
    EXPECT_EQ(password_of(answer.out), kToken);

    // client-config --apply, and the printed lines pasted into a shell: either way git's
    // request for the proxy gets the upstream's credential.
    const std::string proxy = "http://127.0.0.1:7979";
    for (bool apply : {true, false}) {
        SCOPED_TRACE(apply ? "applied" : "pasted");
        GitHome p;
        ASSERT_EQ(p.git({"config", "--global", "http.https://github.com/.extraheader", upstream_header}).status, 0);
        if (apply) {
            r = p.run({odd.path(), "client-config", "--proxy", proxy, "--apply"});
            ASSERT_EQ(r.status, 0) << r.err;
        } else {
            r = p.run({odd.path(), "client-config", "--proxy", proxy});
            ASSERT_EQ(r.status, 0) << r.err;
            auto pasted = p.run({"sh", "-e"}, r.out);
            ASSERT_EQ(pasted.status, 0) << pasted.err;
        }
        auto got = fill(p, proxy + "/github.com/o/r.git");
        ASSERT_EQ(got.status, 0) << got.err;
        EXPECT_NE(got.out.find("username=gh-user\npassword=gh-pass\n"), std::string::npos) << got.out;
    }
}

} // namespace
} // namespace zerva::e2e
