/*
 * Tests the command line's outer layer: spotting hosted mode, taking defaults from the
 * environment, printing usage and errors, decoding arguments and sending a command word to its
 * code. The dispatch tests pick inputs that a command refuses in its first checks, then compare
 * the exact stderr text and the exit status. Environment variables belong to the whole process, so
 * a test that changes one has to put it back before the next test runs.
 */
#include "app/commands.hpp"
#include "app/hosted.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace zerva::app {
namespace {

using Args = std::vector<std::string>;

// Sets (or unsets) an environment variable for one test and restores it after.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        // The old value is copied before setenv runs, because the pointer from getenv may no
        // longer be good once the variable changes.
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) setenv(name, value, 1);
        else unsetenv(name);
    }
    ~ScopedEnv() {
        // A variable that was unset before is unset again rather than left empty, since the two
        // states differ for code that calls getenv.
        if (old_) setenv(name_, old_->c_str(), 1);
        else unsetenv(name_);
    }

private:
    // Only the pointer is kept, so the name must outlive the guard; the tests pass string
    // literals.
    const char* name_;
    std::optional<std::string> old_;
};

TEST(HasHostedFlag, LooksAtEveryArgumentBeforeTheDoubleDash) {
    struct Case {
        Args args;
        bool hosted;
    };
    // Matching is by exact spelling. After the equals sign only "true" counts, so "--hosted=1"
    // gives false here even though the flag parser itself reads 1 as a true boolean.
    const Case cases[] = {
        {{"--hosted"}, true},
        {{"-hosted"}, true},
        {{"--hosted=true"}, true},
        {{"-hosted=true"}, true},
        {{"-x", "--hosted"}, true},
        {{"--listen", "--hosted"}, true}, // even a flag's value counts
        {{"pos", "-hosted"}, true},
        {{"--", "--hosted"}, false},
        {{"--hosted=false"}, false},
        {{"--hosted=1"}, false},
        {{"---hosted"}, false},
        {{"--Hosted"}, false},
        {{}, false},
    };
    for (const Case& c : cases) EXPECT_EQ(has_hosted_flag(c.args), c.hosted) << ::testing::PrintToString(c.args);
}

TEST(EnvOr, UsesOnlySetValidNonEmptyValues) {
    {
        ScopedEnv e("ZERVA_TEST_ENV_OR", "value");
        EXPECT_EQ(env_or("ZERVA_TEST_ENV_OR", "dflt"), "value");
    }
    {
        ScopedEnv e("ZERVA_TEST_ENV_OR", "");
        EXPECT_EQ(env_or("ZERVA_TEST_ENV_OR", "dflt"), "dflt");
    }
    {
        // The byte 0xFF occurs in no valid UTF-8 text, so this value is set and non-empty yet
        // still gives way to the default.
        ScopedEnv e("ZERVA_TEST_ENV_OR", "bad\xff");
        EXPECT_EQ(env_or("ZERVA_TEST_ENV_OR", "dflt"), "dflt");
    }
    {
        ScopedEnv e("ZERVA_TEST_ENV_OR", nullptr);
        EXPECT_EQ(env_or("ZERVA_TEST_ENV_OR", "dflt"), "dflt");
    }
}

TEST(Usage, IsTwentyFourLinesAroundTheRepoBlock) {
    std::string u = usage_text();
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t nl; (nl = u.find('\n', start)) != std::string::npos; start = nl + 1) lines.push_back(u.substr(start, nl - start));
    // The loop stores a line for each newline it finds, which leaves the text after the last one.
    // Without a closing newline, 24 lines means 23 newlines.
    lines.push_back(u.substr(start));
    ASSERT_EQ(lines.size(), 24u);
    EXPECT_EQ(lines[0], "usage:");
    EXPECT_EQ(lines[2], "  zerva client-config --proxy http://HOST:7979 [--apply] [--global|--system]");
    EXPECT_EQ(lines[11], "  zerva clone <repo> [dir]        a working folder of a Zerva repo (main's files)");
    EXPECT_EQ(lines[22], "   ZERVA_AUTHOR or ~/.config/zerva/config.json)");
    EXPECT_EQ(lines[23], "  zerva version");
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test.
    EXPECT_EQ(lines[1].rfind("  zerva serve [--listen 127.0.0.1:7979] [--cache-dir /var/lib/zerva] [--upstream ", 0), 0u);
    // The caller adds the final newline, as the unknown-command test below expects.
    EXPECT_NE(u.back(), '\n');
}

TEST(ErrorLine, JoinsTheCauseChainOnOneLine) {
    // Each context goes in front of what is there: "connection refused" becomes "connect:
    // connection refused", then "store: connect: connection refused". The one added last is read
    // first.
    core::Error e = core::Error("connection refused").context("connect").context("store");
    EXPECT_EQ(error_line(e), "zerva: store: connect: connection refused\n");
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(report(std::unexpected(e)), 1);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "zerva: store: connect: connection refused\n");
    ::testing::internal::CaptureStderr();
    // The empty braces stand for success, which must print nothing and give exit status 0.
    EXPECT_EQ(report({}), 0);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST(CollectArgs, InvalidUtf8BecomesReplacementCharacters) {
    // The third argument holds a lone bad byte. The fourth ends after two bytes of a three-byte
    // character, and that cut-off piece must become one replacement character, not two.
    std::string a0 = "zerva", a1 = "clone", a2 = "a\xffz", a3 = "b\xe2\x82", a4 = "ok\u00e9";
    // The array has no closing null pointer, so collect_args has to go by the count it is given.
    char* argv[] = {a0.data(), a1.data(), a2.data(), a3.data(), a4.data()};
    EXPECT_EQ(collect_args(5, argv), (Args{"zerva", "clone", "a\uFFFDz", "b\uFFFD", "ok\u00e9"}));
}

