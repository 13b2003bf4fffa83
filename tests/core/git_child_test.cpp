// The pieces every git caller shares: where a bare program name is found (and where it
// must not be), what a child's environment starts from, the start that never searches
// by itself, and the names of the signals that end a child.

#include "core/git_child.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>

#include "tests/support/env_guard.hpp"
#include "tests/support/process.hpp"

namespace zerva::core {
namespace {

using testing::TempDir;

using testing::CwdGuard;
using testing::EnvGuard;

void program(const std::filesystem::path& path, mode_t mode) {
    testing::write_file(path, "#!/bin/sh\nexit 0\n");
    ::chmod(path.c_str(), mode);
}

// dir/git (a folder), plain/git (no execute bit), fifo/git (a fifo with execute bits),
// bin/git, rel/git, and git in the top folder itself.
struct Programs {
    TempDir root;
    std::string d = root.path().string();
    Programs() {
        std::filesystem::create_directories(root / "dir" / "git");
        program(root / "plain" / "git", 0644);
        std::filesystem::create_directories(root / "fifo");
        ::mkfifo((root / "fifo" / "git").c_str(), 0755);
        ::chmod((root / "fifo" / "git").c_str(), 0755);
        program(root / "bin" / "git", 0755);
        program(root / "rel" / "git", 0755);
        program(root / "git", 0755);
    }
};

TEST(GitChild, FindsABareNameAlongPathByTheCallersRule) {
    Programs p;
    CwdGuard cwd(p.root.path());
    const std::string& d = p.d;
    struct Case {
        std::string name, path;
        std::optional<std::string> shell, absolute;
    };
    const Case cases[] = {
        // A folder and a file without an execute bit are passed over.
        {"git", d + "/dir:" + d + "/plain:" + d + "/bin", d + "/bin/git", d + "/bin/git"},
        {"git", d + "/plain", std::nullopt, std::nullopt},
        // Anything but a folder will do for the shell's rule; a regular file for the other.
        {"git", d + "/fifo:" + d + "/bin", d + "/fifo/git", d + "/bin/git"},
        // An empty entry, or an empty PATH, is the current folder, for the shell's rule only.
        {"git", ":" + d + "/bin", "./git", d + "/bin/git"},
        {"git", "", "./git", std::nullopt},
        {"git", d + "/bin::", d + "/bin/git", d + "/bin/git"},
        {"git", d + "/dir::" + d + "/bin", "./git", d + "/bin/git"},
        // A relative entry is joined as written, and searched by the shell's rule only.
        {"git", "rel:" + d + "/bin", "rel/git", d + "/bin/git"},
        {"git", "rel", "rel/git", std::nullopt},
        // An entry ending in a slash gets no second one.
        {"git", d + "/bin/", d + "/bin/git", d + "/bin/git"},
        {"no-such-program", d + "/bin:", std::nullopt, std::nullopt},
        // A name with a slash is no search: it is the program as given, checked or not.
        {"bin/git", d + "/dir", "bin/git", "bin/git"},
        {"/no/such/git", d + "/bin", "/no/such/git", "/no/such/git"},
        {"./git", "", "./git", "./git"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name + " along " + c.path);
        EXPECT_EQ(find_program(c.name, c.path, PathRule::shell), c.shell);
        EXPECT_EQ(find_program(c.name, c.path, PathRule::absolute), c.absolute);
    }
}

TEST(GitChild, SaysWhyAFileIsNoProgram) {
    Programs p;
    using Kind = NotExecutable::Kind;
    struct Case {
        std::string file;
        std::optional<Kind> shell, absolute; // nothing: it may be run
    };
    const Case cases[] = {
        {"bin/git", std::nullopt, std::nullopt},
        {"dir/git", Kind::directory, Kind::directory},
        {"plain/git", Kind::no_execute_bit, Kind::no_execute_bit},
        {"fifo/git", std::nullopt, Kind::not_regular},
        {"absent/git", Kind::no_status, Kind::no_status},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        for (auto [rule, want] : {std::pair{PathRule::shell, c.shell}, std::pair{PathRule::absolute, c.absolute}}) {
            auto checked = check_executable(p.d + "/" + c.file, rule);
            ASSERT_EQ(checked.has_value(), !want.has_value());
            if (want) {
                EXPECT_EQ(checked.error().kind, *want);
            }
        }
    }
    auto absent = check_executable(p.d + "/absent/git", PathRule::shell);
    ASSERT_FALSE(absent);
    EXPECT_TRUE(is_not_found(absent.error().error));
}

TEST(GitChild, OwnPathFallsBackToTheSystemsSearchPath) {
    Programs p;
    EnvGuard env;
    env.set("PATH", p.d + "/plain:" + p.d + "/bin");
    EXPECT_EQ(find_on_own_path("git"), p.d + "/bin/git");
    EXPECT_EQ(find_on_own_path("zerva-no-such-program"), "zerva-no-such-program");
    env.set("PATH", std::nullopt);
    const std::string sh = find_on_own_path("sh");
    EXPECT_TRUE(sh == "/bin/sh" || sh == "/usr/bin/sh") << sh;
}

TEST(GitChild, EnvironmentStartsFixedAndTakesOnlyTheNamedVariables) {
    EnvGuard env;
    env.set("PATH", "/p");
    env.set("TMPDIR", "");
    env.set("LANG", "\xff");
    env.set("ZERVA_TEST_UNSET", std::nullopt);
    env.set("GIT_DIR", "/leak");
    static constexpr const char* kPassed[] = {"LANG", "ZERVA_TEST_UNSET", "PATH", "TMPDIR"};
    const std::vector<std::string> fixed = {"GIT_TERMINAL_PROMPT=0", "GIT_CONFIG_NOSYSTEM=1",
                                            "GIT_CONFIG_GLOBAL=/dev/null", "HOME=/tmp"};
    auto with = [&](std::vector<std::string> rest) {
        std::vector<std::string> all = fixed;
        all.insert(all.end(), rest.begin(), rest.end());
        return all;
    };
    EXPECT_EQ(git_child_env(kPassed, EnvValues::any), with({"LANG=\xff", "PATH=/p", "TMPDIR="}));
    EXPECT_EQ(git_child_env(kPassed, EnvValues::utf8), with({"PATH=/p", "TMPDIR="}));
    EXPECT_EQ(git_child_env({}, EnvValues::any), fixed);

    env.set("TMPDIR", "/t\xff");
    EXPECT_EQ(child_temp_dir(EnvValues::any), "/t\xff");
    EXPECT_EQ(child_temp_dir(EnvValues::utf8), "/tmp");
}

TEST(GitChild, StartsOnlyWhatTheSearchFound) {
    // A bare name is not searched again by the start: it was not found.
    Command bare;
    bare.program = "sh";
    bare.args = {"-c", "exit 0"};
    auto child = spawn_found(bare);
    ASSERT_FALSE(child);
    EXPECT_TRUE(is_not_found(child.error()));
    ChildRun none = run_found(bare);
    EXPECT_FALSE(none.started);
    ASSERT_FALSE(none.output.status);
    EXPECT_TRUE(is_not_found(none.output.status.error()));

    Command nul;
    nul.program = std::string("s\0h", 3);
    auto refused = spawn_found(nul);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "nul byte found in provided data");

