// Mirrors of store histories, made, synced and rebuilt by the bridge and read by the real
// git: clones, fsck, the branches against the recorded git commits, the git commands a
// sync runs, a failing branch update and folders that stand where a mirror belongs.

#include "gitbridge/mirror.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <functional>

#include "core/unique_fd.hpp"
#include "gitbridge/refsync.hpp"
#include "gitbridge/upkeep.hpp"
#include "tests/gitbridge/store_mirror.hpp"

namespace zerva::gitbridge::testing {
namespace {

namespace fs = std::filesystem;

class MirrorTest : public StoreMirrorTest {
protected:
    // main: c1, c2, then m merging feature (c1, f1); release stays at c1.
    void make_history() {
        base_ = {{"README", {"hello\n"}},
                 {"bin/run.sh", {"#!/bin/sh\necho run\n", true}},
                 {"empty", {""}},
                 {"a.txt", {"a\n"}},
                 {"a/b.txt", {"b\n"}},
                 {"a0", {"zero\n"}}};
        c1_ = commit("main", base_);
        feature_ = base_;
        feature_["docs/guide.md"] = {"# guide\n"};
        feature_["bin/run.sh"].content = "#!/bin/sh\necho feature\n";
        f1_ = commit("feature", feature_, {c1_});
        main_ = base_;
        main_["README"] = {"hello world\n"};
        main_.erase("a0");
        c2_ = commit("main", main_);
        merged_ = main_;
        merged_["docs/guide.md"] = feature_["docs/guide.md"];
        merged_["bin/run.sh"] = feature_["bin/run.sh"];
        m_ = commit("main", merged_, {c2_, f1_}, "Merge feature");
        sql("INSERT INTO refs (repo_id, name, target) VALUES (" + std::to_string(repo_.id) + ", 'release', '" + c1_ +
            "'), (" + std::to_string(repo_.id) + ", 'old.lock', '" + c2_ + "')");
    }

    core::RepoResult<void> ensure(MirrorState& state) {
        return run(ensure_mirror(bridge(), repo_, state));
    }
    core::RepoResult<void> rebuild() { return run(rebuild_mirror(bridge(), repo_)); }
    core::RepoResult<void> sync(MirrorState& state, const fs::path& dir) {
        return run(sync_refs(bridge(), repo_, dir, state.landed_pushes, state.blob_memo));
    }

    // What the bridge folder holds besides the workspace folders.
    std::vector<std::string> temporaries() {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(bridge().dir()))
            if (e.path().filename().string().starts_with(".")) names.push_back(e.path().filename().string());
        return names;
    }

    std::string config(const fs::path& dir, const std::string& key) {
        auto r = git(dir, {"config", "--get", key});
        while (!r.out.empty() && r.out.back() == '\n') r.out.pop_back();
        return r.status == 0 ? r.out : "<" + std::to_string(r.status) + ">";
    }

