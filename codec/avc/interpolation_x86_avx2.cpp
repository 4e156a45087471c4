// AVX2 forms of the 16-wide interpolation kernels: the half samples b and h,
// the centre j and the four quarter positions beside it (f, q, i, k), sixteen
// columns a step with the arithmetic of the SSE2 forms
// (interpolation_x86_sse2.cpp): six-tap sums of bytes in 16-bit lanes, the
// centre's sums of sums in 32-bit lanes, packs with saturation as the clips.
#if defined(__x86_64__)
#include "codec/avc/interpolation_forms.h"

#include <immintrin.h>

#include "codec/avc/interpolation.h"

namespace ns_avc::mc_forms {
namespace {

inline __m256i Load16(const uint8_t* p) {
    return _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}
inline __m256i Load16x16(const int16_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
inline int16_t* Row16(int16_t* base, int64_t strideBytes, int32_t row) {
    return reinterpret_cast<int16_t*>(reinterpret_cast<uint8_t*>(base) + row * strideBytes);
}

// Sixteen six-tap sums of the samples at p + k * step, k = -2..3.
inline __m256i Tap16(const uint8_t* p, int64_t step) {
    const __m256i e = Load16(p - 2 * step), f = Load16(p - step), g = Load16(p), h = Load16(p + step);
    const __m256i i = Load16(p + 2 * step), j = Load16(p + 3 * step);
    const __m256i gh = _mm256_add_epi16(g, h), fi = _mm256_add_epi16(f, i), ej = _mm256_add_epi16(e, j);
    const __m256i t20 = _mm256_add_epi16(_mm256_slli_epi16(gh, 4), _mm256_slli_epi16(gh, 2));
    const __m256i t5 = _mm256_add_epi16(_mm256_slli_epi16(fi, 2), fi);
    return _mm256_add_epi16(_mm256_sub_epi16(t20, t5), ej);
}

// Sixteen words to sixteen bytes with unsigned saturation, in order.
inline __m128i PackBytes(__m256i w) {
    return _mm256_castsi256_si128(_mm256_permute4x64_epi64(_mm256_packus_epi16(w, w), 0x08));
}

inline void StoreHalf(uint8_t* d, __m256i t) {
    const __m256i v = _mm256_srai_epi16(_mm256_add_epi16(t, _mm256_set1_epi16(16)), 5);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d), PackBytes(v));
}

// (sum of six 16-bit sums a..f with the taps 1, -5, 20, 20, -5, 1 + 512) >> 10, as bytes.
inline __m128i Tap32Round(__m256i a, __m256i b, __m256i c, __m256i d, __m256i e, __m256i f) {
    const __m256i one = _mm256_set1_epi16(1), m5 = _mm256_set1_epi16(-5), p20 = _mm256_set1_epi16(20);
    const __m256i r = _mm256_set1_epi32(512);
    __m256i half[2];
    for (int k = 0; k < 2; ++k) {
        const __m256i af = k ? _mm256_unpackhi_epi16(a, f) : _mm256_unpacklo_epi16(a, f);
        const __m256i be = k ? _mm256_unpackhi_epi16(b, e) : _mm256_unpacklo_epi16(b, e);
        const __m256i cd = k ? _mm256_unpackhi_epi16(c, d) : _mm256_unpacklo_epi16(c, d);
        const __m256i sum = _mm256_add_epi32(_mm256_add_epi32(_mm256_madd_epi16(af, one), _mm256_madd_epi16(be, m5)),
                                             _mm256_madd_epi16(cd, p20));
        half[k] = _mm256_srai_epi32(_mm256_add_epi32(sum, r), 10);
    }
    // Within each 128-bit lane: columns 0-3 | 4-7 (and 8-11 | 12-15): in order after the pack.
    return PackBytes(_mm256_packs_epi32(half[0], half[1]));
}

inline __m128i AverageHalf(__m256i t, __m128i j) {
    const __m256i v = _mm256_srai_epi16(_mm256_add_epi16(t, _mm256_set1_epi16(16)), 5);
    return _mm_avg_epu8(PackBytes(v), j);
}

void HalfH(uint8_t* dst, int64_t dstStride, const uint8_t* src, int64_t srcStride, int32_t, int32_t h) {
    for (int32_t y = 0; y < h; ++y) StoreHalf(dst + y * dstStride, Tap16(src + y * srcStride, 1));
    _mm256_zeroupper();
}

void HalfV(uint8_t* dst, int64_t dstStride, const uint8_t* src, int64_t srcStride, int32_t, int32_t h) {
    for (int32_t y = 0; y < h; ++y) StoreHalf(dst + y * dstStride, Tap16(src + y * srcStride, srcStride));
    _mm256_zeroupper();
}

inline void HorizontalSums(const uint8_t* src, int64_t srcStride, int16_t* tmp, int64_t tmpStride, int32_t h) {
    for (int32_t r = 0; r < h + 5; ++r)
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(Row16(tmp, tmpStride, r)), Tap16(src + (r - 2) * srcStride, 1));
}

