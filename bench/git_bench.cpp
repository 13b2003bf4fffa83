// git smart HTTP of the built `zerva serve --hosted`, beside git's own http-backend run
// as CGI by lighttpd over the same bare repo, in the same run:
//   - BM_GitClone: `git clone` of a repo of 5000 files and 1000 commits, through the
//     server and from http-backend serving the server's own mirror of it (target: at
//     most 1.1).
//   - BM_ZervaClone: `zerva clone` of the same repo (its 5000 files at main's head), with
//     its eight downloads in flight, beside `git clone` of it from http-backend (target:
//     at most 1.2). Run it alone with --benchmark_filter=BM_ZervaClone.
//   - BM_ZervaDiff: `zerva diff` in a working folder of that repo with 10 of its 5000
//     files changed, beside `git diff` in a git clone with the same changes (target: at
//     most 2).
//   - BM_ZervaPull: `zerva pull` of a changeset that changes 100 of 5000 files, beside
//     `git pull` of the same commit from http-backend (target: at most 2).
//   - BM_GitPush/N: a push of N (1, 10, 100, 1000) new commits, one file of the 5000
//     changed in each, to the server, which lands them as changesets and syncs its
//     mirror before it answers, beside the same push to http-backend over a copy of the
//     mirror (target: at most 2 for 1 and 10 commits, 1.5 for 100 and 1000).
//   - BM_GitPushTreeSize: a push of one commit changing one file of the 5000, beside the
//     same push onto a repo of 10 files, both to the server (target: at most 1.5).
//   - BM_GitPushResident: the server's resident memory (rss_mib_after_N) once a repo of
//     5000 files has landed 10, 100 and 1000 commits, pushed 10 at a time, and the most
//     one of those pushes raised it (push_growth_mib).
//   - BM_GitPushMemory: the server's resident memory while it lands a push of 200 MiB
//     of new, incompressible files (peak_rss_mib, and idle_rss_mib before it).
// Ratios, minimums and medians as compare.hpp describes. Needs lighttpd.

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/compare.hpp"
#include "tests/e2e/hosted_setup.hpp"
#include "tests/support/loopback.hpp"
#include "tests/support/process.hpp"