    Files base_, feature_, main_, merged_;
    std::string c1_, f1_, c2_, m_;
};

TEST_F(MirrorTest, AHistoryWithMergesIsClonedAsStored) {
    make_history();
    MirrorState state;
    auto made = ensure(state);
    ASSERT_TRUE(made) << made.error().text();
    EXPECT_EQ(state.verified, repo_.id);

    // The new mirror: bare, HEAD on main, the fixed configuration.
    EXPECT_EQ(mirror(), bridge().dir() / "ws" / "app.git");
    EXPECT_EQ(zerva::testing::read_file(mirror() / "HEAD"), "ref: refs/heads/main\n");
    const std::vector<std::pair<std::string, std::string>> want_config = {
        {"zerva.repo", std::to_string(repo_.id)},
        {"core.bare", "true"},
        {"core.logallrefupdates", "false"},
        {"gc.auto", "0"},
        {"maintenance.auto", "false"},
        {"receive.autogc", "false"},
        {"receive.fsckobjects", "true"},
        {"receive.denydeletes", "true"},
        {"receive.denynonfastforwards", "true"},
        {"receive.maxinputsize", "419430400"},
        {"uploadpack.allowfilter", "true"},
        {"uploadpack.allowreachablesha1inwant", "true"}};
    for (const auto& [key, value] : want_config) EXPECT_EQ(config(mirror(), key), value) << key;
    EXPECT_TRUE(temporaries().empty());

    // One row per changeset, none with raw bytes; a branch per valid ref at its commit.
    EXPECT_EQ(recorded_rows(), 4);
    EXPECT_EQ(count("SELECT count(*) FROM git_commits WHERE raw IS NOT NULL"), 0);
    EXPECT_EQ(heads(mirror()), "feature " + recorded(f1_) + "\nmain " + recorded(m_) + "\nrelease " + recorded(c1_));
    EXPECT_EQ(expected_heads(), "feature " + recorded(f1_) + "\nmain " + recorded(m_) + "\nold.lock " +
                                    recorded(c2_) + "\nrelease " + recorded(c1_));
    auto parents = git(mirror(), {"rev-list", "--parents", "-n", "1", "main"});
    EXPECT_EQ(parents.out, recorded(m_) + " " + recorded(c2_) + " " + recorded(f1_) + "\n");
    auto log = git(mirror(), {"log", "--format=%an <%ae> %at %s", "-n", "1", "main"});
    EXPECT_EQ(log.out, "Ada ada@example.com <user-1> 1714979289 Merge feature\n");
    expect_fsck(mirror());

    EXPECT_EQ(cloned("main"), merged_);
    EXPECT_EQ(cloned("feature"), feature_);
    EXPECT_EQ(cloned("release"), base_);
}

TEST_F(MirrorTest, ASyncOfAnUpToDateMirrorRunsOnlyForEachRef) {
    make_history();
    MirrorState state;
    ASSERT_TRUE(ensure(state));
    const std::vector<std::string> first = git_runs();
    ASSERT_FALSE(first.empty());
    EXPECT_TRUE(first.front().ends_with(" init --bare --quiet --initial-branch=main .")) << first.front();
    EXPECT_TRUE(first.back().ends_with(" update-ref --stdin")) << first.back();

    const std::string for_each_ref =
        "--git-dir " + mirror().string() + " for-each-ref --format=%(objectname) %(refname) refs/heads/";
    ASSERT_TRUE(ensure(state));
    EXPECT_EQ(git_runs(), std::vector<std::string>{for_each_ref});

    // After a restart the mirror is confirmed once, from its zerva.repo, and given the
    // settings that a mirror made by an earlier version lacks.
    ASSERT_EQ(git(mirror(), {"config", "--unset", "uploadpack.allowReachableSHA1InWant"}).status, 0);
    MirrorState restarted;
    ASSERT_TRUE(ensure(restarted));
    EXPECT_EQ(git_runs(), (std::vector<std::string>{
                              "--git-dir " + mirror().string() + " config --get zerva.repo",
                              "--git-dir " + mirror().string() + " config uploadpack.allowReachableSHA1InWant true",
                              for_each_ref}));
    EXPECT_EQ(restarted.verified, repo_.id);
    EXPECT_EQ(config(mirror(), "uploadpack.allowReachableSHA1InWant"), "true");

    // A new changeset is exported alone and recorded; the unchanged branches get no line.
    Files next = merged_;
    next["new.txt"] = {"new\n"};
    const std::string c3 = commit("main", next);
    ASSERT_TRUE(ensure(state));
    EXPECT_EQ(recorded_rows(), 5);
    EXPECT_EQ(heads(mirror()), "feature " + recorded(f1_) + "\nmain " + recorded(c3) + "\nrelease " + recorded(c1_));
    expect_fsck(mirror());
    EXPECT_EQ(cloned("main"), next);
}

TEST_F(MirrorTest, AFailingUpdateRefMovesNoBranch) {
    make_history();
    MirrorState state;
    ASSERT_TRUE(ensure(state));
    const std::string before = heads(mirror());
    Files on_main = merged_, on_feature = feature_;
    on_main["m.txt"] = {"m\n"};
    on_feature["f.txt"] = {"f\n"};
    const std::string c3 = commit("main", on_main);
    const std::string f2 = commit("feature", on_feature);
    // git cannot lock one of the two branches, so its transaction changes neither.
    zerva::testing::write_file(mirror() / "refs" / "heads" / "main.lock", "");

    auto failed = ensure(state);
    ASSERT_FALSE(failed);
    const std::string text = failed.error().text();
    EXPECT_TRUE(text.starts_with("git update-ref: exit status 128: ")) << text;
    EXPECT_NE(text.find("main.lock"), std::string::npos) << text;
    EXPECT_EQ(heads(mirror()), before);
    // The new commits are in the mirror and recorded already.
    EXPECT_EQ(recorded_rows(), 6);
    EXPECT_EQ(git(mirror(), {"cat-file", "-t", recorded(c3)}).out, "commit\n");

    fs::remove(mirror() / "refs" / "heads" / "main.lock");
    git_runs();
    ASSERT_TRUE(ensure(state));
    EXPECT_EQ(heads(mirror()), "feature " + recorded(f2) + "\nmain " + recorded(c3) + "\nrelease " + recorded(c1_));
    EXPECT_EQ(recorded_rows(), 6);
    expect_fsck(mirror());
}

TEST_F(MirrorTest, BranchesHeldByALandedPushAreLeftAlone) {
    make_history();
    MirrorState state;
    ASSERT_TRUE(ensure(state));
    // A branch only git has, and a store ref git is behind on.
    ASSERT_EQ(git(mirror(), {"update-ref", "refs/heads/pushed", recorded(c1_)}).status, 0);
    ASSERT_EQ(git(mirror(), {"update-ref", "refs/heads/feature", recorded(c1_)}).status, 0);
    ASSERT_EQ(git(mirror(), {"update-ref", "refs/heads/stray", recorded(c2_)}).status, 0);
    ASSERT_EQ(git(mirror(), {"update-ref", "refs/tags/v1", recorded(c2_)}).status, 0);
    state.landed_pushes = {{"pushed", 1}, {"feature", 2}, {"stray", 0}};
    ASSERT_TRUE(ensure(state));
    EXPECT_EQ(heads(mirror()), "feature " + recorded(c1_) + "\nmain " + recorded(m_) + "\npushed " + recorded(c1_) +
                                   "\nrelease " + recorded(c1_));
    EXPECT_EQ(git(mirror(), {"rev-parse", "refs/tags/v1"}).out, recorded(c2_) + "\n");

    state.landed_pushes.clear();
    ASSERT_TRUE(ensure(state));
    EXPECT_EQ(heads(mirror()), "feature " + recorded(f1_) + "\nmain " + recorded(m_) + "\nrelease " + recorded(c1_));
}

// A push of another server sharing the mirror records the branch it landed in its record
// in the mirror, locked while that push runs: until its receive-pack has moved the branch,
// no sync moves it, and a record whose push has ended holds nothing.
TEST_F(MirrorTest, BranchesLandedByAnotherServersRunningPushAreLeftAlone) {
    make_history();
    MirrorState state;
    ASSERT_TRUE(ensure(state));
    ASSERT_EQ(git(mirror(), {"update-ref", "refs/heads/feature", recorded(c1_)}).status, 0);
    ASSERT_EQ(git(mirror(), {"update-ref", "refs/heads/release", recorded(c2_)}).status, 0);
    // A lock on a descriptor of its own conflicts with the one the sync takes, as another
    // process's would.
    auto record = [&](const std::string& name, const std::string& text, bool running) {
        core::UniqueFd fd(::open((mirror() / name).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
        EXPECT_TRUE(fd);
        EXPECT_EQ(::write(fd.get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
        if (running) {
            EXPECT_EQ(::flock(fd.get(), LOCK_EX), 0);
        }
        return running ? std::move(fd) : core::UniqueFd();
    };
    core::UniqueFd running = record("zerva-push-Other1", "1 2 x:3\nseen tmp_objdir-incoming-a\nlanded feature\n", true);
    (void)record("zerva-push-Ended1", "1 2 x:3\nlanded release\n", false);
    ASSERT_TRUE(ensure(state));
    EXPECT_EQ(heads(mirror()), "feature " + recorded(c1_) + "\nmain " + recorded(m_) + "\nrelease " + recorded(c1_));

    running.reset(); // its push has ended
    ASSERT_TRUE(ensure(state));
    EXPECT_EQ(heads(mirror()), "feature " + recorded(f1_) + "\nmain " + recorded(m_) + "\nrelease " + recorded(c1_));
}

TEST_F(MirrorTest, RebuildsGiveTheRecordedCommits) {
    make_history();
    MirrorState state;
    ASSERT_TRUE(ensure(state));
    fs::path marker = mirror() / "objects" / "marker";
    zerva::testing::write_file(marker, "the mirror before");
    const std::string want = heads(mirror());

    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        auto rebuilt = rebuild();
        ASSERT_TRUE(rebuilt) << rebuilt.error().text();
        EXPECT_FALSE(fs::exists(marker));
        EXPECT_EQ(heads(mirror()), want);
        EXPECT_EQ(recorded_rows(), 4);
        EXPECT_EQ(config(mirror(), "zerva.repo"), std::to_string(repo_.id));
        EXPECT_TRUE(temporaries().empty());
        expect_fsck(mirror());
    }
    EXPECT_EQ(cloned("main"), merged_);

    // Whichever changesets lost their recorded commits (a run that exported them but
    // failed to record them), the history is walked through both kinds and comes out the
    // same, each changeset once.
    const std::vector<std::string> all{c1_, f1_, c2_, m_};
    for (unsigned dropped = 1; dropped < (1u << all.size()); ++dropped) {
        SCOPED_TRACE(dropped);
        std::string ids;
        for (size_t i = 0; i < all.size(); ++i)
            if (dropped & (1u << i)) ids += (ids.empty() ? "'" : ", '") + all[i] + "'";
        sql("DELETE FROM git_commits WHERE changeset IN (" + ids + ")");
        auto rebuilt = rebuild();
        ASSERT_TRUE(rebuilt) << rebuilt.error().text();
        EXPECT_EQ(heads(mirror()), want);
        EXPECT_EQ(recorded_rows(), 4);
    }

    // A rebuild whose sync fails leaves the mirror as it was and nothing behind.
    zerva::testing::write_file(marker, "still here");
    sql("UPDATE refs SET target = 'gone' WHERE repo_id = " + std::to_string(repo_.id) + " AND name = 'release'");
    auto failed = rebuild();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().text(), "gitbridge: app: a changeset of its history is missing");
    EXPECT_TRUE(fs::exists(marker));
    EXPECT_EQ(heads(mirror()), want);
    EXPECT_TRUE(temporaries().empty());
}

// The export writes a rebuild's few objects loose (many, as packs without deltas) and
// its branches as loose refs: the new mirror takes its place packed whole instead.
TEST_F(MirrorTest, ARebuiltMirrorIsKeptAsUpkeepKeepsOne) {
    make_history();
    auto rebuilt = rebuild();
    ASSERT_TRUE(rebuilt) << rebuilt.error().text();
    const MirrorShape shape = read_mirror_shape(mirror());
    EXPECT_EQ(shape.loose_objects, 0u);
    EXPECT_EQ(shape.packs.size(), 1u);
    EXPECT_EQ(shape.loose_refs, 0u);
    EXPECT_TRUE(plan_upkeep(shape).empty());
    EXPECT_TRUE(fs::exists(mirror() / "objects" / "pack" / "multi-pack-index"));
    auto graph = git(mirror(), {"commit-graph", "verify"});
    EXPECT_EQ(graph.status, 0) << graph.err;
    EXPECT_TRUE(fs::exists(mirror() / "objects" / "info" / "commit-graphs" / "commit-graph-chain"));
    EXPECT_EQ(heads(mirror()), "feature " + recorded(f1_) + "\nmain " + recorded(m_) + "\nrelease " + recorded(c1_));
    // Its upkeep has ended: the lock is free.
    core::UniqueFd lock(::open(upkeep_lock_path(mirror()).c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_TRUE(lock);
    EXPECT_EQ(::flock(lock.get(), LOCK_EX | LOCK_NB), 0);
    EXPECT_TRUE(temporaries().empty());
    expect_fsck(mirror());
    EXPECT_EQ(cloned("main"), merged_);
}

TEST_F(MirrorTest, WhatStandsAtTheMirrorsPlace) {
    const fs::path place = mirror();
    auto reset = [&] {
        fs::remove_all(place);
        fs::create_directories(place.parent_path());
    };
    auto make_git = [&](std::optional<std::string> id) {
        reset();
        ASSERT_EQ(git(place, {"init", "--quiet", "--bare"}).status, 0);
        if (id) {
            ASSERT_EQ(git(place, {"config", "zerva.repo", *id}).status, 0);
        }
        zerva::testing::write_file(place / "foreign", "x");
    };
    struct Case {
        std::string name;
        std::function<void()> prepare;
    };
    const std::vector<Case> replaced = {
        {"another repo's mirror", [&] { make_git(std::to_string(repo_.id + 1)); }},
        {"a mirror without zerva.repo", [&] { make_git(std::nullopt); }},
        {"a folder with a HEAD that is no git folder",
         [&] {
             reset();
             zerva::testing::write_file(place / "HEAD", "ref: refs/heads/main\n");
             zerva::testing::write_file(place / "foreign", "x");
         }},
        {"an empty folder", [&] {
             reset();
             fs::create_directories(place);
         }}};
    for (const Case& c : replaced) {
        SCOPED_TRACE(c.name);
        c.prepare();
        MirrorState state;
        auto made = ensure(state);
        ASSERT_TRUE(made) << made.error().text();
        EXPECT_FALSE(fs::exists(place / "foreign"));
        EXPECT_EQ(config(place, "zerva.repo"), std::to_string(repo_.id));
        EXPECT_EQ(state.verified, repo_.id);
        EXPECT_TRUE(temporaries().empty());
        expect_fsck(place);
    }

    // A folder with content but no HEAD is nobody's mirror to delete: every call fails.
    reset();
    zerva::testing::write_file(place / "notes.txt", "mine");
    for (int i = 0; i < 2; ++i) {
        MirrorState state;
        auto failed = ensure(state);
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error().text(), "Directory not empty (os error 39)");
        EXPECT_EQ(state.verified, 0);
        EXPECT_EQ(zerva::testing::read_file(place / "notes.txt"), "mine");
        EXPECT_TRUE(temporaries().empty());
    }
}

TEST_F(MirrorTest, ConcurrentSyncsRunOneAfterTheOther) {
    make_history();
    auto both = run([](GitBridge bridge, store::Repo repo) -> core::Task<std::pair<bool, bool>> {
        using namespace boost::asio::experimental::awaitable_operators;
        auto [one, two] = co_await (sync_mirror(bridge, repo) && sync_mirror(bridge, repo));
        co_return std::pair{one.has_value(), two.has_value()};
    }(bridge(), repo_));
    EXPECT_TRUE(both.first);
    EXPECT_TRUE(both.second);
    const std::vector<std::string> runs = git_runs();
    auto runs_of = [&](const std::string& what) {
        return std::count_if(runs.begin(), runs.end(), [&](const std::string& r) { return r.find(what) != r.npos; });
    };
    // The second found the mirror made and confirmed by the first.
    EXPECT_EQ(runs_of(" init "), 1);
    EXPECT_EQ(runs_of(" config --get "), 0);
    EXPECT_EQ(runs_of(" for-each-ref "), 2);
    EXPECT_EQ(heads(mirror()), "feature " + recorded(f1_) + "\nmain " + recorded(m_) + "\nrelease " + recorded(c1_));
}

} // namespace
} // namespace zerva::gitbridge::testing