    Command found;
    found.program = "/bin/sh";
    found.args = {"-c", "cat; echo warned >&2; exit 3"};
    found.in = Stdio::pipe;
    ChildRun ran = run_found(found, "fed");
    EXPECT_TRUE(ran.started);
    ASSERT_TRUE(ran.output.status);
    EXPECT_EQ(*ran.output.status, (ExitStatus{3, 0}));
    EXPECT_EQ(ran.output.out, "fed");
    EXPECT_EQ(ran.output.err, "warned\n");
}

TEST(GitChild, SignalNames) {
    const std::pair<int, std::string_view> cases[] = {
        {1, "hangup"},       {2, "interrupt"},          {3, "quit"},
        {4, "illegal instruction"}, {5, "trace/breakpoint trap"}, {6, "aborted"},
        {7, ""},             {8, "floating point exception"}, {9, "killed"},
        {10, ""},            {11, "segmentation fault"}, {12, ""},
        {13, "broken pipe"}, {14, "alarm clock"},       {15, "terminated"},
        {16, ""},            {0, ""},
    };
    for (auto [number, name] : cases) {
        SCOPED_TRACE(number);
        EXPECT_EQ(signal_name(number), name);
        if (number == 0) continue;
        EXPECT_EQ(exit_status_text({0, number}, signal_names()),
                  name.empty() ? "signal: signal " + std::to_string(number) : "signal: " + std::string(name));
    }
}

} // namespace
} // namespace zerva::core
