// Changesets exported from their first parent's git tree, checked against the same
// changesets exported whole: random histories must come out as the same commits, and
// what the edit cannot stand on is exported whole.

#include <gtest/gtest.h>

#include "gitbridge/export.hpp"
#include "store/git.hpp"
#include "tests/gitbridge/random_files.hpp"
#include "tests/gitbridge/store_mirror.hpp"

namespace zerva::gitbridge::testing {
namespace {

namespace fs = std::filesystem;

struct ExportRun {
    CommitMemo commits;
    size_t from_parent = 0;
    size_t whole = 0;
    size_t from_rows = 0;
};

// How a changeset's changes are found: from its stored file changes, as ref sync reads
// them, or from its manifest and its parent's.
enum class Changes { Rows, Manifests };

class FromParentTest : public StoreMirrorTest {
public:
    std::string commit_on(const std::string& ref, const Files& files, std::vector<std::string> parents,
                          const std::string& message) {
        return commit(ref, files, std::move(parents), message);
    }

protected:
    // git with its input, an identity and nothing of the user's.
    zerva::testing::ProcessResult git_in(const fs::path& dir, std::vector<std::string> args, std::string input = {}) {
        args.insert(args.begin(), {"git", "--git-dir", dir.string(), "-c", "user.name=t", "-c", "user.email=t@t"});
        std::map<std::string, std::optional<std::string>> env{
            {"GIT_CONFIG_NOSYSTEM", "1"}, {"GIT_CONFIG_GLOBAL", "/dev/null"}, {"HOME", dir_.path().string()}};
        auto r = zerva::testing::run_process(args, zerva::testing::ProcessOptions{std::move(input), env, std::nullopt});
        EXPECT_EQ(r.status, 0) << r.err;
        while (!r.out.empty() && r.out.back() == '\n') r.out.pop_back();
        return r;
    }

    // A new bare mirror at dir_/name.
    fs::path bare(const std::string& name) {
        const fs::path dir = dir_.path() / name;
        auto r = git(dir, {"init", "--bare", "--quiet", dir.string()});
        EXPECT_EQ(r.status, 0) << r.err;
        return dir;
    }

    // Every changeset of the repo, oldest first.
    std::vector<std::string> all_changesets() {
        std::vector<std::string> ids;
        std::istringstream in(sql("SELECT string_agg(id, ' ' ORDER BY seq) FROM changesets WHERE repo_id = " +
                                  std::to_string(repo_.id)));
        for (std::string id; in >> id;) ids.push_back(id);
        return ids;
    }

    // Exports `ids` in order into the mirror at `dir`, starting from what `known` says the
    // mirror holds, one way or the other.
    ExportRun export_into(const fs::path& dir, const std::vector<std::string>& ids, bool from_parent,
                          CommitMemo known = {}, Changes changes = Changes::Rows,
                          size_t memo_bound = BoundedMemo::kBound) {
        std::vector<std::string> wanted = ids;
        for (const auto& [cs, commit] : known) wanted.push_back(cs);
        auto rows = run(store::load_changesets_with_git(*store_, repo_, wanted));
        EXPECT_TRUE(rows) << rows.error().text();
        ReadChangesets read;
        for (store::ChangesetWithGit& row : *rows) {
            row.git_sha.reset();
            row.raw.reset();
            read.emplace(row.changeset.id, std::move(row));
        }
        BoundedMemo memo(memo_bound);
        ExportContext ctx{bridge(), repo_, memo, dir, std::nullopt, {}, {}};
        ctx.from_parent = from_parent;
        ExportRun out;
        out.commits = std::move(known);
        auto done = run([](ExportContext& c, const ReadChangesets& r, const std::vector<std::string>& list,
                           CommitMemo& commits, bool from_rows) -> core::Task<core::RepoResult<void>> {
            core::RepoResult<void> result;
            // As ref sync exports: their changes read a stretch at a time, their objects
            // written together.
            if (from_rows) result = co_await export_changesets(c, r, commits, list);
            for (const std::string& id : list) {
                if (!result || from_rows) break;
                auto commit = co_await export_changeset(c, r, commits, id);
                if (!commit) {
                    result = std::unexpected(commit.error());
                    break;
                }
                commits.insert_or_assign(id, std::move(*commit));
            }
            if (c.cat_file) co_await CatFile::close(std::move(*c.cat_file));
            co_return result;
        }(ctx, read, ids, out.commits, changes == Changes::Rows));
        EXPECT_TRUE(done) << done.error().text();
        out.from_parent = ctx.counts.from_parent;
        out.whole = ctx.counts.whole;
        out.from_rows = ctx.counts.from_rows;
        return out;
    }

