// The commit route end to end (body decoding, hashing, uploads with fsync to a folder
// store, the checks against the base and the one write), called in-process through the
// request entry as a connection hands a request over (path, sign-in with the shared
// token, repo lookup, dispatcher), on a cluster of its own that runs durably (fsync and
// synchronous commit on, as a server's does; the tests' clusters turn both off, which
// would spare us the database's share of durability that git pays for its own files):
//   - a client's commit of 1000 and of 5000 new 1 KiB files (the missing-blob query,
//     then the commit) beside `git add -A && git commit -q` of the same files in a fresh
//     repo in git's durable batch mode (core.fsync=all, core.fsyncMethod=batch), in a
//     folder next to the object store, so on the same file system. Target: 1.5x git;
//   - the same beside git for 200 MiB of new files (the most a commit may add) in files
//     of 4, 20 and 50 MiB, with the peak resident memory the commit adds (counter
//     `peak_growth_MiB`, the largest of the runs; target below 64 MiB): the peak is
//     reset through /proc/self/clear_refs before the commit and read as VmHWM after
//     it, minus the VmRSS before, which already holds the whole body. A content's
//     base64 text is decoded as it arrives and never held, so the bound is about one
//     file's decoded bytes (held to be hashed before they are stored) plus the
//     reader's buffer;
//   - the database round trips of those commits (counter `round_trips`, the commit
//     alone): statements sent to the server, counted by wrapping libpq's three send
//     calls in this executable (the linker's --wrap sends the store's calls to these
//     wrappers, which go on to the store's own forwarders into the privately loaded
//     libpq, where no symbol can be interposed). The number must not grow with the
//     files: a small constant, plus one per 5000 ids for the list lookups (the pooled
//     connections prepare their statements in a first commit, before any measured);
//   - a one-file commit onto a repo of 5000 files beside one onto an empty repo (target
//     2x): what a commit costs that grows with the base tree rather than with the change;
//   - one commit of a single 50 MiB file, and the body walk alone (time).
// Ratios, minimums and medians as compare.hpp describes. Git's automatic housekeeping
// (gc.auto, maintenance.auto) is off: we pack nothing either, and it would start at
// random in some runs. Folders are made under $TMPDIR (else /tmp).

#include <benchmark/benchmark.h>
#include <libpq-fe.h>
#include <malloc.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <boost/json.hpp>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "bench/compare.hpp"
#include "core/base64.hpp"
#include "core/http.hpp"
#include "core/log.hpp"
#include "core/sha256.hpp"
#include "hosted/body.hpp"
#include "hosted/server.hpp"
#include "hosted/state.hpp"
#include "objects/disk_store.hpp"
#include "store/column.hpp"
#include "store/pg/db.hpp"
#include "store/records.hpp"
#include "store/migrate.hpp"
#include "store/store.hpp"
#include "tests/support/async.hpp"
#include "tests/support/postgres.hpp"
#include "tests/support/process.hpp"

namespace {
std::atomic<std::uint64_t> g_statements{0};
} // namespace

// The store's calls that send a statement, counted on their way to libpq: the benchmark
// is linked with --wrap for each (bench/CMakeLists.txt), so the store's own calls land
// here and __real_ is the store's forwarder to the loaded library.
extern "C" {
int __real_PQsendQuery(PGconn* conn, const char* query);
int __real_PQsendPrepare(PGconn* conn, const char* name, const char* query, int n, const Oid* types);
int __real_PQsendQueryPrepared(PGconn* conn, const char* name, int n, const char* const* values, const int* lengths,
                               const int* formats, int result_format);

int __wrap_PQsendQuery(PGconn* conn, const char* query) {
    g_statements.fetch_add(1, std::memory_order_relaxed);
    return __real_PQsendQuery(conn, query);
}
int __wrap_PQsendPrepare(PGconn* conn, const char* name, const char* query, int n, const Oid* types) {
    g_statements.fetch_add(1, std::memory_order_relaxed);
    return __real_PQsendPrepare(conn, name, query, n, types);
}
int __wrap_PQsendQueryPrepared(PGconn* conn, const char* name, int n, const char* const* values, const int* lengths,
                               const int* formats, int result_format) {
    g_statements.fetch_add(1, std::memory_order_relaxed);
    return __real_PQsendQueryPrepared(conn, name, n, values, lengths, formats, result_format);
}
}

