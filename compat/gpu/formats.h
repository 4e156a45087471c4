// Pixel formats of the software device: storage sizes, and texels read as
// normalised floats and written back with UNORM rounding (clamp to [0, 1],
// NaN as 0, round to nearest).
#pragma once

#include <cstdint>

#include "compat/gpu/program.h"
#include "compat/gpu/types.h"

namespace compat::gpu {

struct format_info {
    uint32_t block_bytes = 0;  // bytes of one block
    uint32_t block_width = 1;  // pixels of one block (2 for the packed 4:2:2 formats)
    bool planar = false;       // NV12: an R8 plane and a half-size R8G8 plane
    bool renderable = false;
};

// Zero block_bytes for a format the device does not know.
format_info describe_format(DXGI_FORMAT format);

// The pixel x of the row (x counted in pixels of the view's format).
float4 read_texel(DXGI_FORMAT format, const uint8_t* row, uint32_t x);
void write_texel(DXGI_FORMAT format, uint8_t* row, uint32_t x, const float4& value, uint8_t write_mask = 0xF);

uint8_t unorm8(float v);

}  // namespace compat::gpu
