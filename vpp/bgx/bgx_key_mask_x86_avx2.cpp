// AVX2 forms of background extraction's soft-mask kernels (bgx_forms.h):
// two rows of four samples a step in 32-bit lanes, every value an exact
// integer in single precision, as the SSE2 forms (bgx_key_mask_x86_sse2.cpp).
// Slot 7 gathers its eight shape entries a step; slot 8 gives the plain
// form's bytes for every input.
#if defined(__x86_64__)
#include "vpp/bgx/bgx_forms.h"

#include <immintrin.h>

namespace ns_vpp::kernels::bgx_forms {

namespace {

// Rows p and p + stride, four bytes each, as eight 32-bit lanes.
__m256i load2x4(const uint8_t* p, int64_t stride) {
    // Copies exactly four bytes a row, so nothing past the block is read and the rows need no
    // alignment. Row p lands in lanes 0-3, row p + stride in lanes 4-7; word_of relies on that
    // order.
    int32_t a, b;
    __builtin_memcpy(&a, p, 4);
    __builtin_memcpy(&b, p + stride, 4);
    return _mm256_cvtepu8_epi32(_mm_unpacklo_epi32(_mm_cvtsi32_si128(a), _mm_cvtsi32_si128(b)));
}

// Eight 32-bit lanes of 0..255 as rows p and p + stride.
void store2x4(uint8_t* p, int64_t stride, __m256i v) {
    // The packs work within each 128-bit half, so the two rows never mix and each ends up in the
    // lowest four bytes of its own half. Values of 0..255 pass both saturations unchanged.
    const __m256i w = _mm256_packs_epi32(v, v);
    const __m256i bytes = _mm256_packus_epi16(w, w);
    const int32_t a = _mm_cvtsi128_si32(_mm256_castsi256_si128(bytes));
    const int32_t b = _mm_cvtsi128_si32(_mm256_extracti128_si256(bytes, 1));
    __builtin_memcpy(p, &a, 4);
    __builtin_memcpy(p + stride, &b, 4);
}

// The block word (bgx::block_word) of rows 0-1 and 2-3 of alphas in 32-bit
// lanes.
uint32_t word_of(const __m256i a[2]) {
    const __m256i sixteen = _mm256_set1_epi32(16);
    const __m256i pairs = _mm256_add_epi32(a[0], a[1]);  // rows 0 + 2, 1 + 3
    // Each compare gives -1 for an alpha below 16, so the lanes hold negative counts and the loop
    // below subtracts them.
    const __m256i low = _mm256_add_epi32(_mm256_cmpgt_epi32(sixteen, a[0]), _mm256_cmpgt_epi32(sixteen, a[1]));
    alignas(32) int32_t c[8], t[8], b[8], l[8];
    _mm256_store_si256(reinterpret_cast<__m256i*>(c), pairs);
    _mm256_store_si256(reinterpret_cast<__m256i*>(t), a[0]);
    _mm256_store_si256(reinterpret_cast<__m256i*>(b), a[1]);
    _mm256_store_si256(reinterpret_cast<__m256i*>(l), low);
    int32_t sum = 0, count = 0;
    for (int i = 0; i < 8; ++i) {
        sum += c[i];
        count -= l[i];
    }
    // Row 0 is the low half of a[0] and row 3 the high half of a[1].
    const int32_t top = t[0] + t[1] + t[2] + t[3], bottom = b[4] + b[5] + b[6] + b[7];
    // Lanes i and i + 4 of the pair sums together cover all four rows of column i.
    const int32_t left = c[0] + c[4], right = c[3] + c[7];
    // Four alphas sum to at most 1020. An edge is 0 when the sum is within 15 of empty, 1 when it
    // is within 15 of full, and 2 between.
    auto edge = [](int32_t v) { return static_cast<uint32_t>(v < 16 ? 0 : (v > 1004 ? 1 : 2)); };
    // 4080 is 16 * 255, so state 1 needs every alpha at 255, while the edges allow some slack. An
    // all-255 block gives 0x155; an all-zero one gives 0x100000, from its count of 16.
    const uint32_t state = sum == 0 ? 0 : (sum == 4080 ? 1 : 2);
    return edge(bottom) | (edge(top) << 2) | (edge(right) << 4) | (edge(left) << 6) | (state << 8) |
           (static_cast<uint32_t>(count) << 16);
}

uint32_t rvcCBackgroundExtraction_kernel7_avx2(const uint8_t* r, const uint8_t* g, const uint8_t* b, int64_t stride,
                                               const uint8_t* key, const uint32_t* shape, uint8_t* alpha, int64_t as) {
    const __m256i kr = _mm256_set1_epi32(key[0]), kg = _mm256_set1_epi32(key[1]), kb = _mm256_set1_epi32(key[2]);
    const __m256 half = _mm256_set1_ps(0.5f), one = _mm256_set1_ps(1.0f), zero = _mm256_setzero_ps();
    __m256i rows[2];
    for (int32_t y = 0; y < 4; y += 2) {
        const int64_t at = y * stride;
        const __m256 dr = _mm256_cvtepi32_ps(_mm256_sub_epi32(load2x4(r + at, stride), kr));
        const __m256 dg = _mm256_cvtepi32_ps(_mm256_sub_epi32(load2x4(g + at, stride), kg));
        const __m256 db = _mm256_cvtepi32_ps(_mm256_sub_epi32(load2x4(b + at, stride), kb));
        const __m256 sq =
            _mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(dr, dr), _mm256_mul_ps(dg, dg)), _mm256_mul_ps(db, db));
        const __m256 len = _mm256_sqrt_ps(sq);
        // The distance to the key rounded to an integer, the value the ramp compares with the
        // radii.
        const __m256i v = _mm256_cvttps_epi32(_mm256_add_ps(len, half));

