// SSSE3 forms of the image row family: 4-byte to 3-byte pixels with one
// byte shuffle per four pixels.
#include "orrery/orrery/source/core/image_rows_forms.h"

#include <tmmintrin.h>

namespace Orrery::kernels::image_rows_forms {

namespace {

template <bool Swap>
void reduce(const uint8_t* s, uint8_t* d, uint32_t width) {
    const __m128i order = Swap ? _mm_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1)
                               : _mm_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1);
    uint32_t x = 0;
    // Each step stores 16 bytes of which 12 are its pixels: the last four
    // are written again by the next step, and the loop stops while two
    // pixels' bytes (6) remain to hold them.
    for (; x + 6 <= width; x += 4, s += 16, d += 12)
        _mm_storeu_si128(reinterpret_cast<__m128i*>(d),
                         _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s)), order));
    (Swap ? ref.reduce32to24_swap : ref.reduce32to24)(s, d, width - x);
}

}  // namespace

void fill_ssse3(image_rows::table& t) {
    t.reduce32to24 = reduce<false>;
    t.reduce32to24_swap = reduce<true>;
}

}  // namespace Orrery::kernels::image_rows_forms
