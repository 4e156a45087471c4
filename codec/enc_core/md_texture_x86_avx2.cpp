// AVX2 form of MbActivity16x16: four rows of a band in two registers
// (unaligned loads), the 4x4 blocks' sums by VPSADBW against zero on the
// even and odd 4-byte groups, the two 128-bit halves folded; then the same
// integer arithmetic as the reference.
#if defined(__x86_64__)

#include <immintrin.h>

#include "codec/enc_core/md_texture.h"

namespace ns_avc {

namespace {
// Two 16-byte rows in the low and high half of one register.
inline __m256i Rows(const uint8_t* low, const uint8_t* high) {
    return _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(low))),
                                   _mm_loadu_si128(reinterpret_cast<const __m128i*>(high)), 1);
}
}  // namespace

int32_t MbActivity16x16_avx2(const uint8_t* block, int64_t stride) {
    const __m256i zero = _mm256_setzero_si256();
    const __m256i maskEven = _mm256_set_epi32(0, -1, 0, -1, 0, -1, 0, -1);
    int32_t sum = 0, squares = 0;
    for (int32_t by = 0; by < 4; ++by) {
        const uint8_t* band = block + 4 * by * stride;
        const __m256i rows01 = Rows(band, band + stride);
        const __m256i rows23 = Rows(band + 2 * stride, band + 3 * stride);
        // 64-bit lanes: blocks 0 and 2 (even) or 1 and 3 (odd) of rows 0 | 1 (and 2 | 3).
        const __m256i even = _mm256_add_epi64(_mm256_sad_epu8(_mm256_and_si256(rows01, maskEven), zero),
                                              _mm256_sad_epu8(_mm256_and_si256(rows23, maskEven), zero));
        const __m256i odd = _mm256_add_epi64(_mm256_sad_epu8(_mm256_andnot_si256(maskEven, rows01), zero),
                                             _mm256_sad_epu8(_mm256_andnot_si256(maskEven, rows23), zero));
        const __m128i e = _mm_add_epi64(_mm256_castsi256_si128(even), _mm256_extracti128_si256(even, 1));
        const __m128i o = _mm_add_epi64(_mm256_castsi256_si128(odd), _mm256_extracti128_si256(odd, 1));
        const int32_t s[4] = {_mm_cvtsi128_si32(e), _mm_cvtsi128_si32(o), _mm_cvtsi128_si32(_mm_srli_si128(e, 8)),
                              _mm_cvtsi128_si32(_mm_srli_si128(o, 8))};
        for (int32_t v : s) {
            const int32_t m = v >> 4;
            sum += m;
            squares += m * m;
        }
    }
    _mm256_zeroupper();
    return squares - ((sum * sum) >> 4);
}

}  // namespace ns_avc

#endif