inline __m128i CentreFromRows(int16_t* tmp, int64_t tmpStride, int32_t y) {
    return Tap32Round(Load16x16(Row16(tmp, tmpStride, y)), Load16x16(Row16(tmp, tmpStride, y + 1)),
                      Load16x16(Row16(tmp, tmpStride, y + 2)), Load16x16(Row16(tmp, tmpStride, y + 3)),
                      Load16x16(Row16(tmp, tmpStride, y + 4)), Load16x16(Row16(tmp, tmpStride, y + 5)));
}

void HalfHV(uint8_t* dst, int64_t dstStride, const uint8_t* src, int64_t srcStride, int16_t* tmp, int64_t tmpStride,
            int32_t, int32_t h) {
    HorizontalSums(src, srcStride, tmp, tmpStride, h);
    for (int32_t y = 0; y < h; ++y)
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + y * dstStride), CentreFromRows(tmp, tmpStride, y));
    _mm256_zeroupper();
}

template <int V>
void HalfXQuarterY(uint8_t* dst, int64_t dstStride, const uint8_t* src, int64_t srcStride, int16_t* tmp,
                   int64_t tmpStride, int32_t, int32_t h) {
    HorizontalSums(src, srcStride, tmp, tmpStride, h);
    for (int32_t y = 0; y < h; ++y) {
        const __m128i j = CentreFromRows(tmp, tmpStride, y);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + y * dstStride),
                         AverageHalf(Load16x16(Row16(tmp, tmpStride, y + 2 + V)), j));
    }
    _mm256_zeroupper();
}

// Vertical sums of columns -2 .. 18 (two steps of sixteen, the second
// overlapping), then j and the half sample of column x + V.
template <int V>
void QuarterXHalfY(uint8_t* dst, int64_t dstStride, const uint8_t* src, int64_t srcStride, int16_t* tmp,
                   int64_t tmpStride, int32_t, int32_t h) {
    for (int32_t y = 0; y < h; ++y) {
        int16_t* t = Row16(tmp, tmpStride, y);
        const uint8_t* s = src + y * srcStride;
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(t), Tap16(s - 2, srcStride));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(t + 5), Tap16(s + 3, srcStride));
        const __m128i j = Tap32Round(Load16x16(t), Load16x16(t + 1), Load16x16(t + 2), Load16x16(t + 3),
                                     Load16x16(t + 4), Load16x16(t + 5));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + y * dstStride), AverageHalf(Load16x16(t + 2 + V), j));
    }
    _mm256_zeroupper();
}

}  // namespace

void InstallAvx2(rvcMcKernelRow& row) {
    row.halfH[16] = &HalfH;
    row.halfV[16] = &HalfV;
    row.halfHV[16] = &HalfHV;
    row.quarterXHalfY[32] = &QuarterXHalfY<0>;
    row.quarterXHalfY[33] = &QuarterXHalfY<1>;
    row.halfXQuarterY[32] = &HalfXQuarterY<0>;
    row.halfXQuarterY[33] = &HalfXQuarterY<1>;
}

}  // namespace ns_avc::mc_forms
#endif
