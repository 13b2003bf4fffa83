// The cat-file reader against repositories git made, and against a stand-in git that
// answers what a test tells it.

#include "gitbridge/catfile.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <map>
#include <optional>

#include "gitbridge/gitobj.hpp"
#include "gitbridge/lib.hpp"
#include "tests/gitbridge/git_repo.hpp"
#include "tests/support/async.hpp"

namespace zerva::gitbridge {
namespace {

using zerva::testing::GitRepo;
using Kind = ObjectReadError::Kind;

// The program ignores SIGPIPE (a write to a git that has gone is an error, not the end);
// so does this test.
const bool sigpipe_ignored = (::signal(SIGPIPE, SIG_IGN), true);

// value() throws when resolving yields no git, so a machine without git fails these tests instead
// of skipping them.
std::string real_git() { return resolve_git("").value(); }

// Runs body against one freshly spawned child and closes it afterwards. body is a coroutine of its
// own, so a co_return inside it ends only the body and close is still reached.
template <class F>
void with_reader(const std::string& git, const std::string& dir, F body, std::vector<std::string> env = {}) {
    // The lambda's captures live in the closure object, not in the coroutine frame. The temporary
    // closure lasts to the end of this full expression, so the task must be driven to its end by
    // run here and not kept for later.
    zerva::testing::run([&]() -> core::Task<void> {
        auto reader = co_await CatFile::spawn(git, dir, env);
        // The ASSERT macros expand to a plain return, which a coroutine may not contain. Inside
        // coroutines the tests therefore use EXPECT and then co_return by hand where going on
        // would read a value that is not there.
        EXPECT_TRUE(reader) << (reader ? "" : reader.error().text());
        if (!reader) co_return;
        co_await body(*reader);
        co_await CatFile::close(std::move(*reader));
    }());
}

TEST(CatFile, ReadsLooseAndPackedObjects) {
    GitRepo repo;
    const std::string blob = repo.blob("hello\n");
    const std::string empty = repo.blob("");
    // Every object read below is reachable from the commit, so that gc packs it rather
    // than pruning it as garbage.
    const std::string tree =
        repo.git({"mktree"}, "100644 blob " + empty + "\tempty\n100644 blob " + blob + "\thello\n");
    // Both passes ask for the same ids: first as the loose files just written, then from the pack
    // that gc makes of them.
    for (bool packed : {false, true}) {
        if (packed) {
            // The inner call writes a commit of the tree and the outer one puts a branch on it,
            // which makes the tree and both blobs reachable. commit-tree needs an author and a
            // committer, so the environment supplies them.
            repo.git({"update-ref", "refs/heads/main", repo.git({"commit-tree", tree, "-m", "m"}, "", true,
                                                                  {{"GIT_AUTHOR_NAME", "a"}, {"GIT_AUTHOR_EMAIL", "a"},
                                                                   {"GIT_COMMITTER_NAME", "a"}, {"GIT_COMMITTER_EMAIL", "a"}})});
            repo.git({"gc", "--quiet", "--prune=now"});
            for (const std::string& id : {blob, empty, tree}) {
                // A loose object lies in a folder named by the first two hex digits of its id,
                // under the other 38. Were the file still there, the second pass could be answered
                // without the pack.
                ASSERT_FALSE(std::filesystem::exists(repo.path() / "objects" / id.substr(0, 2) / id.substr(2))) << id;
                ASSERT_EQ(repo.run({"cat-file", "-e", id}).status, 0) << id << " did not survive gc";
            }
        }
        with_reader(real_git(), repo.path().string(), [&](CatFile& r) -> core::Task<void> {
            auto info = co_await r.request("info", blob);
            EXPECT_EQ(info->kind, "blob");
            EXPECT_EQ(info->size, 6u);
            auto object = co_await r.read_object(blob, 1 << 20);
            EXPECT_EQ(object->kind, "blob");
            EXPECT_EQ(object->body, "hello\n");
            // The limit is inclusive: an object of 0 bytes passes a limit of 0, just as the 6-byte
            // blob passes a limit of 6 further down.
            auto got1 = co_await r.read_object(empty, 0);
            EXPECT_TRUE(got1) << got1.error().display();
            if (got1) {
                EXPECT_EQ(got1->body, "");
            }
            auto t = co_await r.read_object(tree, 1 << 20);
            EXPECT_EQ(t->kind, "tree");
            // A tree's body is binary, with raw ids and NUL bytes in it. Hashing it back to the
            // tree's id shows that no byte was lost or changed.
            EXPECT_EQ(object_id("tree", t->body), tree);
            // A missing object and a bad id leave the reader usable.
            auto missing = co_await r.read_object(std::string(40, '0'), 100);
            EXPECT_EQ(missing.error().kind, Kind::Missing);
            EXPECT_EQ(missing.error().display(), "object missing");
            // One digit short, one digit long, and the right length in upper case: an id has to be
            // exactly 40 characters, and capital letters are refused.
            for (const std::string& bad : {std::string(39, 'a'), std::string(41, 'a'), std::string(40, 'A')}) {
                auto refused = co_await r.request("info", bad);
                EXPECT_EQ(refused.error().display(), "git cat-file: \"" + bad + "\" is not an object id");
            }
            EXPECT_FALSE(r.unusable());
            auto got2 = co_await r.read_object(blob, 6);
            EXPECT_EQ(got2->body, "hello\n");
        });
    }
}

TEST(CatFile, ManyRequestsOnOneChild) {
    GitRepo repo;
    std::vector<std::string> ids;
    // The number at the end keeps every body different, so each index has an id of its own. Sizes
    // run from 1 byte at i = 0 to 11066 at i = 299 (299 * 37 + 3).
    for (int i = 0; i < 300; ++i) ids.push_back(repo.blob(std::string(static_cast<size_t>(i) * 37, 'x') + std::to_string(i)));
    with_reader(real_git(), repo.path().string(), [&](CatFile& r) -> core::Task<void> {
        const int pid = r.pid();
        for (int round = 0; round < 3; ++round)
            for (size_t i = 0; i < ids.size(); ++i) {
                // Each object is asked for twice per round, once with its body and once as info,
                // so a body not read to its end would spoil the very next answer.
                auto object = co_await r.read_object(ids[i], 1 << 20);
                EXPECT_EQ(object->body, std::string(i * 37, 'x') + std::to_string(i));
                EXPECT_TRUE(co_await r.request("info", ids[i]));
            }
        EXPECT_EQ(r.pid(), pid);
    });
}

// Many objects asked for at once, more than one write of requests holds: answered in
// order, a missing one and one over the limit (read past, 70 KiB of it) as none, and the
// reader in step for what follows.
TEST(CatFile, ReadsManyObjectsTogether) {
    GitRepo repo;
    // 70000 bytes is over the 65536 allowed per object in the joint read, but under the 1 << 20
    // used to read it alone afterwards.
    const std::string big = repo.blob(std::string(70000, 'b'));
    std::vector<std::string> ids, want;
    for (int i = 0; i < 400; ++i) {
        if (i == 10) {
            ids.push_back(std::string(40, '0'));
            want.push_back("(none)");
        } else if (i == 200) {
            ids.push_back(big);
            want.push_back("(none)");
        } else {
            // Bodies run from 1 byte to just over 30000, all below the per-object limit, and the
            // index at the end keeps them distinct. At i = 9, for example, 9 % 7 = 2 gives 10000
            // x's and "9".
            const std::string body = std::string(static_cast<size_t>(i % 7) * 5000, 'x') + std::to_string(i);
            ids.push_back(repo.blob(body));
            want.push_back(body);
        }
    }
    with_reader(real_git(), repo.path().string(), [&](CatFile& r) -> core::Task<void> {
        // The second argument bounds one object and the third the sum of the bodies. The bodies
        // here come to about 6 MB, far below 1 << 30, so only the per-object limit can drop one.
        auto got = co_await r.read_objects(ids, 65536, uint64_t{1} << 30);
        EXPECT_TRUE(got) << (got ? "" : got.error().display());
        if (!got) co_return;
        EXPECT_EQ(got->size(), ids.size());
        // Bounded by both lists because the size check above records a mismatch without stopping
        // the body.
        for (size_t i = 0; i < got->size() && i < want.size(); ++i)
            EXPECT_EQ((*got)[i] ? (*got)[i]->body : std::string("(none)"), want[i]) << i;
        EXPECT_FALSE(r.unusable());
        // The object left out before can be read alone under a higher limit, which shows that its
        // bytes were passed over and the next answer starts where it should.
        auto after = co_await r.read_object(big, 1 << 20);
        EXPECT_EQ(after ? after->body.size() : 0u, 70000u);
        // A malformed id fails the whole call, even behind a good one, unlike a well-formed id
        // that git lacks, which gives an empty entry in its place.
        const std::vector<std::string> with_bad{ids[0], std::string("nope")};
        auto bad = co_await r.read_objects(with_bad, 100, 100);
        EXPECT_EQ(bad ? "" : bad.error().display(), "git cat-file: \"nope\" is not an object id");
        // Bodies past the total are read past too.
        const std::vector<std::string> three{ids[7], ids[1], ids[2]};
        // The bodies have 1, 5001 and 10001 bytes. The first two make 5002 of the 10000 allowed;
        // the third would bring the sum to 15003, so it comes back as none.
        auto some = co_await r.read_objects(three, 65536, 10000);
        EXPECT_TRUE(some && (*some)[0] && (*some)[1] && !(*some)[2]);
        EXPECT_FALSE(r.unusable());
    });
}

// A linear history read ahead by first parents: each with the id git gives it, a long
// message read past as none, the list ending at the root, and the reader in step after.
TEST(CatFile, ReadsFirstParentsTogether) {
    GitRepo repo;
    const std::map<std::string, std::optional<std::string>> who{
        {"GIT_AUTHOR_NAME", "a"}, {"GIT_AUTHOR_EMAIL", "a"}, {"GIT_COMMITTER_NAME", "a"}, {"GIT_COMMITTER_EMAIL", "a"}};
    // One tree without entries serves every commit, since only messages and parents need to
    // differ.
    const std::string tree = repo.git({"mktree"}, "");
    std::vector<std::string> chain; // oldest first
    for (int i = 0; i < 5; ++i) {
        // The commit in the middle gets a 5000-byte message, which puts it over the 1000 bytes
        // allowed per object below; the others stay well under.
        std::vector<std::string> args{"commit-tree", tree, "-m", i == 2 ? std::string(5000, 'm') : "c" + std::to_string(i)};
        // The first commit gets no parent and is the root. Each later one names its predecessor as
        // its only parent.
        if (!chain.empty()) args.insert(args.end(), {"-p", chain.back()});
        chain.push_back(repo.git(args, "", true, who));
    }
    with_reader(real_git(), repo.path().string(), [&](CatFile& r) -> core::Task<void> {
        // Eight are asked for but the history has five, so the list must end at the root by
        // itself.
        auto got = co_await r.read_first_parents(chain[4], 8, 1000, uint64_t{1} << 20);
        EXPECT_TRUE(got) << (got ? "" : got.error().display());
        if (!got) co_return;
        EXPECT_EQ(got->size(), 5u);
        for (size_t k = 0; k < got->size() && k < 5; ++k) {
            // The answer starts at the commit asked for and goes back in time, while chain is
            // oldest first, hence 4 - k. The oversized commit keeps its place and id at k = 2, so
            // its parent is still followed although its body is left out.
            EXPECT_EQ((*got)[k].first, chain[4 - k]) << k;
            EXPECT_EQ((*got)[k].second.has_value(), k != 2) << k;
            if ((*got)[k].second) {
                EXPECT_EQ((*got)[k].second->kind, "commit");
                EXPECT_EQ(object_id("commit", (*got)[k].second->body), chain[4 - k]);
            }
        }
        // Bodies past the total are read past too.
        auto two = co_await r.read_first_parents(chain[1], 2, 1000, 100);
        // Even the root's body is longer than 100 bytes: the tree line takes 46, and the author
        // and committer lines over 50 more. Both entries therefore keep their ids but have no
        // body.
        EXPECT_TRUE(two && two->size() == 2 && !(*two)[0].second && !(*two)[1].second);
        // A start that git lacks gives an empty list and not an error, and the reader can still be
        // used.
        auto missing = co_await r.read_first_parents(std::string(40, '0'), 3, 1000, 1000);
        EXPECT_TRUE(missing && missing->empty());
        EXPECT_FALSE(r.unusable());
        auto after = co_await r.read_object(chain[0], 1000);
        EXPECT_EQ(after ? object_id("commit", after->body) : "", chain[0]);
    });
}

TEST(CatFile, SizeLimit) {
    GitRepo repo;
    const std::string blob = repo.blob("12345");
    with_reader(real_git(), repo.path().string(), [&](CatFile& r) -> core::Task<void> {
        auto got3 = co_await r.read_object(blob, 5);
        EXPECT_EQ(got3->body, "12345");
        // One byte over the limit. Unlike the joint reads, which pass over such a body, a single
        // read gives up the reader, so this has to come after the read that succeeds.
        auto big = co_await r.read_object(blob, 4);
        EXPECT_EQ(big.error().kind, Kind::TooBig);
        EXPECT_EQ(big.error().display(), "object of 5 bytes is over the limit");
        EXPECT_EQ(big.error().debug(), "TooBig(5)");
        EXPECT_TRUE(r.unusable());
        // Even a request for the header alone is refused from here on.
        auto got4 = co_await r.request("info", blob);
        EXPECT_EQ(got4.error().display(), "git cat-file: no longer usable");
    });
}

TEST(CatFile, NotAGitFolder) {
    zerva::testing::TempDir dir;
    // git starts in any folder, so spawn succeeds and with_reader gets this far; the failure only
    // shows when the first answer is awaited.
    with_reader(real_git(), dir.path().string(), [&](CatFile& r) -> core::Task<void> {
        auto failed = co_await r.request("info", std::string(40, 'a'));
        EXPECT_FALSE(failed);
        if (failed) co_return;
        // Only the prefix is compared, because what follows depends on git's own wording.
        EXPECT_TRUE(failed.error().display().starts_with("git cat-file: ")) << failed.error().display();
        EXPECT_TRUE(r.unusable());
        auto got5 = co_await r.request("info", std::string(40, 'a'));
        EXPECT_EQ(got5.error().display(), "git cat-file: no longer usable");
    });
}

TEST(CatFile, KilledOnDrop) {
    GitRepo repo;
    int pid = 0;
    zerva::testing::run([&]() -> core::Task<void> {
        // There is no close here: the reader is destroyed with the coroutine, and that alone has
        // to end the child.
        auto reader = co_await CatFile::spawn(real_git(), repo.path().string());
        pid = reader->pid();
        EXPECT_EQ(::kill(pid, 0), 0);
    }());
    // A pid still at 0 would make the next kill address the test's own process group and succeed.
    ASSERT_GT(pid, 0);
    // Signal 0 delivers nothing and only asks whether the process exists. A killed child that
    // nobody has waited for would still be found, so ESRCH means it was reaped as well.
    EXPECT_EQ(::kill(pid, 0), -1);
    EXPECT_EQ(errno, ESRCH);

    auto none = zerva::testing::run(CatFile::spawn("/nonexistent/git", repo.path().string()));
    EXPECT_EQ(none.error().text(), "git cat-file: no such file or directory");
    std::optional<CatFile> slot;
    EXPECT_FALSE(zerva::testing::run(ensure_cat_file(slot, "/nonexistent/git", repo.path().string())));
    EXPECT_FALSE(slot);
}

// A stand-in git that answers the first request with $ANSWER (printf escapes), then
// either ends ($END) or reads its input to the end.
std::filesystem::path fake_git(const zerva::testing::TempDir& dir) {
    const auto path = dir / "git";
    // NOISE is a count of bytes written to standard error before the request is read. ANSWER is
    // used as printf's format, which is why its escapes are expanded. Without END the final cat
    // keeps the child alive but silent.
    zerva::testing::write_file(path, "#!/bin/sh\n"
                              "[ -n \"$NOISE\" ] && head -c \"$NOISE\" /dev/zero | tr '\\0' e >&2 && sleep 0.3\n"
                              "read line\n"
                              "printf \"$ANSWER\"\n"
                              "[ -n \"$END\" ] && exit 0\n"
                              "exec cat >/dev/null\n");
    ::chmod(path.c_str(), 0755);
    return path;
}

TEST(CatFile, Answers) {
    zerva::testing::TempDir dir;
    const std::string git = fake_git(dir).string();
    const std::string a(40, 'a'), b(40, 'b');
    struct Case {
        std::string answer;
        std::string want; // "kind:body", or the error's display
        // Set where the answer stops short, such as 10 bytes announced and 2 sent: the child's
        // exit turns the wait for the rest into an end of input.
        bool end = false;
    };
    // Every case asks for the id of a's with a limit of 100. Fields may be split by tabs or
    // several spaces, and signs and leading zeros are read as numbers. A "missing" answer counts
    // whatever id it names, while an object under another id is refused. The largest size that
    // parses is 2^63 - 1, which is then over the limit; one more is an unexpected answer. The two
    // sizes meant to wrap are 2^64 + 4 and 2^65 + 5, matching the 4 and 5 bytes sent after them.
    const std::vector<Case> cases = {
        {a + " blob 5\\nhello\\n", "blob:hello"},
        {a + " blob +5\\nhello\\n", "blob:hello"},
        {a + " blob 005\\nhello\\n", "blob:hello"},
        {a + " blob -0\\n\\n", "blob:"},
        {a + " weird 1\\nx\\n", "weird:x"},
        {a + "\\t blob  2 \\nhi\\n", "blob:hi"},
        {b + " missing\\n", "object missing"},
        {b + " blob 5\\nhello\\n", "git cat-file: unexpected answer \"" + b + " blob 5\""},
        {a + " blob -5\\n", "git cat-file: unexpected answer \"" + a + " blob -5\""},
        {a + " blob 5x\\n", "git cat-file: unexpected answer \"" + a + " blob 5x\""},
        {a + " blob 9223372036854775808\\n", "git cat-file: unexpected answer \"" + a + " blob 9223372036854775808\""},
        // Sizes that wrap around an unsigned 64-bit multiplication into a small one.
        {a + " blob 18446744073709551620\\nhell\\n", "git cat-file: unexpected answer \"" + a + " blob 18446744073709551620\""},
        {a + " blob 36893488147419103237\\nhello\\n", "git cat-file: unexpected answer \"" + a + " blob 36893488147419103237\""},
        {a + " blob 9223372036854775807\\n", "object of 9223372036854775807 bytes is over the limit"},
        {a + " blob 1 x\\n", "git cat-file: unexpected answer \"" + a + " blob 1 x\""},
        {a + " gone\\n", "git cat-file: unexpected answer \"" + a + " gone\""},
        {a + " blob 10\\nhi", "git cat-file: unexpected EOF", true},
        {a + " blob", "git cat-file: EOF: ", true},
        {"", "git cat-file: EOF: ", true},
    };
    for (const Case& c : cases) {
        std::vector<std::string> env = {"ANSWER=" + c.answer};
        if (c.end) env.push_back("END=1");
        with_reader(git, dir.path().string(), [&](CatFile& r) -> core::Task<void> {
            auto object = co_await r.read_object(a, 100);
            const std::string got = object ? object->kind + ":" + object->body : object.error().display();
            EXPECT_EQ(got, c.want) << c.answer;
            // A missing object has no body to read, so the reader stays in step. Every other
            // failure in the table leaves it unusable.
            const bool usable = object || object.error().kind == Kind::Missing;
            EXPECT_EQ(r.unusable(), !usable) << c.answer;
        }, env);
    }
}

TEST(CatFile, LargeStandardErrorIsBounded) {
    zerva::testing::TempDir dir;
    const std::string git = fake_git(dir).string();
    with_reader(git, dir.path().string(), [&](CatFile& r) -> core::Task<void> {
        auto failed = co_await r.request("info", std::string(40, 'a'));
        const std::string text = failed.error().display();
        EXPECT_TRUE(text.starts_with("git cat-file: EOF: eee")) << text.substr(0, 100);
        // Of the 200000 bytes written, 65536 end up in the message after the prefix.
        EXPECT_EQ(text.size(), std::string("git cat-file: EOF: ").size() + 65536);
    }, {"NOISE=200000", "END=1", "ANSWER="});
}

TEST(CatFile, ErrorTravelsInRepoError) {
    // The conversion keeps the typed error inside the general one: its text is the same, and
    // carried finds the kind again or gives null when the error holds none.
    const core::RepoError e = ObjectReadError::too_big(7).to_repo_error();
    EXPECT_EQ(e.text(), "object of 7 bytes is over the limit");
    ASSERT_NE(e.carried<ObjectReadError>(), nullptr);
    EXPECT_EQ(e.carried<ObjectReadError>()->kind, Kind::TooBig);
    EXPECT_EQ(core::RepoError::internal("x").carried<ObjectReadError>(), nullptr);
    EXPECT_EQ(ObjectReadError::failed("a \"b\"").debug(), "Failed(\"a \\\"b\\\"\")");
    EXPECT_EQ(ObjectReadError::missing().debug(), "Missing");
}

} // namespace
} // namespace zerva::gitbridge
