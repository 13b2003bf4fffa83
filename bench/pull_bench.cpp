// A working folder's pull of a changeset that changes 500 of 5000 files of 1 KiB against
// the built `zerva serve --hosted` on loopback (main's head and manifest, the scan, 500
// downloads eight at a time, the writes and the new state file), beside `git pull -q` of
// the same change from a local bare repo in the same run (git_pull). The folder has no
// changes of its own, so nothing is merged; the three-way merge of large texts is
// BM_Merge3_10k's. Ratios, minimums and medians as compare.hpp describes; the target is
// at most 2x git's time.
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
#include "workdir/pull.hpp"
#include "workdir/scan.hpp"

namespace {

using namespace zerva;
namespace wd = zerva::workdir;

constexpr int kFiles = 5000;
constexpr int kChanged = 500;
constexpr std::size_t kFileBytes = 1024;

// Files `first` to `last` (of 5000, in 50 folders) with contents of their own for `tag`.
void write_files(const std::string& root, int first, int last, const std::string& tag) {
    for (int i = first; i < last; ++i) {
        const std::string rel = "d" + std::to_string(i % 50) + "/f" + std::to_string(i) + ".txt";
        std::string content(kFileBytes, static_cast<char>('a' + i % 26));
        const std::string head = tag + ":" + std::to_string(i);
        content.replace(0, head.size(), head);
        if (!wd::write_folder_file(root, rel, content, false)) throw std::runtime_error("write " + rel);
    }
}

void sh(const std::string& script, const std::filesystem::path& cwd) {
    zerva::testing::ProcessOptions o;
    o.cwd = cwd;
    auto r = zerva::testing::run_process({"sh", "-c", script}, o);
    if (r.status != 0) throw std::runtime_error(script + ": " + r.err);
}

void BM_FolderPull500Of5000BesideGit(benchmark::State& state) {
    const bench::LiveServer& s = bench::live_server();
    auto api = std::make_shared<const client::ApiClient>(s.client());
    bench::Comparison git("git_pull", 2);
    int run = 0;
    const std::string git_commit = "git -c user.name=b -c user.email=b@b -c gc.auto=0 -c maintenance.auto=false ";
    for (auto _ : state) {
        ++run;
        const std::string repo = "pull" + std::to_string(run), tag = "r" + std::to_string(run);
        if (!zerva::testing::run(api->send("POST", "/w/local/repos", {}, "{\"name\":\"" + repo + "\"}"), 1))
            throw std::runtime_error("create repo");
        zerva::testing::TempDir dir{"zerva-pull-bench"};
        const std::filesystem::path a = dir / "a", b = dir / "b", bare = dir / "bare.git", ga = dir / "ga", gb = dir / "gb";

        // The base in a folder that commits, copied whole as the folder that pulls.
        wd::WorkingFolder writer{a.string(), wd::State{repo, "local", "", {}, {}, 0}};
        write_files(writer.root, 0, kFiles, tag);
        if (!wd::write_state(writer)) throw std::runtime_error("write state");
        if (!zerva::testing::run(wd::commit_folder(writer, *api, "base"), 1)) throw std::runtime_error("commit base");
        sh("cp -a a b", dir.path());
        write_files(writer.root, 0, kChanged, tag + "x");
        if (!zerva::testing::run(wd::commit_folder(writer, *api, "change"), 1)) throw std::runtime_error("commit");
        auto puller = wd::open_working_folder(b.string());
        if (!puller) throw std::runtime_error(puller.error().text());

        // The same two commits through a bare git repo.
        sh("git init -q --bare bare.git && git init -q ga", dir.path());
        write_files(ga.string(), 0, kFiles, tag);
        sh("git add -A && " + git_commit + "commit -qm base && git push -q ../bare.git HEAD:refs/heads/main", ga);
        sh("git clone -q -b main bare.git gb", dir.path());
        write_files(ga.string(), 0, kChanged, tag + "x");
        sh("git add -A && " + git_commit + "commit -qm change && git push -q ../bare.git HEAD:refs/heads/main", ga);

        bench::settle();
        const double ours = bench::seconds_of([&] {
            auto r = zerva::testing::run(wd::pull_folder(*puller, api), 1);
            if (!r || r->updated.size() != kChanged) throw std::runtime_error("pull");
        });
        bench::settle();
        const double theirs = bench::seconds_of([&] { sh(git_commit + "pull -q --ff-only", gb); });
        git.add(ours, theirs);
        state.SetIterationTime(ours);
    }
    git.report(state);
}
BENCHMARK(BM_FolderPull500Of5000BesideGit)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(bench::runs(5));

} // namespace
