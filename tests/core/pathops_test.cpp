/*
 * Tests path handling in two halves: string-only functions checked against tables of inputs, and
 * file operations run on real files in a temporary folder. The string tests never touch the disk,
 * so their paths need not exist. The file tests compare error texts as well as outcomes, because
 * the operation name, the path and the message together are what callers see. Some tests depend on
 * process-wide state (umask, current folder, PWD, user id), which they put back or take into
 * account.
 */
#include "core/pathops.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "tests/support/process.hpp"

namespace zerva::core {
namespace {

namespace fs = std::filesystem;

TEST(CleanPath, LexicalRules) {
    struct Case {
        std::string in, want;
    };
    // A ".." removes the step before it: "a//b/./c/.." loses the empty step and the ".", then c,
    // leaving "a/b". With nothing left to remove, a relative path keeps it ("a/../.." gives "..")
    // and a rooted one drops it ("/../a" gives "/a"). An empty result is written as ".".
    const std::vector<Case> cases = {
        {"", "."},          {"/", "/"},           {"//", "/"},           {"a/", "a"},
        {"./", "."},        {".", "."},           {"..", ".."},          {"a//b/./c/..", "a/b"},
        {"/../a", "/a"},    {"../../a/..", "../.."}, {"a/../..", ".."},   {"a/..", "."},
        {"/a/b/../../..", "/"}, {"abc/./def/", "abc/def"}, {"a/b/c/../../d", "a/d"},
        {"../a/../../b", "../../b"}, {"/..a/.b./...", "/..a/.b./..."}, {"///a///b///", "/a/b"},
    };
    for (const auto& c : cases) EXPECT_EQ(clean_path(c.in), c.want) << c.in;
}

// Empty parts are skipped before joining, so an empty first part does not turn "b" into "/b". The
// joined text is then cleaned: "/a/" and "../b" become "/b".
TEST(JoinPath, FromFirstNonEmptyPart) {
    EXPECT_EQ(join_path("", ""), "");
    EXPECT_EQ(join_path("", "b"), "b");
    EXPECT_EQ(join_path("a", ""), "a");
    // A later part that starts with a slash does not restart at the root, unlike the / operator of
    // std::filesystem::path.
    EXPECT_EQ(join_path("a", "/b"), "a/b");
    EXPECT_EQ(join_path("/a/", "../b"), "/b");
    EXPECT_EQ(join_path_parts("", "", ""), "");
    EXPECT_EQ(join_path_parts("a", "", "c"), "a/c");
    EXPECT_EQ(join_path_parts("", "b", "c", "../d"), "b/d");
    // With no non-empty part the result stays empty, whereas clean_path turns an empty string into
    // ".".
    EXPECT_EQ(join_path_list({}), "");
    EXPECT_EQ(join_path_list({"/", "x", "y"}), "/x/y");
}

TEST(DirPath, FolderPart) {
    struct Case {
        std::string in, want;
    };
    // The text is cut at the last slash and the front is cleaned. So "a/b/" gives "a/b", since the
    // name after its last slash is empty, and a name without a slash gives ".".
    const std::vector<Case> cases = {
        {"a/b", "a"}, {"a", "."}, {"/a", "/"}, {"a/b/", "a/b"}, {"", "."}, {"/", "/"}, {"a//b", "a"},
    };
    for (const auto& c : cases) EXPECT_EQ(dir_path(c.in), c.want) << c.in;
}

TEST(PathError, DisplayAndDebug) {
    const PathError open("open", "/no/such", IoError::os(ENOENT));
    EXPECT_EQ(open.text(), "open /no/such: no such file or directory");
    EXPECT_EQ(open.to_general().text(), open.text());
    // The debug form keeps the system message with its capital letter, while text() above has it
    // in lower case.
    EXPECT_EQ(open.debug(),
              R"(PathError { op: "open", path: "/no/such", err: Os { code: 2, message: "No such file or directory" } })");
    // Invalid UTF-8 in the path: one replacement per maximal invalid subpart.
    const PathError bad("lstat", "a\xff\xe2\x82/b", IoError::other("boom"));
    // The byte ff is one invalid piece; e2 82 is the start of a three-byte sequence and counts as
    // one more, hence two replacement characters for three bytes.
    EXPECT_EQ(bad.text(), "lstat a\uFFFD\uFFFD/b: boom");
}

// GoogleTest builds a new fixture object for each test, so each gets its own TempDir object. The
// leading :: selects GoogleTest's namespace; plain testing:: refers to the support helpers.
class FileOps : public ::testing::Test {
protected:
    testing::TempDir dir{"zerva-pathops"};
    // The name must be relative: joining an absolute one would replace the temporary folder.
    std::string p(const std::string& name) const { return (dir.path() / name).string(); }
};

TEST_F(FileOps, WriteFileCreatesTruncatesAndReports) {
    const auto path = p("f.txt");
    ASSERT_TRUE(write_file(path, "hello world", 0640));
    EXPECT_EQ(testing::read_file(path), "hello world");
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The umask can only be read by setting it, so the lambda sets zero and puts the old value
    // back at once. With a umask of 077, for example, the expected mode is 0600.
    EXPECT_EQ(st.st_mode & 0777, 0640u & ~[] { mode_t m = umask(0); umask(m); return m; }());
    // The second text is shorter on purpose: without truncation the file would read "hillo world".
    ASSERT_TRUE(write_file(path, "hi", 0600));
    EXPECT_EQ(testing::read_file(path), "hi"); // truncated

    auto r = write_file(p("missing/f.txt"), "x", 0644);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "open " + p("missing/f.txt") + ": no such file or directory");

