// The log route in-process, as the dispatcher calls it once the repo is found (the
// start ref's lookup, the history walk with the page's file counts, the JSON answer), on
// repos whose first changeset adds 20 files and every later one changes one of them:
//   - one page of 50 entries of a repo with 400 changesets, requested over and over by
//     one client, beside pgbench running the route's history statement alone with the
//     same parameters over the same socket (prepared protocol, one client): its rate as
//     pgbench_per_second and our share of it as share_of_pgbench (target: at least 0.5);
//   - the same page at 3000 changesets over the page at 100 (target: at most 1.5x), and in
//     the repo of 3000 the page below a cursor 1500 deep over the one below a cursor 50
//     deep (target: at most 1.5x), each run the mean of a batch of pages on each repo (or
//     cursor), one batch after the other; with the
//     tables' statistics fresh (ANALYZE after the history is written, as autovacuum would
//     have by then on a server in use), missing (never taken, as on a database restored
//     from a dump before autovacuum's first pass: those that migrating took of the empty
//     tables are removed) and stale (taken by ANALYZE when the repo had its first
//     changeset only, then kept so), and left to autovacuum at the server's defaults
//     (what it took while the history was written, and may take while it runs). For the
//     other three autovacuum is off for the repo's tables, so that no statistics change
//     while a benchmark runs; each repo has a database of its own, so that the
//     statistics and the table sizes are its own;
//   - in the same way, the two history questions a merge of a stale base asks (the merge
//     base of the head and the changeset ten below it, and whether a common ancestor has
//     that one as a parent) at 3000 changesets over at 100 (target: at most 1.5x).
// Ratios, minimums and medians as compare.hpp describes.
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
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <utility>

#include "bench/compare.hpp"
#include "core/sha256.hpp"
#include "hosted/handlers.hpp"
#include "hosted/state.hpp"
#include "objects/disk_store.hpp"
#include "objects/object_store.hpp"
#include "store/apply.hpp"
#include "store/column.hpp"
#include "store/merge.hpp"
#include "store/migrate.hpp"
#include "store/store.hpp"
#include "store/tree.hpp"

#include "tests/support/async.hpp"
#include "tests/support/postgres.hpp"
#include "tests/support/process.hpp"

namespace {

using namespace zerva;
using zerva::testing::run_on;

constexpr int kFiles = 20;
constexpr int kPage = 50;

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

// When the tables' statistics were taken.
enum class Statistics {
    Fresh,          // after the whole history was written
    Never,          // not at all (those migrating took are removed)
    FirstChangeset, // when the repo had its first changeset
    Autovacuum,     // whatever autovacuum took by then, at the server's default settings
};

const char* statistics_label(Statistics s) {
    switch (s) {
    case Statistics::Fresh: return "fresh statistics";
    case Statistics::Never: return "never analyzed";
    case Statistics::FirstChangeset: return "statistics of the first changeset";
    case Statistics::Autovacuum: return "autovacuum";
    }
    return "";
}

// A repo of `changesets` changesets, alone in a database of its own.
struct Fixture {
    std::unique_ptr<testing::TestDatabase> db;
    std::unique_ptr<testing::TempDir> dir;
    std::shared_ptr<store::Store> store;
    std::shared_ptr<const hosted::HostedServer> server;
    store::Repo repo;
    std::string head;
    std::string below;             // ten changesets below the head
    std::vector<std::string> line; // every changeset, oldest first

