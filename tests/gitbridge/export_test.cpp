// The export of single changesets: blobs that do not match their ids, changesets that
// came from a push, what is fetched from the object store, and the object primitives.

#include "gitbridge/export.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <set>

#include "gitbridge/loose.hpp"
#include "gitbridge/mirror.hpp"
#include "objects/disk_store.hpp"
#include "tests/gitbridge/store_mirror.hpp"
#include "tests/support/forwarding_store.hpp"

namespace zerva::gitbridge::testing {
namespace {

namespace fs = std::filesystem;

// Counts what the export asks of the object store.
class CountingStore : public zerva::testing::ForwardingStore {
public:
    using ForwardingStore::ForwardingStore;
    // The id is recorded when the call is made, before the returned task is awaited, so a fetch
    // that fails is counted too. It is copied into a string because the view need not outlive the
    // call.
    objects::Task<objects::ObjectResult<objects::ObjectReader>> get(std::string_view w,
                                                                    std::string_view id) const override {
        gets.push_back(std::string(id));
        return ForwardingStore::get(w, id);
    }
    // Each call adds one inner list, so the tests see how often ids were announced as well as
    // which ones, in what order and with what repeats.
    objects::Task<objects::ObjectResult<>> prepare_gets(std::string_view w,
                                                        std::span<const std::string> ids) const override {
        prepared.emplace_back(ids.begin(), ids.end());
        return ForwardingStore::prepare_gets(w, ids);
    }
    // Mutable because the store's read methods are const, while recording a call changes these
    // lists.
    mutable std::vector<std::string> gets;
    mutable std::vector<std::vector<std::string>> prepared;
};

// Keeps a handle to the counting store so that a test can read and clear its records between runs.
class ExportTest : public StoreMirrorTest {
protected:
    void SetUp() override {
        counting_ = open_wrapped<CountingStore>();
        prepare_bridge();
    }

    // state_ lives as long as the test, so a second sync goes on with the memo of the first. A
    // test that wants a restart assigns a new MirrorState.
    core::RepoResult<void> sync() { return run(ensure_mirror(bridge(), repo_, state_)); }

    // Overwrites the stored file in place, leaving the id it is stored under as it was. Write
    // permission is added first, or opening the file for writing could fail.
    void corrupt(const std::string& blob, const std::string& content) {
        const fs::path path = objects::disk_object_path((dir_.path() / "objects").string(), blob);
        fs::permissions(path, fs::perms::owner_write, fs::perm_options::add);
        zerva::testing::write_file(path, content);
    }

    // Files in the mirror's object folder that are not objects.
    std::vector<std::string> temporary_objects() {
        std::vector<std::string> names;
        for (const auto& e : fs::recursive_directory_iterator(mirror() / "objects"))
            if (e.path().filename().string().starts_with("tmp_obj_")) names.push_back(e.path().string());
        return names;
    }

    std::shared_ptr<CountingStore> counting_;
    MirrorState state_;
};

// The same sync on the fixture's own store, for tests that do not look at what is fetched.
class PlainExportTest : public StoreMirrorTest {
protected:
    core::RepoResult<void> sync() { return run(ensure_mirror(bridge(), repo_, state_)); }
    MirrorState state_;
};

TEST_F(ExportTest, BlobsThatDoNotMatchTheirIdsAreNeverStored) {
    const std::string blob = put_blob("hello");
    // The two ids differ: the store names content by its sha256, git by a hash over a header and
    // the content.
    const std::string git_id = object_id("blob", "hello");
    commit("main", {{"a.txt", {"hello"}}});
    // One byte too many, one too few, and the right length with a different letter. The last one
    // can only be told by its hash, not by its size.
    for (const std::string& content : {std::string("hello!"), std::string("hell"), std::string("jello")}) {
        SCOPED_TRACE(content);
        corrupt(blob, content);
        auto failed = sync();
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error().text(), "gitbridge: blob " + blob + " of a.txt does not match its sha256 and size");
        // Nothing may appear under the id that was promised, nor under the id the wrong bytes
        // would have, and no temporary file, recorded row or branch may stay behind.
        EXPECT_FALSE(fs::exists(loose_object_path(mirror(), git_id)));
        EXPECT_FALSE(fs::exists(loose_object_path(mirror(), object_id("blob", content))));
        EXPECT_TRUE(temporary_objects().empty());
        EXPECT_EQ(recorded_rows(), 0);
        EXPECT_EQ(heads(mirror()), "");
    }
    // The same state is used again, so the failed runs must not have left the blob marked as
    // exported.
    corrupt(blob, "hello");
    ASSERT_TRUE(sync());
    EXPECT_TRUE(fs::exists(loose_object_path(mirror(), git_id)));