    // The explicit length keeps the NUL in the string. Cut at the NUL, the path would name "a", so
    // the last check makes sure that no such file was created.
    auto nul = write_file(p("a") + std::string("\0b", 2), "x", 0644);
    ASSERT_FALSE(nul);
    EXPECT_EQ(nul.error().op, "open");
    EXPECT_EQ(nul.error().err.text(), "file name contained an unexpected NUL byte");
    EXPECT_FALSE(fs::exists(p("a")));

    // A device that refuses every byte: the write error names op "write".
    auto full = write_file("/dev/full", "x", 0644);
    ASSERT_FALSE(full);
    EXPECT_EQ(full.error().text(), "write /dev/full: no space left on device");
}

TEST_F(FileOps, RemoveFile) {
    ASSERT_TRUE(write_file(p("f"), "x", 0644));
    EXPECT_TRUE(remove_file(p("f")));
    EXPECT_FALSE(fs::exists(p("f")));

    fs::create_directory(p("empty"));
    EXPECT_TRUE(remove_file(p("empty")));
    EXPECT_FALSE(fs::exists(p("empty")));

    fs::create_directories(p("full/x"));
    auto r = remove_file(p("full"));
    ASSERT_FALSE(r);
    // On Linux, unlink on a folder reports that it is a directory, so this text has to come from
    // the attempt to remove it as a folder.
    EXPECT_EQ(r.error().text(), "remove " + p("full") + ": directory not empty");

    auto m = remove_file(p("nothing"));
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().op, "remove");
    EXPECT_EQ(m.error().err.display(), "No such file or directory (os error 2)");

    // A link to a folder is unlinked, not followed.
    fs::create_directory(p("target"));
    fs::create_directory_symlink(p("target"), p("link"));
    EXPECT_TRUE(remove_file(p("link")));
    // The target is empty, so a removal that followed the link would succeed too; only this check
    // tells the two apart.
    EXPECT_TRUE(fs::exists(p("target")));
}

