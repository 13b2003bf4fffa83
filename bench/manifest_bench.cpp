// The manifest reader on the size a large repo's tree has (about 750 KB, 5,000 files),
// as every tree load that misses the store's cache reads it.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/jsontext.hpp"
#include "gitbridge/manifest_text.hpp"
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

namespace {

// A pushed commit's manifest spliced from its parent's: one entry of 5,000 changed, at
// the places a push of many commits changes them.
void BM_SpliceManifest5000(benchmark::State& state) {
    std::vector<core::TreeEntry> tree;
    for (int i = 0; i < 5000; ++i)
        tree.push_back(core::TreeEntry{"src/d" + std::to_string(i % 50) + "/f" + std::to_string(i) + ".txt",
                                       std::string(64, "0123456789abcdef"[i % 16]), 200 + i, false});
    std::sort(tree.begin(), tree.end(), core::entry_path_less);
    const gitbridge::ManifestText base = gitbridge::manifest_text(tree);
    size_t k = 0;
    for (auto _ : state) {
        k = (k + 977) % tree.size();
        const std::vector<size_t> at{k};
        std::vector<core::TreeEntry> set{tree[k]};
        set[0].blob = std::string(64, 'f');
        auto text = gitbridge::spliced_manifest_text(tree.size(), at, set, at, base);
        benchmark::DoNotOptimize(text);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(base.json->size()));
}
BENCHMARK(BM_SpliceManifest5000)->Unit(benchmark::kMicrosecond);

} // namespace
