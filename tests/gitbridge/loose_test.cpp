// Loose objects written by the bridge, read back by the real git.

#include "gitbridge/loose.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <random>

#include "gitbridge/gitobj.hpp"
#include "gitbridge/pack_write.hpp"
#include "tests/gitbridge/git_repo.hpp"
#include "tests/support/async.hpp"

namespace zerva::gitbridge {
namespace {

using zerva::testing::GitRepo;

// Writes one object the way the export does: header, then body, then persist.
core::Task<core::Expected<std::string, core::IoError>> write_object(std::filesystem::path git_dir, std::string kind,
                                                                   std::string body) {
    // The id is computed from kind and body before any byte is written, because persist needs it
    // to name the final file.
    const std::string id = object_id(kind, body);
    auto writer = co_await LooseObjectWriter::create(git_dir);
    if (!writer) co_return std::unexpected(writer.error());
    // The header states the body's length, so the whole size must be known before the first byte
    // goes out: for "hello\n" it is "blob 6" and a NUL byte.
    const std::string header = object_header(kind, body.size());
    if (auto ok = co_await writer->write_all(header); !ok) co_return std::unexpected(ok.error());
    if (auto ok = co_await writer->write_all(body); !ok) co_return std::unexpected(ok.error());
    // persist takes the writer over by move, so nothing may touch it afterwards. An early return
    // above drops it unpersisted instead, and no object appears under the id.
    if (auto ok = co_await LooseObjectWriter::persist(std::move(*writer), git_dir, id); !ok)
        co_return std::unexpected(ok.error());
    co_return id;
}

// Runs the write to its end and gives the id. A failure is recorded without stopping the test and
// gives "", so later comparisons with the id fail too. The streamed message is evaluated only on
// failure, which matters because error() may not be called on a result that holds a value.
std::string written(const GitRepo& repo, const std::string& kind, const std::string& body) {
    auto id = zerva::testing::run(write_object(repo.path(), kind, body));
    EXPECT_TRUE(id) << id.error().display();
    return id.value_or("");
}

// Looks only at the top level of the objects folder, where the writer puts its temporary files.
// The iterator does not descend into the two-digit folders.
std::vector<std::string> temp_files(const GitRepo& repo) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(repo.path() / "objects"))
        if (e.path().filename().string().starts_with("tmp_obj_")) names.push_back(e.path().filename().string());
    return names;
}

TEST(LooseObjects, GitReadsWhatWeWrite) {
    GitRepo repo;
    const std::string empty = written(repo, "blob", "");
    EXPECT_EQ(empty, "e69de29bb2d1d6434b8b29ae775ad8c2e48c5391");
    const std::string hello = written(repo, "blob", "hello\n");
    // A fixed seed gives the same bytes on each run, and random bytes hardly compress, so the 3
    // MiB body stays large in its compressed form too.
    std::mt19937 random(7);
    std::string big(3 << 20, '\0');
    for (char& c : big) c = static_cast<char>(random());
    const std::string large = written(repo, "blob", big);
    // The files are listed out of name order and one lies in a subfolder, so build_tree has to
    // sort them and make a tree for "d" besides the root.
    const BuiltTree tree = build_tree(std::vector<GitFile>{{"e", empty}, {"d/hello", hello, true}, {"big", large}});
    // Each tree comes with the id its parent entry or the commit refers to. Writing the body must
    // arrive at the same id, or git could not follow the reference.
    for (const auto& [id, body] : tree.trees) EXPECT_EQ(written(repo, "tree", body), id);
    const std::string commit =
        written(repo, "commit", encode_commit(tree.root, {}, {"a@x", "A"}, store::Timestamp(std::chrono::seconds(9)), "m"));

    EXPECT_EQ(repo.git({"cat-file", "-p", hello}), "hello");
    EXPECT_EQ(repo.git({"cat-file", "-s", large}), std::to_string(big.size()));
    EXPECT_EQ(repo.git({"cat-file", "-t", commit}), "commit");
    // git lists entries in the order the tree stores them, so this also shows that "big" was put
    // before "d" and "e".
    EXPECT_EQ(repo.git({"ls-tree", "-r", "--name-only", commit}), "big\nd/hello\ne");
    // No ref points at the commit, so fsck would report it as dangling without the flag.
    repo.git({"fsck", "--strict", "--no-dangling"});

    // Final files are read-only; no temporary file is left.
    struct stat st {};
    ASSERT_EQ(::stat(loose_object_path(repo.path(), hello).c_str(), &st), 0);
    // The mask drops the file type bits and keeps the permissions.
    EXPECT_EQ(st.st_mode & 0777, 0444);
    EXPECT_TRUE(temp_files(repo).empty());

    // Writing an object that exists replaces it.
    EXPECT_EQ(written(repo, "blob", "hello\n"), hello);
    EXPECT_EQ(repo.git({"cat-file", "-p", hello}), "hello");
}

