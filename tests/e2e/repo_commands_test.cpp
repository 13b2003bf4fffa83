// The repo commands as a person runs them: the built `zerva` against a live hosted server
// on the test cluster, in temporary folders; repos and changesets are made through the
// JSON API.

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <boost/json.hpp>

#include <atomic>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "core/base64.hpp"
#include "core/sha256.hpp"
#include "tests/e2e/hosted_setup.hpp"
#include "tests/support/loopback.hpp"

namespace zerva::e2e {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using testing::ProcessOptions;
using testing::ProcessResult;
using testing::read_file;
using testing::run_process;

// One file of a commit: content (nothing: a deletion) and its executable bit.
struct Change {
    std::string path;
    std::optional<std::string> content;
    bool executable = false;
};

using Files = std::map<std::string, std::pair<std::string, bool>>;

// Every regular file below a folder but .zerva, with its bytes and executable bit.
Files tree_of(const fs::path& root) {
    Files files;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        if (it->path().filename() == ".zerva") {
            it.disable_recursion_pending();
            continue;
        }
        if (it->is_symlink() || !it->is_regular_file()) continue;
        const bool exec = (fs::status(it->path()).permissions() & fs::perms::owner_exec) != fs::perms::none;
        files[fs::relative(it->path(), root).string()] = {read_file(it->path()), exec};
    }
    return files;
}

bool holds_temp_file(const fs::path& root) {
    for (const auto& e : fs::recursive_directory_iterator(root))
        if (e.path().filename().string().find(".zerva-tmp-") != std::string::npos) return true;
    return false;
}

// A TCP relay on loopback that passes the server's answers on slowly (16 KiB every 20 ms),
// so that a download is still running when the test interrupts the command.
class SlowRelay {
public:
    explicit SlowRelay(std::uint16_t upstream) : upstream_(upstream) {
        fd_ = testing::listen_on_loopback(port_);
        EXPECT_GE(fd_, 0);
        accepter_ = std::thread([this] { accept_loop(); });
    }
    ~SlowRelay() {
        stop_ = true;
        accepter_.join();
        for (auto& t : pumps_) t.join();
        ::close(fd_);
    }
    std::uint16_t port() const { return port_; }
    std::size_t relayed() const { return relayed_.load(); } // bytes from the server so far

private:
    void accept_loop() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client >= 0) pumps_.emplace_back([this, client] { pump(client); });
        }
    }
    void pump(int client) {
        const int server = testing::connect_to_loopback(upstream_);
        if (server >= 0) {
            char buf[16384];
            pollfd p[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
            while (!stop_) {
                if (::poll(p, 2, 50) <= 0) continue;
                if (p[0].revents) {
                    const ssize_t n = ::read(client, buf, sizeof buf);
                    if (n <= 0 || ::write(server, buf, static_cast<size_t>(n)) != n) break;
                }
                if (p[1].revents) {
                    const ssize_t n = ::read(server, buf, sizeof buf);
                    if (n <= 0 || ::write(client, buf, static_cast<size_t>(n)) != n) break;
                    relayed_ += static_cast<size_t>(n);
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                }
            }
        }
        if (server >= 0) ::close(server);
        ::close(client);
    }

    std::uint16_t upstream_;
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<std::size_t> relayed_{0};
    std::thread accepter_;
    std::vector<std::thread> pumps_;
};

class RepoCommands : public ::testing::Test {
protected:
    void SetUp() override { server_ = start(setup_); }
    void TearDown() override {
        if (HasFailure() && server_) std::cerr << server_->err();
    }

    json::value api(const std::string& method, const std::string& path, const std::string& body, int want) {
        const std::string file = (setup_.dir / ("body-" + std::to_string(++bodies_))).string();
        write_file(file, body);
        HttpAnswer a = curl(method, setup_.url("/api/v1/w/local" + path),
                            {"-H", "Authorization: Bearer " + kToken, "-H", "Content-Type: application/json", "-H", "Expect:",
                             "--data-binary", "@" + file});
        EXPECT_EQ(a.status, want) << a.body;
        boost::system::error_code ec;
        return json::parse(a.body, ec);
    }
    void create_repo(const std::string& name) { api("POST", "/repos", "{\"name\":\"" + name + "\"}", 201); }
    std::string commit(const std::string& repo, const std::string& base, const std::vector<Change>& changes) {
        json::array list;
        for (const Change& c : changes) {
            json::object o{{"path", c.path}};
            if (c.content) {
                o["content_base64"] = core::base64_encode(*c.content);
                o["executable"] = c.executable;
            } else {
                o["delete"] = true;
            }
            list.push_back(std::move(o));
        }
        json::object body{{"ref", "main"}, {"message", "change"}, {"changes", std::move(list)}};
        body["base"] = base.empty() ? json::value(nullptr) : json::value(base);
        json::value answer = api("POST", "/repos/" + repo + "/commit", json::serialize(body), 201);
        return std::string(answer.at("changeset").at("id").as_string());
    }

