#pragma once
// The real git as a client of the hosted server under test: its environment (a home of
// the test's own, a fixed author), its runs in a folder, clones over either protocol,
// fsck, the JSON API calls that make and read the commits that git is compared with, and
// a server killed with the git it runs.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>

#include <boost/json.hpp>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/base64.hpp"
#include "core/sha256.hpp"
#include "core/unique_fd.hpp"
#include "tests/e2e/hosted_setup.hpp"
#include "tests/support/eventually.hpp"

namespace zerva::e2e {

// A file as the store names it: the SHA-256 of its content, and its executable bit.
struct GitFile {
    std::string blob;
    bool executable = false;
    friend bool operator==(const GitFile&, const GitFile&) = default;
};
using GitFiles = std::map<std::string, GitFile>;

class GitClientTest : public HostedTest {
public:
    void SetUp() override {
        std::filesystem::create_directories(home_);
        HostedTest::SetUp();
    }

    // A JSON API call whose status, when `want` is given, must be that one.
    boost::json::value api(const std::string& method, const std::string& path, const std::string& body = "",
                           int want = 0) {
        Reply r = call(method, path, body);
        if (want != 0) {
            EXPECT_EQ(r.status, want) << method << " " << path << ": " << r.raw.body;
        }
        return r.body;
    }

    // An API commit of `files` onto `base` (none: the first) on main; its changeset id.
    std::string api_commit(const std::string& repo, const std::string& base,
                           const std::map<std::string, std::string>& files, const std::string& message = "from the api") {
        boost::json::array changes;
        for (const auto& [path, content] : files)
            changes.push_back(boost::json::object{{"path", path}, {"content_base64", core::base64_encode(content)}});
        boost::json::object o{{"ref", "main"}, {"message", message}, {"changes", std::move(changes)}};
        o["base"] = base.empty() ? boost::json::value(nullptr) : boost::json::value(base);
        auto r = api("POST", "/repos/" + repo + "/commit", boost::json::serialize(o), 201);
        return std::string(r.at("changeset").at("id").as_string());
    }

    // The newest changeset of a ref; empty when it has none.
    std::string head(const std::string& repo, const std::string& ref = "main") {
        auto r = api("GET", "/repos/" + repo + "/log?limit=1&ref=" + ref, "", 200);
        const auto& list = r.at("changesets").as_array();
        return list.empty() ? std::string() : std::string(list.at(0).at("id").as_string());
    }

    // The store's files of a changeset.
    GitFiles tree(const std::string& repo, const std::string& at) {
        GitFiles files;
        auto r = api("GET", "/repos/" + repo + "/tree?at=" + at, "", 200);
        for (const auto& f : r.at("files").as_array())
            files[std::string(f.at("path").as_string())] = {std::string(f.at("blob").as_string()),
                                                            f.as_object().contains("executable") &&
                                                                f.at("executable").as_bool()};
        return files;
    }

