// The whole-plane guided chroma routines on cases worked out by hand from
// their formulas: box sums that count the edge columns twice, the spread of a
// flat neighbourhood, the coefficients of flat and of linearly related
// neighbourhoods, their application, the 32-bit up-sampler's arithmetic
// shifts on negative values and the 2x2 replication. The vector forms give
// the plain routines' values (checkdsp, vpp_chroma_guided); here the values
// themselves are checked, through the plain routine and the form this
// processor runs.
#include "vpp/chroma_guided_plane_forms.h"

#include "common/platform/util/h/cpu_features.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

namespace gp = ns_vpp::kernels::chroma_guided_plane;

bool has_sse41() {
    const uint32_t f = kpl::cpu_features();
    return (f & kpl::cpu::sse2) && (f & kpl::cpu::sse41);
}

TEST(VppGuidedPlane, BoxSumsCountTheEdgeColumnsTwice) {
    // Rows 1 2 3 / 10 20 30 / 100 200 300 (words): column sums 111, 222, 333.
    const uint8_t b0[] = {1, 2, 3}, b1[] = {4, 5, 6}, b2[] = {7, 8, 9};
    const uint16_t w0[] = {1, 2, 3}, w1[] = {10, 20, 30}, w2[] = {100, 200, 300};
    struct form8 {
        const char* name;
        void (*fn)(const uint8_t*, const uint8_t*, const uint8_t*, uint16_t*, int32_t);
    };
    // Column sums 12, 15, 18: edges 2 x 12 + 15 and 15 + 2 x 18.
    for (const form8& f : {form8{"plain", gp::rvc_guided_boxsum8_c}, form8{"sse2", gp::rvc_guided_boxsum8_sse2}}) {
        uint16_t out[3];
        f.fn(b0, b1, b2, out, 3);
        EXPECT_EQ(out[0], 39) << f.name;
        EXPECT_EQ(out[1], 45) << f.name;
        EXPECT_EQ(out[2], 51) << f.name;
        f.fn(b0, b1, b2, out, 1);  // one column: three times itself
        EXPECT_EQ(out[0], 36) << f.name;
    }
    int32_t out[3];
    gp::rvc_guided_boxsum16_sse2(w0, w1, w2, out, 3);
    EXPECT_EQ(out[0], 2 * 111 + 222);
    EXPECT_EQ(out[1], 666);
    EXPECT_EQ(out[2], 222 + 2 * 333);
}

TEST(VppGuidedPlane, SpreadOfAFlatNeighbourhoodIsZero) {
    // Luma v everywhere: squares v^2, box sums 9 v; 81 v^2 - (9 v)^2 = 0.
    for (int v : {0, 1, 128, 255}) {
        const std::vector<uint16_t> sq(20, static_cast<uint16_t>(v * v)), sums(20, static_cast<uint16_t>(9 * v));
        std::vector<int32_t> a(20, -1), b(20, -1);
        gp::rvc_guided_spread_c(sq.data(), sq.data(), sq.data(), sums.data(), a.data(), 20);
        gp::rvc_guided_spread_sse2(sq.data(), sq.data(), sq.data(), sums.data(), b.data(), 20);
        EXPECT_EQ(a, std::vector<int32_t>(20, 0)) << v;
        EXPECT_EQ(b, a) << v;
    }
    // One 3 among zeros in the middle row: 9 x 9 - 3^2 = 72 where it is seen.
    const uint16_t zero[3] = {0, 0, 0}, mid[3] = {0, 9, 0}, sums[3] = {3, 3, 3};
    int32_t out[3];
    gp::rvc_guided_spread_sse2(zero, mid, zero, sums, out, 3);
    EXPECT_EQ(out[1], 72);
}

