// CRC-32 throughput: the runtime's table-driven form against zlib's crc32.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <random>
#include <vector>

#include "common/platform/util/h/platform_util.h"

namespace {

std::vector<uint8_t> data(size_t n) {
    std::vector<uint8_t> v(n);
    std::mt19937 rng(1);
    for (auto& b : v) b = static_cast<uint8_t>(rng());
    return v;
}

void BM_kpl_crc32(benchmark::State& state) {
    const auto buf = data(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        uint32_t s = 0xFFFFFFFF;
        benchmark::DoNotOptimize(kpl::crc32_update(s, buf.data(), buf.size()));
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_kpl_crc32)->Arg(64)->Arg(1500)->Arg(65536);

void BM_zlib_crc32(benchmark::State& state) {
    const auto buf = data(static_cast<size_t>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(crc32(0, buf.data(), static_cast<uInt>(buf.size())));
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_zlib_crc32)->Arg(64)->Arg(1500)->Arg(65536);

}  // namespace

BENCHMARK_MAIN();
