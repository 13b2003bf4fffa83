// The bridge handle: finding git, the child environment, short git runs, branch names,
// the bounded memo and the per-repo lock.

#include "gitbridge/lib.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

#include "tests/support/async.hpp"
#include "tests/support/process.hpp"

namespace zerva::gitbridge {
namespace {

using zerva::testing::TempDir;

void script(const std::filesystem::path& path, const std::string& body, mode_t mode = 0755) {
    zerva::testing::write_file(path, "#!/bin/sh\n" + body);
    ::chmod(path.c_str(), mode);
}

std::string text_of(const core::RepoError& e) { return e.text(); }

GitBridgeConfig config(std::filesystem::path dir, std::string git = "",
                       std::optional<std::filesystem::path> exe = std::nullopt) {
    GitBridgeConfig c;
    c.dir = std::move(dir);
    c.git = std::move(git);
    c.exe = std::move(exe);
    return c;
}

TEST(GitBridgeFrame, FindsGit) {
    TempDir dir;
    script(dir / "b" / "git", "exit 0\n");
    std::filesystem::create_directories(dir / "a");
    std::filesystem::create_directories(dir / "folder");
    script(dir / "plain", "", 0644);

    // Along PATH: the first folder that holds an executable git, joined as given.
    ::setenv("PATH", ((dir / "a").string() + "::" + (dir / "b").string()).c_str(), 1);
    auto found = resolve_git("");
    ASSERT_TRUE(found) << text_of(found.error());
    EXPECT_EQ(*found, (dir / "b" / "git").string());

    ::unsetenv("PATH");
    auto missing = resolve_git("git");
    ASSERT_FALSE(missing);
    EXPECT_EQ(text_of(missing.error()), "gitbridge: exec: \"git\": executable file not found in $PATH");

    // A path is checked alone and used as configured.
    const std::string configured = (dir / "b" / "git").string();
    EXPECT_EQ(resolve_git(configured).value(), configured);
    const std::string folder = (dir / "folder").string(), plain = (dir / "plain").string();
    EXPECT_EQ(text_of(resolve_git(folder).error()), "gitbridge: exec: \"" + folder + "\": is a directory");
    EXPECT_EQ(text_of(resolve_git(plain).error()), "gitbridge: exec: \"" + plain + "\": permission denied");
    const std::string absent = (dir / "absent").string();
    EXPECT_EQ(text_of(resolve_git(absent).error()),
              "gitbridge: exec: \"" + absent + "\": stat " + absent + ": no such file or directory");
}

TEST(GitBridgeFrame, CreateMakesTheFolder) {
    TempDir dir;
    auto none = GitBridge::create({});
    ASSERT_FALSE(none);
    EXPECT_EQ(text_of(none.error()), "gitbridge: directory required");

    auto bridge = GitBridge::create(config(dir / "x" / "y", "", "/bin/zerva"));
    ASSERT_TRUE(bridge) << text_of(bridge.error());
    EXPECT_TRUE(std::filesystem::is_directory(dir / "x" / "y"));
    EXPECT_EQ(bridge->exe(), "/bin/zerva");
    EXPECT_EQ(bridge->mirror_path(store::Repo{1, "ws", "app", "", {}}), dir / "x" / "y" / "ws" / "app.git");

    zerva::testing::write_file(dir / "file", "");
    auto blocked = GitBridge::create(config(dir / "file" / "sub"));
    ASSERT_FALSE(blocked);
    EXPECT_EQ(text_of(blocked.error()), "mkdir " + (dir / "file" / "sub").string() + ": not a directory");
}

TEST(GitBridgeFrame, ChildEnvironment) {
    ::setenv("PATH", "/p", 1);
    ::setenv("TMPDIR", "", 1);
    ::unsetenv("LANG");
    ::setenv("GIT_DIR", "/leak", 1);
    const std::vector<std::string> extra = {"A=1", "B", "C=x=y"};
    using Env = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(git_command_env(extra), (Env{{"GIT_TERMINAL_PROMPT", "0"},
                                           {"GIT_CONFIG_NOSYSTEM", "1"},
                                           {"GIT_CONFIG_GLOBAL", "/dev/null"},
                                           {"HOME", "/tmp"},
                                           {"PATH", "/p"},
                                           {"TMPDIR", ""},
                                           {"A", "1"},
                                           {"B", ""},
                                           {"C", "x=y"}}));
    ::setenv("TMPDIR", "/t", 1);
    ::setenv("LANG", "C", 1);
    EXPECT_EQ(bridge_temp_dir(), "/t");
    EXPECT_EQ(git_command_env_texts(),
              (std::vector<std::string>{"GIT_TERMINAL_PROMPT=0", "GIT_CONFIG_NOSYSTEM=1", "GIT_CONFIG_GLOBAL=/dev/null",
                                        "HOME=/t", "PATH=/p", "TMPDIR=/t", "LANG=C"}));
}

TEST(GitBridgeFrame, RunGit) {
    TempDir dir;
    const auto git = dir / "git";
    // A stand-in git that shows its arguments, input and environment.
    script(git, "case \"$1\" in\n"
                "ok) echo out; echo err >&2 ;;\n"
                "echo) cat ;;\n"
                "env) env | sort ;;\n"
                "fail) echo ' bad news ' >&2; exit 3 ;;\n"
                "kill) kill -9 $$ ;;\n"
                "esac\n");
    auto bridge = GitBridge::create(config(dir / "bridge", git.string())).value();
    auto run = [&](std::vector<std::string> args, std::optional<std::string> input = std::nullopt) {
        return zerva::testing::run(run_git(bridge, std::move(args), std::move(input)));
    };
    EXPECT_EQ(run({"ok"}).value(), "out\nerr\n");
    EXPECT_EQ(run({"echo"}, std::string(200000, 'i')).value(), std::string(200000, 'i'));
    EXPECT_EQ(run({"echo"}).value(), ""); // the null device
    EXPECT_EQ(run({"echo"}, std::string()).value(), ""); // a pipe closed at once
    ::setenv("SECRET", "x", 1);
    const std::string env = run({"env"}).value();
    EXPECT_EQ(env.find("SECRET"), std::string::npos);
    EXPECT_NE(env.find("GIT_CONFIG_NOSYSTEM=1\n"), std::string::npos);
    EXPECT_EQ(text_of(run({"fail", "a"}).error()), "git fail a: exit status 3: bad news");
    EXPECT_EQ(text_of(run({"kill"}).error()), "git kill: signal: killed: ");

    auto gone = GitBridge::create(config(dir / "bridge", git.string())).value();
    std::filesystem::remove(git);
    EXPECT_EQ(text_of(zerva::testing::run(run_git(gone, {"ok", "x"})).error()), "git ok x: no such file or directory: ");
}

TEST(GitBridgeFrame, StatusTexts) {
    EXPECT_EQ(git_exit_status_text({.code = 128}), "exit status 128");
    EXPECT_EQ(git_exit_status_text({.signal = 13}), "signal: broken pipe");
    EXPECT_EQ(git_exit_status_text({.signal = 7}), "signal: signal 7");
    const std::vector<std::string> args = {"upload-pack", "x"};
    EXPECT_EQ(git_failure_text(args, "exit status 1", "\n fatal: no \n"), "git upload-pack x: exit status 1: fatal: no");
    EXPECT_EQ(git_failure_text(args, "c", ""), "git upload-pack x: c: ");
}

TEST(GitBridgeFrame, BranchNames) {
    for (const std::string& ok : std::vector<std::string>{"main", "a/b", "a.b-c_d", "release-2.0", "x.locks", "_", std::string(128, 'a')})
        EXPECT_TRUE(is_branch_name(ok)) << ok;
    for (const std::string& bad : std::vector<std::string>{"", "-a", "a-", "a--b", "a/.b", "a//b", "a/", "x.lock", "x.lock/y", "y/x.lock", "a b",
                            std::string(129, 'a'), "caf\xc3\xa9", ".a", "a..b"})
        EXPECT_FALSE(is_branch_name(bad)) << bad;
}

TEST(GitBridgeFrame, BoundedMemo) {
    BoundedMemo memo;
    for (size_t i = 0; i + 1 < BoundedMemo::kBound; ++i) memo.insert(std::to_string(i), "v");
    memo.insert("0", "again");
    EXPECT_EQ(memo.size(), BoundedMemo::kBound - 1);
    EXPECT_EQ(*memo.find("0"), "again");
    memo.insert("last", "v");
    EXPECT_EQ(memo.size(), BoundedMemo::kBound);
    memo.insert("new", "w");
    EXPECT_EQ(memo.size(), 1u);
    EXPECT_EQ(*memo.find("new"), "w");
    EXPECT_EQ(memo.find("0"), nullptr);
}

TEST(GitBridgeFrame, RepoLocksAreSharedByKey) {
    TempDir dir;
    auto bridge = GitBridge::create(config(dir.path())).value();
    std::shared_ptr<MirrorLock> a, b;
    std::thread t([&] { a = bridge.repo_lock("ws", "app"); });
    b = bridge.repo_lock("ws", "app");
    t.join();
    EXPECT_EQ(a, b);
    EXPECT_NE(bridge.repo_lock("ws", "other"), a);
    EXPECT_NE(bridge.repo_lock("ws/app", ""), bridge.repo_lock("ws", "/app")) << "same key text, same lock";
}

} // namespace
} // namespace zerva::gitbridge
