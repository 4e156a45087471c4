// AVX2 forms of the colour adaption's matrix kernels (positions 0 and 1; the range
// maps keep their SSE2 forms), 32 pixels a step (16 for YUYV) in 16-bit
// lanes with the reference's arithmetic (every intermediate either fits a
// signed 16-bit lane or is a sum of non-negative terms below 65 536 shifted
// logically); the clamps are the packs' saturation.
// The kernels may run in place, so no step overlaps another: the columns
// after the last whole step go to the reference.
#if defined(__x86_64__)

#include "vpp/color_adaption_forms.h"

#include <immintrin.h>

namespace ns_vpp::kernels::adaption_forms {

namespace {

inline __m256i load(const uint8_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
inline void store(uint8_t* p, __m256i v) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v); }

// BT.709 to BT.601: luma (128 Y + 13 U + 25 V + 64) >> 7 less 38 (all terms
// non-negative, the sum below 65 536: logical shift); U (127 U - 14 V + 64)
// >> 7 plus 15 and V (126 V - 9 U + 64) >> 7 plus 11 (signed, in range).
// `uv` holds 16 pairs (U in the low byte of each word).
struct matrix {
    __m256i luma_term;  // 13 U + 25 V + 64 per pair
    __m256i u, v;       // the new chroma per pair, before the clamp
};

inline matrix pairs16(__m256i uv) {
    const __m256i u = _mm256_and_si256(uv, _mm256_set1_epi16(0xFF)), v = _mm256_srli_epi16(uv, 8);
    const __m256i c64 = _mm256_set1_epi16(64);
    matrix m;
    m.luma_term = _mm256_add_epi16(_mm256_add_epi16(_mm256_mullo_epi16(u, _mm256_set1_epi16(13)), _mm256_mullo_epi16(v, _mm256_set1_epi16(25))), c64);
    m.u = _mm256_add_epi16(
        _mm256_srai_epi16(_mm256_add_epi16(_mm256_sub_epi16(_mm256_mullo_epi16(u, _mm256_set1_epi16(127)), _mm256_mullo_epi16(v, _mm256_set1_epi16(14))), c64), 7),
        _mm256_set1_epi16(15));
    m.v = _mm256_add_epi16(
        _mm256_srai_epi16(_mm256_add_epi16(_mm256_sub_epi16(_mm256_mullo_epi16(v, _mm256_set1_epi16(126)), _mm256_mullo_epi16(u, _mm256_set1_epi16(9))), c64), 7),
        _mm256_set1_epi16(11));
    return m;
}

// 8 luma samples (16-bit) with their terms: the new luma before the clamp.
inline __m256i luma16(__m256i y, __m256i term) {
    return _mm256_sub_epi16(_mm256_srli_epi16(_mm256_add_epi16(_mm256_slli_epi16(y, 7), term), 7), _mm256_set1_epi16(38));
}

void rvcCColorAdaption_kernel0_avx2(const uint8_t* y, int64_t ys, const uint8_t* uv, int64_t uvs, uint8_t* dy,
                                    int64_t dys, uint8_t* duv, int64_t duvs, int32_t width, int32_t height) {
    const __m256i zero = _mm256_setzero_si256();
    const int32_t whole = width & ~31;
    for (int32_t k = 0; k < height / 2; ++k) {
        for (int32_t x = 0; x < whole; x += 32) {
            const matrix m = pairs16(load(uv + k * uvs + x));
            const __m256i lo = _mm256_unpacklo_epi16(m.luma_term, m.luma_term);
            const __m256i hi = _mm256_unpackhi_epi16(m.luma_term, m.luma_term);
            for (int32_t r = 2 * k; r < 2 * k + 2; ++r) {
                const __m256i yv = load(y + r * ys + x);
                store(dy + r * dys + x, _mm256_packus_epi16(luma16(_mm256_unpacklo_epi8(yv, zero), lo),
                                                         luma16(_mm256_unpackhi_epi8(yv, zero), hi)));
            }
            const __m256i u8 = _mm256_packus_epi16(m.u, m.u), v8 = _mm256_packus_epi16(m.v, m.v);
            store(duv + k * duvs + x, _mm256_unpacklo_epi8(u8, v8));
        }
    }
    if (whole < width)
        ref.nv12_709_to_601(y + whole, ys, uv + whole, uvs, dy + whole, dys, duv + whole, duvs, width - whole, height);
}

// YUYV: 16 pixels (8 pairs Y0 U Y1 V) per 32 bytes, each 128-bit half on its own.
void rvcCColorAdaption_kernel1_avx2(const uint8_t* src, int64_t ss, uint8_t* dst, int64_t ds, int32_t width,
                                    int32_t height) {
    const int32_t whole = width & ~15;
    const __m256i low = _mm256_set1_epi16(0xFF);
    for (int32_t r = 0; r < height; ++r) {
        const uint8_t* s = src + r * ss;
        uint8_t* d = dst + r * ds;
        for (int32_t x = 0; x < whole; x += 16) {
            const __m256i p = load(s + 2 * x);
            const __m256i ys = _mm256_and_si256(p, low);
            // The odd bytes U V U V ..., regrouped so that each pair's U and V
            // sit as (U, V) in one word: pack the words' high bytes.
            const __m256i chroma = _mm256_srli_epi16(p, 8);                          // U0 V0 U1 V1 ... as words
            const __m256i uv = _mm256_packus_epi16(chroma, chroma);                 // bytes U0 V0 U1 V1 ...
            const matrix m = pairs16(uv);                                         // pairs 0..3 (and again)
            const __m256i term = _mm256_unpacklo_epi16(m.luma_term, m.luma_term);   // per pixel
            const __m256i yo = luma16(ys, term);
            const __m256i uvo = _mm256_unpacklo_epi16(m.u, m.v);                     // U0' V0' U1' V1' ...
            // Clamp both to 0..255 and put chroma into the odd bytes.
            const __m256i yc = _mm256_min_epi16(_mm256_max_epi16(yo, _mm256_setzero_si256()), low);
            const __m256i cc = _mm256_min_epi16(_mm256_max_epi16(uvo, _mm256_setzero_si256()), low);
            store(d + 2 * x, _mm256_or_si256(yc, _mm256_slli_epi16(cc, 8)));
        }
        if (whole < width) ref.yuyv_709_to_601(s + 2 * whole, ss, d + 2 * whole, ds, width - whole, 1);
    }
}

}  // namespace

void fill_avx2(adaption::table& t) {
    t.nv12_709_to_601 = rvcCColorAdaption_kernel0_avx2;
    t.yuyv_709_to_601 = rvcCColorAdaption_kernel1_avx2;
}

}  // namespace ns_vpp::kernels::adaption_forms

#endif
