// The application-sharing view's system cursor: the sharer's cursor frame
// made into a cursor of the window layer (one per cursor shape id; the view
// sets it over its window while it has the focus).
//
// Used on the view's window thread (and by the view's destruction) under the
// view lock.
#pragma once

#include <cstdint>

#include "compat/window/cursor.h"
#include "compat/window/gdi/gdi.h"
#include "orrery/orrery/source/core/container.h"

namespace Orrery {

// The fields of a cursor frame that a cursor icon is made from (the frame has
// passed the view's cursor check: the buffers hold what its size, stride and
// depth need).
struct CursorIconBits {
    int32_t hot_x = 0;
    int32_t hot_y = 0;
    int32_t width = 0;
    int32_t height = 0;
    int32_t stride = 0;  // bytes per row of the 32-bit colour buffer
    int32_t depth = 0;   // 1 or 32 (the low byte of the frame's value)
    const uint8_t* mask = nullptr;
    uint32_t mask_length = 0;
    const uint8_t* color = nullptr;
    uint32_t color_length = 0;
};

// Reads the fields from a cursor frame; false when a buffer is missing.
bool ReadCursorIconBits(IContainer* cursor, CursorIconBits* out);

// A monochrome bitmap of width x height from `height` rows of `stride` bytes
// (the first pixel in the high bit). Only the first (width + 7) / 8 bytes of
// each row are read, and the last row no further.
compat::win::gdi::hbitmap CreateMaskBitmap(int32_t width, int32_t height, const uint8_t* rows, int32_t stride);

// A cursor (not an icon) with the image size and hot spot of `bits`:
// 32 bits: AND mask rows of m = ((width + 31) / 32) x 4 bytes and a colour
// picture made as a top-down bit-field DIB section on `window`'s device
// context; 1 bit: the first height x m bytes of the mask (AND) over the
// first height x m bytes of the colour buffer (XOR). Null on failure.
compat::win::hicon BuildCursorIconFromBits(const CursorIconBits& bits, compat::win::hwnd window);

// The icon of the held cursor frame, kept while the shape id stays.
class CASViewCursorIcon {
public:
    CASViewCursorIcon() = default;
    ~CASViewCursorIcon() { Reset(); }
    CASViewCursorIcon(const CASViewCursorIcon&) = delete;
    CASViewCursorIcon& operator=(const CASViewCursorIcon&) = delete;

    // The icon for `cursor` (null: none): the kept one when it was built for
    // the cursor's shape id, else a new one (the old one is destroyed first).
    compat::win::hicon BuildCursorIcon(IContainer* cursor, compat::win::hwnd window);
    // Whether an icon exists and was built for this shape id.
    bool IsFor(int32_t shape_id) const { return icon_ != nullptr && shape_id_ == shape_id; }
    compat::win::hicon Icon() const { return icon_; }
    void Reset();

private:
    compat::win::hicon icon_ = nullptr;
    int32_t shape_id_ = 0;
};

}  // namespace Orrery
