// AVX2 forms of the image row family: 4-byte to 3-byte pixels, premultiply,
// the 4-byte blend and both bilinear passes, eight pixels a step.
#include "orrery/orrery/source/core/image_rows_forms.h"

#include <immintrin.h>

#include <cstddef>

namespace Orrery::kernels::image_rows_forms {

namespace {

// The byte shuffle closes each lane's four pixels up to 12 bytes and the dword permute closes the
// gap between the lanes. Swap only picks the shuffle table and the matching reference routine for
// the tail.
template <bool Swap>
void reduce(const uint8_t* s, uint8_t* d, uint32_t width) {
    // The shuffle works inside each 128-bit lane, so the sixteen indices appear twice; -1 writes a
    // zero byte.
    const __m256i order =
        Swap ? _mm256_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1, 2, 1, 0, 6, 5, 4, 10, 9, 8, 14,
                                13, 12, -1, -1, -1, -1)
             : _mm256_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1, 0, 1, 2, 4, 5, 6, 8, 9, 10, 12,
                                13, 14, -1, -1, -1, -1);
    // Dwords 3 and 7 are the zeroed lane ends. Taking 0, 1, 2, 4, 5, 6 puts the 24 pixel bytes
    // first, and the repeated 7 only fills the overhang with zeros.
    const __m256i pack = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 7, 7);
    // A width of 11 allows one step: 32 of the row's 33 bytes are stored and the reference
    // rewrites the last three pixels. A width of 10 has 30 bytes, so it goes wholly to the
    // reference.
    uint32_t x = 0;
    // Each step stores 32 bytes of which 24 are its pixels; the loop stops
    // while the last 8 still fall on the row's next pixels.
    for (; x + 11 <= width; x += 8, s += 32, d += 24) {
        const __m256i px = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(d),
                            _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(px, order), pack));
    }
    (Swap ? ref.reduce32to24_swap : ref.reduce32to24)(s, d, width - x);
}

// Selector 0xFF copies word 3 of each group of four to all four places; after widening, one group
// is one pixel and word 3 its fourth byte.
inline __m256i alpha_words(__m256i px16) { return _mm256_shufflehi_epi16(_mm256_shufflelo_epi16(px16, 0xFF), 0xFF); }
// The largest product, 255 * 255 = 65025, fits an unsigned 16-bit lane, so the low half is the
// whole product; the shift must be logical.
inline __m256i mul_shift8(__m256i p, __m256i a) { return _mm256_srli_epi16(_mm256_mullo_epi16(p, a), 8); }

void premultiply32(const uint8_t* s, uint8_t* d, uint32_t width) {
    const __m256i zero = _mm256_setzero_si256();
    const __m256i alpha_byte = _mm256_set1_epi32(static_cast<int>(0xFF000000u));
    uint32_t x = 0;
    for (; x + 8 <= width; x += 8, s += 32, d += 32) {
        const __m256i px = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s));
        // Per lane, lo takes pixels 0, 1 and 4, 5, and hi takes 2, 3 and 6, 7. The later pack is
        // lane-wise too, so it restores the order without a permute.
        const __m256i lo = _mm256_unpacklo_epi8(px, zero), hi = _mm256_unpackhi_epi8(px, zero);
        const __m256i out =
            _mm256_packus_epi16(mul_shift8(lo, alpha_words(lo)), mul_shift8(hi, alpha_words(hi)));
        // The multiply also scaled the fourth byte by itself, so that byte is taken from the
        // source again.
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(d),
                            _mm256_or_si256(_mm256_andnot_si256(alpha_byte, out), _mm256_and_si256(alpha_byte, px)));
    }
    ref.premultiply32(s, d, width - x);
}

// Each product is truncated before the sum, as in the reference: s = 100, a = 127, d = 101 gives
// 49 + 50 = 99, where one shift of the whole sum would give 100.
void blend_onto32(const uint8_t* s, uint8_t* d, uint32_t width) {
    const __m256i zero = _mm256_setzero_si256();
    const __m256i full = _mm256_set1_epi16(255);
    const __m256i alpha_byte = _mm256_set1_epi32(static_cast<int>(0xFF000000u));
    uint32_t x = 0;
    for (; x + 8 <= width; x += 8, s += 32, d += 32) {
        const __m256i spx = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s));
        const __m256i dpx = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(d));
        const __m256i slo = _mm256_unpacklo_epi8(spx, zero), shi = _mm256_unpackhi_epi8(spx, zero);
        const __m256i dlo = _mm256_unpacklo_epi8(dpx, zero), dhi = _mm256_unpackhi_epi8(dpx, zero);
        const __m256i alo = alpha_words(slo), ahi = alpha_words(shi);
        // The two weights add up to 255, so a sum never passes 254 and the pack below doesn't
        // clamp.
        const __m256i blo = _mm256_add_epi16(mul_shift8(slo, alo), mul_shift8(dlo, _mm256_sub_epi16(full, alo)));
        const __m256i bhi = _mm256_add_epi16(mul_shift8(shi, ahi), mul_shift8(dhi, _mm256_sub_epi16(full, ahi)));
        const __m256i blended = _mm256_packus_epi16(blo, bhi);
        // The destination stays where the source alpha is 0, and its fourth bytes.
        const __m256i keep =
            _mm256_or_si256(_mm256_cmpeq_epi32(_mm256_and_si256(spx, alpha_byte), zero), alpha_byte);
        // The mask is needed at alpha 0 because the formula alone would darken the pixel: d = 100
        // would become (100 * 255) >> 8 = 99.
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(d),
                            _mm256_or_si256(_mm256_and_si256(keep, dpx), _mm256_andnot_si256(keep, blended)));
    }
    ref.blend_onto32(s, d, width - x);
}