    std::map<std::string, std::optional<std::string>> client_env(std::uint16_t port = 0) const {
        auto env = clean_env();
        env["ZERVA_URL"] = "http://127.0.0.1:" + std::to_string(port ? port : setup_.port);
        env["ZERVA_TOKEN"] = kToken;
        env["XDG_CONFIG_HOME"] = (setup_.dir / "config").string();
        for (const char* name : {"ZERVA_WORKSPACE", "ZERVA_AUTHOR", "PELM_API_KEY"}) env[name] = std::nullopt;
        return env;
    }
    ProcessResult zerva(std::vector<std::string> args, const fs::path& cwd) const {
        ProcessOptions o;
        o.env = client_env();
        o.cwd = cwd;
        args.insert(args.begin(), zerva_exe());
        return run_process(args, o);
    }
    // The same, expected to succeed; its standard output.
    std::string ok(const std::vector<std::string>& args, const fs::path& cwd) const {
        ProcessResult r = zerva(args, cwd);
        EXPECT_EQ(r.status, 0) << args[0] << ": " << r.err;
        EXPECT_EQ(r.err, "");
        return r.out;
    }

    // The repo "app": c1 with four files, then c2 changes one, deletes one and adds one.
    void make_app() {
        create_repo("app");
        c1_ = commit("app", "",
                     {{"README.md", "hello\n"},
                      {"src/main.c", "int main;\n"},
                      {"run.sh", "#!/bin/sh\necho hi\n", true},
                      {"docs/guide.txt", "guide\n"}});
        c2_ = commit("app", c1_,
                     {{"README.md", "hello\nworld\n"}, {"docs/guide.txt", std::nullopt}, {"notes/n.txt", "n\n"}});
    }

    ServerSetup setup_;
    std::unique_ptr<BackgroundProcess> server_;
    testing::TempDir work_{"zerva-e2e-work"};
    int bodies_ = 0;
    std::string c1_, c2_;
};

TEST_F(RepoCommands, CloneThenStatusOnARealTree) {
    make_app();
    const fs::path root = work_ / "app";
    EXPECT_EQ(ok({"clone", "local/app"}, work_.path()),
              "cloned local/app into " + root.string() + " at " + c2_.substr(0, 12) + ", 4 files\n");
    EXPECT_EQ(tree_of(root), (Files{{"README.md", {"hello\nworld\n", false}},
                                    {"notes/n.txt", {"n\n", false}},
                                    {"run.sh", {"#!/bin/sh\necho hi\n", true}},
                                    {"src/main.c", {"int main;\n", false}}}));
    const std::string head = "app at " + c2_.substr(0, 12) + "\n";
    EXPECT_EQ(ok({"status"}, root), head + "nothing to commit, the folder matches its base\n");

    write_file(root / "new.txt", "new\n");
    write_file(root / "README.md", "hello\nthere\n");
    fs::permissions(root / "run.sh", fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec,
                    fs::perm_options::remove);
    fs::remove(root / "src/main.c");
    fs::create_symlink("README.md", root / "link");
    // From a subfolder: the folder's root is found above.
    EXPECT_EQ(ok({"status"}, root / "notes"), head +
                                                  "  modified  README.md\n"
                                                  "  added     new.txt\n"
                                                  "  no longer executable run.sh\n"
                                                  "  deleted   src/main.c\n"
                                                  "not tracked (links and other special files):\n"
                                                  "  link\n");

    // Into a folder that is already a working folder, or that holds files.
    ProcessResult again = zerva({"clone", "local/app", "app"}, work_.path());
    EXPECT_EQ(again.status, 1);
    EXPECT_EQ(again.err, "zerva: " + root.string() + " is already a working folder\n");
    write_file(work_ / "full/x", "x");
    ProcessResult full = zerva({"clone", "local/app", "full"}, work_.path());
    EXPECT_EQ(full.err, "zerva: " + (work_ / "full").string() + " is not empty; clone into a new folder\n");
    // After the end-of-flags marker a dash name is a folder.
    EXPECT_NE(ok({"clone", "--", "local/app", "-dash"}, work_.path()), "");
    EXPECT_EQ(tree_of(work_ / "-dash").size(), 4u);
}

