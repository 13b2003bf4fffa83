// The log route in-process: one page of 50 entries of a repo with 400 changesets,
// requested over and over by one client (the start ref's lookup, the history statement,
// the page's counts, the JSON answer). For comparison the benchmark runs pgbench with the
// route's history statement alone, with the same parameters, over the same socket
// (prepared protocol, one client), and reports its rate as pgbench_per_second and our
// share of it as share_of_pgbench (target: at least 0.5).
//
// The cluster is the test fixture's when ZERVA_TEST_POSTGRES_ENV names its env file,
// else one started here with the test support code.

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <regex>

#include "core/sha256.hpp"
#include "hosted/handlers.hpp"
#include "hosted/state.hpp"
#include "objects/disk_store.hpp"
#include "objects/object_store.hpp"
#include "store/apply.hpp"
#include "store/column.hpp"
#include "store/migrate.hpp"
#include "store/store.hpp"
#include "store/tree.hpp"

#include "tests/support/postgres.hpp"
#include "tests/support/process.hpp"

namespace {

using namespace zerva;

constexpr int kChangesets = 400;
constexpr int kFiles = 20;
constexpr int kPage = 50;

template <class T>
T run(boost::asio::io_context& io, core::Task<T> task) {
    std::optional<T> out;
    boost::asio::co_spawn(
        io, [](core::Task<T> t, std::optional<T>& o) -> core::Task<void> { o.emplace(co_await std::move(t)); }(
                std::move(task), out),
        boost::asio::detached);
    io.restart();
    io.run();
    return std::move(*out);
}

core::Task<store::RepoResult<void>> put_blob(const objects::ObjectStore& objects, std::string id, std::string bytes) {
    objects::BytesReader reader(bytes);
    auto put = co_await objects.put("local", id, reader, 0);
    if (!put) co_return std::unexpected(store::from_object(put.error()));
    co_return store::RepoResult<void>{};
}

template <class T>
T must(core::RepoResult<T> r, const char* what) {
    if (!r) throw std::runtime_error(std::string(what) + ": " + r.error().text());
    if constexpr (!std::is_void_v<T>) return std::move(*r);
}

struct Fixture {
    testing::PostgresCluster cluster;
    std::unique_ptr<testing::TestDatabase> db;
    std::unique_ptr<testing::TempDir> dir;
    std::shared_ptr<store::Store> store;
    std::shared_ptr<const hosted::HostedServer> server;
    store::Repo repo;
    std::string head;

