// SSE2 forms of background extraction's soft-mask kernels (bgx_forms.h):
// one row of four samples a step in 32-bit lanes, every value an exact
// integer in single precision (no product beyond 2^24 reaches a result).
// Slot 7 takes both angles in single precision, as key_mask_vector_model,
// and fetches its four shape entries one by one; slot 8 takes the rounded
// root directly and gives the plain form's bytes for every input.
#if defined(__x86_64__)
#include "vpp/bgx/bgx_forms.h"

#include <emmintrin.h>

namespace ns_vpp::kernels::bgx_forms {

namespace {

// Four bytes from p as four 32-bit lanes.
__m128i load4d(const uint8_t* p) {
    // The copy reads exactly four bytes at any alignment. Interleaving with zero twice widens them
    // unsigned, since SSE2 has no single instruction for it.
    int32_t w;
    __builtin_memcpy(&w, p, 4);
    const __m128i zero = _mm_setzero_si128();
    return _mm_unpacklo_epi16(_mm_unpacklo_epi8(_mm_cvtsi32_si128(w), zero), zero);
}

// Four 32-bit lanes of 0..255 as four bytes at p.
void store4(uint8_t* p, __m128i v) {
    // Both packs saturate, which leaves 0..255 unchanged; the doubled operand only fills lanes
    // that are not stored.
    const __m128i w = _mm_packs_epi32(v, v);
    const int32_t b = _mm_cvtsi128_si32(_mm_packus_epi16(w, w));
    __builtin_memcpy(p, &b, 4);
}

// SSE2 has no blend instruction. The mask must be all ones or all zeros in each lane, as the
// compares give it, because the choice is made bit by bit.
__m128i select(__m128i mask, __m128i yes, __m128i no) {
    return _mm_or_si128(_mm_and_si128(mask, yes), _mm_andnot_si128(mask, no));
}
// Works on bits rather than values, so a NaN or infinity in the lane not chosen leaves no trace in
// the result.
__m128 select(__m128 mask, __m128 yes, __m128 no) { return _mm_or_ps(_mm_and_ps(mask, yes), _mm_andnot_ps(mask, no)); }

// The block word (bgx::block_word) of four rows of alphas in 32-bit lanes.
uint32_t word_of(const __m128i a[4]) {
    const __m128i sixteen = _mm_set1_epi32(16);
    // Lane i sums column i over the four rows, so lanes 0 and 3 are the left and right edges and
    // need no further adding.
    const __m128i cols = _mm_add_epi32(_mm_add_epi32(a[0], a[1]), _mm_add_epi32(a[2], a[3]));
    const __m128i low = _mm_add_epi32(_mm_add_epi32(_mm_cmplt_epi32(a[0], sixteen), _mm_cmplt_epi32(a[1], sixteen)),
                                      _mm_add_epi32(_mm_cmplt_epi32(a[2], sixteen), _mm_cmplt_epi32(a[3], sixteen)));
    alignas(16) int32_t c[4], t[4], b[4], l[4];
    _mm_store_si128(reinterpret_cast<__m128i*>(c), cols);
    _mm_store_si128(reinterpret_cast<__m128i*>(t), a[0]);
    _mm_store_si128(reinterpret_cast<__m128i*>(b), a[3]);
    _mm_store_si128(reinterpret_cast<__m128i*>(l), low);
    // The compares left -1 for each alpha below 16, hence the minus sign on the count.
    const int32_t sum = c[0] + c[1] + c[2] + c[3], count = -(l[0] + l[1] + l[2] + l[3]);
    const int32_t top = t[0] + t[1] + t[2] + t[3], bottom = b[0] + b[1] + b[2] + b[3];
    auto edge = [](int32_t v) { return static_cast<uint32_t>(v < 16 ? 0 : (v > 1004 ? 1 : 2)); };
    // The word must be the same as the AVX2 form's for the same alphas. With only the left column
    // at 255, top and bottom sum to 255 and give 2, right gives 0, left gives 1 and state is 2;
    // with 12 low alphas the word is 0xC024A.
    const uint32_t state = sum == 0 ? 0 : (sum == 4080 ? 1 : 2);
    return edge(bottom) | (edge(top) << 2) | (edge(c[3]) << 4) | (edge(c[0]) << 6) | (state << 8) |
           (static_cast<uint32_t>(count) << 16);
}

uint32_t rvcCBackgroundExtraction_kernel7_sse2(const uint8_t* r, const uint8_t* g, const uint8_t* b, int64_t stride,
                                               const uint8_t* key, const uint32_t* shape, uint8_t* alpha, int64_t as) {
    const __m128i kr = _mm_set1_epi32(key[0]), kg = _mm_set1_epi32(key[1]), kb = _mm_set1_epi32(key[2]);
    const __m128 half = _mm_set1_ps(0.5f), one = _mm_set1_ps(1.0f), zero = _mm_setzero_ps();
    __m128i rows[4];
    for (int32_t y = 0; y < 4; ++y) {
        const int64_t at = y * stride;
        const __m128 dr = _mm_cvtepi32_ps(_mm_sub_epi32(load4d(r + at), kr));
        const __m128 dg = _mm_cvtepi32_ps(_mm_sub_epi32(load4d(g + at), kg));
        const __m128 db = _mm_cvtepi32_ps(_mm_sub_epi32(load4d(b + at), kb));
        // At most 195075, so the squares and their sum are exact in single precision and only the
        // root rounds.
        const __m128 sq = _mm_add_ps(_mm_add_ps(_mm_mul_ps(dr, dr), _mm_mul_ps(dg, dg)), _mm_mul_ps(db, db));
        const __m128 len = _mm_sqrt_ps(sq);
        const __m128i v = _mm_cvttps_epi32(_mm_add_ps(len, half));

        // Hue: the first of R, G, B that is the largest picks base and numerator.
        const __m128 mx = _mm_max_ps(dr, _mm_max_ps(dg, db)), mn = _mm_min_ps(dr, _mm_min_ps(dg, db));
        const __m128 c = _mm_sub_ps(mx, mn);
        // The first match wins: is_g excludes the lanes already taken by red, and lanes in neither
        // mask fall to blue in the two selects below.
        const __m128 is_r = _mm_cmpeq_ps(dr, mx), is_g = _mm_andnot_ps(is_r, _mm_cmpeq_ps(dg, mx));
        const __m128 n = select(is_r, _mm_sub_ps(dg, db), select(is_g, _mm_sub_ps(db, dr), _mm_sub_ps(dr, dg)));
        const __m128 base = select(is_r, _mm_set1_ps(60.0f), select(is_g, _mm_set1_ps(180.0f), _mm_set1_ps(300.0f)));
        // A grey sample divides 0 by 0 here. The conversion still returns some integer, and the
        // next select discards it.
        const __m128i turn = _mm_cvttps_epi32(_mm_add_ps(_mm_div_ps(_mm_mul_ps(_mm_set1_ps(60.0f), n), c), half));
        // Base and turn add up to the hue in degrees. For a difference of (100, 0, 0) n is 0, the
        // turn truncates from 0.5 to 0 and the hue is 60.
        const __m128i hue = select(_mm_castps_si128(_mm_cmpeq_ps(c, zero)), _mm_set1_epi32(60),
                                   _mm_add_epi32(_mm_cvttps_epi32(base), turn));

        // Elevation: a fitted arc cosine of |S| / (|d| sqrt 3).
        const __m128 s = _mm_add_ps(_mm_add_ps(dr, dg), db);
        // -0.0f has only the sign bit set, so clearing that bit gives the absolute value.
        const __m128 abs_s = _mm_andnot_ps(_mm_set1_ps(-0.0f), s);
        __m128 x = _mm_div_ps(abs_s, _mm_mul_ps(len, _mm_set1_ps(1.7320508f)));
        // The operand order matters: x is kept only where x <= 1 is true, so the NaN of a zero
        // difference becomes 1 and the elevation 0. Testing for x > 1 instead would let the NaN
        // through to the table index.
        x = select(_mm_cmple_ps(x, one), x, one);
        const __m128 t = _mm_sub_ps(one, x), t2 = _mm_mul_ps(t, t);
        const __m128 fit = _mm_add_ps(_mm_mul_ps(_mm_sub_ps(_mm_sqrt_ps(t), t2), _mm_set1_ps(0.909f)), t2);
        // For (100, 0, 0) x is 0.577 and the fit gives 54.6 degrees, rounded to 55.
        __m128i e = _mm_cvttps_epi32(_mm_add_ps(_mm_mul_ps(fit, _mm_set1_ps(90.0f)), half));
        // The fit covers 0..90 only; a negative sum is reflected to 180 - e.
        e = select(_mm_castps_si128(_mm_cmplt_ps(s, zero)), _mm_sub_epi32(_mm_set1_epi32(180), e), e);

        // SSE2 cannot gather, so the indices go through memory. Hue is at most 360 and elevation
        // at most 180, which keeps each index within 65340; the (100, 0, 0) sample reads entry 60
        // * 181 + 55 = 10915.
        alignas(16) int32_t hs[4], es[4];
        _mm_store_si128(reinterpret_cast<__m128i*>(hs), hue);
        _mm_store_si128(reinterpret_cast<__m128i*>(es), e);
        const __m128i entry = _mm_setr_epi32(static_cast<int32_t>(shape[hs[0] * 181 + es[0]]),
                                             static_cast<int32_t>(shape[hs[1] * 181 + es[1]]),
                                             static_cast<int32_t>(shape[hs[2] * 181 + es[2]]),
                                             static_cast<int32_t>(shape[hs[3] * 181 + es[3]]));
        // Both radii are sign-extended from 16 bits, so an upper half of 0x8000 or more becomes a
        // negative outer radius, as in key_mask_vector_model.
        const __m128i lo = _mm_srai_epi32(_mm_slli_epi32(entry, 16), 16), hi = _mm_srai_epi32(entry, 16);

        // The ramp: numerator below 2^24, quotient below 256, exact.
        const __m128i width = _mm_sub_epi32(hi, lo);
        const __m128 num = _mm_add_ps(_mm_mul_ps(_mm_cvtepi32_ps(_mm_sub_epi32(v, lo)), _mm_set1_ps(255.0f)),
                                      _mm_cvtepi32_ps(_mm_srai_epi32(width, 1)));
        // A zero width can divide by zero here, which does no harm: no v lies strictly between
        // equal radii, so the selects below overwrite that lane.
        __m128i a = _mm_cvttps_epi32(_mm_div_ps(num, _mm_cvtepi32_ps(width)));
        a = select(_mm_cmplt_epi32(v, hi), a, _mm_set1_epi32(255));
        // Comes after the test against hi so that 0 wins when an entry has lo >= hi and both
        // conditions hold.
        a = select(_mm_cmpgt_epi32(v, lo), a, _mm_setzero_si128());
        store4(alpha + y * as, a);
        rows[y] = a;
    }
    return word_of(rows);
}

// The unnamed pointer is the plain form's root table. It stays in the signature because all forms
// of the slot share one function type; the root is computed here instead.
uint32_t rvcCBackgroundExtraction_kernel8_sse2(const uint8_t* r, const uint8_t* g, const uint8_t* b, int64_t stride,
                                               uint8_t* alpha, int64_t as, int32_t bg_r, int32_t bg_g, int32_t bg_b,
                                               const uint8_t*, int16_t inner_lo, int16_t inner_hi, int16_t colour_lo,
                                               int16_t colour_hi, int16_t outer_lo, int16_t outer_hi) {
    const int32_t span = static_cast<uint8_t>(colour_hi - colour_lo);
    // At most 65535 after the cast, which the limit on 255 x further down depends on.
    const __m128 w_below = _mm_set1_ps(static_cast<float>(static_cast<uint16_t>(span * (inner_lo - outer_lo))));
    const __m128 w_above = _mm_set1_ps(static_cast<float>(static_cast<uint16_t>(span * (outer_hi - inner_hi))));
    const __m128i br = _mm_set1_epi32(bg_r), bgg = _mm_set1_epi32(bg_g), bb = _mm_set1_epi32(bg_b);
    const __m128i two = _mm_set1_epi32(2);
    const __m128 l1 = _mm_set1_ps(inner_lo), h1 = _mm_set1_ps(inner_hi), c0 = _mm_set1_ps(colour_lo),
                 c1 = _mm_set1_ps(colour_hi), l0 = _mm_set1_ps(outer_lo), h0 = _mm_set1_ps(outer_hi);
    const __m128i all = _mm_set1_epi32(255);
    __m128i rows[4];
    for (int32_t y = 0; y < 4; ++y) {
        const int64_t at = y * stride;
        const __m128i dr = _mm_sub_epi32(load4d(r + at), br), dg = _mm_sub_epi32(load4d(g + at), bgg),
                      db = _mm_sub_epi32(load4d(b + at), bb);
        const __m128i sum = _mm_add_epi32(_mm_add_epi32(dr, dg), db);
        // The arithmetic shift rounds negative sums the way the plain form does: a sum of -7 gives
        // -5 >> 2 = -2.
        const __m128 k = _mm_cvtepi32_ps(_mm_srai_epi32(_mm_add_epi32(sum, two), 2));
        const __m128 outside = _mm_or_ps(_mm_cmplt_ps(k, l0), _mm_cmpgt_ps(k, h0));
        // A shortcut for a row wholly outside the outer band. It must still fill rows[y], since
        // word_of reads all four.
        if (_mm_movemask_ps(outside) == 0xf) {
            store4(alpha + y * as, all);
            rows[y] = all;
            continue;
        }
        // 2 d - the other two = 3 d - sum.
        auto chroma = [&](__m128i d) {
            const __m128i three = _mm_add_epi32(_mm_add_epi32(d, d), d);
            // For a difference of (40, 0, 0) the red lane gives 82 >> 2 = 20 and the other two
            // give -38 >> 2 = -10.
            return _mm_cvtepi32_ps(_mm_srai_epi32(_mm_add_epi32(_mm_sub_epi32(three, sum), two), 2));
        };
        const __m128 cr = chroma(dr), cg = chroma(dg), cb = chroma(db);
        __m128 q = _mm_add_ps(_mm_add_ps(_mm_mul_ps(cr, cr), _mm_mul_ps(cg, cg)), _mm_mul_ps(cb, cb));
        q = _mm_min_ps(q, _mm_set1_ps(65535.0f));
        // Adds a half and truncates to round the root, then caps it at the largest byte. The (40,
        // 0, 0) sample has q = 600 and m = 24.
        const __m128 m = _mm_min_ps(_mm_cvtepi32_ps(_mm_cvttps_epi32(_mm_add_ps(_mm_sqrt_ps(q), _mm_set1_ps(0.5f)))),
                                    _mm_set1_ps(255.0f));
        // Samples that end at 255 without a ramp: too light, too dark or too strongly coloured.
        const __m128 person = _mm_or_ps(outside, _mm_cmpgt_ps(m, c1));
        const __m128 inner = _mm_and_ps(_mm_cmple_ps(l1, k), _mm_cmple_ps(k, h1));
        const __m128 bg = _mm_andnot_ps(person, _mm_or_ps(_mm_cmple_ps(m, c0), inner));
        const __m128 low = _mm_cmplt_ps(k, l1);
        // The distance beyond the nearer inner bound, positive for samples outside the inner band;
        // w is chosen by the same mask so that both belong to one side.
        const __m128 j = select(low, _mm_sub_ps(l1, k), _mm_sub_ps(k, h1));
        const __m128 w = select(low, w_below, w_above);
        // x = (M - C0) j; x >= W gives 255, else 255 x < 2^24 and the
        // single-precision quotient truncates to the integer one.
        const __m128 x = _mm_mul_ps(_mm_sub_ps(m, c0), j);
        // x >= w means a quotient of 255 or more, so this is also the plain form's cap. It catches
        // w = 0 as well, since x is positive in the lanes still undecided.
        const __m128 full = _mm_or_ps(person, _mm_cmpge_ps(x, w));
        // x = 15 * 10 = 150 with w = 600 gives 38250 / 600 = 63.75, truncated to 63. Lanes in full
        // or bg may hold anything at this point.
        __m128i a = _mm_cvttps_epi32(_mm_div_ps(_mm_mul_ps(x, _mm_set1_ps(255.0f)), w));
        a = select(_mm_castps_si128(full), all, a);
        // Clears the background lanes last, because full can also be set in them when w is 0.
        a = _mm_andnot_si128(_mm_castps_si128(bg), a);
        store4(alpha + y * as, a);
        rows[y] = a;
    }
    return word_of(rows);
}

}  // namespace

// Sets these two entries and leaves the rest of the table as it was. The kernels are local to this
// namespace block, so the table is how other code reaches them.
void fill_key_mask_sse2(bgx::table& t) {
    t.key_mask = rvcCBackgroundExtraction_kernel7_sse2;
    t.band_mask = rvcCBackgroundExtraction_kernel8_sse2;
}

}  // namespace ns_vpp::kernels::bgx_forms
#endif
