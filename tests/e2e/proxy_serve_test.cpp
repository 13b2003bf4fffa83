// `zerva serve` as the caching git proxy, run as a user runs it, in front of the loopback
// git host of the test support, with the real git as its client.

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/server_process.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/git_upstream.hpp"
#include "tests/support/process.hpp"

namespace zerva::e2e {
namespace {

namespace fs = std::filesystem;
using testing::GitUpstream;
using testing::run_process;

// The processes that are children of `parent` or run inside `folder` (git's pack-objects
// runs in the repository it packs, and outlives its upload-pack when only that is killed).
std::vector<int> processes_of(int parent, const fs::path& folder) {
    std::vector<int> found;
    for (const auto& e : fs::directory_iterator("/proc")) {
        const std::string name = e.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::error_code ec;
        const auto cwd = fs::read_symlink(e.path() / "cwd", ec);
        const bool inside = !ec && cwd.string().starts_with(folder.string());
        const std::string stat = testing::read_file(e.path() / "stat");
        const auto close = stat.rfind(')');
        int ppid = 0;
        if (close != std::string::npos && close + 4 < stat.size()) ppid = std::atoi(stat.c_str() + close + 4);
        if (inside || ppid == parent) found.push_back(std::stoi(name));
    }
    return found;
}

// The value of one metric in a /metrics text, or -1.
long long metric(const std::string& text, const std::string& name) {
    auto at = text.find("\n" + name + " ");
    if (at == std::string::npos) return -1;
    return std::stoll(text.substr(at + name.size() + 2));
}

class ProxyServe : public ::testing::Test {
protected:
    static void SetUpTestSuite() { upstream_ = new GitUpstream(); }
    static void TearDownTestSuite() {
        delete upstream_;
        upstream_ = nullptr;
    }

    void SetUp() override { upstream_->set_outage(false); }

    // Starts the proxy with "gh" pointing at the upstream, plus the extra flags.
    void start(std::vector<std::string> extra = {}) {
        std::vector<std::string> argv{testing::zerva_exe(), "serve", "--listen", "127.0.0.1:0", "--cache-dir",
                                      (dir_.path() / "cache").string(), "--upstream", "gh=" + upstream_->base_url()};
        argv.insert(argv.end(), extra.begin(), extra.end());
        proxy_ = std::make_unique<BackgroundProcess>(argv, std::map<std::string, std::optional<std::string>>{});
        auto port = proxy_->wait_for_listening_port();
        ASSERT_TRUE(port) << proxy_->err();
        port_ = *port;
    }

    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
    std::string metrics() const { return curl("GET", url("/metrics")).body; }

    // git with a home of its own, no prompts and no credential helper.
    testing::ProcessResult git(const std::vector<std::string>& args, const fs::path& cwd = {}) const {
        std::vector<std::string> argv{"git", "-c", "credential.helper=", "-c", "protocol.version=2"};
        argv.insert(argv.end(), args.begin(), args.end());
        testing::ProcessOptions o;
        o.env = {{"HOME", dir_.path().string()},
                 {"GIT_CONFIG_NOSYSTEM", "1"},
                 {"GIT_TERMINAL_PROMPT", "0"},
                 {"GIT_ASKPASS", std::nullopt},
                 {"SSH_ASKPASS", std::nullopt},
                 {"GIT_AUTHOR_NAME", "T"},
                 {"GIT_AUTHOR_EMAIL", "t@example.invalid"},
                 {"GIT_COMMITTER_NAME", "T"},
                 {"GIT_COMMITTER_EMAIL", "t@example.invalid"}};
        if (!cwd.empty()) o.cwd = cwd;
        return run_process(argv, o);
    }

    std::string with_user(const std::string& path, const std::string& user, const std::string& password) const {
        return "http://" + user + ":" + password + "@127.0.0.1:" + std::to_string(port_) + path;
    }

