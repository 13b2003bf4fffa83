// The real git against the built server's smart HTTP: clones of repos made through the
// JSON API, pushes landed as changesets that the API reads back byte for byte, the push
// rules' refusals, and the transport's edges (chunked and gzip bodies, 100-continue, a
// fetch beside a push).

#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <boost/json.hpp>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <thread>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "core/base64.hpp"
#include "core/sha256.hpp"
#include "core/temp_entry.hpp"
#include "core/utf8.hpp"
#include "tests/e2e/git_client.hpp"
#include "tests/support/eventually.hpp"

namespace zerva::e2e {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using testing::ProcessResult;
using testing::read_file;
using testing::run_process;

class GitHttp : public GitClientTest {
public:
    // A repo with one API commit of `files` on main; its changeset id.
    std::string make_repo(const std::string& name, const std::map<std::string, std::string>& files) {
        api("POST", "/repos", "{\"name\":\"" + name + "\"}", 201);
        return api_commit(name, "", files);
    }

    json::array log(const std::string& repo, const std::string& ref = "main") {
        return api("GET", "/repos/" + repo + "/log?limit=100&ref=" + ref, "", 200).at("changesets").as_array();
    }

    // `count` small files spread over `top` folders of `below` folders each.
    static std::map<std::string, std::string> nested_files(int count, int top, int below) {
        std::map<std::string, std::string> files;
        for (int i = 0; i < count; ++i)
            files["d" + std::to_string(i % top) + "/e" + std::to_string(i % below) + "/f" + std::to_string(i) + ".txt"] =
                "file " + std::to_string(i) + "\n";
        return files;
    }

    // A commit of the working folder's current state.
    void commit_all(const fs::path& dir, const std::string& message) {
        git_out(dir, {"add", "-A"});
        git_out(dir, {"commit", "-q", "--allow-empty-message", "-m", message});
    }

    ProcessResult push(const fs::path& dir, const std::vector<std::string>& extra = {"HEAD:main"}) {
        std::vector<std::string> args = {"push", "-q", "origin"};
        args.insert(args.end(), extra.begin(), extra.end());
        return git(dir, args);
    }

    // Enough commits on main that their landing takes a while.
    void add_slow_commits(const fs::path& work) {
        std::string stream;
        const std::string base = git_out(work, {"rev-parse", "HEAD"});
        for (int i = 0; i < 300; ++i) {
            const std::string msg = "c" + std::to_string(i), content = std::string(3000, 'a' + i % 26) + msg;
            stream += "commit refs/heads/main\ncommitter Ada <ada@example.com> " + std::to_string(1700000000 + i) +
                      " +0000\ndata " + std::to_string(msg.size()) + "\n" + msg + "\n";
            if (i == 0) stream += "from " + base + "\n";
            stream += "M 644 inline file-" + std::to_string(i % 40) + "\ndata " + std::to_string(content.size()) +
                      "\n" + content + "\n\n";
        }
        git_out(work, {"fast-import", "--quiet", "--force"}, stream);
        git_out(work, {"reset", "-q", "--hard", "main"});
    }