    // The files of a working folder, as the store would name them.
    static GitFiles working_files(const std::filesystem::path& dir) {
        namespace fs = std::filesystem;
        GitFiles files;
        for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
            if (it->path().filename() == ".git") {
                it.disable_recursion_pending();
                continue;
            }
            if (!it->is_regular_file()) continue;
            const auto perms = fs::status(it->path()).permissions();
            files[fs::relative(it->path(), dir).string()] = {core::sha256_hex(testing::read_file(it->path())),
                                                             (perms & fs::perms::owner_exec) != fs::perms::none};
        }
        return files;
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
                {"GIT_DIR", std::nullopt},
                // glibc gives the top of the heap back whenever a large block there is
                // freed; git's fast-import of thousands of commits then spends seconds in
                // brk, growing and trimming the heap once per object. The client's output
                // is the same either way.
                {"GLIBC_TUNABLES", "glibc.malloc.trim_threshold=268435456"}};
    }

    // The input is taken, not copied: some are tens of megabytes, each copy fresh pages
    // under the sanitizer.
    testing::ProcessResult git(const std::filesystem::path& cwd, std::vector<std::string> args,
                               std::string input = {}) const {
        args.insert(args.begin(), "git");
        return testing::run_process(args, {std::move(input), git_env(), cwd});
    }
    std::string git_out(const std::filesystem::path& cwd, std::vector<std::string> args, std::string input = {}) const {
        auto r = git(cwd, args, std::move(input));
        EXPECT_EQ(r.status, 0) << "git " << args.at(0) << ": " << r.err;
        while (!r.out.empty() && r.out.back() == '\n') r.out.pop_back();
        return r.out;
    }

    std::string remote(const std::string& repo) const {
        return "http://git:" + kToken + "@127.0.0.1:" + std::to_string(setup_.port) + "/git/local/" + repo + ".git";
    }
    std::filesystem::path mirror(const std::string& repo) const {
        return std::filesystem::path(setup_.objects) / "git" / "local" / (repo + ".git");
    }

    // A clone into the setup's folder over the protocol version, with the clone's own
    // flags (such as "--no-checkout").
    std::filesystem::path clone(const std::string& repo, const std::string& into, int version = 2,
                                std::vector<std::string> flags = {}) {
        const std::filesystem::path dir = setup_.dir / into;
        std::vector<std::string> args = {"-c", "protocol.version=" + std::to_string(version), "clone", "-q"};
        args.insert(args.end(), flags.begin(), flags.end());
        args.insert(args.end(), {remote(repo), dir.string()});
        auto r = git(setup_.dir.path(), std::move(args));
        EXPECT_EQ(r.status, 0) << into << ": " << r.err;
        return dir;
    }

    // A working folder or a bare repository (a mirror) that git's strictest check passes.
    // A mirror is checked holding its upkeep lock: a repack beside fsck removes packs that
    // fsck has listed and not opened yet, which it reports as broken, where git's readers
    // look again.
    void expect_fsck(const std::filesystem::path& dir) {
        core::UniqueFd upkeep;
        if (!std::filesystem::exists(dir / ".git")) {
            upkeep = core::UniqueFd(::open((dir / "zerva-upkeep.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
            EXPECT_TRUE(upkeep && testing::eventually([&] { return ::flock(upkeep.get(), LOCK_EX | LOCK_NB) == 0; }))
                << dir;
        }
        auto r = git(dir, {"fsck", "--strict", "--no-dangling"});
        EXPECT_EQ(r.status, 0) << dir << ": " << r.out << r.err;
    }

    std::filesystem::path home_ = setup_.dir / "home";
};

// The ids of the processes below `root`, and its own.
inline std::set<int> process_tree(int root) {
    namespace fs = std::filesystem;
    std::set<int> tree{root};
    for (bool grew = true; grew;) {
        grew = false;
        std::error_code ec;
        for (auto it = fs::directory_iterator("/proc", ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
            const std::string name = it->path().filename().string();
            if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
            const std::string stat = testing::read_file(it->path() / "stat");
            const size_t close = stat.rfind(')'); // the command name may hold anything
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

// The state letter of a process ("T" stopped, "Z" ended, not yet waited for), or empty
// once it is gone.
inline std::string process_state(int pid) {
    const std::string stat = testing::read_file("/proc/" + std::to_string(pid) + "/stat");
    const size_t close = stat.rfind(')');
    return close == std::string::npos || close + 2 >= stat.size() ? std::string() : stat.substr(close + 2, 1);
}

// A server killed with every process it started, at one instant, as a supervisor that
// kills its group does: each is stopped first, so that none goes on or starts another
// unseen, then all get SIGKILL.
inline void kill_with_children(BackgroundProcess& server) {
    ::kill(server.pid(), SIGSTOP);
    std::set<int> tree;
    for (int round = 0; round < 1000; ++round) {
        tree = process_tree(server.pid());
        for (int pid : tree) ::kill(pid, SIGSTOP);
        const bool stopped = std::all_of(tree.begin(), tree.end(), [](int pid) {
            const std::string state = process_state(pid);
            return state.empty() || state == "T" || state == "Z";
        });
        if (stopped && process_tree(server.pid()).size() == tree.size()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    for (int pid : tree) ::kill(pid, SIGKILL);
    server.wait();
}

} // namespace zerva::e2e
