// The hosted API's client against the built `zerva serve --hosted` on loopback, beside
// curl making the same requests in the same run:
//   - BM_ClientCall: the cost of one call (the repo lookup) on a kept-alive connection,
//     beside a fresh curl process per call (curl_next:0, fresh_curl; target: at most 1)
//     and beside one curl process making every call on one connection with --next
//     (curl_next:1, curl_next; target: at most 1.5). Each run times a batch of calls on
//     each side.
//   - BM_BlobDownload: a 50 MiB blob fetched from its manifest URL with the size and
//     SHA-256 check, beside `curl -o /dev/null` of the same URL (curl_o_devnull; target:
//     at most 1.25, which is at least 0.8 of curl's throughput).
//   - BM_ManifestAnswer/keep: a manifest answer of 5000 files with their signed URLs
//     (about 1.8 MB) read as it arrives in 256 KiB pieces, keeping 10 files (keep:10) or
//     every file (keep:0), beside the record reader building the whole answer's document
//     first (whole_document; target: at most 0.5).
// Ratios, minimums and medians as compare.hpp describes.
//
// The cluster is the test fixture's when ZERVA_TEST_POSTGRES_ENV names its env file,
// else one started here with the test support code.

#include <benchmark/benchmark.h>

#include <boost/json.hpp>

#include <memory>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/compare.hpp"
#include "client/api.hpp"
#include "client/manifest_stream.hpp"
#include "core/base64.hpp"
#include "core/sha256.hpp"
#include "tests/e2e/hosted_setup.hpp"
#include "tests/support/async.hpp"
#include "tests/support/process.hpp"

namespace {

using namespace zerva;
namespace json = boost::json;

constexpr int kCalls = 200;
constexpr int kFreshCurls = 40;
constexpr std::size_t kBlobBytes = std::size_t{50} << 20;

template <class T>
T must(client::ApiResult<T> r, const char* what) {
    if (!r) throw std::runtime_error(std::string(what) + ": " + r.error().text());
    return std::move(*r);
}

// One server for the whole run, with a repo "app" whose one file is a 50 MiB blob.
struct Live {
    e2e::ServerSetup setup;
    std::unique_ptr<e2e::BackgroundProcess> server;
    std::string base;
    std::string blob_url; // absolute
    std::string blob_id;

    Live() {
        server = e2e::start(setup);
        base = setup.url("");
        auto api = client();
        json::object repo;
        repo["name"] = "app";
        must(zerva::testing::run(api.send("POST", "/w/local/repos", {}, json::serialize(repo)), 1), "create repo");
        std::string bytes(kBlobBytes, '\0');
        std::mt19937_64 rng(7);
        for (std::size_t i = 0; i + 8 <= bytes.size(); i += 8) {
            const std::uint64_t v = rng();
            std::memcpy(bytes.data() + i, &v, 8);
        }
        json::object change;
        change["path"] = "big.bin";
        change["content_base64"] = core::base64_encode(bytes);
        json::object body;
        body["ref"] = "main";
        body["base"] = nullptr;
        body["message"] = "big";
        body["changes"] = json::array{change};
        must(zerva::testing::run(api.send("POST", client::repo_api_path(api, "app", {"commit"}), {}, json::serialize(body)), 1),
             "commit");
        auto manifest = must(zerva::testing::run(api.get_manifest("app", {}), 1), "manifest");
        if (manifest.files.size() != 1) throw std::runtime_error("manifest: one file expected");
        blob_id = manifest.files[0].blob;
        blob_url = manifest.files[0].url;
        if (blob_url.starts_with("/")) blob_url = base + blob_url;
    }

    client::ApiClient client() const {
        client::Config c;
        c.url = base;
        c.token = e2e::kToken;
        auto api = client::ApiClient::create(std::move(c));
        if (!api) throw std::runtime_error(api.error().text());
        return std::move(*api);
    }

