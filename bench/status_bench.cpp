// The working folder's scan over 5000 files (a tree's limit): warm (nothing changed, every
// file on the fast path) beside `git status` on the same files, and cold (every stored
// mtime 0, so every file is hashed) beside `sha256sum` over the same bytes. The files
// are in the page cache for both sides; the references include their process start, the
// scan runs in this process. Both scans are bound by the file system: the warm one by one
// lstat per file, the cold one by hashing.
//
// Then the programs whole, each run of ours right before a run of git's: `zerva version`
// beside `git version` (start-up alone, target at most 1.5x), and `zerva status` in the
// same folder beside `git status`, warm (target at most 1.3x) and cold (every file's
// modification time moved before each side, so both read and hash every file, target at
// most 1.2x).

#include <benchmark/benchmark.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "bench/compare.hpp"
#include "core/sha256.hpp"
#include "tests/support/process.hpp"
#include "workdir/format.hpp"
#include "workdir/scan.hpp"

namespace {

namespace fs = std::filesystem;
namespace wd = zerva::workdir;
namespace bench = zerva::bench;
using zerva::testing::run_process;

constexpr int kFiles = 5000;

// 5000 files of 1 to 17 KiB in 50 folders, committed to git and recorded in a state.
struct StatusTree {
    zerva::testing::TempDir dir{"zerva-status-bench"};
    wd::State state;
    std::vector<std::string> paths;
    int64_t bytes = 0;
    int64_t first_second = 0; // the files' first modification time, in whole seconds

    StatusTree() {
        const std::string root = dir.path().string();
        const int64_t old = wd::now_nanos() - 3600LL * 1'000'000'000;
        first_second = old / 1'000'000'000;
        for (int i = 0; i < kFiles; ++i) {
            const std::string rel = "d" + std::to_string(i % 50) + "/f" + std::to_string(i) + ".txt";
            std::string content(1024 + static_cast<size_t>(i) * 7919 % 16384, 'a' + static_cast<char>(i % 26));
            content += std::to_string(i);
            auto file = wd::write_folder_file(root, rel, content, i % 10 == 0);
            if (!file) std::abort();
            const struct timespec times[2] = {{0, UTIME_OMIT}, {old / 1'000'000'000, old % 1'000'000'000}};
            ::utimensat(AT_FDCWD, (dir.path() / rel).c_str(), times, 0);
            state.files[rel] = wd::FileState{zerva::core::sha256_hex(content), file->size, old, file->executable};
            paths.push_back(rel);
            bytes += file->size;
        }
        state.repo = "bench";
        state.written_at = wd::now_nanos();
        zerva::testing::ProcessOptions in_root;
        in_root.cwd = dir.path();
        run_process({"git", "init", "-q"}, in_root);
        run_process({"git", "add", "-A"}, in_root);
        run_process({"git", "-c", "user.name=b", "-c", "user.email=b@b", "commit", "-qm", "all"}, in_root);
        run_process({"git", "status", "--porcelain"}, in_root); // git's index now holds fresh stat data
        wd::WorkingFolder folder{root, state};
        if (!wd::write_state(folder)) std::abort();
        state.written_at = folder.state.written_at;
        // git's own files are outside the scan: zerva ignores .git/, and git .zerva/.
        std::ofstream(dir.path() / ".git" / "info" / "exclude") << ".zerva/\n";
    }