    // Points a branch at each commit of `commits` so that fsck follows all of them.
    void expect_complete(const fs::path& dir, const CommitMemo& commits) {
        for (const auto& [cs, commit] : commits) git_in(dir, {"update-ref", "refs/heads/c" + cs.substr(0, 12), commit});
        expect_fsck(dir);
    }
};

// A random history of two branches: files added, changed, removed and made executable or
// plain, in folders up to five deep, folders emptied, files turned into folders of the same
// name and back, and merges either way.
class History {
public:
    History(FromParentTest& t, uint32_t seed) : t_(t), random_(seed, 6) {}

    void grow(size_t steps) {
        for (size_t i = 0; i < steps; ++i) {
            const bool side = side_started_ && pick(3) == 0;
            Files& files = side ? side_files_ : main_files_;
            const size_t edits = 1 + pick(3);
            for (size_t e = 0; e < edits; ++e) edit(files);
            if (!side_started_ && !main_head_.empty() && pick(6) == 0) { // the side branch starts here
                side_started_ = true;
                side_files_ = main_files_;
                edit(side_files_);
                side_head_ = commit("side", side_files_, {main_head_});
                continue;
            }
            if (side_started_ && pick(7) == 0) { // a merge, into main or into side
                Files merged = main_files_;
                for (const auto& [p, f] : side_files_)
                    if (pick(2) == 0 && fits(merged, p)) merged[p] = f;
                if (pick(2) == 0) {
                    main_files_ = merged;
                    main_head_ = commit("main", merged, {main_head_, side_head_});
                } else {
                    side_files_ = merged;
                    side_head_ = commit("side", merged, {side_head_, main_head_});
                }
                continue;
            }
            if (side) side_head_ = commit("side", files, {side_head_});
            else main_head_ = commit("main", files, main_head_.empty() ? std::vector<std::string>{} : std::vector{main_head_});
        }
    }

private:
    size_t pick(size_t n) { return random_.pick(n); }
    void edit(Files& files) { random_.edit(files); }
    static bool fits(const Files& files, const std::string& path) { return RandomFiles::fits(files, path); }

    std::string commit(const std::string& ref, const Files& files, std::vector<std::string> parents) {
        return t_.commit_on(ref, files, std::move(parents), "change " + std::to_string(counter_++));
    }

