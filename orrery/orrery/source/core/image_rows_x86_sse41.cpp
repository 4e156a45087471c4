// SSE4.1 form of the image row family's vertical bilinear pass (32-bit
// products).
#include "orrery/orrery/source/core/image_rows_forms.h"

#include <smmintrin.h>

namespace Orrery::kernels::image_rows_forms {

namespace {

// Weights four values at a time; with wy = 1024, inputs 40960 and 81920 sum to 125829120, and the
// shift by 22 gives 30.
inline __m128i mix4(const uint32_t* top, const uint32_t* bottom, __m128i w_top, __m128i w_bottom) {
    const __m128i t = _mm_loadu_si128(reinterpret_cast<const __m128i*>(top));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bottom));
    // Both products and their sum stay below 2^31 (rows below 2^20, weights 2^11).
    return _mm_srli_epi32(_mm_add_epi32(_mm_mullo_epi32(t, w_top), _mm_mullo_epi32(b, w_bottom)), 22);
}

// Here count is in channel values, not pixels, so a step covers four 4-byte pixels. On 128-bit
// registers the packs keep the order, so no permute follows, and results of at most 255 pass
// through them unclamped.
void bilinear_v(const uint32_t* top, const uint32_t* bottom, uint32_t wy, uint32_t count, uint8_t* d) {
    const __m128i w_top = _mm_set1_epi32(static_cast<int>(2048 - wy)), w_bottom = _mm_set1_epi32(static_cast<int>(wy));
    uint32_t n = 0;
    for (; n + 16 <= count; n += 16) {
        const __m128i a = _mm_packus_epi32(mix4(top + n, bottom + n, w_top, w_bottom),
                                           mix4(top + n + 4, bottom + n + 4, w_top, w_bottom));
        const __m128i b = _mm_packus_epi32(mix4(top + n + 8, bottom + n + 8, w_top, w_bottom),
                                           mix4(top + n + 12, bottom + n + 12, w_top, w_bottom));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(d + n), _mm_packus_epi16(a, b));
    }
    // Up to 15 remaining values go to the reference.
    ref.bilinear_v(top + n, bottom + n, wy, count - n, d + n);
}

}  // namespace

// Replaces a single slot, so the table must already hold the other forms.
void fill_sse41(image_rows::table& t) { t.bilinear_v = bilinear_v; }

}  // namespace Orrery::kernels::image_rows_forms
