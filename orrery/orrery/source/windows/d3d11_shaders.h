// The Direct3D 11 draw code's shader programs, written as C++ functions for
// the software device: picture placement and pass-through vertex programs,
// the nineteen pixel programs of the draw context's table (YUV to RGB in full
// and limited range for every plane layout, RGB times vertex colour, the
// three luma-doubling passes, the bicubic custom blit) and the one-dispatch
// luma doubling. RegisterD3d11Programs makes their byte code known to the
// device (names in d3d11_programs.h).
#pragma once

#include <cstdint>

#include "compat/gpu/program.h"

namespace Orrery {

// Registers every program once per process; true when all are known.
bool RegisterD3d11Programs();

namespace d3d11_shaders {

namespace gpu = compat::gpu;

// BT.601 with the sampled Y, U, V (0..1): full range, or limited range with
// luma offset 0.0625 and chroma offset 0.5. Alpha 1. Not clamped.
gpu::float4 YuvToRgbFull(float y, float u, float v);
gpu::float4 YuvToRgbLimited(float y, float u, float v);

// Pixel-program inputs of the quad: SV_POSITION, COLOR, TEXCOORD.
void VsQuad(const gpu::shader_env& env, const gpu::float4* in, gpu::float4* out);
void VsPass(const gpu::shader_env& env, const gpu::float4* in, gpu::float4* out);
// Table index -> function (0..18).
gpu::pixel_program PixelProgram(int index);
// The span form of a pixel program (null where it has none).
gpu::pixel_span_program SpanProgram(int index);
// Its once-a-draw set-up (null where it has none).
gpu::pixel_span_prepare SpanPrepare(int index);
// Rows the one-texel form of the RGB program has filled (tests see that it ran).
uint64_t OneTexelSpanRows();
void CsUpsample(const gpu::shader_env& env, gpu::UINT gx, gpu::UINT gy, gpu::UINT gz);

// The weight of the custom blit's cubic (a = -0.5) at distance t (in kernel units).
float CubicWeight(float t);

}  // namespace d3d11_shaders
}  // namespace Orrery