    // A blob the object store lacks names itself and its path.
    const std::string lost = put_blob("lost");
    commit("main", {{"a.txt", {"hello"}}, {"dir/lost.txt", {"lost"}}});
    fs::remove(objects::disk_object_path((dir_.path() / "objects").string(), lost));
    auto missing = sync();
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text(), "gitbridge: blob " + lost + " of dir/lost.txt: object not found");
}

TEST_F(ExportTest, OnlyNewContentIsFetched) {
    // These are the store's ids, the form in which the counting store sees them.
    const std::string same = put_blob("same\n"), x1 = put_blob("x1\n"), x2 = put_blob("x2\n");
    commit("main", {{"a", {"same\n"}}, {"b", {"same\n"}}, {"x", {"x1\n"}}});
    ASSERT_TRUE(sync());
    // One announcement per export, repeats kept; the same content is read once.
    EXPECT_EQ(counting_->prepared, (std::vector<std::vector<std::string>>{{same, same, x1}}));
    // a and b share their content, so its id is announced twice but read once, and x1 follows as
    // the content of x.
    EXPECT_EQ(counting_->gets, (std::vector<std::string>{same, x1}));

    counting_->prepared.clear();
    counting_->gets.clear();
    // y takes the content x had before. Its git blob is already known from the first export, so
    // only x2 is new.
    const std::string c2 = commit("main", {{"a", {"same\n"}}, {"b", {"same\n"}}, {"x", {"x2\n"}}, {"y", {"x1\n"}}});
    ASSERT_TRUE(sync());
    EXPECT_EQ(counting_->prepared, (std::vector<std::vector<std::string>>{{x2}}));
    EXPECT_EQ(counting_->gets, (std::vector<std::string>{x2}));

    // With a fresh memo (a restart), the first parent's commit tells the ids of its files;
    // only the changed files are looked at, and only new content is announced.
    state_ = MirrorState();
    counting_->prepared.clear();
    counting_->gets.clear();
    // b takes the content that x has in the parent, which the parent's commit can tell even
    // without a memo. z is the only file whose content has to be fetched.
    commit("main", {{"a", {"same\n"}}, {"b", {"x2\n"}}, {"z", {"new\n"}}});
    ASSERT_TRUE(sync());
    const std::string fresh = core::sha256_hex("new\n");
    EXPECT_EQ(counting_->prepared, (std::vector<std::vector<std::string>>{{fresh}}));
    EXPECT_EQ(counting_->gets, (std::vector<std::string>{fresh}));

    // Known content everywhere: nothing is announced or read.
    counting_->prepared.clear();
    counting_->gets.clear();
    // This commit only removes files. The list of announcements must stay empty, which also rules
    // out a call with no ids.
    commit("main", {{"a", {"same\n"}}});
    ASSERT_TRUE(sync());
    EXPECT_TRUE(counting_->prepared.empty());
    EXPECT_TRUE(counting_->gets.empty());
    expect_fsck(mirror());
    EXPECT_EQ(cloned("main"), (Files{{"a", {"same\n"}}}));
    (void)c2;
}

