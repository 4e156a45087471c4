// The software pixel converters against hand-worked layouts.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "orrery/orrery/source/windows/pixel_converters.h"

using namespace Orrery;

namespace {

TEST(PixelConverters, Expands24BitRowsAndTurnsBottomUpImagesUpright) {
    // Width 5: 15 bytes read per row (plus 1 padding byte that must not be read),
    // 20 written.
    const uint32_t w = 5, h = 2;
    std::vector<uint8_t> src(16 * h, 0xEE);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t i = 0; i < 15; ++i) src[16 * y + i] = static_cast<uint8_t>(y * 100 + i);
    std::vector<uint8_t> dst(24 * h, 0x11);
    ExpandRows24To32(src.data(), 16, dst.data(), 24, w, h);
    for (uint32_t y = 0; y < h; ++y) {
        for (uint32_t x = 0; x < w; ++x) {
            EXPECT_EQ(dst[24 * y + 4 * x], y * 100 + 3 * x);
            EXPECT_EQ(dst[24 * y + 4 * x + 2], y * 100 + 3 * x + 2);
            EXPECT_EQ(dst[24 * y + 4 * x + 3], 255);
        }
        EXPECT_EQ(dst[24 * y + 20], 0x11);  // nothing beyond 20 bytes
    }
    // Read from the last row with a negative stride: the rows come out swapped.
    ExpandRows24To32(src.data() + 16, -16, dst.data(), 24, w, h);
    EXPECT_EQ(dst[0], 100);
    EXPECT_EQ(dst[24], 0);
}

TEST(PixelConverters, PacksSixteenBitPixels) {
    struct pack_case {
        uint8_t b, g, r;
        uint16_t v555, v565;
    };
    const pack_case cases[] = {{255, 255, 255, 0xFFFF, 0xFFFF}, {0, 0, 0, 0x8000, 0x0000}, {8, 4, 8, 0x8401, 0x0821}};
    for (const auto& c : cases) {
        const uint8_t px32[4] = {c.b, c.g, c.r, 0};
        const uint8_t px24[3] = {c.b, c.g, c.r};
        uint8_t out[2];
        PackRows32To555(px32, 4, out, 2, 1, 1);
        EXPECT_EQ(out[0] | (out[1] << 8), c.v555);
        PackRows24To555(px24, 3, out, 2, 1, 1);
        EXPECT_EQ(out[0] | (out[1] << 8), c.v555);
        PackRows32To565(px32, 4, out, 2, 1, 1);
        EXPECT_EQ(out[0] | (out[1] << 8), c.v565);
        PackRows24To565(px24, 3, out, 2, 1, 1);
        EXPECT_EQ(out[0] | (out[1] << 8), c.v565);
    }
}