// The whole round through the built program: a commit from one folder, read back by
// log and show, and refused in a second folder that is now behind, whose state stays.
TEST_F(RepoCommands, CommitLogAndShowThroughTheProgram) {
    make_app();
    const fs::path a = work_ / "a", b = work_ / "b";
    ok({"clone", "local/app", "a"}, work_.path());
    ok({"clone", "local/app", "b"}, work_.path());

    write_file(a / "README.md", "hello\nagain\n");
    write_file(a / "lib/util.c", "int util;\n");
    fs::remove(a / "notes/n.txt");
    const std::string report = ok({"commit", "-m", "first line", "-m", "second paragraph"}, a);
    ASSERT_TRUE(report.starts_with("committed ")) << report;
    const std::string id = std::string(
        json::parse(read_file(a / ".zerva/state.json")).at("base").as_string());
    ASSERT_EQ(id.size(), 64u);
    EXPECT_NE(id, c2_);
    EXPECT_EQ(report.substr(10, 12), id.substr(0, 12));
    EXPECT_EQ(ok({"status"}, a), "app at " + id.substr(0, 12) + "\nnothing to commit, the folder matches its base\n");

    const std::string log = ok({"log", "-n", "2"}, a);
    EXPECT_NE(log.find(id.substr(0, 12)), std::string::npos) << log;
    EXPECT_NE(log.find(c2_.substr(0, 12)), std::string::npos) << log;
    EXPECT_EQ(log.find(c1_.substr(0, 12)), std::string::npos) << log;
    const std::string show = ok({"show", "main"}, a);
    EXPECT_NE(show.find("first line"), std::string::npos) << show;
    EXPECT_NE(show.find("second paragraph"), std::string::npos) << show;
    EXPECT_NE(show.find("lib/util.c"), std::string::npos) << show;

    // The second folder is based on c2, which main has left.
    write_file(b / "other.txt", "b\n");
    const std::string state_before = read_file(b / ".zerva/state.json");
    ProcessResult stale = zerva({"commit", "-m", "from b"}, b);
    EXPECT_EQ(stale.status, 1);
    EXPECT_NE(stale.err.find("main has moved on since this folder's base (main is at " + id.substr(0, 12)),
              std::string::npos)
        << stale.err;
    EXPECT_EQ(read_file(b / ".zerva/state.json"), state_before);
    EXPECT_FALSE(fs::exists(b / ".zerva/lock"));
}

TEST_F(RepoCommands, CloneOfAnEmptyRepoIntoAFolderWithFiles) {
    create_repo("empty");
    write_file(work_ / "e/keep.txt", "mine\n");
    const fs::path root = work_ / "e";
    EXPECT_EQ(ok({"clone", "empty", "e"}, work_.path()),
              "cloned empty into " + root.string() + ": the repo is empty, your first commit starts main\n");
    json::value state = json::parse(read_file(root / ".zerva/state.json"));
    EXPECT_EQ(state.at("repo").as_string(), "empty");
    EXPECT_EQ(state.at("workspace").as_string(), "local");
    EXPECT_EQ(state.at("base").as_string(), "");
    EXPECT_TRUE(state.at("files").as_object().empty());
}

