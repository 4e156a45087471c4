// The sinc convolution eight taps a step (AVX2 with FMA). Built with -mavx2 -mfma only.
#if defined(__x86_64__)
#include "audio/resampler/sinc_convolve_forms.h"

#include <immintrin.h>

namespace simpleWren::kernels::sinc_convolve_forms {

namespace {
float HorizontalSum(__m256 v) {
    const __m128 low = _mm256_castps256_ps128(v);
    const __m128 high = _mm256_extractf128_ps(v, 1);
    __m128 s = _mm_add_ps(low, high);
    s = _mm_add_ps(s, _mm_movehl_ps(s, s));
    s = _mm_add_ss(s, _mm_shuffle_ps(s, s, 1));
    return _mm_cvtss_f32(s);
}
}  // namespace

float avx2(const float* input, const float* k1, const float* k2, double factor) {
    __m256 sum1 = _mm256_setzero_ps();
    __m256 sum2 = _mm256_setzero_ps();
    for (int t = 0; t < 32; t += 8) {
        const __m256 in = _mm256_loadu_ps(input + t);
        sum1 = _mm256_fmadd_ps(in, _mm256_loadu_ps(k1 + t), sum1);
        sum2 = _mm256_fmadd_ps(in, _mm256_loadu_ps(k2 + t), sum2);
    }
    return static_cast<float>((1.0 - factor) * HorizontalSum(sum1) + factor * HorizontalSum(sum2));
}

}  // namespace simpleWren::kernels::sinc_convolve_forms
#endif