namespace {

using namespace zerva;
namespace asio = boost::asio;
namespace fs = std::filesystem;
using core::http::RequestBody;

using zerva::testing::run_on;

constexpr std::string_view kToken = "bench-token";

// `n` bytes of file `index` of run `seed`, from offset `from`: distinct per file and run.
void file_bytes(std::string& out, std::uint64_t seed, std::uint64_t index, std::size_t from, std::size_t n) {
    out.resize(n);
    std::uint64_t x = seed * 0x9e3779b97f4a7c15ULL ^ (index + 1) * 0xbf58476d1ce4e5b9ULL;
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint64_t at = from + i;
        out[i] = static_cast<char>((x >> (at % 7 * 8)) + at * 131 + (at >> 10));
    }
}

// Files spread over 20 folders, as a project's sources are.
std::string file_path(std::uint64_t index) {
    return "src/d" + std::to_string(index % 20) + "/f" + std::to_string(index) + ".bin";
}

// What a client sends to commit files first .. first+count-1 of run `seed`, `size` bytes
// each, onto `base` (empty: the ref's first commit): the commit's body, and the
// missing-blob query for the same contents.
struct ClientCommit {
    std::string body;
    std::string missing;
    int files = 0;
};

ClientCommit client_commit(std::uint64_t seed, std::uint64_t first, int count, std::size_t size,
                           std::string_view base = {}) {
    ClientCommit c;
    c.files = count;
    c.body = R"({"ref":"main","base":)";
    c.body.reserve(static_cast<std::size_t>(count) * ((size + 2) / 3 * 4 + 64) + 128);
    c.body += base.empty() ? std::string("null") : "\"" + std::string(base) + "\"";
    c.body += R"(,"message":"bench","changes":[)";
    c.missing = R"({"blobs":[)";
    std::string bytes;
    for (int i = 0; i < count; ++i) {
        const std::uint64_t index = first + static_cast<std::uint64_t>(i);
        file_bytes(bytes, seed, index, 0, size);
        if (i) {
            c.body += ',';
            c.missing += ',';
        }
        c.body += R"({"path":")" + file_path(index) + R"(","content_base64":")";
        core::append_base64(c.body, bytes);
        c.body += "\"}";
        c.missing += '"' + core::sha256_hex(bytes) + '"';
    }
    c.body += "]}";
    c.missing += "]}";
    return c;
}

// A fresh git repo whose work tree holds the same files, removed when dropped.
class GitWorktree {
public:
    GitWorktree(fs::path path, std::uint64_t seed, int count, std::size_t size) : path_(std::move(path)) {
        std::string bytes;
        for (int i = 0; i < count; ++i) {
            file_bytes(bytes, seed, static_cast<std::uint64_t>(i), 0, size);
            testing::write_file(path_ / file_path(static_cast<std::uint64_t>(i)), bytes);
        }
        if (auto r = git({"init", "-q"}); r.status != 0) throw std::runtime_error("git init: " + r.err);
    }
    ~GitWorktree() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    GitWorktree(const GitWorktree&) = delete;
    GitWorktree& operator=(const GitWorktree&) = delete;

    // Seconds of `git add -A && git commit -q`.
    core::Result<double> add_and_commit() const {
        testing::ProcessResult add, commit;
        const double seconds = bench::seconds_of([&] {
            add = git({"add", "-A"});
            if (add.status == 0) commit = git({"commit", "-q", "-m", "bench"});
        });
        if (add.status != 0) return core::fail("git add: " + add.err);
        if (commit.status != 0) return core::fail("git commit: " + commit.err);
        return seconds;
    }

private:
    // git in its durable batch mode, on no configuration but this.
    testing::ProcessResult git(std::vector<std::string> args) const {
        std::vector<std::string> argv{"git", "-C", path_.string()};
        for (const char* setting : {"core.fsync=all", "core.fsyncMethod=batch", "gc.auto=0", "maintenance.auto=false",
                                    "user.name=Bench", "user.email=bench@zerva.invalid"})
            argv.insert(argv.end(), {"-c", setting});
        argv.insert(argv.end(), args.begin(), args.end());
        testing::ProcessOptions o;
        o.env["GIT_CONFIG_NOSYSTEM"] = "1";
        o.env["GIT_CONFIG_GLOBAL"] = "/dev/null";
        return testing::run_process(argv, o);
    }

    fs::path path_;
};

// The value at a JSON pointer of an answer; null when there is none.
boost::json::value answer_at(std::string_view body, std::string_view pointer) {
    boost::system::error_code ec;
    const boost::json::value v = boost::json::parse(body, ec);
    if (ec) return nullptr;
    const boost::json::value* at = v.find_pointer(pointer, ec);
    return at ? *at : nullptr;
}

