// AVX2 forms of the 16-wide interpolation kernels: the half samples b and h,
// the centre j and the four quarter positions beside it (f, q, i, k), sixteen
// columns a step with the arithmetic of the SSE2 forms
// (interpolation_x86_sse2.cpp): six-tap sums of bytes in 16-bit lanes, the
// centre's sums of sums in 32-bit lanes, packs with saturation as the clips.
//
// The encoder's widths 9 and 17 (b, j, and b with its sums kept for j half
// a row up): width 17 is two sixteen-column steps at columns 0 and 1, width
// 9 two eight-column steps at columns 0 and 1 with two rows in one register
// (the second step rewrites columns 1..7 with the same values), so every
// form reads exactly the filter's support.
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

// The six-tap sums e - 5 f + 20 g + 20 h - 5 i + j of 16-bit lanes.
inline __m256i Tap6(__m256i e, __m256i f, __m256i g, __m256i h, __m256i i, __m256i j) {
    const __m256i gh = _mm256_add_epi16(g, h), fi = _mm256_add_epi16(f, i), ej = _mm256_add_epi16(e, j);
    const __m256i t20 = _mm256_add_epi16(_mm256_slli_epi16(gh, 4), _mm256_slli_epi16(gh, 2));
    const __m256i t5 = _mm256_add_epi16(_mm256_slli_epi16(fi, 2), fi);
    return _mm256_add_epi16(_mm256_sub_epi16(t20, t5), ej);
}

// Sixteen six-tap sums of the samples at p + k * step, k = -2..3.
inline __m256i Tap16(const uint8_t* p, int64_t step) {
    return Tap6(Load16(p - 2 * step), Load16(p - step), Load16(p), Load16(p + step), Load16(p + 2 * step),
                Load16(p + 3 * step));
}

// Eight samples of the row at p in lanes 0-7 and of the row at p + next in
// lanes 8-15 (next 0 repeats the row).
inline __m256i Load8x2(const uint8_t* p, int64_t next) {
    const __m128i a = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
    const __m128i b = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + next));
    return _mm256_cvtepu8_epi16(_mm_unpacklo_epi64(a, b));
}

// Horizontal six-tap sums of eight columns of two rows.
inline __m256i TapH8x2(const uint8_t* p, int64_t next) {
    return Tap6(Load8x2(p - 2, next), Load8x2(p - 1, next), Load8x2(p, next), Load8x2(p + 1, next),
                Load8x2(p + 2, next), Load8x2(p + 3, next));
}

// Eight 16-bit values of the row at p in lanes 0-7 and of p + next (in values) in 8-15.
inline __m256i Load16x8x2(const int16_t* p, int64_t next) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + next));
    return _mm256_inserti128_si256(_mm256_castsi128_si256(a), b, 1);
}

// Sixteen bytes as the eight of one row at d and the eight of the next at
// d + dstStride (only the first when `two` is false).
inline void StoreRows8(uint8_t* d, int64_t dstStride, __m128i bytes, bool two) {
    _mm_storel_epi64(reinterpret_cast<__m128i*>(d), bytes);
    if (two) _mm_storel_epi64(reinterpret_cast<__m128i*>(d + dstStride), _mm_unpackhi_epi64(bytes, bytes));
}

// Sixteen 16-bit values as eight at p and eight at p + next (values).
inline void StoreSums8x2(int16_t* p, int64_t next, __m256i v, bool two) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), _mm256_castsi256_si128(v));
    if (two) _mm_storeu_si128(reinterpret_cast<__m128i*>(p + next), _mm256_extracti128_si256(v, 1));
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

// (T + 16) >> 5 of sixteen sums, clipped to bytes.
inline __m128i HalfBytes(__m256i t) {
    return PackBytes(_mm256_srai_epi16(_mm256_add_epi16(t, _mm256_set1_epi16(16)), 5));
}

// ---- width 17: sixteen-column steps at columns 0 and 1

void HalfH17(uint8_t* dst, int64_t dstStride, const uint8_t* src, int64_t srcStride, int32_t, int32_t h) {
    for (int32_t y = 0; y < h; ++y)
        for (int c = 0; c < 2; ++c) StoreHalf(dst + y * dstStride + c, Tap16(src + y * srcStride + c, 1));
    _mm256_zeroupper();
}

