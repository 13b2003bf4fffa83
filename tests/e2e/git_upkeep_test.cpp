// The mirror's upkeep in the built server: repacks racing pushes, API commits with the
// first clones after them, and clones, with store, mirror and clones agreeing and every
// object kept; a server killed with its git in the middle of an upkeep, and one killed
// alone while its upkeep's git goes on.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <boost/json.hpp>

#include <algorithm>
#include <filesystem>
#include <future>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "core/unique_fd.hpp"
#include "core/utf8.hpp"
#include "tests/e2e/git_client.hpp"
#include "tests/support/eventually.hpp"

namespace zerva::e2e {
namespace {

namespace fs = std::filesystem;
using testing::ProcessResult;
using testing::read_file;
using testing::run_process;

class GitUpkeepServer : public GitClientTest {
protected:
    fs::path mirror() const { return GitClientTest::mirror("app"); }

    std::uint64_t loose_objects() {
        std::istringstream in(git_out(setup_.dir.path(), {"--git-dir", mirror().string(), "count-objects", "-v"}));
        for (std::string line; std::getline(in, line);)
            if (line.starts_with("count: ")) return std::stoull(line.substr(7));
        return 0;
    }

    // Whether the mirror's upkeep lock can be taken now (it is let go at once).
    bool upkeep_lock_free() const {
        core::UniqueFd fd(::open((mirror() / "zerva-upkeep.lock").c_str(), O_RDONLY | O_CLOEXEC));
        if (!fd) return true;
        return ::flock(fd.get(), LOCK_EX | LOCK_NB) == 0;
    }

    // Objects that no ref reaches, written straight into the mirror as loose objects:
    // as many as the upkeep packs, whatever the exports left.
    void add_loose_objects(const std::string& prefix, int count) {
        const fs::path folder = setup_.dir / ("loose-" + prefix);
        fs::create_directories(folder);
        std::string paths;
        for (int i = 0; i < count; ++i) {
            const fs::path file = folder / std::to_string(i);
            testing::write_file(file, prefix + " loose " + std::to_string(i) + "\n");
            paths += file.string() + "\n";
        }
        git_out(setup_.dir.path(), {"--git-dir", mirror().string(), "hash-object", "-w", "--stdin-paths"}, paths);
    }

    // The server started again with a git that, run as `command`, writes its process id
    // to `marker` and stops itself before it does anything.
    void restart_with_stopping_git(const std::string& command, const fs::path& marker) {
        const std::string real_git(core::trim_white_space(run_process({"sh", "-c", "command -v git"}).out));
        const fs::path wrapper = setup_.dir / "stopping";
        fs::create_directories(wrapper);
        testing::write_file(wrapper / "git", "#!/bin/sh\ncase \" $* \" in *' " + command + " '*)\n  echo $$ > '" +
                                                  marker.string() + ".tmp'; mv '" + marker.string() + ".tmp' '" +
                                                  marker.string() + "'; kill -STOP $$ ;;\nesac\nexec '" + real_git +
                                                  "' \"$@\"\n");
        fs::permissions(wrapper / "git", fs::perms::owner_all);
        auto env = clean_env();
        env["PATH"] = wrapper.string() + ":" + std::getenv("PATH");
        server_.reset();
        server_ = start(setup_, {}, env);
    }

    static std::map<std::string, std::string> many_files(const std::string& prefix, int count) {
        std::map<std::string, std::string> files;
        for (int i = 0; i < count; ++i)
            files[prefix + "/d" + std::to_string(i % 30) + "/f" + std::to_string(i) + ".txt"] =
                prefix + " file " + std::to_string(i) + "\n";
        return files;
    }