TEST_F(PlainExportTest, PushedCommitsAreKeptByteForByte) {
    const std::string id = commit("main", {{"f.txt", {"pushed\n"}}});
    const std::string blob = object_id("blob", "pushed\n");
    const BuiltTree tree = build_tree(std::vector<GitFile>{{"f.txt", blob, false}});
    // The signature header and the author's zone are not something the changeset's own fields
    // would give, so this commit can only come out right if its bytes are kept.
    const std::string raw = "tree " + tree.root +
                            "\nauthor Grace <grace@example.com> 1700000000 +0100\ncommitter Grace <grace@example.com> "
                            "1700000000 +0100\ngpgsig whatever\n\npushed by git\n";
    const std::string raw_id = object_id("commit", raw);
    // Deleting first leaves the repo with exactly one recorded commit per call. The bytes go into
    // the statement between single quotes, so they must not contain one themselves.
    auto link = [&](const std::string& sha, std::optional<std::string> bytes) {
        sql("DELETE FROM git_commits WHERE repo_id = " + std::to_string(repo_.id));
        sql("INSERT INTO git_commits (repo_id, changeset, git_sha, raw) VALUES (" + std::to_string(repo_.id) + ", '" +
            id + "', '" + sha + "', " + (bytes ? "convert_to('" + *bytes + "', 'UTF8')" : std::string("NULL")) + ")");
    };

    // "tree " and the 40 digits of the id take 45 characters, so the rest starts at the line
    // break. The result is a well-formed commit that names the empty tree in place of the
    // changeset's.
    const std::string other_tree = "tree " + object_id("tree", "") + raw.substr(45);
    const std::string no_author = "tree " + tree.root + "\ncommitter Grace <g> 1 +0000\n\nm\n";
    // The id the changeset gets when its commit is built from its own fields. The author, time and
    // message must equal what the fixture's commit uses, or the third case would expect the wrong
    // text.
    const std::string derived = object_id("commit", encode_commit(tree.root, {}, {"user-1", "Ada <ada@example.com>"},
                                                                   store::Timestamp(std::chrono::seconds(1714979289)),
                                                                   "a change"));
    struct Case {
        std::string name, sha;
        // Empty for a row that records an id but no commit bytes.
        std::optional<std::string> raw;
        std::string error;
    };
    // In the first two cases the id is the true hash of the bytes, so the refusal comes from what
    // the commit says and not from a wrong hash. In the third the recorded id can only be compared
    // with the derived one.
    const std::vector<Case> refused = {
        {"another tree", object_id("commit", other_tree), other_tree,
         "gitbridge: changeset " + id + " no longer matches its pushed commit " + object_id("commit", other_tree)},
        {"no author", object_id("commit", no_author), no_author,
         "gitbridge: changeset " + id + ": pushed commit: malformed commit object"},
        {"a recorded id without bytes", raw_id, std::nullopt,
         "gitbridge: changeset " + id + " derives to git commit " + derived + ", but clones have " + raw_id},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.name);
        link(c.sha, c.raw);
        // A state of its own for each case, so nothing remembered from one refusal can affect the
        // next.
        MirrorState state;
        auto failed = run(ensure_mirror(bridge(), repo_, state));
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error().text(), c.error);
        EXPECT_EQ(heads(mirror()), "");
    }

    // The good row comes last: the refusals before it must have left the mirror able to take it.
    link(raw_id, raw);
    ASSERT_TRUE(sync());
    EXPECT_EQ(heads(mirror()), "main " + raw_id);
    // The whole object is compared, signature header included, not just its id.
    EXPECT_EQ(git(mirror(), {"cat-file", "commit", raw_id}).out, raw);
    EXPECT_EQ(recorded_rows(), 1);
    expect_fsck(mirror());
}

