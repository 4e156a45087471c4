// Icons and cursors made from bitmaps, the stock cursors, and the current
// cursor.
//
// An icon or cursor keeps its own copy of the pixels, so the bitmaps it was
// made from may be deleted at once. The current cursor is process-wide (the
// pointer's shape); the back-end shows it over its windows (X11: through
// libXcursor), the headless back-end only records it.
#pragma once

#include <cstdint>
#include <vector>

#include "compat/window/gdi/gdi.h"
#include "compat/window/types.h"

namespace compat::win {

// Stock cursors (load_cursor).
inline constexpr uint32_t IDC_ARROW = 32512;
inline constexpr uint32_t IDC_IBEAM = 32513;
inline constexpr uint32_t IDC_CROSS = 32515;

struct icon_info {
    bool icon = true;  // false: a cursor, whose hot spot is given
    uint32_t x_hotspot = 0;
    uint32_t y_hotspot = 0;
    gdi::hbitmap mask = nullptr;   // monochrome: the AND mask (with `color`), or AND over XOR rows (without)
    gdi::hbitmap color = nullptr;  // 32-bit (device-dependent or DIB section) or null
};

// Null when the mask is not a monochrome bitmap, a colour bitmap is not 32
// bits or has another size, or a mask without colour has an odd height. An
// icon's hot spot is its centre.
hicon create_icon_indirect(const icon_info& info);
// Fresh copies of the icon's bitmaps (the caller deletes them), in the
// layout create_icon_indirect takes; the colour bitmap is device-dependent.
bool get_icon_info(hicon icon, icon_info& out);
// Stock cursors are shared and stay (answers true for them without destroying).
// The current cursor cannot be destroyed.
bool destroy_icon(hicon icon);
// A stock cursor (null for an unknown id); it lives for the whole process.
hcursor load_cursor(uint32_t id);

// Makes `cursor` the current one (null: none shown) and answers the previous.
hcursor set_cursor(hcursor cursor);
hcursor get_cursor();

// The pixels a cursor shows: premultiplied BGRA (0xAARRGGBB words), top row
// first. A monochrome cursor's AND 0 / XOR 0 pixels are black, AND 0 / XOR 1
// white, AND 1 / XOR 0 transparent and AND 1 / XOR 1 (inverting the screen on
// the window system) black. A colour cursor whose pixels carry no alpha takes
// opaque colour where the AND mask is 0 and transparency where it is 1.
struct cursor_image {
    int32_t width = 0;
    int32_t height = 0;
    point hotspot;
    std::vector<uint32_t> pixels;
};
bool get_cursor_image(hcursor cursor, cursor_image& out);
// Live icons and cursors made by create_icon_indirect (tests find leaks with it).
int live_icon_count();

}  // namespace compat::win
