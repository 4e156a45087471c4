// AVX2 single-pass form of the three-mode 16x16 SAD operation
// (intra_cost_forms.h): two source rows a register (the source pitch is 16,
// so rows y and y + 1 are 32 contiguous bytes), the horizontal candidates of
// both rows broadcast from the left column by one byte shuffle.
#if defined(__x86_64__)
#include "codec/enc_analysis/intra_cost_forms.h"

#include <immintrin.h>

namespace ns_avc::intra_cost_forms {
namespace {

inline uint32_t Total(__m256i sad) {
    const __m128i s = _mm_add_epi64(_mm256_castsi256_si128(sad), _mm256_extracti128_si256(sad, 1));
    return static_cast<uint32_t>(_mm_cvtsi128_si32(s)) + static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_srli_si128(s, 8)));
}

inline int PickVhd(int32_t v, int32_t h, int32_t dc) {
    if (v <= h && v <= dc) return 0;
    if (h <= dc) return 1;
    return 2;
}

}  // namespace

uint32_t Intra16x16SadAvx2(uint8_t* out, const uint8_t* window, const uint8_t* src, int32_t* costs) {
    const __m128i top16 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(window - 32));
    const auto pair = [window](int y) { return static_cast<short>(window[32 * y - 1] | window[32 * y + 31] << 8); };
    const __m128i left16 = _mm_setr_epi16(pair(0), pair(2), pair(4), pair(6), pair(8), pair(10), pair(12), pair(14));
    const __m128i sums = _mm_sad_epu8(_mm_unpacklo_epi64(top16, left16), _mm_setzero_si128());
    const __m128i sums2 = _mm_sad_epu8(_mm_unpackhi_epi64(top16, left16), _mm_setzero_si128());
    const __m128i all = _mm_add_epi64(sums, sums2);
    const uint32_t sum = static_cast<uint32_t>(_mm_cvtsi128_si32(all)) +
                         static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_srli_si128(all, 8)));
    const __m256i dc = _mm256_set1_epi8(static_cast<char>((sum + 16) >> 5));
    const __m256i top = _mm256_broadcastsi128_si256(top16);
    const __m256i left = _mm256_broadcastsi128_si256(left16);
    const __m256i two = _mm256_set1_epi8(2);
    const __m256i first = _mm256_setr_epi64x(0, 0, 0x0101010101010101ll, 0x0101010101010101ll);  // rows 0 | 1
    __m256i v = _mm256_setzero_si256(), h = v, d = v, index = first;
    for (int y = 0; y < 16; y += 2) {
        const __m256i s = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + 16 * y));
        v = _mm256_add_epi64(v, _mm256_sad_epu8(s, top));
        h = _mm256_add_epi64(h, _mm256_sad_epu8(s, _mm256_shuffle_epi8(left, index)));
        d = _mm256_add_epi64(d, _mm256_sad_epu8(s, dc));
        index = _mm256_add_epi8(index, two);
    }
    costs[0] += static_cast<int32_t>(Total(v));
    costs[1] += static_cast<int32_t>(Total(h));
    costs[2] += static_cast<int32_t>(Total(d));
    const int w = PickVhd(costs[0], costs[1], costs[2]);
    index = first;
    for (int y = 0; y < 16; y += 2) {
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 16 * y),
                            w == 0 ? top : w == 1 ? _mm256_shuffle_epi8(left, index) : dc);
        index = _mm256_add_epi8(index, two);
    }
    _mm256_zeroupper();
    return static_cast<uint32_t>(w);
}

}  // namespace ns_avc::intra_cost_forms
#endif