    FromParentTest& t_;
    RandomFiles random_;
    Files main_files_, side_files_;
    std::string main_head_, side_head_;
    bool side_started_ = false;
    size_t counter_ = 0;
};

TEST_F(FromParentTest, RandomHistoriesComeOutAsWhenExportedWhole) {
    // Each seed a repo of its own.
    for (uint32_t seed : {1u, 2u, 3u}) {
        SCOPED_TRACE(seed);
        const std::string n = std::to_string(seed);
        repo_ = make_repo("app-" + n, "ws");
        History history(*this, seed);
        history.grow(60);
        const std::vector<std::string> ids = all_changesets();
        const ExportRun edited = export_into(bare("edited-" + n), ids, true);
        const ExportRun manifests = export_into(bare("manifests-" + n), ids, true, {}, Changes::Manifests);
        const ExportRun whole = export_into(bare("whole-" + n), ids, false);
        EXPECT_EQ(edited.commits, whole.commits);
        EXPECT_EQ(manifests.commits, whole.commits);
        EXPECT_EQ(edited.whole, 1u); // the root
        EXPECT_EQ(edited.from_parent, ids.size() - 1);
        EXPECT_EQ(edited.from_rows, ids.size() - 1);
        EXPECT_EQ(manifests.from_parent, ids.size() - 1);
        EXPECT_EQ(manifests.from_rows, 0u);
        EXPECT_EQ(whole.from_parent, 0u);
        expect_complete(dir_.path() / ("edited-" + n), edited.commits);

        // A repo whose older changesets were written before their rows told the files' bits:
        // those are edited from their manifests, the rest from their rows.
        std::string older;
        for (size_t i = 1; i < ids.size(); i += 2) older += (older.empty() ? "'" : ", '") + ids[i] + "'";
        sql("UPDATE file_changes SET executable = NULL WHERE repo_id = " + std::to_string(repo_.id) +
            " AND changeset IN (" + older + ")");
        const size_t without_bits = std::stoul(sql("SELECT count(DISTINCT changeset) FROM file_changes WHERE repo_id = " +
                                                   std::to_string(repo_.id) + " AND blob IS NOT NULL AND executable IS NULL"));
        ASSERT_GT(without_bits, 0u);
        const ExportRun mixed = export_into(bare("mixed-" + n), ids, true);
        EXPECT_EQ(mixed.commits, whole.commits);
        EXPECT_EQ(mixed.from_parent, ids.size() - 1);
        EXPECT_EQ(mixed.from_rows, ids.size() - 1 - without_bits);
    }
}

TEST_F(FromParentTest, WhatTheEditCannotStandOnIsExportedWhole) {
    const std::string c1 = commit("main", {{"a", {"1\n"}}, {"d/e", {"2\n"}}});
    const std::string c2 = commit("main", {{"a", {"1b\n"}}, {"d/e", {"2\n"}}});
    const fs::path dir = bare("mirror");
    const ExportRun first = export_into(dir, {c1}, true);
    ASSERT_EQ(first.whole, 1u);
    const std::string k1 = first.commits.at(c1);

    // The parent known from an earlier run: its commit is read to find its tree.
    const ExportRun later = export_into(dir, {c2}, true, {{c1, k1}});
    EXPECT_EQ(later.from_parent, 1u);
    EXPECT_EQ(later.commits.at(c2), export_into(dir, {c2}, false, {{c1, k1}}).commits.at(c2));

    const std::string d = git_in(dir, {"rev-parse", k1 + ":d"}).out;
    const std::string a = git_in(dir, {"rev-parse", k1 + ":a"}).out;
    auto raw = [](const std::string& hex) {
        std::string out;
        for (size_t i = 0; i < hex.size(); i += 2) out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
        return out;
    };
    auto commit_of = [&](const std::string& tree) { return git_in(dir, {"commit-tree", tree, "-m", "crafted"}).out; };
    const fs::path body = dir_.path() / "tree-body";
    zerva::testing::write_file(body, "40000 d" + std::string(1, '\0') + raw(d) + "100644 a" + std::string(1, '\0') + raw(a));
    struct Case {
        std::string name, parent;
    };
    const std::vector<Case> cases = {
        {"a parent commit the mirror lacks", std::string(40, '1')},
        {"a parent tree without the changed file", commit_of(git_in(dir, {"mktree"}, "040000 tree " + d + "\td\n").out)},
        {"a parent tree out of git's order",
         commit_of(git_in(dir, {"hash-object", "-t", "tree", "-w", "--literally", body.string()}).out)},
        {"a parent tree with a folder where the changed file is",
         commit_of(git_in(dir, {"mktree"}, "040000 tree " + d + "\ta\n040000 tree " + d + "\td\n").out)},
        {"a parent that is not a commit", d},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ExportRun tried = export_into(dir, {c2}, true, {{c1, c.parent}});
        EXPECT_EQ(tried.from_parent, 0u);
        EXPECT_EQ(tried.whole, 1u);
        EXPECT_EQ(tried.commits.at(c2), export_into(dir, {c2}, false, {{c1, c.parent}}).commits.at(c2));
    }
}

// More small files than are held in memory at once, added whole and then all changed:
// those past what is held are written on the way (exported whole) or one by one (edited
// from the parent), and every object reaches the mirror either way.
TEST_F(FromParentTest, MoreSmallFilesThanAreHeldAtOnceAreAllWritten) {
    const std::string filler(60000, 'x');
    Files files;
    for (int i = 0; i < 300; ++i) files["m" + std::to_string(i % 10) + "/f" + std::to_string(i)] = {std::to_string(i) + filler};
    std::vector<std::string> ids{commit("main", files)};
    for (auto& [path, file] : files) file.content += "changed\n";
    ids.push_back(commit("main", files));

    const ExportRun edited = export_into(bare("edited"), ids, true);
    const ExportRun whole = export_into(bare("whole"), ids, false);
    EXPECT_EQ(edited.commits, whole.commits);
    EXPECT_EQ(edited.from_parent, 1u);
    EXPECT_EQ(whole.whole, 2u);
    expect_complete(dir_.path() / "edited", edited.commits);
    expect_complete(dir_.path() / "whole", whole.commits);
}

// A changeset whose new contents outgrow the blob memo while it is written, with many
// paths of one content among them: the memo empties between the first path of that
// content and the next, and each still gets the content's git blob.
TEST_F(FromParentTest, AMemoThatEmptiesWhileAChangesetIsWrittenLosesNoPath) {
    Files files{{"base.txt", {"base\n"}}};
    std::vector<std::string> ids{commit("main", files)};
    for (int i = 0; i < 40; ++i) {
        const std::string name = "s/f" + std::to_string(100 + i);
        files[name] = {i % 2 == 0 ? std::string("shared\n") : "own " + std::to_string(i) + "\n"};
    }
    ids.push_back(commit("main", files));

    const ExportRun edited = export_into(bare("edited"), ids, true, {}, Changes::Rows, 3);
    const ExportRun whole = export_into(bare("whole"), ids, false, {}, Changes::Rows, 3);
    EXPECT_EQ(edited.commits, whole.commits);
    EXPECT_EQ(edited.from_parent, 1u);
    expect_complete(dir_.path() / "edited", edited.commits);
    expect_complete(dir_.path() / "whole", whole.commits);
}

} // namespace
} // namespace zerva::gitbridge::testing
