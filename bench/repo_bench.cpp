// The changeset writer end to end: one commit of N new files (their blobs already in a
// folder object store) into a fresh repo, in one transaction on a throwaway cluster.
// The rows of a write go in batches (unnest over arrays), so the number of round trips
// does not grow with the number of files: begin, the repo lock, the ref, the known blob
// sizes, one insert each for the changeset, its file changes and its objects, the ref,
// the repo's time, commit. Reported: commits per second for 1 and 1000 files.
//
// The cluster is the test fixture's when ZERVA_TEST_POSTGRES_ENV names its env file,
// else one started here with the test support code.

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>

#include "core/sha256.hpp"
#include "objects/disk_store.hpp"
#include "store/apply.hpp"
#include "store/column.hpp"
#include "store/migrate.hpp"
#include "store/store.hpp"
#include "tests/support/async.hpp"
#include "tests/support/postgres.hpp"
#include "tests/support/process.hpp"

namespace {

using namespace zerva;
namespace asio = boost::asio;

using zerva::testing::run_on;

struct RepoFixture {
    testing::PostgresCluster cluster;
    std::unique_ptr<testing::TestDatabase> db;
    std::unique_ptr<testing::TempDir> dir;
    std::shared_ptr<objects::DiskStore> disk;
    std::unique_ptr<store::Store> store;
    asio::io_context io;
    int repos = 0;

    RepoFixture() {
        if (auto env = std::getenv("ZERVA_TEST_POSTGRES_ENV"); env && *env)
            if (auto c = testing::read_cluster_env(env)) cluster = *c;
        if (cluster.dir.empty()) cluster = testing::start_postgres_cluster();
        db = std::make_unique<testing::TestDatabase>(cluster);
        dir = std::make_unique<testing::TempDir>("zerva-repo-bench");
        auto d = objects::DiskStore::open((dir->path() / "objects").string());
        if (!d) throw std::runtime_error(d.error().text());
        disk = *d;
        auto s = store::Store::connect(db->socket_dsn() + " pool_max_conns=4", "", disk);
        if (!s) throw std::runtime_error(s.error().text());
        store = std::make_unique<store::Store>(std::move(*s));
        auto m = run_on(io, store::migrate(*store));
        if (!m) throw std::runtime_error(m.error().text());
    }
    ~RepoFixture() {
        store.reset();
        db.reset();
        if (cluster.owns_cluster) testing::stop_postgres_cluster(cluster);
    }

    store::Repo new_repo() {
        store::Repo repo;
        repo.workspace = "local";
        repo.name = "bench-" + std::to_string(++repos);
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

    // N distinct small blobs in the object store, as a sorted tree and its uploaded sizes.
    std::pair<store::Tree, store::UploadedSizes> blobs(int n) {
        store::Tree tree;
        store::UploadedSizes sizes;
        for (int i = 0; i < n; ++i) {
            std::string bytes = "file number " + std::to_string(i) + "\n";
            std::string id = core::sha256_hex(bytes);
            auto put = run_on(io, [](const objects::ObjectStore& o, std::string key,
                                       std::string b) -> objects::Task<objects::ObjectResult<>> {
                objects::BytesReader reader(b);
                co_return co_await o.put("local", key, reader, 0);
            }(*disk, id, bytes));
            if (!put) throw std::runtime_error(put.error().text());
            tree.push_back({"src/dir" + std::to_string(i % 20) + "/file" + std::to_string(i) + ".txt", id,
                            static_cast<int64_t>(bytes.size()), false});
            sizes[id] = static_cast<int64_t>(bytes.size());
        }
        return {std::move(tree), std::move(sizes)};
    }
};

RepoFixture& repo_fixture() {
    static RepoFixture f;
    return f;
}

void BM_ApplyChangesetNewFiles(benchmark::State& state) {
    auto& f = repo_fixture();
    const int files = static_cast<int>(state.range(0));
    auto [tree, uploaded] = f.blobs(files);
    for (auto _ : state) {
        state.PauseTiming();
        store::Repo repo = f.new_repo();
        std::vector<store::NewChangeset> list(1);
        list[0].tree = tree;
        list[0].author_id = "bench";
        list[0].author_name = "Bench";
        list[0].message = "add " + std::to_string(files) + " files";
        state.ResumeTiming();
        auto r = run_on(f.io, store::apply_changeset(*f.store, repo, "main", "", std::move(list), uploaded));
        if (!r) {
            state.SkipWithError(r.error().text().c_str());
            break;
        }
    }
    state.counters["commits_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                         benchmark::Counter::kIsRate);
    state.counters["files_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()) * files,
                                                       benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ApplyChangesetNewFiles)->Arg(1)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime();

// For comparison: the presence checks alone, one exists() after another as the writer
// makes them for a store that keeps no keys (a folder store: one stat on the blocking
// pool each).
void BM_PresenceChecks(benchmark::State& state) {
    auto& f = repo_fixture();
    const int files = static_cast<int>(state.range(0));
    auto [tree, uploaded] = f.blobs(files);
    for (auto _ : state) {
        auto missing = run_on(f.io, [](const objects::ObjectStore& o, const store::Tree& entries) -> core::Task<int> {
            int absent = 0;
            for (const auto& e : entries) {
                auto r = co_await o.exists("local", e.blob);
                if (!r || !*r) ++absent;
            }
            co_return absent;
        }(*f.disk, tree));
        if (missing != 0) {
            state.SkipWithError("blobs missing");
            break;
        }
    }
}
BENCHMARK(BM_PresenceChecks)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