    // The server's "git upkeep" lines (the repack each ran) and its failure lines.
    std::vector<std::string> upkeep_repacks(const std::string& err) const {
        std::vector<std::string> repacks;
        for (const auto& line : log_lines(err))
            if (field(line, "msg") == "git upkeep") repacks.push_back(field(line, "repack"));
        return repacks;
    }
    static std::vector<std::string> failures(const std::string& err) {
        std::vector<std::string> found;
        for (const auto& line : log_lines(err)) {
            const std::string msg = field(line, "msg");
            if (msg.find("failed") != std::string::npos) found.push_back(msg + ": " + field(line, "err"));
        }
        return found;
    }
};

TEST_F(GitUpkeepServer, UpkeepsRacingPushesApiCommitsAndClonesLoseNothing) {
    ASSERT_EQ(call("POST", "/repos", R"({"name":"app"})").status, 201);
    std::string main_head = api_commit("app", "", many_files("base", 1500));
    const fs::path pusher = clone("app", "pusher");
    git_out(pusher, {"checkout", "-q", "-b", "side"});
    git_out(pusher, {"push", "-q", "origin", "side"});
    const fs::path reader = clone("app", "reader");
    // Enough loose objects that the first upkeep in the race repacks, while the mirror is
    // still small enough to be packed whole; the rounds after it grow it past that size.
    add_loose_objects("early", 120);

    for (int round = 0; round < 7; ++round) {
        const std::string r = std::to_string(round);
        auto committed = std::async(std::launch::async, [&] {
            for (int k = 0; k < 3; ++k) main_head = api_commit("app", main_head, many_files("r" + r + "-" + std::to_string(k), 40));
            return clone("app", "first-" + r);
        });
        auto pushed = std::async(std::launch::async, [&] {
            for (int k = 0; k < 2; ++k) {
                for (auto& [path, content] : many_files("p" + r + "-" + std::to_string(k), 20)) {
                    fs::create_directories((pusher / path).parent_path());
                    testing::write_file(pusher / path, content);
                }
                git_out(pusher, {"add", "-A"});
                git_out(pusher, {"commit", "-q", "-m", "push " + r + " " + std::to_string(k)});
            }
            return git(pusher, {"push", "-q", "origin", "side"});
        });
        auto fetched = std::async(std::launch::async, [&] {
            auto f = git(reader, {"fetch", "-q", "origin"});
            EXPECT_EQ(f.status, 0) << f.err;
            return clone("app", "warm-" + r, 2, {"--no-checkout"});
        });
        const fs::path first = committed.get();
        const ProcessResult p = pushed.get();
        EXPECT_EQ(p.status, 0) << p.err;
        const fs::path warm = fetched.get();
        // The first clone after the API commits holds exactly the store's main.
        EXPECT_EQ(working_files(first), tree("app", main_head)) << "round " << r;
        expect_fsck(first);
        expect_fsck(warm);
        expect_fsck(reader);
        fs::remove_all(first);
        fs::remove_all(warm);
    }

    const fs::path last = clone("app", "last");
    EXPECT_EQ(working_files(last), tree("app", head("app", "main")));
    EXPECT_EQ(git_out(last, {"rev-parse", "origin/side"}), git_out(pusher, {"rev-parse", "HEAD"}));
    git_out(last, {"checkout", "-q", "side"});
    EXPECT_EQ(working_files(last), tree("app", head("app", "side")));
    EXPECT_EQ(git_out(setup_.dir.path(), {"--git-dir", mirror().string(), "rev-parse", "main", "side"}),
              git_out(last, {"rev-parse", "origin/main", "origin/side"}));
    // Every upkeep that the last requests started has ended.
    EXPECT_TRUE(testing::eventually([&] { return upkeep_lock_free() && loose_objects() < 100; }));
    expect_fsck(mirror());
    expect_fsck(last);

    const std::vector<std::string> repacks = upkeep_repacks(server_->err());
    EXPECT_NE(std::find(repacks.begin(), repacks.end(), "full"), repacks.end()) << server_->err();
    EXPECT_NE(std::find(repacks.begin(), repacks.end(), "geometric"), repacks.end()) << server_->err();
    EXPECT_EQ(failures(server_->err()), std::vector<std::string>{});
}

TEST_F(GitUpkeepServer, AServerKilledWithItsGitMidUpkeepLeavesAMirrorTheNextUpkeepFinishes) {
    ASSERT_EQ(call("POST", "/repos", R"({"name":"app"})").status, 201);
    const std::string base = api_commit("app", "", many_files("base", 1500));
    // The upkeep's commit-graph, its last git but pack-refs, stops before it begins: the
    // kill lands before the upkeep's end however fast its repack goes.
    restart_with_stopping_git("commit-graph", setup_.dir / "commit-graph.pid");
    // The advertisement makes the mirror and exports into it; loose objects beside the
    // export's pack make the upkeep that the clone's end starts repack, and it is killed
    // with the server once it writes its multi-pack index.
    auto listed = git(setup_.dir.path(), {"ls-remote", remote("app")});
    ASSERT_EQ(listed.status, 0) << listed.err;
    add_loose_objects("first", 120);
    core::UniqueFd watch(::inotify_init1(IN_CLOEXEC));
    ASSERT_TRUE(watch);
    ASSERT_GE(::inotify_add_watch(watch.get(), (mirror() / "objects" / "pack").c_str(), IN_CREATE), 0);
    clone("app", "first");
    bool seen = false;
    for (int waited = 0; !seen && waited < 300; ++waited) {
        pollfd p{watch.get(), POLLIN, 0};
        if (::poll(&p, 1, 1000) <= 0) continue;
        alignas(inotify_event) char events[4096];
        const ssize_t n = ::read(watch.get(), events, sizeof events);
        for (ssize_t at = 0; at < n;) {
            const auto* e = reinterpret_cast<const inotify_event*>(events + at);
            if (e->len > 0 && std::string_view(e->name) == "multi-pack-index.lock") seen = true;
            at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
        }
    }
    ASSERT_TRUE(seen) << server_->err();
    kill_with_children(*server_);
    const fs::path graphs = mirror() / "objects" / "info" / "commit-graphs";
    EXPECT_FALSE(fs::exists(graphs / "commit-graph-chain"));
    expect_fsck(mirror());
    EXPECT_EQ(git_out(setup_.dir.path(), {"--git-dir", mirror().string(), "rev-parse", "main^{tree}"}),
              git_out(setup_.dir / "first", {"rev-parse", "HEAD^{tree}"}));

    // Whatever the killed run got to, the next one has loose objects to pack.
    server_ = start(setup_);
    add_loose_objects("second", 120);
    const std::string tip = api_commit("app", base, many_files("more", 150));
    const fs::path second = clone("app", "second");
    ASSERT_TRUE(server_->wait_for_err("\"msg\":\"git upkeep\"", std::chrono::minutes(2))) << server_->err();
    EXPECT_EQ(failures(server_->err()), std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(mirror() / "objects" / "pack" / "multi-pack-index.lock"));
    EXPECT_TRUE(testing::eventually([&] { return upkeep_lock_free(); }));
    EXPECT_EQ(loose_objects(), 0u);
    EXPECT_TRUE(fs::exists(graphs / "commit-graph-chain"));
    const ProcessResult graph = git(setup_.dir.path(), {"--git-dir", mirror().string(), "commit-graph", "verify"});
    EXPECT_EQ(graph.status, 0) << graph.err;
    expect_fsck(mirror());
    EXPECT_EQ(working_files(second), tree("app", tip));
    EXPECT_EQ(working_files(clone("app", "third")), tree("app", tip));
}

TEST_F(GitUpkeepServer, AnUpkeepsLockOutlivesItsServerForAsLongAsItsGitRuns) {
    ASSERT_EQ(call("POST", "/repos", R"({"name":"app"})").status, 201);
    // Two exports of about the same size leave two packs that break the geometric
    // sequence, so the second one's upkeep repacks.
    const std::string first = api_commit("app", "", many_files("first", 1500));
    clone("app", "zero");
    const std::string base = api_commit("app", first, many_files("base", 1500));
    // The server's git stops itself as a repack, before it does anything.
    const fs::path marker = setup_.dir / "repack.pid";
    restart_with_stopping_git("repack", marker);

    clone("app", "first");
    int repack = 0;
    ASSERT_TRUE(testing::eventually([&] {
        if (!fs::exists(marker)) return false;
        repack = std::stoi(read_file(marker));
        return process_state(repack) == "T";
    })) << server_->err();
    server_->signal(SIGKILL);
    server_->wait();
    // The git it left holds the upkeep lock: a new server's upkeep leaves the mirror to it.
    EXPECT_FALSE(upkeep_lock_free());
    server_ = start(setup_);
    EXPECT_EQ(working_files(clone("app", "beside")), tree("app", base));
    EXPECT_FALSE(upkeep_lock_free());

    ::kill(repack, SIGCONT);
    EXPECT_TRUE(testing::eventually([&] {
        const std::string state = process_state(repack);
        return (state.empty() || state == "Z") && upkeep_lock_free();
    }));
    expect_fsck(mirror());
    EXPECT_LT(loose_objects(), 100u);

    // A pack about as large as the one the repack left breaks the sequence again.
    const std::string tip = api_commit("app", base, many_files("more", 2000));
    EXPECT_EQ(working_files(clone("app", "after")), tree("app", tip));
    ASSERT_TRUE(server_->wait_for_err("\"msg\":\"git upkeep\"", std::chrono::minutes(2))) << server_->err();
    EXPECT_TRUE(testing::eventually([&] { return upkeep_lock_free() && loose_objects() == 0; }));
    EXPECT_EQ(failures(server_->err()), std::vector<std::string>{});
    expect_fsck(mirror());
}

// A small push is kept as the pack it came in: its objects never pass through the loose
// object folders, which an upkeep's repack beside it may empty and remove.
TEST_F(GitUpkeepServer, APushedPackStaysAPack) {
    ASSERT_EQ(call("POST", "/repos", R"({"name":"app"})").status, 201);
    api_commit("app", "", many_files("base", 200));
    const fs::path pusher = clone("app", "pusher");
    ASSERT_TRUE(testing::eventually([&] { return upkeep_lock_free() && loose_objects() == 0; })) << server_->err();

    // Held here, the upkeep lock keeps every upkeep off: what the push left stays as it is.
    core::UniqueFd held(::open((mirror() / "zerva-upkeep.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_EQ(::flock(held.get(), LOCK_EX | LOCK_NB), 0);

    testing::write_file(pusher / "small.txt", "one small change\n");
    git_out(pusher, {"add", "-A"});
    git_out(pusher, {"commit", "-q", "-m", "small"});
    const ProcessResult pushed = git(pusher, {"push", "-q", "origin", "HEAD:main"});
    ASSERT_EQ(pushed.status, 0) << pushed.err;
    EXPECT_EQ(loose_objects(), 0u);
    EXPECT_EQ(git_out(pusher, {"rev-parse", "HEAD"}), git_out(mirror(), {"rev-parse", "main"}));
    held.reset();
    expect_fsck(mirror());
}

} // namespace
} // namespace zerva::e2e
