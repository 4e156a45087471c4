// The fixed-ratio down-samplers of the bilinear scaler: the 2:1 and 4:1 box
// shrinks exactly as libyuv's box filter (8:1 rounds where libyuv truncates),
// the weighted ones by their known answers.
#include "vpp/bilinear_forms.h"
#include "vpp/bilinear_kernels.h"

#include <gtest/gtest.h>
#include "common/platform/util/h/cpu_features.h"
#include <libyuv.h>

#include <random>
#include <vector>

using namespace ns_vpp::kernels;

namespace {

const bilinear::table& ref() { return *bilinear::forms()[0].fn; }

}  // namespace

TEST(VppBilinearKernels, BoxShrinksMatchLibyuvExactly) {
    std::mt19937 rng(4);
    struct ratio {
        int n;
        bilinear::fixed_fn fn;
    };
    for (const ratio r : {ratio{2, ref().down2to1}, ratio{2, bilinear::rvc_downsample2x_box_c},
                          ratio{4, ref().down4to1}, ratio{8, ref().down8to1}}) {
        for (auto [dw, dh] : {std::pair{960, 540}, std::pair{17, 5}, std::pair{1, 1}}) {
            const int sw = dw * r.n, sh = dh * r.n;
            std::vector<uint8_t> src(static_cast<size_t>(sw) * sh), ours(dw * dh), theirs(dw * dh);
            for (auto& b : src) b = static_cast<uint8_t>(rng());
            r.fn(src.data(), sw, ours.data(), dw, dw, dh);
            libyuv::ScalePlane(src.data(), sw, sw, sh, theirs.data(), dw, dw, dh, libyuv::kFilterBox);
            if (r.n < 8) {
                EXPECT_EQ(ours, theirs) << r.n << ":1 to " << dw << "x" << dh;
            } else {
                // libyuv's general box truncates the mean of 64; ours rounds it.
                for (size_t i = 0; i < ours.size(); ++i)
                    ASSERT_TRUE(ours[i] == theirs[i] || ours[i] == theirs[i] + 1) << i;
            }
        }
    }
}

TEST(VppBilinearKernels, KnownAnswers) {
    // 2:1 box: exact rounded mean.
    struct box {
        uint8_t s[4], want;
    };
    for (const box& b : {box{{1, 0, 0, 0}, 0}, box{{1, 1, 0, 0}, 1}, box{{255, 255, 255, 254}, 255}}) {
        uint8_t out = 0;
        ref().down2to1(b.s, 2, &out, 1, 1, 1);
        EXPECT_EQ(out, b.want);
    }
    // 3:1 weights (3 4 3 / 4 4 4 / 3 4 3), sum 32: the centre alone at 255 gives (4 * 255 + 16) >> 5 = 32.
    uint8_t c3[9] = {0, 0, 0, 0, 255, 0, 0, 0, 0}, out = 0;
    ref().down3to1(c3, 3, &out, 1, 1, 1);
    EXPECT_EQ(out, 32);
    // 5:1 weights: the centre weighs 4, a corner 1.
    std::vector<uint8_t> c5(25, 0);
    c5[12] = 255;
    ref().down5to1(c5.data(), 5, &out, 1, 1, 1);
    EXPECT_EQ(out, 32);
    c5[12] = 0;
    c5[0] = 255;
    ref().down5to1(c5.data(), 5, &out, 1, 1, 1);
    EXPECT_EQ(out, 8);
    // 3:2: the corner output weighs its own pixel 9/16.
    uint8_t c32[9] = {160, 0, 0, 0, 0, 0, 0, 0, 0}, o32[4];
    ref().down3to2(c32, 3, o32, 2, 1, 1);
    EXPECT_EQ(o32[0], 90);  // (9 * 160 + 8) >> 4
    EXPECT_EQ(o32[1], 0);
    EXPECT_EQ(o32[3], 0);
    // 4:3: a single bright source pixel at (0, 0) reaches only output (0, 0) with 144/256.
    uint8_t c43[16] = {200}, o43[9];
    ref().down4to3(c43, 4, o43, 3, 1, 1);
    EXPECT_EQ(o43[0], (144 * 200 + 128) >> 8);
    for (int i = 1; i < 9; ++i) EXPECT_EQ(o43[i], 0) << i;
    // Flat pictures stay flat in every ratio.
    struct flat {
        int block, out;
        bilinear::fixed_fn fn;
    };
    for (const flat f : {flat{3, 1, ref().down3to1}, flat{4, 1, ref().down4to1}, flat{2, 1, ref().down2to1},
                         flat{4, 3, ref().down4to3}, flat{3, 2, ref().down3to2}, flat{8, 1, ref().down8to1},
                         flat{5, 1, ref().down5to1}}) {
        std::vector<uint8_t> src(f.block * 2 * f.block * 2, 77), dst(f.out * 2 * f.out * 2, 0);
        f.fn(src.data(), f.block * 2, dst.data(), f.out * 2, 2, 2);
        for (uint8_t v : dst) EXPECT_EQ(v, 77) << "block " << f.block;
    }
}

