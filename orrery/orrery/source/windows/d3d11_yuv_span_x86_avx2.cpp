// The YUV 4:2:0 row kernel 16 pixels a step (AVX2). Built with -mavx2 only
// (and what the set's flags add).
//
// Every pixel keeps a 32-bit lane from its inputs to its bytes, so nothing
// is interleaved and put back in order: the low word holds 16 Y, the high
// word the chroma in sixteenths, and one multiply-add of the pair gives a
// channel's sum. The chroma comes straight from the bytes: a byte shuffle
// puts the pixel's own column and its neighbour (m and the other one) into
// the high bytes of its lane, zeros into the low ones, and a byte
// multiply-add weighs them 9, 3 in the nearer row and 3, 1 in the farther;
// the two rows' words added are the reference's 3 c(m) + c(other). The
// constant terms (rounding, luma offset, the chroma's 2040) are folded into
// one constant per channel, so the sums are the reference's exactly. The
// channel's byte is the sum's high word (its arithmetic shift by 16, which
// fits a signed word): taken by a word blend, saturated to 0..255 by the
// byte packing, and put in pixel order by one byte shuffle.
//
// A 16-byte load at chroma column j - 1 serves the 16 pixels from luma
// column 2 j; it reads to column j + 14, so the loop stops while that is
// readable; the rest goes in steps of eight with 8-byte loads.
#if defined(__x86_64__)
#include "orrery/orrery/source/windows/d3d11_yuv_span_forms.h"

#include <immintrin.h>

namespace Orrery::kernels::yuv_span_forms {

namespace {

struct constants {
    __m256i yr, yg, yb, gv;  // word pairs (luma, rv), (luma, gu), (luma, bu), (0, gv)
    __m256i kr, kg, kb;      // each channel's constant term
    __m256i near_w, far_w;   // byte weights 9, 3 and 3, 1 in the high bytes of a lane
    __m256i pick[2];         // the chroma bytes of pixels 0-7 and 8-15 of a step
    __m256i pick_later;      // those of pixels 0-7 from a load two columns earlier
    __m256i alpha, order;
};

__m256i Pair(int32_t lo, int32_t hi) {
    return _mm256_set1_epi32(
        static_cast<int32_t>(static_cast<uint16_t>(lo) | (static_cast<uint32_t>(static_cast<uint16_t>(hi)) << 16)));
}

// Pixel p of a step (0..15) reads columns m = p / 2 + 1 and, for an even p,
// m - 1, for an odd one m + 1, of the 16 bytes loaded from column j - 1
// (those bytes `shift` on when the load starts `shift` columns earlier).
__m256i Pick(int group, int shift) {
    alignas(32) int8_t bytes[32];
    for (int lane = 0; lane < 2; ++lane)
        for (int q = 0; q < 4; ++q) {
            const int p = 8 * group + 4 * lane + q, m = p / 2 + 1, other = (p & 1) ? m + 1 : m - 1;
            int8_t* b = bytes + 16 * lane + 4 * q;
            b[0] = b[1] = -128;  // zero
            b[2] = static_cast<int8_t>(m + shift);
            b[3] = static_cast<int8_t>(other + shift);
        }
    return _mm256_load_si256(reinterpret_cast<const __m256i*>(bytes));
}

// The chroma of eight pixels (3 c(m) + c(other), 0..4080) in the high word of each lane.
__m256i Chroma8(const constants& k, __m256i near, __m256i far, __m256i pick) {
    return _mm256_add_epi16(_mm256_maddubs_epi16(_mm256_shuffle_epi8(near, pick), k.near_w),
                            _mm256_maddubs_epi16(_mm256_shuffle_epi8(far, pick), k.far_w));
}

void Convert8(const constants& k, const uint8_t* y, __m256i cu, __m256i cv, bool bgr, uint8_t* out) {
    const __m256i s = _mm256_slli_epi32(_mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(y))), 4);
    const __m256i su = _mm256_or_si256(s, cu), sv = _mm256_or_si256(s, cv);
    const __m256i R = _mm256_add_epi32(_mm256_madd_epi16(sv, k.yr), k.kr);
    const __m256i B = _mm256_add_epi32(_mm256_madd_epi16(su, k.yb), k.kb);
    const __m256i G =
        _mm256_add_epi32(_mm256_add_epi32(_mm256_madd_epi16(su, k.yg), _mm256_madd_epi16(cv, k.gv)), k.kg);
    const __m256i first = bgr ? B : R, third = bgr ? R : B;
    // Words (first, G) and (255, third) of each pixel, then its bytes in order.
    const __m256i fg = _mm256_blend_epi16(_mm256_srli_epi32(first, 16), G, 0xAA);
    const __m256i ta = _mm256_blend_epi16(third, k.alpha, 0x55);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), _mm256_shuffle_epi8(_mm256_packus_epi16(fg, ta), k.order));
}

