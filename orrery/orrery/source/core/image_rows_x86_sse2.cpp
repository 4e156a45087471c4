// SSE2 forms of the image row family: premultiply, the two blends, the
// bilinear row pass and the 4-byte rotation. Each agrees with the reference
// byte for byte.
#include "orrery/orrery/source/core/image_rows_forms.h"

#include <emmintrin.h>

#include <cstring>

namespace Orrery::kernels::image_rows_forms {

namespace {

// The fourth byte of each 4-byte pixel spread over its four 16-bit lanes of
// the pixels' low (lo) or high (hi) half widened to 16 bits.
inline __m128i alpha_words(__m128i px16) {
    const __m128i a = _mm_shufflehi_epi16(_mm_shufflelo_epi16(px16, 0xFF), 0xFF);
    return a;
}

// (p * a) >> 8 on 16-bit lanes holding bytes.
inline __m128i mul_shift8(__m128i p, __m128i a) { return _mm_srli_epi16(_mm_mullo_epi16(p, a), 8); }

void premultiply32(const uint8_t* s, uint8_t* d, uint32_t width) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i alpha_byte = _mm_set1_epi32(static_cast<int>(0xFF000000u));
    uint32_t x = 0;
    for (; x + 4 <= width; x += 4, s += 16, d += 16) {
        const __m128i px = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
        const __m128i lo = _mm_unpacklo_epi8(px, zero), hi = _mm_unpackhi_epi8(px, zero);
        const __m128i out = _mm_packus_epi16(mul_shift8(lo, alpha_words(lo)), mul_shift8(hi, alpha_words(hi)));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(d),
                         _mm_or_si128(_mm_andnot_si128(alpha_byte, out), _mm_and_si128(alpha_byte, px)));
    }
    ref.premultiply32(s, d, width - x);
}

// Blends four source pixels over four destination pixels held as 4-byte
// pixels (`dpx`); answers the blended pixels with the destination's fourth
// bytes, and pixels whose source alpha is 0 unchanged.
inline __m128i blend4(__m128i spx, __m128i dpx) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i full = _mm_set1_epi16(255);
    const __m128i slo = _mm_unpacklo_epi8(spx, zero), shi = _mm_unpackhi_epi8(spx, zero);
    const __m128i dlo = _mm_unpacklo_epi8(dpx, zero), dhi = _mm_unpackhi_epi8(dpx, zero);
    const __m128i alo = alpha_words(slo), ahi = alpha_words(shi);
    const __m128i blo = _mm_add_epi16(mul_shift8(slo, alo), mul_shift8(dlo, _mm_sub_epi16(full, alo)));
    const __m128i bhi = _mm_add_epi16(mul_shift8(shi, ahi), mul_shift8(dhi, _mm_sub_epi16(full, ahi)));
    const __m128i blended = _mm_packus_epi16(blo, bhi);
    // Keep the destination where the source alpha is 0, and its fourth bytes.
    const __m128i alpha_byte = _mm_set1_epi32(static_cast<int>(0xFF000000u));
    const __m128i clear = _mm_cmpeq_epi32(_mm_and_si128(spx, alpha_byte), zero);
    const __m128i keep = _mm_or_si128(clear, alpha_byte);
    return _mm_or_si128(_mm_and_si128(keep, dpx), _mm_andnot_si128(keep, blended));
}

void blend_onto32(const uint8_t* s, uint8_t* d, uint32_t width) {
    uint32_t x = 0;
    for (; x + 4 <= width; x += 4, s += 16, d += 16) {
        const __m128i spx = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
        const __m128i dpx = _mm_loadu_si128(reinterpret_cast<const __m128i*>(d));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(d), blend4(spx, dpx));
    }
    ref.blend_onto32(s, d, width - x);
}

void blend_onto24(const uint8_t* s, uint8_t* d, uint32_t width) {
    uint32_t x = 0;
    for (; x + 4 <= width; x += 4, s += 16, d += 12) {
        // Four 3-byte pixels widened to 4 bytes, blended, and narrowed back.
        uint8_t wide[16];
        for (int p = 0; p < 4; ++p) std::memcpy(wide + 4 * p, d + 3 * p, 3), wide[4 * p + 3] = 0;
        const __m128i spx = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(wide),
                         blend4(spx, _mm_loadu_si128(reinterpret_cast<const __m128i*>(wide))));
        for (int p = 0; p < 4; ++p) std::memcpy(d + 3 * p, wide + 4 * p, 3);
    }
    ref.blend_onto24(s, d, width - x);
}

inline __m128i load_pixel(const uint8_t* row, uint32_t x) {
    int32_t v;
    std::memcpy(&v, row + uint64_t{x} * 4, 4);
    return _mm_cvtsi32_si128(v);
}

