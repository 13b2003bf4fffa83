// The commit, log and show arms against the built hosted server, run from inside a
// working folder (or outside one) with the settings in the environment, as a user runs them.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>

#include "app/repo_history.hpp"
#include "tests/workdir/live_server.hpp"
#include "workdir/commit.hpp"

namespace zerva::app {
namespace {

using namespace workdir::live;

class RepoHistory : public LiveServer {
protected:
    void SetUp() override {
        LiveServer::SetUp();
        old_cwd_ = fs::current_path();
        ::setenv("XDG_CONFIG_HOME", (home_ / "config").c_str(), 1);
        ::setenv("HOME", home_.path().c_str(), 1);
        ::setenv("ZERVA_URL", proxy_->url().c_str(), 1);
        ::setenv("ZERVA_TOKEN", e2e::kToken.c_str(), 1);
        ::setenv("ZERVA_AUTHOR", "u1; Ursula", 1);
        ::unsetenv("ZERVA_WORKSPACE");
        ::unsetenv("PELM_API_KEY");
    }
    void TearDown() override {
        cd(old_cwd_);
        LiveServer::TearDown();
    }
    static void cd(const fs::path& p) {
        fs::current_path(p);
        ::setenv("PWD", p.c_str(), 1);
    }
    static std::string outcome(core::Task<core::Result<>> task, std::string& out) {
        auto r = run(std::move(task));
        return r ? out : "error: " + r.error().text();
    }
    std::string commit(std::vector<std::string> messages) {
        std::string out;
        return outcome(cmd_commit(std::move(messages), out), out);
    }
    std::string log(std::string repo, std::int64_t n, std::string before, std::optional<std::string> path) {
        std::string out;
        return outcome(cmd_log(std::move(repo), n, std::move(before), std::move(path), out), out);
    }
    std::string show(std::string repo, std::string id) {
        std::string out;
        return outcome(cmd_show(std::move(repo), std::move(id), out), out);
    }

