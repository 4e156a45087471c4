/*
 * Turns a received cursor frame into a native cursor handle and keeps the last one built, keyed by
 * the frame's shape number. On a new shape the old handle is destroyed first, then the frame's
 * attributes are read into a plain struct, checked against their buffer lengths and made into GDI
 * bitmaps. Frames of 32 bits per pixel get a colour bitmap with alpha beside the mask; other
 * depths are drawn from two stacked one-bit planes.
 */
#include "orrery/orrery/source/asview/as_view_cursor_icon.h"

#include <cstring>
#include <vector>

#include "orrery/orrery/source/core/frame_attributes.h"
#include "orrery/orrery/source/core/frame_keys.h"

namespace Orrery {

namespace gdi = compat::win::gdi;
namespace win = compat::win;

namespace {

// Mask rows are padded to 4 bytes: width 32 gives 4, width 33 gives 8.
int32_t MaskRowBytes(int32_t width) { return (width + 31) / 32 * 4; }

}  // namespace

// False only means a null argument or a missing plane; sizes and lengths are left for
// BuildCursorIconFromBits to check.
bool ReadCursorIconBits(IContainer* cursor, CursorIconBits* out) {
    if (cursor == nullptr || out == nullptr) return false;
    const OrrerySize hot = GetFrameSize_064DFF84(cursor);
    const OrrerySize size = GetFrameSize_C5550B6D(cursor);
    out->hot_x = hot.width;
    out->hot_y = hot.height;
    out->width = size.width;
    out->height = size.height;
    out->stride = GetFrameIntValue_B2F3410C(cursor);
    out->depth = GetAttributeIntValue(cursor, key::cursor_bits_per_pixel) & 0xFF;
    out->mask = GetFrameData_D4B67E0D(cursor);
    out->mask_length = GetFrameDataLength_D4B67E0D(cursor);
    out->color = GetFrameData_A88B0B42(cursor);
    out->color_length = GetFrameDataLength_A88B0B42(cursor);
    return out->mask != nullptr && out->color != nullptr;
}

// The length of `rows` is not passed, so the caller must have checked that it holds `height` rows
// of `stride` bytes.
gdi::hbitmap CreateMaskBitmap(int32_t width, int32_t height, const uint8_t* rows, int32_t stride) {
    if (width <= 0 || height <= 0 || rows == nullptr) return nullptr;
    // Whole bytes of each row (the last pixels of a width that is not a
    // multiple of 8 included), in the bitmap's 2-byte rows.
    const size_t used = static_cast<size_t>(width + 7) / 8;
    // Width 20 uses 3 bytes of a source row but takes 4 here, and the tail mask 0xF0 keeps the
    // last 4 pixels.
    const size_t packed = static_cast<size_t>(width + 15) / 16 * 2;
    if (stride < 0 || static_cast<size_t>(stride) < used) return nullptr;
    // Bits past the width are cleared, so equal cursors give equal bitmaps.
    const uint8_t tail = static_cast<uint8_t>(0xFF00u >> (width % 8 == 0 ? 8 : width % 8));
    std::vector<uint8_t> buffer(packed * static_cast<size_t>(height), 0);
    for (int32_t y = 0; y < height; ++y) {
        uint8_t* to = buffer.data() + packed * static_cast<size_t>(y);
        std::memcpy(to, rows + static_cast<size_t>(stride) * static_cast<size_t>(y), used);
        to[used - 1] &= tail;
    }
    return gdi::create_bitmap(width, height, 1, 1, buffer.data());
}

win::hicon BuildCursorIconFromBits(const CursorIconBits& b, win::hwnd window) {
    if (b.width <= 0 || b.height <= 0 || b.mask == nullptr || b.color == nullptr) return nullptr;
    const int32_t m = MaskRowBytes(b.width);
    const uint64_t plane = uint64_t{static_cast<uint32_t>(m)} * static_cast<uint32_t>(b.height);
    gdi::hbitmap mask = nullptr;
    gdi::hbitmap color = nullptr;
    if (b.depth == 32) {
        // The last colour row needs only its pixels, not the full stride: 32 x 32 with stride 256
        // needs 256 * 31 + 128 = 8064 bytes.
        if (b.stride < 4 * b.width || b.mask_length < plane ||
            b.color_length < uint64_t{static_cast<uint32_t>(b.stride)} * static_cast<uint32_t>(b.height - 1) + 4u * static_cast<uint32_t>(b.width))
            return nullptr;
        mask = CreateMaskBitmap(b.width, b.height, b.mask, m);
        if (mask == nullptr) return nullptr;
        gdi::bitmap_v5_header h;
        h.base.size = sizeof h;
        h.base.width = b.width;
        // A negative height makes the bitmap top-down, so the copy loop below can write row 0
        // first.
        h.base.height = -b.height;
        h.base.planes = 1;
        h.base.bit_count = 32;
        h.base.compression = gdi::BI_BITFIELDS;
        h.base.size_image = static_cast<uint32_t>(b.height) * static_cast<uint32_t>(b.width) * 4;
        h.red_mask = 0x00FF0000;
        h.green_mask = 0x0000FF00;
        h.blue_mask = 0x000000FF;
        h.alpha_mask = 0xFF000000;
        gdi::hdc dc = gdi::get_dc(window);
        void* bits = nullptr;
        color = gdi::create_dib_section(dc, reinterpret_cast<const gdi::bitmap_info*>(&h), gdi::DIB_RGB_COLORS, &bits);
        if (dc != nullptr) gdi::release_dc(window, dc);
        if (color == nullptr || bits == nullptr) {
            gdi::delete_object(mask);
            if (color != nullptr) gdi::delete_object(color);
            return nullptr;
        }
        const size_t row = static_cast<size_t>(b.width) * 4;
        for (int32_t y = 0; y < b.height; ++y)
            std::memcpy(static_cast<uint8_t*>(bits) + row * static_cast<size_t>(y),
                        b.color + static_cast<size_t>(b.stride) * static_cast<size_t>(y), row);
    } else {
        // AND rows over XOR rows, exactly height x m bytes of each buffer.
        if (b.mask_length < plane || b.color_length < plane) return nullptr;
        std::vector<uint8_t> both(static_cast<size_t>(plane) * 2);
        std::memcpy(both.data(), b.mask, static_cast<size_t>(plane));
        std::memcpy(both.data() + plane, b.color, static_cast<size_t>(plane));
        // With no colour bitmap, the icon call expects a mask of double height, AND half on top: a
        // 32 x 32 cursor has 128 bytes per plane and becomes a 32 x 64 bitmap.
        mask = CreateMaskBitmap(b.width, 2 * b.height, both.data(), m);
        if (mask == nullptr) return nullptr;
    }
    win::icon_info info;
    // False makes a cursor rather than an icon, so the hot spot is honoured.
    info.icon = false;
    info.x_hotspot = static_cast<uint32_t>(b.hot_x);
    info.y_hotspot = static_cast<uint32_t>(b.hot_y);
    info.mask = mask;
    info.color = color;
    win::hicon icon = win::create_icon_indirect(info);
    // The icon holds its own copies of the bitmaps, so both are deleted whether or not it was
    // created.
    gdi::delete_object(mask);
    if (color != nullptr) gdi::delete_object(color);
    return icon;
}

// The returned handle stays owned by this object and is valid until a different shape arrives or
// Reset runs; callers must not destroy it.
win::hicon CASViewCursorIcon::BuildCursorIcon(IContainer* cursor, win::hwnd window) {
    if (cursor == nullptr) return nullptr;
    const int32_t shape = GetFrameInt_62D4F9C0(cursor);
    if (IsFor(shape)) return icon_;
    Reset();
    CursorIconBits bits;
    if (!ReadCursorIconBits(cursor, &bits)) return nullptr;
    icon_ = BuildCursorIconFromBits(bits, window);
    // The shape number is recorded only with a live icon, so a failed build is not remembered as
    // that shape.
    if (icon_ != nullptr) shape_id_ = shape;
    return icon_;
}

void CASViewCursorIcon::Reset() {
    if (icon_ == nullptr) return;
    // The current cursor cannot be destroyed: stop showing it first.
    if (win::get_cursor() == icon_) win::set_cursor(nullptr);
    win::destroy_icon(icon_);
    icon_ = nullptr;
    shape_id_ = 0;
}

}  // namespace Orrery
