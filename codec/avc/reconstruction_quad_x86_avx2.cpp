// AVX2 forms of the quad, single-value luma DC and 16x16 working-block
// kernels, with the arithmetic of the SSE2 forms
// (reconstruction_quad_x86_sse2.cpp) in sixteen 16-bit lanes: one 4x4 block
// of levels or one row of the working block per register. The quad transform
// runs the AVX2 4x4 transform and add on each quarter, the rounding quad
// matrix scaling the AVX2 4x4 scaling on each block.
#if defined(__x86_64__)
#include "codec/avc/reconstruction_forms.h"

#include <immintrin.h>

namespace ns_avc::recon_forms {
namespace {

inline __m256i Load(const void* p) { return _mm256_loadu_si256(static_cast<const __m256i*>(p)); }
inline void Store(void* p, __m256i v) { _mm256_storeu_si256(static_cast<__m256i*>(p), v); }

inline void ScaleWrappedQuad(int16_t* levels, const uint16_t* row, int shift) {
    const __m256i r = Load(row);
    const __m128i count = _mm_cvtsi32_si128(shift);
    for (int32_t i = 0; i < 4; ++i) Store(levels + 16 * i, _mm256_sll_epi16(_mm256_mullo_epi16(Load(levels + 16 * i), r), count));
}

inline void SingleDc(int16_t* out, const int16_t* signs, int32_t value, bool corrected) {
    const __m256i v = _mm256_set1_epi16(static_cast<int16_t>(value));
    const __m256i s = Load(signs);
    __m256i x = _mm256_sub_epi16(_mm256_xor_si256(v, s), s);
    if (corrected) x = _mm256_add_epi16(x, Load(signs + 256));
    Store(out, x);
}

}  // namespace

void IdctAddQuad_avx2(uint8_t* dst, int64_t dstStride, const uint8_t* pred, int64_t predStride, const int16_t* levels) {
    for (int32_t i = 0; i < 4; ++i)
        IdctAdd4x4_avx2(dst + 4 * (i & 1) + 4 * (i >> 1) * dstStride, dstStride,
                        pred + 4 * (i & 1) + 4 * (i >> 1) * predStride, predStride, levels + 16 * i);
}

void DequantQuad_avx2(int16_t* levels, const uint16_t* row) { ScaleWrappedQuad(levels, row, 0); }

void DequantQmQuadByRange_avx2(int16_t* levels, const uint16_t* row, int32_t range) {
    if (range != 0) {
        ScaleWrappedQuad(levels, row, range == 1 ? 0 : 4);
        return;
    }
    for (int32_t i = 0; i < 4; ++i) DequantQm4x4ByRange_avx2(levels + 16 * i, row, 0);
}

void ScreenDequantQmQuadShr4_avx2(int16_t* levels, const uint16_t* row) {
    for (int32_t i = 0; i < 4; ++i) ScreenDequantQm4x4Shr4_avx2(levels + 16 * i, row);
}

void LumaDcSingle_avx2(int16_t* out, const int16_t* signs, int32_t value) { SingleDc(out, signs, value, false); }
void LumaDcSingleCorrected_avx2(int16_t* out, const int16_t* signs, int32_t value) {
    SingleDc(out, signs, value, true);
}

void IdctAddInPlace16x16_avx2(uint8_t* block, const int16_t* levels) {
    for (int32_t q = 0; q < 4; ++q) {
        uint8_t* p = block + 8 * (q & 1) + 8 * 16 * (q >> 1);
        IdctAddQuad_avx2(p, 16, p, 16, levels + 64 * q);
    }
}

void AddDcInPlace16x16_avx2(uint8_t* block, const int16_t* dc) {
    // (dc + 32) >> 6 in 32-bit lanes, packed back to 16 bits in block order.
    const __m256i k32 = _mm256_set1_epi32(32);
    const __m128i d16[2] = {_mm_loadu_si128(reinterpret_cast<const __m128i*>(dc)),
                            _mm_loadu_si128(reinterpret_cast<const __m128i*>(dc + 8))};
    for (int32_t h = 0; h < 2; ++h) {
        const __m256i rounded32 = _mm256_srai_epi32(_mm256_add_epi32(_mm256_cvtepi16_epi32(d16[h]), k32), 6);
        const __m128i rounded =
            _mm_packs_epi32(_mm256_castsi256_si128(rounded32), _mm256_extracti128_si256(rounded32, 1));
        for (int32_t half = 0; half < 2; ++half) {
            const int32_t g = 2 * h + half;
            const __m128i d = half ? _mm_unpackhi_epi64(rounded, rounded) : rounded;
            const __m128i w = _mm_unpacklo_epi16(d, d);
            const __m256i spread = _mm256_set_m128i(_mm_unpackhi_epi32(w, w), _mm_unpacklo_epi32(w, w));
            for (int32_t r = 0; r < 4; ++r) {
                uint8_t* p = block + 16 * (4 * g + r);
                const __m256i x = _mm256_add_epi16(
                    _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))), spread);
                const __m256i packed = _mm256_permute4x64_epi64(_mm256_packus_epi16(x, x), 0x08);
                _mm_storeu_si128(reinterpret_cast<__m128i*>(p), _mm256_castsi256_si128(packed));
            }
        }
    }
}

}  // namespace ns_avc::recon_forms
#endif
