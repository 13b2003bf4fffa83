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
    // An unset value is what commit() turns into a "delete" entry. An empty string is different:
    // it commits a file of zero bytes.
    std::optional<std::string> content;
    bool executable = false;
};

using Files = std::map<std::string, std::pair<std::string, bool>>;

// Every regular file below a folder but .zerva, with its bytes and executable bit.
Files tree_of(const fs::path& root) {
    Files files;
    // The iterator is held by name, not hidden in a range-for, because disable_recursion_pending()
    // has to be called on the iterator that does the walk.
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        if (it->path().filename() == ".zerva") {
            // Skipping the .zerva entry alone isn't enough: without this call the walk would still
            // go down into it, and two folders with equal files would differ by their state files.
            it.disable_recursion_pending();
            continue;
        }
        // The link test comes first because is_regular_file() follows links: a link to README.md
        // would otherwise be listed as a second copy of its target.
        if (it->is_symlink() || !it->is_regular_file()) continue;
        // Only the owner's bit counts, so two trees compare equal even if their group and other
        // bits differ, for example through the umask.
        const bool exec = (fs::status(it->path()).permissions() & fs::perms::owner_exec) != fs::perms::none;
        // Keys are relative to the root, which lets the trees of two different folders be compared
        // directly with ==.
        files[fs::relative(it->path(), root).string()] = {read_file(it->path()), exec};
    }
    return files;
}

// Unlike tree_of(), this walk goes into .zerva too, so a temporary file left there is also found.
// The root must exist, because the iterator throws on a missing folder.
bool holds_temp_file(const fs::path& root) {
    for (const auto& e : fs::recursive_directory_iterator(root))
        if (e.path().filename().string().find(".zerva-tmp-") != std::string::npos) return true;
    return false;
}

// A TCP relay on loopback that passes the server's answers on slowly (16 KiB every 20 ms),
// so that a download is still running when the test interrupts the command. Past
// `cut_after` bytes from the server it drops every connection it relays, as a network
// that fails mid-download does.
class SlowRelay {
public:
    // With the default limit of SIZE_MAX the relay never cuts, since no count can be greater than
    // it. Such a relay only slows the traffic.
    explicit SlowRelay(std::uint16_t upstream, std::size_t cut_after = SIZE_MAX)
        : upstream_(upstream), cut_after_(cut_after) {
        // The socket is listening and port_ is filled in before the constructor returns, so a test
        // can hand port() to a client straight away.
        fd_ = testing::listen_on_loopback(port_);
        EXPECT_GE(fd_, 0);
        accepter_ = std::thread([this] { accept_loop(); });
    }
    ~SlowRelay() {
        // The order matters. The flag ends the loops, then the accepting thread is joined so that
        // it can't add to pumps_ while the next line walks it, and the listening socket is closed
        // once no thread uses it.
        stop_ = true;
        accepter_.join();
        // A pump sees stop_ after its current poll, of at most 50 ms, or its 20 ms pause, unless a
        // read or write holds it longer.
        for (auto& t : pumps_) t.join();
        ::close(fd_);
    }
    std::uint16_t port() const { return port_; }
    std::size_t relayed() const { return relayed_.load(); } // bytes from the server so far

private:
    void accept_loop() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            // The short timeout is what lets the loop look at stop_ again when nobody connects. A
            // blocking accept would leave the destructor waiting in join().
            if (::poll(&p, 1, 50) <= 0) continue;
            // The tests start child processes while the relay runs. Without SOCK_CLOEXEC a child
            // could inherit this socket and keep the connection open after pump() has closed it.
            const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            // Each connection gets its own thread, so a client may open several at once. Only the
            // accepting thread touches pumps_ until it is joined, hence no lock; finished threads
            // stay in the list until the destructor joins them.
            if (client >= 0) pumps_.emplace_back([this, client] { pump(client); });
        }
    }
    // Carries one connection in both directions on one thread and owns the client socket: every
    // way out of the loop, a failed connect to the server included, ends at the two closes below.
    void pump(int client) {
        const int server = testing::connect_to_loopback(upstream_);
        if (server >= 0) {
            // The buffer size sets the pace together with the pause below: at most 16 KiB per 20
            // ms is roughly 800 KiB a second for each connection.
            char buf[16384];
            pollfd p[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
            while (!stop_) {
                if (::poll(p, 2, 50) <= 0) continue;
                // Any event counts, not just POLLIN. A hang-up or error is also reported here, and
                // the read that follows returns 0 or -1, which ends the loop instead of spinning
                // on it.
                if (p[0].revents) {
                    const ssize_t n = ::read(client, buf, sizeof buf);
                    // A read of 0 means that the client closed its side. A short write is handled
                    // as a failure too, so no bytes are dropped silently in mid-stream.
                    if (n <= 0 || ::write(server, buf, static_cast<size_t>(n)) != n) break;
                }
                if (p[1].revents) {
                    const ssize_t n = ::read(server, buf, sizeof buf);
                    if (n <= 0 || ::write(client, buf, static_cast<size_t>(n)) != n) break;
                    relayed_ += static_cast<size_t>(n);
                    // The limit is tested after the chunk was passed on, so the client gets
                    // slightly more than cut_after_ bytes. The count is shared by all connections:
                    // once it is over the limit, each of the others ends after its next chunk from
                    // the server.
                    if (relayed_ > cut_after_) break;
                    // The pause follows only data from the server. Requests aren't slowed on
                    // purpose, though one that arrives during the pause waits for it to end.
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                }
            }
        }
        if (server >= 0) ::close(server);
        ::close(client);
    }

    std::uint16_t upstream_;
    std::size_t cut_after_;
    int fd_ = -1;
    std::uint16_t port_ = 0;
    // Written by the destructor's thread and read by the accepting thread and the pumps, so it has
    // to be atomic.
    std::atomic<bool> stop_{false};
    // Several pumps add to it while the test thread polls it through relayed(), to learn when a
    // download is well under way.
    std::atomic<std::size_t> relayed_{0};
    std::thread accepter_;
    std::vector<std::thread> pumps_;
};

class RepoCommands : public ::testing::Test {
protected:
    void SetUp() override { server_ = start(setup_); }
    void TearDown() override {
        // The server's error output is printed only for a failed test, which keeps passing runs
        // quiet and puts the server's side next to the failure.
        if (HasFailure() && server_) std::cerr << server_->err();
    }

