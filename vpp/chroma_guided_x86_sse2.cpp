// SSE2 form of the luma-guided chroma up-sampler's 2x2 down-sampling: 8
// outputs a step (pair sums of two rows in 16-bit lanes), the rest of a row
// one sample at a time. Nothing past the plain routine's bytes is read or
// written.
#if defined(__x86_64__)

#include "vpp/chroma_guided_forms.h"

#include <emmintrin.h>

namespace ns_vpp::kernels::chroma_guided_forms {

namespace {

__m128i loadu(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }

void rvcCChromaUpsample_kernel0_sse2(uint8_t* d, int64_t ds, const uint8_t* s, int64_t ss, int32_t w, int32_t h) {
    const __m128i low = _mm_set1_epi16(0xFF), two = _mm_set1_epi16(2);
    for (int32_t y = 0; y < h; ++y) {
        const uint8_t* a = s + 2 * y * ss;
        const uint8_t* b = a + ss;
        int32_t x = 0;
        for (; x + 8 <= w; x += 8) {
            const __m128i ra = loadu(a + 2 * x), rb = loadu(b + 2 * x);
            const __m128i sum = _mm_add_epi16(_mm_add_epi16(_mm_and_si128(ra, low), _mm_srli_epi16(ra, 8)),
                                              _mm_add_epi16(_mm_and_si128(rb, low), _mm_srli_epi16(rb, 8)));
            const __m128i v = _mm_srli_epi16(_mm_add_epi16(sum, two), 2);
            _mm_storel_epi64(reinterpret_cast<__m128i*>(d + y * ds + x), _mm_packus_epi16(v, v));
        }
        for (; x < w; ++x)
            d[y * ds + x] = static_cast<uint8_t>((a[2 * x] + a[2 * x + 1] + b[2 * x] + b[2 * x + 1] + 2) >> 2);
    }
}

}  // namespace

void fill_sse2(chroma_guided::table& t) { t.downsample = rvcCChromaUpsample_kernel0_sse2; }

}  // namespace ns_vpp::kernels::chroma_guided_forms

#endif