namespace {

using namespace zerva;
namespace fs = std::filesystem;

constexpr int kFiles = 5000;
constexpr int kCommits = 1000;
constexpr int kPushCommits = 100;

zerva::testing::ProcessResult must(zerva::testing::ProcessResult r, const std::string& what) {
    if (r.status != 0) throw std::runtime_error(what + ": " + r.err);
    return r;
}

// A port nothing listens on now, for lighttpd to take.
std::uint16_t free_port() {
    std::uint16_t port = 0;
    const int fd = zerva::testing::listen_on_loopback(port);
    ::close(fd);
    return port;
}

long rss_kib(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
    return 0;
}

// Runs `f` while sampling the resident memory of `pid`, raising `peak` (KiB) to the most
// seen; gives the seconds `f` took.
template <class F>
double peak_rss_during(int pid, long& peak, F&& f) {
    std::atomic<bool> done{false};
    std::atomic<long> most{peak};
    std::thread sampler([&] {
        while (!done) {
            const long now = rss_kib(pid);
            if (now > most) most = now;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    const double seconds = bench::seconds_of(std::forward<F>(f));
    done = true;
    sampler.join();
    peak = most;
    return seconds;
}

// The server with the big repo pushed to it, and lighttpd serving its mirror (and a
// copy to push to) through git http-backend.
struct Live {
    e2e::ServerSetup setup;
    std::unique_ptr<e2e::BackgroundProcess> server = e2e::start(setup);
    fs::path work = setup.dir / "work";
    fs::path ref_root = setup.dir / "ref";
    std::uint16_t ref_port = free_port();
    std::unique_ptr<e2e::BackgroundProcess> lighttpd;
    int pushes = 0;

    std::map<std::string, std::optional<std::string>> env() const {
        return {{"HOME", (setup.dir / "home").string()}, {"GIT_CONFIG_NOSYSTEM", "1"}, {"GIT_TERMINAL_PROMPT", "0"},
                {"GIT_AUTHOR_NAME", "Ada"}, {"GIT_AUTHOR_EMAIL", "ada@example.com"},
                {"GIT_COMMITTER_NAME", "Ada"}, {"GIT_COMMITTER_EMAIL", "ada@example.com"}};
    }
    zerva::testing::ProcessResult git(const fs::path& cwd, std::vector<std::string> args, const std::string& input = "") const {
        args.insert(args.begin(), "git");
        return must(zerva::testing::run_process(args, {input, env(), cwd}), "git " + args.at(1));
    }
    std::string ours() const { return url("big"); }
    std::string reference(const std::string& repo) const {
        return "http://127.0.0.1:" + std::to_string(ref_port) + "/git/" + repo;
    }
    fs::path mirror() const { return fs::path(setup.objects) / "git" / "local" / "big.git"; }

    // `count` commits on HEAD by fast-import; commit i changes one file of `files`.
    void add_commits(int count, int files, int first_new_file_each) const {
        add_commits_in(work, "commit " + std::to_string(pushes), count, files, first_new_file_each);
    }
    void add_commits_in(const fs::path& dir, const std::string& tag, int count, int files, int first_new_file_each) const {
        std::string stream;
        const auto head = zerva::testing::run_process({"git", "rev-parse", "-q", "--verify", "HEAD"}, {"", env(), dir});
        for (int i = 0; i < count; ++i) {
            const std::string msg = tag + "." + std::to_string(i);
            stream += "commit refs/heads/main\ncommitter Ada <ada@example.com> " + std::to_string(1700000000 + i) +
                      " +0000\ndata " + std::to_string(msg.size()) + "\n" + msg + "\n";
            if (i == 0 && head.status == 0) stream += "from " + head.out.substr(0, 40) + "\n";
            auto file = [&](int n, const std::string& body) {
                stream += "M 644 inline src/d" + std::to_string(n % 50) + "/f" + std::to_string(n) + ".txt\ndata " +
                          std::to_string(body.size()) + "\n" + body + "\n";
            };
            for (int n = i * first_new_file_each; n < (i + 1) * first_new_file_each && n < files; ++n)
                file(n, "file " + std::to_string(n) + "\n" + std::string(200, 'a' + n % 26) + "\n");
            if (first_new_file_each == 0) file(i % files, msg + "\n" + std::string(200, 'b') + "\n");
            stream += "\n";
        }
        git(dir, {"fast-import", "--quiet", "--force"}, stream);
        git(dir, {"reset", "-q", "--hard", "main"});
    }

    // A new repo on the server and its working folder, with `files` files in one commit
    // pushed (or, with `commits` above 1, added `files / commits` at a time).
    fs::path new_repo(const std::string& name, int files, int commits = 1) const {
        e2e::curl("POST", setup.url("/api/v1/w/local/repos"),
                  {"-H", "Authorization: Bearer " + e2e::kToken, "-H", "Content-Type: application/json", "-d",
                   "{\"name\":\"" + name + "\"}"});
        const fs::path dir = setup.dir / ("work-" + name);
        fs::create_directories(dir);
        git(dir, {"init", "-q", "-b", "main"});
        add_commits_in(dir, "start", commits, files, files / commits);
        git(dir, {"remote", "add", "origin", url(name)});
        git(dir, {"push", "-q", "origin", "main"});
        return dir;
    }
    std::string url(const std::string& repo) const {
        return "http://git:" + e2e::kToken + "@127.0.0.1:" + std::to_string(setup.port) + "/git/local/" + repo + ".git";
    }

    Live() {
        fs::create_directories(setup.dir / "home");
        e2e::curl("POST", setup.url("/api/v1/w/local/repos"),
                  {"-H", "Authorization: Bearer " + e2e::kToken, "-H", "Content-Type: application/json", "-d",
                   R"({"name":"big"})"});
        fs::create_directories(work);
        git(work, {"init", "-q", "-b", "main"});
        add_commits(kCommits, kFiles, kFiles / kCommits);
        git(work, {"remote", "add", "origin", ours()});
        git(work, {"push", "-q", "origin", "main"});

        // The reference serves the mirror itself for clones, and a copy for pushes.
        fs::create_directories(ref_root);
        fs::create_symlink(mirror(), ref_root / "big.git");
        must(zerva::testing::run_process({"cp", "-a", mirror().string(), (ref_root / "push.git").string()}), "cp");
        git(ref_root / "push.git", {"config", "http.receivepack", "true"});
        git(work, {"remote", "add", "ref", reference("push.git")});
        const fs::path conf = setup.dir / "lighttpd.conf";
        zerva::testing::write_file(conf, "server.modules = (\"mod_alias\", \"mod_cgi\", \"mod_setenv\")\n"
                                  "server.document-root = \"" + ref_root.string() + "\"\n"
                                  "server.bind = \"127.0.0.1\"\nserver.port = " + std::to_string(ref_port) + "\n"
                                  "server.errorlog = \"" + (setup.dir / "lighttpd.log").string() + "\"\n"
                                  "alias.url = (\"/git\" => \"/usr/lib/git-core/git-http-backend\")\n"
                                  "$HTTP[\"url\"] =~ \"^/git\" {\n  cgi.assign = (\"\" => \"\")\n"
                                  "  setenv.add-environment = (\"GIT_PROJECT_ROOT\" => \"" + ref_root.string() +
                                  "\", \"GIT_HTTP_EXPORT_ALL\" => \"\", \"HOME\" => \"" + (setup.dir / "home").string() +
                                  "\")\n}\n");
        lighttpd = std::make_unique<e2e::BackgroundProcess>(
            std::vector<std::string>{"lighttpd", "-D", "-f", conf.string()},
            std::map<std::string, std::optional<std::string>>{});
        for (int i = 0; i < 200 && !e2e::accepts_connections(ref_port); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        if (!e2e::accepts_connections(ref_port)) throw std::runtime_error("lighttpd did not start: " + lighttpd->err());
    }
};

Live& live() {
    static Live l;
    return l;
}

// A failed step ends the benchmark with its message instead of the program, so the server
// and lighttpd are still stopped when the run ends.
template <void (*Run)(benchmark::State&)>
void guarded(benchmark::State& state) {
    try {
        Run(state);
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
    }
}

// One timed git command on each side per run; `each` prepares a run, untimed.
template <class Each, class Ours, class Reference>
void compare_runs(benchmark::State& state, double target, Each each, Ours ours, Reference reference) {
    bench::Comparison cmp("http_backend", target);
    for (auto _ : state) {
        each();
        bench::settle();
        const double ours_seconds = bench::seconds_of(ours);
        bench::settle();
        const double reference_seconds = bench::seconds_of(reference);
        cmp.add(ours_seconds, reference_seconds);
        state.SetIterationTime(ours_seconds);
    }
    cmp.report(state);
}

void BM_GitClone_run(benchmark::State& state) {
    Live& l = live();
    const fs::path a = l.setup.dir / "clone-ours", b = l.setup.dir / "clone-ref";
    compare_runs(
        state, 1.1,
        [&] {
            fs::remove_all(a);
            fs::remove_all(b);
        },
        [&] { l.git(l.setup.dir.path(), {"clone", "-q", l.ours(), a.string()}); },
        [&] { l.git(l.setup.dir.path(), {"clone", "-q", l.reference("big.git"), b.string()}); });
}
BENCHMARK(guarded<BM_GitClone_run>)->Name("BM_GitClone")->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(bench::runs(5));

// The environment of a `zerva` command against the server.
std::map<std::string, std::optional<std::string>> zerva_env(const Live& l) {
    auto env = e2e::clean_env();
    env["ZERVA_URL"] = "http://127.0.0.1:" + std::to_string(l.setup.port);
    env["ZERVA_TOKEN"] = e2e::kToken;
    env["XDG_CONFIG_HOME"] = (l.setup.dir / "config").string();
    env["HOME"] = (l.setup.dir / "home").string();
    for (const char* name : {"ZERVA_WORKSPACE", "ZERVA_AUTHOR", "PELM_API_KEY"}) env[name] = std::nullopt;
    return env;
}

void run_zerva(const Live& l, const fs::path& cwd, std::vector<std::string> args) {
    args.insert(args.begin(), e2e::zerva_exe());
    must(zerva::testing::run_process(args, {"", zerva_env(l), cwd}), "zerva " + args.at(1));
}

// A working folder and a git clone of `repo`, side by side, their files older than the
// two seconds within which a scan trusts no modification time, and each tool's record of
// them refreshed.
void clone_both(const Live& l, const std::string& repo, const fs::path& z, const fs::path& g) {
    fs::remove_all(z);
    fs::remove_all(g);
    run_zerva(l, l.setup.dir.path(), {"clone", "local/" + repo, z.string()});
    l.git(l.setup.dir.path(), {"clone", "-q", l.reference(repo + ".git"), g.string()});
}
void settle_both(const Live& l, const fs::path& z, const fs::path& g) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2100));
    run_zerva(l, z, {"status"});
    l.git(g, {"status", "-s"});
}

void BM_ZervaClone_run(benchmark::State& state) {
    Live& l = live();
    const fs::path a = l.setup.dir / "zerva-clone", b = l.setup.dir / "clone-ref";
    const auto env = zerva_env(l);
    compare_runs(
        state, 1.2,
        [&] {
            fs::remove_all(a);
            fs::remove_all(b);
        },
        [&] {
            must(zerva::testing::run_process({e2e::zerva_exe(), "clone", "local/big", a.string()},
                                             {"", env, l.setup.dir.path()}),
                 "zerva clone");
        },
        [&] { l.git(l.setup.dir.path(), {"clone", "-q", l.reference("big.git"), b.string()}); });
}
BENCHMARK(guarded<BM_ZervaClone_run>)->Name("BM_ZervaClone")->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(bench::runs(7));

void BM_ZervaDiff_run(benchmark::State& state) {
    Live& l = live();
    const fs::path z = l.setup.dir / "diff-zerva", g = l.setup.dir / "diff-git";
    clone_both(l, "big", z, g);
    for (int i = 0; i < 10; ++i) {
        const int n = i * (kFiles / 10);
        const fs::path file = fs::path("src") / ("d" + std::to_string(n % 50)) / ("f" + std::to_string(n) + ".txt");
        for (const fs::path& root : {z, g}) {
            std::ofstream out(root / file, std::ios::app);
            out << "changed " << i << "\n";
        }
    }
    settle_both(l, z, g);
    compare_runs(
        state, 2.0, [] {}, [&] { run_zerva(l, z, {"diff"}); }, [&] { l.git(g, {"diff"}); });
}
BENCHMARK(guarded<BM_ZervaDiff_run>)->Name("BM_ZervaDiff")->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(bench::runs(7));

void BM_ZervaPull_run(benchmark::State& state) {
    Live& l = live();
    // A repo of its own: the commits made here stay out of the pushes measured below.
    static const fs::path source = l.new_repo("pulls", kFiles);
    if (!fs::exists(l.ref_root / "pulls.git"))
        fs::create_symlink(fs::path(l.setup.objects) / "git" / "local" / "pulls.git", l.ref_root / "pulls.git");
    const fs::path z = l.setup.dir / "pull-zerva", g = l.setup.dir / "pull-git";
    clone_both(l, "pulls", z, g);
    settle_both(l, z, g);
    int run = 0;
    compare_runs(
        state, 2.0,
        [&] {
            // One commit that changes 100 files, a different 100 each run, on the server.
            ++run;
            const std::string head = l.git(source, {"rev-parse", "HEAD"}).out.substr(0, 40);
            const std::string msg = "pull " + std::to_string(run);
            std::string stream = "commit refs/heads/main\ncommitter Ada <ada@example.com> " +
                                 std::to_string(1800000000 + run) + " +0000\ndata " + std::to_string(msg.size()) +
                                 "\n" + msg + "\nfrom " + head + "\n";
            for (int k = 0; k < 100; ++k) {
                const int n = (k * 50 + run) % kFiles;
                const std::string body = msg + " " + std::to_string(n) + "\n" + std::string(200, 'c') + "\n";
                stream += "M 644 inline src/d" + std::to_string(n % 50) + "/f" + std::to_string(n) + ".txt\ndata " +
                          std::to_string(body.size()) + "\n" + body + "\n";
            }
            l.git(source, {"fast-import", "--quiet", "--force"}, stream + "\n");
            l.git(source, {"reset", "-q", "--hard", "main"});
            l.git(source, {"push", "-q", "origin", "main"});
        },
        [&] { run_zerva(l, z, {"pull"}); }, [&] { l.git(g, {"-c", "pull.ff=only", "pull", "-q"}); });
}
BENCHMARK(guarded<BM_ZervaPull_run>)->Name("BM_ZervaPull")->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(bench::runs(7));

void BM_GitPush_run(benchmark::State& state) {
    Live& l = live();
    const int commits = static_cast<int>(state.range(0));
    compare_runs(
        state, commits <= 10 ? 2.0 : 1.5,
        [&] {
            ++l.pushes;
            l.add_commits(commits, kFiles, 0);
        },
        [&] { l.git(l.work, {"push", "-q", "origin", "main"}); }, [&] { l.git(l.work, {"push", "-q", "ref", "main"}); });
}
BENCHMARK(guarded<BM_GitPush_run>)
    ->Name("BM_GitPush")
    ->Arg(1)
    ->Arg(10)
    ->Arg(kPushCommits)
    ->Arg(1000)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(bench::runs(5));

void BM_GitPushTreeSize_run(benchmark::State& state) {
    Live& l = live();
    static const fs::path small = l.new_repo("small", 10);
    bench::Comparison cmp("small_tree", 1.5);
    int run = 0;
    for (auto _ : state) {
        ++run;
        ++l.pushes;
        l.add_commits(1, kFiles, 0);
        l.add_commits_in(small, "small " + std::to_string(run), 1, 10, 0);
        bench::settle();
        const double big_seconds = bench::seconds_of([&] { l.git(l.work, {"push", "-q", "origin", "main"}); });
        bench::settle();
        const double small_seconds = bench::seconds_of([&] { l.git(small, {"push", "-q", "origin", "main"}); });
        cmp.add(big_seconds, small_seconds);
        state.SetIterationTime(big_seconds);
    }
    cmp.report(state);
}
BENCHMARK(guarded<BM_GitPushTreeSize_run>)
    ->Name("BM_GitPushTreeSize")
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(bench::runs(5));

void BM_GitPushResident_run(benchmark::State& state) {
    Live& l = live();
    for (auto _ : state) {
        // The repo's first commit brings its 5000 files; pushes of 10 commits follow.
        const fs::path dir = l.new_repo("resident", kFiles);
        int landed = 1;
        double growth = 0;
        const double seconds = bench::seconds_of([&] {
            for (int push = 0; landed < 1000; ++push) {
                const int count = landed == 1 ? 9 : std::min(10, 1000 - landed);
                l.add_commits_in(dir, "resident " + std::to_string(push), count, kFiles, 0);
                const long before = rss_kib(l.server->pid());
                long peak = before;
                peak_rss_during(l.server->pid(), peak, [&] { l.git(dir, {"push", "-q", "origin", "main"}); });
                growth = std::max(growth, static_cast<double>(peak - before) / 1024);
                landed += count;
                if (landed == 10 || landed == 100 || landed == 1000)
                    state.counters["rss_mib_after_" + std::to_string(landed)] =
                        static_cast<double>(rss_kib(l.server->pid())) / 1024;
            }
        });
        state.SetIterationTime(seconds);
        state.counters["push_growth_mib"] = growth;
    }
}
BENCHMARK(guarded<BM_GitPushResident_run>)
    ->Name("BM_GitPushResident")
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(1);

void BM_GitPushMemory_run(benchmark::State& state) {
    Live& l = live();
    for (auto _ : state) {
        // Four files given new contents of just under 50 MiB each: 200 MiB that no
        // compression shrinks (the repo already holds as many files as a commit may).
        for (int i = 0; i < 4; ++i)
            must(zerva::testing::run_process({"sh", "-c", "head -c 52428799 /dev/urandom > '" +
                                                              (l.work / "src" / "d0" / ("f" + std::to_string(i * 50) + ".txt"))
                                                                  .string() +
                                                              "'"}),
                 "urandom");
        ++l.pushes;
        l.git(l.work, {"add", "-A"});
        l.git(l.work, {"commit", "-q", "-m", "200 MiB"});
        const long idle = rss_kib(l.server->pid());
        long peak = idle;
        const double seconds =
            peak_rss_during(l.server->pid(), peak, [&] { l.git(l.work, {"push", "-q", "origin", "main"}); });
        state.SetIterationTime(seconds);
        state.counters["idle_rss_mib"] = static_cast<double>(idle) / 1024;
        state.counters["peak_rss_mib"] = static_cast<double>(peak) / 1024;
    }
}
BENCHMARK(guarded<BM_GitPushMemory_run>)->Name("BM_GitPushMemory")->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

} // namespace
