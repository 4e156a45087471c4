// The encoder analysis's small kernels in the checker, each form the word
// allows against its plain routine, and each owner's choice for the word:
// - evaluation (SSE2): pictures 0 to 6 macroblocks wide and 0 to 3 high at
//   odd strides, the planes ending at the end of their allocations; random
//   planes, 255 against 0, and B a copy of A with small changes (activity
//   ratios on both sides of 205/256 and 320/256);
// - adaptive quantisation: classification (SSE4.1) of counts 0 to 40 with
//   values at, below and above every threshold, 0 and 65535, and 0xFFFF pads;
//   variances (SSE2) over the whole 16- and 32-bit input ranges; level and
//   value arrays carry guard entries past the count;
// - background detection: records (SSE4.1) of bands of 1 to 3 rows from
//   row 0 to 2 of pictures 1 to 9 macroblocks wide with random, extreme and
//   equal 8x8 values (the other record fields, and a record past the band,
//   must stay as they were); chroma block statistics (SSE2) with every
//   |d| at, below and above thresholds -1, 0, 1, 6, 255 and 256;
// - text analysis: line ranges (SSE2, SSE4.1) of 8x8 and 16x16 blocks at
//   any stride, flat, ramped and random, tolerances -1 to 256, and the
//   clamped sums (SSE2) of what they wrote, with guard bytes around the
//   ranges;
// - the motion estimator's line searches (horizontal SSE4.1, vertical AVX2)
//   and its line-search table: every line length from -128 to 128, random
//   and flat blocks (ties everywhere), cost entries up to 65535, the
//   reference held in an allocation of exactly the samples the plain
//   routine reads;
// - the intra-cost table: every operation of every row the word allows
//   against the plain operation (returns, outputs, cost arrays), on random
//   and flat neighbours and sources with random and equal mode costs (ties);
// - the strided chroma and 16x16 searches of every row the word allows
//   against the plain searches, at odd, wide and negative pitches, each
//   source row, left column and row above in an allocation of exactly the
//   bytes it spans, the 16x16 output's gaps between rows left untouched.
#include "codec/enc_analysis/adapt_quant.h"
#include "codec/enc_analysis/adapt_quant_forms.h"
#include "codec/enc_analysis/background_detect.h"
#include "codec/enc_analysis/background_detect_forms.h"
#include "codec/enc_analysis/enc_distortion.h"
#include "codec/enc_analysis/enc_evaluation.h"
#include "codec/enc_analysis/enc_evaluation_forms.h"
#include "codec/enc_analysis/motion_estimate.h"
#include "codec/enc_analysis/motion_estimate_forms.h"
#include "codec/enc_analysis/text_quant_recon.h"
#include "codec/enc_analysis/text_quant_recon_forms.h"
#include "codec/util/block_distortion.h"
#include "codec/util/cpu_flags.h"
#include "common/platform/util/h/cpu_features.h"
#include "tests/checkdsp/checkdsp.h"
#include "tests/checkdsp/guarded_array.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace checkdsp {
namespace {

using namespace kpl::cpu;
namespace cf = ns_util::cpuflag;

// The sets are cumulative and there is none that stops at SSSE3. The intra-cost checks walk their
// tables row by row up to what the word allows, so the SSSE3 row is covered in the same run as the
// SSE4.1 one.
std::vector<uint32_t> needs() { return {sse2, sse2 | ssse3 | sse41, sse2 | ssse3 | sse41 | sse42 | avx | avx2}; }
// Nothing to refresh between runs: check() reads the CPU word itself and hands it to each part,
// and the forms are called directly by name or through the table row for that word.
void reselect() {}

// Used both for registering the family and in the failure reports, so the two cannot drift apart.
const char* const kFamily = "codec_enc_analysis";

// True only if all of `bits` are present. A test for one of several features needs separate calls.
bool Has(uint32_t word, uint32_t bits) { return (word & bits) == bits; }

// ---------------------------------------------------------------- evaluation

void CheckEvaluation(context& ctx, uint32_t word) {
    // The choice is checked before the early return, so a word without SSE2 still proves that the
    // plain kernel is the one selected.
    ++ctx.cases;
    if (ns_avc::rvcSelectEvaluationKernel(word) !=
        (Has(word, cf::sse2) ? ns_avc::eval_forms::rvcCEncEvaluation_kernel_sse2 : ns_avc::rvcCEncEvaluation_kernel_c))
        ctx.fail(kFamily, "evaluation: choice for the word");
    if (!Has(word, cf::sse2)) return;
    for (int round = 0; round < 200; ++round) {
        // Zero columns or rows are drawn on purpose: both forms must agree on the return value and
        // the squared error of an empty picture as well.
        const int32_t cols = int32_t(ctx.rng() % 7), rows = int32_t(ctx.rng() % 4);
        // std::max keeps the stride at 16 or more when cols is 0. Up to 12 extra bytes per row
        // make most strides no multiple of 16.
        const int64_t stride = 16 * std::max(cols, 1) + int64_t(ctx.rng() % 13);
        // The last row carries no stride padding. With cols 2, rows 1 and stride 35 this is 15 *
        // 35 + 32 = 557 bytes, so reading a whole stride in the last row would leave the
        // allocation. An empty picture gets one byte, which keeps the pointers usable.
        const size_t bytes = rows > 0 && cols > 0 ? size_t((16 * rows - 1) * stride + 16 * cols) : 1;
        guarded_array<uint8_t> a(bytes), b(bytes);
        switch (round % 3) {
            case 0:
                ctx.fill(a.get(), bytes);
                ctx.fill(b.get(), bytes);
                break;
            case 1:
                std::memset(a.get(), 255, bytes);
                std::memset(b.get(), 0, bytes);
                break;
            default: {  // b near a: activities close to the ratio limits
                // A spread of 1 makes A flat at 100, while 40 gives samples from 100 to 139. The
                // amount of detail in A thus changes from round to round.
                const int spread = 1 + int(ctx.rng() % 40);
                for (size_t i = 0; i < bytes; ++i) a[i] = static_cast<uint8_t>(100 + int(ctx.rng() % spread));
                for (size_t i = 0; i < bytes; ++i) {
                    // The change is a product of -2..2 and 0..2, so a sample moves by at most 4
                    // and often not at all.
                    const int d = int(ctx.rng() % 5) - 2;
                    b[i] = static_cast<uint8_t>(std::clamp(int(a[i]) + d * int(ctx.rng() % 3), 0, 255));
                }
            }
        }
        // The two start values differ, so a form that leaves its output unwritten is reported
        // instead of passing by accident.
        uint64_t wantSse = 7, gotSse = 9;
        const uint32_t want = ns_avc::rvcCEncEvaluation_kernel_c(a.get(), b.get(), stride, cols, rows, &wantSse);
        const uint32_t got =
            ns_avc::eval_forms::rvcCEncEvaluation_kernel_sse2(a.get(), b.get(), stride, cols, rows, &gotSse);
        ++ctx.cases;
        // Both results count: the returned value and the squared error stored through the pointer.
        if (got != want || gotSse != wantSse)
            ctx.fail(kFamily, "evaluation sse2 " + std::to_string(cols) + "x" + std::to_string(rows) + " kind " +
                                  std::to_string(round % 3));
    }
}

// ---------------------------------------------------------------- adaptive quantisation

uint16_t NearThreshold(context& ctx, const uint16_t* t) {
    // A quarter of the draws is any 16-bit value and a quarter is 0 or 65535. The other half lies
    // within 1 of one of the first six thresholds, where a wrong choice between "less" and "less
    // or equal" shows. The clamp keeps threshold 0 minus 1 at 0 rather than wrapping it to 65535.
    switch (ctx.rng() % 4) {
        case 0: return static_cast<uint16_t>(ctx.rng());
        case 1: return ctx.rng() & 1 ? uint16_t{0} : uint16_t{65535};
        default: {
            const int v = int(t[ctx.rng() % 6]) + int(ctx.rng() % 3) - 1;
            return static_cast<uint16_t>(std::clamp(v, 0, 65535));
        }
    }
}

// Each form is run on the same inputs as its plain routine, and both the return value and the
// whole output array must match. The SSE4.1 classification and the SSE2 variances are gated
// separately, so a word with SSE2 alone still tests the variances.
void CheckAdaptQuant(context& ctx, uint32_t word) {
    using AQ = ns_avc::rvcCAdaptQuant;
    const bool sse2Ok = Has(word, cf::sse2), sse41Ok = Has(word, cf::sse2 | cf::sse41);
    for (int round = 0; round < 300; ++round) {
        // Counts from 0 to 40 include nothing at all, fewer entries than a vector holds, exact
        // multiples of a vector and multiples with a tail left over.
        const int32_t count = int32_t(ctx.rng() % 41);
        const size_t guard = 16;
        uint16_t ta[8], tb[8];
        for (int i = 0; i < 6; ++i) {
            // One round in five draws thresholds from the full 16-bit range, which brings in
            // values above 32767. Those sort differently if a form compares the lanes as signed
            // numbers.
            ta[i] = static_cast<uint16_t>(ctx.rng() % (round % 5 == 0 ? 65536 : 20000));
            tb[i] = static_cast<uint16_t>(ctx.rng() % (round % 5 == 0 ? 65536 : 20000));
        }
        // Both routines are given ascending thresholds. Equal neighbours can still occur, since
        // the six values are drawn independently.
        std::sort(ta, ta + 6);
        std::sort(tb, tb + 6);
        // With the two pads the array has eight 16-bit entries, one 128-bit vector. NearThreshold
        // also produces 65535, which ties with the pads, so a form that lets a pad count would
        // give a different class there.
        ta[6] = ta[7] = tb[6] = tb[7] = 0xFFFF;
        // The inputs have exactly `count` entries and no guard. Only the output arrays are longer,
        // so that writes past the count land in memory this test can compare.
        std::vector<uint16_t> a(static_cast<size_t>(count)), b(static_cast<size_t>(count));
        for (auto& v : a) v = NearThreshold(ctx, ta);
        for (auto& v : b) v = NearThreshold(ctx, tb);
        if (sse41Ok) {
            // Both outputs start with the same byte, and the vectors are compared whole. A vector
            // store that runs past `count` changes a guard entry in `got` but not in `want`, and
            // fails.
            std::vector<int8_t> want(size_t(count) + guard, 0x55), got(size_t(count) + guard, 0x55);
            int32_t w = AQ::ClassifyC(a.data(), want.data(), ta, count);
            int32_t g = ns_avc::aq_forms::rvcCAdaptQuantASM_kernel0_sse41(a.data(), got.data(), ta, count);
            ++ctx.cases;
            if (w != g || want != got) ctx.fail(kFamily, "classify sse4.1 count " + std::to_string(count));
            // The outputs are filled again so that classes left by the one-array call cannot pass
            // for results of the two-array call.
            std::fill(want.begin(), want.end(), int8_t{0x55});
            std::fill(got.begin(), got.end(), int8_t{0x55});
            w = AQ::ClassifyTwoC(a.data(), b.data(), want.data(), ta, tb, count);
            g = ns_avc::aq_forms::rvcCAdaptQuantASM_kernel1_sse41(a.data(), b.data(), got.data(), ta, tb, count);
            ++ctx.cases;
            if (w != g || want != got) ctx.fail(kFamily, "classify two sse4.1 count " + std::to_string(count));
        }
        if (sse2Ok) {
            std::vector<uint16_t> sums(static_cast<size_t>(count)), sads(4 * size_t(count));
            std::vector<uint32_t> squares(static_cast<size_t>(count));
            // One round in three uses arbitrary inputs, including sums and squares that no block
            // of samples could produce together. The forms must then agree on whatever the
            // arithmetic wraps to.
            const bool extreme = round % 3 == 0;
            // The ordinary rounds stop at 65280 = 256 * 255, the largest sum of 256 byte samples.
            for (auto& v : sums) v = extreme ? static_cast<uint16_t>(ctx.rng()) : static_cast<uint16_t>(ctx.rng() % 65281);
            // The ordinary limit here is 16320 = 64 * 255, the largest sum of 64 byte differences.
            for (auto& v : sads) v = extreme ? static_cast<uint16_t>(ctx.rng()) : static_cast<uint16_t>(ctx.rng() % 16321);
            // The ordinary limit is 16646400 = 256 * 255 * 255. The squares array feeds both
            // variance calls below, so neither form may change it.
            for (auto& v : squares) v = extreme ? static_cast<uint32_t>(ctx.rng()) : static_cast<uint32_t>(ctx.rng() % 16646401);
            std::vector<uint16_t> want(size_t(count) + guard, 0xA5A5), got(size_t(count) + guard, 0xA5A5);
            uint32_t w = AQ::VarianceC(sums.data(), squares.data(), want.data(), count);
            uint32_t g =
                ns_avc::aq_forms::rvcCAdaptQuantASM_kernel2_sse2(sums.data(), squares.data(), got.data(), count);
            ++ctx.cases;
            if (w != g || want != got) ctx.fail(kFamily, "variance sse2 count " + std::to_string(count));
            std::fill(want.begin(), want.end(), uint16_t{0xA5A5});
            std::fill(got.begin(), got.end(), uint16_t{0xA5A5});
            // This form takes four 16-bit values per output entry, hence the `4 * count` size of
            // `sads`, but only one square per entry.
            w = AQ::DiffVarianceC(sads.data(), squares.data(), want.data(), count);
            g = ns_avc::aq_forms::rvcCAdaptQuantASM_kernel3_sse2(sads.data(), squares.data(), got.data(), count);
            ++ctx.cases;
            if (w != g || want != got) ctx.fail(kFamily, "difference variance sse2 count " + std::to_string(count));
        }
    }
}

// ---------------------------------------------------------------- background detection

bool SameRecords(const std::vector<ns_avc::rvcBgdMbStat>& a, const std::vector<ns_avc::rvcBgdMbStat>& b) {
    // Comparing raw bytes covers the fields a kernel should leave alone as well as those it fills.
    // It relies on both arrays having started from the same fill, and on b being at least as long
    // as a, since only a's size is used.
    return std::memcmp(a.data(), b.data(), a.size() * sizeof(ns_avc::rvcBgdMbStat)) == 0;
}

// The choice for the word is checked first, then the record form against the plain one, then the
// two block-statistics forms.
void CheckBackground(context& ctx, uint32_t word) {
    const ns_avc::rvcBgdKernels k = ns_avc::rvcSelectBgdKernels(word);
    ++ctx.cases;
    if (k.fillRecords != (Has(word, cf::sse41) ? ns_avc::bgd_forms::rvcCBackgroundDetect_kernel0_sse41
                                               : ns_avc::rvcCBackgroundDetect_kernel0_c) ||
        k.chromaBlock != (Has(word, cf::sse2) ? ns_avc::bgd_forms::rvcCBackgroundDetect_kernel1_sse2
                                              : ns_avc::rvcCBackgroundDetect_kernel1_c))
        ctx.fail(kFamily, "background: choice for the word");
    if (Has(word, cf::sse41)) {
        // The input arrays are indexed from picture row 0 but the records from the first row of
        // the band. With w 3, firstRow 1 and lastRow 2, there are n = 9 macroblocks of input and
        // count = 6 records, so a form that mixes up the two origins reads or writes the wrong
        // place.
        for (int round = 0; round < 300; ++round) {
            // A band of rows firstRow..lastRow of a picture w macroblocks wide.
            const int32_t w = 1 + int32_t(ctx.rng() % 9), firstRow = int32_t(ctx.rng() % 3),
                          lastRow = firstRow + int32_t(ctx.rng() % 3), n = (lastRow + 1) * w,
                          count = (lastRow - firstRow + 1) * w;
            // Arrays of exactly n macroblocks, so that a read past the last one is caught.
            std::vector<int16_t> diff(4 * size_t(n));
            // All three arrays hold four entries per macroblock, one for each 8x8 block.
            std::vector<uint16_t> sad(4 * size_t(n));
            std::vector<uint8_t> mx(4 * size_t(n));
            const int kind = round % 3;
            // Kind 1 uses plus and minus 16320 = 64 * 255, the widest sum of differences 64
            // samples can give. Four of them reach 65280, which does not fit a signed 16-bit lane.
            // Kind 2 stays within 20 of zero.
            for (auto& v : diff)
                v = kind == 0 ? static_cast<int16_t>(ctx.rng())
                    : kind == 1 ? (ctx.rng() & 1 ? int16_t{-16320} : int16_t{16320})
                                : static_cast<int16_t>(int(ctx.rng() % 41) - 20);
            for (auto& v : sad) v = kind == 0 ? static_cast<uint16_t>(ctx.rng()) : kind == 1 ? uint16_t{16320} : uint16_t(ctx.rng() % 50);
            for (auto& v : mx) v = kind == 1 ? uint8_t(ctx.rng() & 1 ? 255 : 0) : uint8_t(ctx.rng());
            // Only the three arrays the record forms work from are set, and the remaining members
            // are zeroed. A kernel that starts to use another member needs it supplied here.
            ns_avc::rvcPicStatsData stats{};
            stats.diff8x8 = diff.data();
            stats.sad8x8 = sad.data();
            stats.max_diff8x8 = mx.data();
            // One spare record past the band, which neither form may touch.
            std::vector<ns_avc::rvcBgdMbStat> want(static_cast<size_t>(count) + 1), got;
            // The fill makes untouched bytes recognisable. `got` is then copied from `want`, so
            // both forms start from identical records.
            std::memset(want.data(), 0x5A, want.size() * sizeof(ns_avc::rvcBgdMbStat));
            got = want;
            ns_avc::rvcCBackgroundDetect_kernel0_c(want.data(), &stats, firstRow, lastRow, w);
            ns_avc::bgd_forms::rvcCBackgroundDetect_kernel0_sse41(got.data(), &stats, firstRow, lastRow, w);
            ++ctx.cases;
            // Comparing the two arrays would miss an overrun both forms share, so the spare
            // record's `sad` is also held against its 0x5A fill.
            if (!SameRecords(want, got) || want.back().sad != 0x5A5A)
                ctx.fail(kFamily, "records sse4.1 rows " + std::to_string(firstRow) + ".." + std::to_string(lastRow) +
                                      " width " + std::to_string(w));
        }
    }
    if (Has(word, cf::sse2)) {
        // The values -1 and 256 lie outside what a byte difference can be, so they make the
        // comparison with the threshold come out the same way for all samples. A form that narrows
        // the threshold to a byte would turn them into 255 and 0.
        const int32_t thresholds[] = {-1, 0, 1, 6, 255, 256};
        for (int round = 0; round < 800; ++round) {
            // The 8x8 chroma form, then the 16x16 one; the last row ends at
            // the end of its allocation.
            const int32_t n = round < 400 ? 8 : 16;
            const int64_t stride = n + int64_t(ctx.rng() % 11);
            const size_t bytes = size_t((n - 1) * stride + n);
            guarded_array<uint8_t> cur(bytes), ref(bytes);
            // Six rounds in eight take a listed threshold, and the other two draw one from 0 to
            // 39. The content kind below follows the same counter: round 3 pairs threshold 6 with
            // kind 3, so its differences are 5, 6 or 7.
            const int32_t t = round % 8 < 6 ? thresholds[round % 8] : int32_t(ctx.rng() % 40);
            ctx.fill(cur.get(), bytes);
            switch (round % 4) {
                case 0: ctx.fill(ref.get(), bytes); break;
                case 1: std::memcpy(ref.get(), cur.get(), bytes); break;
                case 2:
                    std::memset(cur.get(), 255, bytes);
                    std::memset(ref.get(), 0, bytes);
                    break;
                default:  // |d| = T - 1, T or T + 1
                    for (size_t i = 0; i < bytes; ++i) {
                        // The clamp keeps the wanted difference within a byte's reach: threshold 0
                        // minus 1 becomes 0.
                        const int d = std::clamp(t + int(ctx.rng() % 3) - 1, 0, 255);
                        // The difference is taken downward if the sample allows it and upward
                        // otherwise. With d = 7, a sample of 100 gives 93, while a sample of 3
                        // gives 10. A difference that fits neither way would fall back to 0.
                        ref[i] = static_cast<uint8_t>(cur[i] >= d ? cur[i] - d : cur[i] + d <= 255 ? cur[i] + d : 0);
                    }
            }
            // The starting values differ in each of the four fields, so a statistic that a form
            // forgets to store fails the comparison.
            ns_avc::rvcChromaBlockStat want{1, 2, 3, 4}, got{5, 6, 7, 8};
            // Both calls are given the same scratch area and its content is not compared; only the
            // four statistics are.
            uint8_t scratch[16];
            const ns_avc::rvcBgdBlockKernel plain =
                n == 8 ? ns_avc::rvcCBackgroundDetect_kernel1_c : ns_avc::rvcBgdDiff16x16;
            // The function to test follows the block size, so `plain` and `vec` must be switched
            // together. A mismatch would compare statistics of 8x8 against those of 16x16.
            const ns_avc::rvcBgdBlockKernel vec = n == 8 ? ns_avc::bgd_forms::rvcCBackgroundDetect_kernel1_sse2
                                                         : ns_avc::bgd_forms::rvcCBackgroundDetect_diff16x16_sse2;
            // The reference comes before the current picture in the argument list, and one stride
            // serves both.
            plain(&want.sad, &want.abs_sum, &want.peak, &want.count, scratch, ref.get(), cur.get(), stride, t);
            vec(&got.sad, &got.abs_sum, &got.peak, &got.count, scratch, ref.get(), cur.get(), stride, t);
            ++ctx.cases;
            if (std::memcmp(&want, &got, sizeof want) != 0)
                ctx.fail(kFamily, std::string(n == 8 ? "chroma block" : "16x16 block") + " sse2 threshold " +
                                      std::to_string(t) + " kind " + std::to_string(round % 4));
        }
    }
}

// ---------------------------------------------------------------- text analysis

void CheckText(context& ctx, uint32_t word) {
    using TQ = ns_avc::rvcCEncTextQuantRecon;
    namespace f = ns_avc::tqr_forms;
    const ns_avc::rvcTextLineKernels k = ns_avc::rvcSelectTextLineKernels(word);
    // SSE4.1 is only taken together with SSE2. This matches the selection below, where the
    // three-way choice tries SSE4.1 first, then SSE2, then the plain routine.
    const bool sse2Ok = Has(word, cf::sse2), sse41Ok = Has(word, cf::sse2 | cf::sse41);
    ++ctx.cases;
    if (k.LineRanges16x16 != (sse41Ok  ? f::rvcCEncTextQuantRecon_kernel6_sse41
                              : sse2Ok ? f::rvcCEncTextQuantRecon_kernel6_sse2
                                       : TQ::LineRanges16x16) ||
        k.LineRanges8x8 != (sse41Ok  ? f::rvcCEncTextQuantRecon_kernel5_sse41
                            : sse2Ok ? f::rvcCEncTextQuantRecon_kernel5_sse2
                                     : TQ::LineRanges8x8) ||
        k.ClampSum16x16 != (sse2Ok ? f::rvcCEncTextQuantRecon_kernel8_sse2 : TQ::ClampSum16x16) ||
        k.ClampSum8x8 != (sse2Ok ? f::rvcCEncTextQuantRecon_kernel7_sse2 : TQ::ClampSum8x8))
        ctx.fail(kFamily, "text: choice for the word");
    // The bit operations of the analysis's slots: the POPCNT count where the
    // word has it and the BSF lowest bit, on every 16-bit mask (high bits ignored).
    for (uint32_t m = 0; m < 0x10000; ++m) {
        // Each mask counts as one case for the two operations together, and the loop stops at the
        // first failure so that one broken helper does not report thousands of masks.
        ++ctx.cases;
        // 0xA0000 sets bits 17 and 19, above the 16-bit mask. For m = 5 the answer must be 2, not
        // 4. The feature test comes first because POPCNT must not run on a CPU without it.
        if (Has(word, cf::popcnt) && ns_avc::rvc_popcnt32(m | 0xA0000u) != TQ::PopCount16(m)) {
            ctx.fail(kFamily, "text: popcnt of " + std::to_string(m));
            break;
        }
        // Bits 16 and 17 are set here. For m = 0 they are the only ones, and the result must still
        // be what the plain routine answers for an empty mask. No feature test is needed, as BSF
        // belongs to the base instruction set.
        if (ns_avc::rvc_bsf32(m | 0x30000u) != TQ::LowestSetBit16(m)) {
            ctx.fail(kFamily, "text: bsf of " + std::to_string(m));
            break;
        }
    }
    // One instruction set's pair of line-range routines for the two block sizes. `ok` tells
    // whether the word allows them; calling them without it would execute unsupported
    // instructions.
    struct Form {
        const char* name;
        uint32_t (*ranges16)(const uint8_t*, int64_t, int32_t, uint16_t*, uint8_t*);
        uint32_t (*ranges8)(const uint8_t*, int64_t, int32_t, uint16_t*, uint8_t*);
        bool ok;
    };
    const Form forms[] = {{"sse2", f::rvcCEncTextQuantRecon_kernel6_sse2, f::rvcCEncTextQuantRecon_kernel5_sse2, sse2Ok},
                          {"sse4.1", f::rvcCEncTextQuantRecon_kernel6_sse41, f::rvcCEncTextQuantRecon_kernel5_sse41, sse41Ok}};
    // The ends of the list go one step outside the possible range of a line, -1 below the smallest
    // range 0 and 256 above the largest range 255.
    const int32_t tolerances[] = {-1, 0, 1, 24, 254, 255, 256};
    for (int round = 0; round < 400; ++round) {
        const int32_t n = round & 1 ? 16 : 8;
        const int64_t stride = n + int64_t(ctx.rng() % 13);
        const size_t bytes = size_t((n - 1) * stride + n);
        guarded_array<uint8_t> block(bytes);
        // The kind changes every two rounds and the size every round, so eight rounds in a row
        // meet all four kinds at both sizes.
        const int kind = (round >> 1) % 4;
        for (size_t i = 0; i < bytes; ++i) {
            // The row number drives the ramp of kind 2. Down a column the samples rise by about 21
            // in an 8x8 block and about 45 in a 16x16 one, on either side of the listed tolerance
            // 24, while a row varies by at most 1.
            const int64_t y = int64_t(i) / stride;
            block[i] = kind == 0   ? static_cast<uint8_t>(ctx.rng())
                       : kind == 1 ? uint8_t(77)                                             // flat
                       : kind == 2 ? static_cast<uint8_t>(40 + 3 * y + (ctx.rng() % 5 == 0))  // flat rows, ramped columns
                                   : static_cast<uint8_t>(ctx.rng() & 1 ? 255 : 0);
        }
        if (kind == 0 && round % 5 == 0)  // a few flat columns in a random block
            for (int32_t y = 0; y < n; ++y) block[size_t(y * stride + 3)] = 9;
        const int32_t tol = round % 3 == 0 ? int32_t(ctx.rng() % 25) : tolerances[ctx.rng() % 7];
        // The ranges are written from offset 8, and the whole 48 bytes are compared. A store ahead
        // of the ranges or beyond them therefore replaces a 0xC3 guard byte and is caught.
        uint8_t want[48], got[48];
        std::memset(want, 0xC3, sizeof want);
        uint16_t wantCounts[2] = {0, 0};
        // The plain result is computed once per round. It serves as reference for each form below
        // and as input for the clamped sums.
        const uint32_t wantMask = n == 16 ? TQ::LineRanges16x16(block.get(), stride, tol, wantCounts, want + 8)
                                          : TQ::LineRanges8x8(block.get(), stride, tol, wantCounts, want + 8);
        for (const Form& form : forms) {
            if (!form.ok) continue;
            std::memset(got, 0xC3, sizeof got);
            uint16_t gotCounts[2] = {0, 0};
            const uint32_t gotMask = n == 16 ? form.ranges16(block.get(), stride, tol, gotCounts, got + 8)
                                             : form.ranges8(block.get(), stride, tol, gotCounts, got + 8);
            ++ctx.cases;
            // The mask, both line counts and the buffer must all match, since each of them is a
            // separate output.
            if (gotMask != wantMask || gotCounts[0] != wantCounts[0] || gotCounts[1] != wantCounts[1] ||
                std::memcmp(want, got, sizeof want) != 0)
                ctx.fail(kFamily, std::string("line ranges ") + form.name + " n " + std::to_string(n) + " kind " +
                                      std::to_string(kind) + " tolerance " + std::to_string(tol));
        }
        if (sse2Ok) {
            // The tolerance for the sums is drawn independently of the one used for the ranges, so
            // the sums see ranges both below and above it.
            const int32_t sumTol = round % 4 == 0 ? tolerances[ctx.rng() % 7] : int32_t(ctx.rng() % 30);
            // Both sums read the ranges the plain routine wrote, so an error in a vector
            // line-range form cannot show up here as a failure of the sums.
            const uint32_t w = n == 16 ? TQ::ClampSum16x16(want + 8, sumTol) : TQ::ClampSum8x8(want + 8, sumTol);
            const uint32_t g =
                n == 16 ? f::rvcCEncTextQuantRecon_kernel8_sse2(want + 8, sumTol) : f::rvcCEncTextQuantRecon_kernel7_sse2(want + 8, sumTol);
            ++ctx.cases;
            if (w != g) ctx.fail(kFamily, "clamped sums sse2 n " + std::to_string(n) + " tolerance " + std::to_string(sumTol));
        }
    }
}

// ---------------------------------------------------------------- line search

void CheckLineSearch(context& ctx, uint32_t word) {
    const bool sse41Ok = Has(word, cf::sse41), avx2Ok = Has(word, cf::sse41 | cf::avx2);
    // Table row 1 replaces the horizontal search and row 2 the vertical one as well. AVX2 without
    // SSE4.1 therefore stays at row 0.
    const uint32_t level = sse41Ok ? 1 + (avx2Ok ? 1 : 0) : 0;
    const ns_avc::rvcLineSearchRow& row = ns_avc::rvcLineSearchTable(level);
    ++ctx.cases;
    if (row.horizontal !=
            (sse41Ok ? ns_avc::me_forms::rvcCMotionEstimate_kernel0_sse41 : ns_avc::rvcCMotionEstimate_kernel0_c) ||
        row.vertical !=
            (avx2Ok ? ns_avc::me_forms::rvcCMotionEstimate_kernel1_avx2 : ns_avc::rvcCMotionEstimate_kernel1_c))
        ctx.fail(kFamily, "line search: table row for the word");
    // Without SSE4.1 both entries are the plain routines, as just checked, and there is nothing to
    // compare.
    if (!sse41Ok) return;
    // The same plain SAD is passed to both searches, so a difference comes from the search form
    // and not from the SAD routine it was given.
    const ns_util::rvcPairKernel sad = ns_util::rvc_distortion_level_table(0).Sad[6];  // plain 16x16
    // `cost` points at the middle entry, so indices from -2000 to 2000 are valid, negative ones
    // included. Widening n, npx or npy below calls for checking this margin again.
    std::vector<uint16_t> costTable(4001);
    const uint16_t* cost = costTable.data() + 2000;
    for (int round = 0; round < 160; ++round) {
        const int kind = round % 4;  // 0 random, 1 flat (ties), 2 extreme costs, 3 small differences
        // In kind 2 the entries are 65533 to 65535, so adding two of them needs more than 16 bits.
        // In kind 1 they are all 12, which together with flat blocks leaves the candidates tied
        // and tests which offset wins.
        for (auto& c : costTable)
            c = kind == 1 ? uint16_t{12} : kind == 2 ? static_cast<uint16_t>(65535 - ctx.rng() % 3) : static_cast<uint16_t>(ctx.rng() % 300);
        // The sign of n gives the direction of the line and its size the length, from -128 to 128
        // with 0 included.
        const int32_t n = int32_t(ctx.rng() % 257) - 128;
        const int32_t npx = int32_t(ctx.rng() % 401) - 200, npy = int32_t(ctx.rng() % 401) - 200;
        const int64_t srcStride = 16 + int64_t(ctx.rng() % 9), refStride = 16 + int64_t(ctx.rng() % 21);
        // Fifteen strides and the 16 bytes of the last row: the source block has no spare bytes
        // after it.
        std::vector<uint8_t> src(size_t(15 * srcStride + 16));
        for (auto& v : src) v = kind == 1 ? uint8_t(90) : static_cast<uint8_t>(kind == 3 ? 100 + ctx.rng() % 4 : ctx.rng());
        const auto fillRef = [&](std::vector<uint8_t>& ref) {
            for (auto& v : ref) v = kind == 1 ? uint8_t(90) : static_cast<uint8_t>(kind == 3 ? 100 + ctx.rng() % 4 : ctx.rng());
        };
        // Horizontal: columns from the lowest group's first offset to the
        // highest one's last offset plus 15, rows 0..15.
        const int32_t groups = n > 0 ? n / 8 : -n / 8;
        // The horizontal search works in whole groups of eight offsets. Lengths from -7 to 7 make
        // no group, so there is no reference to build and the call is left out.
        if (groups > 0) {
            // For n = 20 there are two groups with offsets 0 to 15, touching columns 0 to 30. For
            // n = -20 the offsets are -15 to 0, touching columns -15 to 15. Offset 0 belongs to
            // both directions.
            const int64_t colMin = n > 0 ? 0 : 1 - 8 * groups, colMax = n > 0 ? 8 * groups - 1 + 15 : 15;
            std::vector<uint8_t> ref(size_t(15 * refStride + colMax - colMin + 1));
            fillRef(ref);
            // Shifts the base so that column colMin falls on the first byte of the allocation. For
            // n = -20 `at` lies 15 bytes into it.
            const uint8_t* at = ref.data() - colMin;
            // The best costs start out different, so the horizontal search has to set the cost
            // itself, without depending on what was there.
            uint32_t wantBest = 5, gotBest = 6;
            int32_t wantOff = 99, gotOff = 98;
            ns_avc::rvcCMotionEstimate_kernel0_c(n, src.data(), srcStride, at, refStride, sad, cost, npx, npy,
                                                 &wantBest, &wantOff, nullptr);
            ns_avc::me_forms::rvcCMotionEstimate_kernel0_sse41(n, src.data(), srcStride, at, refStride, sad, cost, npx,
                                                               npy, &gotBest, &gotOff, nullptr);
            ++ctx.cases;
            if (gotBest != wantBest || gotOff != wantOff)
                ctx.fail(kFamily, "horizontal line sse4.1 n " + std::to_string(n) + " kind " + std::to_string(kind) + " want " + std::to_string(wantBest) + "@" + std::to_string(wantOff) + " got " + std::to_string(gotBest) + "@" + std::to_string(gotOff));
        }
        if (avx2Ok) {
            // The vertical search is not rounded to groups. For n = -20 it needs rows -20 to 15
            // and for n = 20 rows 0 to 35, that is 36 rows either way. With n = 0 only the 16 rows
            // of the block itself are held.
            const int64_t rowMin = n < 0 ? n : 0, rowMax = (n > 0 ? n : 0) + 15;
            std::vector<uint8_t> ref(size_t((rowMax - rowMin) * refStride + 16));
            fillRef(ref);
            const uint8_t* at = ref.data() - rowMin * refStride;
            // Unlike the horizontal call, both forms get the same incoming best here. 0x7FFFFFFF
            // is above any total that can occur, while a small start may already be better than
            // the whole line.
            const uint32_t start = round % 3 == 0 ? 0x7FFFFFFFu : static_cast<uint32_t>(ctx.rng() % 40000);
            uint32_t wantBest = start, gotBest = start;
            // The offsets still start out different, so both forms must store one even when no
            // candidate beats the incoming best.
            int32_t wantOff = 99, gotOff = 98;
            ns_avc::rvcCMotionEstimate_kernel1_c(n, src.data(), srcStride, at, refStride, sad, cost, npx, npy,
                                                 &wantBest, &wantOff, nullptr);
            ns_avc::me_forms::rvcCMotionEstimate_kernel1_avx2(n, src.data(), srcStride, at, refStride, sad, cost, npx,
                                                              npy, &gotBest, &gotOff, nullptr);
            ++ctx.cases;
            if (gotBest != wantBest || gotOff != wantOff)
                ctx.fail(kFamily, "vertical line avx2 n " + std::to_string(n) + " kind " + std::to_string(kind));
        }
    }
}

// ---------------------------------------------------------------- intra cost

void CheckIntraCost(context& ctx, uint32_t word) {
    namespace p = ns_avc::intra_cost_plain;
    static constexpr uint32_t kFeatures[4] = {cf::sse2, cf::ssse3, cf::sse41, cf::avx2};
    // Levels start at 1 because row 0 is the plain one. Breaking at the first absent feature skips
    // the rows above it too, as they need that feature as well.
    for (uint32_t level = 1; level <= 4; ++level) {
        if (!Has(word, kFeatures[level - 1])) break;  // row k needs the first k features
        const ns_avc::rvcIntraCostRow& row = ns_avc::rvcIntraCostTable(level);
        const std::string at = " row " + std::to_string(level);
        for (int round = 0; round < 120; ++round) {
            // Three rounds in four give all modes the same cost, so the prediction errors alone
            // decide. In the flat rounds these may tie too, and then the order in which a form
            // tries the modes becomes visible.
            const bool flat = round % 4 == 1, equalCosts = round % 4 >= 1;
            std::vector<uint8_t> window(32 * 18), src(256), uw(32 * 10), vw(32 * 10), us(64), vs(64), edge(32);
            // One round in three keeps the samples between 120 and 123, where the modes differ
            // little and near-ties are common.
            for (auto* v : {&window, &src, &uw, &vw, &us, &vs, &edge})
                for (auto& b : *v) b = flat ? uint8_t(round % 256) : static_cast<uint8_t>(ctx.rng() % (round % 3 == 2 ? 4 : 256) + (round % 3 == 2 ? 120 : 0));
            // Full swing: sources 255 against neighbours 0, and the reverse
            // (the largest transform coefficients and differences).
            if (round % 8 >= 6) {
                const uint8_t source = round % 8 == 6 ? 255 : 0;
                for (auto* v : {&src, &us, &vs}) std::fill(v->begin(), v->end(), source);
                for (auto* v : {&window, &uw, &vw, &edge}) std::fill(v->begin(), v->end(), uint8_t(255 - source));
            }
            // The window has a pitch of 32, and the block starts at row 1, column 1. The row above
            // is at w - 32, the left column at w - 1 and the corner at w - 33.
            const uint8_t* w = window.data() + 33;
            // Nine entries serve the searches over nine modes; the 16x16 and chroma searches copy
            // the first four.
            int32_t costs[9];
            for (auto& c : costs) c = equalCosts ? 6 : int32_t(ctx.rng() % 200);
            // Checks the returned cost and n bytes of output. The cost arrays take part only where
            // the caller passes them, and then four entries are compared.
            const auto compare = [&](const char* what, uint32_t want, uint32_t got, const uint8_t* a, const uint8_t* b,
                                     size_t n, const int32_t* ca = nullptr, const int32_t* cb = nullptr) {
                ++ctx.cases;
                if (want != got || std::memcmp(a, b, n) != 0 || (ca && std::memcmp(ca, cb, 4 * sizeof(int32_t)) != 0))
                    ctx.fail(kFamily, std::string(what) + at + " round " + std::to_string(round));
            };
            uint8_t o0[128], o1[128], t0[612], t1[612];
            // One pointer stands for a whole group: a row with this entry must also supply the
            // other 4x4 four-mode search, the 16x16, the chroma and the 8x8 three-mode SAD
            // searches, since they are called without a further test.
            if (row.Intra4x4FourSad) {
                std::memset(o0, 1, sizeof o0), std::memset(o1, 2, sizeof o1);
                // The plain and vector calls are both arguments, so their order is unspecified.
                // That does no harm because each writes its own buffer, and compare() receives
                // pointers and reads the bytes only after both calls.
                compare("4x4 four sad", p::Intra4x4FourSad(o0, w, src.data(), costs),
                        row.Intra4x4FourSad(o1, w, src.data(), costs), o0, o1, 16);
                compare("4x4 four satd", p::Intra4x4FourSatd(o0, w, src.data(), costs),
                        row.Intra4x4FourSatd(o1, w, src.data(), costs), o0, o1, 16);
                int32_t c0[4], c1[4];
                for (const bool satd : {false, true}) {
                    // These searches get a cost array each, made afresh from `costs`. That way
                    // changes made by one call do not reach the other form or the next search, and
                    // the final arrays can be compared.
                    std::memcpy(c0, costs, sizeof c0), std::memcpy(c1, costs, sizeof c1);
                    compare(satd ? "16x16 satd" : "16x16 sad",
                            satd ? p::Intra16x16Satd(t0, w, src.data(), c0) : p::Intra16x16Sad(t0, w, src.data(), c0),
                            satd ? row.Intra16x16Satd(t1, w, src.data(), c1) : row.Intra16x16Sad(t1, w, src.data(), c1),
                            t0, t1, 256, c0, c1);
                    std::memcpy(c0, costs, sizeof c0), std::memcpy(c1, costs, sizeof c1);
                    const uint8_t* uwin = uw.data() + 33;
                    const uint8_t* vwin = vw.data() + 33;
                    compare(satd ? "chroma satd" : "chroma sad",
                            satd ? p::IntraChromaSatd(o0, uwin, vwin, us.data(), vs.data(), c0)
                                 : p::IntraChromaSad(o0, uwin, vwin, us.data(), vs.data(), c0),
                            satd ? row.IntraChromaSatd(o1, uwin, vwin, us.data(), vs.data(), c1)
                                 : row.IntraChromaSad(o1, uwin, vwin, us.data(), vs.data(), c1),
                            o0, o1, 128, c0, c1);
                }
                compare("8x8 three sad", p::Intra8x8ThreeSad(o0, edge.data(), src.data(), costs),
                        row.Intra8x8ThreeSad(o1, edge.data(), src.data(), costs), o0, o1, 64);
            }
            // The second group works like the first: a row that has the nine-mode 4x4 SAD must
            // also have its SATD form, both nine-mode 8x8 searches and the three-mode 8x8 SA8D
            // search.
            if (row.Intra4x4NineSad) {
                // t0 and t1 are working space, and what they hold afterwards is not compared. Only
                // the returned cost and the 16 chosen bytes in o0 and o1 are.
                compare("4x4 nine sad", p::Intra4x4NineSad(w, src.data(), costs, t0, o0),
                        row.Intra4x4NineSad(w, src.data(), costs, t1, o1), o0, o1, 16);
                compare("4x4 nine satd", p::Intra4x4NineSatd(w, src.data(), costs, t0, o0),
                        row.Intra4x4NineSatd(w, src.data(), costs, t1, o1), o0, o1, 16);
                compare("8x8 nine sad", p::Intra8x8NineSad(o0, src.data(), edge.data(), t0, costs),
                        row.Intra8x8NineSad(o1, src.data(), edge.data(), t1, costs), o0, o1, 64);
                compare("8x8 nine sa8d", p::Intra8x8NineSa8d(o0, src.data(), edge.data(), t0, costs),
                        row.Intra8x8NineSa8d(o1, src.data(), edge.data(), t1, costs), o0, o1, 64);
                compare("8x8 three sa8d", p::Intra8x8ThreeSa8d(o0, edge.data(), src.data(), costs),
                        row.Intra8x8ThreeSa8d(o1, edge.data(), src.data(), costs), o0, o1, 64);
            }
        }
    }
}

// A block of `rows` rows of `width` bytes at `pitch` (negative: upward) in
// an allocation of exactly the bytes it spans.
struct Strided {
    // The size uses the constructor's parameters and not the members of the same name, so it does
    // not depend on `pitch` and `rows` having been set yet.
    std::vector<uint8_t> bytes;
    int64_t pitch;
    int rows;
    Strided(int rows, int width, int64_t pitch)
        : bytes(size_t((rows - 1) * (pitch < 0 ? -pitch : pitch) + width)), pitch(pitch), rows(rows) {}
    // With a negative pitch, row 0 is the last one in memory. Eight rows of 8 bytes at pitch -13
    // take 99 bytes; row 0 starts at 91 and row 7 at 0. The pointer lasts only as long as `bytes`
    // is not resized.
    uint8_t* Row0() { return bytes.data() + (pitch < 0 ? -pitch * (rows - 1) : 0); }
};

void CheckIntraCostStrided(context& ctx, uint32_t word) {
    namespace p = ns_avc::intra_cost_plain;
    static constexpr uint32_t kFeatures[4] = {cf::sse2, cf::ssse3, cf::sse41, cf::avx2};
    const ns_avc::rvcIntraCostStridedRow& plain = ns_avc::rvcIntraCostStridedTable(0);
    // Row 0 is the reference for all comparisons below, so it is first confirmed to hold the plain
    // searches.
    if (plain.IntraChromaSatd != p::IntraChromaSatdStrided || plain.Intra16x16Satd != p::Intra16x16SatdStrided)
        ctx.fail(kFamily, "strided row 0 is not the plain searches");
    static constexpr int64_t kPitches[] = {8, 9, 16, 17, 31, 32, 33, -8, -13, -32, 100};
    for (uint32_t level = 1; level <= 4; ++level) {
        if (!Has(word, kFeatures[level - 1])) break;
        const ns_avc::rvcIntraCostStridedRow& row = ns_avc::rvcIntraCostStridedTable(level);
        const std::string at = " row " + std::to_string(level);
        for (int round = 0; round < 200; ++round) {
            // Draws again until the pitch is at least `min` in size, so that rows do not overlap.
            // A `min` above 100 would loop forever. For 16-byte rows the draw leaves 16, 17, 31,
            // 32, 33, -32 and 100.
            const auto pitch = [&](int min) {
                int64_t v;
                do v = kPitches[ctx.rng() % (sizeof kPitches / sizeof kPitches[0])];
                while ((v < 0 ? -v : v) < min);
                return v;
            };
            const int kind = round % 5;  // 0-2 random, 3 flat, 4 full swing
            // `swing` matters in kind 4 only, where the caller gives sources and neighbours
            // opposite extremes. The other kinds ignore it: flat uses the round number, and kind 2
            // keeps the samples between 100 and 102.
            const auto fill = [&](std::vector<uint8_t>& v, uint8_t swing) {
                for (auto& b : v)
                    b = kind == 3 ? uint8_t(round) : kind == 4 ? swing : static_cast<uint8_t>(ctx.rng() % (kind == 2 ? 3 : 256) + (kind == 2 ? 100 : 0));
            };
            int32_t costs[4];
            // The condition groups as (kind >= 3 || round % 2) ? 9 : random. Flat and full-swing
            // rounds, and odd rounds of the other kinds, thus have equal costs.
            for (auto& c : costs) c = kind >= 3 || round % 2 ? 9 : int32_t(ctx.rng() % 300);
            // Whole output vectors are compared, including the bytes between rows. The caller says
            // how many cost entries count.
            const auto compare = [&](const char* what, uint32_t want, uint32_t got, const std::vector<uint8_t>& a,
                                     const std::vector<uint8_t>& b, const int32_t* ca, const int32_t* cb, size_t costsCompared) {
                ++ctx.cases;
                if (want != got || a != b || std::memcmp(ca, cb, costsCompared * sizeof(int32_t)) != 0)
                    ctx.fail(kFamily, std::string(what) + at + " round " + std::to_string(round));
            };
            {
                // Each plane and each left column draws its own pitch, so a form that uses one
                // plane's pitch for the other, or mixes up their directions, reads the wrong
                // samples.
                Strided us(8, 8, pitch(8)), vs(8, 8, pitch(8)), ul(8, 1, pitch(1)), vl(8, 1, pitch(1));
                std::vector<uint8_t> ua(8), va(8);
                for (auto* v : {&us.bytes, &vs.bytes}) fill(*v, 255);
                for (auto* v : {&ul.bytes, &vl.bytes, &ua, &va}) fill(*v, 0);
                for (const bool satd : {true, false}) {
                    std::vector<uint8_t> o0(128, 0x5A), o1(128, 0x5A);
                    int32_t c0[4], c1[4];
                    std::memcpy(c0, costs, sizeof c0), std::memcpy(c1, costs, sizeof c1);
                    // Both forms get identical inputs through this one call; only the function,
                    // the output and the cost array change.
                    const auto run = [&](ns_avc::rvcIntraChromaStridedFn f, std::vector<uint8_t>& o, int32_t* c) {
                        return f(o.data(), us.Row0(), us.pitch, vs.Row0(), vs.pitch, ul.Row0(), ul.pitch, vl.Row0(),
                                 vl.pitch, ua.data(), va.data(), c);
                    };
                    // Only the first three cost entries are compared for chroma, against four for
                    // the 16x16 search.
                    compare(satd ? "strided chroma satd" : "strided chroma sad",
                            run(satd ? plain.IntraChromaSatd : plain.IntraChromaSad, o0, c0),
                            run(satd ? row.IntraChromaSatd : row.IntraChromaSad, o1, c1), o0, o1, c0, c1, 3);
                }
            }
            {
                Strided src(16, 16, pitch(16)), left(16, 1, pitch(1));
                std::vector<uint8_t> above(16);
                // Here the extremes are the reverse of the chroma case: sources 0 against
                // neighbours 255 in kind 4.
                fill(src.bytes, 0);
                for (auto* v : {&left.bytes, &above}) fill(*v, 255);
                // One round in three writes packed rows at pitch 16. The others may leave gaps
                // between rows or store them upward.
                const int64_t outPitch = round % 3 == 0 ? 16 : pitch(16);
                Strided o0(16, 16, outPitch), o1(16, 16, outPitch);
                std::fill(o0.bytes.begin(), o0.bytes.end(), uint8_t(0xA5));
                // Both outputs start with the same bytes, gaps included, so a store wider than 16
                // bytes that is not undone shows up when the whole allocations are compared.
                o1.bytes = o0.bytes;
                int32_t c0[4], c1[4];
                std::memcpy(c0, costs, sizeof c0), std::memcpy(c1, costs, sizeof c1);
                const uint32_t want = plain.Intra16x16Satd(o0.Row0(), outPitch, src.Row0(), src.pitch, left.Row0(),
                                                           left.pitch, above.data(), c0);
                const uint32_t got = row.Intra16x16Satd(o1.Row0(), outPitch, src.Row0(), src.pitch, left.Row0(),
                                                        left.pitch, above.data(), c1);
                compare("strided 16x16 satd", want, got, o0.bytes, o1.bytes, c0, c1, 4);
                // The plain search against the window form on the same block.
                if (level == 1) {
                    // This compares two plain routines and does not depend on the row under test,
                    // so one level is enough. The corner at window[0] stays 0: the strided search
                    // has no argument for a corner, and the results must agree all the same.
                    std::vector<uint8_t> window(32 * 17), packed(256), w0(256);
                    for (int y = 0; y < 16; ++y) {
                        // Rebuilds the layout the window form expects: the left column in column 0
                        // of rows 1 to 16 and the row above in row 0 from column 1, around a block
                        // at offset 33.
                        window[32 * (y + 1)] = left.Row0()[left.pitch * y];
                        std::memcpy(packed.data() + 16 * y, src.Row0() + src.pitch * y, 16);
                    }
                    std::memcpy(window.data() + 1, above.data(), 16);
                    int32_t c2[4];
                    std::memcpy(c2, costs, sizeof c2);
                    const uint32_t viaWindow = p::Intra16x16Satd(w0.data(), window.data() + 33, packed.data(), c2);
                    // The window form writes packed rows, so the strided output is gathered row by
                    // row before the two are compared. The multiplication by outPitch also handles
                    // upward storage.
                    std::vector<uint8_t> rows(256);
                    for (int y = 0; y < 16; ++y) std::memcpy(rows.data() + 16 * y, o0.Row0() + outPitch * y, 16);
                    compare("strided 16x16 satd against the window form", viaWindow, want, w0, rows, c2, c0, 4);
                }
            }
        }
    }
}

// The second argument is ignored in favour of the word detected here. No results pass between the
// parts, but they share the random generator, so adding or reordering a part changes the data the
// later ones see.
void check(context& ctx, uint32_t) {
    const uint32_t word = ns_util::rvc_detect_cpu_flags();
    CheckEvaluation(ctx, word);
    CheckAdaptQuant(ctx, word);
    CheckBackground(ctx, word);
    CheckText(ctx, word);
    CheckLineSearch(ctx, word);
    CheckIntraCost(ctx, word);
    CheckIntraCostStrided(ctx, word);
}

// The family has no timings, but its bench entry still needs a function.
void bench(context&) {}

}  // namespace

family codec_enc_analysis_family() { return {kFamily, needs, reselect, check, bench}; }

}  // namespace checkdsp
