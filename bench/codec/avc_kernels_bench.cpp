// The macroblock layer's sample kernels, ns per block (or per macroblock for
// deblocking), for the forms the CPU word selects: intra prediction,
// interpolation (every luma fraction of a 16x16 block), weighting, the
// reconstruction paths (4x4, 8x8, Intra16x16 with its DC transform) and the
// deblocking of an intra macroblock. Run with --benchmark_filter to pick one.
//
// Anchor: libavcodec in this process on one thread (its plain C forms, opened
// with av_force_cpu_flags(0), and its defaults) decoding crafted streams that
// stress one stage, reported per macroblock (wall time; the decoder opened
// and warmed by one pass outside the timing):
// intra pictures with Intra16x16 residual at QP 10, P pictures with random
// quarter-sample vectors and no residual, and the same P pictures with the
// loop filter on (the difference to the previous is the filter's share).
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
#include "tools/stream_crafter/crafter.h"

#include <chrono>
#include <string>

#include "lavc_h264_decoder.h"

namespace {

using namespace ns_avc;
using crafter::MbDecision;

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

// The intra kernels that have SSSE3 forms, taken from each row of the level
// table (0 plain, 1 SSE2, 2 SSSE3, 3 AVX2) the machine can run: ns per block.
struct IntraCase {
    const char* name;
    int kind;  // 0 4x4, 1 8x8 from references, 2 16x16 block, 3 chroma block
    int mode;
};
constexpr IntraCase kIntraCases[] = {
    {"4x4 DC", 0, 2},      {"4x4 DDR", 0, 4},      {"4x4 VR", 0, 5},        {"4x4 HD", 0, 6},
    {"4x4 VL", 0, 7},      {"4x4 HU", 0, 8},       {"8x8 refs DDL", 1, 3},  {"8x8 refs HU", 1, 8},
    {"16x16 DC", 2, 2},    {"16x16 DC left", 2, 4}, {"16x16 DC top", 2, 5}, {"chroma plane", 3, 3},
};

void BM_intra_rows(benchmark::State& state) {
    const uint32_t level = uint32_t(state.range(0));
    const IntraCase& c = kIntraCases[state.range(1)];
    if (level > rvcIntraLevel(ns_util::rvc_detect_cpu_flags())) {
        state.SkipWithError("level not available");
        return;
    }
    const rvcIntraKernelRow& row = rvc_intra_level_table(level);
    std::vector<uint8_t> work = Noise(32 * 18, 7);
    alignas(32) uint8_t out[256];
    const uint8_t* src = work.data() + 33;
    for (auto _ : state) {
        switch (c.kind) {
            case 0: row.Pred4x4[c.mode](out, src); break;
            case 1: row.Pred8x8Edge[c.mode](out, work.data() + 200); break;
            case 2: row.Pred16x16Blk[c.mode](out, src); break;
            default: row.PredChromaBlk[c.mode](out, src); break;
        }
        benchmark::DoNotOptimize(out);
        benchmark::ClobberMemory();
    }
    state.SetLabel(c.name);
}
void IntraRowArgs(benchmark::internal::Benchmark* b) {
    for (int i = 0; i < int(std::size(kIntraCases)); ++i)
        for (int level = 0; level < 4; ++level) b->Args({level, i});
}
BENCHMARK(BM_intra_rows)->Apply(IntraRowArgs);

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

// A 4x4 luma block: half (b, 2), centre (j, 10), quarter (e, 5) and (f, 6).
void BM_luma_mc_4x4(benchmark::State& state) {
    ns_util::rvcResult r = 0;
    std::unique_ptr<rvcCInterPolate> mc(rvcCInterPolate::Create(0, &r, 16, ns_util::rvc_cpu_flags()));
    std::vector<uint8_t> ref = Noise(64 * 64, 6), out(16);
    const int f = int(state.range(0));
    for (auto _ : state) {
        mc->LumaMc(ref.data() + 64 * 20 + 20, 64, out.data(), 4, f & 3, f >> 2, rvcMcSize(4, 4));
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(BM_luma_mc_4x4)->Arg(2)->Arg(10)->Arg(5)->Arg(6);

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

void BM_chroma_mc_2x2(benchmark::State& state) {
    ns_util::rvcResult r = 0;
    std::unique_ptr<rvcCInterPolate> mc(rvcCInterPolate::Create(0, &r, 16, ns_util::rvc_cpu_flags()));
    std::vector<uint8_t> ref = Noise(32 * 32, 7), out(4);
    for (auto _ : state) {
        mc->ChromaMc(ref.data() + 32 * 8 + 8, 32, out.data(), 2, 3, 5, rvcMcSize(2, 2));
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(BM_chroma_mc_2x2);

void BM_weight_16x16(benchmark::State& state) {
    rvcCWeightedPredict wp(ns_util::rvc_cpu_flags());
    std::vector<uint8_t> block = Noise(256, 6);
    for (auto _ : state) {
        wp.WeightPredW16(block.data(), 16, block.data(), 16, 16, 5, 37, -3);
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

// ---------------------------------------------------------------- ffmpeg anchor

constexpr int kAnchorW = 64, kAnchorH = 36, kAnchorPairs = 24;  // 1024x576, 48 pictures

// Stream kinds: 0 intra residual at QP 10, 1 P with random vectors (filter
// off), 2 the same with the filter on. Each pair is an I picture and a P one.
std::vector<uint8_t> AnchorStream(int kind) {
    std::mt19937 rng(77);
    std::vector<uint8_t> stream;
    for (int pair = 0; pair < kAnchorPairs; ++pair) {
        crafter::Picture pic;
        pic.widthMbs = kAnchorW;
        pic.heightMbs = kAnchorH;
        crafter::Slice intra;
        intra.qp = 10;
        for (int a = 0; a < kAnchorW * kAnchorH; ++a) {
            MbDecision d;
            if (kind == 0) {
                d.kind = crafter::MbKind::Intra16x16;
                d.i16Mode = 2;
                d.cbpLuma = 15;
                d.cbpChroma = 2;
                for (auto& v : d.lumaDc) v = int16_t(int(rng() % 7) - 3);
                for (auto& blk : d.lumaAc)
                    for (auto& v : blk) v = int16_t(rng() % 3 == 0 ? int(rng() % 9) - 4 : 0);
                for (auto& plane : d.chromaAc)
                    for (auto& blk : plane)
                        for (auto& v : blk) v = int16_t(rng() % 4 == 0 ? int(rng() % 5) - 2 : 0);
            } else {
                d.kind = crafter::MbKind::Pcm;
                for (auto& v : d.pcm) v = uint8_t(rng());
            }
            intra.mbs.push_back(d);
        }
        pic.slices.push_back(intra);
        if (kind > 0) {
            // One slice per row; each row's first macroblock predicts (0, 0),
            // so every vector difference is taken against the left neighbour's
            // vector as the standard's median of a lone available A gives it.
            for (int row = 0; row < kAnchorH; ++row) {
                crafter::Slice s;
                s.firstMb = row * kAnchorW;
                s.qp = 30;
                s.deblockIdc = kind == 2 ? 0 : 1;
                int px = 0, py = 0;
                for (int x = 0; x < kAnchorW; ++x) {
                    MbDecision d;
                    d.kind = crafter::MbKind::Inter;
                    const int mx = int(rng() % 64) - 32, my = int(rng() % 64) - 32;
                    d.mvd[0] = {mx - px, my - py};
                    px = mx;
                    py = my;
                    s.mbs.push_back(d);
                }
                pic.pSlices.push_back(s);
            }
        }
        std::vector<uint8_t> one;
        if (crafter::Craft(pic, &one) != 0) return {};
        stream.insert(stream.end(), one.begin(), one.end());
    }
    return stream;
}

// range(0): stream kind; range(1): 1 plain C (av_force_cpu_flags(0)), 0 libavcodec's defaults.
void BM_ffmpeg_decode_per_mb(benchmark::State& state) {
    const std::vector<uint8_t> stream = AnchorStream(int(state.range(0)));
    if (stream.empty()) {
        state.SkipWithError("crafting failed");
        return;
    }
    const bool plainC = state.range(1) != 0;
    const int pictures = state.range(0) == 0 ? kAnchorPairs : 2 * kAnchorPairs;
    bench_peers::LavcH264Decoder decoder;
    if (!decoder.Open(stream, 1, bench_peers::LavcH264Decoder::Threading::Slice,
                      plainC ? 0 : bench_peers::LavcH264Decoder::kDefaultCpuFlags) ||
        decoder.DecodeAll() != pictures) {
        state.SkipWithError("libavcodec refused the stream");
        return;
    }
    double seconds = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        if (decoder.DecodeAll() != pictures) {
            state.SkipWithError("libavcodec failed");
            break;
        }
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    // Per macroblock of the stressed pictures (the P kinds include their I_PCM pictures).
    state.counters["ns_per_mb"] = seconds * 1e9 / (double(state.iterations()) * pictures * kAnchorW * kAnchorH);
    state.SetLabel(state.range(1) ? "libavcodec, cpu flags 0" : "libavcodec");
}
BENCHMARK(BM_ffmpeg_decode_per_mb)->ArgsProduct({{0, 1, 2}, {1, 0}})->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
