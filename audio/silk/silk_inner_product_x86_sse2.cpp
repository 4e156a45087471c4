// The float inner product eight products a step in four registers of two
// partial sums (SSE2). Built with -msse2 only.
#if defined(__x86_64__)
#include "audio/silk/silk_inner_product_forms.h"

#include <immintrin.h>

namespace silk::kernels::inner_product_forms {

namespace {

// Two floats widened to doubles.
__m128d Load2(const float* p) {
    return _mm_cvtps_pd(_mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p))));
}

}  // namespace

double sse2(const float* a, const float* b, int n) {
    // r0 = (s0, s1), r1 = (s2, s3), r2 = (s4, s5), r3 = (s6, s7).
    __m128d r0 = _mm_setzero_pd(), r1 = _mm_setzero_pd(), r2 = _mm_setzero_pd(), r3 = _mm_setzero_pd();
    int i = 0;
    for (; i + 8 <= n; i += 8) {
        r0 = _mm_add_pd(r0, _mm_mul_pd(Load2(a + i), Load2(b + i)));
        r1 = _mm_add_pd(r1, _mm_mul_pd(Load2(a + i + 2), Load2(b + i + 2)));
        r2 = _mm_add_pd(r2, _mm_mul_pd(Load2(a + i + 4), Load2(b + i + 4)));
        r3 = _mm_add_pd(r3, _mm_mul_pd(Load2(a + i + 6), Load2(b + i + 6)));
    }
    alignas(16) double s[8];
    _mm_store_pd(s, r0);
    _mm_store_pd(s + 2, r1);
    _mm_store_pd(s + 4, r2);
    _mm_store_pd(s + 6, r3);
    for (; i < n; ++i) s[i & 7] += static_cast<double>(a[i]) * b[i];
    return ((s[0] + s[4]) + (s[2] + s[6])) + ((s[1] + s[5]) + (s[3] + s[7]));
}

}  // namespace silk::kernels::inner_product_forms
#endif