TEST(PixelConverters, SwapsPackedYuvWordsAndLeavesAnOddPixel) {
    const uint8_t src[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    uint8_t dst[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    SwapPackedYuv422(src, 8, dst, 8, 3, 1);
    const uint8_t want[8] = {2, 1, 4, 3, 0, 0, 0, 0};
    EXPECT_EQ(std::memcmp(dst, want, 8), 0);
}

TEST(PixelConverters, MonoMaskIsMostSignificantBitFirst) {
    const uint8_t src[2] = {0xA0, 0x80};
    uint32_t dst[9] = {};
    ExpandMonoRowsToMask32(src, 2, reinterpret_cast<uint8_t*>(dst), 36, 9, 1);
    const uint32_t want[9] = {~0u, 0, ~0u, 0, 0, 0, 0, 0, ~0u};
    EXPECT_EQ(std::memcmp(dst, want, sizeof want), 0);
}

TEST(PixelConverters, PlanarCopiesAndRelayouts) {
    // Height 1: luma only.
    uint8_t y[4] = {1, 2, 3, 4}, u[2] = {9, 9}, v[2] = {8, 8};
    uint8_t dy[4] = {}, du[2] = {7, 7}, dv[2] = {7, 7};
    CopyI420Frame(y, u, v, 4, 2, 2, dy, du, dv, 4, 2, 2, 4, 1);
    EXPECT_EQ(dy[3], 4);
    EXPECT_EQ(du[0], 7);
    // I444 to I420 of 4 x 2 takes samples 0 and 2 of row 0.
    const uint8_t y4[8] = {}, u4[8] = {10, 11, 12, 13, 20, 21, 22, 23}, v4[8] = {30, 31, 32, 33, 40, 41, 42, 43};
    uint8_t oy[8], ou[2], ov[2];
    I444ToI420(y4, u4, v4, 4, 4, 4, oy, ou, ov, 4, 2, 2, 4, 2);
    EXPECT_EQ(ou[0], 10);
    EXPECT_EQ(ou[1], 12);
    EXPECT_EQ(ov[1], 32);
    // I420 to NV12 interleaves U first.
    const uint8_t cu[2] = {1, 2}, cv[2] = {5, 6};
    uint8_t ny[8], nuv[4];
    I420ToNV12(y4, cu, cv, 4, 2, ny, nuv, 4, 4, 2);
    const uint8_t want[4] = {1, 5, 2, 6};
    EXPECT_EQ(std::memcmp(nuv, want, 4), 0);
}

TEST(PixelConverters, Nv12PaddingRepeatsTheLastSampleAndPair) {
    // Width 6, padRight 2: luma rows of 8 ending in two copies of the sixth
    // byte; chroma rows of 8 ending in one more copy of the last pair.
    const uint8_t y[12] = {1, 2, 3, 4, 5, 6, 11, 12, 13, 14, 15, 16};
    const uint8_t uv[6] = {50, 60, 51, 61, 52, 62};
    uint8_t dy[3 * 8] = {}, duv[2 * 8] = {};
    CopyNV12Padded(y, uv, 6, 6, dy, duv, 8, 8, 6, 2, 2, 1);
    const uint8_t row0[8] = {1, 2, 3, 4, 5, 6, 6, 6};
    const uint8_t row2[8] = {11, 12, 13, 14, 15, 16, 16, 16};  // padBottom repeats the last row
    EXPECT_EQ(std::memcmp(dy, row0, 8), 0);
    EXPECT_EQ(std::memcmp(dy + 16, row2, 8), 0);
    const uint8_t c0[8] = {50, 60, 51, 61, 52, 62, 52, 62};
    EXPECT_EQ(std::memcmp(duv, c0, 8), 0);
    EXPECT_EQ(duv[8], 0);  // padBottom / 2 = 0 extra chroma rows
}

TEST(PixelConverters, PackedPaddingRepeatsLumaInTheLastGroup) {
    const uint8_t yuy2[4] = {10, 20, 30, 40};  // Y0 U Y1 V
    uint8_t out[8] = {};
    CopyYUY2Padded(yuy2, 4, out, 8, 2, 1, 2, 0);
    const uint8_t want[8] = {10, 20, 30, 40, 30, 20, 30, 40};
    EXPECT_EQ(std::memcmp(out, want, 8), 0);
    const uint8_t uyvy[4] = {20, 10, 40, 30};  // U Y0 V Y1
    CopyUYVYPadded(uyvy, 4, out, 8, 2, 1, 2, 0);
    const uint8_t want2[8] = {20, 10, 40, 30, 20, 30, 40, 30};
    EXPECT_EQ(std::memcmp(out, want2, 8), 0);
}

TEST(PixelConverters, StatusFormsReportUnusableBuffers) {
    int32_t status = 7;
    uint8_t px[8] = {};
    RowCvt_RGB32(px, 4, px + 4, 4, 1, 1, &status);
    EXPECT_EQ(status, 0);
    RowCvt_RGB32(px, 4, nullptr, 4, 1, 3, &status);
    EXPECT_EQ(status, 1);
    RowCvt_RGB24(nullptr, 4, nullptr, 4, 0, 0, &status);  // nothing to do
    EXPECT_EQ(status, 0);
    status = 7;
    RowCvt_None(nullptr, 0, nullptr, 0, 5, 5, &status);
    EXPECT_EQ(status, 0);
    RowCvt_Planar420(px, px, nullptr, 2, 1, 1, px, px, px, 2, 1, 1, 2, 2, &status);
    EXPECT_EQ(status, 1);
}

}  // namespace
