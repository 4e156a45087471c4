// The YUV 4:2:0 row kernel 16 pixels a step (SSE2). Built with -msse2 only.
#if defined(__x86_64__)
#include "orrery/orrery/source/windows/d3d11_yuv_span_forms.h"

#include <immintrin.h>

namespace Orrery::kernels::yuv_span_forms {

namespace {

// Reads exactly eight bytes and widens them to 16-bit words, so that the weighted sums further on
// cannot wrap.
__m128i Load8(const uint8_t* p) {
    return _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)), _mm_setzero_si128());
}

// 3 * near + far of eight chroma columns from p on, as 16-bit values.
__m128i Vertical(const uint8_t* near, const uint8_t* far, int offset) {
    const __m128i n = Load8(near + offset);
    return _mm_add_epi16(_mm_add_epi16(n, _mm_add_epi16(n, n)), Load8(far + offset));
}

// The chroma (sixteenths less 2040) of 16 pixels from column 2 * c: pixels 0-7 and 8-15.
void Chroma16(const uint8_t* near, const uint8_t* far, int c, __m128i& lo, __m128i& hi) {
    // The three eight-byte loads cover columns c - 1 to c + 8. For a whole step of 16 pixels the
    // last pixel's own column is c + 7 and its neighbour c + 8, so nothing beyond the row's
    // readable chroma is touched.
    const __m128i m = Vertical(near, far, c - 1), z = Vertical(near, far, c), p = Vertical(near, far, c + 1);
    const __m128i z3 = _mm_add_epi16(z, _mm_add_epi16(z, z));
    // Even pixels lean on the column to the left and odd ones on the column to the right, both
    // sharing the same 3 * c(m).
    const __m128i even = _mm_add_epi16(z3, m), odd = _mm_add_epi16(z3, p);
    const __m128i bias = _mm_set1_epi16(2040);
    // Interleaving even and odd sums restores pixel order. Taking off 2040 turns 0..4080 into
    // -2040..2040, which the signed multiply-add needs no wider type for.
    lo = _mm_sub_epi16(_mm_unpacklo_epi16(even, odd), bias);
    hi = _mm_sub_epi16(_mm_unpackhi_epi16(even, odd), bias);
}

struct factors {
    __m128i yr, yg, yb, gv;  // pairs (luma, rv), (luma, gu), (luma, bu), (gv, 0)
    __m128i round, offset;
};

// 32-bit sums of eight pixels, shifted and packed to 16 bits.
__m128i Pack(__m128i a, __m128i b) { return _mm_packs_epi32(_mm_srai_epi32(a, 16), _mm_srai_epi32(b, 16)); }

// R, G and B of eight pixels as 16-bit values.
void Convert8(const factors& f, __m128i s, __m128i du, __m128i dv, __m128i& R, __m128i& G, __m128i& B) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i su_lo = _mm_unpacklo_epi16(s, du), su_hi = _mm_unpackhi_epi16(s, du);
    const __m128i sv_lo = _mm_unpacklo_epi16(s, dv), sv_hi = _mm_unpackhi_epi16(s, dv);
    // Green has three products but a multiply-add takes two, so dv goes in a second one, paired
    // with zero.
    const __m128i v_lo = _mm_unpacklo_epi16(dv, zero), v_hi = _mm_unpackhi_epi16(dv, zero);
    R = Pack(_mm_add_epi32(_mm_madd_epi16(sv_lo, f.yr), f.round), _mm_add_epi32(_mm_madd_epi16(sv_hi, f.yr), f.round));
    B = Pack(_mm_add_epi32(_mm_madd_epi16(su_lo, f.yb), f.round), _mm_add_epi32(_mm_madd_epi16(su_hi, f.yb), f.round));
    G = Pack(_mm_add_epi32(_mm_add_epi32(_mm_madd_epi16(su_lo, f.yg), _mm_madd_epi16(v_lo, f.gv)), f.round),
             _mm_add_epi32(_mm_add_epi32(_mm_madd_epi16(su_hi, f.yg), _mm_madd_epi16(v_hi, f.gv)), f.round));
}

