// The commit route end to end (body decoding, hashing, uploads to a folder store, the
// checks against the base and the one write), called in-process as the dispatcher calls
// it, on a throwaway cluster:
//   - one commit of 1000 new 1 KiB files, and one of a single 50 MiB file (time);
//   - the database round trips of a commit (counter `round_trips`): statements sent to
//     the server, counted by wrapping libpq's three send calls in this executable (the
//     store's calls bind to these wrappers at link time, which forward to libpq). The
//     number must not grow with the files: a small constant, plus one per 5000 ids for
//     the list lookups (a fresh pooled connection also prepares each statement once,
//     before the first commit measured);
//   - the peak resident memory a commit of 200 MiB of new files adds (counter
//     `peak_growth_MiB`): the body is generated while it is read, the peak is reset
//     through /proc/self/clear_refs before the commit and read as VmHWM after it, minus
//     the VmRSS before. A content's base64 text is decoded as it arrives and never held,
//     so the bound is about one file's decoded bytes (held to be hashed before they are
//     stored) plus the reader's buffer: files of 4, 20 and 50 MiB show it.
//
// The cluster is the test fixture's when ZERVA_TEST_POSTGRES_ENV names its env file,
// else one started here with the test support code.

#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <libpq-fe.h>
#include <malloc.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/base64.hpp"
#include "core/http.hpp"
#include "core/sha256.hpp"
#include "hosted/body.hpp"
#include "core/log.hpp"
#include "hosted/context.hpp"
#include "hosted/handlers.hpp"
#include "hosted/state.hpp"
#include "objects/disk_store.hpp"
#include "store/column.hpp"
#include "store/db.hpp"
#include "store/migrate.hpp"
#include "store/store.hpp"
#include "tests/support/async.hpp"
#include "tests/support/postgres.hpp"
#include "tests/support/process.hpp"

namespace {
std::atomic<std::uint64_t> g_statements{0};

template <class F>
F real_libpq(const char* name) {
    void* f = dlsym(RTLD_NEXT, name);
    if (!f) std::abort();
    return reinterpret_cast<F>(f);
}
} // namespace

extern "C" {
int PQsendQuery(PGconn* conn, const char* query) {
    static auto real = real_libpq<int (*)(PGconn*, const char*)>("PQsendQuery");
    g_statements.fetch_add(1, std::memory_order_relaxed);
    return real(conn, query);
}
int PQsendPrepare(PGconn* conn, const char* name, const char* query, int n, const Oid* types) {
    static auto real = real_libpq<int (*)(PGconn*, const char*, const char*, int, const Oid*)>("PQsendPrepare");
    g_statements.fetch_add(1, std::memory_order_relaxed);
    return real(conn, name, query, n, types);
}
int PQsendQueryPrepared(PGconn* conn, const char* name, int n, const char* const* values, const int* lengths,
                        const int* formats, int result_format) {
    static auto real = real_libpq<int (*)(PGconn*, const char*, int, const char* const*, const int*, const int*,
                                          int)>("PQsendQueryPrepared");
    g_statements.fetch_add(1, std::memory_order_relaxed);
    return real(conn, name, n, values, lengths, formats, result_format);
}
}

namespace {

using namespace zerva;
namespace asio = boost::asio;
using core::http::RequestBody;

using zerva::testing::run_on;

// `size` bytes of file `index` of run `seed`, from offset `from`: distinct per file and run.
void file_bytes(std::string& out, std::uint64_t seed, std::uint64_t index, std::size_t from, std::size_t n) {
    out.resize(n);
    std::uint64_t x = seed * 0x9e3779b97f4a7c15ULL ^ (index + 1) * 0xbf58476d1ce4e5b9ULL;
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint64_t at = from + i;
        out[i] = static_cast<char>((x >> (at % 7 * 8)) + at * 131 + (at >> 10));
    }
}

constexpr std::string_view kHead = R"({"ref":"main","base":null,"message":"bench","changes":[)";

// The whole body in memory: `files` new files of `size` bytes.
std::string body_text(std::uint64_t seed, int files, std::size_t size) {
    std::string out(kHead);
    std::string bytes;
    for (int i = 0; i < files; ++i) {
        out += i ? "," : "";
        out += R"({"path":"src/d)" + std::to_string(i % 20) + "/f" + std::to_string(i) + R"(.txt","content_base64":")";
        file_bytes(bytes, seed, static_cast<std::uint64_t>(i), 0, size);
        core::append_base64(out, bytes);
        out += "\"}";
    }
    return out + "]}";
}

// The same body produced piece by piece while it is read, never held whole.
class GeneratedBody final : public RequestBody::Source {
public:
    GeneratedBody(std::uint64_t seed, int files, std::size_t size) : seed_(seed), files_(files), size_(size) {}

