// Pixel work of the screen-share elements: the I444 to
// I420 reduction, and the cursor blend onto I420 and 24-bit pictures. Plain
// C++; callers pass only rectangles that lie inside their pictures.
#pragma once

#include <cstdint>

#include "orrery/orrery/source/core/geometry.h"
#include "orrery/orrery/source/core/video_layout.h"

namespace Orrery {

// Three full-size planes (one stride) into I420 of width x height (both
// even): luma copied, each chroma sample the rounded mean of its 2 x 2 block.
void ConvertI444ToI420Box(const uint8_t* y, const uint8_t* u, const uint8_t* v, int32_t stride, uint8_t* dst_y,
                          uint8_t* dst_u, uint8_t* dst_v, int32_t dst_stride_y, int32_t dst_stride_uv,
                          uint32_t width, uint32_t height);

// A cursor drawn at `rect` (picture pixels; its size the displayed size) from
// a straight-alpha BGRA bitmap of `bitmap` pixels, rows 4 x width apart.
struct CursorPlacement {
    OrreryRect rect;
    OrrerySize bitmap;
    const uint8_t* pixels;
};

struct I420Planes {
    uint8_t* y;
    uint8_t* u;
    uint8_t* v;
    int32_t stride_y;
    int32_t stride_uv;
};

// Blends the cursor over the picture pixels of `inside` (a part of the
// cursor's rectangle that lies inside the picture), each picture pixel taking
// the bitmap pixel it falls on. `limited`: BT.601 studio range, else full range.
void BlendCursorOntoI420(const CursorPlacement& cursor, const OrreryRect& inside, bool limited,
                         const I420Planes& picture);
void BlendCursorOnto24(const CursorPlacement& cursor, const OrreryRect& inside, uint8_t* picture, uint64_t stride);

}  // namespace Orrery