// Many small objects written together, one compression stream reset between them: each
// must read back on its own, the empty one and one larger than the stream's window too.
TEST(LooseObjects, ObjectsWrittenTogetherReadBackEachAlone) {
    GitRepo repo;
    // The blob is written on its own first: the list below holds only trees and the commit, and
    // fsck needs the blob that the trees name.
    const std::string hello = written(repo, "blob", "hello\n");
    std::vector<GitFile> files{{"a", hello}, {"x/run", hello, true}};
    // An entry is mode, space, name, NUL and 20 id bytes, so "2999" takes 7 + 4 + 1 + 20 = 32
    // bytes and the whole tree 94890, well past deflate's window of 32 KB.
    for (int i = 0; i < 3000; ++i) files.push_back({"many/" + std::to_string(i), hello}); // a tree of ~100 KB
    const BuiltTree tree = build_tree(files);
    const std::string commit =
        encode_commit(tree.root, {}, {"a@x", "A"}, store::Timestamp(std::chrono::seconds(9)), "m");
    const std::string commit_id = object_id("commit", commit);
    std::vector<WholeObject> objects;
    for (const auto& [id, body] : tree.trees) objects.push_back({"tree", id, body});
    objects.push_back({"commit", commit_id, commit});
    // The commit does not reach this tree. It is there so that an object without a body follows
    // others through the shared stream.
    const std::string empty_tree = object_id("tree", "");
    objects.push_back({"tree", empty_tree, ""});
    auto done = zerva::testing::run(write_whole_objects(repo.path(), objects));
    ASSERT_TRUE(done) << done.error().display();

    EXPECT_EQ(repo.git({"ls-tree", "-r", "--name-only", commit_id, "a", "x"}), "a\nx/run");
    // Resolving the path makes git read the commit, the root tree and then the large tree.
    EXPECT_EQ(repo.git({"rev-parse", commit_id + ":many/2999"}), hello);
    for (const WholeObject& o : objects) {
        struct stat st {};
        // git knows the empty tree even without a file for it, so stat is what shows that this one
        // was written.
        ASSERT_EQ(::stat(loose_object_path(repo.path(), o.id).c_str(), &st), 0) << o.id;
        EXPECT_EQ(st.st_mode & 0777, 0444);
        EXPECT_EQ(repo.git({"cat-file", "-s", std::string(o.id)}), std::to_string(o.body.size()));
    }
    repo.git({"update-ref", "refs/heads/main", commit_id});
    repo.git({"fsck", "--strict", "--no-dangling"});
    EXPECT_TRUE(temp_files(repo).empty());

    // Written again, they replace themselves; where no object folder is, the path is named.
    EXPECT_TRUE(zerva::testing::run(write_whole_objects(repo.path(), objects)));
    // The temporary folder exists but "no-repo" inside it does not, so the write has no objects
    // folder to start in.
    zerva::testing::TempDir dir;
    auto failed = zerva::testing::run(write_whole_objects(dir / "no-repo", objects));
    ASSERT_FALSE(failed);
    // The quote is left open after "objects", so the message may go on to name a file below that
    // folder.
    EXPECT_NE(failed.error().display().find(" at path \"" + (dir / "no-repo" / "objects").string()), std::string::npos)
        << failed.error().display();
}

