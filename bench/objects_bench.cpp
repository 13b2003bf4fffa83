// The folder object store on the hot paths of a commit and a read: putting a 50 MiB blob
// (copied, hashed and forced to disk in one pass) beside `dd bs=1M conv=fsync` writing
// as much on the same disk, and reading it back with its SHA-256 checked beside
// `sha256sum` of the same file (ratios, minimums and medians as compare.hpp describes).
// Small puts show what forcing each object to disk costs.
//
// The folders are made under $TMPDIR (else /tmp); run with TMPDIR on the disk that
// matters.

#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "bench/compare.hpp"
#include "core/runtime.hpp"
#include "core/sha256.hpp"
#include "objects/blob_uploader.hpp"
#include "objects/disk_store.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace zerva;

constexpr size_t kBlobSize = size_t{50} << 20;

struct BenchDir {
    fs::path path;
    BenchDir() {
        const char* base = std::getenv("TMPDIR");
        std::string templ = std::string(base && *base ? base : "/tmp") + "/zerva-bench-XXXXXX";
        if (!::mkdtemp(templ.data())) std::abort();
        path = templ;
    }
    ~BenchDir() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

std::string blob_bytes(size_t n, uint64_t seed) {
    std::string s(n, '\0');
    uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
    for (size_t i = 0; i + 8 <= n; i += 8) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        std::memcpy(s.data() + i, &x, 8);
    }
    return s;
}

template <class F>
void run_task(F make) {
    auto r = core::block_on_single([&]() -> core::Task<core::Result<>> {
        auto out = co_await make();
        if (!out) co_return core::fail(out.error().text());
        co_return core::Result<>{};
    });
    if (!r) {
        std::fprintf(stderr, "bench: %s\n", r.error().text().c_str());
        std::abort();
    }
}

int run_command(std::vector<std::string> argv) {
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid;
    int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return -1;
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::shared_ptr<objects::DiskStore> open_store(const BenchDir& dir) {
    auto s = objects::DiskStore::open((dir.path / "objects").string());
    if (!s) std::abort();
    return *s;
}

// Each run puts the blob and runs dd once, one right after the other; the target (the
// put at 0.7 of dd's throughput or more) is at most 1/0.7 of dd's time.
void BM_DiskPut50MiBVsDd(benchmark::State& state) {
    BenchDir dir;
    auto store = open_store(dir);
    const std::string bytes = blob_bytes(kBlobSize, 1);
    const std::string id = core::sha256_hex(bytes);
    const std::string file = objects::disk_object_path(store->root(), id);
    const std::string dd_out = (dir.path / "dd.out").string();
    bench::Comparison dd("dd", 1 / 0.7);
    for (auto _ : state) {
        bench::settle();
        const double put_s = bench::seconds_of([&] {
            run_task([&]() -> objects::Task<objects::ObjectResult<>> {
                objects::BytesReader body(bytes);
                co_return co_await store->put("ws", id, body, 0);
            });
        });
        fs::remove(file);
        bench::settle();
        int status = 0;
        const double dd_s = bench::seconds_of([&] {
            status = run_command({"dd", "if=/dev/zero", "of=" + dd_out, "bs=1M", "count=50", "conv=fsync"});
        });
        if (status != 0) {
            state.SkipWithError("dd failed");
            break;
        }
        fs::remove(dd_out);
        state.SetIterationTime(put_s);
        dd.add(put_s, dd_s);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBlobSize));
    dd.report(state);
}
BENCHMARK(BM_DiskPut50MiBVsDd)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(bench::runs(9));

// Reads the stored blob whole with its SHA-256 checked, then runs sha256sum on the same
// file (both from the page cache); the target (the read at 0.8 of sha256sum's throughput
// or more) is at most 1/0.8 of its time.
void BM_ReadObject50MiBVsSha256sum(benchmark::State& state) {
    BenchDir dir;
    auto store = open_store(dir);
    const std::string bytes = blob_bytes(kBlobSize, 2);
    const std::string id = core::sha256_hex(bytes);
    run_task([&]() -> objects::Task<objects::ObjectResult<>> {
        objects::BytesReader body(bytes);
        co_return co_await store->put("ws", id, body, 0);
    });
    const std::string file = objects::disk_object_path(store->root(), id);
    bench::Comparison sha256sum("sha256sum", 1 / 0.8);
    for (auto _ : state) {
        size_t got = 0;
        const double read_s = bench::seconds_of([&] {
            run_task([&]() -> objects::Task<objects::ObjectResult<>> {
                auto r = co_await objects::read_object(*store, "ws", id);
                if (!r) co_return objects::object_fail(std::move(r).error());
                got = r->size();
                co_return objects::ObjectResult<>{};
            });
        });
        if (got != kBlobSize) state.SkipWithError("short read");
        int status = 0;
        const double sum_s = bench::seconds_of([&] { status = run_command({"sha256sum", file}); });
        if (status != 0) {
            state.SkipWithError("sha256sum failed");
            break;
        }
        state.SetIterationTime(read_s);
        sha256sum.add(read_s, sum_s);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBlobSize));
    sha256sum.report(state);
}
BENCHMARK(BM_ReadObject50MiBVsSha256sum)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(bench::runs(9));

// A commit of many small files: each put forces its object and its folder to disk.
void BM_DiskPutSmall(benchmark::State& state) {
    BenchDir dir;
    auto store = open_store(dir);
    const size_t size = static_cast<size_t>(state.range(0));
    uint64_t seed = 100;
    for (auto _ : state) {
        state.PauseTiming();
        const std::string bytes = blob_bytes(size, ++seed);
        const std::string id = core::sha256_hex(bytes);
        state.ResumeTiming();
        run_task([&]() -> objects::Task<objects::ObjectResult<>> {
            objects::BytesReader body(bytes);
            co_return co_await store->put("ws", id, body, 0);
        });
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_DiskPutSmall)->Arg(4096)->Unit(benchmark::kMicrosecond)->UseRealTime();

} // namespace