    // Sends one authorized JSON request with curl and checks the status. The check doesn't stop
    // the function: after a wrong status the answer is still parsed and returned, and the test
    // goes on as failed.
    json::value api(const std::string& method, const std::string& path, const std::string& body, int want) {
        // The body goes through a file because it can be far too long for a command-line argument:
        // a 12 MiB blob is 16 MiB in base64. The counter gives each request its own file, so the
        // bodies of a failed test don't overwrite one another.
        const std::string file = (setup_.dir / ("body-" + std::to_string(++bodies_))).string();
        write_file(file, body);
        // The empty Expect header stops curl from announcing a large body with "Expect:
        // 100-continue" and waiting for a reply before it sends it.
        HttpAnswer a = curl(method, setup_.url("/api/v1/w/local" + path),
                            {"-H", "Authorization: Bearer " + kToken, "-H", "Content-Type: application/json", "-H", "Expect:",
                             "--data-binary", "@" + file});
        EXPECT_EQ(a.status, want) << a.body;
        // With an error code, parse() returns null for an answer that isn't JSON instead of
        // throwing. commit() would still throw on such a null when it looks up the changeset.
        boost::system::error_code ec;
        return json::parse(a.body, ec);
    }
    // The name is pasted into the JSON without escaping, so it must not hold quotes or
    // backslashes.
    void create_repo(const std::string& name) { api("POST", "/repos", "{\"name\":\"" + name + "\"}", 201); }
    // Commits the changes to main and returns the full id of the new changeset. The base is the id
    // that the commit builds on, so calls are chained: c1 = commit(repo, "", ...), then
    // commit(repo, c1, ...).
    std::string commit(const std::string& repo, const std::string& base, const std::vector<Change>& changes) {
        json::array list;
        for (const Change& c : changes) {
            json::object o{{"path", c.path}};
            if (c.content) {
                // Base64 lets any bytes through. The tests commit NUL and 0x89, which a plain JSON
                // string could not carry unchanged.
                o["content_base64"] = core::base64_encode(*c.content);
                o["executable"] = c.executable;
            } else {
                o["delete"] = true;
            }
            list.push_back(std::move(o));
        }
        json::object body{{"ref", "main"}, {"message", "change"}, {"changes", std::move(list)}};
        // A first commit has no parent, and the API is told so with null, not with an empty
        // string.
        body["base"] = base.empty() ? json::value(nullptr) : json::value(base);
        json::value answer = api("POST", "/repos/" + repo + "/commit", json::serialize(body), 201);
        return std::string(answer.at("changeset").at("id").as_string());
    }

    // A port of 0 means the server itself; a test passes a relay's port to put that relay between
    // the program and the server.
    std::map<std::string, std::optional<std::string>> client_env(std::uint16_t port = 0) const {
        auto env = clean_env();
        env["ZERVA_URL"] = "http://127.0.0.1:" + std::to_string(port ? port : setup_.port);
        env["ZERVA_TOKEN"] = kToken;
        // A config folder of the test's own keeps the settings in the home folder of whoever runs
        // the tests out of the results.
        env["XDG_CONFIG_HOME"] = (setup_.dir / "config").string();
        // These names are mapped to no value at all, which is not the same as an empty string.
        for (const char* name : {"ZERVA_WORKSPACE", "ZERVA_AUTHOR", "PELM_API_KEY"}) env[name] = std::nullopt;
        return env;
    }
    // Runs the program to its end and returns status, output and errors unchecked, for the tests
    // that expect a refusal. It talks to the server directly; runs through a relay build their own
    // environment with client_env(port).
    ProcessResult zerva(std::vector<std::string> args, const fs::path& cwd) const {
        ProcessOptions o;
        o.env = client_env();
        o.cwd = cwd;
        args.insert(args.begin(), zerva_exe());
        return run_process(args, o);
    }
    // The same, expected to succeed; its standard output.
    std::string ok(const std::vector<std::string>& args, const fs::path& cwd) const {
        // The arguments must not be empty, since args[0] names the command in the failure message.
        // Any text on standard error fails the test as well, even with status 0, so an unexpected
        // warning can't pass unseen.
        ProcessResult r = zerva(args, cwd);
        EXPECT_EQ(r.status, 0) << args[0] << ": " << r.err;
        EXPECT_EQ(r.err, "");
        return r.out;
    }

    // The repo "app": c1 with four files, then c2 changes one, deletes one and adds one.
    void make_app() {
        create_repo("app");
        // The sizes matter to CheckoutAndExport: 6 + 10 + 18 + 6 bytes make the "40 bytes" that
        // its export reports.
        c1_ = commit("app", "",
                     {{"README.md", "hello\n"},
                      {"src/main.c", "int main;\n"},
                      {"run.sh", "#!/bin/sh\necho hi\n", true},
                      {"docs/guide.txt", "guide\n"}});
        // Three paths differ between c1 and c2, so a checkout in either direction reports "3 files
        // changed". The file count stays at four: one goes and one comes.
        c2_ = commit("app", c1_,
                     {{"README.md", "hello\nworld\n"}, {"docs/guide.txt", std::nullopt}, {"notes/n.txt", "n\n"}});
    }

    // Declared before server_ on purpose: members are destroyed in reverse order, so the server
    // object goes first and the setup it was started from outlives it.
    ServerSetup setup_;
    std::unique_ptr<BackgroundProcess> server_;
    testing::TempDir work_{"zerva-e2e-work"};
    int bodies_ = 0;
    // Filled by make_app() only. Tests that build their own repo keep the ids in local variables,
    // and these stay empty.
    std::string c1_, c2_;
};

