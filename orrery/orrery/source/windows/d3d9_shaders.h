// The Direct3D 9 draw context's pixel programs, written as C++ functions for
// the software device: its table 1..16 (planar, planar with alpha, YUY2,
// UYVY and NV12 in full range as 1..5 and limited range as 6..10, copy,
// copy times the vertex colour). They read the Direct3D 9 channels of their
// textures (L8 -> l,l,l,1; A8L8 -> l,l,l,a; A8R8G8B8 -> b2,b1,b0,b3) and
// convert with the BT.601 kernels the Direct3D 11 programs use.
// Programs 13..16 (directional cubic and bicubic downscale) are not made
// yet: the context leaves those table entries empty, as it does on a device
// that refuses them.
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