inline __m128i CentreAt(const int16_t* t, int64_t step) {
    return Tap32Round(Load16x16(t), Load16x16(t + step), Load16x16(t + 2 * step), Load16x16(t + 3 * step),
                      Load16x16(t + 4 * step), Load16x16(t + 5 * step));
}

void HalfHV17(uint8_t* dst, int64_t dstStride, const uint8_t* src, int64_t srcStride, int16_t* tmp, int64_t tmpStride,
              int32_t, int32_t h) {
    for (int32_t r = 0; r < h + 5; ++r)
        for (int c = 0; c < 2; ++c)
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(Row16(tmp, tmpStride, r) + c),
                                Tap16(src + (r - 2) * srcStride + c, 1));
    const int64_t step = tmpStride / int64_t(sizeof(int16_t));
    for (int32_t y = 0; y < h; ++y)
        for (int c = 0; c < 2; ++c)
            _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + y * dstStride + c), CentreAt(Row16(tmp, tmpStride, y) + c, step));
    _mm256_zeroupper();
}

constexpr int64_t kKeptRow = 32;  // 16-bit values per kept row

void HalfHKeep17(uint8_t* dst, int64_t dstStride, const uint8_t* src, int64_t srcStride, int32_t, int32_t h,
                 int16_t* kept) {
    for (int32_t r = 0; r < h + 6; ++r)
        for (int c = 0; c < 2; ++c) {
            const __m256i t = Tap16(src + r * srcStride + c, 1);
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(kept + r * kKeptRow + c), t);
            if (r >= 3 && r < h + 3) StoreHalf(dst + (r - 3) * dstStride + c, t);
        }
    _mm256_zeroupper();
}

void HalfHVFromKept17(uint8_t* dst, int64_t dstStride, int32_t, int32_t h, const int16_t* kept) {
    for (int32_t y = 0; y < h; ++y)
        for (int c = 0; c < 2; ++c)
            _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + y * dstStride + c), CentreAt(kept + y * kKeptRow + c, kKeptRow));
    _mm256_zeroupper();
}

// ---- width 9: eight-column steps at columns 0 and 1, two rows a register

// The centre samples of rows y and y + 1 (or y alone) from the rows of
// 16-bit sums at t (row y), `step` values apart.
inline __m128i Centre8x2(const int16_t* t, int64_t step, bool two) {
    const int64_t next = two ? step : 0;
    return Tap32Round(Load16x8x2(t, next), Load16x8x2(t + step, next), Load16x8x2(t + 2 * step, next),
                      Load16x8x2(t + 3 * step, next), Load16x8x2(t + 4 * step, next), Load16x8x2(t + 5 * step, next));
}

void HalfH9(uint8_t* dst, int64_t dstStride, const uint8_t* src, int64_t srcStride, int32_t, int32_t h) {
    for (int32_t y = 0; y < h; y += 2) {
        const bool two = y + 1 < h;
        for (int c = 0; c < 2; ++c)
            StoreRows8(dst + y * dstStride + c, dstStride, HalfBytes(TapH8x2(src + y * srcStride + c, two ? srcStride : 0)),
                       two);
    }
    _mm256_zeroupper();
}

void HalfHV9(uint8_t* dst, int64_t dstStride, const uint8_t* src, int64_t srcStride, int16_t* tmp, int64_t tmpStride,
             int32_t, int32_t h) {
    const int64_t step = tmpStride / int64_t(sizeof(int16_t));
    for (int32_t r = 0; r < h + 5; r += 2) {
        const bool two = r + 1 < h + 5;
        for (int c = 0; c < 2; ++c)
            StoreSums8x2(Row16(tmp, tmpStride, r) + c, step, TapH8x2(src + (r - 2) * srcStride + c, two ? srcStride : 0),
                         two);
    }
    for (int32_t y = 0; y < h; y += 2) {
        const bool two = y + 1 < h;
        for (int c = 0; c < 2; ++c)
            StoreRows8(dst + y * dstStride + c, dstStride, Centre8x2(Row16(tmp, tmpStride, y) + c, step, two), two);
    }
    _mm256_zeroupper();
}

