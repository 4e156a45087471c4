// Known answers of the encoder analysis's kernels, for every form the
// machine runs (the plain routine and the vector forms): the chroma block
// statistics at the change threshold, the background records of a band, the variance of a half-black,
// half-white macroblock, the line ranges of a flat block, the clamped sums of
// saturated ranges, the evaluation of equal and opposite planes, and the
// line searches' offsets, lengths and tie rules.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "codec/enc_analysis/adapt_quant.h"
#include "codec/enc_analysis/adapt_quant_forms.h"
#include "codec/enc_analysis/background_detect.h"
#include "codec/enc_analysis/background_detect_forms.h"
#include "codec/enc_analysis/enc_evaluation.h"
#include "codec/enc_analysis/enc_evaluation_forms.h"
#include "codec/enc_analysis/motion_estimate.h"
#include "codec/enc_analysis/motion_estimate_forms.h"
#include "codec/enc_analysis/text_quant_recon.h"
#include "codec/enc_analysis/text_quant_recon_forms.h"
#include "codec/util/block_distortion.h"
#include "codec/util/cpu_flags.h"
#include "tests/support/skip_or_fail.h"

namespace {

using namespace ns_avc;
namespace cf = ns_util::cpuflag;

template <typename Fn>
struct Form {
    std::string name;
    Fn fn;
};

template <typename Fn>
std::vector<Form<Fn>> Forms(Fn plain, std::initializer_list<std::pair<uint32_t, Form<Fn>>> vector) {
    const uint32_t word = ns_util::rvc_detect_cpu_flags();
    std::vector<Form<Fn>> out{{"plain", plain}};
    for (const auto& v : vector)
        if ((word & v.first) == v.first) out.push_back(v.second);
    return out;
}

TEST(AnalysisKernels, ChromaBlockCountsDifferencesFromTheThresholdOn) {
    for (const auto& f : Forms<rvcBgdBlockKernel>(
             rvcCBackgroundDetect_kernel1_c, {{cf::sse2, {"sse2", bgd_forms::rvcCBackgroundDetect_kernel1_sse2}}})) {
        SCOPED_TRACE(f.name);
        std::vector<uint8_t> cur(8 * 12, 100), ref(8 * 12, 100);
        uint8_t scratch[16];
        rvcChromaBlockStat s{};
        f.fn(&s.sad, &s.abs_sum, &s.peak, &s.count, scratch, ref.data(), cur.data(), 12, 6);  // identical blocks
        EXPECT_EQ(s.sad, 0);
        EXPECT_EQ(s.abs_sum, 0);
        EXPECT_EQ(s.peak, 0);
        EXPECT_EQ(s.count, 0);
        for (int d : {5, 6}) {
            for (int y = 0; y < 8; ++y)
                for (int x = 0; x < 8; ++x) cur[size_t(12 * y + x)] = uint8_t(100 + ((x + y) & 1 ? d : -d));
            s = {};
            f.fn(&s.sad, &s.abs_sum, &s.peak, &s.count, scratch, ref.data(), cur.data(), 12, 6);
            EXPECT_EQ(s.count, d == 6 ? 64 : 0) << d;
            EXPECT_EQ(s.sad, 64 * d);
            EXPECT_EQ(s.abs_sum, 0);  // as many above as below
            EXPECT_EQ(s.peak, d);
        }
        // The difference is current less reference: a current block 3 below
        // its reference everywhere sums to -192, whose magnitude is reported.
        std::fill(cur.begin(), cur.end(), uint8_t{97});
        s = {};
        f.fn(&s.sad, &s.abs_sum, &s.peak, &s.count, scratch, ref.data(), cur.data(), 12, 3);
        EXPECT_EQ(s.sad, 192);
        EXPECT_EQ(s.abs_sum, 192);
        EXPECT_EQ(s.count, 64);
    }
}

// The records of a band of one row of an odd number of macroblocks, and of a
// later band of two rows: every record from its macroblock's four 8x8 values,
// the band's first record at the pointer given, nothing written past the band.
TEST(AnalysisKernels, BackgroundRecordsOfABand) {
    constexpr int32_t kWidth = 5, kRows = 3, kMbs = kWidth * kRows;
    std::vector<int16_t> diff(4 * kMbs);
    std::vector<uint16_t> sad(4 * kMbs);
    std::vector<uint8_t> peak(4 * kMbs);
    for (int32_t i = 0; i < 4 * kMbs; ++i) {
        diff[size_t(i)] = int16_t((i * 37) % 200 - (i % 4 == 2 ? 150 : 40));
        sad[size_t(i)] = uint16_t(100 + 13 * i);
        peak[size_t(i)] = uint8_t((i * 29) % 256);
    }
    rvcPicStatsData stats{};
    stats.diff8x8 = diff.data();
    stats.sad8x8 = sad.data();
    stats.max_diff8x8 = peak.data();
    for (const auto& f :
         Forms<rvcBgdRecordsKernel>(rvcCBackgroundDetect_kernel0_c,
                                    {{cf::sse41, {"sse4.1", bgd_forms::rvcCBackgroundDetect_kernel0_sse41}}})) {
        SCOPED_TRACE(f.name);
        for (const auto& [firstRow, lastRow] : {std::pair{0, 0}, std::pair{1, 2}}) {
            const int32_t count = (lastRow - firstRow + 1) * kWidth;
            std::vector<rvcBgdMbStat> records(size_t(count) + 1);
            std::memset(records.data(), 0xA5, records.size() * sizeof(rvcBgdMbStat));
            f.fn(records.data(), &stats, firstRow, lastRow, kWidth);
            for (int32_t k = 0; k < count; ++k) {
                const int32_t m = firstRow * kWidth + k;
                int32_t sum = 0, lo = 99999, hi = -99999, total = 0, pMax = 0, pMin = 255;
                for (int32_t b = 0; b < 4; ++b) {
                    const int32_t d = diff[size_t(4 * m + b)];
                    sum += d;
                    lo = std::min(lo, d);
                    hi = std::max(hi, d);
                    total += sad[size_t(4 * m + b)];
                    pMax = std::max<int32_t>(pMax, peak[size_t(4 * m + b)]);
                    pMin = std::min<int32_t>(pMin, peak[size_t(4 * m + b)]);
                }
                const rvcBgdMbStat& r = records[size_t(k)];
                EXPECT_EQ(r.abs_diff_sum, std::abs(sum)) << m;
                EXPECT_EQ(r.sad, total) << m;
                EXPECT_EQ(r.diff_range, hi - lo) << m;
                EXPECT_EQ(r.peak_max, pMax) << m;
                EXPECT_EQ(r.peak_min, pMin) << m;
                EXPECT_EQ(r.candidate, 0xA5) << m;
                EXPECT_EQ(r.chroma_changed, 0xA5) << m;
            }
            EXPECT_EQ(records.back().sad, 0xA5A5);
        }
    }
}

TEST(AnalysisKernels, VarianceOfHalfBlackHalfWhiteMacroblocks) {
    using Fn = uint32_t (*)(const uint16_t*, const uint32_t*, uint16_t*, int32_t);
    for (const auto& f :
         Forms<Fn>(rvcCAdaptQuant::VarianceC, {{cf::sse2, {"sse2", aq_forms::rvcCAdaptQuantASM_kernel2_sse2}}})) {
        SCOPED_TRACE(f.name);
        for (const int32_t count : {1, 8, 9, 20}) {
            // 128 samples of 0 and 128 of 255: sum 32640, sum of squares 8,323,200.
            std::vector<uint16_t> sums(size_t(count), 32640), out(size_t(count) + 1, 7);
            std::vector<uint32_t> squares(size_t(count), 8323200u);
            EXPECT_EQ(f.fn(sums.data(), squares.data(), out.data(), count), 16383u * uint32_t(count));
            EXPECT_EQ(out[0], 16383);
            EXPECT_EQ(out[size_t(count - 1)], 16383);
            EXPECT_EQ(out[size_t(count)], 7);  // nothing past the count
        }
    }
}

TEST(AnalysisKernels, ClassificationCountsReachedThresholds) {
    using Fn = int32_t (*)(const uint16_t*, int8_t*, const uint16_t*, int32_t);
    for (const auto& f :
         Forms<Fn>(rvcCAdaptQuant::ClassifyC, {{cf::sse41, {"sse4.1", aq_forms::rvcCAdaptQuantASM_kernel0_sse41}}})) {
        SCOPED_TRACE(f.name);
        const uint16_t t[8] = {10, 20, 30, 40, 50, 60, 0xFFFF, 0xFFFF};
        // Values below, at and above thresholds; 65535 reaches the six, not the pads.
        const std::vector<uint16_t> v = {0, 10, 19, 20, 35, 59, 60, 65535, 45};
        std::vector<int8_t> levels(v.size() + 2, 99);
        const std::vector<int8_t> want = {-3, -2, -2, -1, 0, 2, 3, 3, 1};
        EXPECT_EQ(f.fn(v.data(), levels.data(), t, int32_t(v.size())), 1);
        EXPECT_EQ(std::vector<int8_t>(levels.begin(), levels.begin() + 9), want);
        EXPECT_EQ(levels[9], 99);
    }
}

TEST(AnalysisKernels, LineRangesAndClampedSums) {
    using Ranges = uint32_t (*)(const uint8_t*, int64_t, int32_t, uint16_t*, uint8_t*);
    using Sums = uint32_t (*)(const uint8_t*, int32_t);
    const auto r16 =
        Forms<Ranges>(rvcCEncTextQuantRecon::LineRanges16x16,
                      {{cf::sse2, {"sse2", tqr_forms::rvcCEncTextQuantRecon_kernel6_sse2}},
                       {cf::sse2 | cf::sse41, {"sse4.1", tqr_forms::rvcCEncTextQuantRecon_kernel6_sse41}}});
    for (const auto& f : r16) {
        SCOPED_TRACE(f.name);
        std::vector<uint8_t> block(16 * 16, 200);
        uint8_t work[32];
        uint16_t flatCounts[2] = {0, 0};
        EXPECT_EQ(f.fn(block.data(), 16, 0, flatCounts, work), 0xFFFFFFFFu);
        EXPECT_EQ(flatCounts[0], 16u);
        EXPECT_EQ(flatCounts[1], 16u);
        // Row 3 spans 30: its bit goes with tolerance 24; every column then spans 30 or 0.
        block[16 * 3 + 7] = 230;
        flatCounts[0] = flatCounts[1] = 0;
        EXPECT_EQ(f.fn(block.data(), 16, 24, flatCounts, work), 0xFF7FFFF7u);
        EXPECT_EQ(flatCounts[0], 15u);
        EXPECT_EQ(flatCounts[1], 15u);
        EXPECT_EQ(work[3], 30);
        EXPECT_EQ(work[16 + 7], 30);
    }
    const auto s8 = Forms<Sums>(rvcCEncTextQuantRecon::ClampSum8x8,
                                {{cf::sse2, {"sse2", tqr_forms::rvcCEncTextQuantRecon_kernel7_sse2}}});
    for (const auto& f : s8) {
        SCOPED_TRACE(f.name);
        uint8_t ranges[16];
        std::fill(std::begin(ranges), std::end(ranges), uint8_t(255));
        EXPECT_EQ(f.fn(ranges, 24), (200u << 16) | 200u);
        EXPECT_EQ(f.fn(ranges, 254), (2040u << 16) | 2040u);
    }
}

TEST(AnalysisKernels, EvaluationOfEqualAndOppositePlanes) {
    using Fn = uint32_t (*)(const uint8_t*, const uint8_t*, int64_t, int32_t, int32_t, uint64_t*);
    for (const auto& f :
         Forms<Fn>(rvcCEncEvaluation_kernel_c, {{cf::sse2, {"sse2", eval_forms::rvcCEncEvaluation_kernel_sse2}}})) {
        SCOPED_TRACE(f.name);
        std::vector<uint8_t> a(48 * 32), b(48 * 32, 0), white(48 * 32, 255);
        for (size_t i = 0; i < a.size(); ++i) a[i] = uint8_t(i * 7 + (i >> 4));
        uint64_t sse = 1;
        EXPECT_EQ(f.fn(a.data(), a.data(), 48, 3, 2, &sse), 6u);
        EXPECT_EQ(sse, 0u);
        // Flat against flat: both activities 0, so every macroblock keeps it.
        EXPECT_EQ(f.fn(white.data(), b.data(), 48, 3, 2, &sse), 6u);
        EXPECT_EQ(sse, 6ull * 256 * 255 * 255);
        // Textured against flat: the activity is lost.
        EXPECT_EQ(f.fn(a.data(), b.data(), 48, 3, 2, &sse), 0u);
        EXPECT_EQ(f.fn(a.data(), b.data(), 48, 0, 2, &sse), 0u);
        EXPECT_EQ(sse, 0u);
        // 260 macroblocks of 255 against 0: the squared differences pass
        // 2^32 and are kept whole (a 32-bit total would wrap to a small one).
        std::vector<uint8_t> bigWhite(size_t(320) * 208, 255), bigBlack(size_t(320) * 208, 0);
        EXPECT_EQ(f.fn(bigWhite.data(), bigBlack.data(), 320, 20, 13, &sse), 260u);
        EXPECT_EQ(sse, 260ull * 256 * 255 * 255);
    }
}

// A 16x16 block of 100s whose sum of absolute deviations from its rounded
// mean is `activity`: pairs of samples at 100 + 10 and 100 - 10 keep the mean
// at 100, one more sample at 100 + r (r < 20) adds the rest.
void BlockWithActivity(uint8_t* at, int64_t stride, int32_t activity) {
    for (int y = 0; y < 16; ++y) std::memset(at + y * stride, 100, 16);
    int i = 0;
    for (int32_t k = 0; k < activity / 20; ++k, i += 2) {
        at[(i / 16) * stride + i % 16] = 110;
        at[((i + 1) / 16) * stride + (i + 1) % 16] = 90;
    }
    if (activity % 20 != 0) at[(i / 16) * stride + i % 16] = static_cast<uint8_t>(100 + activity % 20);
}

TEST(AnalysisKernels, EvaluationCountsOnlyRatiosStrictlyInsideTheBounds) {
    using Fn = uint32_t (*)(const uint8_t*, const uint8_t*, int64_t, int32_t, int32_t, uint64_t*);
    // (actA + 1) / (actB + 1) must lie strictly between 205/256 and 320/256.
    struct Case {
        int32_t actA, actB;
        uint32_t counted;
    } const cases[] = {
        {0, 0, 1},                      // flat in both
        {1, 0, 0},                      // detail appears: 256 x 2 is not below 320
        {0, 1, 0},                      // detail lost: 205 x 2 is not below 256
        {4, 3, 0},                      // 256 x 5 = 320 x 4, the upper bound itself
        {3, 3, 1},      {204, 255, 0},  // 205 x 256 = 256 x 205, the lower bound itself
        {205, 255, 1},                  // just inside
        {318, 255, 1},                  // 256 x 319 < 320 x 256
        {319, 255, 0},                  // 256 x 320 = 320 x 256
        {1000, 800, 1},                 // 1001 / 801 just below 1.25
        {1001, 800, 0},                 // 1002 / 801 above 1.25
    };
    for (const auto& f :
         Forms<Fn>(rvcCEncEvaluation_kernel_c, {{cf::sse2, {"sse2", eval_forms::rvcCEncEvaluation_kernel_sse2}}})) {
        SCOPED_TRACE(f.name);
        for (const Case& c : cases) {
            SCOPED_TRACE(std::to_string(c.actA) + " against " + std::to_string(c.actB));
            alignas(16) uint8_t a[256], b[256];
            BlockWithActivity(a, 16, c.actA);
            BlockWithActivity(b, 16, c.actB);
            uint64_t sse = 0, want = 0;
            for (int i = 0; i < 256; ++i) want += uint64_t((a[i] - b[i]) * (a[i] - b[i]));
            EXPECT_EQ(f.fn(a, b, 16, 1, 1, &sse), c.counted);
            EXPECT_EQ(sse, want);
        }
        // Half 0, half 255: mean 128 from a sum of 32,640, the largest
        // activity (32,640); the same block in both is counted.
        alignas(16) uint8_t half[256];
        for (int i = 0; i < 256; ++i) half[i] = i < 128 ? 0 : 255;
        uint64_t sse = 1;
        EXPECT_EQ(f.fn(half, half, 16, 1, 1, &sse), 1u);
        EXPECT_EQ(sse, 0u);
        // Against a flat 128 block: 256 x 32,641 is not below 320 x 1.
        alignas(16) uint8_t grey[256];
        std::memset(grey, 128, sizeof grey);
        EXPECT_EQ(f.fn(half, grey, 16, 1, 1, &sse), 0u);
        EXPECT_EQ(sse, 128ull * 128 * 128 + 128ull * 127 * 127);
    }
}

// Every width from 1 to 17 macroblocks (tails of any length after groups of
// eight): identical textured planes count every macroblock; with the last
// macroblock of each row flattened in B, exactly that one drops out and the
// error is what it changed.
TEST(AnalysisKernels, EvaluationCountsEveryColumnOfAnyWidth) {
    using Fn = uint32_t (*)(const uint8_t*, const uint8_t*, int64_t, int32_t, int32_t, uint64_t*);
    for (const auto& f :
         Forms<Fn>(rvcCEncEvaluation_kernel_c, {{cf::sse2, {"sse2", eval_forms::rvcCEncEvaluation_kernel_sse2}}})) {
        SCOPED_TRACE(f.name);
        for (int32_t cols = 1; cols <= 17; ++cols) {
            SCOPED_TRACE(cols);
            const int32_t rows = 2;
            const int64_t stride = 16 * cols + 32;
            std::vector<uint8_t> a(size_t(stride * 16 * rows)), b;
            uint32_t x = 7u * uint32_t(cols);
            for (auto& v : a) v = uint8_t(64 + ((x = x * 1103515245u + 12345u) >> 25));
            b = a;
            uint64_t sse = 1;
            EXPECT_EQ(f.fn(a.data(), b.data(), stride, cols, rows, &sse), uint32_t(cols * rows));
            EXPECT_EQ(sse, 0u);
            uint64_t want = 0;
            for (int32_t y = 0; y < 16 * rows; ++y)
                for (int32_t i = 16 * (cols - 1); i < 16 * cols; ++i) {
                    const int d = int(a[size_t(y * stride + i)]) - 100;
                    b[size_t(y * stride + i)] = 100;
                    want += uint64_t(d * d);
                }
            EXPECT_EQ(f.fn(a.data(), b.data(), stride, cols, rows, &sse), uint32_t((cols - 1) * rows));
            EXPECT_EQ(sse, want);
        }
    }
}

TEST(AnalysisKernels, LineSearchesFindTheMatchWithinTheirOffsets) {
    const uint32_t word = ns_util::rvc_detect_cpu_flags();
    const ns_util::rvcPairKernel sad = ns_util::rvc_distortion_level_table(0).Sad[6];
    std::vector<uint16_t> table(2001, 0);
    const uint16_t* cost = table.data() + 1000;
    // A 300x300 noise plane; the source is the block at (150 + dx, 150 + dy).
    const int64_t stride = 300;
    std::vector<uint8_t> plane(size_t(stride * 300));
    uint32_t x = 12345;
    for (auto& v : plane) v = uint8_t((x = x * 1103515245u + 12345u) >> 24);
    const uint8_t* zero = plane.data() + 150 * stride + 150;
    std::vector<uint8_t> src(256);
    const auto take = [&](int dx, int dy) {
        for (int y = 0; y < 16; ++y) std::memcpy(&src[size_t(16 * y)], zero + (y + dy) * stride + dx, 16);
    };
    struct H {
        std::string name;
        rvcLineSearchFn fn;
    };
    std::vector<H> horizontal{{"plain", rvcCMotionEstimate_kernel0_c}},
        vertical{{"plain", rvcCMotionEstimate_kernel1_c}};
    if (word & cf::sse41) horizontal.push_back({"sse4.1", me_forms::rvcCMotionEstimate_kernel0_sse41});
    if ((word & cf::avx2) && (word & cf::sse41))
        vertical.push_back({"avx2", me_forms::rvcCMotionEstimate_kernel1_avx2});
    for (const H& h : horizontal) {
        SCOPED_TRACE(h.name);
        uint32_t best = 0;
        int32_t off = 99;
        // n = 8 covers 0..7 only; n = -8 covers -7..0.
        take(5, 0);
        h.fn(8, src.data(), 16, zero, stride, sad, cost, 0, 0, &best, &off, nullptr);
        EXPECT_EQ(off, 5);
        EXPECT_EQ(best, 0u);
        take(8, 0);
        h.fn(8, src.data(), 16, zero, stride, sad, cost, 0, 0, &best, &off, nullptr);
        EXPECT_NE(off, 8);
        take(-3, 0);
        h.fn(-8, src.data(), 16, zero, stride, sad, cost, 0, 0, &best, &off, nullptr);
        EXPECT_EQ(off, -3);
        take(-100, 0);
        h.fn(-128, src.data(), 16, zero, stride, sad, cost, 0, 0, &best, &off, nullptr);
        EXPECT_EQ(off, -100);
    }
    for (const H& v : vertical) {
        SCOPED_TRACE(v.name);
        take(0, 128);
        uint32_t best = 0x7FFFFFFF;
        int32_t off = 99;
        v.fn(128, src.data(), 16, zero, stride, sad, cost, 0, 0, &best, &off, nullptr);
        EXPECT_EQ(off, 128);
        EXPECT_EQ(best, 0u);
        // A flat plane: every offset ties, the one nearest 0 stays.
        std::vector<uint8_t> flat(size_t(stride * 300), 9);
        std::fill(src.begin(), src.end(), uint8_t(9));
        best = 0x7FFFFFFF;
        v.fn(-100, src.data(), 16, flat.data() + 150 * stride + 150, stride, sad, cost, 0, 0, &best, &off, nullptr);
        EXPECT_EQ(off, 0);
    }
    if (horizontal.size() < 2 || vertical.size() < 2) {
        VANTOR_SKIP_OR_FAIL() << "the processor lacks SSE4.1 or AVX2: only the plain line searches were checked";
    }
}

}  // namespace