TEST_F(RepoCommands, CloneThenStatusOnARealTree) {
    make_app();
    const fs::path root = work_ / "app";
    EXPECT_EQ(ok({"clone", "local/app"}, work_.path()),
              "cloned local/app into " + root.string() + " at " + c2_.substr(0, 12) + ", 4 files\n");
    // The comparison covers the whole tree: docs/guide.txt, deleted in c2, must be absent, and
    // run.sh must have its executable bit although c2 never mentioned it.
    EXPECT_EQ(tree_of(root), (Files{{"README.md", {"hello\nworld\n", false}},
                                    {"notes/n.txt", {"n\n", false}},
                                    {"run.sh", {"#!/bin/sh\necho hi\n", true}},
                                    {"src/main.c", {"int main;\n", false}}}));
    const std::string head = "app at " + c2_.substr(0, 12) + "\n";
    // A clone that lost an executable bit or recorded a wrong hash would show up here as a change
    // nobody made.
    EXPECT_EQ(ok({"status"}, root), head + "nothing to commit, the folder matches its base\n");

    write_file(root / "new.txt", "new\n");
    // The status below lists paths in byte order, so README.md comes before new.txt: a capital R
    // sorts ahead of a lowercase n.
    write_file(root / "README.md", "hello\nthere\n");
    // All three executable bits go and the content stays, so the status must report a change of
    // mode and not "modified".
    fs::permissions(root / "run.sh", fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec,
                    fs::perm_options::remove);
    fs::remove(root / "src/main.c");
    // The link points to a tracked file, yet it must be listed as not tracked. A scan that
    // followed links would report it as an added file.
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
    // Four files, as in c2, show that the name was taken as a folder and that the clone into it
    // was complete.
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
    // An ASSERT, because the substr(10, 12) below relies on this prefix: "committed " is 10
    // characters long, so the short id starts at index 10.
    ASSERT_TRUE(report.starts_with("committed ")) << report;
    // The report carries only 12 characters of the id. The full one is read from the state file,
    // which also proves that the commit moved the folder's base.
    const std::string id = std::string(
        json::parse(read_file(a / ".zerva/state.json")).at("base").as_string());
    ASSERT_EQ(id.size(), 64u);
    EXPECT_NE(id, c2_);
    EXPECT_EQ(report.substr(10, 12), id.substr(0, 12));
    EXPECT_EQ(ok({"status"}, a), "app at " + id.substr(0, 12) + "\nnothing to commit, the folder matches its base\n");

    // The repo now has three changesets. With a limit of two, the new one and c2 must be listed
    // and c1 must not.
    const std::string log = ok({"log", "-n", "2"}, a);
    EXPECT_NE(log.find(id.substr(0, 12)), std::string::npos) << log;
    EXPECT_NE(log.find(c2_.substr(0, 12)), std::string::npos) << log;
    EXPECT_EQ(log.find(c1_.substr(0, 12)), std::string::npos) << log;
    // The name main resolves to its newest changeset, the one just committed from this folder.
    // Both -m texts must have ended up in its message.
    const std::string show = ok({"show", "main"}, a);
    EXPECT_NE(show.find("first line"), std::string::npos) << show;
    EXPECT_NE(show.find("second paragraph"), std::string::npos) << show;
    EXPECT_NE(show.find("lib/util.c"), std::string::npos) << show;

    // The second folder is based on c2, which main has left.
    write_file(b / "other.txt", "b\n");
    // The raw text is kept, not the parsed JSON, so the later comparison also catches a rewrite
    // that changes nothing but the layout.
    const std::string state_before = read_file(b / ".zerva/state.json");
    ProcessResult stale = zerva({"commit", "-m", "from b"}, b);
    EXPECT_EQ(stale.status, 1);
    EXPECT_NE(stale.err.find("main has moved on since this folder's base (main is at " + id.substr(0, 12)),
              std::string::npos)
        << stale.err;
    EXPECT_EQ(read_file(b / ".zerva/state.json"), state_before);
    // The lock has to be released on the refusal path as well; a leftover one could hold up the
    // next command in this folder.
    EXPECT_FALSE(fs::exists(b / ".zerva/lock"));
}

TEST_F(RepoCommands, CloneOfAnEmptyRepoIntoAFolderWithFiles) {
    create_repo("empty");
    // This file is there before the clone. An empty repo has nothing that could collide with it,
    // so the clone is allowed here, while CloneThenStatusOnARealTree expects a refusal for a repo
    // with files.
    write_file(work_ / "e/keep.txt", "mine\n");
    const fs::path root = work_ / "e";
    EXPECT_EQ(ok({"clone", "empty", "e"}, work_.path()),
              "cloned empty into " + root.string() + ": the repo is empty, your first commit starts main\n");
    json::value state = json::parse(read_file(root / ".zerva/state.json"));
    EXPECT_EQ(state.at("repo").as_string(), "empty");
    // The command gave the bare name "empty"; the workspace must be filled in and stored, so that
    // later commands know it.
    EXPECT_EQ(state.at("workspace").as_string(), "local");
    // An empty base marks a folder whose repo has no changeset yet.
    EXPECT_EQ(state.at("base").as_string(), "");
    // keep.txt lies in the folder but must not be recorded as tracked. Otherwise it would look
    // like part of the base, not like something still to commit.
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
    // The folder itself must be gone, not just notes/n.txt: checkout also removes a folder that it
    // has emptied.
    EXPECT_FALSE(fs::exists(root / "notes"));
    EXPECT_EQ(read_file(root / "docs/guide.txt"), "guide\n");
    EXPECT_EQ(ok({"status"}, root), "app at " + s1 + "\nnothing to commit, the folder matches its base\n");

    // The same changeset exported (flags after the folder) holds the same files.
    EXPECT_EQ(ok({"export", "out", "--repo", "local/app", "--at", s1}, work_.path()),
              "exported local/app at " + c1_ + ": 4 files, 40 bytes, every sha256 checked\n");
    // The system's diff gives a second opinion on the contents that doesn't depend on this file's
    // own helpers. tree_of() below adds the executable bits, which diff doesn't compare.
    ProcessResult diff = run_process({"diff", "-r", "-x", ".zerva", root.string(), (work_ / "out").string()});
    EXPECT_EQ(diff.status, 0) << diff.out;
    EXPECT_EQ(tree_of(root), tree_of(work_ / "out"));
    // The same folder as before, now filled, and this time with the flag ahead of it: both orders
    // are parsed, and a folder with files is refused.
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
    // Taken after the folder has reached main, so that the repeated checkout below can be shown to
    // leave the state file identical byte for byte.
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
    // The repo exists but has no changeset. That is what the export row needs to reach "has no
    // changesets yet" instead of "there is no Zerva repo".
    create_repo("app");
    struct Case {
        std::vector<std::string> args;
        std::string err; // after "zerva: "
    };
    // The commands run in work_, which isn't a working folder. "status x" must still give the
    // usage text and plain "status" this message, so the arguments have to be checked before the
    // folder is looked for.
    const std::string not_folder =
        "not in a Zerva working folder (no .zerva/state.json here or above); run zerva clone <name> first";
    const std::string export_usage = "usage: zerva export --repo <workspace>/<name> [--at <id>] <dir>";
    // Some rows pin how flags are parsed. "log a -n many" shows that flags are still read after a
    // path; in "log -- -n 5" the marker turns -n and 5 into two paths, which is one too many;
    // "commit extra -m" reports the flag before it complains about the extra word.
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
        {{"pull", "x"}, "usage: zerva pull"},
        {{"pull", "-"}, "usage: zerva pull"},
        {{"pull"}, not_folder},
        {{"diff", "a", "b"}, "usage: zerva diff [path]"},
        {{"diff", "--bogus"}, "diff: flag provided but not defined: -bogus"},
        {{"diff"}, not_folder},
    };
    for (const Case& c : cases) {
        ProcessResult r = zerva(c.args, work_.path());
        // Printed with each failed check, because the loop would otherwise not tell which row went
        // wrong.
        const std::string called = ::testing::PrintToString(c.args);
        EXPECT_EQ(r.status, 1) << called;
        EXPECT_EQ(r.err, "zerva: " + c.err + "\n") << called;
        EXPECT_EQ(r.out, "") << called;
    }
    EXPECT_FALSE(fs::exists(work_ / "out")); // the refused exports made no folder
}

