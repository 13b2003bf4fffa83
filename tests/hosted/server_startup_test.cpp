// Secret files and the git folder of the hosted server's start-up.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "hosted/startup.hpp"
#include "tests/support/process.hpp"

namespace zerva::hosted {
namespace {

using zerva::testing::TempDir;
using zerva::testing::write_file;

// Checks how a secret is read from a file and where git data is kept. read_secret_file runs
// against real files in a temporary folder: it cuts blanks from both ends, and which bytes count
// as blank depends on whether the content is valid UTF-8. Its errors name the flag and the path.
// git_folder works on strings alone: a folder that was named is returned untouched, otherwise one
// is derived from the object store.
TEST(SecretFile, TrimsAndKeepsTheBytes) {
    struct Case {
        std::string name, content, secret;
    };
    std::vector<Case> cases = {
        {"blanks and newline", "  tok-123 \n", "tok-123"},
        {"crlf", "tok\r\n", "tok"},
        {"inner blanks stay", "\ta b\n", "a b"},
        {"unicode spaces", "\xe3\x80\x80\xc2\xa0tok\xe2\x80\xa8\x0b", "tok"},
        // Not UTF-8: only TAB, LF, FF, CR and space go; a vertical tab stays.
        {"bytes", "\x0b\xff\xfe\n", "\x0b\xff\xfe"},
        {"bytes with blanks", " \t\xff tok\xc3\n\f", "\xff tok\xc3"},
        {"a non-breaking space beside bad bytes stays", "\xc2\xa0\xff\n", "\xc2\xa0\xff"},
    };
    TempDir dir;
    // The cases share one path, so each write must replace the content before it.
    for (const auto& c : cases) {
        auto path = (dir / "secret").string();
        write_file(path, c.content);
        auto got = read_secret_file("--token-file", path);
        ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().text();
        EXPECT_EQ(*got, c.secret) << c.name;
    }
}

TEST(SecretFile, RefusalsNameTheFlagAndPathButNotTheSecret) {
    TempDir dir;
    auto empty = (dir / "empty").string();
    // The last three bytes are an ideographic space, so trimming leaves nothing and the file
    // counts as empty although it has bytes.
    write_file(empty, " \n\t\r\n\xe3\x80\x80");
    auto r = read_secret_file("--url-key-file", empty);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), "--url-key-file " + empty + " is empty");

    auto missing = (dir / "missing").string();
    r = read_secret_file("--token-file", missing);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), "--token-file: open " + missing + ": no such file or directory");

    r = read_secret_file("--token-file", dir.path().string());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), "--token-file: open " + dir.path().string() + ": is a directory");

    // Root may read a file whatever its mode, so this refusal can be seen only as another user.
    if (geteuid() != 0) {
        auto locked = (dir / "locked").string();
        write_file(locked, "s3cret");
        chmod(locked.c_str(), 0);
        r = read_secret_file("--token-file", locked);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().text(), "--token-file: open " + locked + ": permission denied");
    }
}

TEST(GitFolder, DefaultsByObjectStore) {
    struct Case {
        std::string objects, git_dir, want;
    };
    std::vector<Case> cases = {
        {"/var/lib/zerva/objects", "", "/var/lib/zerva/objects/git"},
        {"/data/objects/", "", "/data/objects/git"},
        {"rel//objs", "", "rel/objs/git"},
        {"s3://bucket/prefix", "", "/var/lib/zerva/git"},
        {"s3:/bucket", "", "s3:/bucket/git"},
        {"pelm", "", "/var/lib/zerva/git"},
        {"Pelm", "", "Pelm/git"},
        {"s3://bucket", "/srv/git", "/srv/git"},
        {"/objects", "relative/git/", "relative/git/"},
    };
    for (const auto& c : cases) EXPECT_EQ(git_folder(c.objects, c.git_dir), c.want) << c.objects << " " << c.git_dir;
}

} // namespace
} // namespace zerva::hosted
