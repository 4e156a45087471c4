// The utility library's GDI helpers over the window layer's GDI objects.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "as/vantor/app/kqr_gdi.h"

namespace gdi = compat::win::gdi;

namespace {

// The handle variable goes in by reference and comes back null, so a copy is kept to ask whether
// the object itself is gone. The second call therefore passes null and must report false.
TEST(KqrGdi, DeleteClearsTheHandle) {
    gdi::hgdiobj bitmap = gdi::create_compatible_bitmap(nullptr, 4, 4);
    ASSERT_TRUE(gdi::is_object(bitmap));
    gdi::hgdiobj kept = bitmap;
    EXPECT_TRUE(kqr_delete_gdi_object(bitmap));
    EXPECT_EQ(bitmap, nullptr);
    EXPECT_FALSE(gdi::is_object(kept));
    EXPECT_FALSE(kqr_delete_gdi_object(bitmap));
}

TEST(KqrGdi, GlowTextDarkOnALightHaloAndAtMostFourCachedDCs) {
    gdi::bitmap_info info;
    info.header.width = 200;
    // A negative height makes the bitmap top-down, and 32-bit pixels leave no row padding, so
    // pixel (x, y) is px[y * 200 + x].
    info.header.height = -40;
    info.header.bit_count = 32;
    void* bits = nullptr;
    gdi::hbitmap target = gdi::create_dib_section(nullptr, &info, gdi::DIB_RGB_COLORS, &bits);
    gdi::hdc dc = gdi::create_compatible_dc(nullptr);
    gdi::hgdiobj old = gdi::select_object(dc, target);
    auto* px = static_cast<uint32_t*>(bits);
    std::fill(px, px + 200 * 40, 0xFF808080u);  // mid grey
    ASSERT_TRUE(kqr_draw_glow_text(dc, u"Sharing", 10, 5));
    // Outside the 160 x 30 picture nothing changed; inside there is dark
    // text and a halo lighter than the grey.
    EXPECT_EQ(px[0], 0xFF808080u);
    EXPECT_EQ(px[39 * 200 + 199], 0xFF808080u);
    int darkest = 255, lightest = 0;
    for (int y = 5; y < 35; ++y)
        for (int x = 10; x < 170; ++x) {
            const int v = static_cast<int>(px[y * 200 + x] & 0xFF);
            darkest = std::min(darkest, v);
            lightest = std::max(lightest, v);
        }
    // The grey fill has a low byte of 128, so a call that drew nothing would leave both extremes
    // at 128 and fail both checks.
    EXPECT_LT(darkest, 60);
    EXPECT_GT(lightest, 180);
    // Several threads at once take several DCs; no more than four stay.
    std::vector<std::thread> threads;
    // Six threads exceed the limit of four. Each has its own bitmap and DC, so they meet only
    // inside the helper.
    for (int i = 0; i < 6; ++i) threads.emplace_back([] {
        gdi::hbitmap b = gdi::create_compatible_bitmap(nullptr, 160, 30);
        gdi::hdc d = gdi::create_compatible_dc(nullptr);
        gdi::hgdiobj o = gdi::select_object(d, b);
        for (int k = 0; k < 20; ++k) kqr_draw_glow_text(d, u"x", 0, 0);
        // The first object goes back in before the deletes, because GDI does not delete a bitmap
        // that is still selected into a DC.
        gdi::select_object(d, o);
        gdi::delete_dc(d);
        gdi::delete_object(b);
    });
    for (auto& t : threads) t.join();
    EXPECT_LE(kqr_glow_text_cached_dcs(), 4);
    EXPECT_GE(kqr_glow_text_cached_dcs(), 1);
    EXPECT_FALSE(kqr_draw_glow_text(nullptr, u"x", 0, 0));
    gdi::select_object(dc, old);
    gdi::delete_dc(dc);
    gdi::delete_object(target);
}

}  // namespace
