// The sinc convolutions eight taps a step (AVX2 with FMA). Built with -mavx2 -mfma only.
#if defined(__x86_64__)
#include "audio/resampler/sinc_convolve_forms.h"

#include <immintrin.h>

#include "audio/resampler/sinc_points_x86.h"

namespace simpleWren::kernels::sinc_convolve_forms {

namespace {

struct Avx2Point {
    int source;
    const float* k1;
    double factor;
};

[[gnu::always_inline]] inline Avx2Point Avx2PointAt(const float* kernels, double index) {
    const int source = static_cast<int>(index);
    const double virtualOffset = (index - source) * 32;
    const int offset = static_cast<int>(virtualOffset);
    return {source, kernels + offset * 32, virtualOffset - offset};
}

// The window's products with k1 (a) and k2 = k1 + 32 (b), eight lanes each,
// each lane's four taps in fused multiply-adds.
[[gnu::always_inline]] inline void Avx2Acc(const float* window, const float* k1, __m256& a, __m256& b) {
    a = _mm256_setzero_ps();
    b = _mm256_setzero_ps();
#pragma GCC unroll 4
    for (int t = 0; t < 32; t += 8) {
        const __m256 in = _mm256_loadu_ps(window + t);
        a = _mm256_fmadd_ps(in, _mm256_loadu_ps(k1 + t), a);
        b = _mm256_fmadd_ps(in, _mm256_loadu_ps(k1 + 32 + t), b);
    }
}

// As Avx2Acc, with lanes i and i + 4 summed: four lanes, as the 128-bit forms.
[[gnu::always_inline]] inline void Avx2Dot(const float* window, const float* k1, __m128& s1, __m128& s2) {
    __m256 a, b;
    Avx2Acc(window, k1, a, b);
    s1 = _mm_add_ps(_mm256_castps256_ps128(a), _mm256_extractf128_ps(a, 1));
    s2 = _mm_add_ps(_mm256_castps256_ps128(b), _mm256_extractf128_ps(b, 1));
}

// The sums of eight accumulators, each as Avx2Dot and Avx2Sums4 make them
// (lanes i and i + 4, then (0 + 2) + (1 + 3)): {a, b, c, d, e, f, g, h}.
[[gnu::always_inline]] inline __m256 Avx2Sums8(__m256 a, __m256 b, __m256 c, __m256 d, __m256 e, __m256 f, __m256 g,
                                               __m256 h) {
    const __m256 ae = _mm256_add_ps(_mm256_permute2f128_ps(a, e, 0x20), _mm256_permute2f128_ps(a, e, 0x31));
    const __m256 bf = _mm256_add_ps(_mm256_permute2f128_ps(b, f, 0x20), _mm256_permute2f128_ps(b, f, 0x31));
    const __m256 cg = _mm256_add_ps(_mm256_permute2f128_ps(c, g, 0x20), _mm256_permute2f128_ps(c, g, 0x31));
    const __m256 dh = _mm256_add_ps(_mm256_permute2f128_ps(d, h, 0x20), _mm256_permute2f128_ps(d, h, 0x31));
    const __m256 ab = _mm256_add_ps(_mm256_unpacklo_ps(ae, bf), _mm256_unpackhi_ps(ae, bf));
    const __m256 cd = _mm256_add_ps(_mm256_unpacklo_ps(cg, dh), _mm256_unpackhi_ps(cg, dh));
    return _mm256_add_ps(_mm256_shuffle_ps(ab, cd, _MM_SHUFFLE(1, 0, 1, 0)),
                         _mm256_shuffle_ps(ab, cd, _MM_SHUFFLE(3, 2, 3, 2)));
}

// {x1, y1, x2, y2, z1, w1, z2, w2} blended by the factors {fx, fy, fz, fw}
// as Avx2Blend does: {x, y, z, w}.
[[gnu::always_inline]] inline __m128 Avx2Blend8(__m256 sums, __m256d factors) {
    const __m256d pairs = _mm256_permute4x64_pd(_mm256_castps_pd(sums), _MM_SHUFFLE(3, 1, 2, 0));
    const __m256d first = _mm256_cvtps_pd(_mm_castpd_ps(_mm256_castpd256_pd128(pairs)));
    const __m256d second = _mm256_cvtps_pd(_mm_castpd_ps(_mm256_extractf128_pd(pairs, 1)));
    const __m256d keep = _mm256_sub_pd(_mm256_set1_pd(1.0), factors);
    return _mm256_cvtpd_ps(_mm256_fmadd_pd(keep, first, _mm256_mul_pd(factors, second)));
}

// The four lanes of a, b, c, d each summed as (v0 + v2) + (v1 + v3), in one
// register: {sum a, sum b, sum c, sum d}.
[[gnu::always_inline]] inline __m128 Avx2Sums4(__m128 a, __m128 b, __m128 c, __m128 d) {
    const __m128 ab = _mm_add_ps(_mm_unpacklo_ps(a, b), _mm_unpackhi_ps(a, b));  // a0+a2 b0+b2 a1+a3 b1+b3
    const __m128 cd = _mm_add_ps(_mm_unpacklo_ps(c, d), _mm_unpackhi_ps(c, d));
    return _mm_add_ps(_mm_movelh_ps(ab, cd), _mm_movehl_ps(cd, ab));
}

// {s1 of p, s1 of q, s2 of p, s2 of q} blended by the factors {fp, fq}:
// (1 - f) * s1 + f * s2 in double, the first product fused with the sum,
// rounded to float, in the low two lanes.
[[gnu::always_inline]] inline __m128 Avx2Blend(__m128 sums, __m128d factors) {
    const __m128d first = _mm_cvtps_pd(sums);
    const __m128d second = _mm_cvtps_pd(_mm_movehl_ps(sums, sums));
    const __m128d keep = _mm_sub_pd(_mm_set1_pd(1.0), factors);
    return _mm_cvtpd_ps(_mm_fmadd_pd(keep, first, _mm_mul_pd(factors, second)));
}

// The points from `index` on, each filtered over `Channels` windows (1 or 2),
// the outputs interleaved: four outputs a step (4 / Channels points), each a
// lane of one reduction, then the remaining points one at a time.
template <int Channels>
[[gnu::always_inline]] inline double Avx2Run(const float* const* windows, const float* kernels, double index,
                                             double ratio, int count, float* out) {
    constexpr int kPoints = 4 / Channels;
    int i = 0;
    for (; i + kPoints <= count; i += kPoints) {
        __m256 s1[4], s2[4];
        int source[4], kernel[4];
        const __m256d factors = SincPointLanes<kPoints, 5>(index, ratio, source, kernel);
        for (int p = 0; p < kPoints; ++p) {
            // The channels of a point share its kernels (lane p * Channels's).
            const float* const k1 = kernels + kernel[p * Channels];
            for (int c = 0; c < Channels; ++c) {
                const int lane = p * Channels + c;
                Avx2Acc(windows[c] + source[p * Channels], k1, s1[lane], s2[lane]);
            }
        }
        const __m256 sums = Avx2Sums8(s1[0], s1[1], s2[0], s2[1], s1[2], s1[3], s2[2], s2[3]);
        _mm_storeu_ps(out + i * Channels, Avx2Blend8(sums, factors));
    }
    for (; i < count; ++i, index += ratio) {
        const Avx2Point point = Avx2PointAt(kernels, index);
        __m128 l1, l2, r1, r2;
        Avx2Dot(windows[0] + point.source, point.k1, l1, l2);
        Avx2Dot(windows[Channels - 1] + point.source, point.k1, r1, r2);
        const __m128 v = Avx2Blend(Avx2Sums4(l1, r1, l2, r2), _mm_set1_pd(point.factor));
        if (Channels == 2)
            _mm_storel_pi(reinterpret_cast<__m64*>(out + 2 * i), v);
        else
            _mm_store_ss(out + i, v);
    }
    return index;
}

}  // namespace

double avx2(const float* input, const float* kernels, double index, double ratio, int count, float* out) {
    const float* windows[1] = {input};
    return Avx2Run<1>(windows, kernels, index, ratio, count, out);
}

double stereo_avx2(const float* left, const float* right, const float* kernels, double index, double ratio, int count,
                   float* out) {
    const float* windows[2] = {left, right};
    return Avx2Run<2>(windows, kernels, index, ratio, count, out);
}

}  // namespace simpleWren::kernels::sinc_convolve_forms
#endif
