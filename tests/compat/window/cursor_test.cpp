// Monochrome bitmaps, bit-field DIB sections, icons and cursors made from
// them, stock cursors and the current cursor.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "compat/window/cursor.h"
#include "compat/window/gdi/gdi.h"

using namespace compat::win;
namespace gdi = compat::win::gdi;

namespace {

TEST(MonochromeBitmap, RowsAreTwoByteAlignedAndReadBackAsGiven) {
    // 9 x 3: rows of 2 bytes.
    const uint8_t rows[] = {0xFF, 0x80, 0x00, 0x00, 0xAA, 0x00};
    gdi::hbitmap b = gdi::create_bitmap(9, 3, 1, 1, rows);
    ASSERT_NE(b, nullptr);
    gdi::bitmap_desc d;
    ASSERT_EQ(gdi::get_object(b, sizeof d, &d), static_cast<int>(sizeof d));
    EXPECT_EQ(d.width_bytes, 2);
    EXPECT_EQ(d.bits_pixel, 1);
    // No direct pointer to the pixels is handed out; they are read back through get_bitmap_bits.
    EXPECT_EQ(d.bits, nullptr);
    uint8_t back[6] = {};
    EXPECT_EQ(gdi::get_bitmap_bits(b, sizeof back, back), 6);
    EXPECT_EQ(std::memcmp(back, rows, 6), 0);
    // Masks are not drawing targets.
    gdi::hdc dc = gdi::create_compatible_dc(nullptr);
    EXPECT_EQ(gdi::select_object(dc, b), nullptr);
    gdi::delete_dc(dc);
    EXPECT_TRUE(gdi::delete_object(b));
    // Other formats are refused.
    EXPECT_EQ(gdi::create_bitmap(8, 8, 1, 8, nullptr), nullptr);
    // Each refused call breaks one argument: 8 bits per pixel above, two planes here, a zero width
    // next.
    EXPECT_EQ(gdi::create_bitmap(8, 8, 2, 1, nullptr), nullptr);
    EXPECT_EQ(gdi::create_bitmap(0, 8, 1, 1, nullptr), nullptr);
}

TEST(BitFieldDibSection, TheStandardMasksInALongHeaderAreTakenOthersRefused) {
    gdi::bitmap_v5_header h;
    // The size field marks the header as the long form, in which the colour masks are part of the
    // header itself. That is why it can be passed through a bitmap_info pointer.
    h.base.size = sizeof h;
    h.base.width = 5;
    h.base.height = -3;
    h.base.bit_count = 32;
    h.base.compression = gdi::BI_BITFIELDS;
    h.red_mask = 0x00FF0000;
    h.green_mask = 0x0000FF00;
    h.blue_mask = 0x000000FF;
    h.alpha_mask = 0xFF000000;
    void* bits = nullptr;
    gdi::hbitmap b = gdi::create_dib_section(nullptr, reinterpret_cast<const gdi::bitmap_info*>(&h), 0, &bits);
    ASSERT_NE(b, nullptr);
    ASSERT_NE(bits, nullptr);
    gdi::dib_section_desc d;
    ASSERT_EQ(gdi::get_object(b, sizeof d, &d), static_cast<int>(sizeof d));
    EXPECT_EQ(d.header.height, -3);  // top-down rows
    gdi::delete_object(b);
    // Red and blue change places while the rest of the header stays valid, so the refusal comes
    // from the masks alone.
    h.red_mask = 0x000000FF;  // another channel order
    h.blue_mask = 0x00FF0000;
    EXPECT_EQ(gdi::create_dib_section(nullptr, reinterpret_cast<const gdi::bitmap_info*>(&h), 0, &bits), nullptr);
    // On failure the pointer is cleared, so the address of the bitmap deleted above does not
    // linger in it.
    EXPECT_EQ(bits, nullptr);
}

TEST(Cursor, MonochromeCursorTakesAndOverXorRowsAndShowsTheFourCases) {
    // 2 x 2 cursor; AND rows then XOR rows (2 bytes each): pixels
    // (AND, XOR) = (0,0) (0,1) / (1,0) (1,1).
    const uint8_t rows[] = {0x00, 0, 0xC0, 0, 0x40, 0, 0x40, 0};
    gdi::hbitmap mask = gdi::create_bitmap(2, 4, 1, 1, rows);
    // Counted relative to the start, since other tests may have left icons alive in the process.
    const int before = live_icon_count();
    hcursor c = create_icon_indirect({false, 1, 0, mask, nullptr});
    gdi::delete_object(mask);  // the cursor keeps its own copy
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(live_icon_count(), before + 1);
    cursor_image im;
    ASSERT_TRUE(get_cursor_image(c, im));
    EXPECT_EQ(im.width, 2);
    EXPECT_EQ(im.height, 2);
    EXPECT_EQ(im.hotspot, (point{1, 0}));
    // AND 0 paints black or white by the XOR bit, and AND 1 with XOR 0 is clear. AND 1 with XOR 1
    // means inverting the screen, which a plain ARGB picture cannot hold, so it appears as opaque
    // black.
    EXPECT_EQ(im.pixels, (std::vector<uint32_t>{0xFF000000u, 0xFFFFFFFFu, 0u, 0xFF000000u}));
    icon_info info;
    ASSERT_TRUE(get_icon_info(c, info));
    EXPECT_FALSE(info.icon);
    EXPECT_EQ(info.color, nullptr);
    uint8_t back[8] = {};
    EXPECT_EQ(gdi::get_bitmap_bits(info.mask, sizeof back, back), 8);
    EXPECT_EQ(std::memcmp(back, rows, 8), 0);
    // get_icon_info hands out a bitmap that the caller must delete; the cursor can still be
    // destroyed afterwards.
    gdi::delete_object(info.mask);
    EXPECT_TRUE(destroy_icon(c));
    // A second destroy of the same handle is refused and must not lower the count again.
    EXPECT_FALSE(destroy_icon(c));
    EXPECT_EQ(live_icon_count(), before);
    // An odd mask height cannot hold AND over XOR rows.
    gdi::hbitmap odd = gdi::create_bitmap(2, 3, 1, 1, nullptr);
    EXPECT_EQ(create_icon_indirect({false, 0, 0, odd, nullptr}), nullptr);
    gdi::delete_object(odd);
}

TEST(Cursor, ColourCursorUsesItsAlphaOrElseTheMask) {
    gdi::bitmap_v5_header h;
    h.base.size = sizeof h;
    h.base.width = 2;
    h.base.height = -1;
    h.base.bit_count = 32;
    h.base.compression = gdi::BI_BITFIELDS;
    h.red_mask = 0x00FF0000;
    h.green_mask = 0x0000FF00;
    h.blue_mask = 0x000000FF;
    void* bits = nullptr;
    gdi::hbitmap color = gdi::create_dib_section(nullptr, reinterpret_cast<const gdi::bitmap_info*>(&h), 0, &bits);
    ASSERT_NE(color, nullptr);
    // 0x40 is binary 01 from the left: the first pixel is drawn, the second is not.
    const uint8_t and_row[] = {0x40, 0};  // second pixel masked out
    gdi::hbitmap mask = gdi::create_bitmap(2, 1, 1, 1, and_row);
    auto* px = static_cast<uint32_t*>(bits);
    // Both alpha bytes are zero, so the colour bitmap says nothing about opacity and the mask
    // decides: the first pixel becomes FF123456, the second clear.
    px[0] = 0x00123456;
    px[1] = 0x00ABCDEF;
    hcursor opaque = create_icon_indirect({false, 0, 0, mask, color});
    // One pixel with a non-zero alpha is enough to make the bitmap's own alpha count. Writing here
    // after the first cursor was made also shows that it keeps its own pixels.
    px[0] = 0x80402010;  // with alpha: taken as it is
    px[1] = 0x00000000;
    hcursor blended = create_icon_indirect({false, 0, 0, mask, color});
    ASSERT_NE(opaque, nullptr);
    ASSERT_NE(blended, nullptr);
    cursor_image im;
    get_cursor_image(opaque, im);
    EXPECT_EQ(im.pixels, (std::vector<uint32_t>{0xFF123456u, 0u}));
    get_cursor_image(blended, im);
    EXPECT_EQ(im.pixels, (std::vector<uint32_t>{0x80402010u, 0u}));
    // A colour bitmap of another size is refused.
    gdi::hbitmap wide = gdi::create_bitmap(3, 1, 1, 1, nullptr);
    // The mask is 3 x 1 but the colour bitmap is 2 x 1.
    EXPECT_EQ(create_icon_indirect({false, 0, 0, wide, color}), nullptr);
    // An icon's hot spot is its centre.
    hicon icon = create_icon_indirect({true, 9, 9, mask, color});
    get_cursor_image(icon, im);
    EXPECT_EQ(im.hotspot, (point{1, 0}));
    // The pointer px goes into the colour bitmap's memory, so it must not be used after this.
    for (gdi::hgdiobj o : {color, mask, wide}) gdi::delete_object(o);
    for (hicon i : {opaque, blended, icon}) destroy_icon(i);
}

TEST(Cursor, TheCurrentCursorIsRecordedAndCannotBeDestroyed) {
    hcursor arrow = load_cursor(IDC_ARROW);
    ASSERT_NE(arrow, nullptr);
    EXPECT_EQ(load_cursor(IDC_ARROW), arrow);  // shared
    EXPECT_EQ(load_cursor(1), nullptr);
    cursor_image im;
    ASSERT_TRUE(get_cursor_image(arrow, im));
    EXPECT_EQ(im.hotspot, (point{0, 0}));
    EXPECT_EQ(im.pixels[0], 0xFF000000u);          // the tip is black
    EXPECT_EQ(im.pixels[im.width - 1], 0u);        // right of it is clear
    // Zero AND and XOR bits make a single opaque black pixel: one row for each half of the 1 x 2
    // mask.
    const uint8_t rows[] = {0, 0, 0, 0};
    gdi::hbitmap mask = gdi::create_bitmap(1, 2, 1, 1, rows);
    hcursor own = create_icon_indirect({false, 0, 0, mask, nullptr});
    gdi::delete_object(mask);
    set_cursor(arrow);
    // set_cursor returns the previous cursor, which lets a caller put it back later.
    EXPECT_EQ(set_cursor(own), arrow);
    EXPECT_EQ(get_cursor(), own);
    // Refused while it is the current cursor. Setting another one, or none as below, must come
    // first.
    EXPECT_FALSE(destroy_icon(own));
    EXPECT_EQ(set_cursor(nullptr), own);
    EXPECT_TRUE(destroy_icon(own));
    // Reports success although nothing is freed, so code that destroys a shared stock cursor does
    // not harm its other users.
    EXPECT_TRUE(destroy_icon(arrow));  // stock: stays
    EXPECT_TRUE(get_cursor_image(arrow, im));
}

}  // namespace
