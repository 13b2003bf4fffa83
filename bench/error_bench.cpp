#include <benchmark/benchmark.h>

#include "core/error.hpp"

// The cost of building and printing a three-level error chain, the common failure path.
static void BM_ErrorChainText(benchmark::State& state) {
    for (auto _ : state) {
        auto e = zerva::core::Error("connection refused").context("connect").context("store");
        benchmark::DoNotOptimize(e.text());
    }
}
BENCHMARK(BM_ErrorChainText);
