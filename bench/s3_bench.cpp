// The S3 bucket store against moto_server on loopback, beside the AWS CLI doing the same transfers in the same
// run: 1000 blobs of 1 KiB put and got (the CLI: `aws s3 cp --recursive` of a folder of
// the same files), and one 50 MiB blob (the CLI: `aws s3 cp` of the same file). Ratios,
// minimums and medians as compare.hpp describes; the target is the store at least as
// fast as the CLI. The small transfers run 10 at a time on both sides (the CLI's default
// concurrency). The CLI's time includes its start-up, which is part of what a user waits
// for with it. The benchmark starts a moto_server of its own with its authentication
// off: with it on, moto refuses the CLI's signed listings, which `cp --recursive` needs;
// the store signs its requests all the same.
//
// Memory: a 50 MiB put goes through one 64 KiB buffer into a spool file and streams the
// file, so the peak resident size grows by far less than the blob; rss_growth_kib is the
// growth of the peak over the put (the blob comes from a generator, never held whole).

#include <benchmark/benchmark.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bench/compare.hpp"
#include "core/runtime.hpp"
#include "core/sha256.hpp"
#include "objects/blob_uploader.hpp"
#include "objects/s3_store.hpp"
#include "objects/task_group.hpp"
#include "tests/support/loopback.hpp"
#include "tests/support/moto.hpp"
#include "tests/support/process.hpp"

namespace {

namespace fs = std::filesystem;
using namespace zerva;
using objects::ObjectResult;
using objects::Task;

constexpr size_t kSmall = 1024;
constexpr size_t kSmallCount = 1000;
constexpr size_t kLarge = size_t{50} << 20;
constexpr size_t kInFlight = 10;

// Deterministic bytes, made piece by piece: the large blob is never in memory whole.
class GeneratedReader final : public objects::ByteReader {
public:
    GeneratedReader(uint64_t seed, size_t size) : x_(seed * 0x9E3779B97F4A7C15ull + 1), left_(size) {}
    Task<objects::ReadResult> read(std::span<char> buf) override {
        size_t n = std::min(buf.size() & ~size_t{7}, left_);
        if (n == 0) n = std::min(buf.size(), left_);
        for (size_t i = 0; i < n; i += 8) {
            x_ ^= x_ << 13, x_ ^= x_ >> 7, x_ ^= x_ << 17;
            std::memcpy(buf.data() + i, &x_, std::min<size_t>(8, n - i));
        }
        left_ -= n;
        co_return n;
    }

private:
    uint64_t x_;
    size_t left_;
};

std::string generated(uint64_t seed, size_t size) {
    std::string out(size, '\0');
    GeneratedReader r(seed, size);
    size_t at = 0;
    auto ok = core::block_on_single([&]() -> core::Task<core::Result<>> {
        while (at < size) {
            auto got = co_await r.read(std::span<char>(out.data() + at, std::min<size_t>(65536, size - at)));
            at += *got;
        }
        co_return core::Result<>{};
    });
    (void)ok;
    return out;
}

// moto_server on a free loopback port, stopped when the benchmark program ends.
struct BenchMoto {
    pid_t pid = -1;
    testing::MotoServer server;
    BenchMoto() {
        std::uint16_t port = 0;
        const int probe = testing::listen_on_loopback(port);
        if (probe < 0) std::abort();
        ::close(probe);
        const std::string p = std::to_string(port);
        auto started = testing::run_process({"sh", "-c", "moto_server -H 127.0.0.1 -p " + p + " >/dev/null 2>&1 & echo $!"});
        pid = static_cast<pid_t>(std::atol(started.out.c_str()));
        if (started.status != 0 || pid <= 0) std::abort();
        for (int i = 0; i < 300; ++i) {
            const int fd = testing::connect_to_loopback(port);
            if (fd >= 0) {
                ::close(fd);
                break;
            }
            ::usleep(100000);
        }
        server = {"http://127.0.0.1:" + p, "bench", "bench-secret", "zerva-bench"};
        if (testing::run_aws(server, {"s3", "mb", "s3://" + server.bucket}).status != 0) std::abort();
    }
    ~BenchMoto() {
        ::kill(pid, SIGTERM);
        for (int i = 0; i < 100 && ::kill(pid, 0) == 0; ++i) ::usleep(50000);
    }
};

const testing::MotoServer& bench_moto() {
    static BenchMoto moto;
    return moto.server;
}

void must(const core::Result<>& r) {
    if (!r) {
        std::fprintf(stderr, "bench: %s\n", r.error().text().c_str());
        std::abort();
    }
}

template <class F>
void run_store(F make) {
    must(core::block_on_single([&]() -> core::Task<core::Result<>> {
        auto out = co_await make();
        if (!out) co_return core::fail(out.error().text());
        co_return core::Result<>{};
    }));
}

bool aws(const testing::MotoServer& moto, std::vector<std::string> args) {
    auto r = testing::run_aws(moto, args);
    if (r.status != 0)
        std::fprintf(stderr, "bench: aws %s (exit %d): %s%s\n", args[1].c_str(), r.status, r.out.c_str(), r.err.c_str());
    return r.status == 0;
}

std::shared_ptr<objects::S3Store> open_store(const testing::MotoServer& moto, const std::string& prefix,
                                             const fs::path& spool) {
    objects::S3Settings s;
    s.endpoint = moto.endpoint;
    s.access_key = moto.access_key;
    s.secret_key = moto.secret_key;
    s.spool_dir = spool.string();
    auto store = objects::S3Store::create(moto.bucket, prefix, std::move(s));
    if (!store) {
        std::fprintf(stderr, "bench: %s\n", store.error().text().c_str());
        std::abort();
    }
    return *store;
}

// Runs `one(i)` for i below n, kInFlight at a time.
template <class One>
Task<ObjectResult<>> side_by_side(size_t n, One one) {
    const auto ex = co_await boost::asio::this_coro::executor;
    objects::TaskGroup group;
    for (size_t i = 0; i < n; ++i) {
        CO_TRYV(co_await group.wait(kInFlight, UINT64_MAX));
        group.start(ex, one(i), 0);
    }
    co_return co_await group.wait_all();
}

// Reads an object to its end through a small buffer; its SHA-256 is checked on the way.
Task<ObjectResult<>> drain(const objects::S3Store& store, std::string id) {
    CO_TRY(objects::ObjectReader r, co_await store.get("ws", id));
    std::vector<char> buf(65536);
    for (;;) {
        auto got = co_await r->read(std::span<char>(buf.data(), buf.size()));
        if (!got) co_return objects::object_fail(objects::object_error_from_io(got.error()));
        if (*got == 0) co_return ObjectResult<>{};
    }
}

// VmHWM and VmRSS of this process, in KiB.
std::pair<long, long> peak_and_resident() {
    std::ifstream in("/proc/self/status");
    long hwm = 0, rss = 0;
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with("VmHWM:")) hwm = std::atol(line.c_str() + 6);
        if (line.starts_with("VmRSS:")) rss = std::atol(line.c_str() + 6);
    }
    return {hwm, rss};
}

