// The span form of the planar and NV12 conversions for quads drawn scaled,
// the presenter's usual case (a picture fitted into its window). Each plane
// is read as the device's sampler reads it at this draw: the one level and
// filter it takes there (shader_env::sample_choice), clamped addressing,
// weights at 1/256 of a texel. The texel columns and weights are worked out
// once per draw and row thread and shared by its rows, the texel rows and
// weights once per row; the row kernel (d3d11_yuv_scaled_row.h, its fastest
// form for the processor) filters and converts in fixed point, within 1 of
// the pixels shaded one by one.
//
// Answers false without writing when the draw is outside that case (turned
// or mirrored texture coordinates, a sampler that blends two levels or does
// not clamp, planes of unexpected formats), and the row is then shaded pixel
// by pixel.
#pragma once

#include <cstdint>

#include "compat/gpu/program.h"

namespace Orrery::d3d11_shaders {

namespace gpu = compat::gpu;

// `tex` is the index of the texture coordinate among the pixel inputs; the
// planes are resources 0 (luma), 1 (U, or NV12's UV pairs) and 2 (V), all
// read through sampler 0.
bool SpanYuvScaled(const gpu::shader_env& env, const gpu::pixel_span& s, int tex, bool limited, bool nv12);

// Rows drawn by SpanYuvScaled since the program started (for tests).
uint64_t ScaledSpanRows();

}  // namespace Orrery::d3d11_shaders
