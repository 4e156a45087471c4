// SSSE3 single-pass form of the three-mode 16x16 SAD operation
// (intra_cost_forms.h): the 16 left samples gathered into one register once,
// each row's horizontal candidate broadcast from it by a byte shuffle with a
// running index, one PSADBW per row and mode.
#if defined(__x86_64__)
#include "codec/enc_analysis/intra_cost_forms.h"

#include <tmmintrin.h>

namespace ns_avc::intra_cost_forms {
namespace {

inline uint32_t Total(__m128i sad) {
    return static_cast<uint32_t>(_mm_cvtsi128_si32(sad)) + static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_srli_si128(sad, 8)));
}

inline int PickVhd(int32_t v, int32_t h, int32_t dc) {
    if (v <= h && v <= dc) return 0;
    if (h <= dc) return 1;
    return 2;
}

}  // namespace

uint32_t Intra16x16SadSsse3(uint8_t* out, const uint8_t* window, const uint8_t* src, int32_t* costs) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i top = _mm_loadu_si128(reinterpret_cast<const __m128i*>(window - 32));
    // The left column, sample y in lane y (pairs joined into words).
    const auto pair = [window](int y) { return static_cast<short>(window[32 * y - 1] | window[32 * y + 31] << 8); };
    const __m128i left = _mm_setr_epi16(pair(0), pair(2), pair(4), pair(6), pair(8), pair(10), pair(12), pair(14));
    const uint32_t sum = Total(_mm_sad_epu8(top, zero)) + Total(_mm_sad_epu8(left, zero));
    const __m128i dc = _mm_set1_epi8(static_cast<char>((sum + 16) >> 5));
    const __m128i one = _mm_set1_epi8(1);
    __m128i v = zero, h = zero, d = zero, index = zero;
    for (int y = 0; y < 16; ++y) {
        const __m128i s = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 16 * y));
        v = _mm_add_epi64(v, _mm_sad_epu8(s, top));
        h = _mm_add_epi64(h, _mm_sad_epu8(s, _mm_shuffle_epi8(left, index)));
        d = _mm_add_epi64(d, _mm_sad_epu8(s, dc));
        index = _mm_add_epi8(index, one);
    }
    costs[0] += static_cast<int32_t>(Total(v));
    costs[1] += static_cast<int32_t>(Total(h));
    costs[2] += static_cast<int32_t>(Total(d));
    const int w = PickVhd(costs[0], costs[1], costs[2]);
    index = zero;
    for (int y = 0; y < 16; ++y) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16 * y),
                         w == 0 ? top : w == 1 ? _mm_shuffle_epi8(left, index) : dc);
        index = _mm_add_epi8(index, one);
    }
    return static_cast<uint32_t>(w);
}

}  // namespace ns_avc::intra_cost_forms
#endif
