// Allocate/free pairs through the default allocator (per-thread caches over a
// shared cache) against glibc malloc/free, per size class.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <vector>

#include "common/platform/util/h/allocator.h"

namespace {

// Compares the runtime allocator with malloc in two patterns, each written once per allocator over
// the same sizes so that the rows line up. The pair loops free a block straight after taking it;
// the burst loops take 64 blocks before freeing the first. The runtime allocator's free is handed
// the block's size again, which std::free does not need.
void BM_kpl_allocator_pair(benchmark::State& state) {
    const auto size = static_cast<uint32_t>(state.range(0));
    kpl::kpl_allocator_t* a = kpl::kpl_allocator_t::instance();
    for (auto _ : state) {
        void* p = a->allocate(size);
        benchmark::DoNotOptimize(p);
        a->free(p, size);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_kpl_allocator_pair)->RangeMultiplier(2)->Range(32, 4096);

void BM_malloc_pair(benchmark::State& state) {
    const auto size = static_cast<size_t>(state.range(0));
    for (auto _ : state) {
        void* p = std::malloc(size);
        benchmark::DoNotOptimize(p);
        std::free(p);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_malloc_pair)->RangeMultiplier(2)->Range(32, 4096);

// Bursts: 64 blocks held at once, then freed (beyond one cached block).
void BM_kpl_allocator_burst(benchmark::State& state) {
    const auto size = static_cast<uint32_t>(state.range(0));
    kpl::kpl_allocator_t* a = kpl::kpl_allocator_t::instance();
    // The array of pointers is built before the timed loop, so its own heap block is not measured.
    std::vector<void*> held(64);
    for (auto _ : state) {
        for (auto& p : held) p = a->allocate(size);
        for (auto* p : held) a->free(p, size);
    }
    // One iteration makes 64 allocate/free pairs, so an item is one pair here too and the rates
    // compare with the pair loops.
    state.SetItemsProcessed(state.iterations() * 64);
}
BENCHMARK(BM_kpl_allocator_burst)->Arg(64)->Arg(1024);

void BM_malloc_burst(benchmark::State& state) {
    const auto size = static_cast<size_t>(state.range(0));
    std::vector<void*> held(64);
    for (auto _ : state) {
        for (auto& p : held) p = std::malloc(size);
        for (auto* p : held) std::free(p);
    }
    state.SetItemsProcessed(state.iterations() * 64);
}
BENCHMARK(BM_malloc_burst)->Arg(64)->Arg(1024);

}  // namespace

BENCHMARK_MAIN();