    // Moves every file's modification time to a new moment an hour or more ago (a new one
    // on every call), so that neither side's record of it holds any more. Each moment is a
    // whole second of its own below the first times: git compares the seconds of a file's
    // times only, and a time moved by a millisecond within its second (with a change time
    // in the second of git's last look) left git's record standing, so git read no file.
    void move_mtimes() {
        static int64_t step = 0;
        const int64_t at = (first_second - ++step) * 1'000'000'000;
        const struct timespec times[2] = {{0, UTIME_OMIT}, {at / 1'000'000'000, at % 1'000'000'000}};
        for (const auto& rel : paths) ::utimensat(AT_FDCWD, (dir.path() / rel).c_str(), times, 0);
    }
};

StatusTree& tree() {
    static StatusTree t;
    return t;
}

void BM_StatusWarm5000BesideGit(benchmark::State& state) {
    auto& t = tree();
    bench::Comparison git("git_status", 1.0);
    zerva::testing::ProcessOptions in_root;
    in_root.cwd = t.dir.path();
    // git stats the files of its index on several threads (core.preloadIndex); the scan
    // runs on the caller's thread alone. git on one thread tells the two apart.
    std::vector<double> serial;
    for (auto _ : state) {
        size_t changes = 0;
        const double ours = bench::seconds_of([&] {
            auto st = wd::scan_changes(t.dir.path().string(), t.state);
            changes = st ? st->changes.size() : 1;
        });
        if (changes != 0) {
            state.SkipWithError("the warm scan found changes");
            break;
        }
        const double theirs = bench::seconds_of([&] { run_process({"git", "status", "--porcelain"}, in_root); });
        serial.push_back(bench::seconds_of([&] {
            run_process({"git", "-c", "core.preloadIndex=false", "status", "--porcelain"}, in_root);
        }));
        git.add(ours, theirs);
        state.SetIterationTime(ours);
    }
    git.report(state);
    state.counters["git_one_thread_ms_median"] = bench::min_median(serial).median * 1e3;
}
BENCHMARK(BM_StatusWarm5000BesideGit)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(bench::runs(9));

void BM_StatusCold5000BesideSha256sum(benchmark::State& state) {
    auto& t = tree();
    wd::State cold = t.state;
    for (auto& [path, f] : cold.files) f.mtime = 0;
    std::vector<std::string> argv = {"sha256sum", "--"};
    argv.insert(argv.end(), t.paths.begin(), t.paths.end());
    zerva::testing::ProcessOptions in_root;
    in_root.cwd = t.dir.path();
    // Ours over theirs: at most 1.25, that is at least 80% of sha256sum's throughput.
    bench::Comparison sum("sha256sum", 1.25);
    for (auto _ : state) {
        size_t changes = 0;
        const double ours = bench::seconds_of([&] {
            auto st = wd::scan_changes(t.dir.path().string(), cold);
            changes = st ? st->changes.size() : 1;
        });
        if (changes != 0) {
            state.SkipWithError("the cold scan found changes");
            break;
        }
        const double theirs = bench::seconds_of([&] { run_process(argv, in_root); });
        sum.add(ours, theirs);
        state.SetIterationTime(ours);
    }
    sum.report(state);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * t.bytes);
}
BENCHMARK(BM_StatusCold5000BesideSha256sum)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(bench::runs(9));


// Runs argv in `cwd` and answers its time, or a negative one when it fails.
double seconds_of_run(const std::vector<std::string>& argv, const fs::path& cwd) {
    zerva::testing::ProcessOptions o;
    o.cwd = cwd;
    int status = 0;
    const double seconds = bench::seconds_of([&] { status = run_process(argv, o).status; });
    return status == 0 ? seconds : -1;
}

// Ours and git's, one right after the other in every run; `before` (untimed) comes before
// each side.
void beside_git(benchmark::State& state, const std::vector<std::string>& ours_argv,
                const std::vector<std::string>& git_argv, double target, const std::function<void()>& before) {
    auto& t = tree();
    bench::Comparison git("git", target);
    for (auto _ : state) {
        before();
        const double ours = seconds_of_run(ours_argv, t.dir.path());
        before();
        const double theirs = seconds_of_run(git_argv, t.dir.path());
        if (ours < 0 || theirs < 0) {
            state.SkipWithError("a command failed");
            break;
        }
        git.add(ours, theirs);
        state.SetIterationTime(ours);
    }
    git.report(state);
}

void BM_VersionBesideGit(benchmark::State& state) {
    beside_git(state, {zerva::testing::zerva_exe(), "version"}, {"git", "version"}, 1.5, [] {});
}
BENCHMARK(BM_VersionBesideGit)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(bench::runs(15));

void BM_StatusCommandWarm5000BesideGit(benchmark::State& state) {
    beside_git(state, {zerva::testing::zerva_exe(), "status"}, {"git", "status", "--porcelain"}, 1.3, [] {});
}
BENCHMARK(BM_StatusCommandWarm5000BesideGit)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(bench::runs(15));

void BM_StatusCommandCold5000BesideGit(benchmark::State& state) {
    beside_git(state, {zerva::testing::zerva_exe(), "status"}, {"git", "status", "--porcelain"}, 1.2,
               [] { tree().move_mtimes(); });
}
BENCHMARK(BM_StatusCommandCold5000BesideGit)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(bench::runs(9));

} // namespace