TEST(VppBilinearKernels, GeneralKernelsKnownAnswers) {
    // With both fractions 0 every general kernel returns the top-left sample.
    for (int v = 0; v < 256; ++v) {
        const uint8_t s = static_cast<uint8_t>(v);
        uint8_t plane[4] = {s, 0, 0, 0}, out = 0;
        ref().scalePlaneLuma(plane, 2, &out, 1, 1, 1, 0, 0, 0x10000, 0x8000, 0);
        EXPECT_EQ(out, s);
        ref().scalePlaneChroma(plane, 2, &out, 1, 1, 1, 0, 0, 0x8000, 0x8000, 0);
        EXPECT_EQ(out, s);
        uint8_t px[16] = {s, s, s, s}, out4[4] = {1, 1, 1, 1};
        ref().scalePacked32(px, 8, out4, 4, 1, 1, 0, 0, 0x8000, 0x8000, 0);
        EXPECT_EQ(std::vector<uint8_t>(out4, out4 + 4), std::vector<uint8_t>(4, s));
    }
    // Four 255 samples give 255 at every fraction.
    uint8_t white[4] = {255, 255, 255, 255}, out = 0;
    for (uint32_t f : {0u, 1u, 0x3fffu, 0x4000u, 0x7fffu}) {
        ref().scalePlaneLuma(white, 2, &out, 1, 1, 1, 2 * f, f, 0x10000, 0x8000, 0);
        EXPECT_EQ(out, 255) << f;
        ref().scalePlaneChroma(white, 2, &out, 1, 1, 1, f, f, 0x8000, 0x8000, 0);
        EXPECT_EQ(out, 255) << f;
    }
    // 0 and 255 halfway apart give 127, across columns and across rows.
    uint8_t across[4] = {0, 255, 0, 255}, down[4] = {0, 0, 255, 255};
    ref().scalePlaneLuma(across, 2, &out, 1, 1, 1, 0x8000, 0, 0x10000, 0x8000, 0);
    EXPECT_EQ(out, 127);
    ref().scalePlaneChroma(across, 2, &out, 1, 1, 1, 0x4000, 0, 0x8000, 0x8000, 0);
    EXPECT_EQ(out, 127);
    ref().scalePlaneLuma(down, 2, &out, 1, 1, 1, 0, 0x4000, 0x10000, 0x8000, 0);
    EXPECT_EQ(out, 127);
    uint8_t px2[16] = {0, 0, 0, 0, 255, 255, 255, 255, 0, 0, 0, 0, 255, 255, 255, 255}, out4[4];
    ref().scalePacked32(px2, 8, out4, 4, 1, 1, 0x4000, 0, 0x8000, 0x8000, 0);
    EXPECT_EQ(std::vector<uint8_t>(out4, out4 + 4), std::vector<uint8_t>(4, 127));
    // A last-pixel count of 1 copies the last pixel from the top row at its position.
    uint8_t row[8] = {10, 20, 30, 40, 50, 60, 70, 80}, two[2] = {0, 0};
    ref().scalePlaneLuma(row, 4, two, 2, 2, 1, 0, 0, 0x20000, 0x8000, 1);
    EXPECT_EQ(two[0], 10);
    EXPECT_EQ(two[1], 30);
    // NV12 pairs into {0, luma, U, V}; the luma runs on across rows.
    uint8_t uv[8] = {100, 200, 100, 200, 100, 200, 100, 200}, luma[4] = {1, 2, 3, 4}, packed[16];
    ref().scaleNv12ToPacked(uv, 4, packed, 8, 2, 2, 0, 0, 0, 0, luma);
    for (int k = 0; k < 4; ++k) {
        EXPECT_EQ(packed[4 * k], 0);
        EXPECT_EQ(packed[4 * k + 1], k + 1);
        EXPECT_EQ(packed[4 * k + 2], 100);
        EXPECT_EQ(packed[4 * k + 3], 200);
    }
}

#if defined(__x86_64__)
// The SSE2 edge forms (no table holds them) give the plain general kernels'
// bytes with a last-pixel count of 1: every pixel but the last interpolated,
// the last copied from the top row at its position.
TEST(VppBilinearKernels, EdgeFormsEqualThePlainKernelsWithOneLastPixel) {
    ASSERT_TRUE(kpl::cpu_features() & kpl::cpu::sse2);
    std::mt19937 rng(11);
    std::vector<uint8_t> src(64 * 40);
    for (auto& v : src) v = static_cast<uint8_t>(rng());
    for (int width : {2, 3, 8, 9, 17, 31}) {
        for (int luma : {1, 0}) {
            const uint32_t step_x = luma ? 0x16000 : 0xB000, step_y = 0x9000;
            const uint32_t fx0 = luma ? 0x1234 : 0x0999, fy0 = 0x2345;
            std::vector<uint8_t> want(static_cast<size_t>(width) * 8, 7), got(want);
            (luma ? ref().scalePlaneLuma : ref().scalePlaneChroma)(src.data(), 64, want.data(), width, width, 8, fx0,
                                                                   fy0, step_x, step_y, 1);
            (luma ? bilinear_forms::rvcCBilinear_kernel0_edge_sse2 : bilinear_forms::rvcCBilinear_kernel1_edge_sse2)(
                src.data(), 64, got.data(), width, width, 8, fx0, fy0, step_x, step_y);
            EXPECT_EQ(got, want) << "width " << width << (luma ? " luma" : " chroma");
        }
    }
}
#endif

// The positions of the table by role, and the plain 2:1 routine in its place.
TEST(VppBilinearKernels, RolesNameThePositions) {
    const bilinear::table& t = ref();
    const auto* slots = reinterpret_cast<const void* const*>(&t);
    EXPECT_EQ(slots[bilinear::down2to1], reinterpret_cast<const void*>(&bilinear::rvc_downsample2x_box_c));
    EXPECT_EQ(slots[bilinear::down4to1], reinterpret_cast<const void*>(t.down4to1));
    EXPECT_EQ(slots[bilinear::scaleNv12ToPacked], reinterpret_cast<const void*>(t.scaleNv12ToPacked));
    EXPECT_EQ(sizeof(bilinear::table), (bilinear::scaleNv12ToPacked + 1) * sizeof(void*));
}
