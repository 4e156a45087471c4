// SSSE3 form of the cubic resampler's horizontal kernel of 8 taps and one
// channel (position 6 of the owner's table): two rows a step, then a last
// single row. Each row's 8 window bytes are widened to 16 bits and
// multiply-added with the taps in pairs; horizontal adds fold the four pair
// sums of both rows into one sum each. The 8 bytes of a window are all that
// is read of a row; one 16-bit sample is stored per row.
#if defined(__x86_64__)

#include "vpp/upsample_forms.h"

#include <tmmintrin.h>

namespace ns_vpp::kernels::upsample_forms {

namespace {

__m128i window8(const uint8_t* p) {
    return _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)), _mm_setzero_si128());
}

// Lane 0 holds row a's rounded sum, lane 1 row b's.
__m128i two_sums(const uint8_t* a, const uint8_t* b, __m128i taps) {
    const __m128i pairs = _mm_hadd_epi32(_mm_madd_epi16(window8(a), taps), _mm_madd_epi16(window8(b), taps));
    return _mm_srai_epi32(_mm_add_epi32(_mm_hadd_epi32(pairs, pairs), _mm_set1_epi32(128)), 8);
}

void rvcCUpsample_kernel6_ssse3(const uint8_t* src, const int16_t* taps, int16_t* dst, int32_t rows, int64_t src_stride,
                                int64_t dst_stride, int32_t, int32_t) {
    const __m128i t = _mm_loadu_si128(reinterpret_cast<const __m128i*>(taps));
    int32_t r = 0;
    for (; r + 2 <= rows; r += 2) {
        const __m128i s = two_sums(src + r * src_stride, src + (r + 1) * src_stride, t);
        dst[r * dst_stride] = static_cast<int16_t>(_mm_cvtsi128_si32(s));
        dst[(r + 1) * dst_stride] = static_cast<int16_t>(_mm_cvtsi128_si32(_mm_srli_si128(s, 4)));
    }
    if (r < rows) {
        const uint8_t* p = src + r * src_stride;
        dst[r * dst_stride] = static_cast<int16_t>(_mm_cvtsi128_si32(two_sums(p, p, t)));
    }
}

}  // namespace

void fill_ssse3(upsample::table& t) { t.horizontal[3] = rvcCUpsample_kernel6_ssse3; }

}  // namespace ns_vpp::kernels::upsample_forms

#endif
