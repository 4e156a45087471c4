// SSE4.1 form of the per-macroblock records (background_detect_forms.h),
// row by row: pairs of macroblocks, then an odd last one alone.
// A register holds the four 8x8 values of two macroblocks: the difference
// sum by a multiply-add with ones and a 32-bit pair add (its absolute value
// cut to 16 bits, as the plain cast), the SAD sum in 16-bit lanes (which
// wrap exactly as the plain cast of the 32-bit sum), the difference range
// as the 16-bit maximum less the minimum (wrapping likewise), and the peak
// maximum and minimum as byte maxima and minima of the four bytes.
#if defined(__x86_64__)
#include "codec/enc_analysis/background_detect_forms.h"

#include <smmintrin.h>

namespace ns_avc::bgd_forms {
namespace {

struct Pair {
    uint16_t absSum[2], sad[2], range[2];
    uint8_t peakMax[2], peakMin[2];
};

// Macroblocks m and m + 1 (n = 2) or m alone (n = 1; the other half is a
// copy of it).
inline void Measure(const rvcPicStatsData* s, int32_t m, int n, Pair* p) {
    __m128i diff, sad, mx;
    if (n == 2) {
        diff = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s->diff8x8 + 4 * m));
        sad = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s->sad8x8 + 4 * m));
        mx = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(s->max_diff8x8 + 4 * m));
    } else {
        diff = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(s->diff8x8 + 4 * m));
        diff = _mm_unpacklo_epi64(diff, diff);
        sad = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(s->sad8x8 + 4 * m));
        sad = _mm_unpacklo_epi64(sad, sad);
        int32_t four;
        __builtin_memcpy(&four, s->max_diff8x8 + 4 * m, 4);
        mx = _mm_set1_epi32(four);
    }
    // Difference sums in 32-bit lanes 0 and 2.
    __m128i sum = _mm_madd_epi16(diff, _mm_set1_epi16(1));
    sum = _mm_abs_epi32(_mm_add_epi32(sum, _mm_srli_si128(sum, 4)));
    // SAD sums and ranges in 16-bit lanes 0 and 4.
    __m128i sads = _mm_add_epi16(sad, _mm_srli_si128(sad, 2));
    sads = _mm_add_epi16(sads, _mm_srli_si128(sads, 4));
    __m128i hi = _mm_max_epi16(diff, _mm_srli_si128(diff, 2)), lo = _mm_min_epi16(diff, _mm_srli_si128(diff, 2));
    hi = _mm_max_epi16(hi, _mm_srli_si128(hi, 4));
    lo = _mm_min_epi16(lo, _mm_srli_si128(lo, 4));
    const __m128i range = _mm_sub_epi16(hi, lo);
    // Peaks in bytes 0 and 4.
    __m128i pmax = _mm_max_epu8(mx, _mm_srli_si128(mx, 1)), pmin = _mm_min_epu8(mx, _mm_srli_si128(mx, 1));
    pmax = _mm_max_epu8(pmax, _mm_srli_si128(pmax, 2));
    pmin = _mm_min_epu8(pmin, _mm_srli_si128(pmin, 2));
    p->absSum[0] = static_cast<uint16_t>(_mm_extract_epi32(sum, 0));
    p->absSum[1] = static_cast<uint16_t>(_mm_extract_epi32(sum, 2));
    p->sad[0] = static_cast<uint16_t>(_mm_extract_epi16(sads, 0));
    p->sad[1] = static_cast<uint16_t>(_mm_extract_epi16(sads, 4));
    p->range[0] = static_cast<uint16_t>(_mm_extract_epi16(range, 0));
    p->range[1] = static_cast<uint16_t>(_mm_extract_epi16(range, 4));
    p->peakMax[0] = static_cast<uint8_t>(_mm_extract_epi8(pmax, 0));
    p->peakMax[1] = static_cast<uint8_t>(_mm_extract_epi8(pmax, 4));
    p->peakMin[0] = static_cast<uint8_t>(_mm_extract_epi8(pmin, 0));
    p->peakMin[1] = static_cast<uint8_t>(_mm_extract_epi8(pmin, 4));
}

inline void Store(rvcBgdMbStat& r, const Pair& p, int k) {
    r.abs_diff_sum = p.absSum[k];
    r.sad = p.sad[k];
    r.diff_range = p.range[k];
    r.peak_max = p.peakMax[k];
    r.peak_min = p.peakMin[k];
}

}  // namespace

void rvcCBackgroundDetect_kernel0_sse41(rvcBgdMbStat* records, const rvcPicStatsData* stats, int32_t firstRow,
                                        int32_t lastRow, int32_t mbWidth) {
    const int32_t first = firstRow * mbWidth;
    Pair p;
    for (int32_t row = firstRow; row <= lastRow; ++row) {
        const int32_t end = (row + 1) * mbWidth;
        int32_t m = row * mbWidth;
        for (; m + 2 <= end; m += 2) {
            Measure(stats, m, 2, &p);
            Store(records[m - first], p, 0);
            Store(records[m + 1 - first], p, 1);
        }
        if (m < end) {
            Measure(stats, m, 1, &p);
            Store(records[m - first], p, 0);
        }
    }
}

}  // namespace ns_avc::bgd_forms
#endif
