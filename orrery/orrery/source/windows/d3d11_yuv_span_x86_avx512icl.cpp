// The YUV 4:2:0 row kernel 16 pixels a register (AVX-512 with VBMI and
// VNNI). Built with the avx512icl flags only.
//
// The lanes are the AVX2 form's, one 32-bit lane per pixel, but every lane is
// made by two instructions per plane and each channel's sum by one:
// - a two-table byte permute puts the pixel's chroma bytes of both rows,
//   near m, near other, far m, far other, into its lane (the tables are the
//   16 bytes loaded from each row);
// - a byte dot product adds those bytes weighed 9, 3, 3, 1 (the reference's
//   3 c(m) + c(other), 0..4080) to the lane's 16 Y in the high word, which
//   leaves the pair (chroma, 16 Y) of words;
// - a word dot product adds that pair weighed (chroma factor, luma) to the
//   channel's constant (rounding, luma offset and the chroma's 2040 folded
//   together), green a second one for its other chroma.
// So the sums are the reference's exactly. The bytes are the sums' high
// words, taken by word blends, saturated by the byte packing and put in pixel
// order by one byte shuffle, as in the AVX2 form.
//
// The planes go by the channel they feed alone (U for blue, V for red), so
// the byte order is settled in the constants, not per step. Loads and the
// last store are masked to the bytes the pixels use, so nothing
// is read past what the row's pixels read and no pixel but an odd first one
// goes through the reference.
#if defined(__x86_64__)
#include "orrery/orrery/source/windows/d3d11_yuv_span_forms.h"

// g++ 12 takes the AVX-512 intrinsics' undefined pass-through operand
// (self-initialised in the header) for an uninitialised read.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>