TEST_F(RepoCommands, InterruptedDownloadsLeaveNoPartialFile) {
    create_repo("big");
    // 12 MiB at the relay's pace takes 768 chunks and more than 15 seconds on one connection,
    // which leaves plenty of time to interrupt the download after its first MiB.
    std::string big(12u << 20, '\0');
    // A repeatable pattern in place of zeros: the bytes start 0, 247, 238, since 7919 >> 5 is 247
    // and 15838 >> 5 is 494, of which the low eight bits are 238.
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 7919) >> 5);
    // A small changeset before the big one gives the second half of the test something to go back
    // to, so that a checkout of main has to fetch the big file.
    const std::string c1 = commit("big", "", {{"small.txt", "small\n"}});
    commit("big", c1, {{"data/big.bin", big}});
    SlowRelay relay(setup_.port);
    auto interrupt = [&](const std::vector<std::string>& argv) {
        // The relay counts over its whole life, and both interrupted runs share it. Without this
        // starting point the second run would be interrupted at once, before it had downloaded
        // anything.
        const std::size_t before = relay.relayed();
        BackgroundProcess p(argv, client_env(relay.port()));
        // Waits until 1 MiB more has come through. The running() test ends the wait if the program
        // exits early, which would otherwise loop forever; the checks below then report the
        // failure.
        while (relay.relayed() < before + (1u << 20) && p.running())
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        p.signal(SIGINT);
        // The program must handle the signal and exit with 1 by itself. If wait() has no exit
        // status to give, the -1 makes the check fail.
        EXPECT_EQ(p.wait().value_or(-1), 1);
        EXPECT_EQ(p.err(), "zerva: context canceled\n");
    };

    // A clone cut short: no state file, no partial file.
    const fs::path cut = work_ / "cut";
    interrupt({zerva_exe(), "clone", "local/big", cut.string()});
    EXPECT_FALSE(fs::exists(cut / ".zerva"));
    EXPECT_FALSE(fs::exists(cut / "data/big.bin"));
    // The walk throws on a missing folder, so this line also depends on the interrupted clone
    // having left the folder itself behind.
    EXPECT_FALSE(holds_temp_file(cut));

    // A checkout cut short: the lock is gone and the folder and its state are as before.
    const fs::path root = work_ / "big";
    // ok() talks to the server directly, so this preparation runs at full speed; only the checkout
    // of main further down goes through the relay.
    ok({"clone", "local/big"}, work_.path());
    ok({"checkout", c1}, root);
    const std::string state = read_file(root / ".zerva/state.json");
    // The shell is there only to change the folder. With exec the program takes over the shell's
    // process id, so the SIGINT reaches the program and not a shell waiting for it.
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
    // Being at c1 gives the checkout of main real work in both directions: docs/guide.txt to
    // remove and notes/n.txt to create.
    ok({"checkout", c1_}, root);

    // A tampered state file tracks a file beside the folder, unchanged as far as the scan
    // can tell; checking out main would remove it as a file main lacks. It is refused
    // before anything is removed (docs/guide.txt, which main lacks, sorts before it).
    write_file(outside / "victim.txt", "keep me\n");
    // The system resolves zz/.. only if zz exists. With it, the path below climbs from zz to the
    // root, from there to work_, and down into outside/.
    fs::create_directories(root / "zz");
    const std::string original = read_file(root / ".zerva/state.json");
    json::value state = json::parse(original);
    // The hash and the size of 8 bytes are the victim's true ones, so a mismatch can't be the
    // reason for the refusal: the path itself has to be.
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
    // If the checkout followed this link, main's notes/n.txt would be created as outside/n.txt,
    // which is what the last check looks for.
    fs::create_directory_symlink(outside, root / "notes");
    ProcessResult linked = zerva({"checkout", "main"}, root);
    EXPECT_EQ(linked.status, 1) << linked.out;
    EXPECT_FALSE(fs::exists(outside / "n.txt"));
}

// git merge-file on the same three texts, as the reference for a line merge.
std::string git_merge(const fs::path& dir, const std::string& ours, const std::string& base, const std::string& theirs) {
    write_file(dir / "ours", ours);
    write_file(dir / "base", base);
    write_file(dir / "theirs", theirs);
    // With -p the result goes to standard output and the input files stay as they are. The labels
    // are given in the order of the files. The exit status isn't checked, because git uses it for
    // the number of conflicts.
    return run_process({"git", "merge-file", "-p", "-L", "yours", "-L", "base", "-L", "theirs", (dir / "ours").string(),
                        (dir / "base").string(), (dir / "theirs").string()})
        .out;
}

std::string numbered(const std::vector<std::string>& lines) {
    std::string out;
    // Every line gets its newline, the last one too, so the texts never end in an unfinished line.
    // No numbers are added.
    for (const auto& l : lines) out += l + "\n";
    return out;
}