        // Hue: the first of R, G, B that is the largest picks base and numerator.
        const __m256 mx = _mm256_max_ps(dr, _mm256_max_ps(dg, db)), mn = _mm256_min_ps(dr, _mm256_min_ps(dg, db));
        const __m256 c = _mm256_sub_ps(mx, mn);
        // The differences and their maximum are whole numbers held exactly, so equality is a sound
        // test. Taking is_r out of is_g settles ties in favour of red, then green, as hue_of does.
        const __m256 is_r = _mm256_cmp_ps(dr, mx, _CMP_EQ_OQ);
        const __m256 is_g = _mm256_andnot_ps(is_r, _mm256_cmp_ps(dg, mx, _CMP_EQ_OQ));
        const __m256 n = _mm256_blendv_ps(_mm256_blendv_ps(_mm256_sub_ps(dr, dg), _mm256_sub_ps(db, dr), is_g),
                                          _mm256_sub_ps(dg, db), is_r);
        const __m256 base =
            _mm256_blendv_ps(_mm256_blendv_ps(_mm256_set1_ps(300.0f), _mm256_set1_ps(180.0f), is_g), _mm256_set1_ps(60.0f), is_r);
        // Adding a half and truncating toward zero matches key_angles_vector: n = -5 and c = 20
        // give -15 + 0.5, which becomes -14. Where c is 0 this lane is meaningless and the blend
        // below replaces it.
        const __m256i turn =
            _mm256_cvttps_epi32(_mm256_add_ps(_mm256_div_ps(_mm256_mul_ps(_mm256_set1_ps(60.0f), n), c), half));
        // A grey difference has no hue and takes 60, the default of both scalar forms.
        const __m256i hue = _mm256_blendv_epi8(_mm256_add_epi32(_mm256_cvttps_epi32(base), turn), _mm256_set1_epi32(60),
                                               _mm256_castps_si256(_mm256_cmp_ps(c, zero, _CMP_EQ_OQ)));

        // Elevation: a fitted arc cosine of |S| / (|d| sqrt 3).
        const __m256 s = _mm256_add_ps(_mm256_add_ps(dr, dg), db);
        const __m256 abs_s = _mm256_andnot_ps(_mm256_set1_ps(-0.0f), s);
        __m256 x = _mm256_div_ps(abs_s, _mm256_mul_ps(len, _mm256_set1_ps(1.7320508f)));
        // The ordered compare is false for a NaN, so a sample equal to the key (0 / 0) takes 1
        // just like a ratio rounded above 1. This also keeps t from going negative under the
        // square root.
        x = _mm256_blendv_ps(one, x, _mm256_cmp_ps(x, one, _CMP_LE_OQ));
        const __m256 t = _mm256_sub_ps(one, x), t2 = _mm256_mul_ps(t, t);
        const __m256 fit =
            _mm256_add_ps(_mm256_mul_ps(_mm256_sub_ps(_mm256_sqrt_ps(t), t2), _mm256_set1_ps(0.909f)), t2);
        __m256i e = _mm256_cvttps_epi32(_mm256_add_ps(_mm256_mul_ps(fit, _mm256_set1_ps(90.0f)), half));
        // The fit saw |S|, so a negative sum is mirrored into 90..180. A difference of (-50, -50,
        // -50) has e = 0 before this and 180 after.
        e = _mm256_blendv_epi8(e, _mm256_sub_epi32(_mm256_set1_epi32(180), e),
                               _mm256_castps_si256(_mm256_cmp_ps(s, zero, _CMP_LT_OQ)));

