// SSE2 forms of the block statistics (background_detect_forms.h), 8x8
// chroma and 16x16:
// the SAD and both plane sums by PSADBW (the signed sum is their
// difference), |d| as the saturated differences ORed, the peak as their
// byte maximum, and |d| >= T counted per byte lane (max(|d|, T) == |d|).
// Thresholds outside 0..255 count no sample, as the plain unsigned
// comparison does (a negative one turns into a value above 255).
#if defined(__x86_64__)
#include "codec/enc_analysis/background_detect_forms.h"

#include <emmintrin.h>

namespace ns_avc::bgd_forms {
namespace {

inline __m128i TwoRows(const uint8_t* p, int64_t stride) {
    return _mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)),
                              _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + stride)));
}

inline uint32_t SadTotal(__m128i s) {
    return static_cast<uint32_t>(_mm_cvtsi128_si32(s)) + static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_srli_si128(s, 8)));
}

// Rows of 16 bytes, `rows` of them (each byte lane counts at most `rows`
// hits, so 16 rows fit).
inline void Stat16(const uint8_t* cur, const uint8_t* ref, int64_t stride, int rows, int32_t threshold,
                   rvcChromaBlockStat* out) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i t = _mm_set1_epi8(static_cast<char>(threshold & 0xFF));
    __m128i sad = zero, sumC = zero, sumR = zero, peak = zero, hits = zero;
    for (int y = 0; y < rows; ++y) {
        const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(cur + y * stride));
        const __m128i r = _mm_loadu_si128(reinterpret_cast<const __m128i*>(ref + y * stride));
        sad = _mm_add_epi64(sad, _mm_sad_epu8(c, r));
        sumC = _mm_add_epi64(sumC, _mm_sad_epu8(c, zero));
        sumR = _mm_add_epi64(sumR, _mm_sad_epu8(r, zero));
        const __m128i d = _mm_or_si128(_mm_subs_epu8(c, r), _mm_subs_epu8(r, c));
        peak = _mm_max_epu8(peak, d);
        hits = _mm_sub_epi8(hits, _mm_cmpeq_epi8(_mm_max_epu8(d, t), d));
    }
    peak = _mm_max_epu8(peak, _mm_srli_si128(peak, 8));
    peak = _mm_max_epu8(peak, _mm_srli_si128(peak, 4));
    peak = _mm_max_epu8(peak, _mm_srli_si128(peak, 2));
    peak = _mm_max_epu8(peak, _mm_srli_si128(peak, 1));
    const int32_t sum = static_cast<int32_t>(SadTotal(sumC)) - static_cast<int32_t>(SadTotal(sumR));
    uint32_t count = SadTotal(_mm_sad_epu8(hits, zero));
    if (threshold < 0 || threshold > 255) count = 0;
    *out = {static_cast<int32_t>(SadTotal(sad)), sum < 0 ? -sum : sum, _mm_cvtsi128_si32(peak) & 0xFF,
            static_cast<int32_t>(count)};
}

inline void Stat8(const uint8_t* cur, const uint8_t* ref, int64_t stride, int32_t threshold, rvcChromaBlockStat* out) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i t = _mm_set1_epi8(static_cast<char>(threshold & 0xFF));
    __m128i sad = zero, sumC = zero, sumR = zero, peak = zero, hits = zero;
    for (int y = 0; y < 8; y += 2) {
        const __m128i c = TwoRows(cur + y * stride, stride), r = TwoRows(ref + y * stride, stride);
        sad = _mm_add_epi64(sad, _mm_sad_epu8(c, r));
        sumC = _mm_add_epi64(sumC, _mm_sad_epu8(c, zero));
        sumR = _mm_add_epi64(sumR, _mm_sad_epu8(r, zero));
        const __m128i d = _mm_or_si128(_mm_subs_epu8(c, r), _mm_subs_epu8(r, c));
        peak = _mm_max_epu8(peak, d);
        hits = _mm_sub_epi8(hits, _mm_cmpeq_epi8(_mm_max_epu8(d, t), d));  // at most 4 a lane
    }
    peak = _mm_max_epu8(peak, _mm_srli_si128(peak, 8));
    peak = _mm_max_epu8(peak, _mm_srli_si128(peak, 4));
    peak = _mm_max_epu8(peak, _mm_srli_si128(peak, 2));
    peak = _mm_max_epu8(peak, _mm_srli_si128(peak, 1));
    const int32_t sum = static_cast<int32_t>(SadTotal(sumC)) - static_cast<int32_t>(SadTotal(sumR));
    uint32_t count = SadTotal(_mm_sad_epu8(hits, zero));
    if (threshold < 0 || threshold > 255) count = 0;
    *out = {static_cast<int32_t>(SadTotal(sad)), sum < 0 ? -sum : sum, _mm_cvtsi128_si32(peak) & 0xFF,
            static_cast<int32_t>(count)};
}

inline void Store(const rvcChromaBlockStat& s, int32_t* sad, int32_t* absSum, int32_t* peak, int32_t* count) {
    *sad = s.sad;
    *absSum = s.abs_sum;
    *peak = s.peak;
    *count = s.count;
}

}  // namespace

void rvcCBackgroundDetect_kernel1_sse2(int32_t* sad, int32_t* absSum, int32_t* peak, int32_t* count, uint8_t*,
                                       const uint8_t* ref, const uint8_t* cur, int64_t stride, int32_t threshold) {
    rvcChromaBlockStat s;
    Stat8(cur, ref, stride, threshold, &s);
    Store(s, sad, absSum, peak, count);
}

void rvcCBackgroundDetect_diff16x16_sse2(int32_t* sad, int32_t* absSum, int32_t* peak, int32_t* count, uint8_t*,
                                         const uint8_t* ref, const uint8_t* cur, int64_t stride, int32_t threshold) {
    rvcChromaBlockStat s;
    Stat16(cur, ref, stride, 16, threshold, &s);
    Store(s, sad, absSum, peak, count);
}

}  // namespace ns_avc::bgd_forms
#endif
