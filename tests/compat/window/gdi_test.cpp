// The GDI objects over software pixels: DIB sections in both row orders,
// memory DCs, blits with mirroring, both stretch modes, alpha blending,
// clip regions, CopyImage and GetDIBits.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "compat/window/gdi/gdi.h"
#include "compat/window/region.h"

using namespace compat::win;
using namespace compat::win::gdi;

namespace {

// A 32-bit DIB section selected into its own memory DC.
struct canvas {
    canvas(int32_t w, int32_t h, bool bottom_up = false) : width(w), height(h) {
        bitmap_info info;
        info.header.width = w;
        // A negative height asks for rows from the top down, a positive one for rows from the
        // bottom up.
        info.header.height = bottom_up ? h : -h;
        info.header.bit_count = 32;
        // The call sets bits to the address of the pixels, so at() reads and writes the same
        // memory that the DC draws on.
        bitmap = create_dib_section(nullptr, &info, DIB_RGB_COLORS, &bits);
        dc = create_compatible_dc(nullptr);
        old = select_object(dc, bitmap);
        stride_rows = bottom_up;
    }
    ~canvas() {
        // The old bitmap must go back first, because a bitmap cannot be deleted while it is
        // selected.
        select_object(dc, old);
        delete_dc(dc);
        delete_object(bitmap);
    }
    // Pixel (x, y) of the picture, whichever the row order.
    uint32_t& at(int32_t x, int32_t y) {
        // In a bottom-up canvas of height 2, picture row 0 is memory row 1. Pixels of 32 bits need
        // no padding, so the width is also the step from row to row.
        const int32_t row = stride_rows ? height - 1 - y : y;
        return static_cast<uint32_t*>(bits)[static_cast<size_t>(row) * width + x];
    }
    int32_t width, height;
    hbitmap bitmap = nullptr;
    hgdiobj old = nullptr;
    hdc dc = nullptr;
    void* bits = nullptr;
    bool stride_rows;
};

// Gives each pixel its own position as its value: (2, 1) becomes 0xFF000102. The position stays
// readable while both sides are at most 256, and tests mask with 0xFFFF to drop the alpha.
void number(canvas& c) {
    for (int32_t y = 0; y < c.height; ++y)
        for (int32_t x = 0; x < c.width; ++x) c.at(x, y) = 0xFF000000u | static_cast<uint32_t>(y << 8 | x);
}

TEST(Gdi, DibSectionsDescribeThemselves) {
    canvas top(5, 3), bottom(5, 3, true);
    dib_section_desc d;
    // The result is the number of bytes written: 104 for the full description of a DIB section, 32
    // for the bitmap part alone.
    ASSERT_EQ(get_object(bottom.bitmap, sizeof d, &d), 104);
    EXPECT_EQ(d.bm.width, 5);
    EXPECT_EQ(d.bm.height, 3);
    EXPECT_EQ(d.bm.width_bytes, 20);
    EXPECT_EQ(d.header.height, 3);
    ASSERT_EQ(get_object(top.bitmap, sizeof d, &d), 104);
    // The header keeps the sign that tells the row order, while the height in the bitmap part is
    // positive for both.
    EXPECT_EQ(d.header.height, -3);
    bitmap_desc small;
    EXPECT_EQ(get_object(top.bitmap, sizeof small, &small), 32);
    hbitmap ddb = create_compatible_bitmap(nullptr, 4, 4);
    // A bitmap that is not a DIB section fills only the first 32 bytes even when there is room for
    // more, and it has no pixel address to give.
    EXPECT_EQ(get_object(ddb, sizeof d, &d), 32);
    EXPECT_EQ(d.bm.bits, nullptr);
    delete_object(ddb);
    // A selected bitmap cannot be deleted.
    EXPECT_FALSE(delete_object(top.bitmap));
    EXPECT_FALSE(is_object(reinterpret_cast<hgdiobj>(0x7)));
}

TEST(Gdi, StretchBltMirrorsWithNegativeExtents) {
    // The two canvases have opposite row orders, so each blit must also convert between them.
    canvas src(4, 2), dst(4, 2, true);
    number(src);
    // Source mirrored: start column 3, running left.
    ASSERT_TRUE(stretch_blt(dst.dc, 0, 0, 4, 2, src.dc, 3, 0, -4, 2, SRCCOPY));
    for (int32_t x = 0; x < 4; ++x) EXPECT_EQ(dst.at(x, 1) & 0xFFFF, static_cast<uint32_t>(1 << 8 | (3 - x)));
    // Destination mirrored upside down.
    ASSERT_TRUE(stretch_blt(dst.dc, 0, 1, 4, -2, src.dc, 0, 0, 4, 2, SRCCOPY));
    // The target starts at row 1 and runs upwards, so source row 0 lands on row 1 and source row 1
    // on row 0. Pixel (2, 0) therefore holds 0x0102.
    EXPECT_EQ(dst.at(2, 0) & 0xFFFF, static_cast<uint32_t>(1 << 8 | 2));
    EXPECT_EQ(dst.at(2, 1) & 0xFFFF, 2u);
}

TEST(Gdi, BlitsRead24BitSourcesInBothRowOrders) {
    for (const bool bottom_up : {false, true}) {
        bitmap_info info;
        info.header.width = 3;
        info.header.height = bottom_up ? 2 : -2;
        info.header.bit_count = 24;
        void* bits = nullptr;
        hbitmap b = create_dib_section(nullptr, &info, DIB_RGB_COLORS, &bits);
        ASSERT_NE(b, nullptr);
        // Rows of 12 bytes (9 padded to 4); picture row 0 holds B, G, R = x, 1, 2.
        for (int32_t y = 0; y < 2; ++y)
            for (int32_t x = 0; x < 3; ++x) {
                // Bytes are written at the row's place in memory, so both orders hold the same
                // picture and must give the same results. Pixel (2, 1) is stored as 2, 1, 0x40 and
                // reads back as 0x400102.
                uint8_t* p = static_cast<uint8_t*>(bits) + (bottom_up ? 1 - y : y) * 12 + x * 3;
                p[0] = static_cast<uint8_t>(x), p[1] = static_cast<uint8_t>(y), p[2] = 0x40;
            }
        hdc src = create_compatible_dc(nullptr);
        hgdiobj old = select_object(src, b);
        canvas dst(3, 2);
        ASSERT_TRUE(bit_blt(dst.dc, 0, 0, 3, 2, src, 0, 0, SRCCOPY));
        EXPECT_EQ(dst.at(2, 1) & 0xFFFFFF, 0x400102u) << bottom_up;
        EXPECT_EQ(dst.at(0, 0) & 0xFFFFFF, 0x400000u) << bottom_up;
        // The source starts at its last column and runs left, so target column 0 shows source
        // column 2.
        ASSERT_TRUE(stretch_blt(dst.dc, 0, 0, 3, 2, src, 2, 0, -3, 2, SRCCOPY));
        EXPECT_EQ(dst.at(0, 1) & 0xFFFFFF, 0x400102u) << "mirrored " << bottom_up;
        blend_function blend{AC_SRC_OVER, 0, 128, AC_SRC_ALPHA};
        EXPECT_FALSE(alpha_blend(dst.dc, 0, 0, 3, 2, src, 0, 0, 3, 2, blend)) << "AlphaBlend needs 32 bits";
        select_object(src, old);
        delete_dc(src);
        delete_object(b);
    }
}

TEST(Gdi, StretchModesPickOrFilter) {
    canvas src(2, 1), dst(4, 1);
    src.at(0, 0) = 0xFF000000;
    src.at(1, 0) = 0xFF0000FF;  // blue 255
    set_stretch_blt_mode(dst.dc, 3);  // COLORONCOLOR
    stretch_blt(dst.dc, 0, 0, 4, 1, src.dc, 0, 0, 2, 1, SRCCOPY);
    // Each target column takes the source column at half its position, so 0 and 1 are black and 2
    // and 3 are blue.
    EXPECT_EQ(dst.at(1, 0) & 0xFF, 0u);
    EXPECT_EQ(dst.at(2, 0) & 0xFF, 255u);
    set_stretch_blt_mode(dst.dc, 4);  // HALFTONE
    stretch_blt(dst.dc, 0, 0, 4, 1, src.dc, 0, 0, 2, 1, SRCCOPY);
    EXPECT_EQ(dst.at(0, 0) & 0xFF, 0u);
    // Target column 1 lies at 1.5 / 2 - 0.5 = 0.25 between the source centres, which gives 255 *
    // 0.25 = 64. Column 2 lies at 0.75 and gives 191. The outer columns fall beyond the centres
    // and take the nearest pixel unchanged.
    EXPECT_NEAR(static_cast<int>(dst.at(1, 0) & 0xFF), 64, 1);
    EXPECT_NEAR(static_cast<int>(dst.at(2, 0) & 0xFF), 191, 1);
    EXPECT_EQ(dst.at(3, 0) & 0xFF, 255u);
}

TEST(Gdi, AlphaBlendReadsPremultipliedSources) {
    canvas src(1, 1), dst(1, 1);
    dst.at(0, 0) = 0xFF0000C8;             // blue 200
    src.at(0, 0) = 0x80400000;             // premultiplied red 64 at alpha 128
    blend_function f{AC_SRC_OVER, 0, 255, AC_SRC_ALPHA};
    ASSERT_TRUE(alpha_blend(dst.dc, 0, 0, 1, 1, src.dc, 0, 0, 1, 1, f));
    const uint32_t p = dst.at(0, 0);
    // Red is added as it stands; multiplying it by alpha again would give 32. The target keeps 127
    // / 255 of its blue, so 200 becomes about 99.
    EXPECT_EQ((p >> 16) & 0xFF, 64u);
    EXPECT_NEAR(static_cast<int>(p & 0xFF), 200 * 127 / 255, 1);
    // Constant alpha alone.
    dst.at(0, 0) = 0xFF000000;
    src.at(0, 0) = 0xFFFFFFFF;
    // With 0 as the last field the alpha in the pixels is ignored, and the constant 128 of 255
    // turns white over black into 128.
    f = {AC_SRC_OVER, 0, 128, 0};
    ASSERT_TRUE(alpha_blend(dst.dc, 0, 0, 1, 1, src.dc, 0, 0, 1, 1, f));
    EXPECT_NEAR(static_cast<int>(dst.at(0, 0) & 0xFF), 128, 1);
    // Mirroring and sources outside the bitmap are refused.
    EXPECT_FALSE(alpha_blend(dst.dc, 0, 0, -1, 1, src.dc, 0, 0, 1, 1, f));
    EXPECT_FALSE(alpha_blend(dst.dc, 0, 0, 1, 1, src.dc, 0, 0, 2, 1, f));
}

TEST(Gdi, ClipRegionsAndOpaqueFills) {
    canvas c(6, 6);
    hrgn clip = create_rect_rgn(1, 1, 3, 5);
    EXPECT_EQ(select_clip_rgn(c.dc, clip), SIMPLEREGION);
    delete_object(clip);  // the DC keeps its own copy
    set_bk_color(c.dc, rgb(255, 0, 0));
    const rect all{0, 0, 6, 6};
    // Without text the call only fills the rectangle with the background colour, as far as the
    // clip allows.
    ASSERT_TRUE(ext_text_out(c.dc, 0, 0, ETO_OPAQUE, &all, nullptr, 0));
    EXPECT_EQ(c.at(1, 1), 0xFFFF0000u);
    // (2, 4) is the last pixel inside the clip. (3, 1) and (1, 5) lie on its exclusive edges and
    // keep the 0 of a new bitmap.
    EXPECT_EQ(c.at(2, 4), 0xFFFF0000u);
    EXPECT_EQ(c.at(3, 1), 0u);
    EXPECT_EQ(c.at(1, 5), 0u);
    // A null region removes the clip, so the same call now reaches the far corner.
    select_clip_rgn(c.dc, nullptr);
    ASSERT_TRUE(ext_text_out(c.dc, 0, 0, ETO_OPAQUE, &all, nullptr, 0));
    EXPECT_EQ(c.at(5, 5), 0xFFFF0000u);
}

TEST(Gdi, QuarterTurnTransformMovesTheBlit) {
    canvas src(2, 1), dst(3, 3);
    number(src);
    // A world transform can be set only in the advanced graphics mode, so this comes first.
    set_graphics_mode(dst.dc, GM_ADVANCED);
    // x' = 3 - y, y' = x: a quarter turn clockwise of the logical plane.
    const xform turn{0, 1, -1, 0, 3, 0};
    ASSERT_TRUE(set_world_transform(dst.dc, &turn));
    // The source pixel at (0, 0) covers y from 0 to 1, which maps to x' from 2 to 3, so it lands
    // in column 2. The next source pixel moves down to row 1, and the flat picture becomes a
    // standing one.
    ASSERT_TRUE(bit_blt(dst.dc, 0, 0, 2, 1, src.dc, 0, 0, SRCCOPY));
    EXPECT_EQ(dst.at(2, 0) & 0xFFFF, 0u);  // source (0, 0)
    EXPECT_EQ(dst.at(2, 1) & 0xFFFF, 1u);  // source (1, 0)
    EXPECT_EQ(dst.at(1, 0), 0u);
    // With MWT_IDENTITY no matrix is needed, so null is passed.
    modify_world_transform(dst.dc, nullptr, MWT_IDENTITY);
    xform now;
    get_world_transform(dst.dc, &now);
    EXPECT_EQ(now.m11, 1.0f);
    // Shears are not drawn.
    const xform shear{1, 0.5f, 0, 1, 0, 0};
    set_world_transform(dst.dc, &shear);
    EXPECT_FALSE(bit_blt(dst.dc, 0, 0, 2, 1, src.dc, 0, 0, SRCCOPY));
}

TEST(Gdi, CopyImageAndGetDibitsInBothRowOrders) {
    canvas c(3, 2);
    number(c);
    // Width and height of 0 keep the size of the original. The copy belongs to the test, which
    // deletes it at the end.
    hbitmap copy = copy_image(c.bitmap, IMAGE_BITMAP, 0, 0, LR_CREATEDIBSECTION | LR_DEFAULTSIZE);
    ASSERT_NE(copy, nullptr);
    dib_section_desc d;
    ASSERT_EQ(get_object(copy, sizeof d, &d), 104);
    EXPECT_GT(d.header.height, 0);  // a bottom-up DIB section
    bitmap_info info;
    info.header.width = 3;
    info.header.height = -2;
    info.header.bit_count = 32;
    uint32_t top_down[6];
    // The result is the number of rows copied. The header passed in decides their order in the
    // buffer, whatever order the bitmap itself uses.
    ASSERT_EQ(get_dibits(nullptr, copy, 0, 2, top_down, &info, DIB_RGB_COLORS), 2);
    EXPECT_EQ(top_down[0] & 0xFFFF, 0u);
    EXPECT_EQ(top_down[5] & 0xFFFF, static_cast<uint32_t>(1 << 8 | 2));
    info.header.height = 2;
    uint32_t bottom_up[6];
    ASSERT_EQ(get_dibits(nullptr, copy, 0, 2, bottom_up, &info, DIB_RGB_COLORS), 2);
    // The same bitmap is now read from the bottom up, so the buffer starts with picture row 1 and
    // its first pixel is 0x0100.
    EXPECT_EQ(bottom_up[0] & 0xFFFF, static_cast<uint32_t>(1 << 8));
    delete_object(copy);
}

}  // namespace