// Objects written as one pack: git finds each in it, its index checks out against the
// pack, and nothing is left under a temporary name. Entry sizes on each side of the
// header's 4 and 11 bits, an empty body and a body over a megabyte, which the pack
// reaches in pieces.
TEST(PackedObjects, GitReadsEachObjectOfThePack) {
    GitRepo repo;
    // A pack entry's header holds 4 size bits in its first byte and 7 in each further one. So 15
    // fits in one byte and 16 needs two; 2047 is the last size for two and 2048 needs three.
    std::vector<std::string> bodies{"", "hello\n", std::string(15, 'a'), std::string(16, 'b'), std::string(2047, 'c'),
                                    std::string(2048, 'd')};
    std::mt19937 random(9);
    // 3 << 19 is 1572864 bytes, more than 18 bits can hold, so this header takes four bytes.
    std::string big(3 << 19, '\0');
    for (char& c : big) c = static_cast<char>(random());
    bodies.push_back(big);
    std::vector<GitFile> files;
    std::vector<WholeObject> objects;
    std::vector<std::string> ids;
    // The bodies and ids are complete before the next loop lists them as objects, so no later
    // push_back moves the strings the list is made from.
    for (size_t i = 0; i < bodies.size(); ++i) ids.push_back(object_id("blob", bodies[i]));
    for (size_t i = 0; i < bodies.size(); ++i) {
        files.push_back({"f" + std::to_string(i), ids[i], i % 2 == 1});
        objects.push_back({"blob", ids[i], bodies[i]});
    }
    const BuiltTree tree = build_tree(files);
    for (const auto& [id, body] : tree.trees) objects.push_back({"tree", id, body});
    const std::string commit =
        encode_commit(tree.root, {}, {"a@x", "A"}, store::Timestamp(std::chrono::seconds(9)), "m");
    const std::string commit_id = object_id("commit", commit);
    objects.push_back({"commit", commit_id, commit});
    auto done = zerva::testing::run(write_pack(repo.path(), objects));
    ASSERT_TRUE(done) << done.error().display();

    std::vector<std::string> packs;
    for (const auto& e : std::filesystem::directory_iterator(repo.path() / "objects" / "pack"))
        packs.push_back(e.path().filename().string());
    std::sort(packs.begin(), packs.end());
    // Exactly two files also means that no temporary file stayed in the pack folder.
    ASSERT_EQ(packs.size(), 2u);
    EXPECT_TRUE(packs[0].starts_with("pack-") && packs[0].ends_with(".idx")) << packs[0];
    // After sorting, ".idx" comes before ".pack". Cutting the four characters of ".idx" leaves the
    // stem that both files must share.
    EXPECT_EQ(packs[1], packs[0].substr(0, packs[0].size() - 4) + ".pack");
    repo.git({"verify-pack", (repo.path() / "objects" / "pack" / packs[0]).string()});
    for (const WholeObject& o : objects) {
        // With no loose copy present, the cat-file calls below can get the object only from the
        // pack.
        EXPECT_FALSE(std::filesystem::exists(loose_object_path(repo.path(), o.id))) << o.id;
        EXPECT_EQ(repo.git({"cat-file", "-t", std::string(o.id)}), std::string(o.kind));
        EXPECT_EQ(repo.git({"cat-file", "-s", std::string(o.id)}), std::to_string(o.body.size()));
    }
    EXPECT_EQ(repo.git({"cat-file", "blob", ids[1]}), "hello");
    repo.git({"update-ref", "refs/heads/main", commit_id});
    repo.git({"fsck", "--strict", "--no-dangling"});

    // Few objects go loose, many into a pack.
    GitRepo few;
    // The first three are the blobs "", "hello\n" and fifteen times "a".
    const std::vector<WholeObject> three(objects.begin(), objects.begin() + 3);
    ASSERT_TRUE(zerva::testing::run(write_objects(few.path(), three)));
    for (const WholeObject& o : three) EXPECT_TRUE(std::filesystem::exists(loose_object_path(few.path(), o.id)));
}

// Checks that a body is streamed to disk and not held back until persist, and that a writer
// dropped halfway cleans up after itself.
TEST(LooseObjects, LargeBodiesReachTheFileWhileWritten) {
    GitRepo repo;
    std::mt19937 random(3);
    std::string body(4 << 20, '\0');
    for (char& c : body) c = static_cast<char>(random());
    // The lambda captures by reference. That holds because run finishes the coroutine before the
    // closure, a temporary of this statement, is destroyed.
    zerva::testing::run([&]() -> core::Task<void> {
        auto writer = co_await LooseObjectWriter::create(repo.path());
        // EXPECT is used in here because the ASSERT macros return with a plain return statement,
        // which a coroutine may not contain.
        EXPECT_TRUE(writer);
        EXPECT_TRUE(co_await writer->write_all(object_header("blob", body.size())));
        EXPECT_TRUE(co_await writer->write_all(body));
        // Random bytes do not shrink, so over 2 MiB of the 4 must be in the file by now. Asking
        // for half leaves room for what is still buffered.
        EXPECT_GT(std::filesystem::file_size(writer->temp_path()), body.size() / 2);
        // Dropped before persist: the temporary file goes.
    }());
    EXPECT_TRUE(temp_files(repo).empty());
    EXPECT_FALSE(std::filesystem::exists(loose_object_path(repo.path(), object_id("blob", body))));
}

TEST(LooseObjects, CreateFailuresNameThePath) {
    zerva::testing::TempDir dir;
    auto made = zerva::testing::run(LooseObjectWriter::create(dir / "no-repo"));
    ASSERT_FALSE(made);
    EXPECT_NE(made.error().display().find("No such file or directory"), std::string::npos);
    // The match ends at "tmp_obj_", since the rest of the temporary name is not fixed.
    EXPECT_NE(made.error().display().find(" at path \"" + (dir / "no-repo" / "objects").string() + "/tmp_obj_"),
              std::string::npos)
        << made.error().display();
}

TEST(LooseObjects, Paths) {
    // The first two digits of the id name the folder and the other 38 the file.
    EXPECT_EQ(loose_object_path("/m.git", "e69de29bb2d1d6434b8b29ae775ad8c2e48c5391"),
              "/m.git/objects/e6/9de29bb2d1d6434b8b29ae775ad8c2e48c5391");
    // An id too short to split goes directly under objects, without an empty file name or a read
    // past its end.
    EXPECT_EQ(loose_object_path("/m.git", "e"), "/m.git/objects/e");
}

} // namespace
} // namespace zerva::gitbridge
