// The push's fast paths against the slow ones they stand in for, on random histories
// written by the real git: a commit converted from what it changes (editing its parent's
// tree in place or merging into a copy) against the same commit converted whole, a
// spliced manifest against the one encoded from the whole tree, and the head a landing
// leaves against the parent seeding reads from the store and git. And the landing's
// deadline on a steered clock.

#include <gtest/gtest.h>

#include <random>

#include "core/sha256.hpp"
#include "core/unescape.hpp"

#include "gitbridge/push.hpp"
#include "gitbridge/push/base.hpp"
#include "gitbridge/push/files.hpp"
#include "gitbridge/push/tree_convert.hpp"
#include "store/git.hpp"
#include "tests/gitbridge/random_files.hpp"
#include "tests/gitbridge/store_mirror.hpp"
#include "tests/support/manual_clock.hpp"

namespace zerva::gitbridge {
namespace {

using testing::File;
using testing::Files;
using testing::RandomFiles;

// The identity that pushes in these tests; its address is the one the histories below carry as
// committer.
auth::Principal pusher() {
    auth::Principal p;
    p.id = "ada@example.com";
    p.name = "Ada";
    p.role = auth::Role::Owner;
    return p;
}

// A history of random trees: files added, changed, removed and made executable or plain,
// in folders up to four deep, folders emptied, files turned into folders of the same
// name and back; linear, or forked from an earlier commit and merged back. Written by git
// fast-import, one snapshot per commit.
class RandomPushHistory {
public:
    // Snapshot 0 is the root commit: it holds the first files and has no parents.
    RandomPushHistory(uint32_t seed, size_t first_files) : random_(seed, 5) {
        for (size_t i = 0; i < first_files; ++i) random_.add(files_);
        snapshots_.push_back({files_, {}});
    }

    void grow(size_t commits) {
        for (size_t c = 0; c < commits; ++c) {
            edit();
            // The parent index is worked out before push_back adds the new snapshot, so size() - 1
            // still names the previous one.
            snapshots_.push_back({files_, {snapshots_.size() - 1}});
        }
    }

    // The next commits grow from commit `at` instead of the last one.
    void fork_from(size_t at) {
        // Puts the working files back to those of commit `at`, so the edit, and any grow that
        // follows, builds on the fork and not on the last commit.
        files_ = snapshots_.at(at).files;
        edit();
        snapshots_.push_back({files_, {at}});
    }

    // A commit whose first parent is the last one and whose second is `other`.
    void merge_from(size_t other) {
        // Nothing is merged from the files of `other`: a snapshot lists all its files, so a merge
        // is an ordinary edit with a second parent recorded.
        edit();
        snapshots_.push_back({files_, {snapshots_.size() - 1, other}});
    }

    size_t size() const { return snapshots_.size(); }
    const Files& files(size_t i) const { return snapshots_.at(i).files; }
    const std::vector<size_t>& parents(size_t i) const { return snapshots_.at(i).parents; }