TEST_F(FileOps, RenamePath) {
    ASSERT_TRUE(write_file(p("old"), "x", 0644));
    ASSERT_TRUE(write_file(p("new"), "y", 0644));
    EXPECT_TRUE(rename_path(p("old"), p("new")));
    EXPECT_EQ(testing::read_file(p("new")), "x");
    // The first rename replaced the existing "new" and left no "old", so the same call now fails,
    // naming both paths.
    auto r = rename_path(p("old"), p("new"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "rename " + p("old") + " " + p("new") + ": no such file or directory");
}

TEST_F(FileOps, MkdirAll) {
    EXPECT_TRUE(mkdir_all(p("a/b/c"), 0755));
    EXPECT_TRUE(fs::is_directory(p("a/b/c")));
    EXPECT_TRUE(mkdir_all(p("a/b/c"), 0755)); // exists: success
    EXPECT_TRUE(mkdir_all(p("a/b/d/"), 0755));
    EXPECT_TRUE(mkdir_all(p("a//e//"), 0755));
    EXPECT_TRUE(fs::is_directory(p("a/e")));
    EXPECT_TRUE(mkdir_all(p("a/f/."), 0755)); // the last step fails with EEXIST, yet a folder stands
    EXPECT_TRUE(fs::is_directory(p("a/f")));

    ASSERT_TRUE(write_file(p("file"), "x", 0644));
    auto r = mkdir_all(p("file"), 0755);
    ASSERT_FALSE(r);
    // The mkdir system call reports EEXIST for a plain file; callers get ENOTDIR instead, which
    // says what is wrong.
    EXPECT_EQ(r.error().text(), "mkdir " + p("file") + ": not a directory");
    EXPECT_EQ(r.error().err.os_code(), ENOTDIR);
    auto below = mkdir_all(p("file/sub/deeper"), 0755);
    ASSERT_FALSE(below);
    // The error names the file that blocks the way, not the deeper path that was asked for.
    EXPECT_EQ(below.error().text(), "mkdir " + p("file") + ": not a directory");
}

TEST_F(FileOps, GetwdPrefersPwdNamingTheSameFolder) {
    const fs::path real = dir.path() / "real";
    fs::create_directory(real);
    fs::create_directory_symlink(real, dir.path() / "link");
    fs::create_directory(dir.path() / "other");
    // Put back the folder and PWD however the test ends.
    struct Restore {
        // Both members are filled on construction, so this object must exist before the folder
        // changes. Being a local, it is destroyed before the fixture, which moves the process out
        // of the temporary folder first.
        fs::path cwd = fs::current_path();
        // The value is copied because a later setenv may invalidate the pointer from getenv.
        std::optional<std::string> pwd = std::getenv("PWD") ? std::optional<std::string>(std::getenv("PWD")) : std::nullopt;
        ~Restore() {
            fs::current_path(cwd);
            if (pwd) setenv("PWD", pwd->c_str(), 1);
            else unsetenv("PWD");
        }
    } restore;
    fs::current_path(real);
    const std::string canonical = fs::canonical(real).string();

    struct Case {
        std::optional<std::string> pwd;
        std::string want;
    };
    const std::vector<Case> cases = {
        {p("link"), p("link")},   // a link to this folder: kept as given
        {std::nullopt, canonical}, // unset
        {"link", canonical},       // relative
        {p("other"), canonical},   // another folder
        {p("gone"), canonical},    // missing
    };
    for (const auto& c : cases) {
        if (c.pwd) setenv("PWD", c.pwd->c_str(), 1);
        else unsetenv("PWD");
        auto wd = getwd();
        ASSERT_TRUE(wd);
        EXPECT_EQ(*wd, c.want) << c.pwd.value_or("(unset)");
    }
    setenv("PWD", p("link").c_str(), 1);
    // A relative path is joined to the folder as PWD spells it, link included, then cleaned; an
    // absolute one is only cleaned.
    EXPECT_EQ(abs_path("x/../y").value(), p("link") + "/y");
    EXPECT_EQ(abs_path("").value(), p("link"));
    EXPECT_EQ(abs_path("/a//b/").value(), "/a/b");
}

TEST_F(FileOps, IsPrivateFile) {
    // Modes are set after creation because the umask would otherwise clear bits such as those of
    // 0777.
    auto folder = [&](const std::string& name, unsigned mode) {
        fs::create_directory(p(name));
        fs::permissions(p(name), fs::perms(mode));
    };
    folder("closed", 0700);
    folder("open", 0755);
    folder("shared", 0777);  // anyone may put another file in a file's place
    folder("group", 0770);
    folder("sticky", 01777); // like /tmp: only an entry's owner may rename or remove it
    auto make = [&](const std::string& name, unsigned mode) {
        testing::write_file(p(name), "secret");
        fs::permissions(p(name), fs::perms(mode));
        return p(name);
    };
    using enum SecretExposure;
    struct Case {
        std::string path;
        SecretExposure want;
    };
    // Building the table creates the files, so the folders must come first. The folder counts as
    // much as the file: 0600 is "none" in "open" but "changed" in "shared". A closed folder hides
    // a readable file, yet a group-writable one still counts as "changed".
    const std::vector<Case> cases = {
        {make("open/0600", 0600), none},
        {make("closed/0644", 0644), none},
        {make("open/0644", 0644), read},
        {make("open/0640", 0640), read},
        {make("open/0604", 0604), read},
        {make("open/0602", 0602), changed}, // others could write a token of their own into it
        {make("open/0622", 0622), changed},
        {make("closed/0620", 0620), changed},
        {make("shared/0600", 0600), changed},
        {make("group/0600", 0600), changed},
        {make("sticky/0600", 0600), none},
        {make("sticky/0644", 0644), read},
    };
    for (const auto& c : cases) {
        auto r = secret_file_exposure(c.path);
        ASSERT_TRUE(r) << c.path;
        EXPECT_EQ(*r, c.want) << c.path;
        EXPECT_EQ(is_private_file(c.path).value(), c.want == none) << c.path;
    }
    fs::create_symlink(p("open/0600"), p("open/link"));
    // The link itself is judged, so even one that leads to a private file is not private.
    EXPECT_EQ(is_private_file(p("open/link")).value(), false);
    EXPECT_EQ(is_private_file(p("open")).value(), false);
    // A folder reached through a link is judged by the folder itself.
    fs::create_directory_symlink(p("shared"), p("to-shared"));
    EXPECT_EQ(secret_file_exposure(p("to-shared/0600")).value(), changed);
    if (::getuid() == 0) {
        // Owned by someone else: the file, or the folder that holds it.
        ASSERT_EQ(::chown(p("open/0600").c_str(), 12345, -1), 0);
        EXPECT_EQ(is_private_file(p("open/0600")).value(), false);
        ASSERT_EQ(::chown(p("closed").c_str(), 12345, -1), 0);
        // This file was "none" before; the folder's new owner could now replace it.
        EXPECT_EQ(secret_file_exposure(p("closed/0644")).value(), changed);
    }
    auto missing = is_private_file(p("nothing"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text(), "lstat " + p("nothing") + ": no such file or directory");
}

} // namespace
} // namespace zerva::core
