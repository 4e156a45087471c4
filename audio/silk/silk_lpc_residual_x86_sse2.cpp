// The LPC analysis filter four outputs a step in two registers (SSE2). Built
// with -msse2 only.
#if defined(__x86_64__)
#include "audio/silk/silk_lpc_residual_forms.h"

#include <immintrin.h>

namespace silk::kernels::lpc_residual_forms {

namespace {

__m128d Load2(const float* p) {
    return _mm_cvtps_pd(_mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p))));
}

void Store2(float* p, __m128d v) { _mm_storel_epi64(reinterpret_cast<__m128i*>(p), _mm_castps_si128(_mm_cvtpd_ps(v))); }

}  // namespace

void sse2(float* residual, const float* coef, const float* input, int length, int order) {
    if (order != 6 && order != 8 && order != 10 && order != 12 && order != 16) return;
    int n = order;
    for (; n + 4 <= length; n += 4) {
        __m128d a0 = _mm_setzero_pd(), a1 = _mm_setzero_pd();
        for (int k = 1; k <= order; ++k) {
            const __m128d c = _mm_set1_pd(static_cast<double>(coef[k - 1]));
            a0 = _mm_add_pd(a0, _mm_mul_pd(c, Load2(input + n - k)));
            a1 = _mm_add_pd(a1, _mm_mul_pd(c, Load2(input + n - k + 2)));
        }
        Store2(residual + n, _mm_sub_pd(Load2(input + n), a0));
        Store2(residual + n + 2, _mm_sub_pd(Load2(input + n + 2), a1));
    }
    if (n < length) {
        // The last outputs one at a time, as the reference does them.
        for (; n < length; ++n) {
            double acc = 0;
            for (int k = 1; k <= order; ++k) acc += static_cast<double>(coef[k - 1]) * input[n - k];
            residual[n] = static_cast<float>(input[n] - acc);
        }
    }
}

}  // namespace silk::kernels::lpc_residual_forms
#endif