TEST_F(PlainExportTest, AFailedRunIsCompletedByTheNext) {
    const std::string empty = commit("main", {});
    const std::string c1 = commit("main", {{"a", {"one\n"}}});
    const std::string c2 = commit("main", {{"a", {"one\n"}}, {"b", {"two\n"}}});
    // Only the newest changeset uses this content, so the two before it can be exported before the
    // run fails.
    const fs::path blob = objects::disk_object_path((dir_.path() / "objects").string(), core::sha256_hex("two\n"));
    fs::permissions(blob, fs::perms::owner_write, fs::perm_options::add);
    zerva::testing::write_file(blob, "two?\n");
    ASSERT_FALSE(sync());
    // The commits before the failing one are in the mirror, unrecorded and on no branch.
    auto commits = git(mirror(), {"cat-file", "--batch-all-objects", "--batch-check=%(objecttype)"});
    // Of the type names git prints, only "commit" contains a c, and just one, so counting that
    // letter counts commits. Listing all objects is needed because no branch leads to them yet.
    EXPECT_EQ(std::count(commits.out.begin(), commits.out.end(), 'c'), 2) << commits.out;
    EXPECT_EQ(recorded_rows(), 0);
    EXPECT_EQ(heads(mirror()), "");

    zerva::testing::write_file(blob, "two\n");
    // The second run finds two commits already written but unrecorded. It has to record those as
    // well as the third, which gives three rows.
    ASSERT_TRUE(sync());
    EXPECT_EQ(recorded_rows(), 3);
    // Newest first, each commit followed by its parent; the root stands alone on its line.
    EXPECT_EQ(git(mirror(), {"rev-list", "--parents", "main"}).out,
              recorded(c2) + " " + recorded(c1) + "\n" + recorded(c1) + " " + recorded(empty) + "\n" + recorded(empty) +
                  "\n");
    // A changeset without files names the empty tree.
    EXPECT_EQ(git(mirror(), {"rev-parse", recorded(empty) + "^{tree}"}).out, object_id("tree", "") + "\n");

    // A parent without a git commit ends the export once the files and trees are written.
    ExportContext ctx{bridge(), repo_, state_.blob_memo, mirror(), std::nullopt, {}, {}};
    // Only c2 is put into the map, which sets up both failures: c2's parent has no known commit,
    // and c1 itself has no row.
    ReadChangesets read;
    store::ChangesetWithGit row;
    row.changeset = run(store::read_changeset(*store_, repo_, c2)).value();
    read.emplace(c2, row);
    // The empty map passed as the known commits is what leaves c1 without one.
    auto orphan = run(export_changeset(ctx, read, {}, c2));
    ASSERT_FALSE(orphan);
    EXPECT_EQ(orphan.error().text(), "gitbridge: parent " + c1 + " of " + c2 + " has no git commit");
    // A changeset that failed must not be queued as a new git commit, or it could be recorded
    // without an object behind it.
    EXPECT_TRUE(ctx.new_git_commits.empty());
    auto unread = run(export_changeset(ctx, read, {}, c1));
    ASSERT_FALSE(unread);
    EXPECT_EQ(unread.error().text(), "gitbridge: changeset " + c1 + " was not read");
    // The context holds the reader only if an export started one, and closing takes it over, hence
    // the check and the move.
    if (ctx.cat_file) run(CatFile::close(std::move(*ctx.cat_file)));
}

