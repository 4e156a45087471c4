// CRC-32 throughput: the runtime's entry point (the form chosen for this
// CPU), each form of the CRC-32 kernel family this CPU can run, and zlib's
// crc32 as the outside peer. Goal: the entry point at least as fast as zlib
// at every size. (tests/checkdsp --bench prints the same comparison as a table.)
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <random>
#include <string>
#include <vector>

#include "common/platform/util/h/cpu_features.h"
#include "common/platform/util/h/crc32_kernels.h"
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
    state.SetLabel(kpl::kernels::crc32::active().name);
}
BENCHMARK(BM_kpl_crc32)->Arg(64)->Arg(1500)->Arg(65536)->Arg(1 << 20);

void BM_zlib_crc32(benchmark::State& state) {
    const auto buf = data(static_cast<size_t>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(crc32(0, buf.data(), static_cast<uInt>(buf.size())));
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_zlib_crc32)->Arg(64)->Arg(1500)->Arg(65536)->Arg(1 << 20);

void BM_crc32_form(benchmark::State& state, kpl::kernels::crc32::fn fn) {
    const auto buf = data(static_cast<size_t>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(fn(0xFFFFFFFF, buf.data(), buf.size()));
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

const int registered = [] {
    const uint32_t word = kpl::cpu_features();
    for (const auto& f : kpl::kernels::crc32::forms()) {
        if ((f.needs & word) != f.needs) continue;
        benchmark::RegisterBenchmark((std::string("BM_crc32_form/") + f.name).c_str(), BM_crc32_form, f.fn)
            ->Arg(64)
            ->Arg(1500)
            ->Arg(65536)
            ->Arg(1 << 20);
    }
    return 0;
}();

}  // namespace

BENCHMARK_MAIN();