    core::Task<core::Result<std::size_t>> read_some(std::span<char> buf) override {
        while (off_ == piece_.size()) {
            piece_.clear();
            off_ = 0;
            if (!next_piece()) co_return std::size_t{0};
        }
        const std::size_t n = std::min(buf.size(), piece_.size() - off_);
        std::memcpy(buf.data(), piece_.data() + off_, n);
        off_ += n;
        co_return n;
    }
    bool at_end() const override { return stage_ == 4; }
    std::optional<std::uint64_t> size_hint() const override { return std::nullopt; }

private:
    bool next_piece() {
        switch (stage_) {
        case 0: piece_ = kHead; stage_ = 1; return true;
        case 1:
            piece_ = (file_ ? "," : "") + std::string(R"({"path":"big/f)") + std::to_string(file_) +
                     R"(.bin","content_base64":")";
            done_ = 0;
            stage_ = 2;
            return true;
        case 2: {
            const std::size_t n = std::min<std::size_t>(3 * 21845, size_ - done_);
            file_bytes(scratch_, seed_, static_cast<std::uint64_t>(file_), done_, n);
            done_ += n;
            core::append_base64(piece_, scratch_);
            if (done_ == size_) stage_ = 3;
            return true;
        }
        case 3:
            piece_ = "\"}";
            if (++file_ < files_) {
                stage_ = 1;
            } else {
                piece_ += "]}";
                stage_ = 4;
            }
            return true;
        default: return false;
        }
    }

    std::uint64_t seed_;
    int files_;
    std::size_t size_;
    int stage_ = 0, file_ = 0;
    std::size_t done_ = 0;
    std::string piece_, scratch_;
    std::size_t off_ = 0;
};

struct CommitFixture {
    testing::PostgresCluster cluster;
    std::unique_ptr<testing::TestDatabase> db;
    std::unique_ptr<testing::TempDir> dir;
    std::shared_ptr<store::Store> store;
    std::shared_ptr<const hosted::HostedServer> server;
    asio::io_context io;
    int repos = 0;
    std::uint64_t seed = 0;

    CommitFixture() {
        if (auto env = std::getenv("ZERVA_TEST_POSTGRES_ENV"); env && *env)
            if (auto c = testing::read_cluster_env(env)) cluster = *c;
        if (cluster.dir.empty()) cluster = testing::start_postgres_cluster();
        db = std::make_unique<testing::TestDatabase>(cluster);
        dir = std::make_unique<testing::TempDir>("zerva-commit-bench");
        auto disk = objects::DiskStore::open((dir->path() / "objects").string());
        if (!disk) throw std::runtime_error(disk.error().text());
        auto s = store::Store::connect(db->socket_dsn() + " pool_max_conns=4", "", *disk);
        if (!s) throw std::runtime_error(s.error().text());
        store = std::make_shared<store::Store>(std::move(*s));
        auto m = run_on(io, store::migrate(*store));
        if (!m) throw std::runtime_error(m.error().text());
        hosted::HostedServerConfig c;
        c.shared_token = "bench-token";
        c.store = store;
        c.logger = core::Logger::create(core::LogFormat::Off, core::Level::Info, core::stderr_writer());
        auto made = hosted::HostedServer::create(std::move(c));
        if (!made) throw std::runtime_error(made.error().text());
        server = *made;
        // The pooled connection prepares each statement once; the counts below are of
        // commits after that.
        if (auto r = commit(new_repo(), RequestBody::from_string(body_text(0, 1, 16))); r != "201")
            throw std::runtime_error(r);
    }
    ~CommitFixture() {
        server.reset();
        store.reset();
        db.reset();
        if (cluster.owns_cluster) testing::stop_postgres_cluster(cluster);
    }

    store::Repo new_repo() {
        store::Repo repo;
        repo.workspace = "local";
        repo.name = "bench-" + std::to_string(++repos);
        repo.created_by = "bench";
        auto id = run_on(io, [](const store::Store& s, std::string name) -> core::Task<store::RepoResult<int64_t>> {
            CO_TRY(auto conn, co_await s.client());
            CO_TRY(auto row, co_await store::db_query_one(conn,
                                                          "INSERT INTO repos (workspace, name, created_by) VALUES "
                                                          "('local', $1, 'bench') RETURNING id",
                                                          {name}));
            co_return store::column<int64_t>(row, 0);
        }(*store, repo.name));
        if (!id) throw std::runtime_error(id.error().text());
        repo.id = *id;
        return repo;
    }

    // One commit as the dispatcher makes it; the answer's status, or the error's text.
    std::string commit(const store::Repo& repo, RequestBody body) {
        core::http::Request request;
        request.method = "POST";
        request.target = "/api/v1/w/local/repos/" + repo.name + "/commit";
        request.body = std::move(body);
        auth::Principal caller;
        caller.id = "zerva";
        caller.name = "zerva";
        caller.server_token = true;
        caller.role = auth::Role::Owner;
        hosted::Route route{"local", repo.name, "", "", hosted::RouteKind::Commit};
        hosted::RequestContext ctx{request, request.target, "", "zerva.bench", route, server, caller};
        auto r = run_on(io, hosted::handle_commit(ctx, repo));
        if (!r) return r.error().text();
        return std::to_string(r->status);
    }
};

