// The row record of the scaled YUV row kernel family (d3d11_yuv_scaled_row.h):
// plain data only, so that the vector forms' files can include it.
#pragma once

#include <cstdint>

#include "orrery/orrery/source/windows/d3d11_yuv_span_row.h"

namespace Orrery::kernels::yuv_scaled_row {

using yuv_span::coefficients;
using yuv_span::kFullRange;
using yuv_span::kLimitedRange;

// Two texel rows of one plane and the second row's weight (0..256).
// `columns` texels are read from each (NV12's UV pairs: 2 * columns bytes).
struct plane {
    const uint8_t* top = nullptr;
    const uint8_t* bottom = nullptr;
    int32_t wy = 0;
    int32_t columns = 0;
};

// Where output pixel k reads a plane: texels index[k] and index[k] + 1 of the
// blended row, weighed by weight[k] & 0xFFFF and weight[k] >> 16 (summing to
// 256; the second weight is 0 where the sampler clamps to one texel or takes
// the nearest, so index[k] + 1 may be `columns` there).
struct taps {
    const int32_t* index = nullptr;
    const int32_t* weight = nullptr;
};

struct row {
    plane y;
    plane u;  // U, or NV12's UV pairs
    plane v;  // V (not read for NV12)
    taps y_taps;
    taps c_taps;  // shared by U and V
    // The blended rows: room for y.columns + 1 values, and u.columns + 1 for
    // each of U and V (the last value is the one read at weight 0).
    int16_t* blend_y = nullptr;
    int16_t* blend_u = nullptr;
    int16_t* blend_v = nullptr;
    coefficients k = kFullRange;
    bool nv12 = false;
    bool bgr = true;      // B, G, R, 255 (else R, G, B, 255)
    bool blended = false;  // the blend rows are filled already (a form's tail handed to the reference)
};

}  // namespace Orrery::kernels::yuv_scaled_row