// The full id from the state file, since the commands print only its first 12 characters. It
// throws if the folder has no state file.
std::string state_base(const fs::path& root) {
    return std::string(json::parse(read_file(root / ".zerva/state.json")).at("base").as_string());
}

// Two folders of one repo: A commits, B has its own edits; B's pull takes A's files,
// keeps B's, merges a text edited apart and marks the overlapping edit, which then holds
// up commit and pull until the markers are gone.
TEST_F(RepoCommands, PullMergesTwoFoldersWork) {
    create_repo("app");
    const std::vector<std::string> story = {"one", "two", "three", "four", "five", "six", "seven", "eight", "nine", "ten"};
    const std::string base_story = numbered(story), clash = "alpha\nbeta\ngamma\n";
    const std::string c1 = commit("app", "", {{"story.txt", base_story}, {"clash.txt", clash}, {"a.txt", "a\n"},
                                              {"b.txt", "b\n"}});
    const fs::path a = work_ / "a", b = work_ / "b";
    ok({"clone", "local/app", "a"}, work_.path());
    ok({"clone", "local/app", "b"}, work_.path());

    std::vector<std::string> theirs_lines = story, ours_lines = story;
    // A changes line two and inserts a line between three and four; B below changes nine and drops
    // ten. Lines four to eight stay the same on both sides, so the two edits can be merged without
    // a conflict.
    theirs_lines[1] = "TWO from a";
    theirs_lines.insert(theirs_lines.begin() + 3, "inserted by a");
    ours_lines[8] = "NINE from b";
    ours_lines.pop_back();
    const std::string theirs_story = numbered(theirs_lines), ours_story = numbered(ours_lines);
    write_file(a / "story.txt", theirs_story);
    write_file(a / "clash.txt", "alpha\nBETA from a\ngamma\n");
    write_file(a / "a.txt", "a changed\n");
    write_file(a / "new/from-a.txt", "new\n");
    ok({"commit", "-m", "a's work"}, a);
    const std::string head = state_base(a);

    write_file(b / "story.txt", ours_story);
    // The same middle line that A changed, with other words: this overlap can't be merged and has
    // to end in markers.
    write_file(b / "clash.txt", "alpha\nbeta from b\ngamma\n");
    write_file(b / "b.txt", "b changed\n");
    write_file(b / "mine.txt", "mine\n");
    ProcessResult pulled = zerva({"pull"}, b);
    // Status 1 here doesn't mean that nothing happened. The files are written and the base has
    // moved; it only signals that a conflict is left.
    EXPECT_EQ(pulled.status, 1);
    EXPECT_EQ(pulled.err, "zerva: the pull left conflicts to resolve\n");
    // b.txt and mine.txt are missing from the report on purpose: main didn't touch them, so the
    // pull has nothing to say about them.
    EXPECT_EQ(pulled.out, "pulled main: " + c1.substr(0, 12) + " to " + head.substr(0, 12) +
                              "\n"
                              "  updated   a.txt\n"
                              "  updated   new/from-a.txt\n"
                              "  merged    story.txt\n"
                              "  conflict  clash.txt\n"
                              "Resolve each conflict: keep what should stay between <<<<<<< yours and >>>>>>> theirs "
                              "(\"=======\" divides yours from main's), delete the markers, then commit.\n");

    const fs::path scratch = work_ / "scratch";
    fs::create_directories(scratch);
    const std::string merged = read_file(b / "story.txt");
    EXPECT_EQ(merged, git_merge(scratch, ours_story, base_story, theirs_story));
    // These two checks don't depend on git: they state directly that an edit from each side
    // survived.
    EXPECT_NE(merged.find("TWO from a"), std::string::npos);
    EXPECT_NE(merged.find("NINE from b"), std::string::npos);
    const std::string marked = read_file(b / "clash.txt");
    EXPECT_EQ(marked, "alpha\n<<<<<<< yours\nbeta from b\n=======\nBETA from a\n>>>>>>> theirs\ngamma\n");
    EXPECT_EQ(marked, git_merge(scratch, "alpha\nbeta from b\ngamma\n", clash, "alpha\nBETA from a\ngamma\n"));
    EXPECT_EQ(read_file(b / "a.txt"), "a changed\n");
    EXPECT_EQ(read_file(b / "new/from-a.txt"), "new\n");
    EXPECT_EQ(read_file(b / "b.txt"), "b changed\n");
    EXPECT_EQ(read_file(b / "mine.txt"), "mine\n");
    // The base moves to main's head even though a conflict is open. That is why the commit after
    // the resolution isn't refused as out of date.
    EXPECT_EQ(state_base(b), head);
    EXPECT_FALSE(fs::exists(b / ".zerva/lock"));

    // The open conflict holds up commit and the next pull.
    ProcessResult refused = zerva({"commit", "-m", "b's work"}, b);
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("resolve the conflicts from the last pull first"), std::string::npos) << refused.err;
    ProcessResult again = zerva({"pull"}, b);
    EXPECT_EQ(again.err, "zerva: resolve the conflicts from the last pull first: clash.txt\n");

    // Writing the file without its markers is all it takes; the commit on the next line must
    // succeed with no extra command to declare the conflict resolved.
    write_file(b / "clash.txt", "alpha\nbeta from both\ngamma\n");
    EXPECT_TRUE(ok({"commit", "-m", "b's work"}, b).starts_with("committed "));
    const std::string b_head = state_base(b);

    // A pulls B's commit: nothing of A's own, so every file is main's afterwards.
    EXPECT_EQ(ok({"pull"}, a), "pulled main: " + head.substr(0, 12) + " to " + b_head.substr(0, 12) +
                                   "\n"
                                   "  updated   b.txt\n"
                                   "  updated   clash.txt\n"
                                   "  updated   mine.txt\n"
                                   "  updated   story.txt\n");
    // A had no changes of its own left, so after the pull its tree must equal B's exactly,
    // executable bits included.
    EXPECT_EQ(tree_of(a), tree_of(b));
    EXPECT_EQ(ok({"status"}, a), "app at " + b_head.substr(0, 12) + "\nnothing to commit, the folder matches its base\n");
    EXPECT_EQ(ok({"pull"}, a), "already up to date with main (" + b_head.substr(0, 12) + ")\n");
}

