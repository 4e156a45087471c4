// Known answers of the encoder analysis's kernels, for every form the
// machine runs (the plain routine and the vector forms): the chroma block
// statistics at the change threshold, the variance of a half-black,
// half-white macroblock, the line ranges of a flat block, the clamped sums of
// saturated ranges, the evaluation of equal and opposite planes, and the
// line searches' offsets, lengths and tie rules.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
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
    using Fn = void (*)(const uint8_t*, const uint8_t*, int64_t, int32_t, rvcChromaBlockStat*);
    for (const auto& f : Forms<Fn>(rvcBgdChromaBlock, {{cf::sse2, {"sse2", bgd_forms::ChromaBlockSse2}}})) {
        SCOPED_TRACE(f.name);
        std::vector<uint8_t> cur(8 * 12, 100), ref(8 * 12, 100);
        rvcChromaBlockStat s{};
        f.fn(cur.data(), ref.data(), 12, 6, &s);  // identical blocks
        EXPECT_EQ(s.sad + s.abs_sum + s.peak + s.count, 0u);
        for (int d : {5, 6}) {
            for (int y = 0; y < 8; ++y)
                for (int x = 0; x < 8; ++x) cur[size_t(12 * y + x)] = uint8_t(100 + ((x + y) & 1 ? d : -d));
            f.fn(cur.data(), ref.data(), 12, 6, &s);
            EXPECT_EQ(s.count, d == 6 ? 64u : 0u) << d;
            EXPECT_EQ(s.sad, 64u * uint32_t(d));
            EXPECT_EQ(s.abs_sum, 0u);  // as many above as below
            EXPECT_EQ(s.peak, uint32_t(d));
        }
    }
}

TEST(AnalysisKernels, VarianceOfHalfBlackHalfWhiteMacroblocks) {
    using Fn = uint32_t (*)(const uint16_t*, const uint32_t*, uint16_t*, int32_t);
    for (const auto& f : Forms<Fn>(rvcCAdaptQuant::VarianceC, {{cf::sse2, {"sse2", aq_forms::VarianceSse2}}})) {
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
    for (const auto& f : Forms<Fn>(rvcCAdaptQuant::ClassifyC, {{cf::sse41, {"sse4.1", aq_forms::ClassifySse41}}})) {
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
    using Ranges = uint32_t (*)(const uint8_t*, int64_t, int32_t, uint32_t*, uint8_t*);
    using Sums = uint32_t (*)(const uint8_t*, int32_t);
    const auto r16 =
        Forms<Ranges>(rvcCEncTextQuantRecon::LineRanges16C,
                      {{cf::sse2, {"sse2", tqr_forms::rvcCEncTextQuantRecon_kernel6_sse2}},
                       {cf::sse2 | cf::sse41, {"sse4.1", tqr_forms::rvcCEncTextQuantRecon_kernel6_sse41}}});
    for (const auto& f : r16) {
        SCOPED_TRACE(f.name);
        std::vector<uint8_t> block(16 * 16, 200);
        uint8_t work[32];
        uint32_t constants = 0;
        EXPECT_EQ(f.fn(block.data(), 16, 0, &constants, work), 0xFFFFFFFFu);
        EXPECT_EQ(constants, (16u << 16) | 16u);
        // Row 3 spans 30: its bit goes with tolerance 24; every column then spans 30 or 0.
        block[16 * 3 + 7] = 230;
        EXPECT_EQ(f.fn(block.data(), 16, 24, &constants, work), 0xFF7FFFF7u);
        EXPECT_EQ(constants, (15u << 16) | 15u);
        EXPECT_EQ(work[3], 30);
        EXPECT_EQ(work[16 + 7], 30);
    }
    const auto s8 = Forms<Sums>(rvcCEncTextQuantRecon::ClippedRangeSums8C,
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
    for (const auto& f : Forms<Fn>(rvcCEncEvaluation_kernel_c, {{cf::sse2, {"sse2", eval_forms::EvaluationSse2}}})) {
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
    }
}

TEST(AnalysisKernels, LineSearchesFindTheMatchWithinTheirOffsets) {
    const uint32_t word = ns_util::rvc_detect_cpu_flags();
    const ns_util::rvcPairKernel sad = ns_util::rvc_distortion_level_table(0).sad[6];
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
    std::vector<H> horizontal{{"plain", line_search_plain::Horizontal}}, vertical{{"plain", line_search_plain::Vertical}};
    if (word & cf::sse41) horizontal.push_back({"sse4.1", me_forms::HorizontalSse41});
    if ((word & cf::avx2) && (word & cf::sse41)) vertical.push_back({"avx2", me_forms::VerticalAvx2});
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
}

}  // namespace
