// The sinc convolution four taps a step (SSE). Built with -msse4.1 only.
#if defined(__x86_64__)
#include "audio/resampler/sinc_convolve_forms.h"

#include <immintrin.h>

namespace simpleWren::kernels::sinc_convolve_forms {

namespace {
// Adds the lanes as (v0 + v2) + (v1 + v3). Float sums depend on their order, so another order
// could change an output's last bits.
float HorizontalSum(__m128 v) {
    const __m128 high = _mm_movehl_ps(v, v);
    const __m128 pair = _mm_add_ps(v, high);
    const __m128 one = _mm_add_ss(pair, _mm_shuffle_ps(pair, pair, 1));
    return _mm_cvtss_f32(one);
}
}  // namespace

float sse41(const float* input, const float* k1, const float* k2, double factor) {
    __m128 sum1 = _mm_setzero_ps();
    __m128 sum2 = _mm_setzero_ps();
    for (int t = 0; t < 32; t += 4) {
        const __m128 in = _mm_loadu_ps(input + t);
        sum1 = _mm_add_ps(sum1, _mm_mul_ps(in, _mm_loadu_ps(k1 + t)));
        sum2 = _mm_add_ps(sum2, _mm_mul_ps(in, _mm_loadu_ps(k2 + t)));
    }
    // The sums are floats, but the blend runs in double because factor is one, and is rounded to
    // float once; factor 0.25 takes three quarters of k1's sum.
    return static_cast<float>((1.0 - factor) * HorizontalSum(sum1) + factor * HorizontalSum(sum2));
}

}  // namespace simpleWren::kernels::sinc_convolve_forms
#endif
