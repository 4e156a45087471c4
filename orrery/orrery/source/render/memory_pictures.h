// The pictures of the memory draw context: each takes the caller's pixels in
// one of fourteen draw formats, turns them into I420 with an alpha plane,
// applies rotation, flips and a global alpha, and draws the visible part,
// scaled, onto the draw context's canvas (blended where alpha is involved).
//
//   CMemoryDrawPic_I420              pictures of at least 2 x 2
//   CMemoryDrawPic_I420_1Pixel       one pixel: a solid colour
//   CMemoryDrawPic_I420_Width1Pixel  one column, doubled to two
//   CMemoryDrawPic_I420_Height1Pixel one row, doubled to two
//
// Draw formats: 1 BGRX, 2 BGR24 top-down, 3 BGR24 bottom-up, 4 BGRA, 5
// premultiplied BGRA, 6 I420, 7 YV12, 8 YUY2, 9 UYVY, 10 NV12, 11 I444, 12
// I420 with alpha, 13 RGB24 top-down, 14 RGBA. 24-bit rows are padded to 4
// bytes. Formats 4, 5, 12 and 14 carry alpha.
//
// Threads: the render context's rendering thread. A picture keeps a plain
// pointer to its draw context, which outlives it.
#pragma once

#include <cstdint>

#include "orrery/orrery/source/core/geometry.h"
#include "orrery/orrery/source/core/orrery_base.h"
#include "orrery/orrery/source/windows/draw_contracts.h"

namespace Orrery {

class CMemoryDrawCtx_I420;

// Builds the picture class the rectangle's size calls for. 0x80000001 for a
// rectangle that class refuses (or that does not lie inside `size`),
// 0x80000002 without memory.
ErrorCode CreateMemoryPicture(CMemoryDrawCtx_I420* context, int32_t format, int32_t colour_mode, const int32_t size[2],
                              const OrreryRect& rect, int32_t variant, IDrawPicture** out);

// The bytes a caller's buffer of `format` at width x height holds.
uint64_t MemoryPictureBytes(int32_t format, uint32_t width, uint32_t height);

}  // namespace Orrery
