#include "codec/enc_core/md_texture.h"

#include "codec/util/cpu_flags.h"

namespace ns_avc {

namespace md_texture_plain {

uint32_t Texture16x16(const uint8_t* src) {
    int64_t sum = 0, squares = 0;
    for (int32_t by = 0; by < 4; ++by)
        for (int32_t bx = 0; bx < 4; ++bx) {
            int32_t s = 0;
            for (int32_t y = 0; y < 4; ++y)
                for (int32_t x = 0; x < 4; ++x) s += src[(4 * by + y) * 16 + 4 * bx + x];
            const int64_t m = s >> 4;
            sum += m;
            squares += m * m;
        }
    return static_cast<uint32_t>(squares - ((sum * sum) >> 4));
}

}  // namespace md_texture_plain

rvcTextureKernel rvcSelectTextureKernel(uint32_t cpuFlags) {
#if defined(__x86_64__)
    if (cpuFlags & ns_util::cpuflag::avx2) return rvcTexture16x16Avx2;
#endif
#if defined(__x86_64__) || defined(__i386__)
    if (cpuFlags & ns_util::cpuflag::sse2) return rvcTexture16x16Sse2;
#else
    (void)cpuFlags;
#endif
    return md_texture_plain::Texture16x16;
}

}  // namespace ns_avc