void bilinear_h32(const uint8_t* row, const uint32_t* x0, const uint32_t* x1, const uint32_t* w, uint32_t count,
                  uint32_t* out) {
    const __m128i zero = _mm_setzero_si128();
    for (uint32_t j = 0; j < count; ++j, out += 4) {
        // Bytes a0 b0 a1 b1 a2 b2 a3 b3 as 16-bit lanes, times (2048 - w, w)
        // pairwise and summed: the four weighted channels.
        const __m128i ab = _mm_unpacklo_epi8(_mm_unpacklo_epi8(load_pixel(row, x0[j]), load_pixel(row, x1[j])), zero);
        const __m128i weights = _mm_set1_epi32(static_cast<int>(((w[j]) << 16) | (2048 - w[j])));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_madd_epi16(ab, weights));
    }
}

// 4 x 4 pixels: rows r0..r3 in, columns out (c0 = r0[0] r1[0] r2[0] r3[0] ...).
inline void transpose4(__m128i& r0, __m128i& r1, __m128i& r2, __m128i& r3) {
    const __m128i t0 = _mm_unpacklo_epi32(r0, r1), t1 = _mm_unpacklo_epi32(r2, r3);
    const __m128i t2 = _mm_unpackhi_epi32(r0, r1), t3 = _mm_unpackhi_epi32(r2, r3);
    r0 = _mm_unpacklo_epi64(t0, t1);
    r1 = _mm_unpackhi_epi64(t0, t1);
    r2 = _mm_unpacklo_epi64(t2, t3);
    r3 = _mm_unpackhi_epi64(t2, t3);
}

inline __m128i load4(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
inline void store4(uint8_t* p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }

void rotate32(int32_t angle, const uint8_t* src, int64_t sp, uint32_t width, uint32_t height, uint8_t* dst,
              int64_t dp) {
    if (angle == 180) {
        for (uint32_t i = 0; i < height; ++i) {
            const uint8_t* s = src + sp * (height - 1 - i);
            uint8_t* d = dst + dp * i;
            uint32_t j = 0;
            for (; j + 4 <= width; j += 4)
                store4(d + uint64_t{j} * 4, _mm_shuffle_epi32(load4(s + uint64_t{width - 4 - j} * 4), 0x1B));
            for (; j < width; ++j) std::memcpy(d + uint64_t{j} * 4, s + uint64_t{width - 1 - j} * 4, 4);
        }
        return;
    }
    if (angle != 90 && angle != 270) {
        ref.rotate32(angle, src, sp, width, height, dst, dp);
        return;
    }
    // Output row i, column j; whole 4 x 4 tiles first, the rest pixel by pixel.
    const uint32_t out_w = height, out_h = width;
    const uint32_t tiles_h = out_h / 4 * 4, tiles_w = out_w / 4 * 4;
    for (uint32_t i = 0; i < tiles_h; i += 4) {
        for (uint32_t j = 0; j < tiles_w; j += 4) {
            __m128i r0, r1, r2, r3;
            if (angle == 90) {
                // Output (i + c, j + k) is source (height - 1 - j - k, i + c).
                const uint8_t* s = src + sp * (height - 1 - j) + uint64_t{i} * 4;
                r0 = load4(s), r1 = load4(s - sp), r2 = load4(s - 2 * sp), r3 = load4(s - 3 * sp);
                transpose4(r0, r1, r2, r3);
                uint8_t* d = dst + dp * i + uint64_t{j} * 4;
                store4(d, r0), store4(d + dp, r1), store4(d + 2 * dp, r2), store4(d + 3 * dp, r3);
            } else {
                // Output (i + c, j + k) is source (j + k, width - 1 - i - c).
                const uint8_t* s = src + sp * j + uint64_t{width - 4 - i} * 4;
                r0 = load4(s), r1 = load4(s + sp), r2 = load4(s + 2 * sp), r3 = load4(s + 3 * sp);
                transpose4(r0, r1, r2, r3);
                uint8_t* d = dst + dp * i + uint64_t{j} * 4;
                store4(d, r3), store4(d + dp, r2), store4(d + 2 * dp, r1), store4(d + 3 * dp, r0);
            }
        }
    }
    auto one = [&](uint32_t i, uint32_t j) {
        const uint32_t row = angle == 90 ? height - 1 - j : j, col = angle == 90 ? i : width - 1 - i;
        std::memcpy(dst + dp * i + uint64_t{j} * 4, src + sp * row + uint64_t{col} * 4, 4);
    };
    for (uint32_t i = 0; i < tiles_h; ++i)
        for (uint32_t j = tiles_w; j < out_w; ++j) one(i, j);
    for (uint32_t i = tiles_h; i < out_h; ++i)
        for (uint32_t j = 0; j < out_w; ++j) one(i, j);
}

}  // namespace

void fill_sse2(image_rows::table& t) {
    t.premultiply32 = premultiply32;
    t.blend_onto32 = blend_onto32;
    t.blend_onto24 = blend_onto24;
    t.bilinear_h32 = bilinear_h32;
    t.rotate32 = rotate32;
}

}  // namespace Orrery::kernels::image_rows_forms