TEST_F(RepoCommands, CheckoutAndExport) {
    make_app();
    const fs::path root = work_ / "app";
    ok({"clone", "local/app"}, work_.path());
    const std::string s1 = c1_.substr(0, 12), s2 = c2_.substr(0, 12);

    // An older changeset by a prefix: README changes back, guide comes back, notes/ goes.
    EXPECT_EQ(ok({"checkout", c1_.substr(0, 8)}, root),
              "the folder is at " + s1 + " now (was " + s2 + "), 3 files changed\nmain is at " + s2 +
                  "; a commit from here is refused until you run zerva pull, which merges your changes onto main\n");
    EXPECT_FALSE(fs::exists(root / "notes"));
    EXPECT_EQ(read_file(root / "docs/guide.txt"), "guide\n");
    EXPECT_EQ(ok({"status"}, root), "app at " + s1 + "\nnothing to commit, the folder matches its base\n");

    // The same changeset exported (flags after the folder) holds the same files.
    EXPECT_EQ(ok({"export", "out", "--repo", "local/app", "--at", s1}, work_.path()),
              "exported local/app at " + c1_ + ": 4 files, 40 bytes, every sha256 checked\n");
    ProcessResult diff = run_process({"diff", "-r", "-x", ".zerva", root.string(), (work_ / "out").string()});
    EXPECT_EQ(diff.status, 0) << diff.out;
    EXPECT_EQ(tree_of(root), tree_of(work_ / "out"));
    ProcessResult into_full = zerva({"export", "--repo", "local/app", "out"}, work_.path());
    EXPECT_EQ(into_full.err,
              "zerva: " + (work_ / "out").string() + " is not empty; export writes into an empty folder\n");

    // "-" is the changeset argument as it stands.
    ProcessResult dash = zerva({"checkout", "-"}, root);
    EXPECT_EQ(dash.status, 1);
    EXPECT_EQ(dash.err, "zerva: \"-\" is not a changeset id\n");

    // Back to main; a second checkout of main changes nothing, the state file included.
    EXPECT_EQ(ok({"checkout", "main"}, root), "the folder is at " + s2 + " now (was " + s1 + "), 3 files changed\n");
    EXPECT_FALSE(fs::exists(root / "docs"));
    const std::string state = read_file(root / ".zerva/state.json");
    EXPECT_EQ(ok({"checkout", "main"}, root), "the folder is at " + s2 + " now (was " + s2 + "), 0 files changed\n");
    EXPECT_EQ(read_file(root / ".zerva/state.json"), state);

    // A changed folder is refused and stays as it is.
    write_file(root / "README.md", "edited\n");
    ProcessResult dirty = zerva({"checkout", c1_}, root);
    EXPECT_EQ(dirty.err, "zerva: checkout needs a clean folder: commit your changes (or undo them) first; zerva "
                         "status lists them\n");
    EXPECT_EQ(read_file(root / "README.md"), "edited\n");
    EXPECT_FALSE(fs::exists(root / ".zerva/lock"));
}

TEST_F(RepoCommands, UsageErrorsAndExitStatuses) {
    create_repo("app");
    struct Case {
        std::vector<std::string> args;
        std::string err; // after "zerva: "
    };
    const std::string not_folder =
        "not in a Zerva working folder (no .zerva/state.json here or above); run zerva clone <name> first";
    const std::string export_usage = "usage: zerva export --repo <workspace>/<name> [--at <id>] <dir>";
    const std::vector<Case> cases = {
        {{"status", "x"}, "usage: zerva status"},
        {{"status", "-"}, "usage: zerva status"},
        {{"status"}, not_folder},
        {{"clone"}, "usage: zerva clone <workspace>/<name> [dir]"},
        {{"clone", "a", "b", "c"}, "usage: zerva clone <workspace>/<name> [dir]"},
        {{"clone", "a", "-h"}, "clone: flag: help requested"},
        {{"clone", "--bogus", "a"}, "clone: flag provided but not defined: -bogus"},
        {{"clone", "Bad_Name"},
         "\"Bad_Name\" is not a repo: <workspace>/<name> or <name>, each lowercase letters, digits and single "
         "hyphens, at most 64 characters"},
        {{"clone", "local/nope"},
         "there is no Zerva repo named local/nope on http://127.0.0.1:" + std::to_string(setup_.port)},
        {{"checkout"}, "usage: zerva checkout <id|main>"},
        {{"checkout", "a", "b"}, "usage: zerva checkout <id|main>"},
        {{"checkout", "main"}, not_folder},
        {{"export", "out"}, export_usage},
        {{"export", "--repo", "local/app"}, export_usage},
        {{"export", "out", "--repo", "local/app", "extra"}, export_usage},
        {{"export", "out", "--repo", "Bad_Name"}, "\"Bad_Name\" is not a repo name"},
        {{"export", "out", "--repo", "local/app"}, "local/app has no changesets yet, so there is nothing to export"},
        {{"export", "--at", "zz", "--repo", "app", "out"}, "\"zz\" is not a changeset id"},
        {{"commit"}, "usage: zerva commit -m <message>"},
        {{"commit", "-m", "x", "extra"}, "usage: zerva commit -m <message>"},
        {{"commit", "extra", "-m"}, "commit: flag needs an argument: -m"},
        {{"log", "a", "-n", "5", "b"}, "usage: zerva log [-n 30] [--repo <workspace>/<name>] [path]"},
        {{"log", "--", "-n", "5"}, "usage: zerva log [-n 30] [--repo <workspace>/<name>] [path]"},
        {{"log", "a", "-n", "many"}, "log: invalid value \"many\" for flag -n: parse error"},
        {{"show"}, "usage: zerva show [--repo <workspace>/<name>] <id>"},
        {{"show", "--help"}, "show: flag: help requested"},
        {{"pull"}, "pull is not available in this build yet"},
        {{"diff"}, "diff is not available in this build yet"},
    };
    for (const Case& c : cases) {
        ProcessResult r = zerva(c.args, work_.path());
        const std::string called = ::testing::PrintToString(c.args);
        EXPECT_EQ(r.status, 1) << called;
        EXPECT_EQ(r.err, "zerva: " + c.err + "\n") << called;
        EXPECT_EQ(r.out, "") << called;
    }
    EXPECT_FALSE(fs::exists(work_ / "out")); // the refused exports made no folder
}

