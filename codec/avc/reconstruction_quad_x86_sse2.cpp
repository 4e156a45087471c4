// SSE2 forms of the quad, single-value luma DC and 16x16 working-block
// kernels. The quad transform runs the SSE2 4x4 transform and add on each
// quarter, and the quad matrix scaling with rounding the SSE2 4x4 scaling on
// each block (its exact 32-bit products); the wrapping scalings are one
// 16-bit multiply (and shift) per eight levels, the low 16 bits the plain
// kernels keep. The single-value DC blocks are a 16-bit xor, subtract and
// add, which wrap as the plain kernels' int16 stores do. The DC add of the
// working block rounds the sixteen values in 32-bit lanes, spreads each
// block row's four values over 16 bytes' worth of 16-bit lanes and adds
// them to each sample row with an unsigned saturating pack as the clip.
#if defined(__x86_64__)
#include "codec/avc/reconstruction_forms.h"

#include <emmintrin.h>

#include <cstring>

namespace ns_avc::recon_forms {
namespace {

inline __m128i Load(const void* p) { return _mm_loadu_si128(static_cast<const __m128i*>(p)); }
inline void Store(void* p, __m128i v) { _mm_storeu_si128(static_cast<__m128i*>(p), v); }

// 16 levels times the 16 table entries, low 16 bits, shifted left by shift.
inline void ScaleWrappedQuad(int16_t* levels, const uint16_t* row, int shift) {
    const __m128i r0 = Load(row), r1 = Load(row + 8);
    const __m128i count = _mm_cvtsi32_si128(shift);
    for (int32_t i = 0; i < 8; ++i) {
        const __m128i p = _mm_mullo_epi16(Load(levels + 8 * i), (i & 1) ? r1 : r0);
        Store(levels + 8 * i, _mm_sll_epi16(p, count));
    }
}

inline void SingleDc(int16_t* out, const int16_t* signs, int32_t value, bool corrected) {
    const __m128i v = _mm_set1_epi16(static_cast<int16_t>(value));
    for (int32_t h = 0; h < 2; ++h) {
        const __m128i s = Load(signs + 8 * h);
        __m128i x = _mm_sub_epi16(_mm_xor_si128(v, s), s);
        if (corrected) x = _mm_add_epi16(x, Load(signs + 256 + 8 * h));
        Store(out + 8 * h, x);
    }
}

// (dc + 32) >> 6 of eight 16-bit values, in 32-bit lanes, packed back.
inline __m128i RoundDc(__m128i dc) {
    const __m128i k32 = _mm_set1_epi32(32);
    const __m128i lo = _mm_srai_epi32(_mm_add_epi32(_mm_srai_epi32(_mm_unpacklo_epi16(dc, dc), 16), k32), 6);
    const __m128i hi = _mm_srai_epi32(_mm_add_epi32(_mm_srai_epi32(_mm_unpackhi_epi16(dc, dc), 16), k32), 6);
    return _mm_packs_epi32(lo, hi);  // -512..512
}

}  // namespace

void IdctAddQuad_sse2(uint8_t* dst, int64_t dstStride, const uint8_t* pred, int64_t predStride, const int16_t* levels) {
    for (int32_t i = 0; i < 4; ++i)
        IdctAdd4x4_sse2(dst + 4 * (i & 1) + 4 * (i >> 1) * dstStride, dstStride,
                        pred + 4 * (i & 1) + 4 * (i >> 1) * predStride, predStride, levels + 16 * i);
}

void DequantQuad_sse2(int16_t* levels, const uint16_t* row) { ScaleWrappedQuad(levels, row, 0); }

void DequantQmQuadByRange_sse2(int16_t* levels, const uint16_t* row, int32_t range) {
    if (range != 0) {
        ScaleWrappedQuad(levels, row, range == 1 ? 0 : 4);
        return;
    }
    for (int32_t i = 0; i < 4; ++i) DequantQm4x4ByRange_sse2(levels + 16 * i, row, 0);
}

void ScreenDequantQmQuadShr4_sse2(int16_t* levels, const uint16_t* row) {
    for (int32_t i = 0; i < 4; ++i) ScreenDequantQm4x4Shr4_sse2(levels + 16 * i, row);
}

void LumaDcSingle_sse2(int16_t* out, const int16_t* signs, int32_t value) { SingleDc(out, signs, value, false); }
void LumaDcSingleCorrected_sse2(int16_t* out, const int16_t* signs, int32_t value) {
    SingleDc(out, signs, value, true);
}

void IdctAddInPlace16x16_sse2(uint8_t* block, const int16_t* levels) {
    for (int32_t q = 0; q < 4; ++q) {
        uint8_t* p = block + 8 * (q & 1) + 8 * 16 * (q >> 1);
        IdctAddQuad_sse2(p, 16, p, 16, levels + 64 * q);
    }
}

void AddDcInPlace16x16_sse2(uint8_t* block, const int16_t* dc) {
    const __m128i rounded[2] = {RoundDc(Load(dc)), RoundDc(Load(dc + 8))};
    const __m128i zero = _mm_setzero_si128();
    for (int32_t g = 0; g < 4; ++g) {
        // Lanes 0..3 of w: the block row's four values, each twice, then spread.
        const __m128i d = (g & 1) ? _mm_unpackhi_epi64(rounded[g >> 1], rounded[g >> 1]) : rounded[g >> 1];
        const __m128i w = _mm_unpacklo_epi16(d, d);
        const __m128i left = _mm_unpacklo_epi32(w, w), right = _mm_unpackhi_epi32(w, w);
        for (int32_t r = 0; r < 4; ++r) {
            uint8_t* p = block + 16 * (4 * g + r);
            const __m128i x = Load(p);
            const __m128i lo = _mm_add_epi16(_mm_unpacklo_epi8(x, zero), left);
            const __m128i hi = _mm_add_epi16(_mm_unpackhi_epi8(x, zero), right);
            Store(p, _mm_packus_epi16(lo, hi));
        }
    }
}

namespace {

// Four 16-bit values sign-extended to 32-bit lanes.
inline __m128i Widen4(const int16_t* p) {
    const __m128i x = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
    return _mm_srai_epi32(_mm_unpacklo_epi16(x, x), 16);
}

// One sample row: t by the masks (shift 1 or 2 chosen by comparison, SSE2
// having no per-lane shift), rounded, added to the four bytes of pred.
void SingleCoef(uint8_t* dst, int64_t dstStride, const uint8_t* pred, int64_t predStride, const int16_t* signs,
                const int16_t* shifts, int32_t value, const int16_t* corrections) {
    const __m128i v = _mm_set1_epi32(static_cast<int16_t>(value));
    const __m128i one = _mm_set1_epi32(1), two = _mm_set1_epi32(2), k32 = _mm_set1_epi32(32);
    const __m128i zero = _mm_setzero_si128();
    for (int32_t r = 0; r < 4; ++r) {
        const __m128i s = Widen4(signs + 4 * r), sh = Widen4(shifts + 4 * r);
        const __m128i x = _mm_sub_epi32(_mm_xor_si128(v, s), s);
        const __m128i m1 = _mm_cmpeq_epi32(sh, one), m2 = _mm_cmpeq_epi32(sh, two);
        __m128i t = _mm_or_si128(_mm_andnot_si128(_mm_or_si128(m1, m2), x),
                                 _mm_or_si128(_mm_and_si128(m1, _mm_srai_epi32(x, 1)),
                                              _mm_and_si128(m2, _mm_srai_epi32(x, 2))));
        if (corrections) t = _mm_add_epi32(t, Widen4(corrections + 4 * r));
        const __m128i add = _mm_srai_epi32(_mm_add_epi32(t, k32), 6);
        uint32_t w;
        std::memcpy(&w, pred + r * predStride, 4);
        const __m128i p = _mm_unpacklo_epi16(_mm_unpacklo_epi8(_mm_cvtsi32_si128(static_cast<int>(w)), zero), zero);
        const __m128i sum16 = _mm_packs_epi32(_mm_add_epi32(p, add), zero);
        w = static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_packus_epi16(sum16, zero)));
        std::memcpy(dst + r * dstStride, &w, 4);
    }
}

}  // namespace

void AddSingleCoef4x4_sse2(uint8_t* dst, int64_t dstStride, const uint8_t* pred, int64_t predStride,
                           const int16_t* signs, const int16_t* shifts, int32_t value) {
    SingleCoef(dst, dstStride, pred, predStride, signs, shifts, value, nullptr);
}

void AddSingleCoef4x4Corrected_sse2(uint8_t* dst, int64_t dstStride, const uint8_t* pred, int64_t predStride,
                                    const int16_t* signs, const int16_t* shifts, int32_t value,
                                    const int16_t* corrections) {
    SingleCoef(dst, dstStride, pred, predStride, signs, shifts, value, corrections);
}

}  // namespace ns_avc::recon_forms
#endif