    // The commits, in the order of the snapshots; the last is the branch's head.
    std::vector<std::string> write(const zerva::testing::GitRepo& git, const std::string& branch) const {
        // Builds one fast-import stream for the whole history, then asks for the id behind each
        // mark. Snapshot i gets mark i + 1, since fast-import reserves mark 0. Parents always have
        // lower indexes, so their marks are set before they are used.
        std::string stream;
        for (size_t i = 0; i < snapshots_.size(); ++i) {
            const std::string message = "change " + std::to_string(i) + "\n";
            stream += "commit refs/heads/" + branch + "\nmark :" + std::to_string(i + 1) +
                      "\ncommitter Ada <ada@example.com> " + std::to_string(1714979289 + i) + " +0000\ndata " +
                      std::to_string(message.size()) + "\n" + message;
            // fast-import takes the first parent as "from" and each further one as "merge"; the
            // root commit writes neither. The order here is the order of parents in the commit.
            const std::vector<size_t>& parents = snapshots_[i].parents;
            for (size_t k = 0; k < parents.size(); ++k)
                stream += (k == 0 ? "from :" : "merge :") + std::to_string(parents[k] + 1) + "\n";
            // A commit starts out with the files of its "from" parent. Clearing them first leaves
            // exactly the snapshot's files, so removed ones do not live on.
            stream += "deleteall\n";
            for (const auto& [path, file] : snapshots_[i].files)
                stream += std::string("M ") + (file.executable ? "100755" : "100644") + " inline " + path + "\ndata " +
                          std::to_string(file.content.size()) + "\n" + file.content + "\n";
        }
        // get-mark answers on the cat-blob descriptor, which is set to 1, so the ids arrive on
        // standard output in the order asked, one to a line.
        for (size_t i = 0; i < snapshots_.size(); ++i) stream += "get-mark :" + std::to_string(i + 1) + "\n";
        const std::string marks = git.git({"fast-import", "--quiet", "--cat-blob-fd=1"}, stream);
        std::vector<std::string> commits;
        for (size_t at = 0; at < marks.size();) {
            // The last line may lack its newline. find then gives npos, which min turns into the
            // end of the text, and the next step ends the loop.
            const size_t end = std::min(marks.find('\n', at), marks.size());
            commits.push_back(marks.substr(at, end - at));
            at = end + 1;
        }
        return commits;
    }

private:
    // One commit to be: all of its files, not a difference, and the indexes of its parents, first
    // parent first.
    struct Snapshot {
        Files files;
        std::vector<size_t> parents;
    };

    void edit() {
        // The number of edits is drawn once, at the start, and counted down. A loop that drew it
        // in its condition would draw again on each round.
        for (size_t e = 1 + random_.pick(4); e > 0; --e) random_.edit(files_);
        if (files_.empty()) random_.add(files_); // every snapshot holds a file
    }

    RandomFiles random_;
    Files files_;
    std::vector<Snapshot> snapshots_;
};

// Holds the git repository that histories are written to, beside the store and bridge of the base
// class. The helpers run the coroutines to their end and take care of opening and closing the git
// reader.
class PushConvertTest : public testing::StoreMirrorTest {
protected:
    // A context with no time limit that uses the bridge's own landed heads, so a head left by
    // land() is found through it.
    push::PushContext context(const store::Repo& repo) const {
        return push::PushContext{*store_, repo, &caller_, *core::steady_clock(), core::Clock::TimePoint::max(),
                                 &bridge().landed_heads()};
    }

    // Runs `body` with a reader of `git_` and the push's file state over the store.
    template <class Body>
    void with_files(const store::Repo& repo, Body body) {
        // Opens the reader, runs the body, then flushes the uploads and closes the reader. The
        // body is a coroutine, so it reports with ADD_FAILURE or EXPECT and leaves with co_return.
        run([&]() -> core::Task<void> {
            auto reader = co_await CatFile::spawn(resolve_git("").value(), git_.path().string());
            if (!reader) {
                ADD_FAILURE() << reader.error().text();
                co_return;
            }
            {
                // The inner block ends the life of the file state and the uploader before the
                // reader they work with is moved into close.
                objects::BlobUploader uploader(store_->objects(), repo.workspace, static_cast<int64_t>(kMaxPushFileBytes));
                BoundedMemo memo;
                push::PushFiles files(*reader, uploader, memo);
                co_await body(files);
                // Uploads may still be pending when the body returns; without the flush a failed
                // one would go unseen.
                auto flushed = co_await uploader.flush();
                EXPECT_TRUE(flushed);
            }
            co_await CatFile::close(std::move(*reader));
        }());
    }

    GitCommit parsed(const std::string& commit) {
        // git() hands over its output without the last newline, so it is put back to give
        // parse_commit the commit's text as stored.
        return parse_commit(git_.git({"cat-file", "commit", commit}) + "\n").value();
    }

