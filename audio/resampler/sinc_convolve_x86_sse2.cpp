// The sinc convolutions four taps a step (SSE2). Built with -msse2 only.
#if defined(__x86_64__)
#include "audio/resampler/sinc_convolve_forms.h"

#include <immintrin.h>

namespace simpleWren::kernels::sinc_convolve_forms {

namespace {

struct Sse2Point {
    int source;
    const float* k1;
    double factor;
};

[[gnu::always_inline]] inline Sse2Point Sse2PointAt(const float* kernels, double index) {
    const int source = static_cast<int>(index);
    const double virtualOffset = (index - source) * 32;
    const int offset = static_cast<int>(virtualOffset);
    return {source, kernels + offset * 32, virtualOffset - offset};
}

// The window's sums with k1 (s1) and k2 = k1 + 32 (s2), four lanes each.
[[gnu::always_inline]] inline void Sse2Dot(const float* window, const float* k1, __m128& s1, __m128& s2) {
    s1 = _mm_setzero_ps();
    s2 = _mm_setzero_ps();
#pragma GCC unroll 8
    for (int t = 0; t < 32; t += 4) {
        const __m128 in = _mm_loadu_ps(window + t);
        s1 = _mm_add_ps(s1, _mm_mul_ps(in, _mm_loadu_ps(k1 + t)));
        s2 = _mm_add_ps(s2, _mm_mul_ps(in, _mm_loadu_ps(k1 + 32 + t)));
    }
}

// The four lanes of a, b, c, d each summed as (v0 + v2) + (v1 + v3), in one
// register: {sum a, sum b, sum c, sum d}.
[[gnu::always_inline]] inline __m128 Sse2Sums4(__m128 a, __m128 b, __m128 c, __m128 d) {
    const __m128 ab = _mm_add_ps(_mm_unpacklo_ps(a, b), _mm_unpackhi_ps(a, b));  // a0+a2 b0+b2 a1+a3 b1+b3
    const __m128 cd = _mm_add_ps(_mm_unpacklo_ps(c, d), _mm_unpackhi_ps(c, d));
    return _mm_add_ps(_mm_movelh_ps(ab, cd), _mm_movehl_ps(cd, ab));
}

// {s1 of p, s1 of q, s2 of p, s2 of q} blended by the factors {fp, fq}:
// (1 - f) * s1 + f * s2 in double, rounded to float, in the low two lanes.
[[gnu::always_inline]] inline __m128 Sse2Blend(__m128 sums, __m128d factors) {
    const __m128d first = _mm_cvtps_pd(sums);
    const __m128d second = _mm_cvtps_pd(_mm_movehl_ps(sums, sums));
    const __m128d keep = _mm_sub_pd(_mm_set1_pd(1.0), factors);
    return _mm_cvtpd_ps(_mm_add_pd(_mm_mul_pd(keep, first), _mm_mul_pd(factors, second)));
}

// The points from `index` on, each filtered over `Channels` windows (1 or 2),
// the outputs interleaved: two outputs a step (2 / Channels points), each a
// lane of one reduction; one channel may leave a last point for alone.
template <int Channels>
[[gnu::always_inline]] inline double Sse2Run(const float* const* windows, const float* kernels, double index,
                                             double ratio, int count, float* out) {
    constexpr int kPoints = 2 / Channels;
    int i = 0;
    for (; i + kPoints <= count; i += kPoints) {
        __m128 s1[2], s2[2];
        double factors[2];
        for (int p = 0; p < kPoints; ++p, index += ratio) {
            const Sse2Point point = Sse2PointAt(kernels, index);
            for (int c = 0; c < Channels; ++c) {
                const int lane = p * Channels + c;
                Sse2Dot(windows[c] + point.source, point.k1, s1[lane], s2[lane]);
                factors[lane] = point.factor;
            }
        }
        const __m128 v = Sse2Blend(Sse2Sums4(s1[0], s1[1], s2[0], s2[1]), _mm_loadu_pd(factors));
        _mm_storel_pi(reinterpret_cast<__m64*>(out + i * Channels), v);
    }
    if (i < count) {
        const Sse2Point point = Sse2PointAt(kernels, index);
        index += ratio;
        __m128 s1, s2;
        Sse2Dot(windows[0] + point.source, point.k1, s1, s2);
        _mm_store_ss(out + i, Sse2Blend(Sse2Sums4(s1, s1, s2, s2), _mm_set1_pd(point.factor)));
    }
    return index;
}

}  // namespace

double sse2(const float* input, const float* kernels, double index, double ratio, int count, float* out) {
    const float* windows[1] = {input};
    return Sse2Run<1>(windows, kernels, index, ratio, count, out);
}

double stereo_sse2(const float* left, const float* right, const float* kernels, double index, double ratio, int count,
                   float* out) {
    const float* windows[2] = {left, right};
    return Sse2Run<2>(windows, kernels, index, ratio, count, out);
}

}  // namespace simpleWren::kernels::sinc_convolve_forms
#endif
