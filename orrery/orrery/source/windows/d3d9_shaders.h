// The Direct3D 9 draw context's pixel programs, written as C++ functions for
// the software device: its table 1..16 (planar, planar with alpha, YUY2,
// UYVY and NV12 in full range as 1..5 and limited range as 6..10, copy,
// copy times the vertex colour; ps_3_0: the three luma-doubling passes and
// the bicubic downscale). They read the Direct3D 9 channels of their
// textures (L8 -> l,l,l,1; A8L8 -> l,l,l,a; A8R8G8B8 -> b2,b1,b0,b3) and
// share the Direct3D 11 programs' BT.601 conversions, doubling passes and
// cubic weight.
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

}  // namespace Orrery
