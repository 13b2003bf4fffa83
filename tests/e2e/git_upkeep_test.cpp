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
#include <cctype>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/base64.hpp"
#include "core/sha256.hpp"
#include "core/unique_fd.hpp"
#include "core/utf8.hpp"
#include "tests/e2e/hosted_setup.hpp"
#include "tests/support/eventually.hpp"

namespace zerva::e2e {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using testing::ProcessResult;
using testing::read_file;
using testing::run_process;

using PathBlobs = std::map<std::string, std::string>; // path: SHA-256 of its content

class GitUpkeepServer : public HostedTest {
protected:
    void SetUp() override {
        fs::create_directories(home_);
        HostedTest::SetUp();
    }

    std::map<std::string, std::optional<std::string>> git_env() const {
        return {{"HOME", home_.string()},
                {"GIT_CONFIG_NOSYSTEM", "1"},
                {"GIT_TERMINAL_PROMPT", "0"},
                {"GIT_AUTHOR_NAME", "Ada"},
                {"GIT_AUTHOR_EMAIL", "ada@example.com"},
                {"GIT_COMMITTER_NAME", "Ada"},
                {"GIT_COMMITTER_EMAIL", "ada@example.com"},
                {"XDG_CONFIG_HOME", std::nullopt},
                {"GIT_DIR", std::nullopt}};
    }
    ProcessResult run_git(const fs::path& cwd, std::vector<std::string> args) const {
        args.insert(args.begin(), "git");
        return run_process(args, {"", git_env(), cwd});
    }
    std::string git_out(const fs::path& cwd, std::vector<std::string> args) const {
        auto r = run_git(cwd, args);
        EXPECT_EQ(r.status, 0) << "git " << args.at(0) << ": " << r.err;
        while (!r.out.empty() && r.out.back() == '\n') r.out.pop_back();
        return r.out;
    }

    std::string remote() const {
        return "http://git:" + kToken + "@127.0.0.1:" + std::to_string(setup_.port) + "/git/local/app.git";
    }
    fs::path mirror() const { return fs::path(setup_.objects) / "git" / "local" / "app.git"; }

    fs::path clone_app(const std::string& into, std::vector<std::string> extra = {}) const {
        const fs::path dir = setup_.dir / into;
        std::vector<std::string> args = {"clone", "-q"};
        args.insert(args.end(), extra.begin(), extra.end());
        args.insert(args.end(), {remote(), dir.string()});
        auto r = run_git(setup_.dir.path(), args);
        EXPECT_EQ(r.status, 0) << into << ": " << r.err;
        return dir;
    }

    std::string api_commit(const std::string& base, const std::map<std::string, std::string>& files) {
        json::array changes;
        for (const auto& [path, content] : files)
            changes.push_back(json::object{{"path", path}, {"content_base64", core::base64_encode(content)}});
        json::object o{{"ref", "main"}, {"message", "from the api"}, {"changes", std::move(changes)}};
        o["base"] = base.empty() ? json::value(nullptr) : json::value(base);
        Reply r = call("POST", "/repos/app/commit", json::serialize(o));
        EXPECT_EQ(r.status, 201) << r.raw.body;
        return r.status == 201 ? std::string(r.body.at("changeset").at("id").as_string()) : base;
    }

    std::string store_head(const std::string& ref) {
        Reply r = call("GET", "/repos/app/log?limit=1&ref=" + ref);
        EXPECT_EQ(r.status, 200) << r.raw.body;
        const auto& list = r.body.at("changesets").as_array();
        return list.empty() ? std::string() : std::string(list.at(0).at("id").as_string());
    }

    PathBlobs store_tree(const std::string& at) {
        PathBlobs files;
        Reply r = call("GET", "/repos/app/tree?at=" + at);
        EXPECT_EQ(r.status, 200) << r.raw.body;
        for (const auto& f : r.body.at("files").as_array())
            files[std::string(f.at("path").as_string())] = std::string(f.at("blob").as_string());
        return files;
    }

    static PathBlobs working_files(const fs::path& dir) {
        PathBlobs files;
        for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
            if (it->path().filename() == ".git") {
                it.disable_recursion_pending();
                continue;
            }
            if (it->is_regular_file())
                files[fs::relative(it->path(), dir).string()] = core::sha256_hex(read_file(it->path()));
        }
        return files;
    }

    void expect_fsck(const fs::path& dir, bool bare = false) {
        std::vector<std::string> args = {"fsck", "--strict", "--no-dangling"};
        if (bare) args.insert(args.begin(), {"--git-dir", dir.string()});
        auto r = run_git(bare ? setup_.dir.path() : dir, args);
        EXPECT_EQ(r.status, 0) << dir << ": " << r.out << r.err;
    }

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

    fs::path home_ = setup_.dir / "home";
};

