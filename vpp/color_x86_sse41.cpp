// SSE4.1 form of the colour-conversion family: the 2x2 average (entry 109).
// The layout repacks (entries 42..51) and I420 to packed RGB (53..100) have
// no forms at this level: they keep their SSE2 forms or plain routines.
#if defined(__x86_64__)

#include "vpp/color_forms.h"

#include <smmintrin.h>

namespace ns_vpp::kernels::color_forms {

namespace {

// The 2x2 average (entry 109), 16 outputs a step; narrower rows go to the
// reference; a row's last step may overlap the one before.
void average2x2(const uint8_t* src, int64_t ss, uint8_t* dst, int64_t ds, int32_t width, int32_t height) {
    if (width < 16) return ref.average2x2(src, ss, dst, ds, width, height);
    const __m128i ones = _mm_set1_epi8(1), two = _mm_set1_epi16(2);
    for (int32_t r = 0; r < height; ++r) {
        const uint8_t* a = src + 2 * r * ss;
        const uint8_t* b = a + ss;
        uint8_t* d = dst + r * ds;
        for (int32_t x = 0;; x += 16) {
            if (x > width - 16) x = width - 16;
            auto pairs = [&](const uint8_t* p) { return _mm_maddubs_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), ones); };
            const __m128i s0 = _mm_add_epi16(pairs(a + 2 * x), pairs(b + 2 * x));
            const __m128i s1 = _mm_add_epi16(pairs(a + 2 * x + 16), pairs(b + 2 * x + 16));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(d + x),
                             _mm_packus_epi16(_mm_srli_epi16(_mm_add_epi16(s0, two), 2), _mm_srli_epi16(_mm_add_epi16(s1, two), 2)));
            if (x == width - 16) break;
        }
    }
}

}  // namespace

void fill_sse41(color::table& t) { t.average2x2 = average2x2; }

}  // namespace ns_vpp::kernels::color_forms

#endif
