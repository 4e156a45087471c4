// The Direct3D 9 draw context's pixel programs, written as C++ functions for
// the software device: its table 1..16 (planar, planar with alpha, YUY2,
// UYVY and NV12 in full range as 1..5 and limited range as 6..10, copy,
// copy times the vertex colour; ps_3_0: the three luma-doubling passes and
// the bicubic downscale). They read the Direct3D 9 channels of their
// textures (L8 -> l,l,l,1; A8L8 -> l,l,l,a; A8R8G8B8 -> b2,b1,b0,b3) and
// share the Direct3D 11 programs' BT.601 conversions, doubling passes and
// cubic weight. The presenters' table reuses these programs and adds its
// own packed 4:2:2 ones.
#pragma once

#include <cstdint>
#include <vector>

#include "compat/gpu/program.h"

namespace Orrery {

inline constexpr int kD3d9PixelShaders = 16;
// Registers the programs once per process; true when all are known.
bool RegisterD3d9Programs();
// The byte code of table entry 1..16 (empty for entries not made).
const std::vector<uint8_t>& D3d9PixelShaderCode(int number);

// The Direct3D 9 presenters' table 1..14: copy, overlay (sample x diffuse),
// planar, YUY2, UYVY and NV12 in full range (3..6) and limited range
// (7..10), the bicubic downscale (11, ps_3_0) and the three luma-doubling
// passes (12..14, ps_3_0). The packed programs read one point-sampled
// A8R8G8B8 texel per pixel pair, c0.x = the texture's width.
inline constexpr int kD3d9PresenterPrograms = 14;
const std::vector<uint8_t>& D3d9PresenterProgramCode(int number);

}  // namespace Orrery
