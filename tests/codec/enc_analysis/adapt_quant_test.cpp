// Adaptive quantisation: the thresholds and levels against a Python oracle on
// random statistics, the grey picture, skipped pictures, the ceilings by mode
// and the mode-1 level range.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "codec/enc_analysis/adapt_quant.h"
#include "codec/enc_analysis/adapt_quant_forms.h"
#include "codec/util/cpu_flags.h"
#include "tests/support/python.h"

namespace {

using namespace ns_avc;

// These tests feed synthetic macroblock statistics to the adaptive quantiser and check the levels,
// average and QP ceiling that come back. Stats owns the arrays and fills them one macroblock at a
// time, and a test then calls Alloc, Process and the getters in that order. Expected levels come
// from hand-worked values or from a Python script given the same numbers. The factory test instead
// builds objects from made-up CPU words, checks which routines they hold and compares their
// variances with the plain ones.
struct Stats {
    std::vector<uint16_t> sum, sad;
    std::vector<uint32_t> sq, ssd;
    rvcPicStatsData data;
    // The data member holds bare pointers into the four vectors, so they must not be resized
    // afterwards, and a copy of a Stats would still point at the arrays of the first one. There
    // are four SAD entries per macroblock, one for each 8x8 block, and one entry of everything
    // else.
    explicit Stats(int mbs) : sum(size_t(mbs)), sad(size_t(4 * mbs)), sq(size_t(mbs)), ssd(size_t(mbs)) {
        data.sum = sum.data();
        data.sum_sq = sq.data();
        data.sad8x8 = sad.data();
        data.ssd = ssd.data();
    }
    // A macroblock of 256 samples with mean m and standard deviation d
    // (half at m - d, half at m + d), and a residual of e in every sample.
    void Mb(int i, int m, int d, int e) {
        // Keep m + d at 255 or less and m - d at 0 or more, as for real samples; the sum then fits
        // 16 bits. The variance comes out as d squared: for m = 100 and d = 20 the sum is 25600
        // and the squares total 2662400, and 10400 - 100 * 100 = 400.
        sum[size_t(i)] = uint16_t(256 * m);
        sq[size_t(i)] = uint32_t(128 * (m - d) * (m - d) + 128 * (m + d) * (m + d));
        for (int k = 0; k < 4; ++k) sad[size_t(4 * i + k)] = uint16_t(64 * e);
        // An even residual alone would have variance 0, so 256 * d is added to give it a variance
        // of d. For e = 3 and d = 20 the SSD is 7424, and (7424 >> 8) - 3 * 3 = 20. With e = 0
        // both the SSD and the variance stay 0.
        ssd[size_t(i)] = uint32_t(256 * e * e + (e ? 256 * d : 0));
    }
};

TEST(AdaptQuant, GreyPictures) {
    const int W = 8, H = 4;
    Stats st(W * H);
    for (int i = 0; i < W * H; ++i) st.Mb(i, 128, 0, 0);
    ns_util::rvcResult r = -1;
    rvcCAdaptQuant aq(1, &r);
    // A width of 137 samples still holds 8 whole macroblocks, so the 32 entries of the statistics
    // cover the picture.
    ASSERT_EQ(aq.Alloc(1, 16 * W + 9, 16 * H), 0);  // partial column dropped
    EXPECT_EQ(aq.qp_ceiling(), 36);
    ASSERT_EQ(aq.Process(1, 1, &st.data, 0, 30), 0);  // spatial only
    // All variances are 0, so each threshold is 0 + 1 = 1 and none is reached. One measure alone
    // then gives 0 - 3 = -3, and both together give -6.
    for (int i = 0; i < W * H; ++i) ASSERT_EQ(aq.levels()[i], -3);
    EXPECT_EQ(aq.average_level(), -3);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(aq.spatial_thresholds()[i], 1);
    ASSERT_EQ(aq.Process(1, 0, &st.data, 0, 30), 0);  // both measures
    EXPECT_EQ(aq.average_level(), -6);
    // Type 4 or a QP of 23 or less: all levels 0, spare entries included.
    ASSERT_EQ(aq.Process(1, 0, &st.data, 4, 30), 0);
    for (int i = 0; i < aq.buffer_length(); ++i) ASSERT_EQ(aq.levels()[i], 0);
    // This puts -6 back into the levels, so that the zeros expected after the QP 23 call must have
    // been written by that call.
    ASSERT_EQ(aq.Process(1, 0, &st.data, 0, 30), 0);
    ASSERT_EQ(aq.Process(1, 0, &st.data, 0, 23), 0);
    EXPECT_EQ(aq.average_level(), 0);
    for (int i = 0; i < aq.buffer_length(); ++i) ASSERT_EQ(aq.levels()[i], 0);
    // Mode 2 on the next picture: re-allocated, ceiling 37.
    ASSERT_EQ(aq.Process(2, 0, &st.data, 0, 30), 0);
    EXPECT_EQ(aq.qp_ceiling(), 37);
    EXPECT_EQ(aq.average_level(), -6);
    // Off: no buffers, average 0, ceiling 51.
    rvcCAdaptQuant off(2, &r);
    ASSERT_EQ(off.Alloc(0, 64, 64), 0);
    EXPECT_EQ(off.levels(), nullptr);
    EXPECT_EQ(off.Process(0, 0, &st.data, 0, 30), 0);
    EXPECT_EQ(off.average_level(), 0);
    EXPECT_EQ(off.qp_ceiling(), 51);
    uint16_t t[8];
    // The code has its top bit set, so the result is cast to unsigned before it is compared with
    // the literal.
    EXPECT_EQ(static_cast<uint32_t>(rvcCAdaptQuant::CalcThresholds(5, 0, rvcCAdaptQuant::kRatios[1], t)),
              0xFEE7FFF5u);
}

TEST(AdaptQuant, LevelsEqualTheOracle) {
    std::mt19937 rng(14);
    // 77 macroblocks is an odd count and no multiple of eight, so the vector routines also have to
    // deal with a remainder.
    const int W = 11, H = 7, N = W * H;
    for (int mode : {1, 2}) {
        Stats st(N);
        // C++ does not fix the order in which the three random arguments are evaluated, so the
        // picture may differ between compilers. That does no harm, because the oracle is sent the
        // very same statistics.
        for (int i = 0; i < N; ++i) st.Mb(i, 40 + int(rng() % 170), int(rng() % 40), int(rng() % 12));
        std::string req = std::to_string(mode);
        // Four numbers follow the mode for each macroblock: sum, squares, total SAD and SSD. Mb
        // gives the four 8x8 SADs one value, so the first times 4 is the total.
        for (int i = 0; i < N; ++i)
            req += " " + std::to_string(st.sum[size_t(i)]) + " " + std::to_string(st.sq[size_t(i)]) + " " +
                   std::to_string(st.sad[size_t(4 * i)] * 4) + " " + std::to_string(st.ssd[size_t(i)]);
        // Each threshold is the mean variance times a ratio, truncated, plus 1: a mean of 500 in
        // mode 1 gives int(39.904) + 1 = 40 for the first. A level is the number of thresholds
        // reached out of twelve, less 6. Variances wrap at 16 bits and totals at 32. The -1.0
        // ratios only mark unused thresholds, which are set to 0xFFFF explicitly, since a total of
        // 0 would otherwise make them 1.
        const char* script = R"(
import sys
w = sys.stdin.read().split()
mode = int(w[0]); v = list(map(int, w[1:]))
R = {1: ([0.079808, 0.322666, 0.707996, 1.413208, 3.119288, 13.163978], [0.023943, 0.0968, 0.212399, -1.0, -1.0, -1.0]),
     2: ([0.069832, 0.282333, 0.619497, 1.236557, 2.729377, 11.518481], [0.023943, 0.0968, 0.212399, 0.423962, 0.935786, 3.949194])}
n = len(v) // 4
sp = [((v[4*i+1] >> 8) - (v[4*i] >> 8) ** 2) % 65536 for i in range(n)]
rs = [((v[4*i+3] >> 8) - (v[4*i+2] >> 8) ** 2) % 65536 for i in range(n)]
def th(total, ratios):
    out = []
    for k in ratios:
        t = int(total * k / n) + 1
        out.append(min(t & 0xFFFFFFFF, 0xFFFF))
    return out
ts, tr = th(sum(sp) % 2**32, R[mode][0]), th(sum(rs) % 2**32, R[mode][1])
if mode == 1: tr[3] = tr[4] = tr[5] = 0xFFFF
lv = [sum(sp[i] >= t for t in ts) + sum(rs[i] >= t for t in tr) - 6 for i in range(n)]
print(' '.join(map(str, lv)), int(sum(lv) / n))
)";
        test_support::run_options o;
        o.input = req;
        auto out = test_support::run_python(script, {}, o);
        ASSERT_EQ(out.status, 0) << out.err;
        std::istringstream in(out.out);
        std::vector<int> want(static_cast<size_t>(N));
        for (int& v : want) in >> v;
        int avg = 0;
        in >> avg;
        // The plain object, and the vector object with the SSE2 and (where the
        // processor has it) SSE4.1 slots.
        const uint32_t vectorWord = ns_util::cpuflag::present | ns_util::cpuflag::sse2 |
                                    (ns_util::rvc_detect_cpu_flags() & ns_util::cpuflag::sse41);
        // The word 0 lacks the present flag and so gives the plain object. Both objects must match
        // the same oracle levels.
        for (uint32_t word : {0u, vectorWord}) {
            ns_util::rvcResult r = 0;
            std::unique_ptr<rvcCAdaptQuant> aq(rvcCreateAdaptQuant(1, word, &r));
            ASSERT_NE(aq, nullptr);
            ASSERT_EQ(aq->Alloc(uint32_t(mode), 16 * W, 16 * H), 0);
            ASSERT_EQ(aq->Process(uint32_t(mode), 0, &st.data, 0, 30), 0);
            for (int i = 0; i < N; ++i) {
                ASSERT_EQ(aq->levels()[i], want[size_t(i)]) << "mode " << mode << " mb " << i << " word " << word;
                // In mode 1 only three residual thresholds can be reached here, so the highest
                // level is 6 + 3 - 6 = 3.
                if (mode == 1) {
                    ASSERT_LE(aq->levels()[i], 3);
                }
            }
            // The average is truncated toward zero, as int() does in the script: a level sum of
            // -100 over 77 macroblocks gives -1, not -2.
            EXPECT_EQ(aq->average_level(), avg);
        }
    }
}