namespace Orrery::kernels::yuv_span_forms {

namespace {

// The planes are named by the channel they feed alone: the first byte's
// plane (U for B, G, R order, else V) and the third's. Green takes both.
struct constants {
    __m512i first, third;           // word pairs (its chroma factor, luma)
    __m512i g_first, g_third;       // (green's factor of the first plane, luma), (that of the third, 0)
    __m512i k_first, k_g, k_third;  // each channel's constant term
    __m512i weights;                // bytes 9, 3, 3, 1 of each lane
    __m512i pick;                   // the permute's byte indices (second table from 64 on)
    __m512i alpha, order;
};

__m512i Pair(int32_t lo, int32_t hi) {
    return _mm512_set1_epi32(
        static_cast<int32_t>(static_cast<uint16_t>(lo) | (static_cast<uint32_t>(static_cast<uint16_t>(hi)) << 16)));
}

// Pixel p of a step (0..15) reads columns m = p / 2 + 1 and, for an even p,
// m - 1, for an odd one m + 1, of the bytes loaded from column j - 1.
__m512i Pick() {
    alignas(64) int8_t bytes[64];
    for (int p = 0; p < 16; ++p) {
        const int m = p / 2 + 1, other = (p & 1) ? m + 1 : m - 1;
        bytes[4 * p + 0] = static_cast<int8_t>(m);
        bytes[4 * p + 1] = static_cast<int8_t>(other);
        bytes[4 * p + 2] = static_cast<int8_t>(64 + m);
        bytes[4 * p + 3] = static_cast<int8_t>(64 + other);
    }
    return _mm512_load_si512(bytes);
}

// The planes' rows: the first byte's plane nearer and farther, then the third's.
struct planes {
    const uint8_t *first_near, *first_far, *third_near, *third_far;
};

// The lane pairs (chroma, 16 Y) of a plane's 16 pixels.
inline __attribute__((always_inline)) __m512i Chroma16(const constants& k, __m512i s, const uint8_t* near,
                                                       const uint8_t* far, __mmask16 columns) {
    const __m512i bytes = _mm512_permutex2var_epi8(_mm512_castsi128_si512(_mm_maskz_loadu_epi8(columns, near)), k.pick,
                                                   _mm512_castsi128_si512(_mm_maskz_loadu_epi8(columns, far)));
    return _mm512_dpbusd_epi32(s, bytes, k.weights);
}

// 16 pixels from luma column i (even) of a row aligned to an even column,
// chroma column j = i / 2 - 1: the first n of them (1..16; `pixels` has the
// low n bits set), reading chroma bytes j .. j + (n - 1) / 2 + 2 (`columns`
// has the low (n - 1) / 2 + 3 bits set).
inline __attribute__((always_inline)) void Convert16(const constants& k, const uint8_t* y, const planes& p, int32_t j,
                                                     __mmask16 pixels, __mmask16 columns, uint8_t* out) {
    const __m512i s = _mm512_slli_epi32(_mm512_cvtepu8_epi32(_mm_maskz_loadu_epi8(pixels, y)), 20);
    const __m512i sf = Chroma16(k, s, p.first_near + j, p.first_far + j, columns);
    const __m512i st = Chroma16(k, s, p.third_near + j, p.third_far + j, columns);
    const __m512i first = _mm512_dpwssd_epi32(k.k_first, sf, k.first);
    const __m512i third = _mm512_dpwssd_epi32(k.k_third, st, k.third);
    const __m512i G = _mm512_dpwssd_epi32(_mm512_dpwssd_epi32(k.k_g, sf, k.g_first), st, k.g_third);
    // Words (first, G) and (255, third) of each pixel, then its bytes in order.
    const __m512i fg = _mm512_mask_blend_epi16(0xAAAAAAAAu, _mm512_srli_epi32(first, 16), G);
    const __m512i ta = _mm512_mask_blend_epi16(0x55555555u, third, k.alpha);
    const __m512i bytes = _mm512_shuffle_epi8(_mm512_packus_epi16(fg, ta), k.order);
    _mm512_mask_storeu_epi32(out, pixels, bytes);
}

}  // namespace

void avx512icl(const yuv_span::row& r, int32_t count, uint8_t* out) {
    yuv_span::row at = r;
    start_even(at, count, out);
    if (count <= 0) return;
    const yuv_span::coefficients& c = at.k;
    const int32_t base = 32768 - int32_t{c.luma} * c.luma_offset;
    // B takes U alone and R V alone; green gu of U and gv of V.
    const bool bgr = at.bgr;
    const int32_t f = bgr ? c.bu : c.rv, t = bgr ? c.rv : c.bu;
    const int32_t gf = bgr ? c.gu : c.gv, gt = bgr ? c.gv : c.gu;
    constants k;
    k.first = Pair(f, c.luma);
    k.third = Pair(t, c.luma);
    k.g_first = Pair(gf, c.luma);
    k.g_third = Pair(gt, 0);
    k.k_first = _mm512_set1_epi32(base - 2040 * f);
    k.k_g = _mm512_set1_epi32(base - 2040 * (c.gu + c.gv));
    k.k_third = _mm512_set1_epi32(base - 2040 * t);
    k.weights = _mm512_set1_epi32(0x01030309);
    k.pick = Pick();
    k.alpha = _mm512_set1_epi32(255);
    const __m128i order = _mm_setr_epi8(0, 1, 9, 8, 2, 3, 11, 10, 4, 5, 13, 12, 6, 7, 15, 14);
    k.order = _mm512_broadcast_i32x4(order);
    const planes p =
        bgr ? planes{at.u_near, at.u_far, at.v_near, at.v_far} : planes{at.v_near, at.v_far, at.u_near, at.u_far};
    // Two whole steps an iteration (their work interleaves), then the rest
    // one step at a time, the last one masked to what is left.
    auto step = [&](int32_t i, __mmask16 pixels, __mmask16 columns) {
        Convert16(k, at.y + i, p, i / 2 - 1, pixels, columns, out + 4 * i);
    };
    int32_t i = 0;
    for (; i + 32 <= count; i += 32) {
        step(i, 0xFFFF, 0x3FF);
        step(i + 16, 0xFFFF, 0x3FF);
    }
    for (; i < count; i += 16) {
        const int32_t n = count - i < 16 ? count - i : 16;
        step(i, static_cast<__mmask16>((1u << n) - 1), static_cast<__mmask16>((1u << ((n - 1) / 2 + 3)) - 1));
    }
}

}  // namespace Orrery::kernels::yuv_span_forms
#endif