// A whole tree of many files, read whole and written together: git reads each content
// once, the commit is the one its files derive to, and a mirror made anew has the same. A
// file that does not match its id leaves nothing written and no branch.
TEST_F(PlainExportTest, AWholeTreeOfManyFilesIsWrittenTogether) {
    Files files{{"empty", {""}}};
    // The contents repeat after 120, so files 120 to 149 share theirs with files 0 to 29. With the
    // empty file that makes 151 paths but 121 different contents, spread over seven folders, and
    // every eleventh file is executable.
    for (int i = 0; i < 150; ++i)
        files["src/m" + std::to_string(i % 7) + "/f" + std::to_string(i) + ".txt"] = {
            "file " + std::to_string(i % 120) + "\n", i % 11 == 0};
    const std::string id = commit("main", files);
    std::vector<GitFile> git_files;
    std::set<std::string> contents;
    // Builds the expected tree from the test's own data, apart from the export, while the set
    // keeps each content once for the object count below.
    for (const auto& [path, file] : files) {
        git_files.push_back({path, object_id("blob", file.content), file.executable});
        contents.insert(file.content);
    }
    const BuiltTree tree = build_tree(git_files);
    const std::string expected =
        object_id("commit", encode_commit(tree.root, {}, {"user-1", "Ada <ada@example.com>"},
                                          store::Timestamp(std::chrono::seconds(1714979289)), "a change"));
    // The objects the mirror stores, loose or packed: many go into one pack.
    auto loose_count = [&] {
        // Loose and packed objects are reported on separate lines, "count" and "in-pack". Their
        // sum is the same whether the export wrote loose files or a pack.
        auto counted = git(mirror(), {"count-objects", "-v"});
        // Skips the name and the ": " after it, then reads digits up to the line break. A line
        // that is not found gives -1, which upsets the sum instead of passing as zero.
        auto figure = [&](const std::string& name) -> int64_t {
            const auto at = counted.out.find(name + ": ");
            return at == std::string::npos ? -1 : std::stoll(counted.out.substr(at + name.size() + 2));
        };
        return "count: " + std::to_string(figure("count") + figure("in-pack"));
    };

    // Content 100 belongs to one file only, as just 0 to 29 are repeated. Since 100 % 7 = 2, the
    // error can be expected to name src/m2/f100.txt.
    const std::string bad = core::sha256_hex("file 100\n");
    const fs::path blob = objects::disk_object_path((dir_.path() / "objects").string(), bad);
    fs::permissions(blob, fs::perms::owner_write, fs::perm_options::add);
    zerva::testing::write_file(blob, "file 100?\n");
    auto failed = sync();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().text(), "gitbridge: blob " + bad + " of src/m2/f100.txt does not match its sha256 and size");
    // Zero means that the files which did match were not written either.
    EXPECT_EQ(loose_count(), "count: 0");
    EXPECT_EQ(heads(mirror()), "");
    zerva::testing::write_file(blob, "file 100\n");

    for (int pass = 0; pass < 2; ++pass) {
        SCOPED_TRACE(pass == 0 ? "first" : "made anew");
        // Only the mirror and the memo are dropped. The recorded commit stays in the database, so
        // the second pass has to arrive at the same id.
        if (pass == 1) {
            fs::remove_all(mirror());
            state_ = MirrorState();
        }
        // The count checked below comes to 131: 121 contents, 9 trees (the root, src and its seven
        // folders) and 1 commit.
        ASSERT_TRUE(sync());
        EXPECT_EQ(heads(mirror()), "main " + expected);
        EXPECT_EQ(recorded(id), expected);
        // Each content and each tree once, and the commit.
        EXPECT_EQ(loose_count(), "count: " + std::to_string(contents.size() + tree.trees.size() + 1));
        auto full = git(mirror(), {"fsck", "--full", "--strict", "--no-dangling"});
        EXPECT_EQ(full.status, 0) << full.err;
        EXPECT_EQ(cloned("main"), files);
    }
}

