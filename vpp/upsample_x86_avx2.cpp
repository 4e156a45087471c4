// AVX2 forms of the cubic resampler's vertical row kernels: 16 output bytes
// a step with the arithmetic of the SSE4.1 forms; a count that is not a
// multiple of 16 ends with one step over its last 16 bytes; fewer than 16 go
// to the reference.
#if defined(__x86_64__)

#include "vpp/upsample_forms.h"

#include <immintrin.h>

namespace ns_vpp::kernels::upsample_forms {

namespace {

template <int T>
void vertical(const int16_t* src, const int16_t* taps, uint8_t* dst, int32_t count, int64_t stride, int32_t tap_count) {
    if (count < 16) return upsample::vertical_ref(src, taps, dst, count, stride, tap_count);
    __m256i w[T / 2];
    for (int k = 0; k < T / 2; ++k)
        w[k] = _mm256_set1_epi32(static_cast<int32_t>(
            (static_cast<uint32_t>(static_cast<uint16_t>(taps[2 * k + 1])) << 16) | static_cast<uint16_t>(taps[2 * k])));
    const __m256i round = _mm256_set1_epi32(1 << 19);
    for (int32_t i = 0;; i += 16) {
        if (i > count - 16) i = count - 16;
        __m256i lo = round, hi = round;
        for (int k = 0; k < T / 2; ++k) {
            const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + i + (2 * k) * stride));
            const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + i + (2 * k + 1) * stride));
            lo = _mm256_add_epi32(lo, _mm256_madd_epi16(_mm256_unpacklo_epi16(a, b), w[k]));
            hi = _mm256_add_epi32(hi, _mm256_madd_epi16(_mm256_unpackhi_epi16(a, b), w[k]));
        }
        // Within lanes: samples 0-3, 4-7 | 8-11, 12-15 after packing lo with hi.
        const __m256i words = _mm256_packs_epi32(_mm256_srai_epi32(lo, 20), _mm256_srai_epi32(hi, 20));
        const __m128i bytes = _mm_packus_epi16(_mm256_castsi256_si128(words), _mm256_extracti128_si256(words, 1));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), bytes);
        if (i == count - 16) break;
    }
    _mm256_zeroupper();
}

}  // namespace

void fill_avx2(upsample::table& t) {
    t.vertical[0] = vertical<4>;
    t.vertical[1] = vertical<8>;
    t.vertical[2] = vertical<12>;
}

}  // namespace ns_vpp::kernels::upsample_forms

#endif
