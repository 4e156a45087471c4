// AVX2 form of the changed-block count: four 8x8 blocks per 32-byte row
// (VPSADBW, eight rows summed in the 64-bit lanes), then two and one block
// with 16- and 8-byte rows; a block counts when its SAD exceeds 320, as in
// the plain form.
#if defined(__x86_64__)
#include "codec/avc/detect/detect_forms.h"

#include <immintrin.h>

namespace ns_codec::detk_forms {

int32_t rvcCSceneChangeDetect_kernel0_avx2(const uint8_t* a, int64_t as, const uint8_t* b, int64_t bs, int32_t w,
                                           int32_t h) {
    const int32_t blocks = w / 8;
    const __m256i limit = _mm256_set1_epi64x(320);
    int32_t n = 0;
    for (int32_t by = 0; by < h / 8; ++by) {
        const uint8_t* ra = a + by * 8 * as;
        const uint8_t* rb = b + by * 8 * bs;
        int32_t bx = 0;
        for (; bx + 4 <= blocks; bx += 4) {
            __m256i s = _mm256_setzero_si256();
            for (int y = 0; y < 8; ++y)
                s = _mm256_add_epi64(s, _mm256_sad_epu8(
                                            _mm256_loadu_si256(reinterpret_cast<const __m256i*>(ra + y * as + 8 * bx)),
                                            _mm256_loadu_si256(reinterpret_cast<const __m256i*>(rb + y * bs + 8 * bx))));
            const int m = _mm256_movemask_pd(_mm256_castsi256_pd(_mm256_cmpgt_epi64(s, limit)));
            n += (m & 1) + ((m >> 1) & 1) + ((m >> 2) & 1) + ((m >> 3) & 1);
        }
        for (; bx + 2 <= blocks; bx += 2) {
            __m128i s = _mm_setzero_si128();
            for (int y = 0; y < 8; ++y)
                s = _mm_add_epi64(s, _mm_sad_epu8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(ra + y * as + 8 * bx)),
                                                  _mm_loadu_si128(reinterpret_cast<const __m128i*>(rb + y * bs + 8 * bx))));
            n += (_mm_cvtsi128_si32(s) > 320 ? 1 : 0) + (_mm_cvtsi128_si32(_mm_srli_si128(s, 8)) > 320 ? 1 : 0);
        }
        if (bx < blocks) {
            __m128i s = _mm_setzero_si128();
            for (int y = 0; y < 8; ++y)
                s = _mm_add_epi64(s, _mm_sad_epu8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(ra + y * as + 8 * bx)),
                                                  _mm_loadl_epi64(reinterpret_cast<const __m128i*>(rb + y * bs + 8 * bx))));
            n += _mm_cvtsi128_si32(s) > 320 ? 1 : 0;
        }
    }
    _mm256_zeroupper();
    return n;
}

}  // namespace ns_codec::detk_forms
#endif