std::set<int> upkeep_process_tree(int root) {
    std::set<int> tree{root};
    for (bool grew = true; grew;) {
        grew = false;
        std::error_code ec;
        for (auto it = fs::directory_iterator("/proc", ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
            const std::string name = it->path().filename().string();
            if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
            std::ifstream in(it->path() / "stat");
            const std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            const size_t close = stat.rfind(')');
            if (close == std::string::npos) continue;
            std::istringstream rest(stat.substr(close + 1));
            std::string state;
            int parent = 0;
            rest >> state >> parent;
            if (tree.contains(parent) && tree.insert(std::stoi(name)).second) grew = true;
        }
    }
    return tree;
}

// The state letter of a process ("T" stopped), or empty once it is gone.
std::string upkeep_process_state(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    const std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t close = stat.rfind(')');
    return close == std::string::npos || close + 2 >= stat.size() ? std::string() : stat.substr(close + 2, 1);
}

// The server and everything it started killed at one instant: all stopped first, so
// that none goes on unseen, then all killed.
void kill_server_with_its_git(BackgroundProcess& server) {
    ::kill(server.pid(), SIGSTOP);
    std::set<int> tree;
    for (int round = 0; round < 1000; ++round) {
        tree = upkeep_process_tree(server.pid());
        for (int pid : tree) ::kill(pid, SIGSTOP);
        const bool stopped = std::all_of(tree.begin(), tree.end(), [](int pid) {
            const std::string state = upkeep_process_state(pid);
            return state.empty() || state == "T" || state == "Z";
        });
        if (stopped && upkeep_process_tree(server.pid()).size() == tree.size()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    for (int pid : tree) ::kill(pid, SIGKILL);
    server.wait();
}

TEST_F(GitUpkeepServer, UpkeepsRacingPushesApiCommitsAndClonesLoseNothing) {
    ASSERT_EQ(call("POST", "/repos", R"({"name":"app"})").status, 201);
    std::string main_head = api_commit("", many_files("base", 1500));
    const fs::path pusher = clone_app("pusher");
    git_out(pusher, {"checkout", "-q", "-b", "side"});
    git_out(pusher, {"push", "-q", "origin", "side"});
    const fs::path reader = clone_app("reader");

    for (int round = 0; round < 7; ++round) {
        const std::string r = std::to_string(round);
        auto committed = std::async(std::launch::async, [&] {
            for (int k = 0; k < 3; ++k) main_head = api_commit(main_head, many_files("r" + r + "-" + std::to_string(k), 40));
            return clone_app("first-" + r);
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
            return run_git(pusher, {"push", "-q", "origin", "side"});
        });
        auto fetched = std::async(std::launch::async, [&] {
            auto f = run_git(reader, {"fetch", "-q", "origin"});
            EXPECT_EQ(f.status, 0) << f.err;
            return clone_app("warm-" + r, {"--no-checkout"});
        });
        const fs::path first = committed.get();
        const ProcessResult p = pushed.get();
        EXPECT_EQ(p.status, 0) << p.err;
        const fs::path warm = fetched.get();
        // The first clone after the API commits holds exactly the store's main.
        EXPECT_EQ(working_files(first), store_tree(main_head)) << "round " << r;
        expect_fsck(first);
        expect_fsck(warm);
        expect_fsck(reader);
        fs::remove_all(first);
        fs::remove_all(warm);
    }

    const fs::path last = clone_app("last");
    EXPECT_EQ(working_files(last), store_tree(store_head("main")));
    EXPECT_EQ(git_out(last, {"rev-parse", "origin/side"}), git_out(pusher, {"rev-parse", "HEAD"}));
    git_out(last, {"checkout", "-q", "side"});
    EXPECT_EQ(working_files(last), store_tree(store_head("side")));
    EXPECT_EQ(git_out(setup_.dir.path(), {"--git-dir", mirror().string(), "rev-parse", "main", "side"}),
              git_out(last, {"rev-parse", "origin/main", "origin/side"}));
    // Every upkeep that the last requests started has ended.
    EXPECT_TRUE(testing::eventually([&] { return upkeep_lock_free() && loose_objects() < 100; }));
    expect_fsck(mirror(), /*bare=*/true);
    expect_fsck(last);

    const std::vector<std::string> repacks = upkeep_repacks(server_->err());
    EXPECT_NE(std::find(repacks.begin(), repacks.end(), "full"), repacks.end()) << server_->err();
    EXPECT_NE(std::find(repacks.begin(), repacks.end(), "geometric"), repacks.end()) << server_->err();
    EXPECT_EQ(failures(server_->err()), std::vector<std::string>{});
}

// Off until its mirror is made to need a repack in every run: the export now writes
// packs, so whether this history's upkeep repacks at all depends on how its export's
// objects fell into packs, and the wait for the multi-pack index can run out.
TEST_F(GitUpkeepServer, DISABLED_AServerKilledWithItsGitMidUpkeepLeavesAMirrorTheNextUpkeepFinishes) {
    ASSERT_EQ(call("POST", "/repos", R"({"name":"app"})").status, 201);
    const std::string base = api_commit("", many_files("base", 1500));
    // The advertisement makes the mirror and exports into it; the clone's end starts the
    // upkeep, which is killed with the server once it writes its multi-pack index.
    auto listed = run_git(setup_.dir.path(), {"ls-remote", remote()});
    ASSERT_EQ(listed.status, 0) << listed.err;
    core::UniqueFd watch(::inotify_init1(IN_CLOEXEC));
    ASSERT_TRUE(watch);
    ASSERT_GE(::inotify_add_watch(watch.get(), (mirror() / "objects" / "pack").c_str(), IN_CREATE), 0);
    clone_app("first");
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
    kill_server_with_its_git(*server_);
    expect_fsck(mirror(), /*bare=*/true);
    EXPECT_EQ(git_out(setup_.dir.path(), {"--git-dir", mirror().string(), "rev-parse", "main^{tree}"}),
              git_out(setup_.dir / "first", {"rev-parse", "HEAD^{tree}"}));

    server_ = start(setup_);
    const std::string head = api_commit(base, many_files("more", 150));
    const fs::path second = clone_app("second");
    ASSERT_TRUE(server_->wait_for_err("\"msg\":\"git upkeep\"", std::chrono::minutes(2))) << server_->err();
    EXPECT_EQ(failures(server_->err()), std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(mirror() / "objects" / "pack" / "multi-pack-index.lock"));
    EXPECT_TRUE(testing::eventually([&] { return upkeep_lock_free(); }));
    EXPECT_EQ(loose_objects(), 0u);
    expect_fsck(mirror(), /*bare=*/true);
    EXPECT_EQ(working_files(second), store_tree(head));
    EXPECT_EQ(working_files(clone_app("third")), store_tree(head));
}

TEST_F(GitUpkeepServer, AnUpkeepsLockOutlivesItsServerForAsLongAsItsGitRuns) {
    ASSERT_EQ(call("POST", "/repos", R"({"name":"app"})").status, 201);
    // Two exports of about the same size leave two packs that break the geometric
    // sequence, so the second one's upkeep repacks.
    const std::string first = api_commit("", many_files("first", 1500));
    clone_app("zero");
    const std::string base = api_commit(first, many_files("base", 1500));
    const std::string real_git(core::trim_white_space(run_process({"sh", "-c", "command -v git"}).out));
    // The server's git stops itself as a repack, before it does anything.
    const fs::path wrapper = setup_.dir / "stopping";
    const fs::path marker = setup_.dir / "repack.pid";
    fs::create_directories(wrapper);
    testing::write_file(wrapper / "git", "#!/bin/sh\ncase \" $* \" in *' repack '*)\n  echo $$ > '" +
                                              marker.string() + ".tmp'; mv '" + marker.string() + ".tmp' '" +
                                              marker.string() + "'; kill -STOP $$ ;;\nesac\nexec '" + real_git +
                                              "' \"$@\"\n");
    fs::permissions(wrapper / "git", fs::perms::owner_all);
    auto env = clean_env();
    env["PATH"] = wrapper.string() + ":" + std::getenv("PATH");
    server_.reset();
    server_ = start(setup_, {}, env);

    clone_app("first");
    int repack = 0;
    ASSERT_TRUE(testing::eventually([&] {
        if (!fs::exists(marker)) return false;
        repack = std::stoi(read_file(marker));
        return upkeep_process_state(repack) == "T";
    })) << server_->err();
    server_->signal(SIGKILL);
    server_->wait();
    // The git it left holds the upkeep lock: a new server's upkeep leaves the mirror to it.
    EXPECT_FALSE(upkeep_lock_free());
    server_ = start(setup_);
    EXPECT_EQ(working_files(clone_app("beside")), store_tree(base));
    EXPECT_FALSE(upkeep_lock_free());

    ::kill(repack, SIGCONT);
    EXPECT_TRUE(testing::eventually([&] {
        const std::string state = upkeep_process_state(repack);
        return (state.empty() || state == "Z") && upkeep_lock_free();
    }));
    expect_fsck(mirror(), /*bare=*/true);
    EXPECT_LT(loose_objects(), 100u);

    // A pack about as large as the one the repack left breaks the sequence again.
    const std::string head = api_commit(base, many_files("more", 2000));
    EXPECT_EQ(working_files(clone_app("after")), store_tree(head));
    ASSERT_TRUE(server_->wait_for_err("\"msg\":\"git upkeep\"", std::chrono::minutes(2))) << server_->err();
    EXPECT_TRUE(testing::eventually([&] { return upkeep_lock_free() && loose_objects() == 0; }));
    EXPECT_EQ(failures(server_->err()), std::vector<std::string>{});
    expect_fsck(mirror(), /*bare=*/true);
}

} // namespace
} // namespace zerva::e2e
