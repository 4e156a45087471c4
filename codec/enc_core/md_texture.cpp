/*
 * Measures how much a 16x16 block's coarse brightness varies, from the means of its 4x4 blocks,
 * and picks the plain or SIMD routine for the CPU.
 */
#include "codec/enc_core/md_texture.h"

#include "codec/util/cpu_flags.h"

namespace ns_avc {

int32_t MbActivity16x16(const uint8_t* block, int64_t stride) {
    int32_t sum = 0, squares = 0;
    for (int32_t by = 0; by < 4; ++by)
        for (int32_t bx = 0; bx < 4; ++bx) {
            int32_t s = 0;
            for (int32_t y = 0; y < 4; ++y)
                for (int32_t x = 0; x < 4; ++x) s += block[(4 * by + y) * stride + 4 * bx + x];
            const int32_t m = s >> 4;
            sum += m;
            squares += m * m;
        }
    // The sum is at most 16 x 255 = 4080, whose square, 16,646,400, fits 32 bits.
    return squares - ((sum * sum) >> 4);
}

rvcMbActivityKernel rvcSelectMbActivityKernel(uint32_t cpuFlags) {
    rvcMbActivityKernel k = MbActivity16x16;
#if defined(__x86_64__) || defined(__i386__)
    if (cpuFlags & ns_util::cpuflag::sse2) k = MbActivity16x16_sse2;
#endif
#if defined(__x86_64__)
    if (cpuFlags & ns_util::cpuflag::avx2) k = MbActivity16x16_avx2;
#endif
    (void)cpuFlags;
    return k;
}

}  // namespace ns_avc