// Starts the peak resident size over from the present one.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// One run of each side per iteration: ours, then the CLI with `cli` arguments (and
// `after` to clear what it left). Ours is the iteration's time; rss_growth_kib is the
// most our side raised the peak resident size above what was resident before it.
void against_cli(benchmark::State& state, const std::function<void()>& ours, const std::vector<std::string>& cli,
                 const std::function<void()>& after, size_t bytes_per_run) {
    const auto& moto = bench_moto();
    bench::Comparison reference("aws_cli", 1.0);
    long growth_kib = 0;
    for (auto _ : state) {
        reset_peak();
        const long before = peak_and_resident().second;
        const double ours_s = bench::seconds_of(ours);
        growth_kib = std::max(growth_kib, peak_and_resident().first - before);
        bool ok = true;
        const double cli_s = bench::seconds_of([&] { ok = aws(moto, cli); });
        if (after) after();
        if (!ok) {
            state.SkipWithError("aws s3 cp failed");
            break;
        }
        state.SetIterationTime(ours_s);
        reference.add(ours_s, cli_s);
    }
    reference.report(state);
    state.counters["rss_growth_kib"] = static_cast<double>(growth_kib);
    if (bytes_per_run) state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes_per_run));
}

std::string s3_url(const testing::MotoServer& moto, const std::string& key) { return "s3://" + moto.bucket + "/" + key; }