        // Hue is at most 360 and e at most 180, so the index stays within 360 * 181 + 180 = 65340.
        // The gather checks no bounds, so shape must hold 65341 entries.
        const __m256i index = _mm256_add_epi32(_mm256_mullo_epi32(hue, _mm256_set1_epi32(181)), e);
        const __m256i entry = _mm256_i32gather_epi32(reinterpret_cast<const int*>(shape), index, 4);
        // The shift pair sign-extends the low half and the arithmetic shift the high one, giving
        // the signed radii of key_mask_vector_model.
        const __m256i lo = _mm256_srai_epi32(_mm256_slli_epi32(entry, 16), 16), hi = _mm256_srai_epi32(entry, 16);

        // The ramp: numerator below 2^24, quotient below 256, exact.
        const __m256i width = _mm256_sub_epi32(hi, lo);
        const __m256 num =
            _mm256_add_ps(_mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_sub_epi32(v, lo)), _mm256_set1_ps(255.0f)),
                          _mm256_cvtepi32_ps(_mm256_srai_epi32(width, 1)));
        // Lanes with a zero or negative width give a meaningless quotient here. They cannot
        // satisfy lo < v < hi, so the next two steps replace them.
        __m256i a = _mm256_cvttps_epi32(_mm256_div_ps(num, _mm256_cvtepi32_ps(width)));
        a = _mm256_blendv_epi8(_mm256_set1_epi32(255), a, _mm256_cmpgt_epi32(hi, v));
        // Applied last, so v <= lo gives 0 even where v >= hi holds as well, the same precedence
        // as in ramp.
        a = _mm256_and_si256(a, _mm256_cmpgt_epi32(v, lo));
        store2x4(alpha + y * as, as, a);
        rows[y / 2] = a;
    }
    return word_of(rows);
}

