// The query operations' git work and answers on a bare mirror of 10,000 files in 100
// folders and 1000 commits (the first adds every file, each later one changes ten),
// each beside the git command that answers the same question run directly in the same
// run, its output read to the end (target: at most 1.3x):
//   - log: 50 commits from HEAD (ours: the log run, its records read and the answer
//     written; git: the same log command);
//   - tree: one folder of 100 files (git: ls-tree -l -z of the folder);
//   - file: one 2 KB file, header and bytes read to the end (git: cat-file blob);
//   - grep: a fixed string that 20 files hold, over the whole tree (git: the same grep).
// The revisions are commit ids already resolved, as the query API's refresh leaves
// them. Ratios, minimums and medians as compare.hpp describes.

#include <benchmark/benchmark.h>

#include <boost/asio/io_context.hpp>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/compare.hpp"
#include "core/process.hpp"
#include "proxy/exec.hpp"
#include "proxy/query.hpp"
#include "proxy/query_ops.hpp"
#include "tests/support/async.hpp"
#include "tests/support/process.hpp"

namespace {

using namespace zerva;

constexpr int kFolders = 100;
constexpr int kFilesPerFolder = 100;
constexpr int kCommits = 1000;
constexpr int kChangedPerCommit = 10;
constexpr double kTarget = 1.3;

std::string file_text(int file, int version) {
    std::string text = "// file " + std::to_string(file) + " version " + std::to_string(version) + "\n";
    text += "marker-" + std::to_string(file % 500) + "-end\n";
    while (text.size() < 2000) text += "some ordinary source text that says nothing in particular\n";
    return text;
}

std::string file_path(int file) {
    return "d" + std::to_string(file / kFilesPerFolder) + "/f" + std::to_string(file % kFilesPerFolder) + ".txt";
}

// The mirror, written by git fast-import in one go.
struct Mirror {
    testing::TempDir dir{"zerva-query-bench"};
    proxy::QueryGit git;
    std::string head;

    Mirror() {
        const std::string bare = (dir / "mirror.git").string();
        check(testing::run_process({"git", "init", "-q", "--bare", bare}), "init");
        std::string stream;
        auto data = [&](const std::string& bytes) {
            stream += "data " + std::to_string(bytes.size()) + "\n" + bytes + "\n";
        };
        const int files = kFolders * kFilesPerFolder;
        for (int c = 0; c < kCommits; ++c) {
            stream += "commit refs/heads/main\n";
            stream += "committer Bench <bench@example.com> " + std::to_string(1700000000 + c * 60) + " +0000\n";
            data("change " + std::to_string(c) + "\n\nthe body of change " + std::to_string(c) + "\n");
            if (c == 0) {
                for (int f = 0; f < files; ++f) {
                    stream += "M 100644 inline " + file_path(f) + "\n";
                    data(file_text(f, 0));
                }
            } else {
                for (int k = 0; k < kChangedPerCommit; ++k) {
                    const int f = (c * 37 + k * 1009) % files;
                    stream += "M 100644 inline " + file_path(f) + "\n";
                    data(file_text(f, c));
                }
            }
        }
        testing::ProcessOptions options;
        options.input = std::move(stream);
        check(testing::run_process({"git", "--git-dir", bare, "fast-import", "--quiet"}, options), "fast-import");
        check(testing::run_process({"git", "--git-dir", bare, "symbolic-ref", "HEAD", "refs/heads/main"}), "HEAD");
        git = proxy::QueryGit{bare, "git", {}};
        head = check(testing::run_process({"git", "--git-dir", bare, "rev-parse", "main"}), "rev-parse").out;
        head.resize(40);
    }

    static testing::ProcessResult check(testing::ProcessResult r, const char* what) {
        if (r.status != 0) throw std::runtime_error(std::string(what) + ": " + r.err);
        return r;
    }
};

Mirror& mirror() {
    static Mirror m;
    return m;
}

// The same git command, started as the query runs start theirs, its output read whole.
void run_git_directly(const std::vector<std::string>& args) {
    core::Command command = proxy::query_git_command(mirror().git, args);
    command.out = core::Stdio::pipe;
    command.err = core::Stdio::pipe;
    auto out = core::run_command(command);
    if (!out.status || !out.status->success() || out.out.empty()) throw std::runtime_error("git failed");
    benchmark::DoNotOptimize(out.out.data());
}

template <class Ours>
void compare(benchmark::State& state, Ours ours, const std::vector<std::string>& git_args) {
    mirror();
    bench::Comparison cmp("git", kTarget);
    boost::asio::io_context io;
    for (auto _ : state) {
        const double t_ours = bench::seconds_of([&] { ours(io); });
        const double t_git = bench::seconds_of([&] { run_git_directly(git_args); });
        state.SetIterationTime(t_ours);
        cmp.add(t_ours, t_git);
    }
    cmp.report(state);
}

void must(const proxy::QueryResult<std::string>& r) {
    if (!r || r->empty()) throw std::runtime_error(r ? "empty answer" : r.error().text());
    benchmark::DoNotOptimize(r->data());
}

void BM_QueryLog50(benchmark::State& state) {
    const std::string head = mirror().head;
    compare(
        state,
        [&](boost::asio::io_context& io) {
            must(testing::run_on(io, proxy::query_log_json(mirror().git, {head, "", 50, 0, false})));
        },
        {"log", std::string(proxy::kLogFormatArg), std::string(proxy::kLogNulArg), "-n", "50", "--skip=0",
         "--end-of-options", head, "--"});
}

void BM_QueryTreeFolder(benchmark::State& state) {
    const std::string head = mirror().head;
    compare(state,
            [&](boost::asio::io_context& io) {
                must(testing::run_on(io, proxy::query_tree_json(mirror().git, head, "d42")));
            },
            {"ls-tree", "-l", "-z", head + ":d42"});
}

core::Task<std::size_t> read_file(std::string head) {
    auto blob = co_await proxy::stream_blob(mirror().git, std::move(head), "d42/f7.txt", "bench", nullptr);
    if (!blob) throw std::runtime_error(blob.error().text());
    std::size_t total = 0;
    for (;;) {
        auto piece = co_await blob->body->next();
        if (!piece) throw std::runtime_error(piece.error().text());
        if (piece->empty()) break;
        total += piece->size();
    }
    blob->body.reset();
    co_return total;
}

void BM_QueryFile(benchmark::State& state) {
    const std::string head = mirror().head;
    compare(
        state,
        [&](boost::asio::io_context& io) {
            if (testing::run_on(io, read_file(head)) == 0) throw std::runtime_error("empty file");
        },
        {"cat-file", "blob", head + ":d42/f7.txt"});
}

void BM_QueryGrep(benchmark::State& state) {
    const std::string head = mirror().head;
    compare(state,
            [&](boost::asio::io_context& io) {
                must(testing::run_on(
                    io, proxy::query_grep_json(mirror().git, {head, "", "marker-42-", false, false, 100})));
            },
            {"grep", "-z", "-n", "-I", "--no-color", "--full-name", "-F", "-e", "marker-42-", head, "--"});
}

} // namespace

BENCHMARK(BM_QueryLog50)->UseManualTime()->Iterations(zerva::bench::runs(30))->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QueryTreeFolder)->UseManualTime()->Iterations(zerva::bench::runs(30))->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QueryFile)->UseManualTime()->Iterations(zerva::bench::runs(30))->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QueryGrep)->UseManualTime()->Iterations(zerva::bench::runs(20))->Unit(benchmark::kMillisecond);