TEST(VppGuidedPlane, CoefficientsAndTheirApplication) {
    struct coeff_case {
        const char* what;
        int32_t vl, xlc;
        uint16_t sl, sc;
        int32_t slope, intercept;
    };
    // Flat: no spread, XLC = 9 l c: slope 0, intercept 512 c.
    // A covariance half the luma's spread: VL = 8100, A = 9 XLC - SL SC = 4050,
    // slope 512 x 4050 / 8205.3405 = 252.71 -> 253, intercept
    // (512 x 540 - 900 x 252.71) / 9 = 5448.65 -> 5449 (the unrounded slope).
    const coeff_case cases[] = {
        {"flat 100/40", 0, 9 * 100 * 40, 900, 360, 0, 512 * 40},
        {"flat 0/255", 0, 0, 0, 2295, 0, 512 * 255},
        {"half the spread", 8100, 54450, 900, 540, 253, 5449},
    };
    for (const coeff_case& c : cases) {
        int32_t s[4], b[4];
        const int32_t vl[4] = {c.vl, c.vl, c.vl, c.vl}, xlc[4] = {c.xlc, c.xlc, c.xlc, c.xlc};
        const uint16_t sl[4] = {c.sl, c.sl, c.sl, c.sl}, sc[4] = {c.sc, c.sc, c.sc, c.sc};
        gp::rvc_guided_coeffs_sse2(vl, xlc, sl, sc, s, b, 4);
        for (int i = 0; i < 4; ++i) {
            EXPECT_EQ(s[i], c.slope) << c.what;
            EXPECT_EQ(b[i], c.intercept) << c.what;
        }
        int32_t s1, b1;
        gp::rvc_guided_coeffs_c(vl, xlc, sl, sc, &s1, &b1, 1);
        EXPECT_EQ(s1, c.slope) << c.what;
        EXPECT_EQ(b1, c.intercept) << c.what;
    }
    // Applied: (slope Y + intercept + 256) >> 9, clamped.
    const uint8_t luma[8] = {0, 1, 100, 200, 255, 7, 8, 9};
    const int32_t slope[8] = {0, 512, 256, 256, 1024, -512, -5120, 512};
    const int32_t icpt[8] = {512 * 40, 0, 0, -257, 0, 0, 0, -512 * 300};  // 51199 >> 9 floors to 99
    const uint8_t want[8] = {40, 1, 50, 99, 255, 0, 0, 0};
    uint8_t got[8];
    gp::rvc_guided_apply_c(luma, 8, slope, icpt, 8, got, 8, 8, 1);
    EXPECT_EQ(std::vector<uint8_t>(got, got + 8), std::vector<uint8_t>(want, want + 8));
    if (has_sse41()) {
        gp::rvc_guided_apply_sse41(luma, 8, slope, icpt, 8, got, 8, 8, 1);
        EXPECT_EQ(std::vector<uint8_t>(got, got + 8), std::vector<uint8_t>(want, want + 8));
    }
}

TEST(VppGuidedPlane, FusedPredictionOfAFlatBlock) {
    // Flat chroma 77 over any luma: every output 77 whatever the luma.
    std::vector<int32_t> vl(6, 0), xlc(6, 9 * 30 * 77);
    std::vector<uint16_t> sl(6, 9 * 30), sc(6, 9 * 77);
    std::vector<uint8_t> luma(2 * 12), out(2 * 12, 0);
    for (size_t i = 0; i < luma.size(); ++i) luma[i] = static_cast<uint8_t>(i * 11);
    gp::rvc_guided_predict_c(vl.data(), xlc.data(), sl.data(), sc.data(), luma.data(), 12, out.data(), 12, 6);
    EXPECT_EQ(out, std::vector<uint8_t>(24, 77));
    if (has_sse41()) {
        std::fill(out.begin(), out.end(), 0);
        gp::rvc_guided_predict_sse41(vl.data(), xlc.data(), sl.data(), sc.data(), luma.data(), 12, out.data(), 12, 6);
        EXPECT_EQ(out, std::vector<uint8_t>(24, 77));
    }
}

TEST(VppGuidedPlane, UpSamplingOf32BitPlanes) {
    // Rows -16 16 / 16 -16: row 0 and row 3 repeat the source rows; the inner
    // outputs floor toward minus infinity: (9 x -16 + 3 x 16 + 3 x 16 - 16 + 8) >> 4 = -56 >> 4 = -4.
    const int32_t src[4] = {-16, 16, 16, -16};
    const std::vector<int32_t> want = {-16, -16, 16,  16,  //
                                       -8,  -4,  4,   8,   // (3 x -16 + 16 + 2) >> 2 = -8
                                       8,   4,   -4,  -8,  //
                                       16,  16,  -16, -16};
    for (auto fn : {gp::rvc_upsample2x_bilinear32_c, gp::rvc_upsample2x_bilinear32_sse2}) {
        std::vector<int32_t> out(16, 99);
        fn(out.data(), 4, src, 2, 2, 2);
        EXPECT_EQ(out, want);
    }
    // One source row: two copies of the doubled row.
    std::vector<int32_t> one(4, 99);
    gp::rvc_upsample2x_bilinear32_sse2(one.data(), 2, src, 2, 1, 1);
    EXPECT_EQ(one, std::vector<int32_t>({-16, -16, -16, -16}));
    // Replication: each value to its 2x2 block.
    std::vector<int32_t> rep(16, 99);
    gp::rvc_replicate2x_32_sse2(rep.data(), 4, src, 2, 2, 2);
    EXPECT_EQ(rep, std::vector<int32_t>({-16, -16, 16, 16, -16, -16, 16, 16, 16, 16, -16, -16, 16, 16, -16, -16}));
}

TEST(VppGuidedPlane, SquaresAndProducts) {
    const uint8_t a[5] = {0, 1, 16, 255, 200}, b[5] = {255, 255, 16, 255, 3};
    uint16_t sq[5], pr[5];
    gp::rvc_guided_square_sse2(a, 5, sq, 5, 5, 1);
    gp::rvc_guided_product_sse2(a, 5, b, 5, pr, 5, 5, 1);
    EXPECT_EQ(std::vector<uint16_t>(sq, sq + 5), std::vector<uint16_t>({0, 1, 256, 65025, 40000}));
    EXPECT_EQ(std::vector<uint16_t>(pr, pr + 5), std::vector<uint16_t>({0, 255, 256, 65025, 600}));
}

}  // namespace
