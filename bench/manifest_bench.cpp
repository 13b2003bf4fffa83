// The manifest reader on the size a large repo's tree has (about 750 KB, 5,000 files),
// as every tree load that misses the store's cache reads it.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "core/jsontext.hpp"
#include "store/changeset.hpp"

namespace {

using namespace zerva;

std::string large_manifest() {
    std::vector<core::TreeEntry> entries;
    for (int i = 0; i < 5000; ++i) {
        core::TreeEntry e;
        e.path = "src/component_" + std::to_string(i % 97) + "/module_" + std::to_string(i) + "/source_file.cpp";
        e.blob = std::string(64, "0123456789abcdef"[i % 16]);
        e.size = 1000 + i * 37;
        e.executable = i % 13 == 0;
        entries.push_back(std::move(e));
    }
    return core::encode_tree_json(entries).json;
}

void BM_ParseTreeManifest(benchmark::State& state) {
    const std::string json = large_manifest();
    for (auto _ : state) {
        auto tree = store::parse_tree_manifest(json);
        if (!tree || tree->size() != 5000) {
            state.SkipWithError("the manifest did not read");
            break;
        }
        benchmark::DoNotOptimize(tree);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(json.size()));
    state.counters["manifest_bytes"] = static_cast<double>(json.size());
}
BENCHMARK(BM_ParseTreeManifest)->Unit(benchmark::kMicrosecond);

} // namespace
