// The encoder's analysis kernels per form, ns per call, each beside its plain
// form (the ratio is the figure; run on an optimised build):
// - BM_transquant/<row>/<op>: rows 0 (plain), 1 (SSE2), 2 (SSSE3) and 5
//   (AVX2) of the transform-and-quantisation table, on one block;
// - BM_pic_stats/<form>/<mode>: the picture statistics of a 1920x1088 pair of
//   pictures in one band, plain, SSE2 and AVX2, modes 1 (8x8 SADs) and 127
//   (every array);
// - BM_block_hash/<form>: the CRC-32C of one 16x16 block, plain, SSE4.2, the
//   SSE4.2 form of four neighbouring blocks (time per block) and ISA-L's
//   crc32_iscsi on the same 256 bytes (the outside peer).
// - BM_mc_wide/<row>/<kernel>/<width>: the interpolation table's rows 0
//   (plain), 1 (SSE2) and 2 (AVX2) for the motion search's widths 9 and 17
//   (height 16): half sample, centre, half sample keeping its sums, centre
//   from the kept sums.
// - BM_line_search/<dir>/<form>: a 128-offset line of a 16x16 block,
//   horizontal (plain, SSE4.1) and vertical (plain, AVX2);
// - BM_intra_cost/<row>/<op>: intra-cost rows 0..4 (plain, then each level's
//   row: single-pass forms where they exist, else composed) for the 16x16
//   and chroma SATD searches, the nine-mode 4x4 SATD and 8x8 SA8D searches,
//   and the 16x16, chroma, four-mode 4x4 and three-mode 8x8 SAD searches;
// - BM_evaluation/<form>: the evaluation kernel over a 1280x720 pair, plain
//   and SSE2;
// - BM_small/<kernel>/<form>: the adaptive quantisation's variance and
//   classification of 3600 macroblocks and the 16x16 line ranges, plain and
//   vector.
// Forms the machine lacks are skipped.
#include <benchmark/benchmark.h>

#include <isa-l/crc.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "codec/avc/interpolation.h"
#include "codec/enc_analysis/adapt_quant.h"
#include "codec/enc_analysis/adapt_quant_forms.h"
#include "codec/enc_analysis/enc_distortion.h"
#include "codec/enc_analysis/enc_evaluation.h"
#include "codec/enc_analysis/enc_evaluation_forms.h"
#include "codec/enc_analysis/motion_estimate.h"
#include "codec/enc_analysis/motion_estimate_forms.h"
#include "codec/enc_analysis/pic_stats.h"
#include "codec/enc_analysis/pic_stats_forms.h"
#include "codec/enc_analysis/screen_analysis.h"
#include "codec/enc_analysis/text_quant_recon.h"
#include "codec/enc_analysis/text_quant_recon_forms.h"
#include "codec/enc_analysis/transquant_forms.h"
#include "codec/enc_analysis/transquant_kernels.h"
#include "codec/util/block_distortion.h"
#include "codec/util/cpu_flags.h"

