// `zerva git-rebuild` beside a running hosted server: the mirror it builds from the live
// store is what git clones, a second rebuild gives every branch the same commit ids, and
// bad arguments fail with the argument in front.

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "core/base64.hpp"
#include "tests/e2e/hosted_setup.hpp"

namespace zerva::e2e {
namespace {

namespace json = boost::json;
using testing::ProcessOptions;
using testing::ProcessResult;
using testing::read_file;
using testing::run_process;

// Runs the rebuild command as its own process on the database and objects folder of the fixture's
// server, then compares what git reads from the mirror with the ids stored in `git_commits`.
// Changes go in through the HTTP API, the rebuild writes the mirror, and a clone turns its refs
// and history into text that can be compared. The order is commits, rebuild, clone, because the
// clone reads the mirror's folder directly and does not go through the server.
class GitRebuild : public HostedTest {
protected:
    // A status of 300 or more marks the test failed but does not stop it: the body is still
    // returned, and a caller that reads a missing member with at() gets an exception.
    json::value post(const std::string& path, const std::string& body) {
        Reply r = call("POST", path, body);
        EXPECT_LT(r.status, 300) << r.raw.body;
        return r.body;
    }
    // Returns the new changeset's id, which serves as the base of the next commit. An empty base
    // is sent as JSON null, as for a repo's first commit.
    std::string commit(const std::string& ref, const std::string& base, const std::string& path,
                       const std::string& content) {
        json::object change{{"path", path}, {"content_base64", core::base64_encode(content)}};
        json::object o{{"ref", ref},
                       {"base", base.empty() ? json::value(nullptr) : json::value(base)},
                       {"message", "change " + path},
                       {"changes", json::array{change}}};
        json::value r = post("/repos/app/commit", json::serialize(o));
        return std::string(r.at("changeset").at("id").as_string());
    }

    ProcessResult rebuild(std::vector<std::string> repos,
                          std::map<std::string, std::optional<std::string>> env = clean_env()) {
        std::vector<std::string> argv = {zerva_exe(), "git-rebuild", "--db", setup_.db.socket_dsn(), "--objects",
                                         setup_.objects};
        argv.insert(argv.end(), repos.begin(), repos.end());
        return run_process(argv, ProcessOptions{"", std::move(env), std::nullopt});
    }

    // A fresh clone's branches with their commits, and every commit reachable from them
    // with its parents, one line each.
    struct Clone {
        std::string refs;
        std::vector<std::string> commits;
    };
    // Failures here are recorded without stopping the test, so a failed clone also shows up later
    // as empty or short refs and commits.
    Clone clone(const std::string& mirror) {
        const std::string into = (setup_.dir / ("clone-" + std::to_string(++clones_))).string();
        // With --mirror the branches keep their names under refs/heads/, so they can be compared
        // directly with the mirror's own.
        ProcessResult cloned = git({"clone", "--quiet", "--mirror", mirror, into});
        EXPECT_EQ(cloned.status, 0) << cloned.err;
        Clone c;
        c.refs = git({"--git-dir", into, "for-each-ref", "--format=%(refname) %(objectname)"}).out;
        std::istringstream all(git({"--git-dir", into, "rev-list", "--all", "--parents"}).out);
        for (std::string line; std::getline(all, line);) c.commits.push_back(line);
        // rev-list's order is not part of what is compared; sorting also meets the precondition of
        // the binary search done on these lines.
        std::sort(c.commits.begin(), c.commits.end());
        return c;
    }
    // The text keeps psql's closing newline, and callers rely on it to end a ref line. A changeset
    // without a row gives no id.
    std::string recorded(const std::string& changeset) {
        return setup_.db.psql("SELECT git_sha FROM git_commits WHERE changeset = '" + changeset + "'");
    }

