// AVX2 form of the nearest decimation: 32 source samples, 8 outputs a step
// (a byte shuffle in each half, then a 32-bit lane permutation bringing the
// two 4-byte results together); the rest of a row one sample at a time.
#if defined(__x86_64__)

#include "vpp/deinterlace_forms.h"

#include <immintrin.h>

namespace ns_vpp::kernels::deinterlace_forms {

void rvcCNearest_kernel0_avx2(uint8_t* dst, int32_t w, int32_t h, int64_t ds, int64_t step, const uint8_t* src) {
    const int32_t ow = (w + 3) / 4, oh = (h + 3) / 4, whole = w / 32 * 32;
    const __m256i pick = _mm256_setr_epi8(0, 4, 8, 12, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 0, 4, 8, 12, -1,
                                          -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
    const __m256i join = _mm256_setr_epi32(0, 4, 1, 1, 1, 1, 1, 1);
    for (int32_t r = 0; r < oh; ++r) {
        const uint8_t* in = src + r * step;
        uint8_t* out = dst + r * ds;
        int32_t c = 0;
        for (; 4 * c + 32 <= whole; c += 8) {
            const __m256i v = _mm256_shuffle_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + 4 * c)), pick);
            const __m128i eight = _mm256_castsi256_si128(_mm256_permutevar8x32_epi32(v, join));
            _mm_storel_epi64(reinterpret_cast<__m128i*>(out + c), eight);
        }
        for (; c < ow; ++c) out[c] = in[4 * c];
    }
}

}  // namespace ns_vpp::kernels::deinterlace_forms

#endif