// One pull over a path per row of the decision table; the folder, report and status
// afterwards tell each row's outcome.
TEST_F(RepoCommands, PullDecidesEachPathByBothSides) {
    create_repo("t");
    struct Row {
        std::string path;
        std::optional<std::string> base;   // nothing: not in the base
        std::optional<std::string> main;   // nothing: main lacks it
        std::optional<std::string> local;  // nothing: deleted in the folder
        // The bit that main's second commit sets. No file of the first commit is executable, so
        // true always means a change on that side.
        bool main_exec = false;
        bool local_exec = false;
        std::optional<std::string> after;  // nothing: gone from the folder
        std::string report;                // the report word, empty for none
        std::string status;                // the status line word afterwards, empty for none
    };
    const std::string m3 = "1\n2\n3\n4\n5\n6\n7\n";
    // The status column is measured against the new base. A file that main deleted and the folder
    // changed is kept, and then counts as "added", because the new base lacks it. A restored file
    // equals main's and isn't listed.
    const std::vector<Row> rows = {
        {"main-only.txt", "m0\n", "m1\n", "m0\n", false, false, "m1\n", "updated", ""},
        {"local-only.txt", "l0\n", "l0\n", "l1\n", false, false, "l1\n", "", "modified"},
        {"both-apart.txt", m3, "1\nTWO\n3\n4\n5\n6\n7\n", "1\n2\n3\n4\n5\nSIX\n7\n", false, false,
         "1\nTWO\n3\n4\n5\nSIX\n7\n", "merged", "modified"},
        {"main-deleted.txt", "d\n", std::nullopt, "d\n", false, false, std::nullopt, "updated", ""},
        {"main-deleted-local-changed.txt", "k\n", std::nullopt, "k mine\n", false, false, "k mine\n", "kept", "added"},
        {"local-deleted-main-changed.txt", "r\n", "r new\n", std::nullopt, false, false, "r new\n", "restored", ""},
        {"both-deleted.txt", "x\n", std::nullopt, std::nullopt, false, false, std::nullopt, "", ""},
        {"main-exec.sh", "e\n", "e\n", "e\n", true, false, "e\n", "updated", ""},
        {"local-exec.sh", "e\n", "e\n", "e\n", false, true, "e\n", "", "now executable"},
        {"same-both.txt", "s\n", "s same\n", "s same\n", false, false, "s same\n", "", ""},
        {"added-both-same.txt", std::nullopt, "n\n", "n\n", false, false, "n\n", "", ""},
        {"added-both-other.txt", std::nullopt, "theirs\n", "yours\n", false, false,
         "<<<<<<< yours\nyours\n=======\ntheirs\n>>>>>>> theirs\n", "conflict", "modified"},
        {"main-added.txt", std::nullopt, "fresh\n", std::nullopt, false, false, "fresh\n", "updated", ""},
        {"main-changed-local-exec.sh", "p\n", "p new\n", "p\n", false, true, "p new\n", "merged", "now executable"},
    };
    // A report or status line: the word in a column of ten, or longer and one blank.
    auto line = [](const std::string& word, const std::string& path) {
        // "updated" has 7 letters and gets 3 blanks, which fills the column of ten; "now
        // executable" has 14 and gets a single one.
        return "  " + word + std::string(word.size() < 10 ? 10 - word.size() : 1, ' ') + path + "\n";
    };
    std::vector<Change> base_files, main_changes;
    base_files.push_back({"anchor.txt", "anchor\n"});
    for (const Row& r : rows) {
        if (r.base) base_files.push_back({r.path, *r.base});
        // Two unset values compare equal, so a path is sent only if main really differs. An unset
        // main becomes a deletion, and main_exec alone is enough to send main-exec.sh, whose text
        // stays the same.
        if (r.main != r.base || r.main_exec) main_changes.push_back({r.path, r.main, r.main_exec});
    }
    const std::string c1 = commit("t", "", base_files);
    const fs::path root = work_ / "t";
    // The clone must come before the second commit: the folder then stays at c1 while main moves
    // on, which gives the pull something to decide.
    ok({"clone", "local/t"}, work_.path());
    const std::string c2 = commit("t", c1, main_changes);
    for (const Row& r : rows) {
        if (!r.local) {
            // For main-added.txt there is nothing to remove, as the folder never had it.
            // fs::remove() just returns false then and doesn't throw.
            fs::remove(root / r.path);
            continue;
        }
        if (r.local != r.base) write_file(root / r.path, *r.local);
        if (r.local_exec) fs::permissions(root / r.path, fs::perms::owner_exec, fs::perm_options::add);
    }

    ProcessResult pulled = zerva({"pull"}, root);
    EXPECT_EQ(pulled.status, 1) << pulled.err; // added-both-other.txt conflicts
    const Files after = tree_of(root);
    for (const Row& r : rows) {
        SCOPED_TRACE(r.path);
        const auto it = after.find(r.path);
        if (!r.after) {
            EXPECT_EQ(it, after.end());
        } else {
            // An ASSERT, since the next line reads through the iterator, which must not be the end
            // of the map.
            ASSERT_NE(it, after.end());
            EXPECT_EQ(it->second.first, *r.after);
        }
        if (r.report.empty()) {
            // The blank before the path and the newline after it make sure that the whole path is
            // matched, not the tail of a longer one.
            EXPECT_EQ(pulled.out.find(" " + r.path + "\n"), std::string::npos) << pulled.out;
        } else {
            EXPECT_NE(pulled.out.find(line(r.report, r.path)), std::string::npos) << pulled.out;
        }
    }
    EXPECT_TRUE(after.at("main-exec.sh").second);
    EXPECT_TRUE(after.at("local-exec.sh").second);
    EXPECT_TRUE(after.at("main-changed-local-exec.sh").second); // the folder's bit wins
    // One conflicting path doesn't hold back the base: the whole folder now counts as being at c2.
    EXPECT_EQ(state_base(root), c2);

    // Resolve the one conflict; the status then lists exactly the rows' local changes.
    write_file(root / "added-both-other.txt", "yours\ntheirs\n");
    const std::string status = ok({"status"}, root);
    for (const Row& r : rows) {
        SCOPED_TRACE(r.path);
        if (r.status.empty()) {
            EXPECT_EQ(status.find(" " + r.path + "\n"), std::string::npos) << status;
        } else {
            EXPECT_NE(status.find(line(r.status, r.path)), std::string::npos) << status;
        }
    }
}

