#pragma once
// A store on the test cluster with a bridge beside it: histories written through the
// changeset writer, mirrors made and synced by the bridge, and the real git to read them.
// The bridge's git is a wrapper around the real one that logs every command it runs.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "gitbridge/gitobj.hpp"
#include "gitbridge/lib.hpp"
#include "store/apply.hpp"
#include "store/queries.hpp"
#include "tests/gitbridge/git_repo.hpp"
#include "tests/support/manual_clock.hpp"
#include "tests/store/repo_fixture.hpp"

namespace zerva::gitbridge::testing {

using store::testing::RepoStoreTest;

struct File {
    std::string content;
    bool executable = false;
    friend bool operator==(const File&, const File&) = default;
};
using Files = std::map<std::string, File>;

class StoreMirrorTest : public RepoStoreTest {
protected:
    void SetUp() override {
        RepoStoreTest::SetUp();
        prepare_bridge();
    }

    // Whatever a test leaves at the mirror's place, git finds sound.
    void TearDown() override {
        if (bridge_ && std::filesystem::exists(mirror() / "HEAD")) expect_fsck(mirror());
    }

    // The repo and the bridge, once the store is open.
    void prepare_bridge() {
        repo_ = make_repo("app", "ws");
        const std::string real = resolve_git("").value();
        wrapper_ = dir_.path() / "logging-git";
        zerva::testing::write_file(wrapper_, "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" + log_path().string() +
                                                 "'\nexec '" + real + "' \"$@\"\n");
        ::chmod(wrapper_.c_str(), 0755);
        GitBridgeConfig config;
        config.dir = dir_.path() / "git";
        config.git = wrapper_.string();
        config.store = store_;
        config.clock = clock_;
        bridge_.emplace(GitBridge::create(std::move(config)).value());
    }

    std::filesystem::path log_path() const { return dir_.path() / "git.log"; }
    // The git commands run since the last call, one line each (arguments joined by blanks).
    std::vector<std::string> git_runs() {
        std::vector<std::string> lines;
        std::istringstream in(zerva::testing::read_file(log_path()));
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        std::filesystem::remove(log_path());
        return lines;
    }

    const GitBridge& bridge() const { return *bridge_; }
    std::filesystem::path mirror() const { return bridge_->mirror_path(repo_); }

    // A changeset with exactly `files` on `ref` (after its current head, or `parents`).
    std::string commit(const std::string& ref, const Files& files, std::vector<std::string> parents = {},
                       const std::string& message = "a change") {
        store::Tree tree;
        store::UploadedSizes uploaded;
        for (const auto& [path, file] : files) {
            const std::string blob = put_blob(file.content);
            tree.push_back(store::TreeEntry{path, blob, static_cast<int64_t>(file.content.size()), file.executable});
            uploaded[blob] = static_cast<int64_t>(file.content.size());
        }
        const std::string base = run(store::ref_target(*store_, repo_, ref)).value();
        if (parents.empty() && !base.empty()) parents.push_back(base);
        store::NewChangeset cs;
        cs.parents = std::move(parents);
        cs.tree = std::move(tree);
        cs.author_id = "user-1";
        cs.author_name = "Ada <ada@example.com>";
        cs.message = message;
        cs.at = core::DateTime::from_unix(1714979289, 500000000);
        std::vector<store::NewChangeset> list;
        list.push_back(std::move(cs));
        auto written = run(store::apply_changeset(*store_, repo_, ref, base, std::move(list), uploaded));
        EXPECT_TRUE(written) << written.error().text();
        return written ? written->back().id : std::string();
    }

    // The git commit recorded for a changeset ("" when none).
    std::string recorded(const std::string& changeset) {
        return sql("SELECT git_sha FROM git_commits WHERE repo_id = " + std::to_string(repo_.id) +
                   " AND changeset = '" + changeset + "'");
    }
    int64_t recorded_rows() {
        return count("SELECT count(*) FROM git_commits WHERE repo_id = " + std::to_string(repo_.id));
    }
    // "<branch> <git commit>" for every store ref, by the recorded rows, in name order.
    std::string expected_heads() {
        return sql("SELECT string_agg(r.name || ' ' || g.git_sha, E'\\n' ORDER BY r.name) FROM refs r JOIN "
                   "git_commits g ON g.repo_id = r.repo_id AND g.changeset = r.target WHERE r.repo_id = " +
                   std::to_string(repo_.id));
    }

    // Runs the real git on a mirror (or anywhere, with in_repo false).
    zerva::testing::ProcessResult git(const std::filesystem::path& dir, std::vector<std::string> args) {
        args.insert(args.begin(), {"--git-dir", dir.string()});
        args.insert(args.begin(), "git");
        std::map<std::string, std::optional<std::string>> env{
            {"GIT_CONFIG_NOSYSTEM", "1"}, {"GIT_CONFIG_GLOBAL", "/dev/null"}, {"HOME", dir_.path().string()}};
        return zerva::testing::run_process(args, zerva::testing::ProcessOptions{"", env, std::nullopt});
    }
    std::string heads(const std::filesystem::path& dir) {
        auto r = git(dir, {"for-each-ref", "--format=%(refname:lstrip=2) %(objectname)", "refs/heads/"});
        EXPECT_EQ(r.status, 0) << r.err;
        while (!r.out.empty() && r.out.back() == '\n') r.out.pop_back();
        return r.out;
    }
    void expect_fsck(const std::filesystem::path& dir) {
        auto r = git(dir, {"fsck", "--strict", "--no-dangling"});
        EXPECT_EQ(r.status, 0) << r.out << r.err;
    }

    // The files a fresh clone of the mirror checks out for a branch.
    Files cloned(const std::string& branch) {
        const std::filesystem::path into = dir_.path() / ("clone-" + std::to_string(clones_++));
        std::map<std::string, std::optional<std::string>> env{
            {"GIT_CONFIG_NOSYSTEM", "1"}, {"GIT_CONFIG_GLOBAL", "/dev/null"}, {"HOME", dir_.path().string()}};
        auto r = zerva::testing::run_process({"git", "clone", "--quiet", "--branch", branch, mirror().string(), into.string()},
                                             zerva::testing::ProcessOptions{"", env, std::nullopt});
        EXPECT_EQ(r.status, 0) << r.err;
        Files files;
        for (auto it = std::filesystem::recursive_directory_iterator(into); it != std::filesystem::recursive_directory_iterator();
             ++it) {
            if (it->path().filename() == ".git") {
                it.disable_recursion_pending();
                continue;
            }
            if (!it->is_regular_file()) continue;
            struct stat st {};
            ::stat(it->path().c_str(), &st);
            files[std::filesystem::relative(it->path(), into).string()] =
                File{zerva::testing::read_file(it->path()), (st.st_mode & 0100) != 0};
        }
        return files;
    }

    store::Repo repo_;
    std::filesystem::path wrapper_;
    std::optional<GitBridge> bridge_;
    // The bridge's: what it times a repo's idle state by.
    std::shared_ptr<zerva::testing::ManualClock> clock_ = zerva::testing::ManualClock::create();
    int clones_ = 0;
};

} // namespace zerva::gitbridge::testing
