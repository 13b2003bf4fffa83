// Flattening commits and trees that git made, through the cat-file reader.

#include "gitbridge/trees.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include "gitbridge/lib.hpp"
#include "gitbridge/refusal.hpp"
#include "tests/gitbridge/git_repo.hpp"
#include "tests/support/async.hpp"

namespace zerva::gitbridge {
namespace {

using testing::GitRepo;

// Runs during static initialization, before any test: a write to a git process that has already
// exited then fails with an error instead of killing the whole test binary.
const bool sigpipe_ignored = (::signal(SIGPIPE, SIG_IGN), true);

// commit-tree needs an author and a committer; setting them here keeps the tests independent of
// the machine's git configuration.
const std::map<std::string, std::optional<std::string>> kIdent = {
    {"GIT_AUTHOR_NAME", "a"}, {"GIT_AUTHOR_EMAIL", "a"}, {"GIT_COMMITTER_NAME", "a"}, {"GIT_COMMITTER_EMAIL", "a"}};

// A tree made by git from "mode id\tpath" index lines.
std::string git_tree(const GitRepo& repo, const std::string& index_info) {
    // The entries go through an index file of their own, removed at the end. Were it left behind,
    // --add would put the next call's entries on top of the old ones, and the second round of
    // FileLimit would hold the first round's files too.
    const std::string index = (repo.path() / "index").string();
    repo.git({"update-index", "--add", "-z", "--index-info"}, index_info, true, {{"GIT_INDEX_FILE", index}});
    // --missing-ok skips the check that the objects named by the index exist.
    std::string tree = repo.git({"write-tree", "--missing-ok"}, "", true, {{"GIT_INDEX_FILE", index}});
    std::filesystem::remove(index);
    return tree;
}

// An object stored as given, however malformed.
std::string literal(const GitRepo& repo, const std::string& kind, const std::string& body) {
    // --literally turns off the format checks by which hash-object would refuse the broken trees
    // and commits that OddTrees needs.
    return repo.git({"hash-object", "-t", kind, "-w", "--stdin", "--literally"}, body);
}

// Tree objects hold ids as raw bytes, not hex: each pair of digits becomes one byte, so "12ab"
// gives 0x12 0xab and a 40-digit id gives 20 bytes.
std::string raw_id(const std::string& hex) {
    std::string raw;
    for (size_t i = 0; i < hex.size(); i += 2) raw.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return raw;
}

// Runs body, a coroutine, to its end on a fresh reader and then closes it. Bodies use EXPECT and
// co_return, because ASSERT's plain return does not compile in a coroutine.
template <class F>
void with_reader(const GitRepo& repo, F body) {
    testing::run([&]() -> core::Task<void> {
        auto reader = co_await CatFile::spawn(resolve_git("").value(), repo.path().string());
        co_await body(*reader);
        co_await CatFile::close(std::move(*reader));
    }());
}

std::string listing(const std::vector<GitTreeEntry>& files) {
    std::string out;
    for (const GitTreeEntry& e : files) out += e.mode + " " + e.id + "\t" + e.name + '\n';
    return out;
}

TEST(Trees, CommitEqualsLsTree) {
    GitRepo repo;
    const std::string a = repo.blob("a"), b = repo.blob("b"), link = repo.blob("target");
    // No object in the repo has this id, so flattening must list the module entry without reading
    // what it names.
    const std::string sub = "1234567890123456789012345678901234567890";
    std::string info;
    for (const std::string& line :
         {"100644 " + a + "\ta.txt", "100644 " + b + "\ta/x", "100755 " + b + "\ta/deep/er/run", "100644 " + a + "\ta0",
          "120000 " + link + "\tlink", "160000 " + sub + "\tmodule", "100644 " + a + "\tsame1/f",
          "100644 " + a + "\tsame2/f", "100644 " + a + "\tn\xc3\xa4me/\xff"})
        info += line + '\0';
    const std::string tree = git_tree(repo, info);
    const std::string commit = repo.git({"commit-tree", tree, "-m", "m"}, "", true, kIdent);
    std::string want;
    {
        std::string z = repo.git({"ls-tree", "-r", "-z", commit});
        // Guarantees that the last record ends in a NUL, which the loop needs to find it; an empty
        // record that this may add is skipped.
        z.push_back('\0');
        for (size_t start = 0, end; (end = z.find('\0', start)) != std::string::npos; start = end + 1) {
            std::string line = z.substr(start, end - start);
            if (line.empty()) continue;
            // "mode type id\tpath" -> "mode id\tpath"
            const size_t s1 = line.find(' '), s2 = line.find(' ', s1 + 1);
            // For "100644 blob id\tpath", s1 is 6 and s2 is 11, so "blob " is cut out.
            want += line.substr(0, s1) + " " + line.substr(s2 + 1) + '\n';
        }
    }
    const std::string same = repo.git({"rev-parse", commit + ":same1"});
    EXPECT_EQ(same, repo.git({"rev-parse", commit + ":same2"}));
    const std::string folder_a = repo.git({"rev-parse", commit + ":a"});
    // Paths are relative to the tree being flattened, so the leading "a/" is gone here.
    const std::string want_a = "100755 " + b + "\tdeep/er/run\n100644 " + b + "\tx\n";
    with_reader(repo, [&](CatFile& r) -> core::Task<void> {
        TreeMemo memo;
        auto files = co_await load_commit(r, commit, memo);
        EXPECT_TRUE(files) << (files ? "" : files.error().text());
        if (!files) co_return;
        EXPECT_EQ(listing(**files), want);
        // The two folders of equal content are one tree, read once.
        EXPECT_TRUE(memo.contains(same));
        EXPECT_TRUE(memo.contains(tree));

        // Everything now comes from the memo: even an unusable reader serves it.
        auto refused = co_await r.read_object(a, 0);
        // This failed read is deliberate: it leaves the reader unusable, so the flatten that
        // follows can succeed only from the memo.
        EXPECT_FALSE(refused);
        EXPECT_TRUE(r.unusable());
        auto again = co_await flatten_tree(folder_a, r, memo);
        EXPECT_TRUE(again);
        if (again) {
            EXPECT_EQ(listing(**again), want_a);
        }
    });
}

TEST(Trees, OddTrees) {
    GitRepo repo;
    const std::string blob = repo.blob("x");
    const std::string empty_tree = repo.git({"mktree"}, "");
    // A folder mode with a leading zero is no folder here: it stays as an entry.
    const std::string six = literal(repo, "tree", std::string("040000 odd\0", 11) + raw_id(empty_tree));
    const std::string blob_as_tree = literal(repo, "tree", std::string("40000 d\0", 8) + raw_id(blob));
    // The entry ends after its name, with neither the NUL nor an id.
    const std::string bad_tree = literal(repo, "tree", "100644 x");
    const std::string commit_of_blob = literal(repo, "commit", "tree " + blob + "\nauthor A <a> 1 +0000\n\nm\n");
    // The author line is missing, and the tree line names a blob: the error expected below shows
    // that the commit's form is judged before its tree is read.
    const std::string bad_commit = literal(repo, "commit", "tree " + blob + "\n\nm\n");
    with_reader(repo, [&](CatFile& r) -> core::Task<void> {
        TreeMemo memo;
        EXPECT_TRUE((*co_await flatten_tree(empty_tree, r, memo))->empty());
        auto odd = co_await flatten_tree(six, r, memo);
        EXPECT_EQ(listing(**odd), "040000 " + empty_tree + "\todd\n");
        auto got1 = co_await flatten_tree(blob_as_tree, r, memo);
        // The error names the entry's object, not the outer tree that was asked for.
        EXPECT_EQ(got1.error().text(), blob + " is a blob, not a tree");
        auto got2 = co_await flatten_tree(bad_tree, r, memo);
        EXPECT_EQ(got2.error().text(), "malformed tree object");
        auto got3 = co_await load_commit(r, commit_of_blob, memo);
        EXPECT_EQ(got3.error().text(), blob + " is a blob, not a tree");
        auto got4 = co_await load_commit(r, blob, memo);
        EXPECT_EQ(got4.error().text(), blob + " is a blob, not a commit");
        auto got5 = co_await load_commit(r, bad_commit, memo);
        EXPECT_EQ(got5.error().text(), "malformed commit object");
        auto missing = co_await load_commit(r, std::string(40, '0'), memo);
        const ObjectReadError* carried = missing.error().carried<ObjectReadError>();
        EXPECT_TRUE(carried && carried->kind == ObjectReadError::Kind::Missing);
        // Unlike the refused read in the test above, none of these errors costs the reader: one
        // reader serves every case in turn.
        EXPECT_FALSE(r.unusable());
    });
}

TEST(Trees, FileLimit) {
    GitRepo repo;
    const std::string blob = repo.blob("");
    // The last count allowed and the first one refused, 5000 and 5001. All the paths share one
    // blob in one folder, so it is paths that count towards the limit, not distinct objects.
    for (size_t count : {kCommitFileLimit, kCommitFileLimit + 1}) {
        std::string info;
        for (size_t i = 0; i < count; ++i) info += "100644 " + blob + "\td/f" + std::to_string(i) + '\0';
        const std::string tree = git_tree(repo, info);
        with_reader(repo, [&](CatFile& r) -> core::Task<void> {
            TreeMemo memo;
            auto files = co_await flatten_tree(tree, r, memo);
            if (count == kCommitFileLimit) {
                EXPECT_TRUE(files);
                if (files) {
            EXPECT_EQ((*files)->size(), count);
        }
            } else {
                EXPECT_FALSE(files);
                if (files) co_return;
                EXPECT_EQ(files.error().text(), "a commit holds at most 5000 files");
                // The error carries a typed Refusal beside its text, so a caller can tell a
                // refused commit from a failed read.
                const Refusal* refusal = files.error().carried<Refusal>();
                EXPECT_TRUE(refusal);
                if (refusal) {
            EXPECT_EQ(refusal->debug(), "Refusal(\"a commit holds at most 5000 files\")");
        }
                EXPECT_FALSE(r.unusable());
            }
        });
    }
}

} // namespace
} // namespace zerva::gitbridge