    Fixture() {
        if (auto env = std::getenv("ZERVA_TEST_POSTGRES_ENV"); env && *env)
            if (auto c = testing::read_cluster_env(env)) cluster = *c;
        if (cluster.dir.empty()) cluster = testing::start_postgres_cluster();
        db = std::make_unique<testing::TestDatabase>(cluster);
        dir = std::make_unique<testing::TempDir>("zerva-log-bench");
        auto disk = objects::DiskStore::open((dir->path() / "objects").string());
        if (!disk) throw std::runtime_error(disk.error().text());
        auto s = store::Store::connect(db->socket_dsn() + " pool_max_conns=4", "", *disk);
        if (!s) throw std::runtime_error(s.error().text());
        store = std::make_shared<store::Store>(std::move(*s));

        boost::asio::io_context io;
        must(run(io, store::migrate(*store)), "migrate");
        hosted::HostedServerConfig config;
        config.shared_token = "bench";
        config.store = store;
        auto made = hosted::HostedServer::create(std::move(config));
        if (!made) throw std::runtime_error(made.error().text());
        server = *made;

        repo = must(run(io, [](const store::Store& st) -> core::Task<store::RepoResult<store::Repo>> {
                        CO_TRY(auto conn, co_await st.client());
                        CO_TRY(auto row, co_await store::db_query_one(
                                             conn,
                                             "INSERT INTO repos (workspace, name, created_by) VALUES ('local', "
                                             "'bench', 'bench') RETURNING id, created_at"));
                        store::Repo r;
                        CO_TRY(auto id, store::column<int64_t>(row, 0));
                        CO_TRY(auto at, store::column<store::Timestamp>(row, 1));
                        r.id = id;
                        r.workspace = "local";
                        r.name = "bench";
                        r.created_by = "bench";
                        r.created_at = at;
                        co_return r;
                    }(*store)),
                    "repo");

        // A history in which the first changeset adds 20 files and every later one
        // changes one of them.
        store::Tree tree;
        for (int n = 0; n < kChangesets; ++n) {
            std::string content = "version " + std::to_string(n) + "\n";
            std::string blob = core::sha256_hex(content);
            must(run(io, put_blob(**disk, blob, content)), "put");
            auto size = static_cast<int64_t>(content.size());
            if (tree.empty()) {
                for (int i = 0; i < kFiles; ++i)
                    tree.push_back({"src/f" + std::to_string(100 + i) + ".txt", blob, size, false});
            } else {
                tree[n % kFiles].blob = blob;
                tree[n % kFiles].size = size;
            }
            store::NewChangeset cs;
            if (!head.empty()) cs.parents.push_back(head);
            cs.tree = tree;
            cs.author_id = "u1";
            cs.author_name = "Bench";
            cs.message = "change " + std::to_string(n);
            std::vector<store::NewChangeset> list;
            list.push_back(std::move(cs));
            store::UploadedSizes uploaded{{blob, size}};
            auto written = must(run(io, store::apply_changeset(*store, repo, "main", head, std::move(list), uploaded)),
                                "commit");
            head = written.front().id;
        }
        // The statistics autovacuum would have gathered by now on a server in use.
        db->psql("ANALYZE");
    }
    ~Fixture() {
        server.reset();
        store.reset();
        db.reset();
        if (cluster.owns_cluster) testing::stop_postgres_cluster(cluster);
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

// pgbench's rate (statements per second) for the history statement with the page's
// parameters, or -1.
double pgbench_rate(const Fixture& f) {
    testing::TempDir dir("zerva-log-bench");
    // pgbench takes no empty value on its command line: the empty path is read once
    // per client, before its first statement, and kept.
    testing::write_file(dir / "history.sql",
                        "\\if :unset = 1\n"
                        "SELECT '' AS path \\gset\n"
                        "\\set unset 0\n"
                        "\\endif\n"
                        "WITH RECURSIVE anc (id) AS (\n"
                        "\t\tSELECT :start::text\n"
                        "\tUNION\n"
                        "\t\tSELECT unnest(c.parents) FROM changesets c JOIN anc ON c.repo_id = :repo AND c.id = anc.id\n"
                        "\t)\n"
                        "\t\tSELECT c.id, c.parents, c.tree, c.author_id, c.author_name, c.message, c.at\n"
                        "\t\tFROM changesets c JOIN anc ON c.repo_id = :repo AND c.id = anc.id\n"
                        "\t\tWHERE (:bound::bigint = 0 OR c.seq < :bound)\n"
                        "\t\t  AND (:path::text = '' OR EXISTS (SELECT 1 FROM file_changes f\n"
                        "\t\t      WHERE f.repo_id = :repo AND f.changeset = c.id AND (f.path = :path OR "
                        "starts_with(f.path, :path || '/'))))\n"
                        "\t\tORDER BY c.seq DESC\n"
                        "\t\tLIMIT :lim;\n");
    testing::ProcessOptions o;
    o.env["PGPASSWORD"] = f.cluster.password;
    auto r = testing::run_process({"/usr/lib/postgresql/15/bin/pgbench", "-n", "-M", "prepared", "-c", "1", "-T", "5",
                                   "-D", "start=" + f.head, "-D", "repo=" + std::to_string(f.repo.id), "-D", "bound=0",
                                   "-D", "unset=1", "-D", "lim=" + std::to_string(kPage + 1), "-f",
                                   (dir / "history.sql").string(), "-h", f.cluster.socket_dir, "-p",
                                   std::to_string(f.cluster.port), "-U", f.cluster.user, f.db->name()},
                                  o);
    std::smatch m;
    if (r.status == 0 && std::regex_search(r.out, m, std::regex(R"(tps = ([0-9.]+))"))) return std::stod(m[1]);
    std::fprintf(stderr, "pgbench failed: %s%s\n", r.out.c_str(), r.err.c_str());
    return -1;
}

void BM_LogPage(benchmark::State& state) {
    auto& f = fixture();
    boost::asio::io_context io;
    std::string failure;
    size_t bytes = 0;
    auto started = std::chrono::steady_clock::now();
    boost::asio::co_spawn(
        io,
        [&]() -> core::Task<void> {
            for (auto _ : state) {
                core::http::Request request;
                request.method = "GET";
                request.target = "/api/v1/w/local/repos/bench/log?limit=50";
                hosted::RequestContext ctx{request,  "/api/v1/w/local/repos/bench/log", "limit=50", "bench.test",
                                           hosted::Route{"local", "bench", "", "", hosted::RouteKind::Log},
                                           f.server, std::nullopt};
                auto answer = co_await hosted::handle_log(ctx, f.repo);
                if (answer.status != 200) {
                    failure = answer.body;
                    break;
                }
                bytes = answer.body.size();
                benchmark::DoNotOptimize(answer.body.data());
            }
        },
        boost::asio::detached);
    io.run();
    if (!failure.empty()) {
        state.SkipWithError(failure.c_str());
        return;
    }
    std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - started;
    double ours = static_cast<double>(state.iterations()) / elapsed.count();
    static const double pg = pgbench_rate(f); // once, not for every round of the loop
    state.counters["pages_per_second"] = ours;
    state.counters["pgbench_per_second"] = pg;
    state.counters["share_of_pgbench"] = pg > 0 ? ours / pg : -1;
    state.counters["answer_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_LogPage)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(5.0);

} // namespace