uint32_t rvcCBackgroundExtraction_kernel8_avx2(const uint8_t* r, const uint8_t* g, const uint8_t* b, int64_t stride,
                                               uint8_t* alpha, int64_t as, int32_t bg_r, int32_t bg_g, int32_t bg_b,
                                               const uint8_t*, int16_t inner_lo, int16_t inner_hi, int16_t colour_lo,
                                               int16_t colour_hi, int16_t outer_lo, int16_t outer_hi) {
    const int32_t span = static_cast<uint8_t>(colour_hi - colour_lo);
    // The casts to uint8_t and uint16_t repeat the plain form's wrapping; dropping either would
    // change the result for wide windows.
    const __m256 w_below = _mm256_set1_ps(static_cast<float>(static_cast<uint16_t>(span * (inner_lo - outer_lo))));
    const __m256 w_above = _mm256_set1_ps(static_cast<float>(static_cast<uint16_t>(span * (outer_hi - inner_hi))));
    const __m256i br = _mm256_set1_epi32(bg_r), bgg = _mm256_set1_epi32(bg_g), bb = _mm256_set1_epi32(bg_b);
    const __m256i two = _mm256_set1_epi32(2);
    const __m256 l1 = _mm256_set1_ps(inner_lo), h1 = _mm256_set1_ps(inner_hi), c0 = _mm256_set1_ps(colour_lo),
                 c1 = _mm256_set1_ps(colour_hi), l0 = _mm256_set1_ps(outer_lo), h0 = _mm256_set1_ps(outer_hi);
    const __m256i all = _mm256_set1_epi32(255);
    __m256i rows[2];
    for (int32_t y = 0; y < 4; y += 2) {
        const int64_t at = y * stride;
        const __m256i dr = _mm256_sub_epi32(load2x4(r + at, stride), br);
        const __m256i dg = _mm256_sub_epi32(load2x4(g + at, stride), bgg);
        const __m256i db = _mm256_sub_epi32(load2x4(b + at, stride), bb);
        const __m256i sum = _mm256_add_epi32(_mm256_add_epi32(dr, dg), db);
        const __m256 k = _mm256_cvtepi32_ps(_mm256_srai_epi32(_mm256_add_epi32(sum, two), 2));
        const __m256 outside = _mm256_or_ps(_mm256_cmp_ps(k, l0, _CMP_LT_OQ), _mm256_cmp_ps(k, h0, _CMP_GT_OQ));
        // Leaves early only when all eight samples lie outside the outer band. A mixed pair of
        // rows goes on, and its outside lanes reach 255 through person.
        if (_mm256_movemask_ps(outside) == 0xff) {
            store2x4(alpha + y * as, as, all);
            rows[y / 2] = all;
            continue;
        }
        // 2 d - the other two = 3 d - sum.
        auto chroma = [&](__m256i d) {
            const __m256i three = _mm256_add_epi32(_mm256_add_epi32(d, d), d);
            return _mm256_cvtepi32_ps(_mm256_srai_epi32(_mm256_add_epi32(_mm256_sub_epi32(three, sum), two), 2));
        };
        const __m256 cr = chroma(dr), cg = chroma(dg), cb = chroma(db);
        __m256 q = _mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(cr, cr), _mm256_mul_ps(cg, cg)), _mm256_mul_ps(cb, cb));
        q = _mm256_min_ps(q, _mm256_set1_ps(65535.0f));
        // The root of 65535 plus a half truncates to 256, one more than a byte of the plain form's
        // table can hold, hence the second minimum.
        const __m256 m = _mm256_min_ps(
            _mm256_cvtepi32_ps(_mm256_cvttps_epi32(_mm256_add_ps(_mm256_sqrt_ps(q), _mm256_set1_ps(0.5f)))),
            _mm256_set1_ps(255.0f));
        const __m256 person = _mm256_or_ps(outside, _mm256_cmp_ps(m, c1, _CMP_GT_OQ));
        const __m256 inner = _mm256_and_ps(_mm256_cmp_ps(l1, k, _CMP_LE_OQ), _mm256_cmp_ps(k, h1, _CMP_LE_OQ));
        // Taking person out of bg keeps the plain form's order: a sample above the upper colour
        // bound is 255 even inside the inner band.
        const __m256 bg = _mm256_andnot_ps(person, _mm256_or_ps(_mm256_cmp_ps(m, c0, _CMP_LE_OQ), inner));
        const __m256 low = _mm256_cmp_ps(k, l1, _CMP_LT_OQ);
        const __m256 j = _mm256_blendv_ps(_mm256_sub_ps(k, h1), _mm256_sub_ps(l1, k), low);
        const __m256 w = _mm256_blendv_ps(w_above, w_below, low);
        // x = (M - C0) j; x >= W gives 255, else 255 x < 2^24 and the
        // single-precision quotient truncates to the integer one.
        const __m256 x = _mm256_mul_ps(_mm256_sub_ps(m, c0), j);
        // For a lane that is neither person nor bg, both factors of x are positive, so a zero w
        // also lands here and gives 255 as the plain form does. No separate test for the divisor
        // is needed.
        const __m256 full = _mm256_or_ps(person, _mm256_cmp_ps(x, w, _CMP_GE_OQ));
        __m256i a = _mm256_cvttps_epi32(_mm256_div_ps(_mm256_mul_ps(x, _mm256_set1_ps(255.0f)), w));
        a = _mm256_blendv_epi8(a, all, _mm256_castps_si256(full));
        // Must follow the blend: a bg lane can have x >= w, for instance when both are 0, and
        // would otherwise keep its 255.
        a = _mm256_andnot_si256(_mm256_castps_si256(bg), a);
        store2x4(alpha + y * as, as, a);
        rows[y / 2] = a;
    }
    return word_of(rows);
}

}  // namespace

// Replaces just these two entries of the table and tests no processor feature, so the caller must
// have made sure that AVX2 is available.
void fill_key_mask_avx2(bgx::table& t) {
    t.key_mask = rvcCBackgroundExtraction_kernel7_avx2;
    t.band_mask = rvcCBackgroundExtraction_kernel8_avx2;
}

}  // namespace ns_vpp::kernels::bgx_forms
#endif
