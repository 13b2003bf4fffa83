// Mirrors against a real smart-HTTP upstream on loopback (lighttpd and git http-backend):
// the client's Basic credentials open a private repository through git's environment
// alone, a missing or wrong one fails without a prompt, and a commit that only a pull
// ref reaches is fetched by id.

#include <gtest/gtest.h>

#include "proxy/mirror_fetch.hpp"
#include "proxy/mirror_sync.hpp"
#include "tests/proxy/git_fixture.hpp"
#include "tests/support/async.hpp"
#include "tests/support/git_upstream.hpp"

namespace zerva::proxy {
namespace {

namespace fs = std::filesystem;
using testing::GitUpstream;

// Joins a proxy state to the HTTP upstream under the host name gh. The constructor points the
// proxy at the recording wrapper, so a test can read back the arguments git was given.
struct HttpRig {
    HttpRig() : git(dir) {
        ProxyConfig config;
        config.cache_dir = (dir / "cache").string();
        config.git = git.path();
        config.upstreams = {{"gh", upstream.base_url()}};
        config.logger = log.logger();
        state = std::move(*ProxyState::create(std::move(config)));
    }
    // The last field is the key open_mirror looks up: owner octo and name demo give gh/octo/demo.
    RepoPath repo(const std::string& owner, const std::string& name) {
        return RepoPath{"gh", owner, name, "", "gh/" + owner + "/" + name};
    }
    // Throws on failure because a fatal gtest assertion cannot be used in a function that returns
    // a value.
    MirrorUse open(const RepoPath& r) {
        auto use = testing::run(open_mirror(state->mirrors, r.key));
        if (!use) throw std::runtime_error(use.error());
        return std::move(*use);
    }
    core::Expected<void, std::string> sync(MirrorUse& use, const RepoPath& r, const std::string& auth) {
        return testing::run(sync_mirror_from_upstream(*state, use.mirror(), r, auth));
    }

    // Members are built in this order: git needs dir, and the constructor body needs all but state
    // before it can create state.
    GitUpstream upstream;
    testing::TempDir dir;
    test_git::FakeGit git;
    testing::CapturedLog log;
    std::shared_ptr<ProxyState> state;
};

TEST(MirrorHttp, PrivateRepositoriesOpenWithTheClientsCredentialsOnly) {
    HttpRig rig;
    const RepoPath secret = rig.repo("private", "secret");
    MirrorUse use = rig.open(secret);

    auto anonymous = rig.sync(use, secret, "");
    ASSERT_FALSE(anonymous);
    EXPECT_TRUE(anonymous.error().starts_with("git fetch: exit status 128: ")) << anonymous.error();
    // Both failures come before the good attempt and share its mirror, so the test also shows that
    // they leave nothing behind that blocks a later sync.
    auto wrong = rig.sync(use, secret, GitUpstream::basic(GitUpstream::kUser, "not-it"));
    ASSERT_FALSE(wrong);
    EXPECT_FALSE(mirror_is_ready(use.mirror()));

    const std::string good = GitUpstream::basic(GitUpstream::kTokenUser, GitUpstream::kToken);
    auto synced = rig.sync(use, secret, good);
    ASSERT_TRUE(synced) << synced.error();
    EXPECT_TRUE(mirror_is_ready(use.mirror()));
    // The mirror must end with the same refs as the upstream repository.
    EXPECT_EQ(test_git::refs(use.mirror().folder), test_git::refs(rig.upstream.repo_dir("private/secret")));
    // The record was not cleared, so it covers the failed attempts as well as the good one.
    const std::string argv = rig.git.calls();
    EXPECT_EQ(argv.find(GitUpstream::kToken), std::string::npos) << argv;
    // The first six characters are the scheme name and its space; what remains is the encoded
    // pair, searched for apart from the plain token above.
    EXPECT_EQ(argv.find(good.substr(6)), std::string::npos) << argv;
    EXPECT_EQ(rig.state->metrics.sync_failures.value(), 2u);
}

TEST(MirrorHttp, DefaultBranchTagsAndACommitOnlyAPullRefReaches) {
    HttpRig rig;
    const RepoPath demo = rig.repo("octo", "demo");
    MirrorUse use = rig.open(demo);
    ASSERT_TRUE(rig.sync(use, demo, ""));
    const std::string folder = use.mirror().folder;
    EXPECT_EQ(test_git::must({"--git-dir", folder, "symbolic-ref", "HEAD"}), "refs/heads/main");
    EXPECT_EQ(test_git::must({"--git-dir", folder, "rev-parse", "main"}), rig.upstream.main_commit());
    EXPECT_FALSE(test_git::must({"--git-dir", folder, "rev-parse", "v1.0", "v0.9", "feature"}).empty());
    // The sync does not bring pull refs. With --verify -q a missing ref gives only a non-zero
    // status, hence git() and its status here.
    EXPECT_NE(test_git::git({"--git-dir", folder, "rev-parse", "--verify", "-q", "refs/pull/1/head"}).status, 0);

    const std::string pull = rig.upstream.pull_only_commit();
    ASSERT_TRUE(testing::run(fetch_objects_by_id(*rig.state, use.mirror(), demo, "", {pull})));
    EXPECT_EQ(test_git::must({"--git-dir", folder, "rev-parse", "refs/zerva/keep/" + pull}), pull);
    EXPECT_EQ(rig.state->metrics.oid_fetches.value(), 1u);
    // One sync by the test and one by fetch_objects_by_id, which syncs on a miss before it asks
    // for the id.
    EXPECT_EQ(rig.state->metrics.syncs.value(), 2u);
}

} // namespace
} // namespace zerva::proxy