    // The server restarted with a temporary folder of its own; its environment.
    std::map<std::string, std::optional<std::string>> restart_with_tmp(const fs::path& tmp) {
        fs::create_directories(tmp);
        auto env = clean_env();
        env["TMPDIR"] = tmp.string();
        server_.reset();
        server_ = start(setup_, {}, env);
        return env;
    }
};

TEST_F(GitHttp, ClonesShowTheStoredFilesInBothProtocols) {
    const std::string cs = make_repo("app", {{"README.md", "# app\n"}, {"src/main.c", "int main;\n"},
                                             {"docs/a/b/deep.txt", "deep\n"}, {"empty.txt", ""}});
    const GitFiles want = tree("app", cs);
    for (int version : {0, 2}) {
        const fs::path dir = clone("app", "v" + std::to_string(version), version);
        EXPECT_EQ(working_files(dir), want) << "protocol " << version;
        expect_fsck(dir);
    }
    expect_fsck(mirror("app"));
}

// Over protocol v0 git asks by id for what it has not got: a partial clone's fetches of
// what its filter left out, and a fetch of an older commit. The mirror serves objects of
// a branch's history so, and still no commit that no branch reaches.
TEST_F(GitHttp, ProtocolV0FetchesByIdWhatABranchReaches) {
    const std::string first =
        make_repo("app", {{"README.md", "# app\n"}, {"src/main.c", "int main;\n"}, {"one.txt", "1"}});
    const std::string second = api_commit("app", first, {{"src/main.c", "int main(void);\n"}});
    const GitFiles want = tree("app", second);
    int n = 0;
    for (const std::string filter : {"blob:none", "tree:0", "blob:limit=1"}) {
        SCOPED_TRACE(filter);
        const fs::path dir = setup_.dir / ("partial" + std::to_string(++n));
        auto r = git(setup_.dir.path(), {"-c", "protocol.version=0", "clone", "-q", "--filter=" + filter, remote("app"),
                                         dir.string()});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(working_files(dir), want);
        // The older versions of the files come the same way when the history is read.
        r = git(dir, {"-c", "protocol.version=0", "log", "-p", "--format=%s"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find("-int main;\n+int main(void);"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("+# app"), std::string::npos) << r.out;
    }

    const fs::path full = clone("app", "full", 0);
    const std::string older = git_out(full, {"rev-parse", "HEAD~1"});
    const std::string dangling =
        git_out(setup_.dir.path(), {"--git-dir", mirror("app").string(), "commit-tree", "-m", "no branch has it",
                                    git_out(full, {"rev-parse", "HEAD^{tree}"})});
    const fs::path empty = setup_.dir / "by-id";
    git_out(setup_.dir.path(), {"init", "-q", empty.string()});
    auto fetched = git(empty, {"-c", "protocol.version=0", "fetch", "-q", remote("app"), older});
    ASSERT_EQ(fetched.status, 0) << fetched.err;
    EXPECT_EQ(git_out(empty, {"rev-parse", "FETCH_HEAD"}), older);
    auto refused = git(empty, {"-c", "protocol.version=0", "fetch", "-q", remote("app"), dangling});
    EXPECT_NE(refused.status, 0);
    EXPECT_NE(refused.err.find("not our ref " + dangling), std::string::npos) << refused.err;
}

// A request whose target is an absolute URL is checked for, and served from, the repo
// its path names.
TEST_F(GitHttp, AnAbsoluteTargetReachesTheRepoItIsCheckedFor) {
    make_repo("app", {{"README.md", "# app\n"}});
    const std::string path = "/git/local/app.git/info/refs?service=git-upload-pack";
    const std::vector<std::string> token = {"-H", "Authorization: Bearer " + kToken};
    HttpAnswer origin = curl("GET", setup_.url(path), token);
    ASSERT_EQ(origin.status, 200) << origin.body;
    struct Case {
        std::string name;
        std::vector<std::string> extra;
        int status;
    };
    const Case cases[] = {
        {"with the token", token, 200},
        {"without", {}, 401},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> extra = c.extra;
        extra.insert(extra.end(), {"--request-target", setup_.url(path)});
        HttpAnswer a = curl("GET", setup_.url("/"), extra);
        EXPECT_EQ(a.status, c.status) << a.body;
        if (c.status == 200) {
            EXPECT_EQ(a.headers["content-type"], "application/x-git-upload-pack-advertisement");
            EXPECT_EQ(a.body, origin.body);
        }
    }
}

TEST_F(GitHttp, GitRoutesAnswerWithTheirTexts) {
    make_repo("app", {{"README.md", "# app\n"}});
    const std::vector<std::string> token = {"-H", "Authorization: Bearer " + kToken};
    const std::string upload = curl("GET", setup_.url("/git/local/app.git/info/refs?service=git-upload-pack"), token).body;
    ASSERT_NE(upload.find("# service=git-upload-pack"), std::string::npos) << upload;
    const std::string shape = "zerva: a Zerva repo is at /git/<workspace>/<name>.git\n";
    const std::string smart = "zerva: only git's smart HTTP is served; use git 2.0 or newer\n";
    const std::string no_route = "zerva: no such git route\n";
    struct Case {
        std::string method, target;
        int status;
        std::string body; // the advertisement when empty and 200
    };
    const Case cases[] = {
        {"GET", "/git/local/app.git", 404, shape},
        {"GET", "/git/local/.git/info/refs", 404, shape},
        {"GET", "/git/local/App.git/info/refs?service=git-upload-pack", 404, shape},
        {"GET", "/git/local/nope.git/", 404, "zerva: no Zerva repo nope\n"},
        {"GET", "/git/local/app.git/", 404, no_route},
        {"GET", "/git/local/app.git/git-upload-pack", 404, no_route},
        {"GET", "/git/local/app.git/objects/info/packs", 404, no_route},
        {"GET", "/git/local/app.git/info/refs", 403, smart},
        {"GET", "/git/local/app.git/info/refs?service=git-foo", 403, smart},
        {"GET", "/git/local/app.git/info/refs?service=git+upload-pack", 403, smart},
        {"POST", "/git/local/app.git/info/refs?service=git-upload-pack", 403, smart},
        {"GET", "/git/local/app/info/refs?service=git-upload-pack", 200, ""},
        {"GET", "/git/local/app.git/info/refs?a=1;b=2&service=git-upload-pack", 200, ""},
        {"GET", "/git/local/app.git/info/refs?service=%zz&service=git-upload-pack", 200, ""},
        {"GET", "/git/local/app.git/info/refs?service=git%2dupload-pack", 200, ""},
        {"GET", "/git/local/app.git/info/refs?service=git-upload-pack&service=x", 200, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.method + " " + c.target);
        std::vector<std::string> extra = token;
        if (c.method == "POST") extra.insert(extra.end(), {"--data-binary", ""});
        HttpAnswer a = curl(c.method, setup_.url(c.target), extra);
        EXPECT_EQ(a.status, c.status) << a.body;
        if (c.status == 200) {
            EXPECT_EQ(a.headers["content-type"], "application/x-git-upload-pack-advertisement");
            EXPECT_EQ(a.body, upload);
        } else {
            EXPECT_EQ(a.body, c.body);
            EXPECT_EQ(a.headers["content-type"], "text/plain; charset=utf-8");
            EXPECT_EQ(a.headers["x-content-type-options"], "nosniff");
        }
    }
    // HEAD of the advertisement is refused too.
    EXPECT_EQ(curl("HEAD", setup_.url("/git/local/app.git/info/refs?service=git-upload-pack"), token).status, 403);
}

TEST_F(GitHttp, AFirstPushGoesToMainAndAnAgentTokenIsNamedAsTheAuthor) {
    api("POST", "/repos", R"({"name":"fresh"})", 201);
    const fs::path dir = clone("fresh", "fresh");
    write_file(dir / "hello.txt", "hello\n");
    commit_all(dir, "the first commit");
    // Another branch before main is refused, and lands nothing.
    auto r = push(dir, {"HEAD:feature"});
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find("remote: zerva: fresh has no main yet; push to main first: git push origin HEAD:main"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(git_out(dir, {"ls-remote", "origin"}), "");
    ASSERT_EQ(push(dir).status, 0);
    r = push(dir, {"HEAD:feature"});
    EXPECT_EQ(r.status, 0) << r.err;

    // Pushed with an agent token, a commit is by the token's maker, named after the token
    // "via" the maker, whoever the commit says wrote it.
    Reply made = call("POST", "/tokens", R"({"name":"ci-bot","scope":"write"})");
    ASSERT_EQ(made.status, 201) << made.raw.body;
    const std::string secret(made.body.at("secret").as_string());
    const std::string maker(made.body.at("token").at("created_by").as_string());
    const std::string maker_name(made.body.at("token").at("created_by_name").as_string());
    git_out(dir, {"remote", "set-url", "origin",
                  "http://git:" + secret + "@127.0.0.1:" + std::to_string(setup_.port) + "/git/local/fresh.git"});
    write_file(dir / "hello.txt", "hello again\n");
    commit_all(dir, "by the agent");
    r = push(dir);
    ASSERT_EQ(r.status, 0) << r.err;
    auto changeset = api("GET", "/repos/fresh/changesets/" + head("fresh"), "", 200).at("changeset");
    EXPECT_EQ(std::string(changeset.at("author").at("id").as_string()), maker);
    ASSERT_FALSE(maker.empty());
    EXPECT_EQ(std::string(changeset.at("author").at("name").as_string()),
              "ci-bot via " + (maker_name.empty() ? maker : maker_name));
}

TEST_F(GitHttp, ARepoMadeThroughTheApiClonesEmptyAndTakesAFirstPush) {
    api("POST", "/repos", R"({"name":"fresh"})", 201);
    const fs::path dir = clone("fresh", "fresh");
    EXPECT_TRUE(fs::exists(dir / ".git"));
    write_file(dir / "hello.txt", "hello\n");
    commit_all(dir, "the first commit");
    auto r = push(dir);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(std::string(log("fresh").at(0).at("message").as_string()), "the first commit");
    EXPECT_EQ(working_files(dir), tree("fresh", head("fresh")));
}

TEST_F(GitHttp, PushedCommitsLandAsChangesetsWithTheirBytes) {
    make_repo("app", {{"README.md", "# app\n"}});
    const fs::path dir = clone("app", "work");

    // One commit.
    write_file(dir / "one.txt", "one\n");
    commit_all(dir, "first push");
    auto r = push(dir);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("zerva: main is at changeset "), std::string::npos) << r.err;
    EXPECT_EQ(std::string(log("app").at(0).at("message").as_string()), "first push");
    EXPECT_EQ(working_files(dir), tree("app", head("app")));

    // Several, with an executable and a binary file, then a merge of a side line.
    for (int i = 0; i < 3; ++i) {
        write_file(dir / ("n" + std::to_string(i)), std::string("\x00\xff", 2) + std::to_string(i));
        commit_all(dir, "step " + std::to_string(i));
    }
    write_file(dir / "run.sh", "#!/bin/sh\n");
    fs::permissions(dir / "run.sh", fs::perms::owner_exec, fs::perm_options::add);
    commit_all(dir, "a script");
    git_out(dir, {"checkout", "-q", "-b", "side", "HEAD~2"});
    write_file(dir / "side.txt", "side\n");
    commit_all(dir, "on the side");
    git_out(dir, {"checkout", "-q", "-"});
    git_out(dir, {"merge", "-q", "--no-ff", "-m", "merge the side", "side"});
    r = push(dir);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("zerva: main is at 6 changesets "), std::string::npos) << r.err;
    const std::string stored = head("app");
    EXPECT_EQ(working_files(dir), tree("app", stored));
    auto changeset = api("GET", "/repos/app/changesets/" + stored, "", 200);
    EXPECT_EQ(changeset.at("changeset").at("parents").as_array().size(), 2u) << json::serialize(changeset);
    EXPECT_EQ(server_->err().find("got another id than predicted"), std::string::npos);

    // The mirror keeps the pushed commits: a second clone sees the same ids.
    const std::string pushed = git_out(dir, {"rev-parse", "HEAD"});
    const fs::path again = clone("app", "again", 0);
    EXPECT_EQ(git_out(again, {"rev-parse", "HEAD"}), pushed);
    EXPECT_EQ(git_out(again, {"log", "--format=%H %P %s"}), git_out(dir, {"log", "--format=%H %P %s"}));

    // A later API commit reaches git, and its tree is the store's.
    const std::string later = api_commit("app", stored, {{"api.txt", "from the api\n"}});
    git_out(dir, {"pull", "-q", "--no-rebase", "origin", "main"});
    EXPECT_EQ(working_files(dir), tree("app", later));
    expect_fsck(dir);
    expect_fsck(again);
    expect_fsck(mirror("app"));
}

TEST_F(GitHttp, ServiceBodiesMayBeGzipChunkedOrAwaitAContinue) {
    make_repo("app", {{"README.md", "# app\n"}});
    const fs::path dir = clone("app", "work", 0);
    const std::string sha = git_out(dir, {"rev-parse", "HEAD"});
    // A protocol v0 fetch of main: one want, no haves.
    const std::string want = "want " + sha + " ofs-delta\n";
    char length[5];
    std::snprintf(length, sizeof length, "%04zx", want.size() + 4);
    const std::string request = std::string(length) + want + "00000009done\n";
    const fs::path plain = setup_.dir / "fetch.req";
    write_file(plain, request);
    auto gz = run_process({"sh", "-c", "gzip -c '" + plain.string() + "' > '" + plain.string() + ".gz'"});
    ASSERT_EQ(gz.status, 0) << gz.err;
    const std::string url = setup_.url("/git/local/app.git/git-upload-pack");
    const std::vector<std::string> common = {"-H", "Authorization: Bearer " + kToken, "-H",
                                             "Content-Type: application/x-git-upload-pack-request"};
    struct Case {
        std::string name;
        std::vector<std::string> extra;
    };
    const std::vector<Case> cases = {
        {"plain", {"--data-binary", "@" + plain.string()}},
        {"gzip", {"-H", "Content-Encoding: gzip", "--data-binary", "@" + plain.string() + ".gz"}},
        {"chunked", {"-H", "Transfer-Encoding: chunked", "--data-binary", "@" + plain.string()}},
        {"100-continue", {"-H", "Expect: 100-continue", "--data-binary", "@" + plain.string()}},
        {"all three",
         {"-H", "Content-Encoding: gzip", "-H", "Transfer-Encoding: chunked", "-H", "Expect: 100-continue",
          "--data-binary", "@" + plain.string() + ".gz"}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> extra = common;
        extra.insert(extra.end(), c.extra.begin(), c.extra.end());
        HttpAnswer a = curl("POST", url, extra);
        EXPECT_EQ(a.status, 200) << c.name << ": " << a.body;
        EXPECT_EQ(a.headers["content-type"], "application/x-git-upload-pack-result") << c.name;
        EXPECT_NE(a.body.find("PACK"), std::string::npos) << c.name;
    }
    std::vector<std::string> broken = common;
    broken.insert(broken.end(), {"-H", "Content-Encoding: gzip", "--data-binary", "@" + plain.string()});
    HttpAnswer a = curl("POST", url, broken);
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(a.body, "zerva: bad gzip body: gzip: invalid header\n");
}

TEST_F(GitHttp, FetchesBesidePushesNeverSeeABrokenBranchAndPushFoldersGo) {
    const fs::path tmp = setup_.dir / "tmp";
    restart_with_tmp(tmp);

    make_repo("app", {{"README.md", "# app\n"}});
    const fs::path work = clone("app", "work");
    const fs::path reader = clone("app", "reader", 0);
    for (int round = 0; round < 4; ++round) {
        for (int i = 0; i < 3; ++i) {
            write_file(work / ("f" + std::to_string(round) + "-" + std::to_string(i)), std::string(20000, 'a' + i));
            commit_all(work, "round " + std::to_string(round) + " " + std::to_string(i));
        }
        auto pushed = std::async(std::launch::async, [&] { return push(work); });
        auto fetched = std::async(std::launch::async, [&] { return git(reader, {"fetch", "-q", "origin"}); });
        const ProcessResult p = pushed.get();
        const ProcessResult f = fetched.get();
        EXPECT_EQ(p.status, 0) << p.err;
        EXPECT_EQ(f.status, 0) << f.err;
        // Whatever the fetch saw is a whole commit of the store's history.
        auto fetched_files = git(reader, {"ls-tree", "-r", "origin/main"});
        EXPECT_EQ(fetched_files.status, 0) << fetched_files.err;
        expect_fsck(reader);
    }
    git_out(reader, {"fetch", "-q", "origin"});
    EXPECT_EQ(git_out(reader, {"rev-parse", "origin/main"}), git_out(work, {"rev-parse", "HEAD"}));
    EXPECT_EQ(working_files(clone("app", "fresh")), tree("app", head("app")));
    expect_fsck(mirror("app"));
    EXPECT_TRUE(fs::is_empty(tmp)) << "a push folder stayed behind";
}

TEST_F(GitHttp, AServerKilledMidPushRestartsWithStoreAndMirrorAgreeing) {
    const fs::path tmp = setup_.dir / "tmp";
    const auto env = restart_with_tmp(tmp);
    make_repo("app", {{"README.md", "# app\n"}});
    const fs::path work = clone("app", "work");
    add_slow_commits(work);

    auto pushed = std::async(std::launch::async, [&] { return push(work); });
    // The pushed objects wait in quarantine while the hook lands them: kill then.
    const fs::path objects = mirror("app") / "objects";
    bool quarantined = false;
    for (int i = 0; i < 2000 && !quarantined; ++i) {
        for (const auto& e : fs::directory_iterator(objects))
            if (e.path().filename().string().find("incoming-") != std::string::npos) quarantined = true;
        if (!quarantined) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(quarantined);
    // The landing has begun once the server's push folder is there.
    auto push_folder = [&] {
        for (const auto& e : fs::directory_iterator(tmp))
            if (e.path().filename().string().starts_with("zerva-push-")) return true;
        return false;
    };
    EXPECT_TRUE(testing::eventually(push_folder));
    server_->signal(SIGKILL);
    server_->wait();
    (void)pushed.get();

    // The killed server's push folder stays, and so does git's quarantine once it is
    // older than any push can run; what a running push could still use must stay.
    std::vector<fs::path> left;
    for (const auto& e : fs::directory_iterator(tmp))
        if (e.path().filename().string().starts_with("zerva-push-")) left.push_back(e.path());
    EXPECT_FALSE(left.empty());
    const auto long_ago = fs::file_time_type::clock::now() - std::chrono::hours(2);
    // git may have dropped its own quarantine when the hook found no server: one as it
    // leaves it when it is killed too.
    fs::create_directories(objects / "tmp_objdir-incoming-killed" / "pack");
    std::vector<fs::path> quarantines;
    for (const auto& e : fs::directory_iterator(objects))
        if (e.path().filename().string().find("incoming-") != std::string::npos) {
            quarantines.push_back(e.path());
            fs::last_write_time(e.path(), long_ago);
        }
    const fs::path fresh_quarantine = objects / "tmp_objdir-incoming-fresh";
    const fs::path fresh_folder = tmp / "zerva-push-fresh";
    fs::create_directories(fresh_quarantine);
    fs::create_directories(fresh_folder);

    server_ = start(setup_, {}, env);
    for (const auto& p : left) EXPECT_FALSE(fs::exists(p)) << p;
    for (const auto& p : quarantines) EXPECT_FALSE(fs::exists(p)) << p;
    EXPECT_TRUE(fs::exists(fresh_quarantine));
    EXPECT_TRUE(fs::exists(fresh_folder));
    fs::remove_all(fresh_quarantine);
    // Whatever landed, a clone shows the store's head exactly.
    const std::string stored = head("app");
    const fs::path after = clone("app", "after");
    EXPECT_EQ(working_files(after), tree("app", stored));
    expect_fsck(mirror("app"));
    // The push can be made again, and then the store, the mirror and the pusher agree.
    git_out(work, {"remote", "set-url", "origin", remote("app")});
    auto again = push(work);
    EXPECT_EQ(again.status, 0) << again.err;
    git_out(after, {"pull", "-q", "--ff-only", "origin", "main"});
    EXPECT_EQ(git_out(after, {"rev-parse", "HEAD"}), git_out(work, {"rev-parse", "HEAD"}));
    EXPECT_EQ(working_files(after), tree("app", head("app")));
    expect_fsck(mirror("app"));
}

// git's quarantines in a mirror.
std::vector<std::string> quarantines(const fs::path& mirror) {
    std::vector<std::string> found;
    std::error_code ec;
    for (auto it = fs::directory_iterator(mirror / "objects", ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.starts_with("tmp_objdir-incoming-")) found.push_back(name);
    }
    std::sort(found.begin(), found.end());
    return found;
}

// The texts of the servers' push records in a mirror.
std::vector<std::string> push_records(const fs::path& mirror) {
    std::vector<std::string> found;
    for (const auto& e : fs::directory_iterator(mirror))
        if (e.path().filename().string().starts_with("zerva-push-")) found.push_back(read_file(e.path()));
    return found;
}

// Whether a push record holds the line.
bool recorded(const fs::path& mirror, const std::string& line) {
    for (const std::string& text : push_records(mirror))
        if (text.find("\n" + line + "\n") != std::string::npos) return true;
    return false;
}

// Two servers share one git folder. A push through the first is killed with its server
// and its git while the hook lands it, and a push through the second stays stalled in
// git's receive-pack: the first server, restarted, removes its own push's quarantine at
// once and leaves the running push's. Once the second server is killed too, while its
// receive-pack still reads the pack (before any hook could name the quarantine), the next
// start removes that one as well, and both pushes can be made again.
TEST_F(GitHttp, ServersKilledWithTheirGitMidPushLeaveNoQuarantineOnceRestarted) {
    const fs::path tmp = setup_.dir / "tmp";
    const auto env = restart_with_tmp(tmp);
    make_repo("app", {{"README.md", "# app\n"}});
    const fs::path work = clone("app", "work");
    const fs::path other = clone("app", "other");
    const fs::path app = mirror("app");
    const std::string real_git(core::trim_white_space(run_process({"sh", "-c", "command -v git"}).out));
    // The second server's git: its receive-pack is given the first 64 KiB of a longer
    // push and then nothing more, as from a client whose upload stalls.
    const fs::path stalling = setup_.dir / "stalling";
    fs::create_directories(stalling);
    write_file(stalling / "git", "#!/bin/sh\ncase \" $* \" in *' --advertise-refs '*) ;;\n*' receive-pack '*)\n"
                                 "  { head -c 65536; [ \"$(head -c 1 | wc -c)\" = 0 ] || exec sleep 300; } | '" +
                                     real_git + "' \"$@\"\n  exit ;;\nesac\nexec '" + real_git + "' \"$@\"\n");
    fs::permissions(stalling / "git", fs::perms::owner_all);
    auto stalled_env = env;
    stalled_env["PATH"] = stalling.string() + ":" + std::getenv("PATH");
    BackgroundProcess second(setup_.argv(), stalled_env);
    ASSERT_TRUE(second.wait_for_err(std::string(kStartupMessage))) << second.err();
    const std::uint16_t second_port = second.wait_for_listening_port().value_or(0);

    std::string noise(1 << 20, '\0');
    std::mt19937 random(7);
    for (char& c : noise) c = static_cast<char>(random());
    write_file(other / "noise.bin", noise);
    commit_all(other, "noise");
    std::string stalled_remote = remote("app");
    stalled_remote.replace(stalled_remote.find(std::to_string(setup_.port)), std::to_string(setup_.port).size(),
                           std::to_string(second_port));
    git_out(other, {"remote", "set-url", "origin", stalled_remote});
    BackgroundProcess stalled({"git", "-C", other.string(), "push", "-q", "origin", "HEAD:refs/heads/noise"},
                              git_env());
    std::vector<std::string> stalled_quarantine;
    ASSERT_TRUE(testing::eventually([&] {
        stalled_quarantine = quarantines(app);
        return stalled_quarantine.size() == 1 && recorded(app, "seen " + stalled_quarantine[0]);
    })) << stalled.err();

    add_slow_commits(work);
    BackgroundProcess pushed({"git", "-C", work.string(), "push", "-q", "origin", "HEAD:main"}, git_env());
    // The hook has named the push's quarantine, and the landing (seconds of work) goes on.
    ASSERT_TRUE(testing::eventually([&] {
        std::vector<std::string> landing = quarantines(app);
        std::erase(landing, stalled_quarantine[0]);
        return landing.size() == 1 && recorded(app, "quarantine " + landing[0]);
    })) << pushed.err();
    kill_with_children(*server_);
    pushed.wait();
    EXPECT_EQ(quarantines(app).size(), 2u) << "git took its quarantine with it";

    server_ = start(setup_, {}, env);
    EXPECT_EQ(quarantines(app), stalled_quarantine);
    EXPECT_EQ(push_records(app).size(), 1u);
    EXPECT_TRUE(stalled.running());

    kill_with_children(second);
    stalled.wait();
    EXPECT_EQ(quarantines(app), stalled_quarantine) << "git took its quarantine with it";
    server_.reset();
    server_ = start(setup_, {}, env);
    EXPECT_EQ(quarantines(app), std::vector<std::string>{});
    EXPECT_EQ(push_records(app), std::vector<std::string>{});

    for (const fs::path& dir : {work, other}) {
        git_out(dir, {"remote", "set-url", "origin", remote("app")});
        auto again = push(dir, {dir == work ? "HEAD:main" : "HEAD:refs/heads/noise"});
        EXPECT_EQ(again.status, 0) << again.err;
    }
    EXPECT_EQ(quarantines(app), std::vector<std::string>{});
    EXPECT_EQ(push_records(app), std::vector<std::string>{});
    expect_fsck(app);
    const fs::path after = clone("app", "after");
    EXPECT_EQ(git_out(after, {"rev-parse", "HEAD"}), git_out(work, {"rev-parse", "HEAD"}));
    EXPECT_EQ(working_files(after), tree("app", head("app")));
    EXPECT_EQ(git_out(after, {"rev-parse", "origin/noise"}), git_out(other, {"rev-parse", "HEAD"}));
}

TEST_F(GitHttp, AFetchThatFailsMidAnswerCutsTheConnectionShort) {
    make_repo("app", {{"README.md", "# app\n"}, {"other.txt", "other\n"}});
    const fs::path dir = clone("app", "work", 0);
    const std::string sha = git_out(dir, {"rev-parse", "HEAD"});
    // The mirror's copy of README.md, broken: git's pack answer fails on it once begun.
    const std::string blob = git_out(dir, {"hash-object", "README.md"});
    const fs::path loose = mirror("app") / "objects" / blob.substr(0, 2) / blob.substr(2);
    ASSERT_TRUE(fs::exists(loose));
    fs::permissions(loose, fs::perms::owner_write, fs::perm_options::add);
    write_file(loose, "not a zlib stream at all");

    const std::string want = "want " + sha + "\n";
    char length[5];
    std::snprintf(length, sizeof length, "%04zx", want.size() + 4);
    const fs::path req = setup_.dir / "fetch.req";
    write_file(req, std::string(length) + want + "00000009done\n");
    const fs::path out = setup_.dir / "fetch.out";
    auto r = run_process({"curl", "-sS", "-o", out.string(), "--max-time", "10", "-H", "Authorization: Bearer " + kToken,
                          "-H", "Content-Type: application/x-git-upload-pack-request", "--data-binary",
                          "@" + req.string(), setup_.url("/git/local/app.git/git-upload-pack")});
    // curl's "transfer closed with outstanding read data remaining": the chunked body
    // never got its last chunk.
    EXPECT_EQ(r.status, 18) << r.err;
    EXPECT_NE(read_file(out).find("NAK"), std::string::npos);
    EXPECT_TRUE(server_->wait_for_err("git service failed mid-stream"));
}

// Fixtures made with git's plumbing in a clone: a blob, a tree and a commit on HEAD.
struct Plumbing {
    const GitHttp* t;
    fs::path dir;
    std::string blob(std::string content) const {
        return t->git_out(dir, {"hash-object", "-w", "--stdin"}, std::move(content));
    }
    std::string tree(const std::string& listing) const { return t->git_out(dir, {"mktree"}, listing); }
    std::string commit(const std::string& tree, const std::vector<std::string>& parents,
                       const std::string& message = "fixture") const {
        std::vector<std::string> args = {"commit-tree", tree, "-m", message};
        for (const auto& p : parents) args.insert(args.end(), {"-p", p});
        return t->git_out(dir, args);
    }
    // A commit object written as given, on `parent`'s tree and with it as the parent.
    std::string raw_commit(const std::string& parent, const std::string& author, const std::string& committer,
                           const std::string& message) const {
        const std::string body = "tree " + t->git_out(dir, {"rev-parse", parent + "^{tree}"}) + "\nparent " +
                                 t->git_out(dir, {"rev-parse", parent}) + "\nauthor " + author + "\ncommitter " +
                                 committer + "\n\n" + message;
        return t->git_out(dir, {"hash-object", "-t", "commit", "-w", "--stdin", "--literally"}, body);
    }
    // HEAD's tree with one more entry line.
    std::string with_entry(const std::string& line) const {
        std::string listing = t->git_out(dir, {"ls-tree", "HEAD"}) + "\n" + line + "\n";
        return commit(tree(listing), {"HEAD"});
    }
};

TEST_F(GitHttp, RefusedPushesSayWhyAndLandNothing) {
    make_repo("app", {{"README.md", "# app\n"}});
    const fs::path dir = clone("app", "work");
    const Plumbing p{this, dir};
    const std::string big(52428800, 'x');

    struct Case {
        std::string name;
        std::function<std::string()> commit; // what is pushed to main
        std::string says;                    // empty: it lands
        std::vector<std::string> args = {};
    };
    const std::vector<Case> cases = {
        {"not a fast forward", [&] { return p.commit(p.tree(""), {}, "unrelated"); },
         "zerva: main has changesets your push does not include. Run git pull --no-rebase, then git push again.",
         {"--force"}},
        {"symlink", [&] { return p.with_entry("120000 blob " + p.blob("README.md") + "\tlink"); },
         "zerva: link is a symbolic link; a Zerva repo holds only files and folders"},
        {"submodule", [&] { return p.with_entry("160000 commit " + p.commit(p.tree(""), {}) + "\tsub"); },
         "zerva: sub is a submodule; a Zerva repo holds only files and folders"},
        {"mode 100664", [&] { return p.with_entry("100664 blob " + p.blob("x\n") + "\tshared.txt"); },
         "zerva: shared.txt has file mode 100664, which a Zerva repo can't keep"},
        {"empty folder", [&] { return p.with_entry("040000 tree " + p.tree("") + "\tempty"); },
         "has a tree Zerva can't keep exactly (an empty folder or an unusual file mode)"},
        {"non-UTF-8 path", [&] { return p.with_entry("100644 blob " + p.blob("x\n") + "\tbad\xff.txt"); },
         "zerva: \"bad\\xff.txt\": a path in a Zerva repo is UTF-8"},
        {"file over 50 MiB", [&] { return p.with_entry("100644 blob " + p.blob(big + "y") + "\tbig.bin"); },
         "zerva: big.bin is 50 MB; a file is at most 50 MB"},
        {"over 200 MiB in all",
         [&] {
             std::string listing = p.t->git_out(dir, {"ls-tree", "HEAD"}) + "\n";
             for (char c : std::string("abcdef")) {
                 std::string part(1, c);
                 part.reserve(1 + big.size() - 10485760);
                 part.append(big, 10485760);
                 listing += "100644 blob " + p.blob(std::move(part)) + "\tpart-" + c + "\n";
             }
             return p.commit(p.tree(listing), {"HEAD"});
         },
         "zerva: a push adds at most 200 MB of new files"},
        {"over 5000 commits",
         [&] {
             std::string stream;
             const std::string base = p.t->git_out(dir, {"rev-parse", "HEAD"});
             for (int i = 0; i < 5001; ++i) {
                 const std::string msg = "c" + std::to_string(i);
                 stream += "commit refs/heads/many\ncommitter Ada <ada@example.com> 1700000000 +0000\ndata " +
                           std::to_string(msg.size()) + "\n" + msg + "\n";
                 if (i == 0) stream += "from " + base + "\n";
                 stream += "\n";
             }
             p.t->git_out(dir, {"fast-import", "--quiet"}, stream);
             return p.t->git_out(dir, {"rev-parse", "many"});
         },
         "zerva: a push brings at most 5000 new commits"},
        {"a committer time past the year 9999",
         [&] {
             return p.raw_commit("HEAD", "Ada <ada@example.com> 1700000000 +0000",
                                 "Ada <ada@example.com> 253402300800 +0000", "late\n");
         },
         "has a time Zerva can't keep"},
        {"a commit that makes a changeset another branch has",
         [&] {
             // The same changeset as a commit on "side": only the author's time, which a
             // changeset does not keep, differs.
             const std::string side = p.with_entry("100644 blob " + p.blob("twin\n") + "\ttwin.txt");
             const std::string committer = "Ada <ada@example.com> 1700000100 +0000";
             const std::string first = p.raw_commit(side, "Ada <ada@example.com> 1700000000 +0000", committer, "twin\n");
             auto landed = p.t->git(dir, {"push", "-q", "origin", first + ":refs/heads/side"});
             EXPECT_EQ(landed.status, 0) << landed.err;
             return p.raw_commit(side, "Ada <ada@example.com> 1700000001 +0000", committer, "twin\n");
         },
         "a pushed commit repeats changeset "},
        {"exactly 50 MiB", [&] { return p.with_entry("100644 blob " + p.blob(big) + "\tfifty.bin"); }, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string before = head("app");
        const std::string sha = c.commit();
        std::vector<std::string> args = c.args;
        args.push_back(sha + ":refs/heads/main");
        auto r = push(dir, args);
        if (c.says.empty()) {
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_NE(head("app"), before);
            git_out(dir, {"reset", "-q", "--hard", sha});
            continue;
        }
        EXPECT_NE(r.status, 0);
        EXPECT_NE(r.err.find("remote: " + (c.says.starts_with("zerva: ") ? c.says : "")), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        EXPECT_EQ(head("app"), before);
    }
    expect_fsck(mirror("app"));
    // The mirror's main is still the store's head.
    const fs::path again = clone("app", "again");
    EXPECT_EQ(working_files(again), tree("app", head("app")));
}

// A commit whose new files together pass the limit is refused before any of them is read
// or written: the folder store's temporary files are where an upload would begin, and
// none is made.
TEST_F(GitHttp, APushOverTheNewBytesLimitWritesNothingOfIt) {
    make_repo("app", {{"README.md", "# app\n"}});
    const fs::path dir = clone("app", "work");
    const Plumbing p{this, dir};
    std::string listing = git_out(dir, {"ls-tree", "HEAD"}) + "\n";
    for (char c : std::string("abcdef")) {
        std::string part(41943040, 'x');
        part[0] = c;
        listing += "100644 blob " + p.blob(std::move(part)) + "\tpart-" + c + "\n";
    }
    const std::string sha = p.commit(p.tree(listing), {"HEAD"});
    const std::string before = head("app");

    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, (fs::path(setup_.objects) / "tmp").c_str(), IN_CREATE), 0);
    auto r = push(dir, {sha + ":refs/heads/main"});
    size_t created = 0;
    alignas(inotify_event) char events[4096];
    for (ssize_t n; (n = ::read(watch, events, sizeof events)) > 0;)
        for (ssize_t at = 0; at < n; at += static_cast<ssize_t>(sizeof(inotify_event) + reinterpret_cast<inotify_event*>(events + at)->len))
            ++created;
    ::close(watch);

    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find("remote: zerva: a push adds at most 200 MB of new files"), std::string::npos) << r.err;
    EXPECT_EQ(created, 0u);
    EXPECT_EQ(head("app"), before);
}

// Of a long push's commits that break a rule, the first in commit order is the one the
// pusher hears of, whether it is refused as it is read (a symbolic link) or only once its
// changeset is made (a twin of another commit of the push). Nothing of the push lands.
TEST_F(GitHttp, ALongPushIsRefusedForItsFirstCommitThatBreaksARule) {
    make_repo("app", {{"README.md", "# app\n"}});
    const fs::path dir = clone("app", "work");
    const Plumbing p{this, dir};
    std::string listing = git_out(dir, {"ls-tree", "HEAD"}) + "\n";
    std::string tip = git_out(dir, {"rev-parse", "HEAD"});
    auto add = [&](const std::string& line, const std::string& message) {
        listing += line + "\n";
        tip = p.commit(p.tree(listing), {tip}, message);
    };
    for (int i = 0; i < 9; ++i)
        add("100644 blob " + p.blob("file " + std::to_string(i) + "\n") + "\tf" + std::to_string(i) + ".txt",
            "c" + std::to_string(i));
    // Twins: one parent, tree, message and committer; only the author's time, which a
    // changeset does not keep, tells them apart. A merge brings both.
    listing += "100644 blob " + p.blob("twin\n") + "\ttwin.txt\n";
    const std::string twin_tree = p.tree(listing);
    auto twin = [&](const std::string& author_time) {
        const std::string body = "tree " + twin_tree + "\nparent " + tip + "\nauthor Ada <ada@example.com> " +
                                 author_time + " +0000\ncommitter Ada <ada@example.com> 1700000100 +0000\n\ntwin\n";
        return git_out(dir, {"hash-object", "-t", "commit", "-w", "--stdin"}, body);
    };
    tip = p.commit(twin_tree, {twin("1700000000"), twin("1700000001")}, "both");
    add("100644 blob " + p.blob("after\n") + "\tafter.txt", "after");
    add("120000 blob " + p.blob("README.md") + "\tlink", "link");
    for (int i = 0; i < 10; ++i)
        add("100644 blob " + p.blob("more " + std::to_string(i) + "\n") + "\tm" + std::to_string(i) + ".txt",
            "m" + std::to_string(i));

    const std::string before = head("app");
    auto r = push(dir, {tip + ":refs/heads/main"});
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find("repeats another commit of the push exactly"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("symbolic link"), std::string::npos) << r.err;
    EXPECT_EQ(head("app"), before);
}

TEST_F(GitHttp, PushedCommitsTakeAuthorAndMessageFromGit) {
    make_repo("app", {{"README.md", "# app\n"}});
    const fs::path dir = clone("app", "work");
    const Plumbing p{this, dir};
    struct Case {
        std::string author;  // the commit's author line
        std::string message; // the commit's message
        std::string id, name, stored;
    };
    const std::vector<Case> cases = {
        {"Ada <ada@example.com> 1700000000 +0000", "", "ada@example.com", "Ada", "(no message)"},
        {"Ada <ada@example.com> 1700000000 +0000", "  \n\t\n", "ada@example.com", "Ada", "(no message)"},
        {"Ada <ada@example.com> 1700000000 +0000", "  kept leading\n\n", "ada@example.com", "Ada", "  kept leading"},
        {" <> 1700000000 +0000", "nobody\n", "git", "git", "nobody"},
        {"Bob <> 1700000000 +0000", "a name alone\n", "Bob", "Bob", "a name alone"},
        {" <bob@example.com> 1700000000 +0000", "an email alone\n", "bob@example.com", "bob@example.com",
         "an email alone"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.author + " / " + c.message);
        // Each on a file change of its own, so that no two make the same changeset.
        const std::string step = p.with_entry("100644 blob " + p.blob(std::to_string(n) + "\n") + "\tstep" +
                                              std::to_string(n) + ".txt");
        ++n;
        const std::string sha = p.raw_commit(step, c.author, "Ada <ada@example.com> 1700000000 +0000", c.message);
        auto r = push(dir, {sha + ":refs/heads/main"});
        ASSERT_EQ(r.status, 0) << r.err;
        git_out(dir, {"reset", "-q", "--hard", sha});
        auto changeset = api("GET", "/repos/app/changesets/" + head("app"), "", 200).at("changeset");
        EXPECT_EQ(std::string(changeset.at("author").at("id").as_string()), c.id);
        EXPECT_EQ(std::string(changeset.at("author").at("name").as_string()), c.name);
        EXPECT_EQ(std::string(changeset.at("message").as_string()), c.stored);
    }
}

TEST_F(GitHttp, APushOfAKnownCommitMovesOrMakesTheBranchWithoutNewChangesets) {
    make_repo("app", {{"README.md", "# app\n"}});
    const fs::path dir = clone("app", "work");
    write_file(dir / "one.txt", "one\n");
    commit_all(dir, "one");
    write_file(dir / "two.txt", "two\n");
    commit_all(dir, "two");
    ASSERT_EQ(push(dir).status, 0);
    const std::string top = head("app");
    const size_t changesets = log("app").size();

    // New branches at commits the store has; then the older one brought up to main.
    auto r = push(dir, {"HEAD:refs/heads/copy"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("zerva: copy is at changeset " + top.substr(0, 12)), std::string::npos) << r.err;
    EXPECT_EQ(head("app", "copy"), top);
    r = push(dir, {"HEAD~1:refs/heads/behind"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(head("app", "behind"), top);
    EXPECT_EQ(head("app", "behind"), std::string(log("app").at(1).at("id").as_string()));
    r = push(dir, {"HEAD:refs/heads/behind"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("zerva: behind is at changeset " + top.substr(0, 12)), std::string::npos) << r.err;
    EXPECT_EQ(head("app", "behind"), top);
    EXPECT_EQ(log("app").size(), changesets);
    expect_fsck(mirror("app"));
}

TEST_F(GitHttp, ALongPushChangingFewFilesOfManyLandsEveryTreeWhole) {
    // Files in folders two levels deep; each commit changes, adds or removes files or
    // folders, or flips a file's executable bit, and the last turns a file into a folder.
    std::map<std::string, std::string> files = nested_files(60, 3, 4);
    make_repo("app", files);
    const fs::path dir = clone("app", "work");
    for (int i = 0; i < 12; ++i) {
        const std::string n = std::to_string(i);
        switch (i % 4) {
        case 0: write_file(dir / "d0/e0/f0.txt", "changed " + n + "\n"); break;
        case 1: write_file(dir / ("d1/new" + n + "/g.txt"), "new " + n + "\n"); break;
        case 2: fs::remove_all(dir / ("d1/new" + std::to_string(i - 1))); break;
        case 3:
            write_file(dir / "d2/e2/f2.txt", "again " + n + "\n");
            fs::permissions(dir / "d2/e2/f2.txt", fs::perms::owner_exec,
                            i % 8 == 3 ? fs::perm_options::add : fs::perm_options::remove);
            break;
        }
        commit_all(dir, "step " + n);
    }
    // A file that becomes a folder, and a folder that goes, in one commit.
    fs::remove(dir / "d0/e1/f9.txt");
    write_file(dir / "d0/e1/f9.txt/now-a-folder.txt", "folder\n");
    fs::remove_all(dir / "d1/e3");
    commit_all(dir, "shapes");
    auto r = push(dir);
    ASSERT_EQ(r.status, 0) << r.err;
    const json::array changesets = log("app");
    // Every commit's tree is the one git has.
    for (int back = 0; back < 13; ++back) {
        const std::string rev = "HEAD~" + std::to_string(back);
        const fs::path at = setup_.dir / ("at" + std::to_string(back));
        git_out(setup_.dir.path(), {"clone", "-q", "--no-checkout", dir.string(), at.string()});
        git_out(at, {"checkout", "-q", git_out(dir, {"rev-parse", rev})});
        EXPECT_EQ(working_files(at), tree("app", std::string(changesets.at(back).at("id").as_string()))) << rev;
    }
    const fs::path again = clone("app", "again");
    EXPECT_EQ(git_out(again, {"rev-parse", "HEAD"}), git_out(dir, {"rev-parse", "HEAD"}));
    expect_fsck(mirror("app"));
}

TEST_F(GitHttp, PushesOfOneCommitEachLandTheTreesOfOnePushOfAll) {
    // A push onto the head the push before it landed starts from that head as the server
    // kept it; its trees must be those one push of all the commits lands, and git's.
    const std::map<std::string, std::string> files = nested_files(40, 4, 2);
    make_repo("all", files);
    make_repo("each", files);
    const fs::path all = clone("all", "all");
    const fs::path each = clone("each", "each");
    const int steps = 9;
    auto step = [&](const fs::path& dir, int i) {
        const std::string n = std::to_string(i);
        switch (i) {
        case 0: write_file(dir / "d0/e0/f0.txt", "changed\n"); break;
        case 1: write_file(dir / "d1/new/g.txt", "new\n"); break;
        case 2: write_file(dir / "d3/copy.txt", "file 5\n"); break; // the content of a file kept
        case 3: fs::remove_all(dir / "d1/new"); break;
        case 4: write_file(dir / "d0/e0/f0.txt", "file 0\n"); break; // back to what it was
        case 5: fs::permissions(dir / "d2/e0/f2.txt", fs::perms::owner_exec, fs::perm_options::add); break;
        case 6: fs::remove_all(dir / "d1/e1"); break;
        case 7:
            fs::remove(dir / "d0/e1/f4.txt");
            write_file(dir / "d0/e1/f4.txt/inside.txt", "folder\n");
            break;
        default: write_file(dir / ("top" + n + ".txt"), "top\n"); break;
        }
        commit_all(dir, "step " + n);
    };
    for (int i = 0; i < steps; ++i) {
        step(all, i);
        step(each, i);
        auto r = push(each);
        ASSERT_EQ(r.status, 0) << "step " << i << ": " << r.err;
    }
    auto r = push(all);
    ASSERT_EQ(r.status, 0) << r.err;
    const json::array landed_all = log("all"), landed_each = log("each");
    ASSERT_EQ(landed_all.size(), static_cast<size_t>(steps + 1));
    ASSERT_EQ(landed_each.size(), landed_all.size());
    for (int back = 0; back < steps; ++back) {
        SCOPED_TRACE("HEAD~" + std::to_string(back));
        EXPECT_EQ(landed_each.at(back).at("tree"), landed_all.at(back).at("tree"));
        const fs::path at = setup_.dir / ("each" + std::to_string(back));
        git_out(setup_.dir.path(), {"clone", "-q", "--no-checkout", each.string(), at.string()});
        git_out(at, {"checkout", "-q", git_out(each, {"rev-parse", "HEAD~" + std::to_string(back)})});
        EXPECT_EQ(working_files(at), tree("each", std::string(landed_each.at(back).at("id").as_string())));
    }
    expect_fsck(mirror("each"));
}

// What processes killed mid-work leave carries its owner's mark: a start removes what an
// owner that no longer runs left, however young, keeps what a running one (another server
// on the same folders) uses, however old, and judges what has no mark (an older version's)
// by its age: put files and push folders; mirror folders without a mark stay, as a rebuild
// writes deep inside one for as long as it runs and its age tells nothing.
TEST_F(GitHttp, AStartRemovesTheLeftoversOfProcessesThatNoLongerRun) {
    const fs::path tmp = setup_.dir / "tmp";
    fs::create_directories(tmp);
    BackgroundProcess running({"sleep", "300"}, clean_env());
    const std::string alive = core::process_mark(running.pid());
    std::string dead;
    {
        BackgroundProcess ended({"sleep", "300"}, clean_env());
        dead = core::process_mark(ended.pid());
        ended.signal(SIGKILL);
        ended.wait();
    }
    ASSERT_FALSE(alive.empty());
    ASSERT_FALSE(dead.empty());
    const fs::path put_files = fs::path(setup_.objects) / "tmp", bridge = fs::path(setup_.objects) / "git";
    struct Kind {
        fs::path dir;
        std::string prefix;
        bool folder;
        bool unmarked_age_rule;
    };
    const Kind kinds[] = {
        {put_files, "put-", false, true},
        {bridge, ".new-app-", true, false},
        {bridge, ".old-", true, false},
        {tmp, "zerva-push-", true, true},
    };
    struct Owner {
        std::string suffix; // six characters, as names are drawn
        std::optional<std::string> mark;
        std::chrono::hours age;
    };
    const Owner owners[] = {
        {"Alive1", alive, std::chrono::hours(48)},
        {"Dead01", dead, std::chrono::hours(0)},
        {"OldOne", std::nullopt, std::chrono::hours(2)},
        {"NewOne", std::nullopt, std::chrono::hours(0)},
    };
    const auto now = fs::file_time_type::clock::now();
    for (const Kind& k : kinds)
        for (const Owner& o : owners) {
            const fs::path path = k.dir / (k.prefix + o.suffix);
            fs::create_directories(k.dir);
            if (k.folder) {
                fs::create_directories(path / "objects");
                if (o.mark) write_file(path / "owner", *o.mark);
            } else {
                write_file(path, "half a put");
                if (o.mark) {
                    ASSERT_EQ(::setxattr(path.c_str(), "user.zerva.owner", o.mark->data(), o.mark->size(), 0), 0);
                }
            }
            fs::last_write_time(path, now - o.age);
        }
    restart_with_tmp(tmp);
    for (const Kind& k : kinds)
        for (const Owner& o : owners) {
            const bool removed = o.mark ? *o.mark == dead : k.unmarked_age_rule && o.age.count() > 1;
            EXPECT_EQ(fs::exists(k.dir / (k.prefix + o.suffix)), !removed) << k.prefix << o.suffix;
        }
    // The server's own work is marked as its own while it runs, and nothing of it stays.
    make_repo("app", {{"README.md", "# app\n"}});
    const fs::path work = clone("app", "work");
    write_file(work / "more.txt", "more\n");
    commit_all(work, "more");
    auto pushed = push(work);
    EXPECT_EQ(pushed.status, 0) << pushed.err;
    EXPECT_FALSE(fs::exists(mirror("app") / "owner"));
    for (const Kind& k : kinds) {
        std::set<std::string> left;
        for (const auto& e : fs::directory_iterator(k.dir))
            if (e.path().filename().string().starts_with(k.prefix)) left.insert(e.path().filename().string());
        std::set<std::string> kept;
        for (const Owner& o : owners)
            if (fs::exists(k.dir / (k.prefix + o.suffix))) kept.insert(k.prefix + o.suffix);
        EXPECT_EQ(left, kept) << k.prefix;
    }
}

// Two servers on one database and one folder share its git folder: each one's mirror work
// is ordered with the other's, so a pusher hears the push's outcome (the one whose commit
// became main's is told so, every other is refused), whichever server synced the mirror
// between its landing and receive-pack's ref update; and first clones of new repos through
// both at once all succeed, whichever built the mirror.
class TwoGitServers : public GitHttp {
public:
    void SetUp() override {
        GitHttp::SetUp();
        second_ = std::make_unique<BackgroundProcess>(setup_.argv(), clean_env());
        ASSERT_TRUE(second_->wait_for_err(std::string(kStartupMessage))) << second_->err();
        second_port_ = second_->wait_for_listening_port().value_or(0);
        ASSERT_NE(second_port_, 0);
    }
    void TearDown() override {
        if (HasFailure() && second_) std::cerr << second_->err();
        GitHttp::TearDown();
    }
    // The repo's URL on the first server (0) or the second (1).
    std::string remote_on(int server, const std::string& repo) const {
        std::string url = remote(repo);
        if (server == 1)
            url.replace(url.find(":" + std::to_string(setup_.port) + "/"), std::to_string(setup_.port).size() + 1,
                        ":" + std::to_string(second_port_));
        return url;
    }

    std::unique_ptr<BackgroundProcess> second_;
    std::uint16_t second_port_ = 0;
};

TEST_F(TwoGitServers, EachPusherHearsWhetherItsCommitBecameMain) {
    make_repo("app", {{"README.md", "# app\n"}});
    constexpr int kPushers = 10, kRounds = 4;
    std::vector<fs::path> works;
    for (int i = 0; i < kPushers; ++i) {
        works.push_back(clone("app", "work" + std::to_string(i)));
        git_out(works.back(), {"remote", "set-url", "origin", remote_on(i % 2, "app")});
    }
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::vector<std::string> commits;
        for (int i = 0; i < kPushers; ++i) {
            git_out(works[i], {"fetch", "-q", "origin"});
            git_out(works[i], {"reset", "-q", "--hard", "origin/main"});
            write_file(works[i] / ("r" + std::to_string(round) + "-p" + std::to_string(i)), "pusher " + std::to_string(i));
            commit_all(works[i], "round " + std::to_string(round) + " pusher " + std::to_string(i));
            commits.push_back(git_out(works[i], {"rev-parse", "HEAD"}));
        }
        std::vector<std::future<ProcessResult>> pushes;
        for (int i = 0; i < kPushers; ++i)
            pushes.push_back(std::async(std::launch::async, [&, i] { return push(works[i]); }));
        std::vector<ProcessResult> results;
        for (auto& p : pushes) results.push_back(p.get());
        for (int server = 0; server < 2; ++server) {
            const std::string listed = git_out(setup_.dir.path(), {"ls-remote", remote_on(server, "app"), "refs/heads/main"});
            const std::string main = listed.substr(0, listed.find('\t'));
            int landed = 0;
            for (int i = 0; i < kPushers; ++i) {
                EXPECT_EQ(results[i].status == 0, commits[i] == main)
                    << "pusher " << i << " through server " << i % 2 << ": " << results[i].err;
                landed += commits[i] == main;
            }
            EXPECT_EQ(landed, 1) << "server " << server << " shows main at " << main;
        }
        EXPECT_EQ(log("app").size(), static_cast<size_t>(round + 2)) << "one push of each round landed";
    }
    expect_fsck(mirror("app"));
}

TEST_F(TwoGitServers, FirstClonesOfNewReposThroughBothServersAllSucceed) {
    constexpr int kRepos = 4, kClonesEach = 4;
    for (int r = 0; r < kRepos; ++r) make_repo("new" + std::to_string(r), {{"README.md", "# repo " + std::to_string(r) + "\n"}});
    std::vector<std::future<ProcessResult>> clones;
    for (int r = 0; r < kRepos; ++r)
        for (int c = 0; c < kClonesEach; ++c) {
            const std::string url = remote_on(c % 2, "new" + std::to_string(r));
            const fs::path into = setup_.dir / ("clone" + std::to_string(r) + "-" + std::to_string(c));
            clones.push_back(std::async(std::launch::async, [this, url, into] {
                return git(setup_.dir.path(), {"clone", "-q", url, into.string()});
            }));
        }
    for (auto& c : clones) {
        const ProcessResult r = c.get();
        EXPECT_EQ(r.status, 0) << r.err;
    }
    for (int r = 0; r < kRepos; ++r)
        for (int c = 0; c < kClonesEach; ++c)
            EXPECT_EQ(read_file(setup_.dir / ("clone" + std::to_string(r) + "-" + std::to_string(c)) / "README.md"),
                      "# repo " + std::to_string(r) + "\n");
    for (const auto& e : fs::directory_iterator(fs::path(setup_.objects) / "git"))
        EXPECT_FALSE(e.path().filename().string().starts_with(".new-")) << e.path() << " stayed behind";
}

} // namespace
} // namespace zerva::e2e
