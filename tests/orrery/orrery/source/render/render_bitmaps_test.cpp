// Bitmaps made from 32-bit pixels with a monochrome icon drawn over them,
// read back through the bitmap pixel reader.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "compat/window/backend.h"
#include "compat/window/gdi/gdi.h"
#include "orrery/orrery/source/render/render_bitmaps.h"

using namespace Orrery;

namespace {

TEST(RenderBitmaps, IconMasksAreDrawnStretchedAndClipped) {
    compat::win::select_backend(compat::win::backend_choice::headless);
    constexpr uint32_t W = 4, H = 4;
    std::vector<uint8_t> picture(W * H * 4);
    for (size_t i = 0; i < picture.size(); ++i) picture[i] = (i % 4 == 3) ? 0x40 : 0x80;
    // 2 x 2 icon, rows of 16 bits: (0,0) keep, (1,0) white, (0,1) black, (1,1) inverted.
    const uint8_t and_bits[4] = {0x80, 0, 0x40, 0};
    const uint8_t xor_bits[4] = {0x40, 0, 0x40, 0};
    const MonochromeIcon icon{and_bits, xor_bits, 2, 2};
    // Drawn at {1, 1} twice its size: a 4 x 4 area of which 3 x 3 lies on the picture.
    compat::win::gdi::hbitmap bitmap = CreateBitmapWithIcon(picture.data(), W, H, W * 4, icon, 1, 1, 4, 4);
    ASSERT_NE(bitmap, nullptr);
    uint8_t* pixels = GetBitmapPixels32(bitmap);
    ASSERT_NE(pixels, nullptr);
    for (uint32_t y = 0; y < H; ++y) {
        for (uint32_t x = 0; x < W; ++x) {
            uint8_t want = 0x80;
            if (x >= 1 && y >= 1) {
                const uint32_t ix = (x - 1) / 2, iy = (y - 1) / 2;
                const uint8_t table[2][2] = {{0x80, 0xFF}, {0x00, 0x7F}};  // [iy][ix]
                want = table[iy][ix];
            }
            const uint8_t* p = pixels + (y * W + x) * 4;
            for (int k = 0; k < 3; ++k) ASSERT_EQ(p[k], want) << x << "," << y;
            EXPECT_EQ(p[3], 0x40) << x << "," << y;  // alpha kept
        }
    }
    FreeBitmapPixels(pixels);
    compat::win::gdi::delete_object(bitmap);

    // Without an icon the picture comes back as it was.
    bitmap = CreateBitmapWithIcon(picture.data(), W, H, W * 4, MonochromeIcon{}, 0, 0, 4, 4);
    ASSERT_NE(bitmap, nullptr);
    pixels = GetBitmapPixels32(bitmap);
    ASSERT_NE(pixels, nullptr);
    EXPECT_EQ(std::vector<uint8_t>(pixels, pixels + picture.size()), picture);
    FreeBitmapPixels(pixels);
    compat::win::gdi::delete_object(bitmap);
    EXPECT_EQ(CreateBitmapWithIcon(nullptr, W, H, W * 4, icon, 0, 0, 4, 4), nullptr);
}

}  // namespace
