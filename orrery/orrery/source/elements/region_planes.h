// The planes of a frame's valid rectangle inside a tightly stored picture,
// as the detectors, the gesture recognisers and the Tessel splitter hand
// them to their processors.
#pragma once

#include <cstdint>

#include "orrery/orrery/source/core/container.h"
#include "orrery/orrery/source/core/geometry.h"

namespace Orrery {

struct RegionPlanes {
    int32_t format = 0;
    const uint8_t* p0 = nullptr;
    const uint8_t* p1 = nullptr;  // the second chroma plane of YV12 comes first: U, then V
    const uint8_t* p2 = nullptr;
    int32_t s0 = 0;
    int32_t s1 = 0;
};

// The planes at the corner {x, y} of a picture of `format` and size W × H at
// `base`. False for RGBA32 and the formats without a variant.
bool FindRegionPlanes(int32_t format, const uint8_t* base, uint32_t W, uint32_t H, uint32_t x, uint32_t y,
                      RegionPlanes* out);
// The same for a frame: its format, buffer, size and valid rectangle.
bool FindFrameRegionPlanes(IContainer* frame, RegionPlanes* out, OrreryRect* rect);

}  // namespace Orrery
