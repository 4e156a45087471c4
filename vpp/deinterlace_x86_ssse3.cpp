// SSSE3 form of the nearest decimation: 16 source samples, 4 outputs a step
// by one byte shuffle (0, 4, 8, 12); the rest of a row one sample at a time.
#if defined(__x86_64__)

#include "vpp/deinterlace_forms.h"

#include <tmmintrin.h>

namespace ns_vpp::kernels::deinterlace_forms {

void rvcCNearest_kernel0_ssse3(uint8_t* dst, int32_t w, int32_t h, int64_t ds, int64_t step, const uint8_t* src) {
    const int32_t ow = (w + 3) / 4, oh = (h + 3) / 4, whole = w / 16 * 16;
    const __m128i pick = _mm_setr_epi8(0, 4, 8, 12, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
    for (int32_t r = 0; r < oh; ++r) {
        const uint8_t* in = src + r * step;
        uint8_t* out = dst + r * ds;
        int32_t c = 0;
        for (; 4 * c + 16 <= whole; c += 4) {
            const __m128i v = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 4 * c)), pick);
            const int32_t four = _mm_cvtsi128_si32(v);
            __builtin_memcpy(out + c, &four, 4);
        }
        for (; c < ow; ++c) out[c] = in[4 * c];
    }
}

}  // namespace ns_vpp::kernels::deinterlace_forms

#endif
