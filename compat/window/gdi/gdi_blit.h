// The pixel work behind the GDI stand-in's blits: 32-bit views with signed
// strides, quarter-turn world transforms, nearest or bilinear sampling, copy
// or premultiplied source-over.
#pragma once

#include <cstddef>
#include <cstdint>

#include "compat/window/gdi/gdi.h"
#include "compat/window/types.h"

namespace compat::win::gdi::detail {

// 32-bit B, G, R, A pixels; `top` is the first row of the picture.
struct view {
    uint8_t* top = nullptr;
    int64_t stride = 0;
    int32_t width = 0;
    int32_t height = 0;
    uint32_t* row(int32_t y) const { return reinterpret_cast<uint32_t*>(top + stride * y); }
};

enum class transform_kind { identity, diagonal, swapped, unsupported };
// Diagonal: scales/mirrors and moves; swapped: a quarter turn (x from y).
// Anything else (shears, free rotations) is unsupported.
transform_kind classify(const xform& t);

struct pixel_op {
    bool blend = false;
    bool source_alpha = false;
    uint8_t constant_alpha = 255;
};

// Signed extents: a negative width runs left from x, x included.
struct signed_rect {
    int32_t x = 0, y = 0, w = 0, h = 0;
};

struct blit_request {
    signed_rect dst;
    signed_rect src;
    pixel_op op;
    bool bilinear = false;
};

// The device rectangle a logical one covers under the transform.
rect map_rect(const rect& logical, const xform& t, transform_kind kind);

// Runs the blit into `dst`, limited to the device rectangles `clip` (within dst).
void run_blit(const view& dst, const view& src, const blit_request& r, const xform& t, transform_kind kind,
              const rect* clip, size_t clip_count);

// Opaque fill of a device rectangle (within the view).
void fill(const view& v, const rect& r, uint32_t value);

}  // namespace compat::win::gdi::detail