    core::RepoResult<Landed> land(const store::Repo& repo, const std::string& new_id, const std::string& head,
                                  const core::Clock& clock, core::Clock::TimePoint deadline) {
        // The landing runs inside a coroutine, so its result is carried out through this optional.
        // Both ways out of the coroutine fill it, which is why it can be read without a check at
        // the end.
        std::optional<core::RepoResult<Landed>> out;
        run([&]() -> core::Task<void> {
            auto reader = co_await CatFile::spawn(resolve_git("").value(), git_.path().string());
            if (!reader) {
                out = std::unexpected(reader.error());
                co_return;
            }
            BoundedMemo memo;
            // The same head is given twice. The tests here pass "" for it, as they land on a
            // branch that does not exist yet.
            LandPushInput input{new_id, "main", head, head, &caller_, deadline};
            out = co_await land_push(bridge(), repo, memo, *reader, std::move(input), clock);
            co_await CatFile::close(std::move(*reader));
        }());
        return std::move(*out);
    }

    zerva::testing::GitRepo git_;
    auth::Principal caller_ = pusher();
};

// Compares everything a conversion yields except its edit positions, which the caller checks by
// splicing with them. A broken tree rule is compared by its text, with "" for none.
void expect_same_conversion(const push::ConvertedTree& got, const push::ConvertedTree& whole) {
    EXPECT_EQ(got.tree, whole.tree);
    EXPECT_EQ(got.changes, whole.changes);
    EXPECT_EQ(got.set, whole.set);
    EXPECT_EQ(got.broken ? got.broken->text() : "", whole.broken ? whole.broken->text() : "");
}

// What a conversion ended in, as the pusher would be told: its error, or the tree rule
// its tree breaks, or nothing.
std::string outcome(const core::RepoResult<push::ConvertedTree>& converted) {
    // The prefixes keep the two kinds of refusal apart: the same words given once as an error and
    // once as a broken rule do not count as equal.
    if (!converted) return "error: " + converted.error().text();
    return converted->broken ? "broken: " + converted->broken->text() : "";
}

// The JSON is held by pointer, so the texts are compared and not the addresses. The starts are
// compared too, as a splice could give the right text with wrong offsets.
void expect_same_manifest(const ManifestText& got, const ManifestText& encoded) {
    EXPECT_EQ(got.id, encoded.id);
    EXPECT_EQ(*got.json, *encoded.json);
    EXPECT_EQ(got.starts, encoded.starts);
}

TEST_F(PushConvertTest, ChangedOnlyConversionsAndSplicedManifestsAreTheWholeOnes) {
    // How the parent's tree is held, and whether the commit is its last child: only a tree
    // the push holds alone is given up to the last child, and every way converts alike.
    struct Holding {
        const char* name;
        bool own;
        bool held_elsewhere;
        bool last_child;
        // Whether the base has given its tree away after the conversion. Of the four holdings only
        // the last meets all the conditions: own, not held elsewhere, and the last child.
        bool taken;
    };
    const std::vector<Holding> holdings{
        {"shared, merged into a copy", false, false, true, false},
        {"own, not the last child", true, false, false, false},
        {"own but held elsewhere too", true, true, true, false},
        {"own, edited in place", true, false, true, true},
    };
    for (uint32_t seed : {1u, 2u, 3u}) {
        SCOPED_TRACE(seed);
        RandomPushHistory history(seed, 40);
        history.grow(12);
        const auto commits = history.write(git_, "seed-" + std::to_string(seed));
        ASSERT_EQ(commits.size(), 13u);
        with_files(repo_, [&](push::PushFiles& files) -> core::Task<void> {
            const store::Tree empty;
            // The first commit has no parent, so it is converted against an empty tree; its result
            // is the parent tree of the first round.
            auto converted = co_await push::convert_whole(files, commits[0], parsed(commits[0]), empty);
            if (!converted) {
                ADD_FAILURE() << converted.error().text();
                co_return;
            }
            store::Tree parent_tree = std::move(converted->tree);
            for (size_t i = 1; i < commits.size(); ++i) {
                SCOPED_TRACE(i);
                const GitCommit commit = parsed(commits[i]);
                const GitCommit parent = parsed(commits[i - 1]);
                // The whole conversion is the reference that all four holdings of this commit are
                // measured against.
                auto whole = co_await push::convert_whole(files, commits[i], commit, parent_tree);
                if (!whole) {
                    ADD_FAILURE() << whole.error().text();
                    co_return;
                }
                const ManifestText parent_text = manifest_text(parent_tree);
                const ManifestText encoded = manifest_text(whole->tree);
                for (const Holding& h : holdings) {
                    SCOPED_TRACE(h.name);
                    // Each holding gets a fresh copy, because one of them is edited in place and
                    // parent_tree has to stay as it was for the others.
                    auto copy = std::make_shared<store::Tree>(parent_tree);
                    std::shared_ptr<const store::Tree> elsewhere = h.held_elsewhere ? copy : nullptr;
                    push::Base base{h.own ? push::BaseTree::own(copy) : push::BaseTree::shared(copy), parent.tree, true,
                                    true, {}, {}};
                    // Lets go of the test's own pointer. If it stayed, the tree would have a
                    // second holder in every case, and the one meant to be edited in place would
                    // not be taken.
                    copy.reset();
                    ReadTrees mine;
                    auto changed = co_await push::convert_changed(files, commits[i], commit, base, mine, h.last_child);
                    if (!changed) {
                        ADD_FAILURE() << changed.error().text();
                        co_return;
                    }
                    // There are three ends to tell apart: an error, an empty optional when the
                    // short way declines the commit, and a conversion. Declining is a failure
                    // here, since these trees come from git itself.
                    if (!*changed) {
                        ADD_FAILURE() << "a tree git wrote was declined";
                        continue;
                    }
                    const push::ConvertedTree& got = **changed;
                    expect_same_conversion(got, *whole);
                    // The base holds no tree after the conversion exactly when the tree was given
                    // up to it.
                    EXPECT_EQ(base.tree.files() == nullptr, h.taken);
                    if (!got.edited) {
                        ADD_FAILURE() << "no edit positions";
                        continue;
                    }
                    // The edit positions must pass the fit check against the parent's size before
                    // the splice below is tried with them.
                    EXPECT_TRUE(splice_fits(got.tree.size(), got.edited->set, got.edited->dropped, parent_tree.size()));
                    auto spliced = spliced_manifest_text(got.tree.size(), got.edited->set, got.set, got.edited->dropped,
                                                         parent_text);
                    if (!spliced) {
                        ADD_FAILURE() << "the splice did not fit";
                        continue;
                    }
                    expect_same_manifest(*spliced, encoded);
                    // The general entry point gets the same positions and parent text, and has to
                    // give the encoded manifest as well.
                    expect_same_manifest(manifest_text(got.tree, got.edited->set, got.edited->dropped, parent_text),
                                         encoded);
                }
                // Moved only after all holdings are done, as their copies and the parent's
                // manifest text come from the old tree. The result of this commit is the parent in
                // the next round.
                parent_tree = std::move(whole->tree);
            }
        });
    }
}

TEST_F(PushConvertTest, TheHeadALandingLeavesIsTheParentSeedingGives) {
    for (uint32_t seed : {4u, 5u, 6u}) {
        SCOPED_TRACE(seed);
        // A repository of its own for each seed, so every landing starts without a main branch.
        const store::Repo repo = make_repo("seeded-" + std::to_string(seed), "ws");
        RandomPushHistory history(seed, 30);
        history.grow(6);
        const auto commits = history.write(git_, "landed-" + std::to_string(seed));
        auto landed = land(repo, commits.back(), "", *core::steady_clock(), core::Clock::TimePoint::max());
        ASSERT_TRUE(landed) << landed.error().text();
        const std::string changeset = run(store::ref_target(*store_, repo, "main")).value();
        // The landing must have left its head under the git commit id; landed_base below depends
        // on finding it.
        ASSERT_NE(bridge().landed_heads().find(repo.id, commits.back()), nullptr);

        const push::PushContext ctx = context(repo);
        with_files(repo, [&](push::PushFiles& from_head) -> core::Task<void> {
            auto reused = push::landed_base(ctx, from_head, changeset, commits.back());
            if (!reused) {
                ADD_FAILURE() << "the landed head was not taken over";
                co_return;
            }
            EXPECT_FALSE(push::landed_base(ctx, from_head, std::string(64, 'f'), commits.back()))
                << "a head stands only for the changeset the store records";
            // The closure is a temporary that lives until the co_await is over, so its captures
            // hold while the inner coroutine is suspended.
            co_await [&]() -> core::Task<void> {
                // Shares the reader, uploader and memo with from_head but keeps its own list of
                // blobs. That is what makes the comparison of the two lists below mean something.
                push::PushFiles from_store(from_head.cat_file, from_head.uploader, from_head.blob_memo);
                auto seeded = co_await push::seed_parent(ctx, from_store, changeset, commits.back());
                if (!seeded) {
                    ADD_FAILURE() << "seeding gave no base";
                    co_return;
                }
                // Either base may come without a tree, and both pointers are followed below.
                if (reused->tree.files() == nullptr || seeded->tree.files() == nullptr) {
                    ADD_FAILURE() << "a base without its tree";
                    co_return;
                }
                EXPECT_EQ(*reused->tree.files(), *seeded->tree.files());
                EXPECT_EQ(reused->git_tree, seeded->git_tree);
                EXPECT_TRUE(seeded->same_files);
                EXPECT_EQ(reused->same_files, seeded->same_files);
                EXPECT_EQ(from_head.blobs, from_store.blobs);
                // The text can be held in another form, so the manifest is compared only when it
                // is there as a finished text.
                const auto* text = std::get_if<std::shared_ptr<const ManifestText>>(&reused->text);
                if (text != nullptr && *text) expect_same_manifest(**text, manifest_text(*seeded->tree.files()));
            }();
        });
    }
}

// Trees git writes and the system refuses, each converted from what it changes and
// whole: both tell the pusher the same.
TEST_F(PushConvertTest, TreesTheSystemRefusesAreRefusedAlikeEitherWay) {
    const std::string blob = git_.git({"hash-object", "-w", "--stdin"}, "one\n");
    const std::string other = git_.git({"hash-object", "-w", "--stdin"}, "two\n");
    // A git tree entry holds the object id as raw bytes, not as hex.
    auto raw_id = [](const std::string& hex) { return core::decode_hex(hex).value(); };
    // A tree of its entries as given, in that order, written as git would take it.
    auto tree_of = [&](const std::vector<GitTreeEntry>& entries) {
        std::string body;
        // An entry is the mode, a space, the name, a zero byte and the raw id. The zero byte is
        // built with a count, since appending the literal "\0" would add nothing.
        for (const GitTreeEntry& e : entries) body += e.mode + " " + e.name + std::string(1, '\0') + raw_id(e.id);
        // --literally makes git store the body without checking it as a tree, so the entries go in
        // just as each case lists them.
        return git_.git({"hash-object", "-w", "-t", "tree", "--literally", "--stdin"}, body);
    };
    auto commit_of = [&](const std::string& tree, const std::string& parent) {
        std::vector<std::string> args{"-c", "user.name=Ada", "-c", "user.email=ada@example.com", "commit-tree", tree,
                                      "-m", "c"};
        if (!parent.empty()) args.insert(args.end(), {"-p", parent});
        return git_.git(args);
    };
    std::vector<GitTreeEntry> many;
    // The numbers run from 100000 to 104998, all of one width, so the order they are made in is
    // also the sorted order a tree needs. "g1" and "g2" sort after them.
    for (int i = 0; i < 4999; ++i) many.push_back({"100644", "f" + std::to_string(100000 + i), blob});
    std::vector<GitTreeEntry> more = many;
    // 4999 files and these two make 5001, one more than the limit, while the parent stays below
    // it.
    more.push_back({"100644", "g1", other});
    more.push_back({"100644", "g2", other});
    // A folder with the single file x, which is why the messages below name a/x and .zerva/x.
    const std::string sub = tree_of({{"100644", "x", other}});

    struct Case {
        const char* name;
        std::vector<GitTreeEntry> parent;
        std::vector<GitTreeEntry> child;
        const char* told; // what the pusher is told holds this
    };
    const std::vector<Case> cases{
        {"more files than a tree holds", many, more, "broken: a tree holds at most 5000 files"},
        {"a file and a folder of one name", {{"100644", "a", blob}},
         {{"100644", "a", blob}, {"40000", "a", sub}}, "broken: a/x: a is a file, not a folder"},
        {"a name with a backslash", {{"100644", "a", blob}}, {{"100644", "a", blob}, {"100644", "b\\c", other}},
         "error: \"b\\\\c\": a path may not hold control characters or backslashes"},
        {"a .zerva folder", {{"100644", "a", blob}}, {{"40000", ".zerva", sub}, {"100644", "a", blob}},
         "error: .zerva/x: .zerva/ is never committed"},
        {"a name git keeps and a path may not hold", {{"100644", "a", blob}},
         {{"100644", "a", blob}, {"100644", "t\tname", other}}, "a path may not hold control characters"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string parent_tree = tree_of(c.parent);
        const std::string parent = commit_of(parent_tree, "");
        const std::string child = commit_of(tree_of(c.child), parent);
        with_files(repo_, [&](push::PushFiles& files) -> core::Task<void> {
            const store::Tree empty;
            auto converted = co_await push::convert_whole(files, parent, parsed(parent), empty);
            if (!converted) {
                ADD_FAILURE() << converted.error().text();
                co_return;
            }
            const store::Tree parent_files = std::move(converted->tree);
            const GitCommit commit = parsed(child);
            auto whole = co_await push::convert_whole(files, child, commit, parent_files);
            push::Base base{push::BaseTree::shared(std::make_shared<const store::Tree>(parent_files)), parent_tree, true,
                            true, {}, {}};
            ReadTrees mine;
            auto changed = co_await push::convert_changed(files, child, commit, base, mine, false);
            const std::string told = outcome(whole);
            // Checks the text itself and not only that both ways agree, so two conversions wrong
            // in the same way do not pass.
            EXPECT_NE(told.find(c.told), std::string::npos) << told;
            // An error from the short way gets the prefix that outcome() gives, so that it can be
            // compared with the text of the whole conversion.
            if (!changed) {
                EXPECT_EQ("error: " + changed.error().text(), told);
            } else if (*changed) {
                EXPECT_EQ(outcome(std::move(**changed)), told);
            } // declined: the commit is converted whole
        });
    }
}

// A push of many groups of the pipeline, with forks and merges, lands every commit as the
// changeset of exactly its files, each with the changesets of its parents.
TEST_F(PushConvertTest, ALandingOfManyGroupsWithMergesKeepsEveryTree) {
    const store::Repo repo = make_repo("merges", "ws");
    // Gives 23 commits, numbered from 0. Commit 7 forks from 3, and 13 has the parents 12 and 6.
    // Commit 18 forks from 9, and 19 has the parents 18 and 17. Commits 20 to 22 follow, so every
    // commit can be reached from the last one, the only one pushed.
    RandomPushHistory history(8, 30);
    history.grow(6);
    history.fork_from(3);
    history.grow(5);
    history.merge_from(6);
    history.grow(4);
    history.fork_from(9);
    // size() is 19 here, so this names commit 17, the last one before the fork.
    history.merge_from(history.size() - 2);
    history.grow(3);
    const auto commits = history.write(git_, "merges");
    ASSERT_EQ(commits.size(), history.size());
    ASSERT_GT(commits.size(), 16u); // more than two groups of the pipeline
    auto landed = land(repo, commits.back(), "", *core::steady_clock(), core::Clock::TimePoint::max());
    ASSERT_TRUE(landed) << landed.error().text();
    const std::string head = run(store::ref_target(*store_, repo, "main")).value();
    EXPECT_EQ(landed->message,
              "zerva: main is at " + std::to_string(commits.size()) + " changesets " + core::short_id(head));

    auto found = run(store::find_changesets_by_git_sha(*store_, repo, commits)).value();
    // One changeset for each git commit; the lookups with at() below rely on none being absent.
    ASSERT_EQ(found.size(), commits.size());
    for (size_t i = 0; i < commits.size(); ++i) {
        SCOPED_TRACE(i);
        const std::string& changeset = found.at(commits[i]);
        auto stored = run(store::read_changeset(*store_, repo, changeset)).value();
        // The parent indexes are turned into changeset ids in the same order, so swapped parents
        // of a merge would show.
        std::vector<std::string> parents;
        for (size_t p : history.parents(i)) parents.push_back(found.at(commits[p]));
        EXPECT_EQ(stored.parents, parents);
        auto tree = run(store::read_changeset_and_tree(*store_, repo, changeset)).value();
        // Built from the snapshot alone: a file is named by the SHA-256 of its content, not by
        // git's blob id. The comparison covers sizes, the executable flag and the order of the
        // files too.
        store::Tree expected;
        for (const auto& [path, file] : history.files(i))
            expected.push_back({path, core::sha256_hex(file.content), static_cast<int64_t>(file.content.size()),
                                file.executable});
        EXPECT_EQ(*tree, expected);
    }
}

TEST_F(PushConvertTest, ALandingPastItsDeadlineWritesNothing) {
    struct Case {
        const char* name;
        std::chrono::minutes passed; // before the landing starts
        bool lands;
    };
    // The deadline is 10 minutes after the clock's start and still counts as in time: 10 minutes
    // passed lands, 11 does not.
    const std::vector<Case> cases{
        {"before its deadline", std::chrono::minutes(0), true},
        {"at its deadline", std::chrono::minutes(10), true},
        {"past its deadline", std::chrono::minutes(11), false},
    };
    // Goes up by one for each case, giving every case its own repository, branch and history. The
    // last use in a round raises it.
    uint32_t seed = 7;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const store::Repo repo = make_repo("deadline-" + std::to_string(seed), "ws");
        RandomPushHistory history(seed, 10);
        history.grow(2);
        const auto commits = history.write(git_, "deadline-" + std::to_string(seed++));
        // This clock moves only when told to, so the landing sees one fixed time however long it
        // really takes.
        auto clock = zerva::testing::ManualClock::create();
        // Taken before the clock is advanced; taken after, the deadline would move along and never
        // be passed.
        const auto deadline = clock->now() + std::chrono::minutes(10);
        clock->advance(c.passed);
        auto landed = land(repo, commits.back(), "", *clock, deadline);
        const std::string target = run(store::ref_target(*store_, repo, "main")).value();
        // The history has one first commit and two grown ones, so a landing records 3 rows and a
        // refused one none.
        const int64_t rows = count("SELECT count(*) FROM git_commits WHERE repo_id = " + std::to_string(repo.id));
        if (c.lands) {
            ASSERT_TRUE(landed) << landed.error().text();
            EXPECT_EQ(landed->message, "zerva: main is at 3 changesets " + core::short_id(target));
            EXPECT_EQ(rows, 3);
        } else {
            ASSERT_FALSE(landed);
            ASSERT_NE(landed.error().as_internal(), nullptr) << landed.error().debug();
            EXPECT_EQ(landed.error().text(), "gitbridge: the landing ran past its deadline");
            EXPECT_EQ(target, "");
            EXPECT_EQ(rows, 0);
            // No head may be left either: a later push could otherwise start from a landing that
            // the store does not hold.
            EXPECT_EQ(bridge().landed_heads().find(repo.id, commits.back()), nullptr);
        }
    }
}

} // namespace
} // namespace zerva::gitbridge