// Eight output pixels a step: both source pixels of each gathered, byte
// pairs (a, b) of every channel widened and weighted (2048 - w, w) pairwise.
void bilinear_h32(const uint8_t* row, const uint32_t* x0, const uint32_t* x1, const uint32_t* w, uint32_t count,
                  uint32_t* out) {
    const __m256i zero = _mm256_setzero_si256();
    const __m256i unit = _mm256_set1_epi32(2048);
    const int* base = reinterpret_cast<const int*>(row);
    uint32_t j = 0;
    for (; j + 8 <= count; j += 8) {
        const __m256i i0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(x0 + j));
        const __m256i i1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(x1 + j));
        // Indices count pixels (scale 4) and are read as signed 32-bit values, so they must stay
        // below 2^31 as well as inside the row.
        const __m256i a = _mm256_i32gather_epi32(base, i0, 4);
        const __m256i b = _mm256_i32gather_epi32(base, i1, 4);
        const __m256i wv = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w + j));
        // The low word weights a and the high word b: w = 512 gives (1536, 512), and channels 10
        // and 50 give 15360 + 25600 = 40960, which is 20 * 2048. With w below 2048 both words stay
        // positive for the signed multiply.
        const __m256i pairs = _mm256_or_si256(_mm256_slli_epi32(wv, 16), _mm256_sub_epi32(unit, wv));
        // Per 128-bit lane: lo holds the lane's pixels 0 and 1, hi 2 and 3.
        const __m256i lo = _mm256_unpacklo_epi8(a, b), hi = _mm256_unpackhi_epi8(a, b);
        // Repeats the weight pair of pixel k across the low lane and that of pixel k + 4 across
        // the high lane, once per channel.
        auto weights = [&](int k) {
            return _mm256_permutevar8x32_epi32(pairs, _mm256_setr_epi32(k, k, k, k, k + 4, k + 4, k + 4, k + 4));
        };
        const __m256i p0 = _mm256_madd_epi16(_mm256_unpacklo_epi8(lo, zero), weights(0));  // pixels 0, 4
        const __m256i p1 = _mm256_madd_epi16(_mm256_unpackhi_epi8(lo, zero), weights(1));  // pixels 1, 5
        const __m256i p2 = _mm256_madd_epi16(_mm256_unpacklo_epi8(hi, zero), weights(2));  // pixels 2, 6
        const __m256i p3 = _mm256_madd_epi16(_mm256_unpackhi_epi8(hi, zero), weights(3));  // pixels 3, 7
        uint32_t* o = out + 4 * std::size_t{j};
        // Each p holds pixels four apart, so 0x20 joins the low lanes (0 to 3) and 0x31 the high
        // ones (4 to 7) to store in column order.
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(o), _mm256_permute2x128_si256(p0, p1, 0x20));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(o + 8), _mm256_permute2x128_si256(p2, p3, 0x20));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(o + 16), _mm256_permute2x128_si256(p0, p1, 0x31));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(o + 24), _mm256_permute2x128_si256(p2, p3, 0x31));
    }
    // The per-column arrays move on by j, but row does not, since x0 and x1 count from its start.
    ref.bilinear_h32(row, x0 + j, x1 + j, w + j, count - j, out + 4 * std::size_t{j});
}

// The shift by 22 removes both 2048 scales. The largest sum, 255 * 2^22, stays below 2^31.
inline __m256i mix8(const uint32_t* top, const uint32_t* bottom, __m256i w_top, __m256i w_bottom) {
    const __m256i t = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(top));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bottom));
    return _mm256_srli_epi32(_mm256_add_epi32(_mm256_mullo_epi32(t, w_top), _mm256_mullo_epi32(b, w_bottom)), 22);
}

void bilinear_v(const uint32_t* top, const uint32_t* bottom, uint32_t wy, uint32_t count, uint8_t* d) {
    const __m256i w_top = _mm256_set1_epi32(static_cast<int>(2048 - wy));
    const __m256i w_bottom = _mm256_set1_epi32(static_cast<int>(wy));
    // After the two lane-wise packs the dwords hold, in order, results
    // 0-3, 8-11, (again), 4-7, 12-15, (again).
    const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 0, 0, 0, 0);
    uint32_t n = 0;
    for (; n + 16 <= count; n += 16) {
        const __m256i a = mix8(top + n, bottom + n, w_top, w_bottom);
        const __m256i b = mix8(top + n + 8, bottom + n + 8, w_top, w_bottom);
        const __m256i words = _mm256_packus_epi32(a, b);
        // Order 0, 4, 1, 5 puts the results back in sequence in the low 128 bits, the only part
        // stored.
        const __m256i bytes = _mm256_permutevar8x32_epi32(_mm256_packus_epi16(words, words), order);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(d + n), _mm256_castsi256_si128(bytes));
    }
    ref.bilinear_v(top + n, bottom + n, wy, count - n, d + n);
}

}  // namespace

// Must run after the lower forms are filled in, or they would replace these slots; blend_onto24
// and rotate32 keep what the table already holds.
void fill_avx2(image_rows::table& t) {
    t.reduce32to24 = reduce<false>;
    t.reduce32to24_swap = reduce<true>;
    t.premultiply32 = premultiply32;
    t.blend_onto32 = blend_onto32;
    t.bilinear_h32 = bilinear_h32;
    t.bilinear_v = bilinear_v;
}

}  // namespace Orrery::kernels::image_rows_forms