    std::vector<std::string> curl_args() const {
        return {"curl", "-sS", "-f", "-o", "/dev/null", "-H", "Authorization: Bearer " + e2e::kToken, "-H",
                "Accept: application/json"};
    }
};

const Live& live() {
    static Live l;
    return l;
}

void run_curl(std::vector<std::string> args) {
    auto r = zerva::testing::run_process(args);
    if (r.status != 0) throw std::runtime_error("curl failed: " + r.err);
}

// Seconds per call of `calls` repo lookups on one client (one kept-alive connection).
double client_seconds_per_call(const client::ApiClient& api, int calls) {
    return bench::seconds_of([&] {
               zerva::testing::run(
                   [](const client::ApiClient& client, int count) -> core::Task<void> {
                       for (int i = 0; i < count; ++i) must(co_await client.get_repo("app"), "get_repo");
                   }(api, calls),
                   1);
           }) /
           calls;
}

// The curl command line of `calls` lookups in one process, one connection.
std::vector<std::string> curl_next_args(const Live& l, const std::string& url, int calls) {
    auto args = l.curl_args();
    args.push_back(url);
    for (int i = 1; i < calls; ++i) {
        args.push_back("--next");
        auto more = l.curl_args();
        more.erase(more.begin()); // the program's name
        args.insert(args.end(), more.begin(), more.end());
        args.push_back(url);
    }
    return args;
}

// range(0): 0 beside a fresh curl per call, 1 beside curl --next on one connection.
void BM_ClientCall(benchmark::State& state) {
    const Live& l = live();
    const std::string url = l.base + "/api/v1/w/local/repos/app";
    const bool next = state.range(0) == 1;
    auto api = l.client();
    client_seconds_per_call(api, 10); // connect once, warm the server's statements
    bench::Comparison cmp(next ? "curl_next" : "fresh_curl", next ? 1.5 : 1.0);
    const auto next_args = curl_next_args(l, url, kCalls);
    for (auto _ : state) {
        const double ours = client_seconds_per_call(api, kCalls);
        double reference = 0;
        if (next) {
            reference = bench::seconds_of([&] { run_curl(next_args); }) / kCalls;
        } else {
            reference = bench::seconds_of([&] {
                            for (int i = 0; i < kFreshCurls; ++i) {
                                auto args = l.curl_args();
                                args.push_back(url);
                                run_curl(std::move(args));
                            }
                        }) /
                        kFreshCurls;
        }
        cmp.add(ours, reference);
        state.SetIterationTime(ours);
    }
    cmp.report(state);
}
BENCHMARK(BM_ClientCall)
    ->ArgName("curl_next")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMicrosecond)
    ->UseManualTime()
    ->Iterations(bench::runs(7));

void BM_BlobDownload(benchmark::State& state) {
    const Live& l = live();
    auto api = l.client();
    bench::Comparison curl("curl_o_devnull", 1.25);
    for (auto _ : state) {
        const double ours = bench::seconds_of([&] {
            auto bytes = must(zerva::testing::run(api.download_blob(l.blob_url, l.blob_id, static_cast<std::int64_t>(kBlobBytes)), 1),
                              "download");
            benchmark::DoNotOptimize(bytes.data());
        });
        auto args = l.curl_args();
        args.push_back(l.blob_url);
        const double reference = bench::seconds_of([&] { run_curl(args); });
        curl.add(ours, reference);
        state.SetIterationTime(ours);
    }
    curl.report(state);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBlobBytes));
}
BENCHMARK(BM_BlobDownload)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(bench::runs(7));

std::string manifest_answer(int files) {
    json::array list;
    for (int i = 0; i < files; ++i) {
        const std::string blob = core::sha256_hex("file " + std::to_string(i));
        json::object f;
        f["path"] = "src/d" + std::to_string(i % 50) + "/f" + std::to_string(i) + ".txt";
        f["blob"] = blob;
        f["size"] = 1024 + i;
        f["executable"] = i % 13 == 0;
        f["url"] = "/api/v1/w/local/repos/app/objects/" + blob + "?expires=1800000000&sig=" + std::string(43, 'x');
        list.push_back(std::move(f));
    }
    json::object answer;
    answer["at"] = std::string(64, 'c');
    answer["files"] = std::move(list);
    return json::serialize(answer);
}

void BM_ManifestAnswer(benchmark::State& state) {
    const std::string body = manifest_answer(5000);
    const int kept = static_cast<int>(state.range(0));
    std::set<std::string, std::less<>> wanted;
    for (int i = 0; i < kept; ++i) {
        const int n = i * (5000 / kept);
        wanted.insert("src/d" + std::to_string(n % 50) + "/f" + std::to_string(n) + ".txt");
    }
    client::ManifestFilter keep;
    if (kept > 0) keep = [&](std::string_view path) { return wanted.contains(path); };
    constexpr std::size_t kPiece = 256 * 1024;
    bench::Comparison cmp("whole_document", 0.5);
    for (auto _ : state) {
        std::size_t got = 0;
        const double ours = bench::seconds_of([&] {
            client::ManifestStream stream(keep);
            for (std::size_t at = 0; at < body.size(); at += kPiece)
                stream.feed(std::string_view(body).substr(at, kPiece));
            got = must(stream.finish(body), "stream").files.size();
        });
        const double reference = bench::seconds_of([&] {
            auto m = must(client::ApiClient::decode_answer<client::Manifest>(body, client::parse_manifest), "read");
            if (keep) std::erase_if(m.files, [&](const client::ManifestFile& f) { return !keep(f.path); });
            benchmark::DoNotOptimize(m.files.data());
        });
        if (got != (kept > 0 ? static_cast<std::size_t>(kept) : 5000u)) throw std::runtime_error("manifest: " + std::to_string(got) + " files");
        cmp.add(ours, reference);
        state.SetIterationTime(ours);
    }
    cmp.report(state);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_ManifestAnswer)->ArgName("keep")->Arg(0)->Arg(10)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(bench::runs(15));

} // namespace
