// The special-method members of the image-processing base: one colour to
// limited-range YUV (pure red is libyuv's (82, 90, 240)), the alpha byte
// passed through, small un-premultiplies that never create the library and
// larger ones through it, crop to fill of equal sizes, the alpha composite
// at full and zero mask, and the overlay's rotation code.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "orrery/orrery/source/core/image_kernels.h"
#include "orrery/orrery/source/vproc/video_process.h"

using namespace Orrery;

namespace {

// Linear congruential generator: each step multiplies and adds modulo 2^32, and the byte is taken
// from bits 16 to 23 of the new state. The seed alone fixes the sequence, so a failing picture can
// be reproduced, and two different seeds give two different pictures.
std::vector<uint8_t> Noise(size_t n, uint32_t seed) {
    std::vector<uint8_t> v(n);
    for (auto& b : v) b = static_cast<uint8_t>((seed = seed * 1103515245 + 12345) >> 16);
    return v;
}

TEST(VideoProcessSpecial, OneColourToYuv) {
    CVideoProcess p;
    struct Case {
        uint8_t r, g, b;
        uint8_t y, u, v;
    };
    // libyuv ARGBToI420 of solid pictures ((66 r + 129 g + 25 b + 0x1080) >> 8 and the chroma rows).
    const Case cases[] = {{255, 0, 0, 82, 90, 240}, {0, 255, 0, 144, 54, 34}, {0, 0, 255, 41, 240, 110},
                          {0, 0, 0, 16, 128, 128}, {255, 255, 255, 235, 128, 128}};
    // Red traced through the luma formula: 66 * 255 + 4224 = 21054, and 21054 >> 8 = 82. Green
    // gives 37119 >> 8 = 144 although 37119 / 256 is 144.996, so the shift truncates and a
    // rounding implementation would fail here.
    for (const Case& c : cases) {
        uint8_t y = 0, u = 0, v = 0, a = 0;
        ASSERT_TRUE(p.ConvertColorToYUV(c.r, c.g, c.b, 0, &y, &u, &v));
        EXPECT_EQ(y, c.y) << int(c.r) << "," << int(c.g) << "," << int(c.b);
        EXPECT_EQ(u, c.u);
        EXPECT_EQ(v, c.v);
        // 77 is none of the Y, U or V values in the table, so an alpha written to the wrong
        // output, or a colour value written to alpha, shows up.
        ASSERT_TRUE(p.ConvertColorToYUVA(c.r, c.g, c.b, 77, 0, &y, &u, &v, &a));
        EXPECT_EQ(a, 77);
        EXPECT_EQ(y, c.y);
    }
}

TEST(VideoProcessSpecial, UnpremultiplySmallAndLarge) {
    // Premultiplied pixels: colour bytes at most alpha.
    auto premultiplied = [](uint32_t w, uint32_t h) {
        std::vector<uint8_t> px = Noise(size_t{w} * h * 4, w * 131 + h);
        // The remainder by alpha + 1 brings a colour byte into 0 to alpha: with alpha 99 a byte of
        // 250 becomes 250 % 100 = 50, and with alpha 255 it stays as it is. Alpha 0 forces all
        // three colour bytes to 0.
        for (size_t i = 0; i < px.size(); i += 4)
            for (int k = 0; k < 3; ++k) px[i + k] = static_cast<uint8_t>(px[i + 3] == 0 ? 0 : px[i + k] % (px[i + 3] + 1));
        return px;
    };
    {
        CVideoProcess p;
        const std::vector<uint8_t> src = premultiplied(15, 100);
        std::vector<uint8_t> got(src.size()), want(src.size());
        ASSERT_TRUE(p.UnpremultiplyBGRA(src.data(), 60, got.data(), 60, 15, 100));
        // The call has to succeed without even trying to create the library, so the result can be
        // held to the kernel byte for byte.
        EXPECT_FALSE(p.CreationAttempted());
        UnpremultiplyAlpha32(src.data(), 60, want.data(), 60, 15, 100);
        EXPECT_EQ(got, want);
    }
    CVideoProcess p;
    const std::vector<uint8_t> src = premultiplied(32, 16);
    std::vector<uint8_t> got(src.size()), want(src.size());
    // 32 x 16 is 512 pixels against the 1500 of the picture above, yet this call does create the
    // library; area alone does not separate the two cases. One reference kernel serves both the
    // BGRA and the RGBA entry, since alpha is the fourth byte in each.
    ASSERT_TRUE(p.UnpremultiplyRGBA(src.data(), 128, got.data(), 128, 32, 16));
    EXPECT_TRUE(p.HasVpp());
    UnpremultiplyAlpha32(src.data(), 128, want.data(), 128, 32, 16);
    int off = 0;
    // Counts the bytes more than one step away from the kernel. The bytes are promoted to int
    // before the subtraction, so a negative difference does not wrap. The library path is allowed
    // this rounding difference, the small path above is not.
    for (size_t i = 0; i < got.size(); ++i) off += std::abs(got[i] - want[i]) > 1;
    EXPECT_EQ(off, 0);
}

TEST(VideoProcessSpecial, CropToFillOfEqualSizesCopies) {
    CVideoProcess p;
    // I420 of 64 x 48 in one buffer: 3072 luma bytes, then 768 of U at 3072 and 768 of V at 3840,
    // 4608 in all. The fourth plane passed along has one byte per pixel and the luma stride.
    const std::vector<uint8_t> src = Noise(64 * 48 * 3 / 2, 9);
    std::vector<uint8_t> dst(src.size(), 0), plane_in = Noise(64 * 48, 4), plane_out(64 * 48, 0);
    const uint32_t size[2] = {64, 48};
    ASSERT_TRUE(p.Special0E_D00(src.data(), src.data() + 3072, src.data() + 3840, plane_in.data(), 64, 32, size,
                                dst.data(), dst.data() + 3072, dst.data() + 3840, plane_out.data(), 64, 32, size));
    EXPECT_EQ(dst, src);
    EXPECT_EQ(plane_out, plane_in);
}

TEST(VideoProcessSpecial, AlphaCompositeAtFullAndZeroMask) {
    CVideoProcess p;
    const uint32_t size[2] = {32, 16};
    // Layout of 32 x 16: 512 luma bytes, U at 512 and V at 640, 128 bytes each. The two seeds make
    // foreground and background differ, so taking the wrong one cannot pass.
    const std::vector<uint8_t> fg = Noise(32 * 16 * 3 / 2, 1), bg = Noise(32 * 16 * 3 / 2, 2);
    for (const uint8_t m : {uint8_t{255}, uint8_t{0}}) {
        // The mask has luma size only, so the same 32 x 16 bytes must also govern the 16 x 8
        // chroma planes, which the comparison below includes.
        const std::vector<uint8_t> mask(32 * 16, m);
        std::vector<uint8_t> out(fg.size(), 0);
        ASSERT_TRUE(p.Special0F_500(fg.data(), fg.data() + 512, fg.data() + 640, mask.data(), 32, 16, bg.data(),
                                    bg.data() + 512, bg.data() + 640, 32, 16, out.data(), out.data() + 512,
                                    out.data() + 640, 32, 16, size));
        const std::vector<uint8_t>& want = m == 255 ? fg : bg;
        int off = 0;
        for (size_t i = 0; i < out.size(); ++i) off += std::abs(out[i] - want[i]) > 1;
        EXPECT_EQ(off, 0) << int(m);
    }
}

// A 64 x 32 plane fitted into 64 x 64: black bars of 16 rows above and below.
TEST(VideoProcessSpecial, FitWithBars) {
    CVideoProcess p;
    const std::vector<uint8_t> src = Noise(64 * 32, 5);
    // Filled with 77 beforehand, so bar rows that are never written fail the check for exact
    // black.
    std::vector<uint8_t> dst(64 * 64, 77);
    const uint32_t src_size[2] = {64, 32}, dst_size[2] = {64, 64};
    ASSERT_TRUE(p.Special11_D00(src.data(), 64, src_size, dst.data(), 64, dst_size));
    for (int r = 0; r < 64; ++r) {
        const bool bar = r < 16 || r >= 48;
        for (int c = 0; c < 64; ++c) {
            // Rows 16 to 47 map to source rows 0 to 31. Testing for a bar first keeps the index
            // from going negative in the top rows and past the end of the source in the bottom
            // ones.
            const int want = bar ? 0 : src[(r - 16) * 64 + c];
            ASSERT_LE(std::abs(dst[r * 64 + c] - want), bar ? 0 : 1) << r << "," << c;
        }
    }
}

// Face lists: equal source and destination rectangles keep the list (copied
// to the destination); a source of width 0 fails and leaves it untouched.
TEST(VideoProcessSpecial, FaceListRemap) {
    CVideoProcess p;
    std::vector<uint8_t> list(CVideoProcess::kFaceListSize, 0), out(CVideoProcess::kFaceListSize, 0xAB);
    const float face[4] = {0.25f, 0.25f, 0.5f, 0.5f};
    std::memcpy(list.data(), face, sizeof face);
    const int32_t count = 1;
    // The face count sits at byte 1000, behind the face records; the first record starts at byte
    // 0.
    std::memcpy(list.data() + 1000, &count, 4);
    const int32_t same[4] = {0, 0, 640, 360}, frame[4] = {0, 0, 640, 360};
    ASSERT_TRUE(p.Special14(list.data(), out.data(), same, same, frame));
    EXPECT_EQ(out, list);
    std::vector<uint8_t> untouched(CVideoProcess::kFaceListSize, 0xCD);
    const int32_t empty[4] = {0, 0, 0, 360};
    EXPECT_FALSE(p.Special14(list.data(), untouched.data(), empty, same, frame));
    EXPECT_EQ(untouched, std::vector<uint8_t>(CVideoProcess::kFaceListSize, 0xCD));
}

// 45 degrees is sent as rotation code 0: the same picture as 0 degrees.
TEST(VideoProcessSpecial, OverlayRotationCode) {
    std::vector<uint8_t> overlay(8 * 4 * 4);
    // One solid opaque colour: a difference between two rotations has to come from the area the 8
    // x 4 overlay covers, not from detail inside it.
    for (size_t i = 0; i < overlay.size(); i += 4) overlay[i] = 200, overlay[i + 1] = 10, overlay[i + 2] = 10, overlay[i + 3] = 255;
    const uint32_t osize[2] = {8, 4}, fsize[2] = {32, 16};
    std::vector<std::vector<uint8_t>> results;
    for (int32_t degrees : {0, 45, 90}) {
        // A new object and a frame from the same seed for each angle, because ApplyOverlay draws
        // into the frame in place; only the angle differs between the results.
        CVideoProcess p;
        ASSERT_TRUE(p.SetOverlayPicture_5(overlay.data(), 32, osize));
        ASSERT_TRUE(p.SetOverlayStyle(0.0f, 0.0f, 0.5f, 0.5f));
        std::vector<uint8_t> frame = Noise(32 * 16 * 3 / 2, 3);
        ASSERT_TRUE(p.ApplyOverlay(degrees, frame.data(), frame.data() + 512, frame.data() + 640, 32, 16, fsize));
        results.push_back(frame);
    }
    EXPECT_EQ(results[1], results[0]);
    // Without this, the equality above would also hold if the angle, or the whole overlay, had no
    // effect.
    EXPECT_NE(results[2], results[0]);
}

}  // namespace