TEST_F(RepoCommands, InterruptedDownloadsLeaveNoPartialFile) {
    create_repo("big");
    std::string big(12u << 20, '\0');
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 7919) >> 5);
    const std::string c1 = commit("big", "", {{"small.txt", "small\n"}});
    commit("big", c1, {{"data/big.bin", big}});
    SlowRelay relay(setup_.port);
    auto interrupt = [&](const std::vector<std::string>& argv) {
        const std::size_t before = relay.relayed();
        BackgroundProcess p(argv, client_env(relay.port()));
        while (relay.relayed() < before + (1u << 20) && p.running())
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        p.signal(SIGINT);
        EXPECT_EQ(p.wait().value_or(-1), 1);
        EXPECT_EQ(p.err(), "zerva: context canceled\n");
    };

    // A clone cut short: no state file, no partial file.
    const fs::path cut = work_ / "cut";
    interrupt({zerva_exe(), "clone", "local/big", cut.string()});
    EXPECT_FALSE(fs::exists(cut / ".zerva"));
    EXPECT_FALSE(fs::exists(cut / "data/big.bin"));
    EXPECT_FALSE(holds_temp_file(cut));

    // A checkout cut short: the lock is gone and the folder and its state are as before.
    const fs::path root = work_ / "big";
    ok({"clone", "local/big"}, work_.path());
    ok({"checkout", c1}, root);
    const std::string state = read_file(root / ".zerva/state.json");
    interrupt({"/bin/sh", "-c", "cd '" + root.string() + "' && exec '" + zerva_exe() + "' checkout main"});
    EXPECT_FALSE(fs::exists(root / ".zerva/lock"));
    EXPECT_FALSE(fs::exists(root / "data"));
    EXPECT_FALSE(holds_temp_file(root));
    EXPECT_EQ(read_file(root / ".zerva/state.json"), state);
    EXPECT_EQ(ok({"status"}, root), "big at " + c1.substr(0, 12) + "\nnothing to commit, the folder matches its base\n");
}

TEST_F(RepoCommands, NothingLandsOutsideTheFolder) {
    make_app();
    const fs::path root = work_ / "app";
    const fs::path outside = work_ / "outside";
    fs::create_directories(outside);
    ok({"clone", "local/app"}, work_.path());
    ok({"checkout", c1_}, root);

    // A tampered state file tracks a file beside the folder, unchanged as far as the scan
    // can tell; checking out main would remove it as a file main lacks. It is refused
    // before anything is removed (docs/guide.txt, which main lacks, sorts before it).
    write_file(outside / "victim.txt", "keep me\n");
    fs::create_directories(root / "zz");
    const std::string original = read_file(root / ".zerva/state.json");
    json::value state = json::parse(original);
    state.at("files").as_object()["zz/../../outside/victim.txt"] = {
        {"blob", core::sha256_hex("keep me\n")}, {"size", 8}, {"mtime", 0}, {"executable", false}};
    write_file(root / ".zerva/state.json", json::serialize(state));
    ProcessResult r = zerva({"checkout", "main"}, root);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(".zerva/state.json is damaged"), std::string::npos) << r.err;
    EXPECT_EQ(read_file(outside / "victim.txt"), "keep me\n");
    EXPECT_EQ(read_file(root / "docs/guide.txt"), "guide\n");
    EXPECT_EQ(read_file(root / "README.md"), "hello\n");
    EXPECT_FALSE(fs::exists(root / ".zerva/lock"));

    // A folder of the target made a link locally is never written through.
    write_file(root / ".zerva/state.json", original);
    fs::create_directory_symlink(outside, root / "notes");
    ProcessResult linked = zerva({"checkout", "main"}, root);
    EXPECT_EQ(linked.status, 1) << linked.out;
    EXPECT_FALSE(fs::exists(outside / "n.txt"));
}

} // namespace
} // namespace zerva::e2e
