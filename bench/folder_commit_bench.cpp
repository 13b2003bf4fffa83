// A working folder's commit of 1000 new 1 KiB files against the built `zerva serve
// --hosted` on loopback (the scan, the hashing, the missing-blob query, the commit with
// every content and the new state file), beside `git add -A && git commit -q` of the same
// files in a fresh git repo in the same run (git_add_commit). Each run commits to a repo
// of its own with contents no earlier run sent, so every blob is uploaded. No target:
// the figure is reported beside git's. The client's own share is small (its CPU time is
// about a tenth of the wall time); the server's durable writes bound the rest, about two
// fsync calls a blob, which git's default settings do not make. Ratios, minimums and medians as compare.hpp
// describes.
//
// The cluster is the test fixture's when ZERVA_TEST_POSTGRES_ENV names its env file,
// else one started here with the test support code. Folders are made under $TMPDIR
// (else /tmp).

#include <benchmark/benchmark.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "bench/compare.hpp"
#include "bench/live_server.hpp"
#include "client/api.hpp"
#include "tests/e2e/hosted_setup.hpp"
#include "tests/support/async.hpp"
#include "tests/support/process.hpp"
#include "workdir/commit.hpp"
#include "workdir/scan.hpp"

namespace {

using namespace zerva;
namespace wd = zerva::workdir;

constexpr int kFiles = 1000;
constexpr std::size_t kFileBytes = 1024;

// 1000 files of 1 KiB in 20 folders, with contents of their own for run `run`.
void write_files(const std::string& root, int run) {
    for (int i = 0; i < kFiles; ++i) {
        const std::string rel = "d" + std::to_string(i % 20) + "/f" + std::to_string(i) + ".txt";
        std::string content(kFileBytes, static_cast<char>('a' + i % 26));
        const std::string tag = std::to_string(run) + ":" + std::to_string(i);
        content.replace(0, tag.size(), tag);
        if (!wd::write_folder_file(root, rel, content, false)) throw std::runtime_error("write " + rel);
    }
}

void BM_FolderCommit1000BesideGit(benchmark::State& state) {
    const bench::LiveServer& s = bench::live_server();
    auto api = s.client();
    bench::Comparison git("git_add_commit", 0);
    int run = 0;
    for (auto _ : state) {
        ++run;
        const std::string repo = "bench" + std::to_string(run);
        if (!zerva::testing::run(api.send("POST", "/w/local/repos", {}, "{\"name\":\"" + repo + "\"}"), 1))
            throw std::runtime_error("create repo");
        zerva::testing::TempDir ours_dir{"zerva-commit-bench"}, git_dir{"zerva-commit-bench-git"};
        wd::WorkingFolder folder{ours_dir.path().string(), wd::State{repo, "local", "", {}, {}, 0}};
        if (!wd::write_state(folder)) throw std::runtime_error("write state");
        write_files(folder.root, run);
        write_files(git_dir.path().string(), run);
        zerva::testing::ProcessOptions in_git;
        in_git.cwd = git_dir.path();
        zerva::testing::run_process({"git", "init", "-q"}, in_git);

        bench::settle();
        const double ours = bench::seconds_of([&] {
            auto r = zerva::testing::run(wd::commit_folder(folder, api, "bench"), 1);
            if (!r) throw std::runtime_error(r.error().text());
        });
        bench::settle();
        const double theirs = bench::seconds_of([&] {
            zerva::testing::run_process({"sh", "-c",
                                  "git add -A && git -c user.name=b -c user.email=b@b -c gc.auto=0 "
                                  "-c maintenance.auto=false commit -qm bench"},
                                 in_git);
        });
        git.add(ours, theirs);
        state.SetIterationTime(ours);
    }
    git.report(state);
}
BENCHMARK(BM_FolderCommit1000BesideGit)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(bench::runs(7));

} // namespace