// A commit as sent: its time, the statements of the commit itself, the new changeset.
struct Sent {
    double seconds = 0;
    std::uint64_t statements = 0;
    std::string changeset;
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
        cluster = testing::start_postgres_cluster();
        for (const char* setting : {"fsync = on", "synchronous_commit = on", "full_page_writes = on"})
            testing::run_psql(cluster, "postgres", std::string("ALTER SYSTEM SET ") + setting);
        testing::run_psql(cluster, "postgres", "SELECT pg_reload_conf()");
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
        c.shared_token = std::string(kToken);
        c.store = store;
        c.logger = core::Logger::create(core::LogFormat::Off, core::Level::Info, core::stderr_writer());
        auto made = hosted::HostedServer::create(std::move(c));
        if (!made) throw std::runtime_error(made.error().text());
        server = *made;
        // The pooled connection prepares each statement once; the counts below are of
        // commits after that.
        if (auto r = send(new_repo(), client_commit(0, 0, 1, 16), true); !r) throw std::runtime_error(r.error().text());
    }
    ~CommitFixture() {
        server.reset();
        store.reset();
        db.reset();
        testing::stop_postgres_cluster(cluster);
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

    // A folder for a git work tree, next to the object store.
    fs::path git_folder() { return dir->path() / ("git-" + std::to_string(++repos)); }

    // One request through the server's entry, as a connection hands it over.
    core::http::Response request(std::string target, std::string body) {
        core::http::Request r;
        r.method = "POST";
        r.target = std::move(target);
        r.headers.set("host", "zerva.bench");
        r.headers.set("authorization", "Bearer " + std::string(kToken));
        r.headers.set("content-type", "application/json");
        r.body = RequestBody::from_string(std::move(body));
        return run_on(io, hosted::serve_hosted_request(server, r));
    }

    // Sends `c` as a client does (the missing-blob query when `ask`, then the commit) and
    // checks the answers: every content missing, the commit stored.
    core::Result<Sent> send(const store::Repo& repo, ClientCommit c, bool ask) {
        const std::string path = "/api/v1/w/local/repos/" + repo.name;
        core::http::Response missing, commit;
        Sent out;
        out.seconds = bench::seconds_of([&] {
            if (ask) {
                missing = request(path + "/blobs/missing", std::move(c.missing));
                if (missing.status != 200) return;
            }
            const auto before = g_statements.load();
            commit = request(path + "/commit", std::move(c.body));
            out.statements = g_statements.load() - before;
        });
        if (ask) {
            if (missing.status != 200)
                return core::fail("missing blobs: " + std::to_string(missing.status) + " " + missing.body);
            const auto listed = answer_at(missing.body, "/missing");
            if (!listed.is_array() || listed.get_array().size() != static_cast<std::size_t>(c.files))
                return core::fail("missing blobs: not every content is missing: " + missing.body);
        }
        if (commit.status != 201) return core::fail("commit: " + std::to_string(commit.status) + " " + commit.body);
        if (const auto id = answer_at(commit.body, "/changeset/id"); id.is_string()) out.changeset = id.get_string();
        return out;
    }
};

CommitFixture& commit_fixture() {
    static CommitFixture f;
    return f;
}

// Kilobytes of a /proc/self/status line ("VmRSS:", "VmHWM:").
long status_kib(const std::string& key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(key, 0) == 0) return std::strtol(line.c_str() + key.size(), nullptr, 10);
    return -1;
}

// A client's commit of `files` new files of `size` bytes into a fresh repo beside git's
// commit of the same files into a fresh repo, with the commit's statements and the peak
// memory it adds.
void commit_beside_git(benchmark::State& state, int files, std::size_t size) {
    auto& f = commit_fixture();
    bench::Comparison git("git", 1.5);
    std::uint64_t statements = 0;
    double growth_mib = 0, rss_before_mib = 0;
    for (auto _ : state) {
        const std::uint64_t seed = ++f.seed;
        const store::Repo repo = f.new_repo();
        ClientCommit commit = client_commit(seed, 0, files, size);
        GitWorktree worktree(f.git_folder(), seed, files, size);

        malloc_trim(0); // what earlier runs freed goes back first
        bench::settle();
        { std::ofstream("/proc/self/clear_refs") << "5"; } // resets VmHWM to the current RSS
        const long rss_before = status_kib("VmRSS:");
        auto ours = f.send(repo, std::move(commit), true);
        const long peak = status_kib("VmHWM:");
        if (!ours) {
            state.SkipWithError(ours.error().text().c_str());
            break;
        }
        bench::settle();
        auto theirs = worktree.add_and_commit();
        if (!theirs) {
            state.SkipWithError(theirs.error().text().c_str());
            break;
        }
        git.add(ours->seconds, *theirs);
        state.SetIterationTime(ours->seconds);
        statements += ours->statements;
        growth_mib = std::max(growth_mib, static_cast<double>(peak - rss_before) / 1024.0);
        rss_before_mib = static_cast<double>(rss_before) / 1024.0;
    }
    git.report(state);
    state.counters["round_trips"] =
        benchmark::Counter(static_cast<double>(statements), benchmark::Counter::kAvgIterations);
    state.counters["peak_growth_MiB"] = growth_mib;
    state.counters["rss_before_MiB"] = rss_before_mib;
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * files * static_cast<int64_t>(size));
}

