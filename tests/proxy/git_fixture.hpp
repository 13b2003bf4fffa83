#pragma once
// Real git for the mirror tests: a bare upstream reached as file://<root>/<owner>/<repo>.git
// with a working clone to commit and push from, and a recording wrapper around git that
// writes each command's arguments to a log (and may run a prelude first, to make one
// command fail).

#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/async.hpp"
#include "tests/support/process.hpp"

namespace zerva::proxy::test_git {

// Runs a task on one thread: for a test that races tasks itself (&&, ||), since Asio's
// parallel groups are not safe when their branches run on several threads.
template <class T>
T run_alone(core::Task<T> task) {
    return testing::run(std::move(task), 1);
}

// Gone (killed and reaped), looked at for up to a minute: a bound against a hang only.
inline bool process_gone(int pid) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (!(::kill(pid, 0) != 0 && errno == ESRCH)) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

inline std::string trimmed(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
}

inline const std::string& real_git() {
    static const std::string path = trimmed(testing::run_process({"sh", "-c", "command -v git"}).out);
    return path;
}

// Runs the real git in `cwd` with no user or system configuration; the result's status
// is checked by the caller.
inline testing::ProcessResult git(std::vector<std::string> args, const std::string& cwd = "/") {
    testing::ProcessOptions o;
    o.env = {{"GIT_CONFIG_GLOBAL", "/dev/null"}, {"GIT_CONFIG_NOSYSTEM", "1"}, {"GIT_TERMINAL_PROMPT", "0"},
             {"GIT_AUTHOR_NAME", "t"},          {"GIT_AUTHOR_EMAIL", "t@example.com"},
             {"GIT_COMMITTER_NAME", "t"},       {"GIT_COMMITTER_EMAIL", "t@example.com"},
             {"GIT_DIR", std::nullopt},         {"GIT_WORK_TREE", std::nullopt}};
    o.cwd = cwd;
    args.insert(args.begin(), real_git());
    return testing::run_process(args, o);
}

// `git args...` that must succeed; gives its trimmed standard output.
inline std::string must(std::vector<std::string> args, const std::string& cwd = "/") {
    auto r = git(args, cwd);
    if (r.status != 0) {
        std::string line;
        for (const auto& a : args) line += a + " ";
        throw std::runtime_error("git " + line + "failed: " + r.err);
    }
    return trimmed(r.out);
}

inline std::string config(const std::filesystem::path& folder, const std::string& key) {
    return trimmed(git({"--git-dir", folder.string(), "config", "--get", key}).out);
}

// The refs of a repository, "<oid> <name>" each, sorted.
inline std::string refs(const std::filesystem::path& folder) {
    return trimmed(git({"--git-dir", folder.string(), "for-each-ref", "--format=%(objectname) %(refname)"}).out);
}

inline int count_lines_starting(const std::string& text, const std::string& prefix) {
    int n = 0;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t nl = text.find('\n', pos);
        if (nl == std::string::npos) nl = text.size();
        if (text.compare(pos, prefix.size(), prefix) == 0) ++n;
        pos = nl + 1;
    }
    return n;
}

// A git program that logs "$*" of every call and then runs `prelude` and the real git.
class FakeGit {
public:
    explicit FakeGit(const testing::TempDir& dir, const std::string& prelude = "") : dir_(dir.path() / "fake-git") {
        std::filesystem::create_directories(dir_);
        testing::write_file(dir_ / "git.log", "");
        testing::write_file(dir_ / "git", "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" + (dir_ / "git.log").string() +
                                              "'\n" + prelude + "\nexec '" + real_git() + "' \"$@\"\n");
        ::chmod((dir_ / "git").c_str(), 0755);
    }
    std::string path() const { return (dir_ / "git").string(); }
    std::string calls() const { return testing::read_file(dir_ / "git.log"); }
    void clear() const { testing::write_file(dir_ / "git.log", ""); }

private:
    std::filesystem::path dir_;
};

// A bare upstream repository <root>/<owner>/<repo>.git, its base URL file://<root>, and a
// working clone that commits and pushes to it.
class Upstream {
public:
    Upstream(const testing::TempDir& dir, const std::string& owner, const std::string& repo,
             const std::string& branch = "main")
        : root_(dir.path() / "upstream"), bare_(root_ / owner / (repo + ".git")),
          work_(dir.path() / ("work-" + owner + "-" + repo)) {
        std::filesystem::create_directories(bare_);
        must({"init", "-q", "--bare", "-b", branch, bare_.string()});
        must({"init", "-q", "-b", branch, work_.string()});
        must({"remote", "add", "origin", bare_.string()}, work_.string());
    }
    std::string base_url() const { return "file://" + root_.string(); }
    const std::filesystem::path& bare() const { return bare_; }
    const std::filesystem::path& work() const { return work_; }

    // Writes a file, commits it on the current branch and gives the commit id.
    std::string commit(const std::string& file, const std::string& content, const std::string& message) {
        testing::write_file(work_ / file, content);
        must({"add", file}, work_.string());
        must({"commit", "-q", "-m", message}, work_.string());
        return must({"rev-parse", "HEAD"}, work_.string());
    }
    std::string run(std::vector<std::string> args) { return must(std::move(args), work_.string()); }
    void push(const std::string& refspec) { must({"push", "-q", "--force", "origin", refspec}, work_.string()); }

private:
    std::filesystem::path root_, bare_, work_;
};

} // namespace zerva::proxy::test_git
