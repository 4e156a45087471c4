// SSE2 forms of the interpolation kernels. The six-tap sums of 8-bit samples
// lie in -2550..10710, so they are formed in 16-bit lanes; (T + 16) >> 5 is
// an arithmetic shift and the clip the unsigned saturation of the pack.
#if defined(__x86_64__)
#include "codec/avc/interpolation_forms.h"

#include <emmintrin.h>

#include "codec/avc/interpolation.h"

namespace ns_avc::mc_forms {
namespace {

inline __m128i Load8(const uint8_t* p) {
    return _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)), _mm_setzero_si128());
}

// Eight six-tap results from the samples at p + k * step, k = -2..3.
inline __m128i Tap8(const uint8_t* p, int64_t step) {
    const __m128i e = Load8(p - 2 * step), f = Load8(p - step), g = Load8(p), h = Load8(p + step);
    const __m128i i = Load8(p + 2 * step), j = Load8(p + 3 * step);
    const __m128i gh = _mm_add_epi16(g, h), fi = _mm_add_epi16(f, i), ej = _mm_add_epi16(e, j);
    // 20 (g + h) - 5 (f + i) + (e + j)
    const __m128i t20 = _mm_add_epi16(_mm_slli_epi16(gh, 4), _mm_slli_epi16(gh, 2));
    const __m128i t5 = _mm_add_epi16(_mm_slli_epi16(fi, 2), fi);
    return _mm_add_epi16(_mm_sub_epi16(t20, t5), ej);
}

inline void Store8(uint8_t* d, __m128i t) {
    const __m128i v = _mm_srai_epi16(_mm_add_epi16(t, _mm_set1_epi16(16)), 5);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(d), _mm_packus_epi16(v, v));
}

void HalfH(uint8_t* dst, int64_t dstStride, const uint8_t* src, int64_t srcStride, int32_t w, int32_t h) {
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; x += 8) Store8(dst + y * dstStride + x, Tap8(src + y * srcStride + x, 1));
}

void HalfV(uint8_t* dst, int64_t dstStride, const uint8_t* src, int64_t srcStride, int32_t w, int32_t h) {
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; x += 8) Store8(dst + y * dstStride + x, Tap8(src + y * srcStride + x, srcStride));
}

void Average4(const uint8_t* a, const uint8_t* b, int64_t aStride, int64_t bStride, uint8_t* dst, int64_t dstStride,
              int32_t h) {
    for (int32_t y = 0; y < h; ++y) {
        int32_t va, vb;
        __builtin_memcpy(&va, a + y * aStride, 4);
        __builtin_memcpy(&vb, b + y * bStride, 4);
        const int32_t v = _mm_cvtsi128_si32(_mm_avg_epu8(_mm_cvtsi32_si128(va), _mm_cvtsi32_si128(vb)));
        __builtin_memcpy(dst + y * dstStride, &v, 4);
    }
}

void Average8(const uint8_t* a, const uint8_t* b, int64_t aStride, int64_t bStride, uint8_t* dst, int64_t dstStride,
              int32_t h) {
    for (int32_t y = 0; y < h; ++y) {
        const __m128i va = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(a + y * aStride));
        const __m128i vb = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(b + y * bStride));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(dst + y * dstStride), _mm_avg_epu8(va, vb));
    }
}

void Average16(const uint8_t* a, const uint8_t* b, int64_t aStride, int64_t bStride, uint8_t* dst, int64_t dstStride,
               int32_t h) {
    for (int32_t y = 0; y < h; ++y) {
        const __m128i va = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + y * aStride));
        const __m128i vb = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + y * bStride));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + y * dstStride), _mm_avg_epu8(va, vb));
    }
}

}  // namespace

void InstallSse2(rvcMcKernelRow& row) {
    row.average[4] = &Average4;
    row.average[8] = &Average8;
    row.average[16] = &Average16;
    row.halfH[8] = row.halfH[16] = &HalfH;
    row.halfV[8] = row.halfV[16] = &HalfV;
}

}  // namespace ns_avc::mc_forms
#endif