void HalfHKeep9(uint8_t* dst, int64_t dstStride, const uint8_t* src, int64_t srcStride, int32_t, int32_t h,
                int16_t* kept) {
    for (int32_t r = 0; r < h + 6; r += 2) {
        const bool two = r + 1 < h + 6;
        for (int c = 0; c < 2; ++c) {
            const __m256i t = TapH8x2(src + r * srcStride + c, two ? srcStride : 0);
            StoreSums8x2(kept + r * kKeptRow + c, kKeptRow, t, two);
            // Sum rows 3 .. h + 2 are the block's rows 0 .. h - 1.
            const __m128i bytes = HalfBytes(t);
            if (r >= 3 && r < h + 3) _mm_storel_epi64(reinterpret_cast<__m128i*>(dst + (r - 3) * dstStride + c), bytes);
            if (two && r + 1 >= 3 && r + 1 < h + 3)
                _mm_storel_epi64(reinterpret_cast<__m128i*>(dst + (r - 2) * dstStride + c), _mm_unpackhi_epi64(bytes, bytes));
        }
    }
    _mm256_zeroupper();
}

void HalfHVFromKept9(uint8_t* dst, int64_t dstStride, int32_t, int32_t h, const int16_t* kept) {
    for (int32_t y = 0; y < h; y += 2) {
        const bool two = y + 1 < h;
        for (int c = 0; c < 2; ++c)
            StoreRows8(dst + y * dstStride + c, dstStride, Centre8x2(kept + y * kKeptRow + c, kKeptRow, two), two);
    }
    _mm256_zeroupper();
}

}  // namespace

namespace {
constexpr rvcMcHalf LumaHalfHor16_avx2 = &HalfH;
constexpr rvcMcHalf LumaHalfHor9_avx2 = &HalfH9;
constexpr rvcMcHalf LumaHalfHor17_avx2 = &HalfH17;
constexpr rvcMcHalf LumaHalfVer16_avx2 = &HalfV;
constexpr rvcMcHalfTmp LumaHalfCentre16_avx2 = &HalfHV;
constexpr rvcMcHalfTmp LumaHalfCentre9_avx2 = &HalfHV9;
constexpr rvcMcHalfTmp LumaHalfCentre17_avx2 = &HalfHV17;
constexpr rvcMcHalfTmp LumaQuarterCentreVer16Near_avx2 = &QuarterXHalfY<0>;
constexpr rvcMcHalfTmp LumaQuarterCentreVer16Far_avx2 = &QuarterXHalfY<1>;
constexpr rvcMcHalfTmp LumaQuarterCentreHor16Near_avx2 = &HalfXQuarterY<0>;
constexpr rvcMcHalfTmp LumaQuarterCentreHor16Far_avx2 = &HalfXQuarterY<1>;
constexpr rvcMcHalfKeep LumaHalfHorSave9_avx2 = &HalfHKeep9;
constexpr rvcMcHalfKeep LumaHalfHorSave17_avx2 = &HalfHKeep17;
constexpr rvcMcFromKept LumaHalfCentreUp9_avx2 = &HalfHVFromKept9;
constexpr rvcMcFromKept LumaHalfCentreUp17_avx2 = &HalfHVFromKept17;
}  // namespace

void InstallAvx2(rvcMcKernelRow& row) {
    row.LumaHalfHor[16] = LumaHalfHor16_avx2;
    row.LumaHalfHor[9] = LumaHalfHor9_avx2;
    row.LumaHalfHor[17] = LumaHalfHor17_avx2;
    row.LumaHalfVer[16] = LumaHalfVer16_avx2;
    row.LumaHalfCentre[16] = LumaHalfCentre16_avx2;
    row.LumaHalfCentre[9] = LumaHalfCentre9_avx2;
    row.LumaHalfCentre[17] = LumaHalfCentre17_avx2;
    row.LumaQuarterCentreVer[2 * 16 + kMcNear] = LumaQuarterCentreVer16Near_avx2;
    row.LumaQuarterCentreVer[2 * 16 + kMcFar] = LumaQuarterCentreVer16Far_avx2;
    row.LumaQuarterCentreHor[2 * 16 + kMcNear] = LumaQuarterCentreHor16Near_avx2;
    row.LumaQuarterCentreHor[2 * 16 + kMcFar] = LumaQuarterCentreHor16Far_avx2;
    row.LumaHalfHorSave[9] = LumaHalfHorSave9_avx2;
    row.LumaHalfHorSave[17] = LumaHalfHorSave17_avx2;
    row.LumaHalfCentreUp[9] = LumaHalfCentreUp9_avx2;
    row.LumaHalfCentreUp[17] = LumaHalfCentreUp17_avx2;
}

}  // namespace ns_avc::mc_forms
#endif