    static GitUpstream* upstream_;
    testing::TempDir dir_{"zerva-proxy-e2e"};
    std::unique_ptr<BackgroundProcess> proxy_;
    std::uint16_t port_ = 0;
};

GitUpstream* ProxyServe::upstream_ = nullptr;

TEST_F(ProxyServe, AnswersItsServicePathsAndStopsCleanlyOnTerm) {
    start();
    auto first = curl("GET", url("/metrics"));
    EXPECT_EQ(first.status, 200);
    EXPECT_EQ(first.headers["content-type"], "text/plain; charset=utf-8");
    EXPECT_EQ(metric(first.body, "zerva_requests_total"), 1);
    // The blocks in their published order (the unit tests hold every name).
    std::vector<std::string> order;
    for (std::size_t at = first.body.find("# TYPE "); at != std::string::npos; at = first.body.find("# TYPE ", at + 1))
        order.push_back(first.body.substr(at + 7, first.body.find(' ', at + 7) - at - 7));
    ASSERT_EQ(order.size(), 22u);
    EXPECT_EQ(order.front(), "zerva_requests_total");
    EXPECT_EQ(order[9], "zerva_query_requests_total");
    EXPECT_EQ(order[10], "zerva_evictions_total");
    EXPECT_EQ(order.back(), "zerva_cache_bytes");

    auto health = curl("POST", url("/healthz"));
    EXPECT_EQ(health.status, 200);
    EXPECT_EQ(health.body, "ok\n");
    auto x = curl("GET", url("/x"));
    EXPECT_EQ(x.status, 404);
    EXPECT_EQ(x.body, "zerva: not a repository path\n");
    EXPECT_EQ(x.headers["x-content-type-options"], "nosniff");
    auto bad = curl("GET", url("/a%zz"));
    EXPECT_EQ(bad.status, 400);
    EXPECT_EQ(bad.body, "400 Bad Request");
    auto host = curl("GET", url("/nope/o/r.git/info/refs"));
    EXPECT_EQ(host.status, 404);
    EXPECT_EQ(host.body, "zerva: unknown upstream host\n");
    EXPECT_EQ(metric(metrics(), "zerva_requests_total"), 6);

    EXPECT_NE(proxy_->err().find("\"msg\":\"zerva serving\",\"listen\":\"127.0.0.1:0\",\"cache_dir\":\"" +
                                 (dir_.path() / "cache").string() + "\",\"upstreams\":\"map[gh:" +
                                 upstream_->base_url() + "]\",\"version\":\"dev\"}"),
              std::string::npos)
        << proxy_->err();
    proxy_->signal(SIGTERM);
    EXPECT_EQ(proxy_->wait(), 0);
}

TEST_F(ProxyServe, RefusesBadFlagsAndBadUpstreams) {
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string err;
    };
    const Case cases[] = {
        {{"--bogus"}, 2, "flag provided but not defined: -bogus"},
        {{"--hosted=false"}, 2, "flag provided but not defined: -hosted"},
        {{"--upstream", "gh"}, 2, "want host=https://base"},
        {{"--upstream", "=https://x"}, 2, "want host=https://base"},
        {{"--upstream", "gh="}, 2, "want host=https://base"},
        {{"--upstream", "gh=a=b"}, 1, "zerva: upstream gh: parse \"a=b\": relative URL without a base\n"},
        {{"--cache-dir", ""}, 1, "zerva: cache dir required\n"},
        {{"--upstream", "ui=http://bob:base-secret-77@127.0.0.1:99999/git"},
         1,
         "zerva: upstream ui: parse \"http://bob:***@127.0.0.1:99999/git\": invalid port number\n"},
        {{"-h"}, 0, "Usage of serve:"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> argv{testing::zerva_exe(), "serve", "--listen", "127.0.0.1:0"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        auto r = run_process(argv);
        EXPECT_EQ(r.status, c.status) << c.args.back() << ": " << r.err;
        EXPECT_NE(r.err.find(c.err), std::string::npos) << c.args.back() << ": " << r.err;
        EXPECT_EQ(r.err.find("base-secret-77"), std::string::npos) << r.err;
    }
}

TEST_F(ProxyServe, TheStartUpLineShowsNoPasswordOfABaseUrl) {
    start({"--upstream", "ui=http://bob:base-secret-77@127.0.0.1:17101/git"});
    EXPECT_TRUE(proxy_->wait_for_err("\"upstreams\":\"map[gh:" + upstream_->base_url() +
                                     " ui:http://bob:***@127.0.0.1:17101/git]\""))
        << proxy_->err();
    EXPECT_EQ(proxy_->err().find("base-secret-77"), std::string::npos) << proxy_->err();
}

TEST_F(ProxyServe, TheUpstreamDecidesWhoReadsAPrivateRepository) {
    start();
    auto anonymous = git({"ls-remote", url("/gh/private/secret.git")});
    EXPECT_NE(anonymous.status, 0);
    EXPECT_NE(anonymous.err.find("could not read Username"), std::string::npos) << anonymous.err;

    auto wrong = git({"ls-remote", with_user("/gh/private/secret.git", GitUpstream::kUser, "bad")});
    EXPECT_NE(wrong.status, 0);

    auto user = git({"ls-remote", with_user("/gh/private/secret.git", GitUpstream::kUser, GitUpstream::kPassword)});
    ASSERT_EQ(user.status, 0) << user.err;
    EXPECT_NE(user.out.find(upstream_->main_commit() + "\trefs/heads/main"), std::string::npos) << user.out;
    auto token = git({"ls-remote", with_user("/gh/private/secret.git", GitUpstream::kTokenUser, GitUpstream::kToken)});
    ASSERT_EQ(token.status, 0) << token.err;
    // The same credential again within the lifetime of the answer: no new probe.
    auto again = git({"ls-remote", with_user("/gh/private/secret.git", GitUpstream::kUser, GitUpstream::kPassword)});
    ASSERT_EQ(again.status, 0) << again.err;

    const auto m = metrics();
    EXPECT_GE(metric(m, "zerva_auth_denied_total"), 2);
    EXPECT_GE(metric(m, "zerva_auth_cache_hits_total"), 1);
    EXPECT_GE(metric(m, "zerva_auth_checks_total"), 4);
    EXPECT_GE(metric(m, "zerva_cold_passthrough_total"), 3);
    EXPECT_EQ(metric(m, "zerva_errors_total"), 0);
}

TEST_F(ProxyServe, DuringAnOutageARecentSuccessStillPasses) {
    start({"--auth-ttl", "1ns"});
    const auto remote = with_user("/gh/private/secret.git", GitUpstream::kUser, GitUpstream::kPassword);
    ASSERT_EQ(git({"ls-remote", remote}).status, 0);
    upstream_->set_outage(true);
    // Allowed on the last known answer; the upstream itself then answers the (cold)
    // advertisement with its 503.
    auto down = curl("GET", url("/gh/private/secret.git/info/refs?service=git-upload-pack"),
                     {"-H", "Authorization: " + GitUpstream::basic(GitUpstream::kUser, GitUpstream::kPassword)});
    EXPECT_EQ(down.status, 503);
    auto stranger = curl("GET", url("/gh/octo/demo.git/info/refs?service=git-upload-pack"));
    EXPECT_EQ(stranger.status, 502);
    EXPECT_EQ(stranger.body, "zerva: auth upstream failed\n");
    const auto m = metrics();
    EXPECT_EQ(metric(m, "zerva_outage_auth_total"), 1);
    EXPECT_EQ(metric(m, "zerva_errors_total"), 1);
    EXPECT_NE(proxy_->err().find("\"level\":\"WARN\",\"msg\":\"upstream down, using last known authorization\""),
              std::string::npos)
        << proxy_->err();
    EXPECT_NE(proxy_->err().find("\"level\":\"ERROR\",\"msg\":\"request failed\",\"repo\":\"gh/octo/demo\","
                                 "\"step\":\"auth upstream\",\"err\":\"status 503\""),
              std::string::npos)
        << proxy_->err();
    // No credential of the client ever reaches the log.
    EXPECT_EQ(proxy_->err().find(GitUpstream::kPassword), std::string::npos);
}

TEST_F(ProxyServe, ClonesAndFetchesAreServedByTheUpstreamUntilTheMirrorIsWarmThenByTheMirror) {
    start();
    auto clone = [&](const std::string& version, const std::string& name) {
        const auto work = dir_.path() / name;
        auto r = git({"-c", "protocol.version=" + version, "clone", "-q", url("/gh/octo/demo.git"), work.string()});
        EXPECT_EQ(r.status, 0) << r.err << proxy_->err();
        EXPECT_EQ(testing::read_file(work / "README.md"), "# demo\n\nA fixture repository, second edition.\n");
        EXPECT_EQ(fs::file_size(work / "big" / "large.bin"), 21u * 1024 * 1024);
        EXPECT_EQ(git({"tag", "--list"}, work).out, "v0.9\nv1.0\n");
        EXPECT_EQ(git({"rev-parse", "HEAD"}, work).out, upstream_->main_commit() + "\n");
        return work;
    };
    // The first clone is the upstream's; once it has been relayed whole the mirror is
    // built in the background.
    clone("0", "cold");
    auto m = metrics();
    EXPECT_GE(metric(m, "zerva_cold_passthrough_total"), 2); // the advertisement and the fetch
    EXPECT_EQ(metric(m, "zerva_local_upload_packs_total"), 0);
    testing::eventually([&] { return metric(m = metrics(), "zerva_warms_total") >= 1; });
    ASSERT_EQ(metric(m, "zerva_warms_total"), 1) << proxy_->err();
    EXPECT_TRUE(fs::exists(dir_.path() / "cache" / "gh" / "octo" / "demo.git" / "zerva-ready"));

    // Now the mirror answers both protocol versions; ls-refs still asks the upstream.
    const auto v2 = clone("2", "warm-v2");
    const auto v0 = clone("0", "warm-v0");
    m = metrics();
    EXPECT_EQ(metric(m, "zerva_local_upload_packs_total"), 2);
    EXPECT_GT(metric(m, "zerva_bytes_served_total"), 21 * 1024 * 1024);
    EXPECT_GE(metric(m, "zerva_lsrefs_upstream_total"), 1);
    EXPECT_EQ(metric(m, "zerva_upload_fallbacks_total"), 0);
    EXPECT_EQ(metric(m, "zerva_errors_total"), 0);

    // A commit only a pull-request ref reaches: v2 learns the ref from the upstream, and
    // v0 names the id; either way the mirror fetches the object by id first.
    auto by_ref = git({"-c", "protocol.version=2", "fetch", "-q", "origin", "refs/pull/1/head"}, v2);
    ASSERT_EQ(by_ref.status, 0) << by_ref.err;
    EXPECT_EQ(git({"rev-parse", "FETCH_HEAD"}, v2).out, upstream_->pull_only_commit() + "\n");
    auto by_id = git({"-c", "protocol.version=0", "fetch", "-q", "origin", upstream_->pull_only_commit()}, v0);
    ASSERT_EQ(by_id.status, 0) << by_id.err;
    EXPECT_EQ(git({"rev-parse", "FETCH_HEAD"}, v0).out, upstream_->pull_only_commit() + "\n");
    // The mirror keeps the fetched commit under a ref of its own, so no gc loses it.
    const auto mirror = dir_.path() / "cache" / "gh" / "octo" / "demo.git";
    const std::string keep = "refs/zerva/keep/" + upstream_->pull_only_commit();
    EXPECT_EQ(git({"--git-dir", mirror.string(), "rev-parse", "--verify", "-q", keep}).out,
              upstream_->pull_only_commit() + "\n");
    m = metrics();
    EXPECT_GE(metric(m, "zerva_oid_fetches_total"), 1);
    EXPECT_GE(metric(m, "zerva_cache_misses_total"), 1);
    EXPECT_EQ(metric(m, "zerva_local_upload_packs_total"), 4);
    EXPECT_EQ(metric(m, "zerva_errors_total"), 0);
}

TEST_F(ProxyServe, ManyColdClonesBuildOneMirrorThatMaintenanceAndEvictionLookAfter) {
    // A small repository of its own beside the rig's fixtures, so fifty clones stay light.
    const fs::path bare = upstream_->repo_dir("octo/demo").parent_path() / "small.git";
    fs::remove_all(bare);
    const fs::path seed = dir_.path() / "seed";
    ASSERT_EQ(git({"init", "-q", "--bare", "-b", "main", bare.string()}).status, 0);
    ASSERT_EQ(git({"init", "-q", "-b", "main", seed.string()}).status, 0);
    auto commit_and_push = [&](const std::string& name) {
        testing::write_file(seed / name, name + "\n");
        ASSERT_EQ(git({"add", name}, seed).status, 0);
        ASSERT_EQ(git({"commit", "-q", "-m", name}, seed).status, 0);
        ASSERT_EQ(git({"push", "-q", bare.string(), "main"}, seed).status, 0);
    };
    commit_and_push("one.txt");

    start({"--maintain-every", "1s", "--debug"});
    constexpr int kClones = 50;
    std::vector<testing::ProcessResult> results(kClones);
    std::vector<std::thread> clients;
    for (int i = 0; i < kClones; ++i) {
        clients.emplace_back([&, i] {
            const auto work = dir_.path() / ("small-" + std::to_string(i));
            results[i] = git({"clone", "-q", url("/gh/octo/small.git"), work.string()});
        });
    }
    for (auto& c : clients) c.join();
    for (int i = 0; i < kClones; ++i) EXPECT_EQ(results[i].status, 0) << i << ": " << results[i].err;
    // Every clone's end started a build or found one running, before the clone could end;
    // once each build that started has ended, no other comes.
    auto lines = [&](std::string_view msg) {
        const std::string log = proxy_->err(), want = "\"msg\":\"" + std::string(msg) + "\"";
        int n = 0;
        for (auto at = log.find(want); at != std::string::npos; at = log.find(want, at + 1)) ++n;
        return n;
    };
    auto ended = [&] { return lines("mirror ready") + lines("warm: open mirror") + lines("warm: sync"); };
    EXPECT_TRUE(testing::eventually([&] { return ended() >= 1 && ended() == lines("warming"); })) << proxy_->err();
    EXPECT_EQ(lines("warming"), 1) << proxy_->err();
    auto m = metrics();
    EXPECT_EQ(metric(m, "zerva_warms_total"), 1) << proxy_->err();
    EXPECT_EQ(metric(m, "zerva_syncs_total"), 1) << proxy_->err();
    EXPECT_EQ(metric(m, "zerva_errors_total"), 0) << proxy_->err();

    // A fetch after a new upstream commit syncs the mirror, which leaves a second pack;
    // the next maintenance folds them into one and writes the commit-graph.
    const fs::path mirror = dir_.path() / "cache" / "gh" / "octo" / "small.git";
    commit_and_push("two.txt");
    const auto work = dir_.path() / "small-0";
    ASSERT_EQ(git({"-c", "protocol.version=0", "pull", "-q", "origin", "main"}, work).status, 0);
    EXPECT_TRUE(fs::exists(work / "two.txt"));
    auto packs = [&] {
        int n = 0;
        for (const auto& e : fs::directory_iterator(mirror / "objects" / "pack")) n += e.path().extension() == ".pack";
        return n;
    };
    auto graph = [&] {
        return fs::exists(mirror / "objects" / "info" / "commit-graph") ||
               fs::exists(mirror / "objects" / "info" / "commit-graphs");
    };
    testing::eventually([&] { return packs() == 1 && graph(); });
    EXPECT_EQ(packs(), 1);
    EXPECT_TRUE(graph());
    proxy_->signal(SIGTERM);
    ASSERT_EQ(proxy_->wait(), 0);

    // Under a budget of one byte the pass at start evicts every idle mirror, logs each,
    // and leaves the trash empty.
    start({"--max-cache-gb", "0.000000001"});
    EXPECT_TRUE(proxy_->wait_for_err("\"msg\":\"evicted mirror\",\"repo\":\"gh/octo/small\",\"bytes\":"))
        << proxy_->err();
    testing::eventually([&] { return !fs::exists(mirror); });
    EXPECT_FALSE(fs::exists(mirror));
    const fs::path trash = dir_.path() / "cache" / ".trash";
    EXPECT_TRUE(testing::eventually([&] { return !fs::exists(trash) || fs::is_empty(trash); }));
    EXPECT_EQ(metric(metrics(), "zerva_evictions_total"), 1);
    fs::remove_all(bare);
}

TEST_F(ProxyServe, AClientThatLeavesMidCloneTakesItsGitWithIt) {
    start();
    const auto warm = dir_.path() / "warm";
    ASSERT_EQ(git({"clone", "-q", url("/gh/octo/demo.git"), warm.string()}).status, 0);
    testing::eventually([&] { return metric(metrics(), "zerva_warms_total") >= 1; });
    ASSERT_EQ(metric(metrics(), "zerva_warms_total"), 1);

    // A fetch of the whole history (over 20 MiB of pack) whose reader stops after a few
    // kilobytes: git's output fills the pipe, so only a kill ends it.
    auto pkt = [](const std::string& line) {
        char head[5];
        std::snprintf(head, sizeof head, "%04zx", line.size() + 4);
        return std::string(head) + line;
    };
    const std::string body = pkt("command=fetch\n") + "0001" + pkt("no-progress\n") +
                             pkt("want " + upstream_->main_commit() + "\n") + pkt("done\n") + "0000";
    const auto request = dir_.path() / "fetch.req";
    testing::write_file(request, body);
    const std::string shell = "curl -s -X POST -H 'Git-Protocol: version=2' "
                              "-H 'Content-Type: application/x-git-upload-pack-request' --data-binary @" +
                              request.string() + " " + url("/gh/octo/demo.git/git-upload-pack") +
                              " | head -c 4096 > /dev/null";
    ASSERT_EQ(run_process({"sh", "-c", shell}).status, 0);
    const fs::path mirror = dir_.path() / "cache" / "gh" / "octo" / "demo.git";
    std::vector<int> left;
    testing::eventually([&] { return (left = processes_of(proxy_->pid(), mirror)).empty(); });
    EXPECT_TRUE(left.empty()) << left.size() << " left, the first " << left.front();
    EXPECT_EQ(metric(metrics(), "zerva_local_upload_packs_total"), 1);
}

TEST_F(ProxyServe, PushesPassStraightThrough) {
    start();
    const auto work = dir_.path() / "push";
    ASSERT_EQ(git({"clone", "-q", url("/gh/octo/push.git"), work.string()}).status, 0);
    testing::write_file(work / "pushed.txt", "through the proxy\n");
    ASSERT_EQ(git({"add", "pushed.txt"}, work).status, 0);
    ASSERT_EQ(git({"commit", "-q", "-m", "pushed through the proxy"}, work).status, 0);
    auto push = git({"push", "-q", "origin", "HEAD:refs/heads/from-proxy"}, work);
    ASSERT_EQ(push.status, 0) << push.err;
    const auto head = git({"rev-parse", "HEAD"}, work).out;
    auto upstream_head = git({"--git-dir", upstream_->repo_dir("octo/push").string(), "rev-parse", "from-proxy"});
    EXPECT_EQ(upstream_head.out, head);
    EXPECT_EQ(metric(metrics(), "zerva_passthrough_total"), 2); // the receive-pack advertisement and POST

    // A signed-in push to the private area passes too; the upstream judges it.
    const auto secret = dir_.path() / "secret";
    const auto remote = with_user("/gh/private/secret.git", GitUpstream::kUser, GitUpstream::kPassword);
    ASSERT_EQ(git({"clone", "-q", remote, secret.string()}).status, 0);
    ASSERT_EQ(git({"commit", "-q", "--allow-empty", "-m", "private push"}, secret).status, 0);
    auto private_push = git({"push", "-q", "origin", "HEAD:refs/heads/signed-in"}, secret);
    ASSERT_EQ(private_push.status, 0) << private_push.err;
    EXPECT_EQ(git({"--git-dir", upstream_->repo_dir("private/secret").string(), "rev-parse", "signed-in"}).out,
              git({"rev-parse", "HEAD"}, secret).out);
}

} // namespace
} // namespace zerva::e2e
