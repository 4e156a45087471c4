/*
 * Drops the fourth byte of each pixel, row by row; separate pitches let either side have padding,
 * and those padding bytes are left untouched.
 */
#include "orrery/orrery/source/core/byte_order_conversions.h"

namespace Orrery {

void Reduce32To24(const uint8_t* src, uint64_t src_pitch, uint8_t* dst, uint64_t dst_pitch, uint32_t width,
                  uint32_t height) {
    for (uint32_t y = 0; y < height; ++y) {
        const uint8_t* s = src + y * src_pitch;
        uint8_t* d = dst + y * dst_pitch;
        for (uint32_t x = 0; x < width; ++x, s += 4, d += 3) {
            d[0] = s[0];
            d[1] = s[1];
            d[2] = s[2];
        }
    }
}

}  // namespace Orrery
