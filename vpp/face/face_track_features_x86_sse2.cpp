// SSE2 form of the face tracker's feature kernel (face_track_kernels.h,
// slot 0), with the plain form's results bit for bit: the same single-
// precision operations in the same order, with true division and square
// root (correctly rounded, as the plain form's float division and its
// double square root rounded to float), only spread over lanes.
//
// - Histogram: four horizontally adjacent pixels a step. Pixel columns 2..77
//   are 19 groups of four that start at cell boundaries, so a group shares
//   its cell, its row phase and the four column phases 0..3, and its weights
//   are four contiguous floats of the position table. Gradients, magnitudes,
//   table indices, angles, bins and the eight weighted amounts of each pixel
//   are computed in lanes; the amounts are then added to the histogram one
//   pixel after the other, in the plain order, because pixels of a group
//   often add to the same histogram entry.
// - Cell energies, normalisers and features: four cells a step (each cell's
//   sums in the plain order; a normaliser reads only cells at or after its
//   own, which are not yet overwritten), the last cells one at a time.
#if defined(__x86_64__)
#include "vpp/face/face_track_forms.h"

#include <emmintrin.h>

namespace ns_vpp::kernels::track_forms {
namespace {

constexpr float kPi = 3.1415927f;
constexpr float kEpsilon = 9.765625e-8f;

// Four bytes from p as 32-bit lanes.
inline __m128i Widen4(const uint8_t* p) {
    int32_t w;
    __builtin_memcpy(&w, p, 4);
    const __m128i zero = _mm_setzero_si128();
    return _mm_unpacklo_epi16(_mm_unpacklo_epi8(_mm_cvtsi32_si128(w), zero), zero);
}

inline __m128i Abs32(__m128i v) {
    const __m128i sign = _mm_srai_epi32(v, 31);
    return _mm_sub_epi32(_mm_xor_si128(v, sign), sign);
}

// min(x, c) with the plain form's operand order: c when c < x, else x.
inline __m128 MinWith(__m128 x, __m128 c) { return _mm_min_ps(c, x); }

inline float Normaliser(const float* e, int32_t m) {
    const float sum = e[m] + e[m + 1] + e[m + 20] + e[m + 21] + kEpsilon;
    return _mm_cvtss_f32(_mm_div_ss(_mm_set_ss(1.0f), _mm_sqrt_ss(_mm_set_ss(sum))));
}

inline float FeatureOf(float v, const float* e, int32_t m) {
    const auto clip = [](float x) { return 0.2f < x ? 0.2f : x; };
    return clip(v * e[m - 20]) + clip(v * e[m - 21]) + clip(v * e[m - 1]) + clip(v * e[m]);
}

void Histogram(const uint8_t* I, float* H, const float* acos_centre, const float* cw) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i eighteen = _mm_set1_epi32(18), seventeen = _mm_set1_epi32(17), one = _mm_set1_epi32(1);
    for (int32_t y = 2; y <= 77; ++y) {
        const int32_t i = (y - 2) & 3;
        const float* weights = cw + 16 * i;
        for (int32_t group = 0; group < 19; ++group) {
            const int32_t x = 2 + 4 * group;
            const uint8_t* p = I + y * 80 + x;
            const __m128i dx = _mm_sub_epi32(Widen4(p + 1), Widen4(p - 1));
            const __m128i dy = _mm_sub_epi32(Widen4(p + 80), Widen4(p - 80));
            const __m128 m = _mm_cvtepi32_ps(_mm_add_epi32(Abs32(dx), Abs32(dy)));
            // 10000 / m, at most 1e10, times dx; a zero magnitude has dx = 0
            // and gives 0 as the plain form's special case does.
            const __m128 nonzero = _mm_cmpneq_ps(m, _mm_setzero_ps());
            const __m128 safe = _mm_or_ps(_mm_and_ps(nonzero, m), _mm_andnot_ps(nonzero, _mm_set1_ps(1.0f)));
            __m128 g = _mm_mul_ps(MinWith(_mm_div_ps(_mm_set1_ps(10000.0f), safe), _mm_set1_ps(1e10f)), _mm_cvtepi32_ps(dx));
            g = _mm_and_ps(nonzero, g);
            const __m128 down = _mm_castsi128_ps(_mm_cmplt_epi32(dy, zero));
            g = _mm_xor_ps(g, _mm_and_ps(down, _mm_set1_ps(-0.0f)));
            const __m128 base = _mm_and_ps(down, _mm_set1_ps(kPi));
            alignas(16) int32_t index[4];
            _mm_store_si128(reinterpret_cast<__m128i*>(index), _mm_cvttps_epi32(g));
            const __m128 table = _mm_setr_ps(acos_centre[index[0]], acos_centre[index[1]], acos_centre[index[2]],
                                             acos_centre[index[3]]);
            const __m128 angle = _mm_add_ps(base, table);
            const __m128 pos = _mm_div_ps(_mm_mul_ps(angle, _mm_set1_ps(18.0f)), _mm_set1_ps(6.2831855f));
            __m128i bin = _mm_cvttps_epi32(pos);
            const __m128 hi = _mm_mul_ps(_mm_sub_ps(pos, _mm_cvtepi32_ps(bin)), m);
            const __m128 lo = _mm_sub_ps(m, hi);
            bin = _mm_sub_epi32(bin, _mm_andnot_si128(_mm_cmplt_epi32(bin, eighteen), eighteen));  // bin mod 18
            const __m128i next = _mm_andnot_si128(_mm_cmpeq_epi32(bin, seventeen), _mm_add_epi32(bin, one));  // (bin + 1) mod 18
            alignas(16) int32_t bins[4], nexts[4];
            alignas(16) float loW[4][4], hiW[4][4];  // [cell k][pixel]
            _mm_store_si128(reinterpret_cast<__m128i*>(bins), bin);
            _mm_store_si128(reinterpret_cast<__m128i*>(nexts), next);
            for (int32_t k = 0; k < 4; ++k) {
                const __m128 w = _mm_loadu_ps(weights + 4 * k);
                _mm_store_ps(loW[k], _mm_mul_ps(lo, w));
                _mm_store_ps(hiW[k], _mm_mul_ps(hi, w));
            }
            const int32_t cell = ((y - 2) >> 2) * 20 + group;
            const int32_t cells[4] = {cell, cell + 1, cell + 20, cell + 21};
            for (int32_t j = 0; j < 4; ++j) {
                float* low = H + bins[j] * 400;
                float* high = H + nexts[j] * 400;
                for (int32_t k = 0; k < 4; ++k) {
                    low[cells[k]] += loW[k][j];
                    high[cells[k]] += hiW[k][j];
                }
            }
        }
    }
}

void Normalise(float* H, const float* window) {
    float* E = H + 7200;
    for (int32_t m = 0; m < 400; m += 4) {
        __m128 e = _mm_setzero_ps();
        for (int32_t o = 0; o < 9; ++o) {
            const __m128 s = _mm_add_ps(_mm_loadu_ps(H + o * 400 + m), _mm_loadu_ps(H + (o + 9) * 400 + m));
            e = _mm_add_ps(e, _mm_mul_ps(s, s));
        }
        _mm_storeu_ps(E + m, e);
    }
    int32_t m = 0;
    for (; m + 3 <= 378; m += 4) {
        __m128 sum = _mm_add_ps(_mm_loadu_ps(E + m), _mm_loadu_ps(E + m + 1));
        sum = _mm_add_ps(_mm_add_ps(_mm_add_ps(sum, _mm_loadu_ps(E + m + 20)), _mm_loadu_ps(E + m + 21)),
                         _mm_set1_ps(kEpsilon));
        _mm_storeu_ps(E + m, _mm_div_ps(_mm_set1_ps(1.0f), _mm_sqrt_ps(sum)));
    }
    for (; m <= 378; ++m) E[m] = Normaliser(E, m);
    const __m128 cap = _mm_set1_ps(0.2f);
    for (int32_t o = 0; o < 18; ++o) {
        float* h = H + o * 400;
        for (int32_t c = 0; c <= 20; ++c) h[c] = 0;
        for (int32_t c = 379; c < 400; ++c) h[c] = 0;
        int32_t c = 21;
        for (; c + 3 <= 378; c += 4) {
            const __m128 v = _mm_loadu_ps(h + c);
            __m128 f = _mm_add_ps(MinWith(_mm_mul_ps(v, _mm_loadu_ps(E + c - 20)), cap),
                                  MinWith(_mm_mul_ps(v, _mm_loadu_ps(E + c - 21)), cap));
            f = _mm_add_ps(f, MinWith(_mm_mul_ps(v, _mm_loadu_ps(E + c - 1)), cap));
            f = _mm_add_ps(f, MinWith(_mm_mul_ps(v, _mm_loadu_ps(E + c)), cap));
            _mm_storeu_ps(h + c, _mm_mul_ps(f, _mm_loadu_ps(window + c)));
        }
        for (; c <= 378; ++c) h[c] = FeatureOf(h[c], E, c) * window[c];
    }
}

}  // namespace

void rvcCTrack_kernel0_sse2(const uint8_t* luma, float* features, const float* acos_centre, const float* cell_weights,
                            const float* window) {
    Histogram(luma, features, acos_centre, cell_weights);
    Normalise(features, window);
}

}  // namespace ns_vpp::kernels::track_forms
#endif
