// SSE2 forms of the weighted-prediction kernels: w * s + r in 16-bit lanes
// (|w * s + r| < 32768 for weights -128..127), an arithmetic shift, the
// offset added with signed saturation, then packed with unsigned saturation
// (the clip to 0..255).
#if defined(__x86_64__)
#include "codec/avc/weighted_predict_forms.h"

#include <emmintrin.h>

namespace ns_avc::weight_forms {
namespace {

// Takes samples already widened to 16 bits. The low half of the product is the whole product here:
// the extremes are -128 * 255 = -32640 and 127 * 255 + 64 = 32449. The shift has to be arithmetic,
// so that negative products round downwards as in the scalar form.
inline __m128i Weigh(__m128i s16, __m128i w, __m128i r, __m128i shift, __m128i o) {
    const __m128i p = _mm_add_epi16(_mm_mullo_epi16(s16, w), r);
    return _mm_adds_epi16(_mm_sra_epi16(p, shift), o);
}

}  // namespace

// Width 4: each row travels through a 32-bit integer, so exactly four bytes are read and written.
void rvcCWeightedPredict_kernel0_sse2(uint8_t* dst, int64_t dstStride, const uint8_t* src, int64_t srcStride,
                                      int32_t height, int32_t logWD, int32_t weight, int32_t offset) {
    const __m128i zero = _mm_setzero_si128(), w = _mm_set1_epi16(int16_t(weight));
    const __m128i r = _mm_set1_epi16(int16_t(logWD >= 1 ? 1 << (logWD - 1) : 0)), o = _mm_set1_epi16(int16_t(offset));
    // The shift instruction takes its count from a vector register, which lets one value set up
    // before the loop serve all rows.
    const __m128i shift = _mm_cvtsi32_si128(logWD);
    for (int32_t y = 0; y < height; ++y) {
        int32_t in;
        // Copying bytes puts no alignment demand on src.
        __builtin_memcpy(&in, src + y * srcStride, 4);
        const __m128i s = _mm_unpacklo_epi8(_mm_cvtsi32_si128(in), zero);
        // The upper eight packed bytes come from zero and are dropped; only the low four reach
        // dst.
        const int32_t out = _mm_cvtsi128_si32(_mm_packus_epi16(Weigh(s, w, r, shift, o), zero));
        __builtin_memcpy(dst + y * dstStride, &out, 4);
    }
}

// Width 8: the 64-bit load and store touch just the block's eight samples per row and need no
// alignment.
void rvcCWeightedPredict_kernel1_sse2(uint8_t* dst, int64_t dstStride, const uint8_t* src, int64_t srcStride,
                                      int32_t height, int32_t logWD, int32_t weight, int32_t offset) {
    const __m128i zero = _mm_setzero_si128(), w = _mm_set1_epi16(int16_t(weight));
    const __m128i r = _mm_set1_epi16(int16_t(logWD >= 1 ? 1 << (logWD - 1) : 0)), o = _mm_set1_epi16(int16_t(offset));
    const __m128i shift = _mm_cvtsi32_si128(logWD);
    for (int32_t y = 0; y < height; ++y) {
        const __m128i s = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(src + y * srcStride)), zero);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(dst + y * dstStride), _mm_packus_epi16(Weigh(s, w, r, shift, o), zero));
    }
}

// Width 16: widened samples fill two registers, so each row is weighted in halves.
void rvcCWeightedPredict_kernel2_sse2(uint8_t* dst, int64_t dstStride, const uint8_t* src, int64_t srcStride,
                                      int32_t height, int32_t logWD, int32_t weight, int32_t offset) {
    const __m128i zero = _mm_setzero_si128(), w = _mm_set1_epi16(int16_t(weight));
    const __m128i r = _mm_set1_epi16(int16_t(logWD >= 1 ? 1 << (logWD - 1) : 0)), o = _mm_set1_epi16(int16_t(offset));
    const __m128i shift = _mm_cvtsi32_si128(logWD);
    for (int32_t y = 0; y < height; ++y) {
        // The full row is loaded before anything is stored, which keeps in-place use (dst equal to
        // src) correct.
        const __m128i s = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + y * srcStride));
        const __m128i lo = Weigh(_mm_unpacklo_epi8(s, zero), w, r, shift, o);
        const __m128i hi = Weigh(_mm_unpackhi_epi8(s, zero), w, r, shift, o);
        // Packing lo before hi restores the original sample order.
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + y * dstStride), _mm_packus_epi16(lo, hi));
    }
}

}  // namespace ns_avc::weight_forms
#endif
