// The bridge's object ids and bodies against the real git's.

#include "gitbridge/gitobj.hpp"

#include <gtest/gtest.h>

#include "tests/gitbridge/git_repo.hpp"

namespace zerva::gitbridge {
namespace {

using zerva::testing::GitRepo;

// Builds git objects with the bridge's code and holds them against the real git's, then feeds the
// parsers good and broken input. An object id is a hash over the object's type, length and bytes,
// so equal ids stand for equal encodings and the bodies need no comparing byte by byte. Where git
// can't be made to write the same thing, the expected bytes are spelled out. The tree and commit
// encoders are also read back through the parsers, which ties the two halves together.
TEST(GitObjects, BlobIdsEqualGits) {
    GitRepo repo;
    for (const std::string& content : std::vector<std::string>{std::string(), std::string("hello\n"), std::string("no newline"),
                                      std::string("nul\0inside", 10), std::string(100000, 'x')})
        EXPECT_EQ(object_id("blob", content), repo.git({"hash-object", "--stdin"}, content)) << content.size();
}

// git's own tree for a file list: the blobs are stored, the index filled, write-tree.
std::string git_tree(const GitRepo& repo, const std::vector<GitFile>& files) {
    // One record per file in the form "mode id TAB path NUL". The NUL is added as a char, since a
    // "\0" literal would append nothing and run the records together.
    std::string index_input;
    for (const GitFile& f : files)
        index_input += std::string(f.executable ? "100755" : "100644") + " " + f.id + "\t" + f.path + '\0';
    const std::string index = (repo.path() / "index").string();
    // With -z git takes paths as raw bytes, so the non-ASCII names need no quoting. Both runs name
    // the same index file, and write-tree thus sees what update-index put there.
    repo.git({"update-index", "--add", "-z", "--index-info"}, index_input, true, {{"GIT_INDEX_FILE", index}});
    std::string root = repo.git({"write-tree"}, "", true, {{"GIT_INDEX_FILE", index}});
    // update-index adds to an index it finds. Left in place, this one would carry a case's files
    // into the next case's tree, as the cases share a repository.
    std::filesystem::remove(index);
    return root;
}

// mktree's id for the entries of one of our tree bodies: git sorts and encodes them itself.
std::string mktree_id(const GitRepo& repo, const std::vector<GitTreeEntry>& entries) {
    std::string input;
    // Tree bodies hold a folder's mode as "40000", while the line for mktree uses the six-digit
    // listing form and also names the object's type.
    for (const GitTreeEntry& e : entries)
        input += (e.mode == kTreeMode ? "040000 tree " : e.mode + " blob ") + e.id + "\t" + e.name + '\0';
    // --missing lets mktree name objects the repository doesn't hold, so a wrong subtree id shows
    // up as a different result and not as a failed git run.
    return repo.git({"mktree", "-z", "--missing"}, input);
}

TEST(GitObjects, TreesEqualGits) {
    struct Case {
        std::string name;
        std::vector<std::pair<std::string, bool>> files; // path, executable
    };
    // The lists are out of git's order on purpose. Git compares a folder's name as if it ended in
    // "/", and "." (0x2e) < "/" (0x2f) < "0" (0x30), which gives a.txt, a, a0.
    const std::vector<Case> cases = {
        {"folder between a.txt and a0", {{"a0", false}, {"a/x", false}, {"a.txt", false}}},
        {"executable files", {{"run.sh", true}, {"bin/tool", true}, {"bin/readme", false}}},
        {"nested folders", {{"x/y/z", false}, {"x/w", false}, {"top", false}}},
        {"non-ASCII names", {{"\xc3\xa4pfel/\xc3\xbc.txt", false}, {"\xe6\x97\xa5\xe6\x9c\xac", false}, {"z", false}}},
        {"prefix names", {{"ab", false}, {"ab/c", false}, {"a", false}, {"a-b/c", false}, {"a.b", false}}},
    };
    GitRepo repo;
    const std::string empty_blob = repo.blob("");
    for (const Case& c : cases) {
        std::vector<GitFile> files;
        // Each path but "a" has its own content and so its own blob id; entries that got swapped
        // would then change the tree's id.
        for (const auto& [path, executable] : c.files)
            files.push_back({path, path == "a" ? empty_blob : repo.blob(path + "\n"), executable});
        // "a" and "ab/c" cannot both be files and folders: drop the file when a folder wins.
        if (c.name == "prefix names") std::erase_if(files, [](const GitFile& f) { return f.path == "ab"; });
        const BuiltTree built = build_tree(files);
        EXPECT_EQ(built.root, git_tree(repo, files)) << c.name;
        // Stops here on an empty list, as back() below needs an element. The root is the last tree
        // in it.
        ASSERT_FALSE(built.trees.empty());
        EXPECT_EQ(built.trees.back().first, built.root) << c.name;
        for (const auto& [id, body] : built.trees) {
            EXPECT_EQ(id, object_id("tree", body));
            auto entries = parse_tree(body);
            ASSERT_TRUE(entries) << c.name;
            // mktree sorts the entries again by itself, so a body in the wrong order would parse
            // well and still give another id here.
            EXPECT_EQ(mktree_id(repo, *entries), id) << c.name;
        }
    }
}

// No repository is needed: build_tree works from the ids it is given, so a made-up one serves for
// each file.
TEST(GitObjects, TreeShapeAndOrder) {
    const std::string id(40, 'e');
    // a.txt, then the folder a, then a0.
    BuiltTree order = build_tree(std::vector<GitFile>{{"a0", id}, {"a/x", id}, {"a.txt", id}});
    auto root = parse_tree(order.trees.back().second);
    ASSERT_TRUE(root);
    ASSERT_EQ(root->size(), 3u);
    EXPECT_EQ((*root)[0].name, "a.txt");
    // The folder's entry holds the id of the tree built before the root, trees[0].
    EXPECT_EQ((*root)[1], (GitTreeEntry{"40000", "a", order.trees[0].first}));
    EXPECT_EQ((*root)[2].name, "a0");

    // Post-order: x/y, then x, then the root, which holds x alone.
    BuiltTree nested = build_tree(std::vector<GitFile>{{"x/y/z", id, true}, {"x/w", id}});
    ASSERT_EQ(nested.trees.size(), 3u);
    auto y = parse_tree(nested.trees[0].second), x = parse_tree(nested.trees[1].second),
         top = parse_tree(nested.trees[2].second);
    EXPECT_EQ(*y, (std::vector<GitTreeEntry>{{"100755", "z", id}}));
    // Leaving out the third member of GitFile gives mode 100644, while z, marked executable, has
    // 100755 above.
    EXPECT_EQ(*x, (std::vector<GitTreeEntry>{{"100644", "w", id}, {"40000", "y", nested.trees[0].first}}));
    EXPECT_EQ(*top, (std::vector<GitTreeEntry>{{"40000", "x", nested.trees[1].first}}));

    // No files still make one tree, the root with an empty body, whose id is the well-known one of
    // git's empty tree.
    BuiltTree empty = build_tree({});
    ASSERT_EQ(empty.trees.size(), 1u);
    EXPECT_EQ(empty.trees[0].second, "");
    EXPECT_EQ(empty.root, "4b825dc642cb6eb9a060e54bf8d69288fbee4904");
}

TEST(GitObjects, AnIdWithABadDigitIsNotReadAsOtherDigits) {
    // Upper-case digits read as lower-case ones; a bad digit refuses the whole id, which
    // then writes no byte of its own (as a digit read as 0 would).
    std::vector<GitTreeEntry> good{{"100644", "f", "0A" + std::string(38, 'b')}};
    // Forty digits make twenty bytes: "0A" becomes 0x0a and the 38 b's become nineteen bytes 0xbb,
    // after the NUL that ends the name.
    EXPECT_EQ(encode_tree_body(good), "100644 f" + std::string(1, '\0') + "\x0a" + std::string(19, '\xbb'));
    std::vector<GitTreeEntry> bad{{"100644", "f", "0g" + std::string(38, 'b')}};
    // 21 zero bytes are the NUL after the name and twenty for the refused id. Reading just the g
    // as 0 would have left nineteen 0xbb at the end.
    EXPECT_EQ(encode_tree_body(bad), "100644 f" + std::string(21, '\0'));
}

// Both parts are added up, so at_seconds(-1, 500000) is half a second before the epoch, which a
// commit must show as -1 and not 0.
store::Timestamp at_seconds(int64_t s, int64_t micros = 0) {
    return store::Timestamp(std::chrono::seconds(s) + std::chrono::microseconds(micros));
}

TEST(GitObjects, CommitsEqualGits) {
    GitRepo repo;
    const std::string tree = repo.git({"mktree"}, "");
    // The repository runs without user config, so commit-tree gets its identity and time from
    // here. The @ marks a date as plain seconds since the epoch.
    const std::map<std::string, std::optional<std::string>> ident = {
        {"GIT_AUTHOR_NAME", "P"}, {"GIT_AUTHOR_EMAIL", "p@x"}, {"GIT_AUTHOR_DATE", "@1 +0000"},
        {"GIT_COMMITTER_NAME", "P"}, {"GIT_COMMITTER_EMAIL", "p@x"}, {"GIT_COMMITTER_DATE", "@1 +0000"}};
    const std::string p1 = repo.git({"commit-tree", tree, "-m", "one"}, "", true, ident);
    const std::string p2 = repo.git({"commit-tree", tree, "-m", "two"}, "", true, ident);
    // The name, email and seconds for git are written out apart from author and at, so that the
    // expected side doesn't depend on the clean-up and rounding under test.
    struct Case {
        std::string name;
        std::vector<std::string> parents;
        store::Author author;
        store::Timestamp at;
        std::string message;
        std::string git_name, git_email; // what git is told
        int64_t seconds;
    };
    // The author's id comes first and is written as the email. In the sanitised case "<", ">" and
    // line feeds go and the ends are trimmed: " Dee <x>\nLo " becomes "Dee xLo".
    const std::vector<Case> cases = {
        {"root commit", {}, {"ann@example.com", "Ann Lee"}, at_seconds(1700000000), "first\n", "Ann Lee",
         "ann@example.com", 1700000000},
        {"message without newline", {p1}, {"a", "A"}, at_seconds(5), "fix", "A", "a", 5},
        {"merge", {p1, p2}, {"b", "B"}, at_seconds(7), "Merge main\n\nbody\n", "B", "b", 7},
        {"fraction of a second dropped", {p2}, {"c", "C"}, at_seconds(9, 999999), "x\n", "C", "c", 9},
        {"sanitised name", {p1}, {" <d@x>\n", " Dee <x>\nLo "}, at_seconds(11), "y\n", "Dee xLo", "d@x", 11},
        {"non-ASCII name", {}, {"e", "J\xc3\xb6rg"}, at_seconds(13), "\xc3\xa4\n", "J\xc3\xb6rg", "e", 13},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args{"commit-tree", tree};
        for (const auto& p : c.parents) args.insert(args.end(), {"-p", p});
        const std::string date = "@" + std::to_string(c.seconds) + " +0000";
        const std::string body = encode_commit(tree, c.parents, c.author, c.at, c.message);
        // commit-tree keeps a message from its input as it is, so the missing line feed is added
        // for git here; encode_commit has to add it itself for "fix".
        const std::string git_id =
            repo.git(args, c.message.ends_with('\n') ? c.message : c.message + "\n", true,
                     {{"GIT_AUTHOR_NAME", c.git_name}, {"GIT_AUTHOR_EMAIL", c.git_email}, {"GIT_AUTHOR_DATE", date},
                      {"GIT_COMMITTER_NAME", c.git_name}, {"GIT_COMMITTER_EMAIL", c.git_email},
                      {"GIT_COMMITTER_DATE", date}});
        EXPECT_EQ(object_id("commit", body), git_id) << c.name << "\n" << body;
    }
}

TEST(GitObjects, CommitBodiesGitCannotBeToldToWrite) {
    const std::string tree(40, 'a');
    struct Case {
        store::Author author;
        std::string message;
        std::string body;
    };
    // A name of blanks trims to nothing and falls back to the id. When the id "<>" is cleaned to
    // nothing as well, the name becomes zerva and the email stays empty.
    const std::vector<Case> cases = {
        // git refuses an empty name; the id stands in for it.
        {{"id@x", " \t"}, "m\n", "tree " + tree + "\nauthor id@x <id@x> 3 +0000\ncommitter id@x <id@x> 3 +0000\n\nm\n"},
        {{"<>", ""}, "m\n", "tree " + tree + "\nauthor zerva <> 3 +0000\ncommitter zerva <> 3 +0000\n\nm\n"},
        // An empty message leaves the body ending in three line feeds.
        {{"a", "A"}, "", "tree " + tree + "\nauthor A <a> 3 +0000\ncommitter A <a> 3 +0000\n\n\n"},
    };
    for (const Case& c : cases) EXPECT_EQ(encode_commit(tree, {}, c.author, at_seconds(3), c.message), c.body);
    // An instant before the epoch rounds down too.
    EXPECT_NE(encode_commit(tree, {}, {"a", "A"}, at_seconds(-1, 500000), "").find("> -1 +0000"), std::string::npos);
}

TEST(GitObjects, ParseTree) {
    const std::string raw(20, '\x01');
    const std::string hex = "0101010101010101010101010101010101010101";
    // The explicit lengths keep the NULs in. The first space ends the mode, so "a b" keeps its
    // own; an empty name, a lone 0xff and entries out of order are taken as they come.
    auto entries = parse_tree(std::string("100644 a b\0", 11) + raw + std::string("40000 \0", 7) + raw +
                              std::string("160000 \xff\0", 9) + raw);
    ASSERT_TRUE(entries);
    EXPECT_EQ(*entries, (std::vector<GitTreeEntry>{{"100644", "a b", hex}, {"40000", "", hex}, {"160000", "\xff", hex}}));
    EXPECT_TRUE(parse_tree("")->empty());
    // In turn: an id of nineteen bytes, an empty mode, no space, a NUL before the space, and no
    // NUL at all.
    for (const std::string& bad : std::vector<std::string>{std::string("100644 a\0", 9) + raw.substr(1), std::string(" a\0", 3) + raw,
                                  std::string("100644a\0", 8) + raw, std::string("100\0 a", 6) + raw,
                                  std::string("100644 a") + raw}) {
        auto r = parse_tree(bad);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text(), "malformed tree object");
    }
}

TEST(GitObjects, ParseIdentity) {
    struct Case {
        std::string value;
        std::optional<GitIdentity> want;
    };
    const int64_t max = std::numeric_limits<int64_t>::max(), min = std::numeric_limits<int64_t>::min();
    // The last pair of brackets holds the email and the zone is ignored. A stray character makes
    // the time 0, as in "1x2", but a number beyond int64_t stays at the nearer limit:
    // 9223372036854775808 is one too many and gives max.
    const std::vector<Case> cases = {
        {"Ann <a@x> 17 +0200", GitIdentity{"Ann", "a@x", 17}},
        {"Ann <a@x> 17 -0700", GitIdentity{"Ann", "a@x", 17}},
        {"  Ann  <  a@x > 17", GitIdentity{"Ann", "a@x", 17}},
        {"A <b> C <c@x> 5 +0000", GitIdentity{"A <b> C", "c@x", 5}},
        {"A <a>", GitIdentity{"A", "a", 0}},
        {"A <a>   ", GitIdentity{"A", "a", 0}},
        {"A <a> 1x2 +0000", GitIdentity{"A", "a", 0}},
        {"A <a> +12", GitIdentity{"A", "a", 12}},
        {"A <a> -12", GitIdentity{"A", "a", -12}},
        {"A <a> +", GitIdentity{"A", "a", 0}},
        {"A <a> 99999999999999999999", GitIdentity{"A", "a", max}},
        {"A <a> 9223372036854775808", GitIdentity{"A", "a", max}},
        {"A <a> -9223372036854775808", GitIdentity{"A", "a", min}},
        {"A <a> -99999999999999999999x", GitIdentity{"A", "a", min}},
        {"A a@x 5", std::nullopt},
        {">a 5", std::nullopt},
        {"A a> 5", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(parse_identity(c.value), c.want) << c.value;
}

TEST(GitObjects, ParseCommit) {
    const std::string tree(40, 'a'), parent(40, 'b');
    // A repeated parent is kept twice, the gpgsig header and its continuation line are passed
    // over, and the first blank line starts the message, which keeps its later ones.
    const std::string body = "tree " + tree + "\nparent " + parent + "\nparent " + parent +
                             "\nauthor A <a> 5 +0100\ncommitter C <c> 6 +0000\ngpgsig x\n continued\n\nmsg\n\nmore";
    auto commit = parse_commit(body);
    ASSERT_TRUE(commit);
    EXPECT_EQ(commit->tree, tree);
    EXPECT_EQ(commit->parents, (std::vector<std::string>{parent, parent}));
    EXPECT_EQ(commit->author, (GitIdentity{"A", "a", 5}));
    EXPECT_EQ(commit->committer, (GitIdentity{"C", "c", 6}));
    EXPECT_EQ(commit->message, "msg\n\nmore");

    // No committer: the author's copy. No blank line: all headers, no message.
    auto bare = parse_commit("tree " + tree + "\nauthor A <a> 5 +0000\n");
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->committer, bare->author);
    EXPECT_EQ(bare->message, "");

    // What we write reads back.
    auto ours = parse_commit(encode_commit(tree, std::vector<std::string>{parent}, {"i", "N"}, at_seconds(8), ""));
    ASSERT_TRUE(ours);
    EXPECT_EQ(ours->author, (GitIdentity{"N", "i", 8}));
    // The line feed is the one encode_commit adds to an empty message; the parser hands it back
    // unchanged.
    EXPECT_EQ(ours->message, "\n");

    // In turn: an author without brackets, an upper-case tree id, a short parent, no tree, and a
    // broken second author, which fails the commit though the first one reads well.
    for (const std::string& bad : std::vector<std::string>
         {"tree " + tree + "\nauthor A a 5\n\nm", "tree " + std::string(40, 'A') + "\nauthor A <a> 5\n\nm",
          "tree " + tree + "\nparent abc\nauthor A <a> 5\n\nm", "author A <a> 5\n\nm",
          "tree " + tree + "\nauthor A <a> 5\nauthor broken\n\nm"}) {
        auto r = parse_commit(bad);
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error(), "malformed commit object");
    }
}

} // namespace
} // namespace zerva::gitbridge