struct SmallSet {
    std::vector<std::string> bytes, ids;
    testing::TempDir dir{"zerva-s3-bench"};
    SmallSet() {
        for (size_t i = 0; i < kSmallCount; ++i) {
            bytes.push_back(generated(1000 + i, kSmall));
            ids.push_back(core::sha256_hex(bytes.back()));
            testing::write_file(dir.path() / "in" / ids.back(), bytes.back());
        }
    }
};

Task<ObjectResult<>> put_all(const objects::S3Store& store, const SmallSet& set) {
    return side_by_side(kSmallCount, [&](size_t i) -> Task<ObjectResult<>> {
        objects::BytesReader body(set.bytes[i]);
        co_return co_await store.put("ws", set.ids[i], body, 0);
    });
}

void BM_S3Put1000x1KiBVsAwsCli(benchmark::State& state) {
    const auto& moto = bench_moto();
    SmallSet set;
    auto store = open_store(moto, testing::unique_s3_prefix(), set.dir.path());
    against_cli(
        state, [&] { run_store([&] { return put_all(*store, set); }); },
        {"s3", "cp", "--recursive", "--quiet", (set.dir.path() / "in").string(), s3_url(moto, testing::unique_s3_prefix() + "/")},
        nullptr, 0);
}
BENCHMARK(BM_S3Put1000x1KiBVsAwsCli)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(bench::runs(5));

void BM_S3Get1000x1KiBVsAwsCli(benchmark::State& state) {
    const auto& moto = bench_moto();
    SmallSet set;
    auto store = open_store(moto, testing::unique_s3_prefix(), set.dir.path());
    run_store([&] { return put_all(*store, set); });
    const std::string source = s3_url(moto, testing::unique_s3_prefix() + "/");
    if (!aws(moto, {"s3", "cp", "--recursive", "--quiet", (set.dir.path() / "in").string(), source})) std::abort();
    const fs::path out = set.dir.path() / "out";
    against_cli(
        state,
        [&] { run_store([&] { return side_by_side(kSmallCount, [&](size_t i) { return drain(*store, set.ids[i]); }); }); },
        {"s3", "cp", "--recursive", "--only-show-errors", source, out.string()}, [&] { fs::remove_all(out); }, 0);
}
BENCHMARK(BM_S3Get1000x1KiBVsAwsCli)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(bench::runs(5));

// The large blob as a file for the CLI, and its id.
std::string large_file(const fs::path& file, uint64_t seed) {
    const std::string bytes = generated(seed, kLarge);
    testing::write_file(file, bytes);
    return core::sha256_hex(bytes);
}

void BM_S3Put50MiBVsAwsCli(benchmark::State& state) {
    const auto& moto = bench_moto();
    testing::TempDir dir("zerva-s3-bench");
    const fs::path file = dir.path() / "large";
    const std::string id = large_file(file, 7);
    auto store = open_store(moto, testing::unique_s3_prefix(), dir.path());
    against_cli(
        state,
        [&] {
            run_store([&]() -> Task<ObjectResult<>> {
                GeneratedReader body(7, kLarge);
                co_return co_await store->put("ws", id, body, 0);
            });
        },
        {"s3", "cp", "--quiet", file.string(), s3_url(moto, testing::unique_s3_prefix() + "/large")}, nullptr, kLarge);
}
BENCHMARK(BM_S3Put50MiBVsAwsCli)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(bench::runs(5));

void BM_S3Get50MiBVsAwsCli(benchmark::State& state) {
    const auto& moto = bench_moto();
    testing::TempDir dir("zerva-s3-bench");
    const fs::path file = dir.path() / "large";
    const std::string id = large_file(file, 8);
    auto store = open_store(moto, testing::unique_s3_prefix(), dir.path());
    run_store([&]() -> Task<ObjectResult<>> {
        GeneratedReader body(8, kLarge);
        co_return co_await store->put("ws", id, body, 0);
    });
    const std::string source = s3_url(moto, testing::unique_s3_prefix() + "/large");
    if (!aws(moto, {"s3", "cp", "--quiet", file.string(), source})) std::abort();
    const fs::path out = dir.path() / "out";
    against_cli(
        state, [&] { run_store([&] { return drain(*store, id); }); }, {"s3", "cp", "--quiet", source, out.string()},
        [&] { fs::remove(out); }, kLarge);
}
BENCHMARK(BM_S3Get50MiBVsAwsCli)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(bench::runs(5));

} // namespace
