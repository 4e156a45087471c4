// The sinc convolutions with both kernels of a point in one 512-bit register
// (AVX-512). Built with the avx512 set's flags only.
//
// Each accumulator holds one window's eight-lane products with k1 (low half)
// and with k2 = k1 + 32 (high half): the window's eight taps are broadcast to
// both halves, k1's and k2's taps loaded side by side from the table's
// side-by-side part. Every lane sums the
// very products the AVX2 form's lane sums, in the same fused order, and the
// reduction and blend make each output as that form does, so this form
// answers the AVX2 form's outputs bit for bit with half its multiply-adds
// and, the kernels being side by side, half its kernel loads.
#if defined(__x86_64__)
#include "audio/resampler/sinc_convolve_forms.h"

// g++ 12 takes the AVX-512 intrinsics' undefined pass-through operand
// (self-initialised in the header) for an uninitialised read.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>

#include "audio/resampler/sinc_points_x86.h"

namespace simpleWren::kernels::sinc_convolve_forms {

namespace {

// The side-by-side kernels follow the 33 kernels of the table.
constexpr int kPairedAt = 32 * 33;

struct Avx512Point {
    int source;
    const float* pairs;  // k1 and k2 side by side, 16 floats per eight taps
    double factor;
};

[[gnu::always_inline]] inline Avx512Point Avx512PointAt(const float* kernels, double index) {
    const int source = static_cast<int>(index);
    const double virtualOffset = (index - source) * 32;
    const int offset = static_cast<int>(virtualOffset);
    return {source, kernels + kPairedAt + offset * 64, virtualOffset - offset};
}

// Taps t .. t + 7 of k1 (low half) and of k2 (high half).
[[gnu::always_inline]] inline __m512 Avx512Pair(const float* pairs, int t) { return _mm512_loadu_ps(pairs + 2 * t); }

// Taps t .. t + 7 of a window in both halves.
[[gnu::always_inline]] inline __m512 Avx512Taps(const float* window, int t) {
    return _mm512_broadcast_f32x8(_mm256_loadu_ps(window + t));
}

// The four accumulators' sums, each half summed as the AVX2 form sums its
// eight lanes (lanes i and i + 4, then (0 + 2) + (1 + 3)), gathered as
// {x0 k1, x1 k1, x2 k1, x3 k1, x0 k2, x1 k2, x2 k2, x3 k2}.
[[gnu::always_inline]] inline __m256 Avx512Sums(__m512 x0, __m512 x1, __m512 x2, __m512 x3) {
    // Blocks {x0 k1, x0 k2, x1 k1, x1 k2} and {x2 ..., x3 ...}, lanes i + (i + 4).
    const __m512 r01 = _mm512_add_ps(_mm512_shuffle_f32x4(x0, x1, _MM_SHUFFLE(2, 0, 2, 0)),
                                     _mm512_shuffle_f32x4(x0, x1, _MM_SHUFFLE(3, 1, 3, 1)));
    const __m512 r23 = _mm512_add_ps(_mm512_shuffle_f32x4(x2, x3, _MM_SHUFFLE(2, 0, 2, 0)),
                                     _mm512_shuffle_f32x4(x2, x3, _MM_SHUFFLE(3, 1, 3, 1)));
    // Per block: {r01 0+2, r23 0+2, r01 1+3, r23 1+3}, then lanes 0 + 2 and 1 + 3.
    const __m512 w = _mm512_add_ps(_mm512_unpacklo_ps(r01, r23), _mm512_unpackhi_ps(r01, r23));
    const __m512 s = _mm512_add_ps(w, _mm512_permute_ps(w, _MM_SHUFFLE(1, 0, 3, 2)));
    // Block b lane 0 is r01's block b, lane 1 r23's.
    const __m512i order = _mm512_setr_epi32(0, 8, 1, 9, 4, 12, 5, 13, 0, 0, 0, 0, 0, 0, 0, 0);
    return _mm512_castps512_ps256(_mm512_permutexvar_ps(order, s));
}

// {s1 of four outputs, s2 of the same} blended by their factors as the AVX2
// form blends: (1 - f) * s1 + f * s2 in double, the first product fused.
[[gnu::always_inline]] inline __m128 Avx512Blend(__m256 sums, __m256d factors) {
    const __m256d first = _mm256_cvtps_pd(_mm256_castps256_ps128(sums));
    const __m256d second = _mm256_cvtps_pd(_mm256_extractf128_ps(sums, 1));
    const __m256d keep = _mm256_sub_pd(_mm256_set1_pd(1.0), factors);
    return _mm256_cvtpd_ps(_mm256_fmadd_pd(keep, first, _mm256_mul_pd(factors, second)));
}

// The point at `index` filtered over `Channels` windows into acc[0 .. Channels);
// answers its blend factor.
template <int Channels>
[[gnu::always_inline]] inline double Avx512Accumulate(const float* const* windows, const float* kernels, double index,
                                                      __m512* acc) {
    const Avx512Point point = Avx512PointAt(kernels, index);
    for (int c = 0; c < Channels; ++c) acc[c] = _mm512_setzero_ps();
#pragma GCC unroll 4
    for (int t = 0; t < 32; t += 8) {
        const __m512 pair = Avx512Pair(point.pairs, t);
        for (int c = 0; c < Channels; ++c)
            acc[c] = _mm512_fmadd_ps(Avx512Taps(windows[c] + point.source, t), pair, acc[c]);
    }
    return point.factor;
}

// The points from `index` on, each filtered over `Channels` windows (1 or 2),
// the outputs interleaved: four outputs a step (4 / Channels points), then
// the remaining points one at a time.
template <int Channels>
[[gnu::always_inline]] inline double Avx512Run(const float* const* windows, const float* kernels, double index,
                                               double ratio, int count, float* out) {
    constexpr int kPoints = 4 / Channels;
    const int whole = count - count % kPoints;
    const float* const paired = kernels + kPairedAt;
    for (int done = 0; done < whole; done += kPoints, out += 4) {
        __m512 acc[4];
        int source[4], pairs[4];
        const __m256d factors = SincPointLanes<kPoints, 6>(index, ratio, source, pairs);
        for (int p = 0; p < kPoints; ++p) {
            // Lane p * Channels of the step's lists is point p's.
            const int lane = p * Channels;
            for (int c = 0; c < Channels; ++c) acc[lane + c] = _mm512_setzero_ps();
#pragma GCC unroll 4
            for (int t = 0; t < 32; t += 8) {
                const __m512 pair = Avx512Pair(paired + pairs[lane], t);
                for (int c = 0; c < Channels; ++c)
                    acc[lane + c] = _mm512_fmadd_ps(Avx512Taps(windows[c] + source[lane], t), pair, acc[lane + c]);
            }
        }
        _mm_storeu_ps(out, Avx512Blend(Avx512Sums(acc[0], acc[1], acc[2], acc[3]), factors));
    }
    for (int done = whole; done < count; ++done, index += ratio, out += Channels) {
        __m512 acc[2];
        const double factor = Avx512Accumulate<Channels>(windows, kernels, index, acc);
        const __m512 last = acc[Channels - 1];
        const __m128 v = Avx512Blend(Avx512Sums(acc[0], last, acc[0], last), _mm256_set1_pd(factor));
        if (Channels == 2)
            _mm_storel_pi(reinterpret_cast<__m64*>(out), v);
        else
            _mm_store_ss(out, v);
    }
    return index;
}

}  // namespace

double avx512(const float* input, const float* kernels, double index, double ratio, int count, float* out) {
    const float* windows[1] = {input};
    return Avx512Run<1>(windows, kernels, index, ratio, count, out);
}

double stereo_avx512(const float* left, const float* right, const float* kernels, double index, double ratio, int count,
                     float* out) {
    const float* windows[2] = {left, right};
    return Avx512Run<2>(windows, kernels, index, ratio, count, out);
}

}  // namespace simpleWren::kernels::sinc_convolve_forms
#endif
