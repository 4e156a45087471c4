// SSE2 forms of the picture detectors' kernels: block SADs by PSADBW (two
// 8x8 blocks per 16-byte row, eight rows summed in the 64-bit lanes), sums
// by PSADBW against zero, the weight scaling as exact 32-bit products
// (16-bit multiply low and high halves) with the plain rounding and shift,
// clamped by the saturating packs, and row matching by the saturated
// absolute difference less the tolerance.
#if defined(__x86_64__)
#include "codec/avc/detect/detect_forms.h"

#include <emmintrin.h>

namespace ns_codec::detk_forms {
namespace {

inline __m128i Load16(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
// Reads just 8 bytes and zeroes the upper half, so that half adds nothing to a SAD.
inline __m128i Load8(const uint8_t* p) { return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)); }

}  // namespace

// Counts the 8x8 blocks whose SAD exceeds 320, an average difference above 5 per sample. Columns
// and rows beyond the last whole block are ignored: a width of 44 gives 5 blocks, taken as two
// pairs and one single.
int32_t rvcCSceneChangeDetect_kernel0_sse2(const uint8_t* a, int64_t as, const uint8_t* b, int64_t bs, int32_t w,
                                           int32_t h) {
    const int32_t blocks = w / 8;
    int32_t n = 0;
    for (int32_t by = 0; by < h / 8; ++by) {
        const uint8_t* ra = a + by * 8 * as;
        const uint8_t* rb = b + by * 8 * bs;
        int32_t bx = 0;
        for (; bx + 2 <= blocks; bx += 2) {
            __m128i s = _mm_setzero_si128();
            for (int y = 0; y < 8; ++y) s = _mm_add_epi64(s, _mm_sad_epu8(Load16(ra + y * as + 8 * bx), Load16(rb + y * bs + 8 * bx)));
            // Each 64-bit lane holds one block's SAD, at most 64 * 255 = 16320, so its low 32 bits
            // are enough. The byte shift brings the second block down.
            n += (_mm_cvtsi128_si32(s) > 320 ? 1 : 0) + (_mm_cvtsi128_si32(_mm_srli_si128(s, 8)) > 320 ? 1 : 0);
        }
        // An odd last block is loaded 8 bytes at a time, since a 16-byte load would run past the
        // blocks being compared.
        if (bx < blocks) {
            __m128i s = _mm_setzero_si128();
            for (int y = 0; y < 8; ++y) s = _mm_add_epi64(s, _mm_sad_epu8(Load8(ra + y * as + 8 * bx), Load8(rb + y * bs + 8 * bx)));
            n += _mm_cvtsi128_si32(s) > 320 ? 1 : 0;
        }
    }
    return n;
}

uint64_t rvc_block_pixel_sum_sse2(const uint8_t* p, int64_t stride, int32_t w, int32_t h) {
    const __m128i zero = _mm_setzero_si128();
    uint64_t sum = 0;
    for (int32_t y = 0; y < h; ++y) {
        const uint8_t* row = p + y * stride;
        __m128i s = zero;
        int32_t x = 0;
        for (; x + 16 <= w; x += 16) s = _mm_add_epi64(s, _mm_sad_epu8(Load16(row + x), zero));
        if (x + 8 <= w) {
            s = _mm_add_epi64(s, _mm_sad_epu8(Load8(row + x), zero));
            x += 8;
        }
        // The lanes are folded into the 64-bit total after each row, so they hold a single row's
        // sum when only their low 32 bits are read.
        sum += uint64_t(uint32_t(_mm_cvtsi128_si32(s))) + uint64_t(uint32_t(_mm_cvtsi128_si32(_mm_srli_si128(s, 8))));
        for (; x < w; ++x) sum += row[x];
    }
    return sum;
}

void rvc_block_weight_scale_sse2(uint8_t* dst, const uint8_t* src, int64_t stride, int32_t w, int32_t h, int32_t weight,
                                 int32_t shift) {
    // Half of the divisor, for rounding to nearest. A shift of 0 needs no rounding and would make
    // `shift - 1` negative.
    const int32_t round = shift > 0 ? 1 << (shift - 1) : 0;
    // The vector multiply takes signed 16-bit factors; a weight of 40000 would turn into -25536.
    // Such weights skip the vector loop and go through the scalar loop for the whole row.
    const bool narrow = weight >= -32768 && weight <= 32767;
    const __m128i wv = _mm_set1_epi16(static_cast<int16_t>(weight)), rv = _mm_set1_epi32(round);
    const __m128i count = _mm_cvtsi32_si128(shift), zero = _mm_setzero_si128();
    for (int32_t y = 0; y < h; ++y) {
        const uint8_t* s = src + y * stride;
        uint8_t* d = dst + y * stride;
        int32_t x = 0;
        for (; narrow && x + 8 <= w; x += 8) {
            const __m128i v = _mm_unpacklo_epi8(Load8(s + x), zero);
            // Interleaving the low and high halves rebuilds the full 32-bit product. For 200 * 300
            // = 60000 the low half alone would read as -5536 if taken as signed.
            const __m128i lo = _mm_mullo_epi16(v, wv), hi = _mm_mulhi_epi16(v, wv);
            const __m128i p0 = _mm_sra_epi32(_mm_add_epi32(_mm_unpacklo_epi16(lo, hi), rv), count);
            const __m128i p1 = _mm_sra_epi32(_mm_add_epi32(_mm_unpackhi_epi16(lo, hi), rv), count);
            // Two saturating packs give the scalar clamp: 40000 becomes 32767 and then 255, while
            // a negative value stays negative and then becomes 0.
            const __m128i words = _mm_packs_epi32(p0, p1);
            _mm_storel_epi64(reinterpret_cast<__m128i*>(d + x), _mm_packus_epi16(words, words));
        }
        for (; x < w; ++x) {
            // With weight 40 and shift 5, a sample of 100 gives (4000 + 16) >> 5 = 125, and 250
            // gives 313, clamped to 255.
            const int32_t v = (weight * s[x] + round) >> shift;
            d[x] = uint8_t(v < 0 ? 0 : v > 255 ? 255 : v);
        }
    }
}

namespace {
// The first length & ~15 byte pairs within `tolerance` (a shorter row matches).
int32_t RowsWithinSse2(const uint8_t* cur, const uint8_t* prev, int32_t length, int32_t tolerance) {
    const __m128i t = _mm_set1_epi8(static_cast<char>(tolerance));
    // Rounded down to whole vectors: with a length of 40, 32 pairs are compared and the last 8 do
    // not affect the result.
    const int32_t n = length & ~15;
    for (int32_t i = 0; i < n; i += 16) {
        const __m128i x = Load16(cur + i), y = Load16(prev + i);
        const __m128i d = _mm_or_si128(_mm_subs_epu8(x, y), _mm_subs_epu8(y, x));
        // Subtracting the tolerance with saturation leaves 0 exactly where the difference is
        // within it: at tolerance 2, a difference of 2 gives 0 and 3 gives 1. One non-zero lane
        // ends the search.
        if (_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_subs_epu8(d, t), _mm_setzero_si128())) != 0xFFFF) return 0;
    }
    return 1;
}
}  // namespace

int32_t rvc_rows_match_tol1_sse2(const uint8_t* cur, const uint8_t* prev, int32_t length) {
    return RowsWithinSse2(cur, prev, length, 1);
}

int32_t rvc_rows_match_tol2_sse2(const uint8_t* cur, const uint8_t* prev, int32_t length) {
    return RowsWithinSse2(cur, prev, length, 2);
}

}  // namespace ns_codec::detk_forms
#endif