void BM_Commit1000Files1KiB(benchmark::State& state) { commit_beside_git(state, 1000, 1024); }
BENCHMARK(BM_Commit1000Files1KiB)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(bench::runs(5));

// The round trips at the change limit: the same constant as for 1000 files.
void BM_Commit5000Files1KiB(benchmark::State& state) { commit_beside_git(state, 5000, 1024); }
BENCHMARK(BM_Commit5000Files1KiB)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(bench::runs(3));

// 200 MiB of new files in files of range(0) MiB.
void BM_Commit200MiB(benchmark::State& state) {
    const std::size_t file_size = static_cast<std::size_t>(state.range(0)) << 20;
    commit_beside_git(state, static_cast<int>((200u << 20) / file_size), file_size);
}
BENCHMARK(BM_Commit200MiB)
    ->Arg(4)
    ->Arg(20)
    ->Arg(50)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(bench::runs(3));

// A one-file commit (a changed file) onto a repo of 5000 files beside a one-file commit
// onto an empty repo, alternately; the 5000-file repo keeps its history from run to run.
void BM_CommitOneFileOnto5000Files(benchmark::State& state) {
    auto& f = commit_fixture();
    const store::Repo big = f.new_repo();
    auto first = f.send(big, client_commit(++f.seed, 0, 5000, 1024), false);
    if (!first) {
        state.SkipWithError(first.error().text().c_str());
        return;
    }
    std::string head = first->changeset;
    bench::Comparison empty("empty_repo", 2.0);
    std::uint64_t index = 0;
    for (auto _ : state) {
        index = (index + 997) % 5000;
        ClientCommit onto_big = client_commit(++f.seed, index, 1, 1024, head);
        ClientCommit onto_empty = client_commit(++f.seed, 0, 1, 1024);
        const store::Repo fresh = f.new_repo();
        bench::settle();
        auto ours = f.send(big, std::move(onto_big), false);
        if (!ours) {
            state.SkipWithError(ours.error().text().c_str());
            break;
        }
        bench::settle();
        auto reference = f.send(fresh, std::move(onto_empty), false);
        if (!reference) {
            state.SkipWithError(reference.error().text().c_str());
            break;
        }
        head = ours->changeset;
        empty.add(ours->seconds, reference->seconds);
        state.SetIterationTime(ours->seconds);
    }
    empty.report(state);
}
BENCHMARK(BM_CommitOneFileOnto5000Files)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(bench::runs(11));

void BM_CommitOneFile50MiB(benchmark::State& state) {
    auto& f = commit_fixture();
    for (auto _ : state) {
        const store::Repo repo = f.new_repo();
        ClientCommit commit = client_commit(++f.seed, 0, 1, 50u << 20);
        bench::settle();
        auto sent = f.send(repo, std::move(commit), false);
        if (!sent) {
            state.SkipWithError(sent.error().text().c_str());
            break;
        }
        state.SetIterationTime(sent->seconds);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * (int64_t{50} << 20));
}
BENCHMARK(BM_CommitOneFile50MiB)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

// The body walk alone, as the commit route does it (tokens, each change read as it
// streams in, its content hashed), without uploads or the database: the decoder's share
// of a commit.
void BM_CommitBodyWalk1000Files1KiB(benchmark::State& state) {
    const std::string text = client_commit(1, 0, 1000, 1024).body;
    asio::io_context io;
    for (auto _ : state) {
        RequestBody body = RequestBody::from_string(text);
        auto walk = [](RequestBody& request) -> core::Task<std::size_t> {
            hosted::BodyDecoder dec(request, hosted::kCommitBodyLimit);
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

} // namespace