CommitFixture& commit_fixture() {
    static CommitFixture f;
    return f;
}

// Time of one commit of `files` new files of `size` bytes (the body already in memory),
// with the statements it sent.
void commit_in_memory(benchmark::State& state, int files, std::size_t size) {
    auto& f = commit_fixture();
    std::uint64_t statements = 0;
    for (auto _ : state) {
        state.PauseTiming();
        store::Repo repo = f.new_repo();
        RequestBody body = RequestBody::from_string(body_text(++f.seed, files, size));
        const auto before = g_statements.load();
        state.ResumeTiming();
        const std::string outcome = f.commit(repo, std::move(body));
        state.PauseTiming();
        statements += g_statements.load() - before;
        state.ResumeTiming();
        if (outcome != "201") {
            state.SkipWithError(outcome.c_str());
            break;
        }
    }
    state.counters["round_trips"] =
        benchmark::Counter(static_cast<double>(statements), benchmark::Counter::kAvgIterations);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * files * static_cast<int64_t>(size));
}

void BM_Commit1000Files1KiB(benchmark::State& state) { commit_in_memory(state, 1000, 1024); }
BENCHMARK(BM_Commit1000Files1KiB)->Unit(benchmark::kMillisecond)->UseRealTime();

// The count at the change limit: the same constant as for 1000 files.
void BM_Commit5000Files1KiB(benchmark::State& state) { commit_in_memory(state, 5000, 1024); }
BENCHMARK(BM_Commit5000Files1KiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_CommitOneFile50MiB(benchmark::State& state) { commit_in_memory(state, 1, 50u << 20); }
BENCHMARK(BM_CommitOneFile50MiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// The body walk alone, as the commit route does it (tokens, each change read as it
// streams in, its content hashed), without uploads or the database: the decoder's share
// of a commit.
void BM_CommitBodyWalk1000Files1KiB(benchmark::State& state) {
    const std::string text = body_text(1, 1000, 1024);
    asio::io_context io;
    for (auto _ : state) {
        RequestBody body = RequestBody::from_string(text);
        auto walk = [](RequestBody& body) -> core::Task<std::size_t> {
            hosted::BodyDecoder dec(body, hosted::kCommitBodyLimit);
            std::size_t files = 0;
            if (!co_await dec.next_token()) co_return 0;
            while (co_await dec.more_items()) {
                auto key = co_await dec.next_token();
                if (!key) co_return 0;
                if (key->key != "changes") {
                    if (!co_await dec.next_value()) co_return 0;
                    continue;
                }
                if (!co_await dec.next_token()) co_return 0;
                while (co_await dec.more_items()) {
                    auto change = co_await hosted::read_change(dec, 52428800);
                    if (!change) co_return 0;
                    benchmark::DoNotOptimize(core::sha256_hex(change->content));
                    ++files;
                }
                if (!co_await dec.next_token()) co_return 0;
            }
            co_return files;
        };
        if (run_on(io, walk(body)) != 1000) {
            state.SkipWithError("walk failed");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_CommitBodyWalk1000Files1KiB)->Unit(benchmark::kMillisecond);

// Kilobytes of a /proc/self/status line ("VmRSS:", "VmHWM:").
long status_kib(const std::string& key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(key, 0) == 0) return std::strtol(line.c_str() + key.size(), nullptr, 10);
    return -1;
}

// 200 MiB of new files (the most a commit may add) in files of range(0) MiB, streamed.
void BM_Commit200MiBPeakMemory(benchmark::State& state) {
    auto& f = commit_fixture();
    const std::size_t file_size = static_cast<std::size_t>(state.range(0)) << 20;
    const int files = static_cast<int>((200u << 20) / file_size);
    double growth_mib = 0, rss_before_mib = 0;
    for (auto _ : state) {
        state.PauseTiming();
        store::Repo repo = f.new_repo();
        const std::uint64_t seed = ++f.seed;
        malloc_trim(0); // what earlier benchmarks freed goes back first
        { std::ofstream("/proc/self/clear_refs") << "5"; } // resets VmHWM to the current RSS
        const long rss_before = status_kib("VmRSS:");
        rss_before_mib = static_cast<double>(rss_before) / 1024.0;
        state.ResumeTiming();
        const std::string outcome =
            f.commit(repo, RequestBody(std::make_unique<GeneratedBody>(seed, files, file_size)));
        state.PauseTiming();
        const long peak = status_kib("VmHWM:");
        growth_mib = static_cast<double>(peak - rss_before) / 1024.0;
        state.ResumeTiming();
        if (outcome != "201") {
            state.SkipWithError(outcome.c_str());
            break;
        }
    }
    state.counters["peak_growth_MiB"] = growth_mib;
    state.counters["rss_before_MiB"] = rss_before_mib;
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * files * static_cast<int64_t>(file_size));
}
BENCHMARK(BM_Commit200MiBPeakMemory)
    ->Arg(4)
    ->Arg(20)
    ->Arg(50)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

} // namespace
