// GDI objects over the window layer's software pixels: DIB sections and
// device-dependent bitmaps, memory device contexts, window device contexts,
// clip regions, world transforms (quarter turns and mirrors), opaque fills,
// BitBlt / StretchBlt (negative extents mirror; COLORONCOLOR picks the nearest
// pixel, HALFTONE filters bilinearly), AlphaBlend of premultiplied pixels,
// CopyImage and GetDIBits.
//
// Handles name objects in a process-wide table; a deleted or unknown handle is
// refused. An object is used by one thread at a time (its drawing thread);
// the table itself is locked. A window DC draws by presenting through the
// window layer, which is safe from any thread.
#pragma once

#include <cstdint>

#include "compat/window/types.h"

namespace compat::win::gdi {

struct object_tag;
using hgdiobj = object_tag*;
using hbitmap = hgdiobj;
using hrgn = hgdiobj;
struct dc_tag;
using hdc = dc_tag*;

// The 40-byte header of a device-independent bitmap.
struct bitmap_info_header {
    uint32_t size = 40;
    int32_t width = 0;
    int32_t height = 0;  // positive: bottom-up rows; negative: top-down
    uint16_t planes = 1;
    uint16_t bit_count = 32;
    uint32_t compression = 0;  // only uncompressed RGB rows
    uint32_t size_image = 0;
    int32_t x_pels_per_meter = 0;
    int32_t y_pels_per_meter = 0;
    uint32_t clr_used = 0;
    uint32_t clr_important = 0;
};
static_assert(sizeof(bitmap_info_header) == 40);

// The 124-byte header of a device-independent bitmap with colour masks and
// colour-space fields (the fields past the masks are not used here).
struct bitmap_v5_header {
    bitmap_info_header base;
    uint32_t red_mask = 0;
    uint32_t green_mask = 0;
    uint32_t blue_mask = 0;
    uint32_t alpha_mask = 0;
    uint32_t cs_type = 0;
    uint8_t endpoints[36] = {};
    uint32_t gamma_red = 0;
    uint32_t gamma_green = 0;
    uint32_t gamma_blue = 0;
    uint32_t intent = 0;
    uint32_t profile_data = 0;
    uint32_t profile_size = 0;
    uint32_t reserved = 0;
};
static_assert(sizeof(bitmap_v5_header) == 124);

inline constexpr uint32_t BI_RGB = 0;
inline constexpr uint32_t BI_BITFIELDS = 3;

// A header followed by room for 256 colour entries (unused for 24 and 32 bits).
struct bitmap_info {
    bitmap_info_header header;
    uint32_t colors[256] = {};
};

// What GetObject answers for any bitmap (32 bytes).
struct bitmap_desc {
    int32_t type = 0;
    int32_t width = 0;
    int32_t height = 0;  // always positive
    int32_t width_bytes = 0;
    uint16_t planes = 1;
    uint16_t bits_pixel = 0;
    void* bits = nullptr;  // null for device-dependent bitmaps
};
static_assert(sizeof(bitmap_desc) == 32);

// What GetObject answers for a DIB section when asked for this much (104 bytes).
struct dib_section_desc {
    bitmap_desc bm;
    bitmap_info_header header;
    uint32_t bitfields[3] = {0, 0, 0};
    void* section = nullptr;
    uint32_t offset = 0;
};
static_assert(sizeof(dib_section_desc) == 104);

struct xform {
    float m11 = 1, m12 = 0, m21 = 0, m22 = 1, dx = 0, dy = 0;
};

struct blend_function {
    uint8_t op = 0;  // AC_SRC_OVER
    uint8_t flags = 0;
    uint8_t constant_alpha = 255;
    uint8_t alpha_format = 0;  // AC_SRC_ALPHA: the source carries premultiplied alpha
};

inline constexpr uint32_t DIB_RGB_COLORS = 0;
inline constexpr uint32_t SRCCOPY = 0x00CC0020;
inline constexpr uint8_t AC_SRC_OVER = 0;
inline constexpr uint8_t AC_SRC_ALPHA = 1;
inline constexpr int GM_COMPATIBLE = 1;
inline constexpr int GM_ADVANCED = 2;
inline constexpr int MWT_IDENTITY = 1;
inline constexpr int IMAGE_BITMAP = 0;
inline constexpr uint32_t LR_DEFAULTSIZE = 0x40;
inline constexpr uint32_t LR_CREATEDIBSECTION = 0x2000;
inline constexpr uint32_t ETO_OPAQUE = 2;
inline constexpr int ERROR_REGION = 0;

// Bitmaps. 24- and 32-bit uncompressed DIB sections; rows of
// ((bits x width + 31) / 32) x 4 bytes. 32-bit sections may also be
// BI_BITFIELDS with the masks red 0x00FF0000, green 0x0000FF00, blue
// 0x000000FF (after a 40-byte header, or in a 108- or 124-byte one, whose
// alpha mask is 0 or 0xFF000000); other masks are refused. Null for a bad
// header or a side above 32767.
hbitmap create_dib_section(hdc dc, const bitmap_info* info, uint32_t usage, void** bits);
// A device-dependent bitmap of 1 plane: 1 bit (monochrome, rows of
// ((width + 15) / 16) x 2 bytes, the first pixel in the high bit, 1 = white)
// or 32 bits (rows of 4 x width bytes). `bits` (may be null: all 0) holds
// height such rows. Other formats are refused. Monochrome bitmaps cannot be
// selected into a DC or blitted; they serve as masks (icons and cursors).
hbitmap create_bitmap(int32_t width, int32_t height, uint32_t planes, uint32_t bits_per_pixel, const void* bits);
// Copies up to `size` bytes of a device-dependent bitmap's rows (in the layout
// create_bitmap takes); answers the bytes copied, 0 on failure.
int32_t get_bitmap_bits(hbitmap bitmap, int32_t size, void* out);
// A 32-bit device-dependent bitmap (GetObject answers its 32-byte form only).
hbitmap create_compatible_bitmap(hdc dc, int32_t width, int32_t height);
// 32 for any bitmap, 104 for a DIB section asked with at least 104 bytes; 0 when
// the handle is not a bitmap or `size` is below 32.
int get_object(hgdiobj object, int size, void* out);
// False for an unknown handle and for a bitmap selected into a DC.
bool delete_object(hgdiobj object);
// Whether the handle names a live object.
bool is_object(hgdiobj object);

// Device contexts. A window DC draws into the window's client area; the
// screen DC (null window) only serves as a reference.
hdc get_dc(hwnd window);
int release_dc(hwnd window, hdc dc);
// A memory DC, holding a 1 x 1 stock bitmap until one is selected.
hdc create_compatible_dc(hdc reference);
bool delete_dc(hdc dc);
// Bitmaps only; answers the previous bitmap, null on failure.
hgdiobj select_object(hdc dc, hgdiobj object);
// The bitmap currently selected.
hbitmap current_bitmap(hdc dc);

colorref set_bk_color(hdc dc, colorref color);
colorref get_bk_color(hdc dc);
// ExtTextOut with ETO_OPAQUE and no text: fills `r` (logical, world transform
// applied) with the background colour, opaque.
bool ext_text_out(hdc dc, int32_t x, int32_t y, uint32_t options, const rect* r, const char16_t* text, uint32_t count);
int set_stretch_blt_mode(hdc dc, int mode);
int get_stretch_blt_mode(hdc dc);
bool set_brush_org(hdc dc, int32_t x, int32_t y, point* previous);

// Regions and clipping (device coordinates). A null region removes the clip.
hrgn create_rect_rgn_indirect(const rect& r);
hrgn create_rect_rgn(int32_t left, int32_t top, int32_t right, int32_t bottom);
int select_clip_rgn(hdc dc, hrgn region);
// The clip's bounding box in logical coordinates (the target's bounds when none).
int get_clip_box(hdc dc, rect* out);

// World transforms.
int set_graphics_mode(hdc dc, int mode);
bool set_world_transform(hdc dc, const xform* transform);
bool modify_world_transform(hdc dc, const xform* transform, int mode);
bool get_world_transform(hdc dc, xform* out);
// out = first followed by second.
bool combine_transform(xform* out, const xform* first, const xform* second);

// Blits from a memory DC holding a 32- or 24-bit bitmap (AlphaBlend: 32 bits
// only). Negative extents mirror (GDI's rule: the start pixel
// is included and the span runs back). Under a world transform the logical
// destination is mapped through it; axes the transform mirrors in place keep
// the start-pixel rule.
bool bit_blt(hdc dst, int32_t x, int32_t y, int32_t w, int32_t h, hdc src, int32_t sx, int32_t sy, uint32_t rop);
bool stretch_blt(hdc dst, int32_t x, int32_t y, int32_t w, int32_t h, hdc src, int32_t sx, int32_t sy, int32_t sw,
                 int32_t sh, uint32_t rop);
// Negative extents are refused, as are source rectangles outside the source.
bool alpha_blend(hdc dst, int32_t x, int32_t y, int32_t w, int32_t h, hdc src, int32_t sx, int32_t sy, int32_t sw,
                 int32_t sh, blend_function blend);

// A copy of a bitmap; with LR_CREATEDIBSECTION a DIB section of the same
// bits per pixel, bottom-up.
hbitmap copy_image(hbitmap source, int type, int32_t cx, int32_t cy, uint32_t flags);
// Rows of the bitmap in the layout of `info` (32 or 24 bits; a negative height
// asks for top-down rows). With null bits only fills the header. Answers the
// number of rows copied, 0 on failure.
int get_dibits(hdc dc, hbitmap bitmap, uint32_t start, uint32_t lines, void* bits, bitmap_info* info, uint32_t usage);

// Live objects and DCs (tests use it to find leaks).
int live_object_count();

}  // namespace compat::win::gdi