    testing::TempDir home_;
    fs::path old_cwd_;
};

const std::string kNotFolder =
    "error: not in a Zerva working folder (no .zerva/state.json here or above); run zerva clone <name> first";

client::Changeset changeset_of(const client::ApiClient& api, const std::string& repo, const std::string& id) {
    auto r = run(api.get_changeset(repo, id));
    EXPECT_TRUE(r) << r.error().text();
    return r ? r->changeset : client::Changeset{};
}

// One log line as the listing writes it, for a changeset that touched `changes` files.
std::string log_line(const client::Changeset& c, const std::string& counts, bool this_folder = false) {
    return c.id.substr(0, 12) + "  " + workdir::format_time_utc(*c.at, false) + "  Ursula  " +
           c.message.substr(0, c.message.find('\n')) + "  (" + counts + ")" + (this_folder ? "  (this folder)" : "") +
           "\n";
}

TEST_F(RepoHistory, CommitLogAndShow) {
    auto api = make_client(proxy_->url());
    create_repo(api, "hist");
    testing::TempDir dir;
    make_folder(dir.path(), "hist");
    put_file(dir / "docs/guide.md", "v0\n");
    put_file(dir / "README.md", "readme\n");
    fs::create_directories(dir / "src");

    EXPECT_EQ(commit({"a"}), kNotFolder);
    cd(dir / "src");
    std::vector<std::string> ids;
    auto last_id = [&] {
        auto head = run(api.ref_target("hist", "main"));
        EXPECT_TRUE(head);
        return head ? *head : std::string();
    };
    // Run from a folder below the root: the root is found.
    std::string out = commit({"a", "", "b"});
    ids.push_back(last_id());
    EXPECT_EQ(out, "committed " + ids[0].substr(0, 12) + " on main: 2 added, 0 modified, 0 deleted\n");
    EXPECT_EQ(changeset_of(api, "hist", ids[0]).message, "a\n\n\n\nb");
    EXPECT_EQ(commit({"  "}), "error: a commit needs a message saying what changed");
    EXPECT_EQ(commit({"again"}), "error: nothing to commit, the folder matches its base");

    // Six more: the guide changes in all but the fourth.
    for (int i = 1; i <= 6; ++i) {
        if (i == 4) put_file(dir / "README.md", "readme " + std::to_string(i) + "\n");
        else put_file(dir / "docs/guide.md", "v" + std::to_string(i) + "\n");
        ASSERT_EQ(commit({"change " + std::to_string(i) + "\nmore words"}).substr(0, 10), "committed ");
        ids.push_back(last_id());
    }
    std::vector<client::Changeset> cs;
    for (const auto& id : ids) cs.push_back(changeset_of(api, "hist", id));

    // From the docs folder, the path is taken relative to the folder's root; the
    // folder's base is marked; five of six guide changes, then the paging hint.
    cd(dir / "docs");
    proxy_->clear();
    const std::string page1 = log("", 5, "", "guide.md");
    EXPECT_EQ(page1, log_line(cs[6], "+0 ~1 -0", true) + log_line(cs[5], "+0 ~1 -0") + log_line(cs[3], "+0 ~1 -0") +
                         log_line(cs[2], "+0 ~1 -0") + log_line(cs[1], "+0 ~1 -0") +
                         "older changesets: pass before=" + ids[1] + "\n");
    auto logs = proxy_->seen_ending("");
    ASSERT_FALSE(logs.empty());
    EXPECT_EQ(logs.back().target, "/api/v1/w/local/repos/hist/log?limit=5&path=docs%2Fguide.md&ref=main");
    // The next page from a 12-character prefix.
    EXPECT_EQ(log("", 5, ids[1].substr(0, 12), "guide.md"), log_line(cs[0], "+2 ~0 -0"));
    // --repo: nothing marked, and the path goes as typed without a folder lookup.
    cd(home_.path());
    const std::string newest = log_line(cs[6], "+0 ~1 -0") + "older changesets: pass before=" + ids[6] + "\n";
    EXPECT_EQ(log("local/hist", 1, "", "docs/guide.md"), newest);
    EXPECT_EQ(log("", 1, "", std::nullopt), kNotFolder + " (or pass --repo <workspace>/<name>)");
    EXPECT_EQ(log("Bad/Name", 1, "", std::nullopt), "error: \"Bad/Name\" is not a repo: <workspace>/<name> or <name>");
    proxy_->clear();
    EXPECT_EQ(log("hist", 0, "", std::nullopt), newest);
    log("hist", 1000, "", std::nullopt);
    ASSERT_EQ(proxy_->seen().size(), 2u);
    EXPECT_EQ(proxy_->seen()[1].target, "/api/v1/w/local/repos/hist/log?limit=200&ref=main");
    EXPECT_EQ(log("hist", 5, "zzzz", std::nullopt), "error: \"zzzz\" is not a changeset id");

    // show: the changeset, its message and its patch against the first parent.
    EXPECT_EQ(show("", "main"), kNotFolder + " (or pass --repo <workspace>/<name>)");
    cd(dir / "src");
    EXPECT_EQ(show("", "main"), "changeset " + ids[6] + "\n" + "parents   " + ids[5] + "\n" +
                                    "author    Ursula (u1)\n" + "at        " + workdir::format_time_utc(*cs[6].at, true) +
                                    "\n\n    change 6\n    more words\n\n  modified  docs/guide.md\n\n"
                                    "--- a/docs/guide.md\n+++ b/docs/guide.md\n@@ -1 +1 @@\n-v5\n+v6\n");
    cd(home_.path());
    EXPECT_TRUE(show("local/hist", ids[4].substr(0, 8)).starts_with("changeset " + ids[4] + "\nparents   " + ids[3] + "\n"));
}

} // namespace
} // namespace zerva::app
