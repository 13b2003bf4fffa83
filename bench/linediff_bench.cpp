// Line diff and three-way merge, with `git diff --no-index` on the same files as the
// yardstick for the diff.

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "linediff/linediff.hpp"

extern char** environ;

namespace {

namespace ld = zerva::linediff;

// Source-like lines, all distinct.
std::string code_line(std::size_t i, const char* tag) {
    return "    auto " + std::string(tag) + std::to_string(i) + " = compute(input[" + std::to_string(i % 977) +
           "], " + std::to_string(i * 31 % 1000) + ");\n";
}

// `lines` lines and a copy of them with `percent` percent of the lines replaced, spread
// over the text at seeded random positions.
struct TextPair {
    std::string old_text, new_text;
};

TextPair make_pair(std::size_t lines, double percent, std::uint32_t seed) {
    std::mt19937 rng(seed);
    std::bernoulli_distribution changed(percent / 100.0);
    TextPair p;
    for (std::size_t i = 0; i < lines; ++i) {
        p.old_text += code_line(i, "v");
        p.new_text += changed(rng) ? code_line(i, "w") : code_line(i, "v");
    }
    return p;
}

const TextPair& diff_pair() {
    static const TextPair pair = make_pair(100000, 1.0, 1);
    return pair;
}

void BM_UnifiedDiff_100k_1pct(benchmark::State& state) {
    const auto& p = diff_pair();
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto patch = ld::unified_diff_bytes("a/f", "b/f", p.old_text, p.new_text, 3);
        bytes = patch.size();
        benchmark::DoNotOptimize(patch);
    }
    state.counters["patch_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_UnifiedDiff_100k_1pct)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same two files on disk, diffed by git as a child process writing to /dev/null.
void BM_GitDiffNoIndex_100k_1pct(benchmark::State& state) {
    const auto& p = diff_pair();
    char templ[] = "/tmp/linediff-bench-XXXXXX";
    if (!mkdtemp(templ)) {
        state.SkipWithError("mkdtemp failed");
        return;
    }
    const std::filesystem::path dir = templ;
    std::ofstream(dir / "old", std::ios::binary) << p.old_text;
    std::ofstream(dir / "new", std::ios::binary) << p.new_text;

    const std::string old_path = (dir / "old").string(), new_path = (dir / "new").string();
    std::vector<std::string> args = {"git", "diff", "--no-index", "--no-color", "--no-ext-diff", "-U3", old_path, new_path};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_strings = {"GIT_CONFIG_NOSYSTEM=1", "GIT_CONFIG_GLOBAL=/dev/null", "HOME=" + dir.string(),
                                            "LC_ALL=C"};
    if (const char* path = std::getenv("PATH")) env_strings.push_back(std::string("PATH=") + path);
    std::vector<char*> envp;
    for (auto& e : env_strings) envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    for (auto _ : state) {
        pid_t pid = 0;
        if (posix_spawnp(&pid, "git", &actions, nullptr, argv.data(), envp.data()) != 0) {
            state.SkipWithError("cannot run git");
            break;
        }
        int status = 0;
        waitpid(pid, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 1) {
            state.SkipWithError("git diff did not report a difference");
            break;
        }
    }
    posix_spawn_file_actions_destroy(&actions);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}
BENCHMARK(BM_GitDiffNoIndex_100k_1pct)->Unit(benchmark::kMillisecond)->UseRealTime();

// Two files with nothing in common but every third line: the search stops at its work
// budget and reports the rest as replaced.
void BM_DiffLines_BudgetExhausted_50k(benchmark::State& state) {
    std::string a, b;
    for (std::size_t i = 0; i < 50000; ++i) {
        a += code_line(i, "v");
        b += code_line(i, i % 3 == 0 ? "v" : "w");
    }
    auto la = ld::split_lines(a), lb = ld::split_lines(b);
    for (auto _ : state) benchmark::DoNotOptimize(ld::diff_lines(la, lb));
}
BENCHMARK(BM_DiffLines_BudgetExhausted_50k)->Unit(benchmark::kMillisecond)->UseRealTime();

// A clean merge of 10,000-line texts, each side with edits at its own 1% of the lines.
void BM_Merge3_10k(benchmark::State& state) {
    std::string base, ours, theirs;
    for (std::size_t i = 0; i < 10000; ++i) {
        base += code_line(i, "v");
        ours += i % 100 == 17 ? code_line(i, "o") : code_line(i, "v");
        theirs += i % 100 == 67 ? code_line(i, "t") : code_line(i, "v");
    }
    std::size_t conflicts = 0;
    for (auto _ : state) {
        auto m = ld::merge3(base, ours, theirs);
        conflicts = m.conflicts;
        benchmark::DoNotOptimize(m);
    }
    state.counters["conflicts"] = static_cast<double>(conflicts);
}
BENCHMARK(BM_Merge3_10k)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