TEST_F(PlainExportTest, ObjectPrimitives) {
    commit("main", {{"f.txt", {"packed\n"}}});
    ASSERT_TRUE(sync());
    // Moves every reachable object into one pack; prune-packed then removes loose copies that the
    // pack also holds.
    ASSERT_EQ(git(mirror(), {"repack", "-a", "-d", "-q"}).status, 0);
    ASSERT_EQ(git(mirror(), {"prune-packed"}).status, 0);
    const std::string packed = object_id("blob", "packed\n");
    // With a loose file present, has_object could answer without the pack, and the first check
    // below would show nothing about packed objects.
    ASSERT_FALSE(fs::exists(loose_object_path(mirror(), packed)));

    ExportContext context{bridge(), repo_, state_.blob_memo, mirror(), std::nullopt, {}, {}};
    // The lambda captures nothing. The context comes by reference from a variable that outlives
    // the run, and the id by value, so it lives in the coroutine's own frame.
    auto result = run([](ExportContext& ctx, std::string packed_id) -> core::Task<std::vector<std::string>> {
        std::vector<std::string> out;
        auto describe = [](const core::RepoResult<bool>& r) {
            return r ? std::string(*r ? "yes" : "no") : r.error().text();
        };
        auto in_pack = co_await has_object(ctx, packed_id);
        out.push_back(describe(in_pack));
        // An id that no object has is answered with no; it is not an error.
        auto absent = co_await has_object(ctx, std::string(40, '1'));
        out.push_back(describe(absent));
        std::string upper = packed_id;
        for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        // A malformed id is an error and not a no, and the error still carries the reader's own
        // type inside.
        auto refused = co_await has_object(ctx, upper);
        out.push_back(describe(refused));
        out.push_back(refused ? "" : std::string(refused.error().carried<ObjectReadError>() ? "carried" : "plain"));
        // A body that hashes to another id is stored under its own id, then refused.
        const std::string expected(40, 'a');
        // The expected id is made up, while the body is that of the empty tree. The has_object
        // call after it finds the tree under its real id, which shows that it was stored before
        // the refusal.
        auto wrong = co_await write_object(ctx, "tree", expected, "");
        out.push_back(wrong ? "written" : wrong.error().text());
        auto empty_tree = co_await has_object(ctx, object_id("tree", ""));
        out.push_back(describe(empty_tree));
        if (ctx.cat_file) co_await CatFile::close(std::move(*ctx.cat_file));
        co_return out;
    }(context, packed));
    // Many at once: the loose ones looked at, the rest asked of cat-file while the mirror
    // has a pack, and not asked without one.
    const std::string loose = object_id("tree", "");
    // One packed, one absent and one loose object. The loose one is in the mirror only because the
    // run above wrote it, so these checks must come after that run.
    const std::vector<std::string> asked{packed, std::string(40, '1'), loose};
    auto together = [](ExportContext& ctx, const std::vector<std::string>& ids) -> core::Task<std::string> {
        auto present = co_await has_objects(ctx, ids);
        std::string out = present ? "" : present.error().text();
        if (present)
            for (bool p : *present) out += p ? "yes " : "no ";
        // The reader in the context is filled when cat-file is first needed, so its presence tells
        // whether it was asked. This has to be noted before the reader is closed.
        out += ctx.cat_file ? "asked" : "not asked";
        if (ctx.cat_file) co_await CatFile::close(std::move(*ctx.cat_file));
        co_return out;
    };
    // A new context starts without a reader; one left from an earlier call would make "asked" true
    // for the wrong reason.
    ExportContext packed_mirror{bridge(), repo_, state_.blob_memo, mirror(), std::nullopt, {}, {}};
    EXPECT_EQ(run(together(packed_mirror, asked)), "yes no yes asked");
    const fs::path unpacked = dir_.path() / "unpacked.git";
    // A second bare mirror holding one loose object and no pack. The packed blob is unknown here,
    // so the same three ids give no, no and yes without cat-file being started.
    ASSERT_EQ(git(unpacked, {"init", "--bare", "--quiet", unpacked.string()}).status, 0);
    const std::vector<WholeObject> empty_tree{{"tree", loose, ""}};
    ASSERT_TRUE(run(write_whole_objects(unpacked, empty_tree)));
    ExportContext unpacked_mirror{bridge(), repo_, state_.blob_memo, unpacked, std::nullopt, {}, {}};
    EXPECT_EQ(run(together(unpacked_mirror, asked)), "no no yes not asked");

    std::string upper = packed;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(result, (std::vector<std::string>{
                          "yes", "no", "git cat-file: \"" + upper + "\" is not an object id", "carried",
                          "gitbridge: tree " + std::string(40, 'a') + " hashed to " + object_id("tree", ""), "yes"}));
}

} // namespace
} // namespace zerva::gitbridge::testing
