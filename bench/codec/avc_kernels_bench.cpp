// The macroblock layer's sample kernels, ns per block (or per macroblock for
// deblocking), for the forms the CPU word selects: intra prediction,
// interpolation (every luma fraction of a 16x16 block), weighting, the
// reconstruction paths (4x4, 8x8, Intra16x16 with its DC transform) and the
// deblocking of an intra macroblock. Run with --benchmark_filter to pick one.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "codec/avc/deblock.h"
#include "codec/avc/interpolation.h"
#include "codec/avc/intra_pred.h"
#include "codec/avc/reconstruction.h"
#include "codec/avc/weighted_predict.h"
#include "codec/util/cpu_flags.h"

namespace {

using namespace ns_avc;

std::vector<uint8_t> Noise(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> v(n);
    for (auto& x : v) x = uint8_t(rng());
    return v;
}

void BM_intra4x4(benchmark::State& state) {
    rvcCIntraPred pred(0, ns_util::rvc_cpu_flags());
    std::vector<uint8_t> work = Noise(32 * 18, 1);
    uint8_t out[16];
    const int mode = int(state.range(0));
    for (auto _ : state) {
        pred.Predict4x4(mode, out, work.data() + 33);
        benchmark::DoNotOptimize(out);
    }
}
BENCHMARK(BM_intra4x4)->DenseRange(0, 8);

void BM_intra16x16(benchmark::State& state) {
    rvcCIntraPred pred(0, ns_util::rvc_cpu_flags());
    std::vector<uint8_t> work = Noise(32 * 18, 2), out(256);
    const int mode = int(state.range(0));
    for (auto _ : state) {
        pred.Predict16x16Strided(mode, out.data(), 16, work.data() + 33);
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(BM_intra16x16)->DenseRange(0, 3);

void BM_intra8x8_filtered(benchmark::State& state) {
    rvcCIntraPred pred(0, ns_util::rvc_cpu_flags());
    std::vector<uint8_t> work = Noise(32 * 18, 3);
    uint8_t out[64];
    const int mode = int(state.range(0));
    for (auto _ : state) {
        pred.Predict8x8Filtered(out, 0x30, mode, work.data() + 33);
        benchmark::DoNotOptimize(out);
    }
}
BENCHMARK(BM_intra8x8_filtered)->DenseRange(0, 8);

// A 16x16 luma block at every quarter-sample fraction (range = yFrac * 4 + xFrac).
void BM_luma_mc_16x16(benchmark::State& state) {
    ns_util::rvcResult r = 0;
    std::unique_ptr<rvcCInterPolate> mc(rvcCInterPolate::Create(0, &r, 16, ns_util::rvc_cpu_flags()));
    std::vector<uint8_t> ref = Noise(64 * 64, 4), out(256);
    const int f = int(state.range(0));
    for (auto _ : state) {
        mc->LumaMc(ref.data() + 64 * 20 + 20, 64, out.data(), 16, f & 3, f >> 2, rvcMcSize(16, 16));
        benchmark::DoNotOptimize(out.data());
    }
    state.SetLabel("level " + std::to_string(mc->level()));
}
BENCHMARK(BM_luma_mc_16x16)->DenseRange(0, 15);

void BM_chroma_mc_8x8(benchmark::State& state) {
    ns_util::rvcResult r = 0;
    std::unique_ptr<rvcCInterPolate> mc(rvcCInterPolate::Create(0, &r, 16, ns_util::rvc_cpu_flags()));
    std::vector<uint8_t> ref = Noise(32 * 32, 5), out(64);
    for (auto _ : state) {
        mc->ChromaMc(ref.data() + 32 * 8 + 8, 32, out.data(), 8, 3, 5, rvcMcSize(8, 8));
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(BM_chroma_mc_8x8);

void BM_weight_16x16(benchmark::State& state) {
    rvcCWeightedPredict wp(ns_util::rvc_cpu_flags());
    std::vector<uint8_t> block = Noise(256, 6);
    for (auto _ : state) {
        wp.WeightBlock16(block.data(), 16, block.data(), 16, 16, 5, 37, -3);
        benchmark::DoNotOptimize(block.data());
    }
}
BENCHMARK(BM_weight_16x16);

// Reconstruction of one macroblock's luma: 0 sixteen dense 4x4 blocks
// (inter, by pattern), 1 four dense 8x8 blocks, 2 Intra16x16 with DC and AC.
void BM_recon_luma(benchmark::State& state) {
    std::array<int16_t, 256> levels{}, source{};
    std::array<int16_t, 16> dc{}, dcSource{};
    std::array<rvcCoeffBlock, 17> luma{};
    std::array<rvcCoeffBlock, 10> chroma{};
    std::array<int16_t, 160> chromaLevels{};
    for (int b = 0; b < 16; ++b) luma[size_t(b)].coeffs = levels.data() + 16 * b;
    luma[16].coeffs = dc.data();
    for (int b = 0; b < 10; ++b) chroma[size_t(b)].coeffs = chromaLevels.data() + 16 * b;
    std::mt19937 rng(7);
    for (auto& v : source) v = int16_t(rng() % 3 == 0 ? int(rng() % 9) - 4 : 0);
    for (auto& v : dcSource) v = int16_t(int(rng() % 9) - 4);
    std::unique_ptr<rvcCReconstruction> recon(
        rvcCReconstruction::Create(0, 0, ns_util::rvc_cpu_flags(), 0, luma.data(), chroma.data()));
    std::vector<uint8_t> pred = Noise(256, 8), out(256);
    const int kind = int(state.range(0));
    for (auto _ : state) {
        levels = source;
        dc = dcSource;
        for (int b = 0; b < 16; ++b) luma[size_t(b)].numCoeffs = 5, luma[size_t(b)].lastPos = 15;
        luma[16].numCoeffs = 16;
        if (kind == 0) recon->ReconLumaByCbp(out.data(), 16, pred.data(), 16, 28, 15, 0);
        if (kind == 1) recon->ReconLumaByCbp(out.data(), 16, pred.data(), 16, 28, 15, 1);
        if (kind == 2) recon->ReconLuma16x16(out.data(), 16, pred.data(), 16, 28, 15);
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(BM_recon_luma)->DenseRange(0, 2);

// Deblocking of one intra macroblock inside a 3x3 picture (all edges at bS 3 / 4).
void BM_deblock_intra_mb(benchmark::State& state) {
    const int w = 3, n = 9;
    std::vector<uint8_t> luma(48 * 48), cb(24 * 24), cr(24 * 24);
    std::vector<uint8_t> qps(n, 30), kinds(n, mbkind::kI4x4);
    std::vector<uint32_t> slices(n, 1);
    rvcMbInfoArrays arrays;
    arrays.sliceIds = slices.data();
    arrays.mbKinds = kinds.data();
    std::unique_ptr<rvcCDeblock> d(rvcCDeblock::Create(0, ns_util::rvc_cpu_flags(), nullptr));
    d->SetGeometry(48, 24, w);
    d->Alloc(n);
    for (int a = 0; a < n; ++a) {
        rvcMbCursor c;
        rvcSeekMbCursor(&c, arrays, uint32_t(a));
        d->CalcMbStrength(&c, a, 0, a % w > 0, a / w > 0);
    }
    std::mt19937 rng(9);
    for (auto _ : state) {
        state.PauseTiming();
        for (auto& v : luma) v = uint8_t(100 + rng() % 8);
        state.ResumeTiming();
        d->FilterRow(luma.data() + 16 * 48, cb.data() + 8 * 24, cr.data() + 8 * 24, qps.data() + 3, qps.data() + 3,
                     kinds.data() + 3, 3);
        benchmark::DoNotOptimize(luma.data());
    }
    state.SetLabel("per row of 3 macroblocks");
}
BENCHMARK(BM_deblock_intra_mb);

}  // namespace

BENCHMARK_MAIN();
