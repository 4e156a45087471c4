// Conversions between the graph's rectangles and the platform's, mirrored
// rectangles, and the world transforms of quarter turns combined with mirrors.
#pragma once

#include <cstdint>

#include "compat/window/gdi/gdi.h"
#include "compat/window/types.h"
#include "orrery/orrery/source/core/geometry.h"

namespace Orrery {

using RECT = compat::win::rect;
using XFORM = compat::win::gdi::xform;

// A negative width becomes left > right (x is then the right-most column).
void OrreryRectToRECT(const OrreryRect& in, RECT* out);
void RECTToOrreryRect(const RECT& in, OrreryRect* out);
// Only a flag equal to 1 mirrors its axis.
void ApplyMirrorToRect(int32_t horizontal, int32_t vertical, OrreryRect* rect);
// Rotation code 0..3 (other values as 0), then the mirrors; translations in
// units of the unit square. Nonzero on success.
int32_t BuildRotationXform(int32_t rotation, int32_t horizontal, int32_t vertical, XFORM* out);
// For rotations 1 and 3: the other quarter turn with the mirror flags exchanged.
int32_t BuildInverseRotationXform(int32_t rotation, int32_t horizontal, int32_t vertical, XFORM* out);
// How many times smaller a picture of `size` is shown in `destination` (two
// sizes): the smaller of the two axis ratios, the destination's axes exchanged
// for rotations 1 and 3 (bit 1 ignored). Destination sizes keep their signs.
float GetDownscaleRatio(int32_t rotation, const int32_t size[2], const int32_t dstSize[2]);

}  // namespace Orrery