    // Raised before each use, so the folders are clone-1, clone-2 and so on, and no clone lands in
    // a folder already filled.
    int clones_ = 0;
};

TEST_F(GitRebuild, AFreshCloneKeepsItsCommitIds) {
    // git is on the server's PATH: the bridge is built and says nothing.
    EXPECT_EQ(server_->err().find("git compatibility is off"), std::string::npos) << server_->err();
    EXPECT_TRUE(std::filesystem::is_directory(setup_.objects + "/git"));

    post("/repos", R"({"name":"app"})");
    const std::string c1 = commit("main", "", "a.txt", "a\n");
    const std::string s1 = commit("side", c1, "side.txt", "side\n");
    const std::string c2 = commit("main", c1, "a.txt", "main\n");
    // Both sides start from c1: main changed a.txt and side added side.txt, so they merge without
    // a conflict.
    json::value merged = post("/repos/app/merge",
                              "{\"ref\":\"main\",\"base\":\"" + c1 + "\",\"ours\":\"" + c2 + "\",\"theirs\":\"" + s1 +
                                  "\"}");
    const std::string m = std::string(merged.at("changeset").at("id").as_string());

    const std::string mirror = setup_.objects + "/git/local/app.git";
    // Both spellings name the same repo, so one run rebuilds one mirror twice and prints its path
    // twice.
    ProcessResult first = rebuild({"local/app", "app"});
    ASSERT_EQ(first.status, 0) << first.err;
    EXPECT_EQ(first.out, "rebuilt " + mirror + "\nrebuilt " + mirror + "\n");
    ProcessResult fsck = git({"--git-dir", mirror, "fsck", "--strict", "--no-dangling"});
    EXPECT_EQ(fsck.status, 0) << fsck.out << fsck.err;
    const Clone before = clone(mirror);
    // for-each-ref sorts by ref name, which puts main before side.
    EXPECT_EQ(before.refs, "refs/heads/main " + recorded(m) + "refs/heads/side " + recorded(s1));
    // The four are c1, s1, c2 and the merge.
    EXPECT_EQ(before.commits.size(), 4u);
    EXPECT_EQ(setup_.db.psql("SELECT count(*) FROM git_commits"), "4\n");

    const std::string worktree = (setup_.dir / "work").string();
    ASSERT_EQ(git({"clone", "--quiet", mirror, worktree}).status, 0);
    // Only the merge holds both contents: s1 still has "a\n" in a.txt, and c2 has no side.txt.
    EXPECT_EQ(read_file(worktree + "/a.txt"), "main\n");
    EXPECT_EQ(read_file(worktree + "/side.txt"), "side\n");

    // Made anew from the store, the mirror gives every clone the same commits.
    const std::string s2 = commit("side", s1, "later.txt", "later\n");
    ProcessResult again = rebuild({"local/app"});
    ASSERT_EQ(again.status, 0) << again.err;
    const Clone after = clone(mirror);
    EXPECT_EQ(after.refs, "refs/heads/main " + recorded(m) + "refs/heads/side " + recorded(s2));
    EXPECT_EQ(after.commits.size(), 5u);
    // Each line holds a commit's id and its parents' ids, so finding it again shows that neither
    // changed. The fifth commit, s2, is the only addition.
    for (const std::string& line : before.commits)
        EXPECT_TRUE(std::binary_search(after.commits.begin(), after.commits.end(), line)) << line;
    EXPECT_EQ(setup_.db.psql("SELECT count(*) FROM git_commits"), "5\n");
}

TEST_F(GitRebuild, BadArgumentsNameThemselves) {
    post("/repos", R"({"name":"app"})");
    commit("main", "", "a.txt", "a\n");
    const std::string mirror = setup_.objects + "/git/local/app.git";
    struct Case {
        std::vector<std::string> repos;
        std::string out, err;
    };
    // The last case shows that arguments are handled in order: app is rebuilt and reported before
    // other fails, and the exit status is still 1.
    const std::vector<Case> cases = {
        {{"local/nope"}, "", "zerva: local/nope: no repo nope\n"},
        {{"Local/app"}, "", "zerva: Local/app: no repo \"app\"\n"},
        {{"local/a/b"}, "", "zerva: local/a/b: no repo \"a/b\"\n"},
        {{"app", "other"}, "rebuilt " + mirror + "\n", "zerva: other: no repo other\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.repos.front());
        ProcessResult r = rebuild(c.repos);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
    }

    // Without git there is no bridge to rebuild with.
    auto env = clean_env();
    // The lookup path is narrowed to the test's own folder, which holds no git; the rest of the
    // environment stays as in the other runs.
    env["PATH"] = setup_.dir.path().string();
    ProcessResult no_git = rebuild({"app"}, env);
    EXPECT_EQ(no_git.status, 1);
    EXPECT_EQ(no_git.out, "");
    EXPECT_EQ(no_git.err, "zerva: gitbridge: exec: \"git\": executable file not found in $PATH\n");
}

} // namespace
} // namespace zerva::e2e