TEST(AdaptQuant, FactoryChoosesTheVectorObject) {
    const uint32_t present = ns_util::cpuflag::present, sse2 = ns_util::cpuflag::sse2, sse41 = ns_util::cpuflag::sse41;
    using K = rvcCAdaptQuant;
    // Each row gives a CPU word, whether the vector object is expected, and its four slots. The
    // slots are chosen in pairs: SSE4.1 decides the two classify routines and SSE2 the two
    // variance routines, and a pair without its flag falls back to the plain code.
    const struct {
        uint32_t word;
        bool vector;
        K::ClassifyFn classify;
        K::ClassifyTwoFn classifyTwo;
        K::VarianceFn variance, diffVariance;
    } cases[] = {
        {sse2 | sse41, false, nullptr, nullptr, nullptr, nullptr},  // no family field: the plain object
        {0x3000000u | sse2, false, nullptr, nullptr, nullptr, nullptr},
        {present, true, K::ClassifyC, K::ClassifyTwoC, K::VarianceC, K::DiffVarianceC},
        {present | sse2, true, K::ClassifyC, K::ClassifyTwoC, aq_forms::rvcCAdaptQuantASM_kernel2_sse2,
         aq_forms::rvcCAdaptQuantASM_kernel3_sse2},
        {0x2000000u | sse41, true, aq_forms::rvcCAdaptQuantASM_kernel0_sse41, aq_forms::rvcCAdaptQuantASM_kernel1_sse41,
         K::VarianceC, K::DiffVarianceC},
        {present | sse2 | sse41, true, aq_forms::rvcCAdaptQuantASM_kernel0_sse41,
         aq_forms::rvcCAdaptQuantASM_kernel1_sse41, aq_forms::rvcCAdaptQuantASM_kernel2_sse2,
         aq_forms::rvcCAdaptQuantASM_kernel3_sse2},
    };
    std::mt19937 rng(5);
    const int n = 37;
    // The room for eight more macroblocks keeps a small overrun inside the buffers, where the
    // marker check below can see it.
    std::vector<uint16_t> sums(size_t(n) + 8), sads(4 * size_t(n) + 32);
    std::vector<uint32_t> squares(size_t(n) + 8), ssd(size_t(n) + 8);
    for (int i = 0; i < n; ++i) {
        std::vector<int> px(256);
        for (int& p : px) p = int(rng() % 256);
        // The largest sum is 256 * 255 = 65280, which still fits the 16-bit entry it is stored in.
        uint32_t s = 0, q = 0;
        for (int p : px) {
            s += uint32_t(p);
            q += uint32_t(p * p);
        }
        sums[size_t(i)] = uint16_t(s);
        squares[size_t(i)] = q;
        uint32_t total = 0;
        for (int k = 0; k < 4; ++k) {
            sads[size_t(4 * i + k)] = uint16_t(rng() % 4000);
            total += sads[size_t(4 * i + k)];
        }
        // The SSD is not tied to the SAD as in a real residual, so the difference can go below
        // zero and wrap. A total of 8000 with factor 1 gives 31 - 31 * 31 = -930, stored as 64606.
        ssd[size_t(i)] = total * (1 + rng() % 8);
    }
    std::vector<uint16_t> want(size_t(n) + 8), got(size_t(n) + 8);
    const uint32_t wantVar = K::VarianceC(sums.data(), squares.data(), want.data(), n);
    std::vector<uint16_t> wantDiff(size_t(n) + 8), gotDiff(size_t(n) + 8);
    const uint32_t wantDiffTotal = K::DiffVarianceC(sads.data(), ssd.data(), wantDiff.data(), n);
    for (const auto& c : cases) {
        ns_util::rvcResult r = -1;
        std::unique_ptr<rvcCAdaptQuant> aq(rvcCreateAdaptQuant(3, c.word, &r));
        ASSERT_NE(aq, nullptr);
        EXPECT_EQ(r, 0);
        auto* v = dynamic_cast<rvcCAdaptQuantASM*>(aq.get());
        ASSERT_EQ(v != nullptr, c.vector) << std::hex << c.word;
        if (v == nullptr) continue;
        // The classify slots are only compared as pointers and not called in this test, so rows
        // with SSE4.1 do not need a processor that has it.
        EXPECT_EQ(v->classify_slot(), c.classify);
        EXPECT_EQ(v->classify_two_slot(), c.classifyTwo);
        EXPECT_EQ(v->variance_slot(), c.variance);
        EXPECT_EQ(v->diff_variance_slot(), c.diffVariance);
        EXPECT_EQ(v->Variance(sums.data(), squares.data(), got.data(), n), wantVar);
        EXPECT_TRUE(std::equal(want.begin(), want.begin() + n, got.begin()));
        EXPECT_EQ(v->DiffVariance(sads.data(), ssd.data(), gotDiff.data(), n), wantDiffTotal);
        EXPECT_TRUE(std::equal(wantDiff.begin(), wantDiff.begin() + n, gotDiff.begin()));
        // Short and odd counts: the last macroblock of an odd count is measured
        // too, and nothing past the count is written.
        for (int count : {0, 1, 2, 3, 9}) {
            // Both buffers start with the same marker and are compared over all 45 entries, so a
            // stray write past the count by one routine shows up as a difference. With a count of
            // 0 the whole marker has to survive.
            std::vector<uint16_t> a(size_t(n) + 8, 0xBEEF), b(size_t(n) + 8, 0xBEEF);
            const uint32_t ta = K::VarianceC(sums.data(), squares.data(), a.data(), count);
            EXPECT_EQ(v->Variance(sums.data(), squares.data(), b.data(), count), ta) << count;
            EXPECT_EQ(a, b) << count;
            std::fill(a.begin(), a.end(), uint16_t{0xBEEF});
            std::fill(b.begin(), b.end(), uint16_t{0xBEEF});
            const uint32_t td = K::DiffVarianceC(sads.data(), ssd.data(), a.data(), count);
            EXPECT_EQ(v->DiffVariance(sads.data(), ssd.data(), b.data(), count), td) << count;
            EXPECT_EQ(a, b) << count;
        }
    }
}

}  // namespace
