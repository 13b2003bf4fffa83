#include <benchmark/benchmark.h>

#include <malloc.h>

#include <chrono>
#include <string>

#include "proxy/auth.hpp"

// The proxy's authorisation cache after a client has had a million distinct credentials
// approved for a public repository: the heap it holds stays at its capacity's worth.
static void BM_AuthCacheMillionCredentials(benchmark::State& state) {
    constexpr int kCredentials = 1000000;
    for (auto _ : state) {
        const std::size_t before = mallinfo2().uordblks;
        std::size_t held = 0, entries = 0;
        {
            zerva::proxy::AuthCache cache(std::chrono::seconds(60));
            for (int i = 0; i < kCredentials; ++i)
                cache.record(zerva::proxy::auth_cache_key("github.com/octo/public", "Basic " + std::to_string(i)),
                             zerva::core::steady_clock()->now());
            held = mallinfo2().uordblks - before;
            entries = cache.known_size();
        }
        state.counters["entries"] = static_cast<double>(entries);
        state.counters["heap_MiB"] = static_cast<double>(held) / (1024.0 * 1024.0);
        state.counters["bytes_per_entry"] = static_cast<double>(held) / static_cast<double>(entries);
    }
}
BENCHMARK(BM_AuthCacheMillionCredentials)->Iterations(1)->Unit(benchmark::kMillisecond);
