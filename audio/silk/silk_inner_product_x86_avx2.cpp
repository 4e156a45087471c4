// The float inner product eight products a step in two registers of four
// partial sums (AVX2). Built with -mavx2 -mfma: a fused multiply-add gives
// the same bits here, as a product of two floats is exact in double.
#if defined(__x86_64__)
#include "audio/silk/silk_inner_product_forms.h"

#include <immintrin.h>

namespace silk::kernels::inner_product_forms {

double avx2(const float* a, const float* b, int n) {
    // lo = (s0, s1, s2, s3), hi = (s4, s5, s6, s7).
    __m256d lo = _mm256_setzero_pd(), hi = _mm256_setzero_pd();
    int i = 0;
    for (; i + 8 <= n; i += 8) {
        lo = _mm256_add_pd(lo, _mm256_mul_pd(_mm256_cvtps_pd(_mm_loadu_ps(a + i)), _mm256_cvtps_pd(_mm_loadu_ps(b + i))));
        hi = _mm256_add_pd(hi, _mm256_mul_pd(_mm256_cvtps_pd(_mm_loadu_ps(a + i + 4)),
                                             _mm256_cvtps_pd(_mm_loadu_ps(b + i + 4))));
    }
    alignas(32) double s[8];
    _mm256_store_pd(s, lo);
    _mm256_store_pd(s + 4, hi);
    for (; i < n; ++i) s[i & 7] += static_cast<double>(a[i]) * b[i];
    return ((s[0] + s[4]) + (s[2] + s[6])) + ((s[1] + s[5]) + (s[3] + s[7]));
}

}  // namespace silk::kernels::inner_product_forms
#endif
