// The LPC analysis filter eight outputs a step in two registers (AVX2). Built
// with -mavx2 -mfma: a fused multiply-add gives the same bits here, as a
// product of two floats is exact in double.
#if defined(__x86_64__)
#include "audio/silk/silk_lpc_residual_forms.h"

#include <immintrin.h>

namespace silk::kernels::lpc_residual_forms {

namespace {

__m256d Load4(const float* p) { return _mm256_cvtps_pd(_mm_loadu_ps(p)); }

}  // namespace

void avx2(float* residual, const float* coef, const float* input, int length, int order) {
    if (order != 6 && order != 8 && order != 10 && order != 12 && order != 16) return;
    int n = order;
    for (; n + 8 <= length; n += 8) {
        __m256d a0 = _mm256_setzero_pd(), a1 = _mm256_setzero_pd();
        for (int k = 1; k <= order; ++k) {
            const __m256d c = _mm256_set1_pd(static_cast<double>(coef[k - 1]));
            a0 = _mm256_add_pd(a0, _mm256_mul_pd(c, Load4(input + n - k)));
            a1 = _mm256_add_pd(a1, _mm256_mul_pd(c, Load4(input + n - k + 4)));
        }
        _mm_storeu_ps(residual + n, _mm256_cvtpd_ps(_mm256_sub_pd(Load4(input + n), a0)));
        _mm_storeu_ps(residual + n + 4, _mm256_cvtpd_ps(_mm256_sub_pd(Load4(input + n + 4), a1)));
    }
    for (; n < length; ++n) {
        double acc = 0;
        for (int k = 1; k <= order; ++k) acc += static_cast<double>(coef[k - 1]) * input[n - k];
        residual[n] = static_cast<float>(input[n] - acc);
    }
}

}  // namespace silk::kernels::lpc_residual_forms
#endif