// A binary file changed on both sides keeps the folder's bytes and gets main's beside it;
// a file of the user's own where that copy would go stops the pull before anything moves.
TEST_F(RepoCommands, PullOfABinaryFileChangedOnBothSides) {
    create_repo("bin");
    // The lengths are needed because each text holds a NUL, at which a plain literal would end: 1
    // + 3 + 1 + 4 makes 9 bytes.
    const std::string base("\x89PNG\0base", 9), mains("\x89PNG\0main", 9), ours("\x89PNG\0ours", 9);
    const std::string c1 = commit("bin", "", {{"img.png", base}, {"notes.txt", "n\n"}});
    const fs::path root = work_ / "bin";
    ok({"clone", "local/bin"}, work_.path());
    const std::string c2 = commit("bin", c1, {{"img.png", mains}, {"notes.txt", "n2\n"}});
    write_file(root / "img.png", ours);

    write_file(root / "img.png.theirs", "my own notes\n");
    const std::string state = read_file(root / ".zerva/state.json");
    ProcessResult blocked = zerva({"pull"}, root);
    EXPECT_EQ(blocked.status, 1);
    EXPECT_EQ(blocked.err, "zerva: pull would write main's version over img.png.theirs, a file of this folder's own, "
                           "which pull never overwrites. Move it aside and run zerva pull again\n");
    EXPECT_EQ(read_file(root / "img.png.theirs"), "my own notes\n");
    // notes.txt could have been updated without trouble. That it still has its old text shows that
    // the blocking file was noticed before the first write.
    EXPECT_EQ(read_file(root / "notes.txt"), "n\n");
    EXPECT_EQ(read_file(root / ".zerva/state.json"), state);
    fs::remove(root / "img.png.theirs");

    ProcessResult pulled = zerva({"pull"}, root);
    EXPECT_EQ(pulled.status, 1);
    EXPECT_EQ(pulled.out, "pulled main: " + c1.substr(0, 12) + " to " + c2.substr(0, 12) +
                              "\n"
                              "  updated   notes.txt\n"
                              "  conflict  img.png\n"
                              "img.png changed on both sides: yours stays, main's is in img.png.theirs. Keep one, then "
                              "commit.\n");
    EXPECT_EQ(read_file(root / "img.png"), ours);
    EXPECT_EQ(read_file(root / "img.png.theirs"), mains);
    // The copy beside the image is what keeps the conflict open. Removing it below settles the
    // matter for the folder's version, although img.png itself never changed.
    EXPECT_EQ(zerva({"commit", "-m", "mine"}, root).status, 1);
    fs::remove(root / "img.png.theirs");
    EXPECT_TRUE(ok({"commit", "-m", "mine"}, root).starts_with("committed "));
}

// A pull whose download fails, or that is interrupted, leaves the folder at its old
// base with nothing written; the next pull completes.
TEST_F(RepoCommands, PullTouchesNothingUntilEveryDownloadIsIn) {
    create_repo("big");
    std::string big(6u << 20, '\0');
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 7919) >> 5);
    const std::string c1 = commit("big", "", {{"a.txt", "a\n"}, {"z.txt", "z\n"}});
    const fs::path root = work_ / "big";
    ok({"clone", "local/big"}, work_.path());
    // A change, an addition and a deletion in one commit. A pull that wrote each file as it
    // arrived could update a.txt or remove z.txt before data/big.bin failed, and unchanged() would
    // notice.
    commit("big", c1, {{"a.txt", "a2\n"}, {"data/big.bin", big}, {"z.txt", std::nullopt}});
    const std::string state = read_file(root / ".zerva/state.json");
    const Files before = tree_of(root);
    // Run after each failed pull, it compares contents, state, lock and temporary files with what
    // was there before the first one.
    auto unchanged = [&] {
        EXPECT_EQ(tree_of(root), before);
        EXPECT_EQ(read_file(root / ".zerva/state.json"), state);
        EXPECT_FALSE(fs::exists(root / ".zerva/lock"));
        EXPECT_FALSE(holds_temp_file(root));
    };
    {
        // The connections break after about 1 MiB of the 6 MiB file. The block ends the relay's
        // life before the next one starts.
        SlowRelay cut(setup_.port, 1u << 20);
        ProcessOptions o;
        o.env = client_env(cut.port());
        o.cwd = root;
        ProcessResult r = run_process({zerva_exe(), "pull"}, o);
        EXPECT_EQ(r.status, 1);
        // The error must name the file whose download broke, not just report a lost connection.
        EXPECT_TRUE(r.err.starts_with("zerva: data/big.bin: blob ")) << r.err;
        unchanged();
    }
    {
        SlowRelay relay(setup_.port);
        BackgroundProcess p({"/bin/sh", "-c", "cd '" + root.string() + "' && exec '" + zerva_exe() + "' pull"},
                            client_env(relay.port()));
        while (relay.relayed() < (1u << 20) && p.running()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        p.signal(SIGINT);
        EXPECT_EQ(p.wait().value_or(-1), 1);
        EXPECT_EQ(p.err(), "zerva: context canceled\n");
        unchanged();
    }
    // This run goes straight to the server and has to succeed in the same folder without any
    // cleaning up in between.
    EXPECT_NE(ok({"pull"}, root), "");
    EXPECT_EQ(read_file(root / "data/big.bin"), big);
    EXPECT_FALSE(fs::exists(root / "z.txt"));
}