// Each command word reaches its own entry point; the entry points of subsystems not in
// this build say so by name.
TEST(Dispatch, CommandWordsReachTheirEntryPoints) {
    struct Case {
        Args args;
        std::string err;
    };
    // Each message is one the command itself gives, which proves the word got there. The two serve
    // rows also tell the modes apart: hosted stops at its token file, plain at its cache
    // directory.
    const Case cases[] = {
        {{"zerva", "pull", "extra"}, "zerva: usage: zerva pull\n"},
        {{"zerva", "status", "extra"}, "zerva: usage: zerva status\n"},
        {{"zerva", "serve", "--hosted", "--token-file", "/nonexistent/zerva-token"},
         "zerva: --token-file: open /nonexistent/zerva-token: no such file or directory\n"},
        {{"zerva", "serve", "--cache-dir", ""}, "zerva: cache dir required\n"},
        {{"zerva", "credential"}, "zerva: usage: zerva credential get|store|erase\n"},
        {{"zerva", "client-config"}, "zerva: --proxy is required\n"},
        {{"zerva", "setup-git", "extra"}, "zerva: usage: zerva setup-git [--system]\n"},
        {{"zerva", "git-url", "A/b"}, "zerva: usage: zerva git-url <workspace>/<name> | <name>\n"},
    };
    for (const Case& c : cases) {
        ::testing::internal::CaptureStderr();
        int status = dispatch(c.args);
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.err) << c.args[1];
        EXPECT_EQ(status, 1) << c.args[1];
    }
}

// mcp reaches its own entry point: the hosted mode's settings are checked before
// anything is read from standard input.
TEST(Dispatch, McpReachesItsEntryPoint) {
    ::setenv("ZERVA_URL", "ftp://127.0.0.1", 1);
    ::testing::internal::CaptureStderr();
    // The ftp scheme makes the settings check fail, so the call returns instead of waiting for
    // input.
    int status = dispatch({"zerva", "mcp", "--hosted"});
    const std::string err = ::testing::internal::GetCapturedStderr();
    ::unsetenv("ZERVA_URL");
    EXPECT_EQ(err, "zerva: ZERVA_URL \"ftp://127.0.0.1\" is not an http or https URL\n");
    EXPECT_EQ(status, 1);
}

TEST(Dispatch, UnknownOrMissingCommandPrintsUsage) {
    // The lists with no command word guard against reading a second element that is not there.
    // "Clone" shows that command words are case-sensitive. Status 2 sets these apart from a known
    // command that failed, which gives 1.
    for (const Args& args : {Args{"zerva"}, Args{}, Args{"zerva", "help"}, Args{"zerva", "-h"}, Args{"zerva", "Clone"},
                             Args{"zerva", ""}}) {
        ::testing::internal::CaptureStderr();
        int status = dispatch(args);
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), usage_text() + "\n");
        EXPECT_EQ(status, 2);
    }
}

TEST(StorageFlags, DefaultsComeFromTheEnvironmentWhenDeclared) {
    ScopedEnv db("ZERVA_DB", "postgres://x@127.0.0.1/db");
    // Unset and empty are both covered: objects falls back to a built-in path, while the region
    // ends up empty.
    ScopedEnv objects("ZERVA_OBJECTS", nullptr);
    ScopedEnv region("ZERVA_S3_REGION", "");
    ScopedEnv git("ZERVA_GIT_DIR", "/srv/git");
    FlagSet set("git-rebuild", false);
    add_storage_flags(set);
    ASSERT_EQ(set.flags.size(), 8u);
    // The variable changes between declaring and parsing. The database read below must still be
    // the first value, which shows that defaults are fixed when the flags are added.
    setenv("ZERVA_DB", "changed-after-declaring", 1);
    ASSERT_TRUE(set.parse({"--db-schema", "s", "-s3-endpoint=http://127.0.0.1:9000", "a/b"}));
    StorageOptions o = read_storage_options(set, "https://origin");
    EXPECT_EQ(o.db, "postgres://x@127.0.0.1/db");
    EXPECT_EQ(o.db_schema, "s");
    EXPECT_EQ(o.objects, "/var/lib/zerva/objects");
    EXPECT_EQ(o.s3_endpoint, "http://127.0.0.1:9000");
    EXPECT_EQ(o.s3_region, "");
    EXPECT_EQ(o.git_dir, "/srv/git");
    EXPECT_EQ(o.pelm_storage_secret_file, "");
    // The origin is not taken from a flag here; it is the second argument passed through.
    EXPECT_EQ(o.pelm_origin, "https://origin");

    // Flags that were never declared read as empty text, so even objects loses its built-in path.
    StorageOptions none = read_storage_options(FlagSet("empty", false), "");
    EXPECT_EQ(none.db, "");
    EXPECT_EQ(none.objects, "");
}

TEST(StorageFlags, GitRebuildUsageIsTheLineThenTheListing) {
    FlagSet set("git-rebuild", false);
    // A single flag keeps the listing short; the "Usage of" heading that a set prints by default
    // must not appear.
    set.define("pelm", "origin", FlagValue::string(""));
    ::testing::internal::CaptureStderr();
    print_git_rebuild_usage(set);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              std::string(kGitRebuildUsageLine) + "\n  -pelm string\n    \torigin\n");
}

} // namespace
} // namespace zerva::app
