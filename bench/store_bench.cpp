// The store's hot path: one one-row statement on a pooled connection (take the
// connection, run the prepared statement, give the connection back), over the Unix
// socket of a throwaway cluster. For comparison the benchmark also runs pgbench with the
// same statement over the same socket (prepared protocol, one client) and reports its
// latency as the counter pgbench_us.
//
// The cluster is the test fixture's when ZERVA_TEST_POSTGRES_ENV names its env file,
// else one started here with the test support code.

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdlib>
#include <memory>
#include <regex>

#include "store/store.hpp"

#include "tests/support/postgres.hpp"
#include "tests/support/process.hpp"

namespace {

using namespace zerva;

struct Fixture {
    testing::PostgresCluster cluster;
    std::unique_ptr<testing::TestDatabase> db;
    std::unique_ptr<store::Store> store;

    Fixture() {
        if (auto env = std::getenv("ZERVA_TEST_POSTGRES_ENV"); env && *env)
            if (auto c = testing::read_cluster_env(env)) cluster = *c;
        if (cluster.dir.empty()) cluster = testing::start_postgres_cluster();
        db = std::make_unique<testing::TestDatabase>(cluster);
        auto s = store::Store::connect(db->socket_dsn() + " pool_max_conns=4", "", nullptr);
        if (!s) throw std::runtime_error(s.error().text());
        store = std::make_unique<store::Store>(std::move(*s));
    }
    ~Fixture() {
        store.reset();
        db.reset();
        if (cluster.owns_cluster) testing::stop_postgres_cluster(cluster);
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

// pgbench's average latency in microseconds for the same statement, or -1.
double pgbench_latency_us(const Fixture& f) {
    testing::TempDir dir("zerva-bench");
    testing::write_file(dir / "one_row.sql", "SELECT 1::int;\n");
    testing::ProcessOptions o;
    o.env["PGPASSWORD"] = f.cluster.password;
    auto r = testing::run_process({"/usr/lib/postgresql/15/bin/pgbench", "-n", "-M", "prepared", "-c", "1", "-T", "3",
                                   "-f", (dir / "one_row.sql").string(), "-h", f.cluster.socket_dir, "-p",
                                   std::to_string(f.cluster.port), "-U", f.cluster.user, f.db->name()},
                                  o);
    std::smatch m;
    if (r.status == 0 && std::regex_search(r.out, m, std::regex(R"(latency average = ([0-9.]+) ms)")))
        return std::stod(m[1]) * 1000.0;
    return -1;
}

void BM_StoreOneRowQuery(benchmark::State& state) {
    auto& f = fixture();
    boost::asio::io_context io;
    std::string failure;
    boost::asio::co_spawn(io, [&]() -> core::Task<void> {
        for (auto _ : state) {
            auto conn = co_await f.store->client();
            if (!conn) {
                failure = conn.error().text();
                break;
            }
            auto row = co_await store::db_query_one(*conn, "SELECT $1::int", {1});
            if (!row) {
                failure = row.error().text();
                break;
            }
            benchmark::DoNotOptimize(row->get<int32_t>(0));
        }
    }, boost::asio::detached);
    io.run();
    if (!failure.empty()) state.SkipWithError(failure.c_str());
    state.counters["pgbench_us"] = pgbench_latency_us(f);
}
BENCHMARK(BM_StoreOneRowQuery)->Unit(benchmark::kMicrosecond)->UseRealTime();

} // namespace
