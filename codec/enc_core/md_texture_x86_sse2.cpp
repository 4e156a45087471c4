// SSE2 form of MbActivity16x16 (unaligned row loads): the sums of the 4x4 blocks by PSADBW
// against zero (each 8-byte half of a row gives two blocks' row sums after a
// shuffle), then the same integer arithmetic as the reference.
#if defined(__x86_64__) || defined(__i386__)

#include <emmintrin.h>

#include "codec/enc_core/md_texture.h"

namespace ns_avc {

int32_t MbActivity16x16_sse2(const uint8_t* block, int64_t stride) {
    const __m128i zero = _mm_setzero_si128();
    int32_t sum = 0, squares = 0;
    for (int32_t by = 0; by < 4; ++by) {
        // Columns 0-3 / 8-11 and 4-7 / 12-15 of the band's four rows.
        __m128i evenBlocks = zero, oddBlocks = zero;
        const __m128i maskEven = _mm_set_epi32(0, -1, 0, -1);
        for (int32_t y = 0; y < 4; ++y) {
            const __m128i row = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + (4 * by + y) * stride));
            const __m128i even = _mm_and_si128(row, maskEven);                  // blocks 0 and 2
            const __m128i odd = _mm_andnot_si128(maskEven, row);                // blocks 1 and 3
            evenBlocks = _mm_add_epi64(evenBlocks, _mm_sad_epu8(even, zero));
            oddBlocks = _mm_add_epi64(oddBlocks, _mm_sad_epu8(odd, zero));
        }
        const int32_t s[4] = {_mm_cvtsi128_si32(evenBlocks), _mm_cvtsi128_si32(oddBlocks),
                              _mm_cvtsi128_si32(_mm_srli_si128(evenBlocks, 8)),
                              _mm_cvtsi128_si32(_mm_srli_si128(oddBlocks, 8))};
        for (int32_t v : s) {
            const int32_t m = v >> 4;
            sum += m;
            squares += m * m;
        }
    }
    return squares - ((sum * sum) >> 4);
}

}  // namespace ns_avc

#endif