// Going through uint16_t stops a negative `a` from sign-extending over `b` in the upper half.
__m128i Pair(int16_t a, int16_t b) {
    return _mm_set1_epi32(static_cast<int32_t>(static_cast<uint16_t>(a) | (static_cast<uint32_t>(static_cast<uint16_t>(b)) << 16)));
}

}  // namespace

void sse2(const yuv_span::row& r, int32_t count, uint8_t* out) {
    if (count <= 0) return;
    yuv_span::row at = r;
    if (at.phase & 1) {  // the odd first pixel on its own, then from an even column
        ref(at, 1, out);
        // The odd pixel at column 1 has m = 0 and the next one, at column 2, has m = 1, so the
        // chroma pointers move on by one and the phase becomes 0.
        ++at.y, ++at.u_near, ++at.u_far, ++at.v_near, ++at.v_far;
        at.phase = 0;
        --count;
        out += 4;
    }
    factors f;
    f.yr = Pair(at.k.luma, at.k.rv);
    f.yg = Pair(at.k.luma, at.k.gu);
    f.yb = Pair(at.k.luma, at.k.bu);
    f.gv = Pair(at.k.gv, 0);
    f.round = _mm_set1_epi32(32768);
    f.offset = _mm_set1_epi16(at.k.luma_offset);
    const __m128i zero = _mm_setzero_si128(), alpha = _mm_set1_epi8(-1);
    int32_t i = 0;
    for (; i + 16 <= count; i += 16) {
        // Exact, as i is a multiple of 16 and the row now starts at an even column.
        const int c = i / 2;
        __m128i du[2], dv[2];
        Chroma16(at.u_near, at.u_far, c, du[0], du[1]);
        Chroma16(at.v_near, at.v_far, c, dv[0], dv[1]);
        const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at.y + i));
        const __m128i s[2] = {_mm_sub_epi16(_mm_slli_epi16(_mm_unpacklo_epi8(y, zero), 4), f.offset),
                              _mm_sub_epi16(_mm_slli_epi16(_mm_unpackhi_epi8(y, zero), 4), f.offset)};
        __m128i R[2], G[2], B[2];
        for (int h = 0; h < 2; ++h) Convert8(f, s[h], du[h], dv[h], R[h], G[h], B[h]);
        // Unsigned saturation is the clamp to 0..255. In limited range, Y = 235 gives s = 3505 and
        // chroma bytes of 128 give dv = 8; red is then (4768 * 3505 + 6537 * 8 + 32768) >> 16 =
        // 256, stored as 255.
        const __m128i r8 = _mm_packus_epi16(R[0], R[1]), g8 = _mm_packus_epi16(G[0], G[1]),
                      b8 = _mm_packus_epi16(B[0], B[1]);
        const __m128i first = at.bgr ? b8 : r8, third = at.bgr ? r8 : b8;
        const __m128i fg_lo = _mm_unpacklo_epi8(first, g8), fg_hi = _mm_unpackhi_epi8(first, g8);
        const __m128i ta_lo = _mm_unpacklo_epi8(third, alpha), ta_hi = _mm_unpackhi_epi8(third, alpha);
        __m128i* o = reinterpret_cast<__m128i*>(out + 4 * i);
        // Joining (first, G) with (third, 255) word by word yields four finished pixels per store.
        _mm_storeu_si128(o + 0, _mm_unpacklo_epi16(fg_lo, ta_lo));
        _mm_storeu_si128(o + 1, _mm_unpackhi_epi16(fg_lo, ta_lo));
        _mm_storeu_si128(o + 2, _mm_unpacklo_epi16(fg_hi, ta_hi));
        _mm_storeu_si128(o + 3, _mm_unpackhi_epi16(fg_hi, ta_hi));
    }
    // Up to 15 pixels are left. i is even, so phase 0 still holds for the shifted pointers.
    if (i < count) {
        yuv_span::row rest = at;
        rest.y += i;
        rest.u_near += i / 2, rest.u_far += i / 2, rest.v_near += i / 2, rest.v_far += i / 2;
        ref(rest, count - i, out + 4 * i);
    }
}

}  // namespace Orrery::kernels::yuv_span_forms
#endif
