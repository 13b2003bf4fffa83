// Packs written by the bridge, read and indexed again by the real git.

#include "gitbridge/pack_write.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <random>

#include "gitbridge/gitobj.hpp"
#include "tests/gitbridge/git_repo.hpp"
#include "tests/support/async.hpp"

namespace zerva::gitbridge {
namespace {

using zerva::testing::GitRepo;

// Gives the file names in objects/pack, sorted because directory_iterator promises no order. With
// the error code passed in, a missing folder gives an empty list instead of throwing.
std::vector<std::string> pack_folder(const GitRepo& repo) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(repo.path() / "objects" / "pack", ec))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// The same seed gives the same bytes on every run, since the standard fixes the output of mt19937.
// Each byte keeps the low 8 bits of one draw.
std::string random_bytes(size_t size, unsigned seed) {
    std::mt19937 random(seed);
    std::string bytes(size, '\0');
    for (char& c : bytes) c = static_cast<char>(random());
    return bytes;
}

struct PackObject {
    std::string name; // where the object stands in the test's tree
    std::string kind;
    std::string body;
    size_t piece = 0; // streamed in pieces of this size; 0: added whole
};

// Adds the objects in order; gives what failed, or "".
core::Task<std::string> add_all(PackWriter& writer, const std::vector<PackObject>& objects) {
    for (const PackObject& o : objects) {
        // The test works out the id itself, from the kind and the whole body, and hands it to the
        // writer on both paths.
        const std::string id = object_id(o.kind, o.body);
        if (o.piece == 0) {
            if (auto ok = co_await writer.add(o.kind, id, o.body); !ok) co_return o.name + ": " + ok.error().display();
            continue;
        }
        // The total size goes in before any of the body, because a pack entry's header holds it
        // and stands ahead of the data. The id follows only in end().
        writer.begin(o.kind, o.body.size());
        for (size_t at = 0; at < o.body.size(); at += o.piece) {
            // substr cuts the last piece short: 5 MiB in pieces of 1000 is 5242 full pieces and
            // one of 880 bytes.
            const std::string_view piece = std::string_view(o.body).substr(at, o.piece);
            if (auto ok = co_await writer.write_body(piece); !ok) co_return o.name + ": " + ok.error().display();
        }
        if (auto ok = writer.end(id); !ok) co_return o.name + ": " + ok.error().display();
    }
    co_return "";
}

// Sizes on either side of where the entry header's size takes another byte (4 bits, then
// 7 a byte), bodies past the writer's 1 MiB writes both whole and streamed, and content
// that does not compress.
TEST(PackWrites, GitReadsAndIndexesThePackAsWeDo) {
    GitRepo repo;
    // 15 is the largest size that fits the header's first 4 bits, and 16 takes a second byte. 2047
    // is the largest that fits 4 + 7 = 11 bits, and 2048 takes a third byte.
    std::vector<PackObject> blobs = {
        {"empty", "blob", "", 0},
        {"fifteen", "blob", std::string(15, 'f'), 0},
        {"sixteen", "blob", std::string(16, 's'), 0},
        {"eleven-bits", "blob", random_bytes(2047, 1), 0},
        {"twelve-bits", "blob", random_bytes(2048, 2), 64},
        {"big-whole", "blob", random_bytes(3 << 20, 3), 0},
        {"big-streamed", "blob", random_bytes(3 << 20, 4), 65536},
        {"zeros-streamed", "blob", std::string(5 << 20, '\0'), 1000},
    };
    std::vector<GitFile> files;
    for (const PackObject& b : blobs) files.push_back({"d/" + b.name, object_id("blob", b.body), b.name == "empty"});
    const BuiltTree tree = build_tree(files);
    std::vector<PackObject> objects = blobs;
    for (const auto& [id, body] : tree.trees) objects.push_back({"tree " + id, "tree", body, 0});
    const std::string commit =
        encode_commit(tree.root, {}, {"a@x", "A"}, store::Timestamp(std::chrono::seconds(9)), "m");
    objects.push_back({"commit", "commit", commit, 0});
    // This tree is already in the list, so the writer must not store it twice: its object count
    // has to be one less than the list. It stays last because the loop over the objects further
    // down skips just the last entry.
    objects.push_back({"the root again", "tree", tree.trees.back().second, 0}); // left out

    const std::string failed = zerva::testing::run([&]() -> core::Task<std::string> {
        auto writer = co_await PackWriter::create(repo.path());
        if (!writer) co_return writer.error().display();
        std::string out = co_await add_all(*writer, objects);
        // EXPECT and not ASSERT, as ASSERT returns with a plain return, which a coroutine may not
        // contain.
        EXPECT_EQ(writer->objects(), objects.size() - 1);
        if (out.empty()) {
            // finish takes the writer by move, so it is not used again. It runs only when every
            // add went through; otherwise the first failure is what gets reported.
            auto done = co_await PackWriter::finish(std::move(*writer));
            if (!done) out = done.error().display();
        }
        co_return out;
    }());
    ASSERT_EQ(failed, "");

    // A pack named by its checksum and its index, read-only, nothing else.
    const std::vector<std::string> names = pack_folder(repo);
    // ASSERT, because the lines below index names[0] and names[1].
    ASSERT_EQ(names.size(), 2u) << ::testing::PrintToString(names);
    // Both endings are used: ".idx" is four characters, and it sorts ahead of ".pack", so names[0]
    // is the index.
    const std::string stem = names[0].substr(0, names[0].size() - 4);
    ASSERT_EQ(names[0], stem + ".idx");
    ASSERT_EQ(names[1], stem + ".pack");
    const std::filesystem::path pack = repo.path() / "objects" / "pack" / names[1];
    const std::string pack_bytes = zerva::testing::read_file(pack);
    std::string trailer;
    // A pack ends in the 20-byte SHA-1 of all the bytes before it, which is 40 hex digits in the
    // file name.
    core::append_hex(trailer, std::span(reinterpret_cast<const uint8_t*>(pack_bytes.data()) + pack_bytes.size() - 20, 20));
    EXPECT_EQ(stem, "pack-" + trailer);
    for (const std::string& name : names) {
        struct stat st {};
        ASSERT_EQ(::stat((repo.path() / "objects" / "pack" / name).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0444) << name;
    }

    // git's own index of the same pack is ours byte for byte.
    const std::filesystem::path copy = repo.path() / "copy.pack";
    zerva::testing::write_file(copy, pack_bytes);
    repo.git({"index-pack", "-o", (repo.path() / "copy.idx").string(), copy.string()});
    // Compared inside EXPECT_TRUE so that a mismatch does not print the binary contents.
    EXPECT_TRUE(zerva::testing::read_file(repo.path() / "copy.idx") ==
                zerva::testing::read_file(repo.path() / "objects" / "pack" / names[0]));
    // Not every git writes a .rev file beside the index; remove only returns false for a path that
    // is not there.
    for (const char* made : {"copy.pack", "copy.idx", "copy.rev"}) std::filesystem::remove(repo.path() / made);
    repo.git({"verify-pack", pack.string()});

    for (size_t i = 0; i + 1 < objects.size(); ++i) {
        const PackObject& o = objects[i];
        SCOPED_TRACE(o.name);
        const std::string id = object_id(o.kind, o.body);
        EXPECT_EQ(repo.git({"cat-file", "-t", id}), o.kind);
        // The output is taken from run and compared with the body byte for byte, so the empty blob
        // and the binary ones have to come back exactly.
        auto read = repo.run({"cat-file", o.kind, id});
        EXPECT_TRUE(read.out == o.body);
    }
    // The branch makes the commit reachable, and through it the trees and blobs, which gives fsck
    // and the clone a history to walk.
    repo.git({"update-ref", "refs/heads/main", object_id("commit", commit)});
    repo.git({"fsck", "--full", "--strict", "--no-dangling"});
    zerva::testing::TempDir into("zerva-pack-clone");
    repo.git({"clone", "--quiet", "--branch", "main", repo.path().string(), (into.path() / "w").string()}, "", false);
    EXPECT_TRUE(zerva::testing::read_file(into.path() / "w" / "d" / "big-streamed") == blobs[6].body);
}

TEST(PackWrites, AnUnfinishedPackLeavesNothing) {
    GitRepo repo;
    // Random bytes hardly compress, so 3 MiB of them push the temporary file past 1 MiB well
    // before any finish.
    const std::vector<PackObject> some = {{"a", "blob", "a\n", 0}, {"big", "blob", random_bytes(3 << 20, 5), 4096}};
    const std::string outcome = zerva::testing::run([&]() -> core::Task<std::string> {
        std::string out;
        {
            auto writer = co_await PackWriter::create(repo.path());
            if (!writer) co_return writer.error().display();
            out += co_await add_all(*writer, some);
            EXPECT_GT(std::filesystem::file_size(writer->temp_path()), size_t{1} << 20); // written while added
            // Dropped before finish: the temporary file goes.
        }
        // A pack with no objects finishes without an error and still leaves no file, as the empty
        // folder checked at the end shows.
        auto empty = co_await PackWriter::create(repo.path());
        if (!empty) co_return empty.error().display();
        if (auto done = co_await PackWriter::finish(std::move(*empty)); !done) out += done.error().display();
        // Where there is no object folder, the writer says where it looked.
        zerva::testing::TempDir dir("zerva-no-repo");
        auto nowhere = co_await PackWriter::create(dir.path() / "no-repo");
        if (nowhere) co_return "made a pack outside a repo";
        const std::string at = " at path \"" + (dir.path() / "no-repo" / "objects" / "pack").string() + "\"";
        if (nowhere.error().display().find(at) == std::string::npos) out += nowhere.error().display();
        co_return out;
    }());
    EXPECT_EQ(outcome, "");
    EXPECT_EQ(pack_folder(repo), std::vector<std::string>{});
    // count-objects counts loose objects, so this shows that the dropped writer did not leave its
    // blobs behind in that form either.
    EXPECT_EQ(repo.git({"count-objects"}), "0 objects, 0 kilobytes");
}

} // namespace
} // namespace zerva::gitbridge
