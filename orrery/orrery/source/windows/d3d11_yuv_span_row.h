// The row record of the YUV 4:2:0 row kernel family (d3d11_yuv_span.h):
// plain data only, so that the vector forms' files can include it.
#pragma once

#include <cstdint>

namespace Orrery::kernels::yuv_span {

// s = 16 Y - luma_offset; the rest are Q12 factors of the sixteenths.
struct coefficients {
    int16_t luma, luma_offset, rv, gu, gv, bu;
};
// Full range: R = Y + 1.402 Cr, G = Y - 0.34413 Cb - 0.71414 Cr, B = Y + 1.772 Cb.
inline constexpr coefficients kFullRange{4096, 0, 5743, -1410, -2925, 7258};
// Limited range: 1.164 (Y - 0.0625), 1.596, -0.392, -0.813, 2.017.
inline constexpr coefficients kLimitedRange{4768, 255, 6537, -1606, -3330, 8262};

struct row {
    const uint8_t* y = nullptr;
    const uint8_t* u_near = nullptr;  // the chroma row nearer the output row (weight 3/4)
    const uint8_t* u_far = nullptr;   // the other one (weight 1/4)
    const uint8_t* v_near = nullptr;
    const uint8_t* v_far = nullptr;
    coefficients k = kFullRange;
    int32_t phase = 0;   // 1 when the first pixel sits at an odd luma column
    bool bgr = true;     // B, G, R, 255 (else R, G, B, 255)
};

}  // namespace Orrery::kernels::yuv_span