namespace {

// The generator is seeded by the caller, so a given size and seed yield the same bytes in every
// run and every form of a kernel is timed on identical input. Each byte is the low eight bits of
// one 32-bit draw. Buffers that must differ from each other, such as a source and its prediction,
// take different seeds.
std::vector<uint8_t> Random(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> v(n);
    for (auto& b : v) b = uint8_t(rng());
    return v;
}

// Levels are ordered, so a machine of level 3 passes for rows 0 to 3 and is refused rows 4 and 5.
// Callers test this before they call through a row's pointers.
bool RowRuns(int row) {
    const uint32_t word = ns_util::rvc_detect_cpu_flags();
    return ns_avc::rvcTransQuantLevel(word) >= row;
}

// Indexed by the op argument of BM_transquant, so the order must match the cases of its switch.
// The last entry, index 13, is not a table member but a form called directly.
const char* const kOps[] = {"SubDct4x4",      "SubDct8x8As4x4",
                            "SubDct8x8",      "SubDct16x16As4x4",
                            "Quant4x4",       "Quant8x8",
                            "Quant4x4x4",     "LastAndCount16",
                            "RunLevel16",     "Zigzag4x4",
                            "Zigzag8x8",      "LumaDcHadamardQuant",
                            "Zigzag8x8Cavlc", "RunLevel16 SSE2 walk (rows 1-3)"};

// One run times one op of one table row. All inputs are built before the loop, which then holds
// little beyond the switch and the kernel call, an overhead that is the same for each row and so
// leaves the comparison between rows fair.
void BM_transquant(benchmark::State& state) {
    const int row = int(state.range(0)), op = int(state.range(1));
    if (!RowRuns(row)) {
        state.SkipWithError("level not available");
        return;
    }
    const ns_avc::rvcTransQuantKernels& k = ns_avc::rvc_transquant_kernels[row];
    const std::vector<uint8_t> src = Random(256, 1), pred = Random(256, 2);
    alignas(32) int16_t coefs[256], levels[64];
    alignas(32) uint8_t runs[64];
    int32_t flags[4] = {}, last = 0;
    const uint16_t* mf = ns_avc::rvcFlatMf8x8(27);
    const uint16_t* bias = ns_avc::rvcFlatBias8x8(1, 27);
    // Fills coefs with real transform output, so that the quantisation and zigzag cases, which do
    // not run a forward transform themselves, start from defined values. The loop does not refill
    // the array.
    k.SubDct16x16As4x4(coefs, src.data(), pred.data(), 16);
    // 256 scanned blocks of random sparsity, taken in turn (a block repeated
    // would let the plain forms' branches be learnt).
    std::vector<int16_t> scans(256 * 16);
    std::mt19937 rng(6);
    for (int b = 0; b < 256; ++b) {
        // Density runs from 0 to 4 and is the number of quarters of the positions that get a drawn
        // value. At 0 the block is all zero. At 2 about half the positions are drawn from -3..3,
        // and as one draw in seven is itself zero, about 3 in 7 end up non-zero. At 4 every
        // position is drawn.
        const uint32_t density = rng() % 5;
        for (int i = 0; i < 16; ++i) scans[size_t(16 * b + i)] = int16_t(rng() % 4 < density ? int(rng() % 7) - 3 : 0);
    }
    size_t turn = 0;
    for (auto _ : state) {
        // The mask wraps the counter over the 256 blocks: turn 255 takes the last block and turn
        // 256 the first again. It needs the block count to stay a power of two. The step is taken
        // for every op, also for those that do not read scanned.
        const int16_t* scanned = scans.data() + 16 * (turn++ & 255);
        switch (op) {
            case 0: k.SubDct4x4(coefs, src.data(), 16, pred.data(), 16); break;
            case 1: k.SubDct8x8As4x4(coefs, src.data(), 16, pred.data(), 16); break;
            case 2: k.SubDct8x8(coefs, src.data(), 16, pred.data(), 16); break;
            case 3: k.SubDct16x16As4x4(coefs, src.data(), pred.data(), 16); break;
            case 4: benchmark::DoNotOptimize(k.Quant4x4(coefs, mf, bias)); break;
            case 5: benchmark::DoNotOptimize(k.Quant8x8(coefs, mf, bias)); break;
            case 6: benchmark::DoNotOptimize(k.Quant4x4x4(coefs, flags, mf, bias)); break;
            case 7: benchmark::DoNotOptimize(k.LastAndCount16(&last, scanned)); break;
            case 8: benchmark::DoNotOptimize(k.RunLevel16(levels, runs, &last, scanned)); break;
            case 9: k.Zigzag4x4(levels, coefs); break;
            case 10: k.Zigzag8x8(levels, coefs); break;
            // The DC block is rebuilt from coefs on each pass, as the kernel gets a writable array
            // and must not start from its own earlier output. The sixteen shifts and stores are
            // part of the measured time, equally for every row.
            case 11: {
                int16_t dc[16];
                for (int i = 0; i < 16; ++i) dc[i] = int16_t(coefs[i] >> 2);
                benchmark::DoNotOptimize(k.LumaDcHadamardQuant(dc, mf[0] >> 1, 2 * bias[0]));
                break;
            }
            case 12: k.Zigzag8x8Cavlc(levels, coefs, flags); break;
            // This case bypasses k, so the row argument only decides whether the run is skipped.
            // On targets other than x86-64 the body is empty.
            case 13:
#if defined(__x86_64__)
                // The walk of rows 1-3, timed beside the group form of rows 4 and 5.
                benchmark::DoNotOptimize(
                    ns_avc::tq_forms::rvcCEncTransQuant_kernel20_sse2(levels, runs, &last, scanned));
#endif
                break;
        }
        // Makes the compiler treat the output arrays as read here, so the stores of the cases that
        // return nothing must really happen on each pass.
        benchmark::ClobberMemory();
    }
    state.SetLabel(kOps[op]);
}

// The op is the outer loop, so the six rows of one op are registered, and reported, next to each
// other with the plain row first. That gives 13 * 6 = 78 runs, plus the single run of the directly
// called walk, which is listed under row 4 to stand beside that row's own form.
void TransquantArgs(benchmark::internal::Benchmark* b) {
    for (int op = 0; op < 13; ++op)
        for (int row : {0, 1, 2, 3, 4, 5}) b->Args({row, op});
    b->Args({4, 13});
}
BENCHMARK(BM_transquant)->Apply(TransquantArgs);

// The form argument selects a function pointer, which turns null when the CPU word lacks the
// needed flag. Form 0 is never null, so the plain figure is always there to compare with.
void BM_pic_stats(benchmark::State& state) {
    const int form = int(state.range(0)), mode = int(state.range(1));
    const uint32_t word = ns_util::rvc_detect_cpu_flags();
    ns_avc::rvcPicStatsFn fn = ns_avc::rvcPicStatsC;
    if (form == 1) fn = (word & ns_util::cpuflag::sse2) ? ns_avc::ps_forms::PicStatsSse2 : nullptr;
    if (form == 2) fn = (word & ns_util::cpuflag::avx2) ? ns_avc::ps_forms::PicStatsAvx2 : nullptr;
    if (fn == nullptr) {
        state.SkipWithError("form not available");
        return;
    }
    // 120 by 68 macroblocks, 8160 in all. The height is 1088 and not 1080 so that it divides by
    // 16.
    constexpr int kW = 1920, kH = 1088, kMbs = (kW / 16) * (kH / 16);
    const std::vector<uint8_t> cur = Random(size_t(kW) * kH, 3), ref = Random(size_t(kW) * kH, 4);
    // The arrays named for 8x8 blocks hold four entries per macroblock, the others one. All of
    // them are allocated whatever the mode, so that mode 127 has room to write every one.
    std::vector<uint16_t> sad(4 * kMbs), sum(kMbs), changed(kMbs);
    std::vector<uint32_t> ssd(kMbs), sq(kMbs);
    std::vector<int16_t> diff(4 * kMbs);
    std::vector<uint8_t> mx(4 * kMbs);
    // The record holds bare pointers into the vectors above, which must therefore keep their size
    // and outlive the loop.
    ns_avc::rvcPicStatsData rec;
    rec.sad8x8 = sad.data();
    rec.ssd = ssd.data();
    rec.sum = sum.data();
    rec.sum_sq = sq.data();
    rec.diff8x8 = diff.data();
    rec.max_diff8x8 = mx.data();
    rec.changed = changed.data();
    int32_t total = 0;
    for (auto _ : state) {
        // The row range is inclusive: 0 to 67 covers all 68 macroblock rows in a single call.
        fn(mode, cur.data(), kW, ref.data(), kW, 0, kH / 16 - 1, kW / 16, &rec, &total, 1000);
        benchmark::DoNotOptimize(total);
    }
    state.SetLabel(form == 0 ? "plain" : form == 1 ? "sse2" : "avx2");
}
BENCHMARK(BM_pic_stats)->ArgsProduct({{0, 1, 2}, {1, 127}})->Unit(benchmark::kMicrosecond);

// Each pass hashes the blocks at 256 neighbouring positions, 16 across by 16 down, whichever form
// runs. Only form 1 is gated by a CPU flag here.
void BM_block_hash(benchmark::State& state) {
    const int form = int(state.range(0));
    const uint32_t word = ns_util::rvc_detect_cpu_flags();
    if (form == 1 && !(word & ns_util::cpuflag::sse42)) {
        state.SkipWithError("no SSE4.2");
        return;
    }
    // A 16x16 block placed at offsets 0 to 15 in each direction reaches 15 + 16 = 31 samples, so
    // 31x31 is the smallest plane that holds all 256 positions.
    std::vector<uint8_t> plane = Random(31 * 31, 5);
    std::vector<ns_avc::rvcScHashEntry> grid(256);
    std::vector<uint32_t> hist(32768);
    uint32_t table[256];
    ns_avc::rvcFillCrc32cTable(table);
    uint32_t sink = 0;
    for (auto _ : state) {
        switch (form) {
            case 0:
                ns_avc::rvcCScreenAnalyzeCore_kernel0_c(plane.data(), 31, 16, grid.data(), hist.data(), table);
                break;
            case 1:
                ns_avc::rvcCScreenAnalyzeCore_kernel0_sse42(plane.data(), 31, 16, grid.data(), hist.data(), table);
                break;
            default:
                // The peer reads 256 bytes in a row from each position and not sixteen rows of a
                // block, so it is spared the stride steps. The furthest read starts at 15 * 31 +
                // 15 = 480 and ends before 736, inside the 961 bytes of the plane.
                for (int k = 0; k < 256; ++k)
                    sink ^= crc32_iscsi(plane.data() + (k / 16) * 31 + k % 16, 256, 0xFFFFFFFFu);
                break;
        }
        benchmark::DoNotOptimize(sink);
        benchmark::DoNotOptimize(grid.data());
    }
    // One iteration covers 256 blocks, so the time column is for all of them. The items-per-second
    // rate counts single blocks.
    state.SetItemsProcessed(int64_t(state.iterations()) * 256);
    state.SetLabel(form == 0 ? "plain" : form == 1 ? "sse4.2" : "isa-l crc32_iscsi (contiguous 256 bytes)");
}
BENCHMARK(BM_block_hash)->DenseRange(0, 2);

// Indexed by the kernel argument of BM_mc_wide, in the order of its switch.
const char* const kMcKernels[] = {"halfH", "halfHV", "halfHKeep", "halfHVFromKept"};

void BM_mc_wide(benchmark::State& state) {
    const int row = int(state.range(0)), kernel = int(state.range(1)), w = int(state.range(2)), h = 16;
    // The level test comes before the row is fetched, so a row the machine cannot execute is never
    // called.
    if (uint32_t(row) > ns_avc::rvcMcLevel(ns_util::rvc_detect_cpu_flags())) {
        state.SkipWithError("level not available");
        return;
    }
    const ns_avc::rvcMcKernelRow& k = ns_avc::rvcInterPolateKernels(uint32_t(row));
    constexpr int64_t kStride = 64;
    const std::vector<uint8_t> src = Random(size_t(kStride) * 32, 7);
    // Starts four rows down and eight samples in, leaving filter taps real samples on every side.
    // The case that begins three rows higher still lands on row 1 of the buffer.
    const uint8_t* at = src.data() + 4 * kStride + 8;
    std::vector<uint8_t> dst(size_t(32) * 32);
    alignas(32) int16_t tmp[32 * 40], kept[32 * 24];
    for (auto _ : state) {
        switch (kernel) {
            // The kernel arrays are indexed by the width itself, so w both picks the entry and is
            // passed on as an argument.
            case 0: k.LumaHalfHor[w](dst.data(), 32, at, kStride, w, h); break;
            case 1: k.LumaHalfCentre[w](dst.data(), 32, at, kStride, tmp, 64, w, h); break;
            case 2: k.LumaHalfHorSave[w](dst.data(), 32, at - 3 * kStride, kStride, w, h, kept); break;
            default: k.LumaHalfCentreUp[w](dst.data(), 32, w, h, kept); break;
        }
        benchmark::ClobberMemory();
    }
    state.SetLabel(std::string(kMcKernels[kernel]) + (row == 0 ? " plain" : row == 1 ? " sse2" : " avx2"));
}
BENCHMARK(BM_mc_wide)->ArgsProduct({{0, 1, 2}, {0, 1, 2, 3}, {9, 17}});

void BM_line_search(benchmark::State& state) {
    const bool vertical = state.range(0) == 1, vector = state.range(1) == 1;
    const uint32_t word = ns_util::rvc_detect_cpu_flags();
    // The flag depends on the direction: the vertical vector form needs AVX2, the horizontal one
    // only SSE4.1. A machine with SSE4.1 alone thus runs three of the four combinations.
    if (vector && !(word & (vertical ? ns_util::cpuflag::avx2 : ns_util::cpuflag::sse41))) {
        state.SkipWithError("form not available");
        return;
    }
    const int64_t stride = 320;
    // The plane leaves room for the whole line from column 8: 128 offsets of a 16-wide block end
    // at column 8 + 127 + 16 = 151 of 320, and vertically at row 127 + 16 = 143 of 160.
    const std::vector<uint8_t> plane = Random(size_t(stride) * 160, 5), src = Random(256, 6);
    std::vector<uint16_t> table(4001);
    for (size_t i = 0; i < table.size(); ++i) table[i] = uint16_t(i % 97);
    // Points at the middle of the 4001 entries so that negative indices are valid, from
    // cost[-2000] to cost[2000]. The values are a plain sawtooth: cost[0] is 2000 % 97 = 60 and
    // cost[-1] is 59.
    const uint16_t* cost = table.data() + 2000;
    // Taken from the machine's own level even when the plain line form is timed, so both forms are
    // handed the same SAD kernel and differ only in fn.
    const ns_util::rvcPairKernel sad = ns_util::rvc_distortion_level_table(ns_util::rvcCpuLevel(word)).Sad[6];
    const ns_avc::rvcLineSearchFn fn =
        vertical ? (vector ? ns_avc::me_forms::rvcCMotionEstimate_kernel1_avx2 : ns_avc::rvcCMotionEstimate_kernel1_c)
                 : (vector ? ns_avc::me_forms::rvcCMotionEstimate_kernel0_sse41 : ns_avc::rvcCMotionEstimate_kernel0_c);
    for (auto _ : state) {
        // Both results are reset on each pass. A best value kept from the pass before would
        // already be the minimum, and the search would no longer do the same work.
        uint32_t best = 0x7FFFFFFF;
        int32_t off = 0;
        fn(128, src.data(), 16, plane.data() + 8, stride, sad, cost, 3, -5, &best, &off, nullptr);
        benchmark::DoNotOptimize(best);
    }
}
BENCHMARK(BM_line_search)->ArgsProduct({{0, 1}, {0, 1}});

// Row 0 calls the plain functions directly and not through the table. The op picks the search.
void BM_intra_cost(benchmark::State& state) {
    const uint32_t row = uint32_t(state.range(0));
    const int op = int(state.range(1));
    if (ns_util::rvcCpuLevel(ns_util::rvc_detect_cpu_flags()) < row) {
        state.SkipWithError("row not available");
        return;
    }
    const ns_avc::rvcIntraCostRow& r = ns_avc::rvcIntraCostTable(row);
    namespace p = ns_avc::intra_cost_plain;
    // The window is laid out 32 bytes to a row, with w at row 1, column 1. The row above, the left
    // column and the corner w[-33], which is the first byte, are therefore inside the buffer. The
    // chroma cases take their second plane eight columns to the right in the same rows.
    const std::vector<uint8_t> window = Random(32 * 18, 7), src = Random(256, 8), us = Random(64, 9),
                               vs = Random(64, 10), edge = Random(32, 11);
    const uint8_t* w = window.data() + 33;
    uint8_t out[256], scratch[612];
    int32_t costs[9] = {4, 8, 8, 12, 12, 12, 12, 12, 12};
    for (auto _ : state) {
        int32_t c[4] = {4, 8, 8, 0};
        uint32_t v = 0;
        switch (op) {
            case 0: v = (row ? r.Intra16x16Satd : p::Intra16x16Satd)(out, w, src.data(), c); break;
            case 1: v = (row ? r.IntraChromaSatd : p::IntraChromaSatd)(out, w, w + 8, us.data(), vs.data(), c); break;
            // The two nine-mode searches use the table only from row 2 on. Row 1 times the plain
            // function again, so its figure should match row 0 for these two ops.
            case 2: v = (row >= 2 ? r.Intra4x4NineSatd : p::Intra4x4NineSatd)(w, src.data(), costs, scratch, out); break;
            case 3: v = (row >= 2 ? r.Intra8x8NineSa8d : p::Intra8x8NineSa8d)(out, src.data(), edge.data(), scratch, costs); break;
            case 4: v = (row ? r.Intra16x16Sad : p::Intra16x16Sad)(out, w, src.data(), c); break;
            case 5: v = (row ? r.IntraChromaSad : p::IntraChromaSad)(out, w, w + 8, us.data(), vs.data(), c); break;
            case 6: v = (row ? r.Intra4x4FourSad : p::Intra4x4FourSad)(out, w, src.data(), costs); break;
            default: v = (row ? r.Intra8x8ThreeSad : p::Intra8x8ThreeSad)(out, edge.data(), src.data(), costs);
        }
        benchmark::DoNotOptimize(v);
    }
    // The order must follow the switch above, whose default case is the last label.
    static const char* const kLabels[] = {"16x16 satd", "chroma satd", "4x4 nine satd", "8x8 nine sa8d",
                                          "16x16 sad",  "chroma sad",  "4x4 four sad",  "8x8 three sad"};
    state.SetLabel(kLabels[op]);
}
BENCHMARK(BM_intra_cost)->ArgsProduct({{0, 1, 2, 3, 4}, {0, 1, 2, 3, 4, 5, 6, 7}});

// Times one call over a whole picture pair, 80 by 45 macroblocks for 1280x720.
void BM_evaluation(benchmark::State& state) {
    const bool vector = state.range(0) == 1;
    if (vector && !(ns_util::rvc_detect_cpu_flags() & ns_util::cpuflag::sse2)) {
        state.SkipWithError("form not available");
        return;
    }
    const std::vector<uint8_t> a = Random(1280 * 720, 12), b = Random(1280 * 720, 13);
    const ns_avc::rvcEvaluationKernel fn =
        vector ? ns_avc::eval_forms::rvcCEncEvaluation_kernel_sse2 : ns_avc::rvcCEncEvaluation_kernel_c;
    for (auto _ : state) {
        // Starts from zero on each pass so that totals cannot build up across iterations. It needs
        // 64 bits: the largest possible error of such a picture is 921600 * 65025, about 59.9
        // billion, far beyond a 32-bit count.
        uint64_t sse = 0;
        benchmark::DoNotOptimize(fn(a.data(), b.data(), 1280, 80, 45, &sse));
    }
}
BENCHMARK(BM_evaluation)->DenseRange(0, 1)->Unit(benchmark::kMicrosecond);

void BM_small(benchmark::State& state) {
    const int kernel = int(state.range(0));
    const bool vector = state.range(1) == 1;
    const uint32_t word = ns_util::rvc_detect_cpu_flags();
    // Only kernel 1, the classification, needs SSE4.1; the vector forms of the other two need
    // SSE2.
    if (vector && !(word & (kernel == 1 ? ns_util::cpuflag::sse41 : ns_util::cpuflag::sse2))) {
        state.SkipWithError("form not available");
        return;
    }
    constexpr int32_t kMbs = 3600;
    std::vector<uint16_t> sums(kMbs), out(kMbs);
    std::vector<uint32_t> squares(kMbs);
    std::vector<int8_t> levels(kMbs);
    std::mt19937 rng(14);
    // The bounds are those of a 16x16 block of 8-bit samples: a sum reaches at most 256 * 255 =
    // 65280, which still fits 16 bits, and a sum of squares at most 256 * 65025 = 16646400. The
    // two are drawn independently, so a pair need not be one that a real block could give.
    for (auto& v : sums) v = uint16_t(rng() % 65281);
    for (auto& v : squares) v = rng() % 16646401;
    // The thresholds never decrease. The classification is run on the random sums, spread evenly
    // over 0 to 65280, so about three quarters of its inputs lie above 16000.
    const uint16_t thresholds[8] = {100, 400, 900, 1800, 4000, 16000, 0xFFFF, 0xFFFF};
    const std::vector<uint8_t> block = Random(256, 15);
    uint8_t work[32];
    for (auto _ : state) {
        switch (kernel) {
            case 0:
                // The form is chosen inside the timed loop, but the choice is the same on every
                // pass and is made once per call over all 3600 macroblocks, so it hardly weighs on
                // the figure.
                benchmark::DoNotOptimize(
                    (vector ? ns_avc::aq_forms::rvcCAdaptQuantASM_kernel2_sse2 : ns_avc::rvcCAdaptQuant::VarianceC)(
                        sums.data(), squares.data(), out.data(), kMbs));
                break;
            case 1:
                benchmark::DoNotOptimize(
                    (vector ? ns_avc::aq_forms::rvcCAdaptQuantASM_kernel0_sse41 : ns_avc::rvcCAdaptQuant::ClassifyC)(
                        sums.data(), levels.data(), thresholds, kMbs));
                break;
            default: {
                // Set to zero again on each pass, as the kernel is given a writable pointer to it.
                uint16_t c[2] = {0, 0};
                benchmark::DoNotOptimize(
                    (vector ? ns_avc::tqr_forms::rvcCEncTextQuantRecon_kernel6_sse2
                            : ns_avc::rvcCEncTextQuantRecon::LineRanges16x16)(block.data(), 16, 12, c, work));
            }
        }
    }
}
// The arguments become part of the name, so BM_small/1/0 is the plain classification and
// BM_small/1/1 its vector form.
BENCHMARK(BM_small)->ArgsProduct({{0, 1, 2}, {0, 1}});

}  // namespace

BENCHMARK_MAIN();
