// The YUV 4:2:0 row kernel 32 pixels a step (AVX2). Built with -mavx2 only
// (and what the set's flags add).
//
// The chroma of 16 columns is interleaved within the 128-bit lanes, so one
// register holds pixels 0-7 and 16-23, the other 8-15 and 24-31; the luma is
// widened in the same arrangement, and the byte packing at the end puts the
// pixels back in order.
#if defined(__x86_64__)
#include "orrery/orrery/source/windows/d3d11_yuv_span_forms.h"

#include <immintrin.h>

namespace Orrery::kernels::yuv_span_forms {

namespace {

__m256i Load16(const uint8_t* p) {
    return _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}

__m256i Vertical(const uint8_t* near, const uint8_t* far, int offset) {
    const __m256i n = Load16(near + offset);
    return _mm256_add_epi16(_mm256_add_epi16(n, _mm256_add_epi16(n, n)), Load16(far + offset));
}

// a: pixels 0-7 | 16-23, b: pixels 8-15 | 24-31 of the 32 from column 2 * c.
void Chroma32(const uint8_t* near, const uint8_t* far, int c, __m256i& a, __m256i& b) {
    const __m256i m = Vertical(near, far, c - 1), z = Vertical(near, far, c), p = Vertical(near, far, c + 1);
    const __m256i z3 = _mm256_add_epi16(z, _mm256_add_epi16(z, z));
    const __m256i even = _mm256_add_epi16(z3, m), odd = _mm256_add_epi16(z3, p);
    const __m256i bias = _mm256_set1_epi16(2040);
    a = _mm256_sub_epi16(_mm256_unpacklo_epi16(even, odd), bias);
    b = _mm256_sub_epi16(_mm256_unpackhi_epi16(even, odd), bias);
}

struct factors {
    __m256i yr, yg, yb, gv, round, offset;
};

__m256i Pack(__m256i a, __m256i b) {
    return _mm256_packs_epi32(_mm256_srai_epi32(a, 16), _mm256_srai_epi32(b, 16));
}

void Convert16(const factors& f, __m256i s, __m256i du, __m256i dv, __m256i& R, __m256i& G, __m256i& B) {
    const __m256i zero = _mm256_setzero_si256();
    const __m256i su_lo = _mm256_unpacklo_epi16(s, du), su_hi = _mm256_unpackhi_epi16(s, du);
    const __m256i sv_lo = _mm256_unpacklo_epi16(s, dv), sv_hi = _mm256_unpackhi_epi16(s, dv);
    const __m256i v_lo = _mm256_unpacklo_epi16(dv, zero), v_hi = _mm256_unpackhi_epi16(dv, zero);
    R = Pack(_mm256_add_epi32(_mm256_madd_epi16(sv_lo, f.yr), f.round),
             _mm256_add_epi32(_mm256_madd_epi16(sv_hi, f.yr), f.round));
    B = Pack(_mm256_add_epi32(_mm256_madd_epi16(su_lo, f.yb), f.round),
             _mm256_add_epi32(_mm256_madd_epi16(su_hi, f.yb), f.round));
    G = Pack(_mm256_add_epi32(_mm256_add_epi32(_mm256_madd_epi16(su_lo, f.yg), _mm256_madd_epi16(v_lo, f.gv)), f.round),
             _mm256_add_epi32(_mm256_add_epi32(_mm256_madd_epi16(su_hi, f.yg), _mm256_madd_epi16(v_hi, f.gv)), f.round));
}

__m256i Pair(int16_t a, int16_t b) {
    return _mm256_set1_epi32(
        static_cast<int32_t>(static_cast<uint16_t>(a) | (static_cast<uint32_t>(static_cast<uint16_t>(b)) << 16)));
}

}  // namespace

void avx2(const yuv_span::row& r, int32_t count, uint8_t* out) {
    if (count <= 0) return;
    yuv_span::row at = r;
    if (at.phase & 1) {  // the odd first pixel on its own, then from an even column
        ref(at, 1, out);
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
    f.round = _mm256_set1_epi32(32768);
    f.offset = _mm256_set1_epi16(at.k.luma_offset);
    const __m256i zero = _mm256_setzero_si256(), alpha = _mm256_set1_epi8(-1);
    int32_t i = 0;
    for (; i + 32 <= count; i += 32) {
        const int c = i / 2;
        __m256i du[2], dv[2];
        Chroma32(at.u_near, at.u_far, c, du[0], du[1]);
        Chroma32(at.v_near, at.v_far, c, dv[0], dv[1]);
        const __m256i y = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at.y + i));
        const __m256i s[2] = {_mm256_sub_epi16(_mm256_slli_epi16(_mm256_unpacklo_epi8(y, zero), 4), f.offset),
                              _mm256_sub_epi16(_mm256_slli_epi16(_mm256_unpackhi_epi8(y, zero), 4), f.offset)};
        __m256i R[2], G[2], B[2];
        for (int h = 0; h < 2; ++h) Convert16(f, s[h], du[h], dv[h], R[h], G[h], B[h]);
        // Bytes of pixels 0-15 | 16-31, in order.
        const __m256i r8 = _mm256_packus_epi16(R[0], R[1]), g8 = _mm256_packus_epi16(G[0], G[1]),
                      b8 = _mm256_packus_epi16(B[0], B[1]);
        const __m256i first = at.bgr ? b8 : r8, third = at.bgr ? r8 : b8;
        const __m256i fg_lo = _mm256_unpacklo_epi8(first, g8), fg_hi = _mm256_unpackhi_epi8(first, g8);
        const __m256i ta_lo = _mm256_unpacklo_epi8(third, alpha), ta_hi = _mm256_unpackhi_epi8(third, alpha);
        const __m256i q0 = _mm256_unpacklo_epi16(fg_lo, ta_lo);  // pixels 0-3 | 16-19
        const __m256i q1 = _mm256_unpackhi_epi16(fg_lo, ta_lo);  // 4-7 | 20-23
        const __m256i q2 = _mm256_unpacklo_epi16(fg_hi, ta_hi);  // 8-11 | 24-27
        const __m256i q3 = _mm256_unpackhi_epi16(fg_hi, ta_hi);  // 12-15 | 28-31
        __m256i* o = reinterpret_cast<__m256i*>(out + 4 * i);
        _mm256_storeu_si256(o + 0, _mm256_permute2x128_si256(q0, q1, 0x20));
        _mm256_storeu_si256(o + 1, _mm256_permute2x128_si256(q2, q3, 0x20));
        _mm256_storeu_si256(o + 2, _mm256_permute2x128_si256(q0, q1, 0x31));
        _mm256_storeu_si256(o + 3, _mm256_permute2x128_si256(q2, q3, 0x31));
    }
    if (i < count) {  // the rest through the 16-pixel form
        yuv_span::row rest = at;
        rest.y += i;
        rest.u_near += i / 2, rest.u_far += i / 2, rest.v_near += i / 2, rest.v_far += i / 2;
        sse2(rest, count - i, out + 4 * i);
    }
}

}  // namespace Orrery::kernels::yuv_span_forms
#endif