__m256i Load16(const uint8_t* p) {
    return _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}

__m256i Load8(const uint8_t* p) {
    return _mm256_broadcastsi128_si256(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)));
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
    const yuv_span::coefficients& c = at.k;
    const int32_t base = 32768 - int32_t{c.luma} * c.luma_offset;
    constants k;
    k.yr = Pair(c.luma, c.rv);
    k.yg = Pair(c.luma, c.gu);
    k.yb = Pair(c.luma, c.bu);
    k.gv = Pair(0, c.gv);
    k.kr = _mm256_set1_epi32(base - 2040 * c.rv);
    k.kg = _mm256_set1_epi32(base - 2040 * (c.gu + c.gv));
    k.kb = _mm256_set1_epi32(base - 2040 * c.bu);
    k.near_w = _mm256_set1_epi32(0x03090000);
    k.far_w = _mm256_set1_epi32(0x01030000);
    k.pick[0] = Pick(0, 0);
    k.pick[1] = Pick(1, 0);
    k.pick_later = Pick(0, 2);
    k.alpha = _mm256_set1_epi32(255);
    k.order = _mm256_setr_epi8(0, 1, 9, 8, 2, 3, 11, 10, 4, 5, 13, 12, 6, 7, 15, 14, 0, 1, 9, 8, 2, 3, 11, 10, 4, 5, 13,
                               12, 6, 7, 15, 14);
    const bool bgr = at.bgr;
    int32_t i = 0;
    // Readable chroma: columns up to (count - 1) / 2 + 1; a step reads to i / 2 + 14.
    for (; i + 28 <= count; i += 16) {
        const int32_t j = i / 2 - 1;
        const __m256i un = Load16(at.u_near + j), uf = Load16(at.u_far + j);
        const __m256i vn = Load16(at.v_near + j), vf = Load16(at.v_far + j);
        for (int g = 0; g < 2; ++g)
            Convert8(k, at.y + i + 8 * g, Chroma8(k, un, uf, k.pick[g]), Chroma8(k, vn, vf, k.pick[g]), bgr,
                     out + 4 * (i + 8 * g));
    }
    if (count < 13) {  // too short for the steps of eight below: the 16-pixel form
        yuv_span::row rest = at;
        rest.y += i;
        rest.u_near += i / 2, rest.u_far += i / 2, rest.v_near += i / 2, rest.v_far += i / 2;
        sse2(rest, count - i, out + 4 * i);
        return;
    }
    // Steps of eight by 8-byte loads: a step from column i reads chroma
    // columns i / 2 - 1 .. i / 2 + 4, loaded from i / 2 - 1 (i below 4, where
    // the load's end, column 7 at most, is readable as count >= 13) or from
    // i / 2 - 3. An uneven rest is done again from an even column eight
    // pixels before the end (the same bytes written twice), and an odd last
    // pixel on its own.
    auto step8 = [&](int32_t from) {
        const int32_t j = from / 2;
        const int32_t at_column = from < 4 ? j - 1 : j - 3;
        const __m256i pick = from < 4 ? k.pick[0] : k.pick_later;
        const __m256i cu = Chroma8(k, Load8(at.u_near + at_column), Load8(at.u_far + at_column), pick);
        const __m256i cv = Chroma8(k, Load8(at.v_near + at_column), Load8(at.v_far + at_column), pick);
        Convert8(k, at.y + from, cu, cv, bgr, out + 4 * from);
    };
    for (; i + 8 <= count; i += 8) step8(i);
    if (i + 1 < count) step8((count - 8) & ~1);
    if (count & 1) {
        yuv_span::row last = at;
        const int32_t x = count - 1;
        last.y += x;
        last.u_near += x / 2, last.u_far += x / 2, last.v_near += x / 2, last.v_far += x / 2;
        ref(last, 1, out + 4 * x);
    }
}

}  // namespace Orrery::kernels::yuv_span_forms
#endif
