// Differential libFuzzer target for the encoder analysis's small kernels,
// the motion estimator's line searches, the intra-cost table and its strided
// searches, the transform-and-quantisation table, the screen-content residual
// add, the picture statistics and the screen hashes: every vector form the
// processor runs against the plain routine on fuzzed blocks, thresholds, tolerances,
// strides and counts; any difference traps. Inputs are copied into buffers
// of exactly the size each kernel may read, so AddressSanitizer reports a
// read past them. Built and run by scripts/fuzz; not part of ctest.
//
// Input: byte 0 picks the kernel family, then little-endian int16 fields
// (sizes, thresholds, strides) and the bytes of the blocks.
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "codec/avc/reconstruction.h"
#include "codec/enc_analysis/adapt_quant.h"
#include "codec/enc_analysis/adapt_quant_forms.h"
#include "codec/enc_analysis/background_detect.h"
#include "codec/enc_analysis/background_detect_forms.h"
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
#include "tests/fuzz/fuzz_input.h"

namespace {

namespace cf = ns_util::cpuflag;

using reader = fuzz::fuzz_input;

// Ends the process with a trap on a mismatch, which libFuzzer reports as a crash on the current
// input. It does not depend on NDEBUG as assert does, so an optimised build still checks.
void Same(bool equal) {
    if (!equal) __builtin_trap();
}

// Draws count elements of T from the input as raw bytes, so a uint32_t takes four input bytes in
// the machine's byte order. The vector has exactly count elements, which puts its end at the end
// of the allocation. A count of zero skips the fill, because data() of an empty vector may be
// null.
template <typename T>
std::vector<T> Values(reader& r, size_t count) {
    std::vector<T> v(count);
    if (count) r.fill(reinterpret_cast<uint8_t*>(v.data()), count * sizeof(T));
    return v;
}

// Compares the SSE2 evaluation kernel with the plain one on two pictures of cols by rows
// macroblocks that share one stride.
void Evaluation(reader& r, uint32_t word) {
    if (!(word & cf::sse2)) return;
    // The remainder keeps the sign of the dividend, so cols runs from -4 to 4 and rows from -3 to
    // 3. Zero and negative sizes are meant to reach the kernels too.
    const int32_t cols = r.i16() % 5, rows = r.i16() % 4;
    // With no columns the stride is still at least 16, as if the picture were one macroblock wide.
    // The low four bits add 0 to 15 bytes of padding, so rows can start at unaligned addresses.
    const int64_t stride = 16 * (cols > 0 ? cols : 1) + (r.i16() & 15);
    // The last row stops at its last sample, without padding. For cols 2, rows 1 and stride 40
    // that is 15 * 40 + 32 = 632 bytes. An empty or negative picture gets zero bytes, so a kernel
    // has nothing it may read there.
    const size_t bytes = cols > 0 && rows > 0 ? size_t((16 * rows - 1) * stride + 16 * cols) : 0;
    std::vector<uint8_t> a(bytes), b(bytes);
    r.fill(a.data(), bytes);
    r.fill(b.data(), bytes);
    // The two sums start out different, so the check passes only if both kernels overwrite them,
    // even for an empty picture.
    uint64_t s0 = 1, s1 = 2;
    const uint32_t c0 = ns_avc::rvcCEncEvaluation_kernel_c(a.data(), b.data(), stride, cols, rows, &s0);
    const uint32_t c1 = ns_avc::eval_forms::rvcCEncEvaluation_kernel_sse2(a.data(), b.data(), stride, cols, rows, &s1);
    Same(c0 == c1 && s0 == s1);
}

// Runs four routines over count entries: two classifications against SSE4.1 forms and two variance
// routines against SSE2 forms. All input is drawn before the feature tests, so the same bytes give
// the same arrays whichever forms the processor has.
void AdaptQuant(reader& r, uint32_t word) {
    using AQ = ns_avc::rvcCAdaptQuant;
    // Counts from 0 to 63 cover the empty run, whole vectors and the leftover entries after the
    // last whole vector.
    const int32_t count = r.i16() & 63;
    const size_t n = static_cast<size_t>(count);
    uint16_t ta[8], tb[8];
    for (auto& t : ta) t = static_cast<uint16_t>(r.i16());
    for (auto& t : tb) t = static_cast<uint16_t>(r.i16());
    const std::vector<uint16_t> a = Values<uint16_t>(r, n), b = Values<uint16_t>(r, n);
    // The difference variance takes four SADs per entry but one sum of squares, hence 4 * n here
    // and n below.
    const std::vector<uint16_t> sads = Values<uint16_t>(r, 4 * n);
    const std::vector<uint32_t> squares = Values<uint32_t>(r, n);
    if (word & cf::sse41) {
        std::vector<int8_t> l0(n), l1(n);
        Same(AQ::ClassifyC(a.data(), l0.data(), ta, count) ==
                 ns_avc::aq_forms::rvcCAdaptQuantASM_kernel0_sse41(a.data(), l1.data(), ta, count) &&
             l0 == l1);
        // l0 and l1 still hold the first classification, and they are equal at this point because
        // the check above passed. A difference found here therefore comes from this pair of
        // routines.
        Same(AQ::ClassifyTwoC(a.data(), b.data(), l0.data(), ta, tb, count) ==
                 ns_avc::aq_forms::rvcCAdaptQuantASM_kernel1_sse41(a.data(), b.data(), l1.data(), ta, tb, count) &&
             l0 == l1);
    }
    if (word & cf::sse2) {
        std::vector<uint16_t> o0(n), o1(n);
        Same(AQ::VarianceC(a.data(), squares.data(), o0.data(), count) ==
                 ns_avc::aq_forms::rvcCAdaptQuantASM_kernel2_sse2(a.data(), squares.data(), o1.data(), count) &&
             o0 == o1);
        Same(AQ::DiffVarianceC(sads.data(), squares.data(), o0.data(), count) ==
                 ns_avc::aq_forms::rvcCAdaptQuantASM_kernel3_sse2(sads.data(), squares.data(), o1.data(), count) &&
             o0 == o1);
    }
}

// Checks the per-macroblock statistics kernel with SSE4.1, then the 8x8 and 16x16 difference
// kernels with SSE2. Each part draws its own input inside its feature test.
void Background(reader& r, uint32_t word) {
    if (word & cf::sse41) {
        // The input arrays start at row 0 and the band ends at lastRow, so they cover n
        // macroblocks, while the output covers only the count macroblocks of the band. With w 5,
        // firstRow 2 and lastRow 3, n is 20 and count is 10, and each input array holds 80 values.
        const int32_t w = 1 + (r.i16() & 15), firstRow = r.i16() & 3, lastRow = firstRow + (r.i16() & 1),
                      n = (lastRow + 1) * w, count = (lastRow - firstRow + 1) * w;
        std::vector<int16_t> diff = Values<int16_t>(r, 4 * size_t(n));
        std::vector<uint16_t> sad = Values<uint16_t>(r, 4 * size_t(n));
        std::vector<uint8_t> mx = Values<uint8_t>(r, 4 * size_t(n));
        ns_avc::rvcPicStatsData stats{};
        stats.diff8x8 = diff.data();
        stats.sad8x8 = sad.data();
        stats.max_diff8x8 = mx.data();
        std::vector<ns_avc::rvcBgdMbStat> r0(static_cast<size_t>(count)), r1;
        // Both output arrays start from the same byte pattern, because the comparison is a memcmp
        // over whole records. Padding and fields that neither form writes stay equal, while a
        // field written by one form alone shows up unless it happens to match the pattern.
        std::memset(r0.data(), 0x3C, r0.size() * sizeof(ns_avc::rvcBgdMbStat));
        r1 = r0;
        ns_avc::rvcCBackgroundDetect_kernel0_c(r0.data(), &stats, firstRow, lastRow, w);
        ns_avc::bgd_forms::rvcCBackgroundDetect_kernel0_sse41(r1.data(), &stats, firstRow, lastRow, w);
        Same(std::memcmp(r0.data(), r1.data(), r0.size() * sizeof(ns_avc::rvcBgdMbStat)) == 0);
    }
    if (word & cf::sse2) {
        const int32_t threshold = r.i16();
        const int64_t stride = 8 + (r.i16() & 15);
        // Seven full strides and the eight samples of the last row, so a load that runs past the
        // eighth sample of that row leaves the allocation.
        const size_t bytes = size_t(7 * stride + 8);
        std::vector<uint8_t> cur(bytes), ref(bytes);
        r.fill(cur.data(), bytes);
        r.fill(ref.data(), bytes);
        ns_avc::rvcChromaBlockStat s0{}, s1{};
        // Both forms get the same scratch buffer one after the other, and its contents are not
        // compared.
        uint8_t scratch[16];
        ns_avc::rvcCBackgroundDetect_kernel1_c(&s0.sad, &s0.abs_sum, &s0.peak, &s0.count, scratch, ref.data(),
                                               cur.data(), stride, threshold);
        ns_avc::bgd_forms::rvcCBackgroundDetect_kernel1_sse2(&s1.sad, &s1.abs_sum, &s1.peak, &s1.count, scratch,
                                                             ref.data(), cur.data(), stride, threshold);
        Same(std::memcmp(&s0, &s1, sizeof s0) == 0);
        // Reuses the low four bits of the 8x8 stride instead of drawing a new field. A stride of
        // 20 gives 16 + 4 = 20, and a stride of 8 gives 24.
        const int64_t stride16 = 16 + (stride & 15);
        const size_t bytes16 = size_t(15 * stride16 + 16);
        std::vector<uint8_t> cur16(bytes16), ref16(bytes16);
        r.fill(cur16.data(), bytes16);
        r.fill(ref16.data(), bytes16);
        // s0 and s1 are not cleared between the sizes. They are equal after the check above, so
        // both forms start from the same values.
        ns_avc::rvcBgdDiff16x16(&s0.sad, &s0.abs_sum, &s0.peak, &s0.count, scratch, ref16.data(), cur16.data(),
                                stride16, threshold);
        ns_avc::bgd_forms::rvcCBackgroundDetect_diff16x16_sse2(&s1.sad, &s1.abs_sum, &s1.peak, &s1.count, scratch,
                                                               ref16.data(), cur16.data(), stride16, threshold);
        Same(std::memcmp(&s0, &s1, sizeof s0) == 0);
    }
}

void Text(reader& r, uint32_t word) {
    using TQ = ns_avc::rvcCEncTextQuantRecon;
    namespace f = ns_avc::tqr_forms;
    if (!(word & cf::sse2)) return;
    // The tolerance lies between -299 and 299, so it covers negative values and values beyond what
    // an 8-bit difference can reach.
    const int32_t n = (r.i16() & 1) ? 16 : 8, tolerance = r.i16() % 300;
    const int64_t stride = n + (r.i16() & 15);
    const size_t bytes = size_t((n - 1) * stride + n);
    std::vector<uint8_t> block(bytes);
    r.fill(block.data(), bytes);
    // Runs of equal bytes make flat lines likelier.
    for (size_t i = 1; i < bytes; ++i)
        if (block[i] & 0x80) block[i] = block[i - 1];
    // w0 is left unset and filled by the plain routine, whereas the lambda clears w1 and c1 before
    // each call.
    uint8_t w0[32], w1[32];
    uint16_t c0[2] = {0, 0}, c1[2] = {0, 0};
    const uint32_t m0 = n == 16 ? TQ::LineRanges16x16(block.data(), stride, tolerance, c0, w0)
                                : TQ::LineRanges8x8(block.data(), stride, tolerance, c0, w0);
    // Two bytes per line of the block: 16 for n of 8 and 32 for n of 16. Only these are compared,
    // since the rest of w0 may be unset for the smaller block.
    const size_t used = 2 * size_t(n);
    auto check = [&](uint32_t (*fn16)(const uint8_t*, int64_t, int32_t, uint16_t*, uint8_t*),
                     uint32_t (*fn8)(const uint8_t*, int64_t, int32_t, uint16_t*, uint8_t*)) {
        // Clearing the outputs here keeps the results of the SSE2 check from standing in for
        // something the SSE4.1 form fails to write.
        std::memset(w1, 0, sizeof w1);
        c1[0] = c1[1] = 0;
        const uint32_t m1 =
            n == 16 ? fn16(block.data(), stride, tolerance, c1, w1) : fn8(block.data(), stride, tolerance, c1, w1);
        Same(m0 == m1 && c0[0] == c1[0] && c0[1] == c1[1] && std::memcmp(w0, w1, used) == 0);
    };
    check(f::rvcCEncTextQuantRecon_kernel6_sse2, f::rvcCEncTextQuantRecon_kernel5_sse2);
    if (word & cf::sse41) check(f::rvcCEncTextQuantRecon_kernel6_sse41, f::rvcCEncTextQuantRecon_kernel5_sse41);
    // Both sides of the next check read the plain ranges in w0, so it tests the clamp sum
    // independently of the range forms.
    const int32_t sumTolerance = r.i16() % 300;
    Same((n == 16 ? TQ::ClampSum16x16(w0, sumTolerance) : TQ::ClampSum8x8(w0, sumTolerance)) ==
         (n == 16 ? f::rvcCEncTextQuantRecon_kernel8_sse2(w0, sumTolerance)
                  : f::rvcCEncTextQuantRecon_kernel7_sse2(w0, sumTolerance)));
}

// Adds a 4x4 residual to a prediction through rows 0 and 1 of the reconstruction table and
// compares the complete destinations.
void Residual(reader& r, uint32_t word) {
    if (!(word & cf::sse2)) return;
    const int64_t stride = 4 + (r.i16() & 15);
    // Destination and prediction share one stride and both end with the fourth sample of the last
    // row. At stride 10 that is 34 bytes, so a wider access in the last row passes the end.
    const size_t bytes = size_t(3 * stride + 4);
    const std::vector<int16_t> values = Values<int16_t>(r, 16);
    std::vector<uint8_t> pred(bytes), d0(bytes), d1;
    r.fill(pred.data(), bytes);
    r.fill(d0.data(), bytes);
    // The copy makes the bytes between the rows equal beforehand. Since the vectors are compared
    // whole, a store beyond the four columns is noticed when it changes one of those bytes.
    d1 = d0;
    ns_avc::rvcReconstructionKernels(0).AddResidual4x4(d0.data(), stride, pred.data(), stride, values.data());
    ns_avc::rvcReconstructionKernels(1).AddResidual4x4(d1.data(), stride, pred.data(), stride, values.data());
    Same(d0 == d1);
}

// Line searches: the reference held in exactly the samples the plain
// routine reads (16 rows of the horizontal groups' columns; the vertical
// line's rows, 16 columns).
void LineSearch(reader& r, uint32_t word) {
    if (!(word & cf::sse41)) return;
    // n is the signed length of the search, from -128 to 128, and its sign gives the direction.
    const int32_t n = r.i16() % 129, npx = r.i16() % 300, npy = r.i16() % 300;
    const int64_t srcStride = 16 + (r.i16() & 7), refStride = 16 + (r.i16() & 31);
    std::vector<uint16_t> table = Values<uint16_t>(r, 2401);
    // Points at the middle of the 2401 entries, so indices from -1200 to 1200 are valid for the
    // kernels.
    const uint16_t* cost = table.data() + 1200;
    std::vector<uint8_t> src(size_t(15 * srcStride + 16));
    r.fill(src.data(), src.size());
    // The SAD comes from level 0 of the distortion table and goes to both forms, so a difference
    // cannot come from the two being given different SAD routines.
    const ns_util::rvcPairKernel sad = ns_util::rvc_distortion_level_table(0).Sad[6];
    // Whole groups of eight positions, rounded towards zero in both directions: n of 20 and n of
    // -20 both give 2. Below eight positions there is no group, and the horizontal kernel is not
    // called.
    const int32_t groups = n >= 0 ? n / 8 : -n / 8;
    if (groups > 0) {
        // Columns the 16-wide block touches, relative to the start position. For n of 20, two
        // groups cover offsets 0 to 15, so columns 0 to 30 are read. For n of -20 the offsets are
        // -15 to 0 and the columns -15 to 15. Either way that is 31 columns.
        const int64_t colMin = n > 0 ? 0 : 1 - 8 * groups, colMax = n > 0 ? 8 * groups + 14 : 15;
        std::vector<uint8_t> ref(size_t(15 * refStride + colMax - colMin + 1));
        r.fill(ref.data(), ref.size());
        // The best cost and the offset start out different on the two sides, so this kernel has to
        // set both itself for the check to pass.
        uint32_t b0 = 0, b1 = 1;
        int32_t o0 = 0, o1 = 1;
        // Subtracting colMin moves the pointer to column 0 of the search. For a negative n that
        // lies inside the allocation, with the columns to its left before it.
        ns_avc::rvcCMotionEstimate_kernel0_c(n, src.data(), srcStride, ref.data() - colMin, refStride, sad, cost, npx,
                                             npy, &b0, &o0, nullptr);
        ns_avc::me_forms::rvcCMotionEstimate_kernel0_sse41(n, src.data(), srcStride, ref.data() - colMin, refStride,
                                                           sad, cost, npx, npy, &b1, &o1, nullptr);
        Same(b0 == b1 && o0 == o1);
    }
    if (word & cf::avx2) {
        // The 16 rows of the block plus the search distance in the direction of n. For n of -20
        // the rows run from -20 to 15, which is 36 rows, and the pointer below is set to row 0.
        // Unlike the horizontal search, lengths below eight, zero included, are tested here.
        const int64_t rowMin = n < 0 ? n : 0, rowMax = (n > 0 ? n : 0) + 15;
        std::vector<uint8_t> ref(size_t((rowMax - rowMin) * refStride + 16));
        r.fill(ref.data(), ref.size());
        const uint8_t* at = ref.data() - rowMin * refStride;
        // The best cost begins at the same fuzzed value on both sides, up to 65535 * 16, so
        // searches with a low and with a high starting cost are both tried. The offsets still
        // begin different, so both forms have to write one even when the starting cost is not
        // beaten.
        uint32_t b0 = static_cast<uint16_t>(r.i16()) * 16u, b1 = b0;
        int32_t o0 = 0, o1 = 1;
        ns_avc::rvcCMotionEstimate_kernel1_c(n, src.data(), srcStride, at, refStride, sad, cost, npx, npy, &b0, &o0,
                                             nullptr);
        ns_avc::me_forms::rvcCMotionEstimate_kernel1_avx2(n, src.data(), srcStride, at, refStride, sad, cost, npx, npy,
                                                          &b1, &o1, nullptr);
        Same(b0 == b1 && o0 == o1);
    }
}

// The intra-cost table: every operation of the rows the processor runs
// against the plain operation, on fuzzed neighbours, sources and costs.
void IntraCost(reader& r, uint32_t word) {
    namespace p = ns_avc::intra_cost_plain;
    // Entry level - 1 is the feature that row level needs. The loop below stops at the first
    // missing feature, so a later row is not tried without the earlier ones.
    static constexpr uint32_t kFeatures[4] = {cf::sse2, cf::ssse3, cf::sse41, cf::avx2};
    std::vector<uint8_t> window(32 * 18), src(256), uw(32 * 10), vw(32 * 10), us(64), vs(64), edge(32);
    for (auto* v : {&window, &src, &uw, &vw, &us, &vs, &edge}) r.fill(v->data(), v->size());
    int32_t costs[9];
    for (auto& c : costs) c = r.i16() & 0x3FF;
    // Offset 33 is one row of 32 bytes plus one byte, which leaves room for the row above, the
    // corner and the left column before the block.
    const uint8_t *w = window.data() + 33, *uwin = uw.data() + 33, *vwin = vw.data() + 33;
    uint8_t o0[256], o1[256], t0[612], t1[612];
    for (uint32_t level = 1; level <= 4 && (word & kFeatures[level - 1]); ++level) {
        const ns_avc::rvcIntraCostRow& row = ns_avc::rvcIntraCostTable(level);
        Same(p::Intra4x4FourSad(o0, w, src.data(), costs) == row.Intra4x4FourSad(o1, w, src.data(), costs) &&
             std::memcmp(o0, o1, 16) == 0);
        Same(p::Intra4x4FourSatd(o0, w, src.data(), costs) == row.Intra4x4FourSatd(o1, w, src.data(), costs) &&
             std::memcmp(o0, o1, 16) == 0);
        int32_t c0[4], c1[4];
        // The costs are passed in writable copies and compared after the call. Copying afresh
        // before each such pair keeps one operation's changes out of the next.
        std::memcpy(c0, costs, sizeof c0), std::memcpy(c1, costs, sizeof c1);
        Same(p::Intra16x16Satd(o0, w, src.data(), c0) == row.Intra16x16Satd(o1, w, src.data(), c1) &&
             std::memcmp(o0, o1, 256) == 0 && std::memcmp(c0, c1, sizeof c0) == 0);
        std::memcpy(c0, costs, sizeof c0), std::memcpy(c1, costs, sizeof c1);
        Same(p::IntraChromaSatd(o0, uwin, vwin, us.data(), vs.data(), c0) ==
                 row.IntraChromaSatd(o1, uwin, vwin, us.data(), vs.data(), c1) &&
             std::memcmp(o0, o1, 128) == 0 && std::memcmp(c0, c1, sizeof c0) == 0);
        Same(p::Intra8x8ThreeSad(o0, edge.data(), src.data(), costs) ==
                 row.Intra8x8ThreeSad(o1, edge.data(), src.data(), costs) &&
             std::memcmp(o0, o1, 64) == 0);
        std::memcpy(c0, costs, sizeof c0), std::memcpy(c1, costs, sizeof c1);
        Same(p::Intra16x16Sad(o0, w, src.data(), c0) == row.Intra16x16Sad(o1, w, src.data(), c1) &&
             std::memcmp(o0, o1, 256) == 0 && std::memcmp(c0, c1, sizeof c0) == 0);
        std::memcpy(c0, costs, sizeof c0), std::memcpy(c1, costs, sizeof c1);
        Same(p::IntraChromaSad(o0, uwin, vwin, us.data(), vs.data(), c0) ==
                 row.IntraChromaSad(o1, uwin, vwin, us.data(), vs.data(), c1) &&
             std::memcmp(o0, o1, 128) == 0 && std::memcmp(c0, c1, sizeof c0) == 0);
        // The five operations below are compared from row 2 on. Their work areas t0 and t1 are
        // passed in but not compared.
        if (level < 2) continue;
        Same(p::Intra4x4NineSad(w, src.data(), costs, t0, o0) == row.Intra4x4NineSad(w, src.data(), costs, t1, o1) &&
             std::memcmp(o0, o1, 16) == 0);
        Same(p::Intra8x8NineSad(o0, src.data(), edge.data(), t0, costs) ==
                 row.Intra8x8NineSad(o1, src.data(), edge.data(), t1, costs) &&
             std::memcmp(o0, o1, 64) == 0);
        Same(p::Intra4x4NineSatd(w, src.data(), costs, t0, o0) == row.Intra4x4NineSatd(w, src.data(), costs, t1, o1) &&
             std::memcmp(o0, o1, 16) == 0);
        Same(p::Intra8x8NineSa8d(o0, src.data(), edge.data(), t0, costs) ==
                 row.Intra8x8NineSa8d(o1, src.data(), edge.data(), t1, costs) &&
             std::memcmp(o0, o1, 64) == 0);
        Same(p::Intra8x8ThreeSa8d(o0, edge.data(), src.data(), costs) ==
                 row.Intra8x8ThreeSa8d(o1, edge.data(), src.data(), costs) &&
             std::memcmp(o0, o1, 64) == 0);
    }
}

// Picture statistics: the SSE2 and AVX2 forms against the plain routine in
// every mode with a routine, on a band of fuzzed macroblock rows of pictures
// 1 to 5 macroblocks wide at fuzzed strides (planes ending their
// allocations), fuzzed change levels; the output arrays prefilled alike.
void PicStats(reader& r, uint32_t word) {
    static constexpr int32_t kModes[6] = {1, 12, 15, 113, 125, 127};
    // Masking to 8 bits makes the value non-negative before the remainder, since a negative index
    // would fall outside the table. The sizes and rows below are masked for the same reason.
    const int32_t mode = kModes[static_cast<uint32_t>(r.i16() & 0xFF) % 6];
    const int32_t wMbs = 1 + (r.i16() & 0xFF) % 5, hMbs = 1 + (r.i16() & 0xFF) % 3;
    // The band stays inside the picture and has at least one row. With hMbs 3 and firstRow 1, the
    // remainder is taken by 2, so lastRow is 1 or 2.
    const int32_t firstRow = (r.i16() & 0xFF) % hMbs, lastRow = firstRow + (r.i16() & 0xFF) % (hMbs - firstRow);
    const uint16_t level = static_cast<uint16_t>(r.i16());
    const int64_t curStride = 16 * wMbs + (r.i16() & 31), refStride = 16 * wMbs + (r.i16() & 31);
    std::vector<uint8_t> cur(size_t((16 * hMbs - 1) * curStride + 16 * wMbs)), ref(size_t((16 * hMbs - 1) * refStride + 16 * wMbs));
    r.fill(cur.data(), cur.size());
    r.fill(ref.data(), ref.size());
    const size_t mbs = size_t(wMbs * hMbs);
    // Owns one set of output arrays, four entries per macroblock for the 8x8 values and one for
    // the others. The fixed fill is the same in each set, so entries outside the band, or not
    // produced by the mode, compare equal unless a form writes to them.
    struct Arrays {
        std::vector<uint16_t> sad, sum, changed;
        std::vector<uint32_t> ssd, sq;
        std::vector<int16_t> diff;
        std::vector<uint8_t> mx;
        explicit Arrays(size_t n)
            : sad(4 * n, 0x5A5A), sum(n, 0x5A5A), changed(n, 0x5A5A), ssd(n, 0xA5A5A5A5u), sq(n, 0xA5A5A5A5u),
              diff(4 * n, 0x2A2A), mx(4 * n, 0x5A) {}
        // The record only points into this object's vectors, so it must not outlive the object or
        // a resize of them.
        ns_avc::rvcPicStatsData record() {
            ns_avc::rvcPicStatsData d{};
            d.sad8x8 = sad.data(), d.ssd = ssd.data(), d.sum = sum.data(), d.sum_sq = sq.data();
            d.diff8x8 = diff.data(), d.max_diff8x8 = mx.data(), d.changed = changed.data();
            return d;
        }
        bool operator==(const Arrays& o) const {
            return sad == o.sad && sum == o.sum && changed == o.changed && ssd == o.ssd && sq == o.sq &&
                   diff == o.diff && mx == o.mx;
        }
    };
    Arrays want(mbs);
    ns_avc::rvcPicStatsData wr = want.record();
    // The total starts at -1 here and for each form, so a mode that leaves it alone still compares
    // equal.
    int32_t wantTotal = -1;
    ns_avc::rvcPicStatsC(mode, cur.data(), curStride, ref.data(), refStride, firstRow, lastRow, wMbs, &wr, &wantTotal,
                         level);
    const ns_avc::rvcPicStatsFn forms[2] = {ns_avc::ps_forms::PicStatsSse2, ns_avc::ps_forms::PicStatsAvx2};
    const uint32_t bits[2] = {cf::sse2, cf::avx2};
    for (int f = 0; f < 2; ++f) {
        if (!(word & bits[f])) continue;
        // A new set for each form, so the AVX2 check does not inherit what the SSE2 form wrote.
        Arrays got(mbs);
        ns_avc::rvcPicStatsData gr = got.record();
        int32_t gotTotal = -1;
        forms[f](mode, cur.data(), curStride, ref.data(), refStride, firstRow, lastRow, wMbs, &gr, &gotTotal, level);
        Same(got == want && gotTotal == wantTotal);
    }
}

// The screen analysis's hashes: CRC-32C of fuzzed bytes (ending their
// allocation), and the hash slots of a core built for the word (the 256
// block positions of a macroblock, one block, and the append of the
// macroblock's entries to their buckets) at fuzzed strides, negative
// included, against the plain routines.
void ScreenHash(reader& r, uint32_t word) {
    // Lengths from 0 to 1023 include the empty input and the odd tails that are left after whole
    // words.
    const size_t length = static_cast<size_t>(r.i16() & 0x3FF);
    std::vector<uint8_t> bytes(length);
    r.fill(bytes.data(), length);
    Same(ns_avc::rvcSelectCrc32c(word)(bytes.data(), length) == ns_avc::rvcCrc32c(bytes.data(), length));
    // raw is between -39 and 39, so the stride is either 31 to 70 or -70 to -32. Its size is at
    // least 31 because 16 start columns of a 16-wide block span 16 + 15 = 31 samples, and the same
    // count of rows gives the 30 * span + 31 bytes below.
    const int32_t raw = r.i16() % 40;
    const int64_t stride = raw < 0 ? raw - 31 : raw + 31;
    const int64_t span = stride < 0 ? -stride : stride;
    std::vector<uint8_t> plane(size_t(30 * span + 31));
    r.fill(plane.data(), plane.size());
    // With a negative stride row 0 is the last row in memory, so the block pointer starts 30 rows
    // into the plane and later rows lie before it.
    const uint8_t* block = plane.data() + (stride < 0 ? 30 * span : 0);
    ns_util::rvcResult err = 0;
    std::unique_ptr<ns_avc::rvcCScreenAnalyzeCore> core(
        ns_avc::rvcCreateScreenAnalyzeCore(1, &err, word, nullptr, nullptr, nullptr, nullptr));
    Same(core != nullptr);
    if (core == nullptr) return;
    const uint32_t* table = core->crc_table();
    std::vector<ns_avc::rvcScHashEntry> got(256), want(256);
    // One counter for each 15-bit bucket number, matching the 0x7FFF mask in the check below.
    std::vector<uint32_t> gotHist(32768, 0), wantHist(32768, 0);
    core->kernel0(block, stride, 16, got.data(), gotHist.data(), table);
    ns_avc::rvcCScreenAnalyzeCore_kernel0_c(block, stride, 16, want.data(), wantHist.data(), table);
    ns_avc::rvcScHashEntry one{}, oneWant{};
    // Hashes the block at the first position alone and counts it in the same histogram, which is
    // why one entry is taken off again when the buckets are laid out.
    core->kernel1(block, stride, &one, gotHist.data(), table);
    ns_avc::rvcCScreenAnalyzeCore_kernel1_c(block, stride, &oneWant, wantHist.data(), table);
    // Besides matching the plain kernels, the bucket must equal the low 15 bits of the separately
    // computed block hash, which ties the table-driven kernels to that definition.
    Same(std::memcmp(got.data(), want.data(), 256 * sizeof(ns_avc::rvcScHashEntry)) == 0 && gotHist == wantHist &&
         one.bucket == oneWant.bucket && one.rest == oneWant.rest &&
         one.bucket == (ns_avc::rvcBlockHash16(block, stride) & 0x7FFF));
    std::vector<ns_avc::rvcScBucketItem> gotItems(256), wantItems(256);
    std::vector<ns_avc::rvcScBucketItem*> gotPos(32768), wantPos(32768);
    size_t at = 0;
    // Lays the buckets end to end by a running sum. If buckets 0 and 1 count 2 and 3 and the lone
    // block fell into bucket 1, they start at 0 and 2, and bucket 2 starts at 4. Without the
    // subtraction the sum would be 257, one more than the items hold.
    for (size_t b = 0; b < 32768; ++b) {
        gotPos[b] = gotItems.data() + at;
        wantPos[b] = wantItems.data() + at;
        at += size_t(wantHist[b] - (b == oneWant.bucket ? 1 : 0));
    }
    const int32_t x = 16 * (r.i16() & 0xFFF), y = 16 * (r.i16() & 0xFFF);
    // Both forms get the plain entries in want, so this checks the append by itself. Each has its
    // own position table pointing into its own items, and so cannot write into the other's result.
    core->kernel2(gotPos.data(), want.data(), x, y, 16);
    ns_avc::rvcCScreenAnalyzeCore_kernel2_c(wantPos.data(), want.data(), x, y, 16);
    Same(std::memcmp(gotItems.data(), wantItems.data(), 256 * sizeof(ns_avc::rvcScBucketItem)) == 0);
}

// The strided searches of every row the processor runs against the plain
// ones, at fuzzed pitches (negative included), each source, left column and
// row above in an allocation of exactly the bytes it spans.
struct StridedBlock {
    std::vector<uint8_t> bytes;
    int64_t pitch;
    int rows;
    // Allocates (rows - 1) * |pitch| + width bytes: 8 rows of 8 at pitch -10 take 78. In the
    // initialisers the names mean the constructor's parameters, so the size does not depend on the
    // order of the members.
    StridedBlock(reader& r, int rows, int width, int64_t pitch)
        : bytes(size_t((rows - 1) * (pitch < 0 ? -pitch : pitch) + width)), pitch(pitch), rows(rows) {
        r.fill(bytes.data(), bytes.size());
    }
    // Row i is at Row0() + i * pitch for either sign. In the 78-byte example row 0 starts at byte
    // 70 and row 7 at byte 0.
    uint8_t* Row0() { return bytes.data() + (pitch < 0 ? -pitch * (rows - 1) : 0); }
};

void IntraCostStrided(reader& r, uint32_t word) {
    static constexpr uint32_t kFeatures[4] = {cf::sse2, cf::ssse3, cf::sse41, cf::avx2};
    // Draws a pitch from -47 to 47 and widens it to at least min while keeping its sign, so rows
    // do not overlap. With min 8, -3 becomes -8, 20 stays 20 and 0 becomes 8.
    const auto pitch = [&r](int min) {
        const int32_t v = r.i16() % 48;
        const int32_t m = v < 0 ? -v : v;
        return int64_t(m < min ? (v < 0 ? -min : min) : v);
    };
    StridedBlock us(r, 8, 8, pitch(8)), vs(r, 8, 8, pitch(8)), ul(r, 8, 1, pitch(1)), vl(r, 8, 1, pitch(1));
    StridedBlock src(r, 16, 16, pitch(16)), left(r, 16, 1, pitch(1));
    std::vector<uint8_t> ua(8), va(8), above(16);
    for (auto* v : {&ua, &va, &above}) r.fill(v->data(), v->size());
    const int64_t outPitch = pitch(16);
    int32_t costs[4];
    for (auto& c : costs) c = r.i16() & 0x3FF;
    const ns_avc::rvcIntraCostStridedRow& p = ns_avc::rvcIntraCostStridedTable(0);
    for (uint32_t level = 1; level <= 4 && (word & kFeatures[level - 1]); ++level) {
        const ns_avc::rvcIntraCostStridedRow& row = ns_avc::rvcIntraCostStridedTable(level);
        for (const bool satd : {true, false}) {
            uint8_t o0[128], o1[128];
            int32_t c0[4], c1[4];
            std::memcpy(c0, costs, sizeof c0), std::memcpy(c1, costs, sizeof c1);
            // Calls either form with identical sources and neighbours, so only the function, the
            // output and the cost copy differ between the two sides.
            const auto run = [&](ns_avc::rvcIntraChromaStridedFn f, uint8_t* o, int32_t* c) {
                return f(o, us.Row0(), us.pitch, vs.Row0(), vs.pitch, ul.Row0(), ul.pitch, vl.Row0(), vl.pitch,
                         ua.data(), va.data(), c);
            };
            // Only the first three costs are compared for chroma, while the 16x16 search below
            // compares all four.
            Same(run(satd ? p.IntraChromaSatd : p.IntraChromaSad, o0, c0) ==
                     run(satd ? row.IntraChromaSatd : row.IntraChromaSad, o1, c1) &&
                 std::memcmp(o0, o1, sizeof o0) == 0 && std::memcmp(c0, c1, 3 * sizeof(int32_t)) == 0);
        }
        // The prediction is written at its own pitch, which may be negative. At -20 the buffer has
        // 316 bytes and row 0 starts at 300. The 0xA5 fill and the whole-buffer comparison also
        // reveal stores between the rows.
        const size_t outBytes = size_t(15 * (outPitch < 0 ? -outPitch : outPitch) + 16);
        const int64_t row0 = outPitch < 0 ? -outPitch * 15 : 0;
        std::vector<uint8_t> o0(outBytes, 0xA5), o1(outBytes, 0xA5);
        int32_t c0[4], c1[4];
        std::memcpy(c0, costs, sizeof c0), std::memcpy(c1, costs, sizeof c1);
        Same(p.Intra16x16Satd(o0.data() + row0, outPitch, src.Row0(), src.pitch, left.Row0(), left.pitch,
                              above.data(), c0) == row.Intra16x16Satd(o1.data() + row0, outPitch, src.Row0(), src.pitch,
                                                                      left.Row0(), left.pitch, above.data(), c1) &&
             o0 == o1 && std::memcmp(c0, c1, sizeof c0) == 0);
    }
}

// The transform-and-quantisation table: the quantisations, scans, counts,
// run-levels and unit tests of every row the processor runs (and the
// SSE4.2 run-levels the rows leave out) against row 0, on fuzzed values,
// multipliers and biases below 32768. Blocks end at their allocation's end;
// the 15-value forms get the value before their block.
void TransQuant(reader& r, uint32_t word) {
    // The highest table row for this processor. Rows 1 to level are compared with row 0, and at
    // level 0 the loops do nothing.
    const uint8_t level = ns_avc::rvcTransQuantLevel(word);
    const ns_avc::rvcTransQuantKernels& p = ns_avc::rvc_transquant_kernels[0];
    std::vector<int16_t> base = Values<int16_t>(r, 64);
    std::vector<uint16_t> mf = Values<uint16_t>(r, 64), bias = Values<uint16_t>(r, 64);
    for (auto& b : bias) b &= 0x7FFF;
    for (uint32_t row = 1; row <= level; ++row) {
        const ns_avc::rvcTransQuantKernels& k = ns_avc::rvc_transquant_kernels[row];
        // Quantisation works in place, so both sides need their own copy of the coefficients,
        // renewed before the 4x4 call. Comparing all 64 values there also covers the 48 that lie
        // after the 4x4 block.
        std::vector<int16_t> a(base), b(base);
        Same(k.Quant8x8(a.data(), mf.data(), bias.data()) == p.Quant8x8(b.data(), mf.data(), bias.data()) && a == b);
        a = base, b = base;
        Same(k.Quant4x4(a.data(), mf.data(), bias.data()) == p.Quant4x4(b.data(), mf.data(), bias.data()) && a == b);
        int16_t z0[64], z1[64];
        k.Zigzag4x4(z0, base.data());
        p.Zigzag4x4(z1, base.data());
        // 32 bytes are the 16 coefficients of a 4x4 scan, and the 128 further down are the 64 of
        // an 8x8 scan.
        Same(std::memcmp(z0, z1, 32) == 0);
        k.Zigzag8x8(z0, base.data());
        p.Zigzag8x8(z1, base.data());
        Same(std::memcmp(z0, z1, 128) == 0);
        // Both flag arrays start from the same mixed values, not zeros, so a form that keeps an
        // entry where the other replaces it is noticed.
        int32_t f0[4] = {0, 1, -2, 0x100}, f1[4] = {0, 1, -2, 0x100};
        k.Zigzag8x8Cavlc(z0, base.data(), f0);
        p.Zigzag8x8Cavlc(z1, base.data(), f1);
        Same(std::memcmp(z0, z1, 128) == 0 && std::memcmp(f0, f1, sizeof f0) == 0);
        Same(k.AllUnitLevels16(base.data() + 48) == p.AllUnitLevels16(base.data() + 48));
        Same(k.AllUnitLevels64(base.data()) == p.AllUnitLevels64(base.data()));
        int32_t l0 = -1, l1 = -1;
        Same(k.LastAndCount64(&l0, base.data()) == p.LastAndCount64(&l1, base.data()) && l0 == l1);
    }
    using RunLevelFn = ns_avc::rvcTqRunLevelFn;
    // Runs a vector form and the plain one on the same block. The level and run arrays are
    // prefilled alike and compared in full, so the forms must agree even on entries beyond the
    // number of levels they return.
    const auto runLevel = [&](RunLevelFn f, RunLevelFn g, const int16_t* s) {
        int16_t lv0[66], lv1[66];
        uint8_t rn0[66], rn1[66];
        std::memset(lv0, 0x5A, sizeof lv0), std::memset(lv1, 0x5A, sizeof lv1);
        std::memset(rn0, 0xA5, sizeof rn0), std::memset(rn1, 0xA5, sizeof rn1);
        int32_t l0 = -1, l1 = -1;
        Same(f(lv0, rn0, &l0, s) == g(lv1, rn1, &l1, s) && l0 == l1 && std::memcmp(lv0, lv1, sizeof lv0) == 0 &&
             std::memcmp(rn0, rn1, sizeof rn0) == 0);
    };
    const int16_t* s = base.data();
    for (uint32_t row = 1; row <= level; ++row) {
        const ns_avc::rvcTransQuantKernels& k = ns_avc::rvc_transquant_kernels[row];
        // The offsets 60, 49 and 48 let blocks of 4, 15 and 16 values end with the last of the 64.
        // The 15-value block starts at 49, so s[48] is there for forms that load 16 values.
        runLevel(k.RunLevel4, p.RunLevel4, s + 60);
        runLevel(k.RunLevel15, p.RunLevel15, s + 49);
        runLevel(k.RunLevel16, p.RunLevel16, s + 48);
        runLevel(k.RunLevel64, p.RunLevel64, s);
    }
#if defined(__x86_64__)
    if (level >= 4) {
        runLevel(ns_avc::tq_forms::rvcCEncTransQuant_kernel18_sse42, p.RunLevel4, s + 60);
        runLevel(ns_avc::tq_forms::rvcCEncTransQuant_kernel19_sse42, p.RunLevel15, s + 49);
        runLevel(ns_avc::tq_forms::rvcCEncTransQuant_kernel20_sse42, p.RunLevel16, s + 48);
        runLevel(ns_avc::tq_forms::rvcCEncTransQuant_kernel21_sse42, p.RunLevel64, s);
    }
#endif
}

}  // namespace

// Byte 0 modulo 11 picks the family and the rest feeds the reader. Reordering the cases would send
// saved inputs to other kernels.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    // Asks the running processor for its features. A family whose first feature is missing returns
    // without comparing anything, so such a run does not exercise those forms.
    const uint32_t word = ns_util::rvc_detect_cpu_flags();
    reader r{data + 1, size - 1};
    switch (data[0] % 11) {
        case 0: Evaluation(r, word); break;
        case 1: AdaptQuant(r, word); break;
        case 2: Background(r, word); break;
        case 3: Text(r, word); break;
        case 4: Residual(r, word); break;
        case 5: LineSearch(r, word); break;
        case 6: IntraCost(r, word); break;
        case 7: TransQuant(r, word); break;
        case 8: IntraCostStrided(r, word); break;
        case 9: PicStats(r, word); break;
        default: ScreenHash(r, word); break;
    }
    return 0;
}