    Fixture(const testing::PostgresCluster& cluster, int changesets, Statistics statistics) {
        db = std::make_unique<testing::TestDatabase>(cluster);
        dir = std::make_unique<testing::TempDir>("zerva-log-bench");
        auto disk = objects::DiskStore::open((dir->path() / "objects").string());
        if (!disk) throw std::runtime_error(disk.error().text());
        auto s = store::Store::connect(db->socket_dsn() + " pool_max_conns=4", "", *disk);
        if (!s) throw std::runtime_error(s.error().text());
        store = std::make_shared<store::Store>(std::move(*s));

        boost::asio::io_context io;
        must(run_on(io, store::migrate(*store)), "migrate");
        if (statistics != Statistics::Autovacuum)
            for (const char* table : {"repos", "refs", "changesets", "file_changes", "objects"})
                db->psql(std::string("ALTER TABLE ") + table + " SET (autovacuum_enabled = false)");
        if (statistics == Statistics::Never)
            db->psql("DELETE FROM pg_statistic WHERE starelid IN (SELECT oid FROM pg_class WHERE relnamespace = "
                     "'public'::regnamespace); UPDATE pg_class SET reltuples = -1, relpages = 0, relallvisible = 0 "
                     "WHERE relnamespace = 'public'::regnamespace");
        hosted::HostedServerConfig config;
        config.shared_token = "bench";
        config.store = store;
        auto made = hosted::HostedServer::create(std::move(config));
        if (!made) throw std::runtime_error(made.error().text());
        server = *made;

        repo = must(run_on(io, [](const store::Store& st) -> core::Task<store::RepoResult<store::Repo>> {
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

        store::Tree tree;
        for (int n = 0; n < changesets; ++n) {
            std::string content = "version " + std::to_string(n) + "\n";
            std::string blob = core::sha256_hex(content);
            must(run_on(io, put_blob(**disk, blob, content)), "put");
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
            auto written = must(
                run_on(io, store::apply_changeset(*store, repo, "main", head, std::move(list), uploaded)), "commit");
            head = written.front().id;
            line.push_back(head);
            if (n == changesets - 11) below = head;
            if (n == 0 && statistics == Statistics::FirstChangeset) db->psql("ANALYZE");
        }
        if (statistics == Statistics::Fresh) db->psql("ANALYZE");
    }
    ~Fixture() {
        server.reset();
        store.reset();
        db.reset();
    }

    // The changeset `depth` below the head.
    const std::string& at_depth(int depth) const { return line.at(line.size() - 1 - static_cast<size_t>(depth)); }

    // One page of the log, as the dispatcher asks for it (below the cursor `before` when
    // given); its answer's size, or the failure's body.
    core::Task<std::pair<bool, std::string>> page(std::string before = {}) const {
        core::http::Request request;
        request.method = "GET";
        const std::string query = "limit=50" + (before.empty() ? "" : "&before=" + before);
        request.target = "/api/v1/w/local/repos/bench/log?" + query;
        hosted::RequestContext ctx{request,  "/api/v1/w/local/repos/bench/log", query, "bench.test",
                                   hosted::Route{"local", "bench", "", "", hosted::RouteKind::Log},
                                   server, std::nullopt};
        auto answer = co_await hosted::handle_log(ctx);
        co_return std::pair{answer.status == 200, std::move(answer.body)};
    }

    // The merge base of the head and `below`, then whether a common ancestor of the two
    // has `below` as a parent; whether both answered as they should.
    core::Task<bool> merge_questions() const {
        auto conn = co_await store->client();
        if (!conn) co_return false;
        auto base = co_await store::merge_base(*conn, repo.id, head, below);
        if (!base || *base != below) co_return false;
        auto stale = co_await store::common_ancestor_has_parent(*conn, repo.id, head, below, below);
        co_return stale && !*stale;
    }
};

// The repos made so far, on one cluster that outlives them.
struct Fixtures {
    testing::PostgresCluster cluster;
    std::map<std::pair<int, Statistics>, std::unique_ptr<Fixture>> made;

    Fixtures() {
        if (auto env = std::getenv("ZERVA_TEST_POSTGRES_ENV"); env && *env)
            if (auto c = testing::read_cluster_env(env)) cluster = *c;
        if (cluster.dir.empty()) cluster = testing::start_postgres_cluster();
    }
    ~Fixtures() {
        made.clear();
        if (cluster.owns_cluster) testing::stop_postgres_cluster(cluster);
    }
};

Fixture& fixture(int changesets, Statistics statistics) {
    static Fixtures all;
    auto& f = all.made[{changesets, statistics}];
    if (!f) f = std::make_unique<Fixture>(all.cluster, changesets, statistics);
    return *f;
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
                        "SELECT id, parents, tree, author_id, author_name, message, at, added, modified, deleted "
                        "FROM history_walk_from(:repo, history_cut(:repo, :start, :bound), 0, :bound, :path, :lim) "
                        "ORDER BY seq DESC;\n");
    testing::ProcessOptions o;
    o.env["PGPASSWORD"] = f.db->cluster().password;
    auto r = testing::run_process({"/usr/lib/postgresql/15/bin/pgbench", "-n", "-M", "prepared", "-c", "1", "-T", "5",
                                   "-D", "start=" + f.head, "-D", "repo=" + std::to_string(f.repo.id), "-D", "bound=0",
                                   "-D", "unset=1", "-D", "lim=" + std::to_string(kPage + 1), "-f",
                                   (dir / "history.sql").string(), "-h", f.db->cluster().socket_dir, "-p",
                                   std::to_string(f.db->cluster().port), "-U", f.db->cluster().user, f.db->name()},
                                  o);
    std::smatch m;
    if (r.status == 0 && std::regex_search(r.out, m, std::regex(R"(tps = ([0-9.]+))"))) return std::stod(m[1]);
    std::fprintf(stderr, "pgbench failed: %s%s\n", r.out.c_str(), r.err.c_str());
    return -1;
}

void BM_LogPage(benchmark::State& state) {
    auto& f = fixture(400, Statistics::Fresh);
    boost::asio::io_context io;
    std::string failure;
    size_t bytes = 0;
    auto started = std::chrono::steady_clock::now();
    boost::asio::co_spawn(
        io,
        [&]() -> core::Task<void> {
            for (auto _ : state) {
                auto [ok, body] = co_await f.page();
                if (!ok) {
                    failure = body;
                    break;
                }
                bytes = body.size();
                benchmark::DoNotOptimize(body.data());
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

// Seconds per question: the mean of up to `times` of `ask` (a task answering whether it
// succeeded) one after the other, fewer when they take over a quarter of a second (a slow
// plan would otherwise make a run take minutes); negative when one failed.
template <class Ask>
double seconds_each(int times, const Ask& ask) {
    boost::asio::io_context io;
    int asked = 0;
    bool failed = false;
    const double seconds = bench::seconds_of([&] {
        failed = run_on(io, [](int limit, int& count, const Ask& each) -> core::Task<bool> {
            const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(250);
            while (count < limit && (count == 0 || std::chrono::steady_clock::now() < until)) {
                ++count;
                if (!co_await each()) co_return true;
            }
            co_return false;
        }(times, asked, ask));
    });
    return failed ? -1 : seconds / asked;
}

double seconds_per_page(const Fixture& f, int pages) {
    return seconds_each(pages, [&f]() -> core::Task<bool> { co_return (co_await f.page()).first; });
}

double seconds_per_merge_question(const Fixture& f, int times) {
    return seconds_each(times, [&f]() { return f.merge_questions(); });
}

// Ours over the reference, each given how many questions to ask and answering the
// seconds per question, one batch of each per run; labelled with the statistics of
// range(0) (a Statistics).
void beside(benchmark::State& state, const char* reference_name, const std::function<double(int)>& ours,
            const std::function<double(int)>& reference) {
    constexpr int kTimes = 20;
    ours(2); // the pooled connections prepare their statements
    reference(2);
    state.SetLabel(statistics_label(static_cast<Statistics>(state.range(0))));
    bench::Comparison comparison(reference_name, 1.5);
    for (auto _ : state) {
        const double o = ours(kTimes);
        const double r = reference(kTimes);
        if (o < 0 || r < 0) {
            state.SkipWithError("a question failed");
            break;
        }
        comparison.add(o, r);
        state.SetIterationTime(o);
    }
    comparison.report(state);
}

// `seconds_per` at 3000 changesets over at 100, with the statistics of range(0) (a
// Statistics).
void at_depth(benchmark::State& state, double (*seconds_per)(const Fixture&, int)) {
    const auto statistics = static_cast<Statistics>(state.range(0));
    const Fixture& deep = fixture(3000, statistics);
    const Fixture& shallow = fixture(100, statistics);
    beside(state, "at_100", [&](int times) { return seconds_per(deep, times); },
           [&](int times) { return seconds_per(shallow, times); });
}

// Each state of the statistics as range(0), timed by at_depth.
void depth_runs(benchmark::internal::Benchmark* b) {
    b->ArgName("statistics")
        ->Arg(static_cast<int>(Statistics::Fresh))
        ->Arg(static_cast<int>(Statistics::Never))
        ->Arg(static_cast<int>(Statistics::FirstChangeset))
        ->Arg(static_cast<int>(Statistics::Autovacuum))
        ->Unit(benchmark::kMillisecond)
        ->UseManualTime()
        ->Iterations(bench::runs(9));
}

// The log page.
void BM_LogPageDepth(benchmark::State& state) { at_depth(state, seconds_per_page); }
BENCHMARK(BM_LogPageDepth)->Apply(depth_runs);

// A page 1500 changesets below the head over a page 50 below it, in the repo of 3000
// changesets (target: at most 1.5x): a page whose cursor lies deep costs about what one
// near the head does.
void BM_LogPageCursorDepth(benchmark::State& state) {
    const Fixture& f = fixture(3000, static_cast<Statistics>(state.range(0)));
    auto below = [&f](int depth) {
        return [&f, before = f.at_depth(depth)](int times) {
            return seconds_each(times, [&]() -> core::Task<bool> { co_return (co_await f.page(before)).first; });
        };
    };
    beside(state, "at_depth_50", below(1500), below(50));
}
BENCHMARK(BM_LogPageCursorDepth)->Apply(depth_runs);

// The merge base and the base check.
void BM_MergeBaseDepth(benchmark::State& state) { at_depth(state, seconds_per_merge_question); }
BENCHMARK(BM_MergeBaseDepth)->Apply(depth_runs);

} // namespace