// The folder's changes as patches: text patches apply to the base files with git apply;
// binary and mode-only changes get their one line.
TEST_F(RepoCommands, DiffShowsTheFoldersChanges) {
    make_app();
    const fs::path root = work_ / "app";
    ok({"clone", "local/app"}, work_.path());
    EXPECT_EQ(ok({"diff"}, root), "");

    write_file(root / "README.md", "hello\nthere\nworld\n");
    write_file(root / "new.txt", "brand\nnew\n");
    // Three bytes beginning with NUL, with the length given so that the literal isn't cut to
    // nothing: an added file that must be reported as binary.
    write_file(root / "src/blob.bin", std::string("\0\1\2", 3));
    fs::remove(root / "notes/n.txt");
    fs::permissions(root / "run.sh", fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec,
                    fs::perm_options::remove);
    // Ten bytes of text and one 0xff, which is never valid in UTF-8. There is no NUL in it, yet
    // the file must count as binary now, although its base version is text.
    write_file(root / "src/main.c", std::string("int main;\n\xff", 11));
    const std::string patch = ok({"diff"}, root);
    EXPECT_EQ(patch,
              "--- a/README.md\n+++ b/README.md\n@@ -1,2 +1,3 @@\n hello\n+there\n world\n"
              "--- /dev/null\n+++ b/new.txt\n@@ -0,0 +1,2 @@\n+brand\n+new\n"
              "--- a/notes/n.txt\n+++ /dev/null\n@@ -1 +0,0 @@\n-n\n"
              "run.sh: no longer executable\n"
              "binary file src/blob.bin added\n"
              "binary file src/main.c modified\n");

    // The text patches take an export of the base to the folder's text files.
    ok({"export", "--repo", "local/app", "base"}, work_.path());
    const fs::path exported = work_ / "base";
    // The output is ordered by path and the three text patches come before run.sh, so cutting at
    // "run.sh:" leaves exactly the part that git can apply.
    std::string text_patch = patch.substr(0, patch.find("run.sh:"));
    write_file(work_ / "text.patch", text_patch);
    ProcessOptions in_base;
    // The patch paths are relative to the root of the tree, so git has to run in the exported
    // folder.
    in_base.cwd = exported;
    ProcessResult applied = run_process({"git", "apply", (work_ / "text.patch").string()}, in_base);
    EXPECT_EQ(applied.status, 0) << applied.err;
    EXPECT_EQ(read_file(exported / "README.md"), read_file(root / "README.md"));
    EXPECT_EQ(read_file(exported / "new.txt"), "brand\nnew\n");
    EXPECT_FALSE(fs::exists(exported / "notes/n.txt"));

    // A path filter, from the root or as a path relative to a subfolder.
    EXPECT_EQ(ok({"diff", "notes"}, root), "--- a/notes/n.txt\n+++ /dev/null\n@@ -1 +0,0 @@\n-n\n");
    // The argument is relative to the subfolder the command runs in, but the paths in the output
    // still start at the root of the working folder.
    EXPECT_EQ(ok({"diff", "."}, root / "src"), "binary file src/blob.bin added\nbinary file src/main.c modified\n");
    EXPECT_EQ(ok({"diff", "nothing-here"}, root), "");
    ProcessResult outside = zerva({"diff", "../.."}, root);
    EXPECT_EQ(outside.status, 1);
    EXPECT_NE(outside.err.find("is outside the working folder"), std::string::npos) << outside.err;
}

// Files of the user's own that stand where main's would go: an ignored copy or a link
// stops the pull before anything moves; a file where main has a folder (or a folder where
// main has a file) stops it at that write, and the state keeps the old base.
TEST_F(RepoCommands, PullNeverWritesOverTheUsersOwn) {
    create_repo("own");
    const std::string c1 = commit("own", "", {{"r.txt", "r\n"}, {"keep.txt", "k\n"}});
    const fs::path root = work_ / "own", outside = work_ / "outside.txt";
    ok({"clone", "local/own"}, work_.path());
    const std::string c2 =
        commit("own", c1, {{"r.txt", "r new\n"}, {"secret.txt", "main's\n"}, {"keep.txt", "k2\n"}, {"d/x.txt", "x\n"}});
    // Main has d/x.txt, so d must be a folder there. This plain file stays in place through the
    // first two refusals, which come from other files and must be reported first.
    write_file(root / "d", "my d\n");
    const std::string state = read_file(root / ".zerva/state.json");

    write_file(root / ".zervaignore", "secret.txt\n");
    write_file(root / "secret.txt", "mine\n");
    ProcessResult ignored = zerva({"pull"}, root);
    EXPECT_EQ(ignored.err, "zerva: main now has secret.txt, and this folder has its own ignored copy, which pull never "
                           "overwrites. Move yours aside, run zerva pull again, then copy back what you need\n");
    EXPECT_EQ(read_file(root / "secret.txt"), "mine\n");
    fs::remove(root / "secret.txt");

    write_file(outside, "outside\n");
    // The tracked file is replaced by a link to a file outside the folder. Writing main's r.txt
    // through it would change outside.txt.
    fs::remove(root / "r.txt");
    fs::create_symlink(outside, root / "r.txt");
    ProcessResult linked = zerva({"pull"}, root);
    EXPECT_EQ(linked.err, "zerva: pull would write main's version over r.txt, a file of this folder's own, which pull "
                          "never overwrites. Move it aside and run zerva pull again\n");
    EXPECT_TRUE(fs::is_symlink(root / "r.txt"));
    EXPECT_EQ(read_file(outside), "outside\n");
    // keep.txt has no obstacle and could have been updated; its old text shows that the pull
    // stopped before writing.
    EXPECT_EQ(read_file(root / "keep.txt"), "k\n");
    EXPECT_EQ(read_file(root / ".zerva/state.json"), state);
    // This removes the link, not its target. From now on r.txt counts as deleted in the folder,
    // which is why the last pull reports it as restored.
    fs::remove(root / "r.txt");

    // A file of the folder's own where main now has a folder ends the pull at that write.
    ProcessResult blocked = zerva({"pull"}, root);
    EXPECT_EQ(blocked.err, "zerva: d/x.txt: d is a link or a file in the working folder, so nothing is written "
                           "through it\n");
    EXPECT_EQ(read_file(root / "d"), "my d\n");
    // The old base is still recorded, so the pull after the obstacle is gone starts from c1 again
    // and reports the full step from c1 to c2.
    EXPECT_EQ(read_file(root / ".zerva/state.json"), state);
    fs::remove(root / "d");
    // The closing hint about uncommitted changes comes from .zervaignore, the one file of the
    // folder's own that is left.
    EXPECT_EQ(ok({"pull"}, root), "pulled main: " + c1.substr(0, 12) + " to " + c2.substr(0, 12) +
                                      "\n"
                                      "  updated   d/x.txt\n"
                                      "  updated   keep.txt\n"
                                      "  updated   secret.txt\n"
                                      "  restored  r.txt\n"
                                      "Restored files you deleted, because main changed them; delete them again if "
                                      "they should go.\n"
                                      "Your own changes are on top of the new main and still uncommitted; commit them "
                                      "now.\n");
    EXPECT_EQ(read_file(root / "r.txt"), "r new\n");
}

} // namespace
} // namespace zerva::e2e
