// SSE2 forms of background extraction's kernels (bgx_forms.h).
#if defined(__x86_64__)
#include "vpp/bgx/bgx_forms.h"

#include <emmintrin.h>

namespace ns_vpp::kernels::bgx_forms {

namespace {

// Pair k compares sample kI[k] with sample kJ[k]; lanes 10..15 compare
// sample 0 with itself (differences 0, which never raise a maximum). The
// five samples are read once into a small array and the lanes taken from it
// (building the lanes element by element from the picture was slower than
// the plain form).
__m128i gather(const int16_t* s, const int (&idx)[16], int half) {
    // half 0 takes pairs 0 to 7 and half 1 takes pairs 8 to 15, so two calls cover all sixteen
    // lanes.
    const int* k = idx + 8 * half;
    alignas(16) int16_t v[8];
    for (int i = 0; i < 8; ++i) v[i] = s[k[i]];
    // The aligned load faults on an unaligned address, so v must keep its alignas(16).
    return _mm_load_si128(reinterpret_cast<const __m128i*>(v));
}

// Read by column, the first ten entries are the ten distinct pairs of five samples: pair 7 is
// sample 2 against sample 3, and pair 9 is 3 against 4. Both arrays must be edited together, and
// the padding must stay an equal-index pair.
constexpr int kI[16] = {0, 0, 0, 0, 1, 1, 1, 2, 2, 3, 0, 0, 0, 0, 0, 0};
constexpr int kJ[16] = {1, 2, 3, 4, 2, 3, 4, 3, 4, 4, 0, 0, 0, 0, 0, 0};

// Lane-wise maximum of signed 32-bit lanes (SSE2 has no PMAXSD).
__m128i max32(__m128i a, __m128i b) {
    // The comparison leaves all ones in a lane where a is larger and zero elsewhere, so the mask
    // picks a whole lane from a or from b.
    const __m128i gt = _mm_cmpgt_epi32(a, b);
    return _mm_or_si128(_mm_and_si128(gt, a), _mm_andnot_si128(gt, b));
}

// Gives cr^2 + cg^2 + cb^2 for four of the eight pairs, the upper four when high is set.
// Interleaving cr with cg lets one multiply-add square and sum both in 32 bits; cb is paired with
// zeros to get the same widening. 16-bit lanes could not hold these sums.
__m128i squares(__m128i cr, __m128i cg, __m128i cb, int high) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i rg = high ? _mm_unpackhi_epi16(cr, cg) : _mm_unpacklo_epi16(cr, cg);
    const __m128i b0 = high ? _mm_unpackhi_epi16(cb, zero) : _mm_unpacklo_epi16(cb, zero);
    return _mm_add_epi32(_mm_madd_epi16(rg, rg), _mm_madd_epi16(b0, b0));
}

void rvcCBackgroundExtraction_kernel0_sse2(uint16_t* luma_var, uint16_t* chroma_var, const uint8_t* r, const uint8_t* g,
                                           const uint8_t* b, int64_t stride) {
    // The four corners of a 16x16 block and its pixel (8, 8). One stride serves all three planes.
    const int64_t at[5] = {0, 15 * stride, 15, 15 * stride + 15, 8 * stride + 8};
    int16_t sr[5], sg[5], sb[5];
    for (int i = 0; i < 5; ++i) {
        sr[i] = r[at[i]];
        sg[i] = g[at[i]];
        sb[i] = b[at[i]];
    }
    const __m128i two = _mm_set1_epi16(2);
    const __m128i zero = _mm_setzero_si128();
    __m128i lmax = zero, cmax = zero;
    for (int half = 0; half < 2; ++half) {
        const __m128i dr = _mm_sub_epi16(gather(sr, kJ, half), gather(sr, kI, half));
        const __m128i dg = _mm_sub_epi16(gather(sg, kJ, half), gather(sg, kI, half));
        const __m128i db = _mm_sub_epi16(gather(sb, kJ, half), gather(sb, kI, half));
        // The shift floors, so rounding depends on the sign: a channel sum of 2 gives 1, but -2
        // gives 0. The direction of subtraction, kJ minus kI, is therefore part of the result.
        // Sums stay within 765 either way, far inside 16 bits.
        const __m128i l = _mm_srai_epi16(_mm_add_epi16(_mm_add_epi16(dr, dg), _mm_add_epi16(db, two)), 2);
        // The larger of l and -l is the absolute value, which SSE2 has no 16-bit instruction for.
        // Since lmax starts at zero, equal samples leave it at zero.
        lmax = _mm_max_epi16(lmax, _mm_max_epi16(l, _mm_sub_epi16(zero, l)));
        // Each colour term is (2 * own difference - the other two + 2) >> 2, so an equal change in
        // all three channels cancels out and counts only in l. The terms stay between -255 and
        // 255.
        const __m128i cr = _mm_srai_epi16(_mm_add_epi16(_mm_sub_epi16(_mm_add_epi16(dr, dr), _mm_add_epi16(dg, db)), two), 2);
        const __m128i cg = _mm_srai_epi16(_mm_add_epi16(_mm_sub_epi16(_mm_add_epi16(dg, dg), _mm_add_epi16(dr, db)), two), 2);
        const __m128i cb = _mm_srai_epi16(_mm_add_epi16(_mm_sub_epi16(_mm_add_epi16(db, db), _mm_add_epi16(dr, dg)), two), 2);
        cmax = max32(cmax, max32(squares(cr, cg, cb, 0), squares(cr, cg, cb, 1)));
    }
    // Largest lane: halves folded in turn.
    lmax = _mm_max_epi16(lmax, _mm_srli_si128(lmax, 8));
    // The byte shifts bring in zeros, which cannot win because the running maxima never fall below
    // zero. After the last fold the overall maximum is in the lowest lane; the other lanes hold
    // leftovers.
    lmax = _mm_max_epi16(lmax, _mm_srli_si128(lmax, 4));
    lmax = _mm_max_epi16(lmax, _mm_srli_si128(lmax, 2));
    cmax = max32(cmax, _mm_srli_si128(cmax, 8));
    cmax = max32(cmax, _mm_srli_si128(cmax, 4));
    // The 32-bit extract carries two 16-bit lanes, and the cast keeps the lower one, which holds
    // the folded maximum.
    const int32_t max_l = static_cast<int16_t>(_mm_cvtsi128_si32(lmax));
    // This sum can exceed 16 bits, hence the clamp below: differences of 255, -255, -255 give
    // terms 255, -127, -127 and a sum of 97283, stored as 65535.
    const int32_t max_c = _mm_cvtsi128_si32(cmax);
    *luma_var = static_cast<uint16_t>(max_l);
    *chroma_var = static_cast<uint16_t>(max_c > 65535 ? 65535 : max_c);
}

// Copies one macroblock: 16x16 luma, then 8x8 of each chroma plane.
void rvcCBackgroundExtraction_kernel2_sse2(uint8_t* dy, const uint8_t* sy, int64_t ds, int64_t ss, uint8_t* du,
                                           const uint8_t* su, uint8_t* dv, const uint8_t* sv) {
    for (int y = 0; y < 16; ++y)
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dy + y * ds),
                         _mm_loadu_si128(reinterpret_cast<const __m128i*>(sy + y * ss)));
    // The chroma planes have no strides of their own; they must be laid out at half the luma
    // stride.
    const int64_t dc = ds / 2, sc = ss / 2;
    for (int y = 0; y < 8; ++y) {
        // Half-register loads and stores touch exactly 8 bytes, so pixels beside the block are
        // neither read nor overwritten.
        _mm_storel_epi64(reinterpret_cast<__m128i*>(du + y * dc), _mm_loadl_epi64(reinterpret_cast<const __m128i*>(su + y * sc)));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(dv + y * dc), _mm_loadl_epi64(reinterpret_cast<const __m128i*>(sv + y * sc)));
    }
}

// (f a + b (255 - a) + 128) >> 8 on eight 16-bit lanes; the sum stays below
// 65536, so unsigned 16-bit arithmetic is exact.
__m128i mix8(__m128i f, __m128i b, __m128i a) {
    const __m128i c255 = _mm_set1_epi16(255), c128 = _mm_set1_epi16(128);
    // The largest sum is 255 * 255 + 128 = 65153. The weights add up to 255 while the shift
    // divides by 256, so f = 255 with a = 255 gives 254.
    const __m128i v = _mm_add_epi16(_mm_add_epi16(_mm_mullo_epi16(f, a), _mm_mullo_epi16(b, _mm_sub_epi16(c255, a))), c128);
    return _mm_srli_epi16(v, 8);
}

// Blends one macroblock by its mask: 255 weighs fully towards the f planes, 0 towards the b
// planes. Luma uses the mask at full resolution, chroma a 2x2 average of it.
void rvcCBackgroundExtraction_kernel3_sse2(uint8_t* dy, uint8_t* du, uint8_t* dv, int64_t ds, const uint8_t* fy,
                                           const uint8_t* fu, const uint8_t* fv, int64_t fs, const uint8_t* by,
                                           const uint8_t* bu, const uint8_t* bv, int64_t bs, const uint8_t* mask,
                                           int64_t ms) {
    const __m128i zero = _mm_setzero_si128();
    for (int y = 0; y < 16; ++y) {
        const __m128i f = _mm_loadu_si128(reinterpret_cast<const __m128i*>(fy + y * fs));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(by + y * bs));
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(mask + y * ms));
        const __m128i lo = mix8(_mm_unpacklo_epi8(f, zero), _mm_unpacklo_epi8(b, zero), _mm_unpacklo_epi8(a, zero));
        const __m128i hi = mix8(_mm_unpackhi_epi8(f, zero), _mm_unpackhi_epi8(b, zero), _mm_unpackhi_epi8(a, zero));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dy + y * ds), _mm_packus_epi16(lo, hi));
    }
    const int64_t dc = ds / 2, fc = fs / 2, bc = bs / 2;
    const __m128i ones = _mm_set1_epi16(1), two = _mm_set1_epi16(2);
    for (int y = 0; y < 8; ++y) {
        // Two mask rows serve one chroma row. Column sums reach 510 and, after the multiply-add
        // with ones joins neighbours, 1020, so the signed pack to 16 bits loses nothing.
        const __m128i m0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(mask + 2 * y * ms));
        const __m128i m1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(mask + (2 * y + 1) * ms));
        const __m128i rows_lo = _mm_add_epi16(_mm_unpacklo_epi8(m0, zero), _mm_unpacklo_epi8(m1, zero));
        const __m128i rows_hi = _mm_add_epi16(_mm_unpackhi_epi8(m0, zero), _mm_unpackhi_epi8(m1, zero));
        const __m128i pairs = _mm_packs_epi32(_mm_madd_epi16(rows_lo, ones), _mm_madd_epi16(rows_hi, ones));
        // Rounded mean of four mask values: 255, 255, 0, 0 gives (510 + 2) >> 2 = 128. It cannot
        // exceed 255, as mix8 requires, and the same weights serve both u and v.
        const __m128i a = _mm_srli_epi16(_mm_add_epi16(pairs, two), 2);
        const __m128i u = mix8(_mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(fu + y * fc)), zero),
                               _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(bu + y * bc)), zero), a);
        const __m128i v = mix8(_mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(fv + y * fc)), zero),
                               _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(bv + y * bc)), zero), a);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(du + y * dc), _mm_packus_epi16(u, u));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(dv + y * dc), _mm_packus_epi16(v, v));
    }
}

// Replaces each pixel of a 16x16 block by the rounded mean of its eight neighbours, leaving out
// the pixel itself. Source rows and columns -1 to 16 must be readable. dst must not overlap src,
// because each row still reads the source row above it.
void rvcCBackgroundExtraction_kernel4_sse2(uint8_t* dst, int64_t ds, const uint8_t* src, int64_t ss) {
    const __m128i zero = _mm_setzero_si128(), four = _mm_set1_epi16(4);
    for (int y = 0; y < 16; ++y) {
        const uint8_t* p = src + y * ss;
        // Starting at 4 rounds the later division by 8. The sum peaks at 8 * 255 + 4 = 2044, which
        // gives 255.
        __m128i lo = four, hi = four;
        const uint8_t* taps[8] = {p - ss - 1, p - ss, p - ss + 1, p - 1, p + 1, p + ss - 1, p + ss, p + ss + 1};
        for (const uint8_t* t : taps) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(t));
            lo = _mm_add_epi16(lo, _mm_unpacklo_epi8(v, zero));
            hi = _mm_add_epi16(hi, _mm_unpackhi_epi8(v, zero));
        }
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + y * ds), _mm_packus_epi16(_mm_srli_epi16(lo, 3), _mm_srli_epi16(hi, 3)));
    }
}

// Multiplies two planes pixel by pixel; 255 * 255 = 65025 fits an unsigned 16-bit lane, so the low
// half of the product is exact. Only whole groups of 16 columns are written: with cols = 40,
// columns 32 to 39 of dst stay untouched.
void rvcCBackgroundExtraction_kernel11_sse2(uint16_t* dst, const uint8_t* a, const uint8_t* b, int64_t stride,
                                            int32_t rows, int32_t cols) {
    const __m128i zero = _mm_setzero_si128();
    for (int32_t y = 0; y < rows; ++y)
        for (int32_t x = 0; x + 16 <= cols; x += 16) {
            const __m128i va = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + y * stride + x));
            const __m128i vb = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + y * stride + x));
            // stride counts elements, so a dst row spans twice as many bytes as a source row.
            uint16_t* d = dst + y * stride + x;
            _mm_storeu_si128(reinterpret_cast<__m128i*>(d),
                             _mm_mullo_epi16(_mm_unpacklo_epi8(va, zero), _mm_unpacklo_epi8(vb, zero)));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 8),
                             _mm_mullo_epi16(_mm_unpackhi_epi8(va, zero), _mm_unpackhi_epi8(vb, zero)));
        }
}

// Writes nine 8x8 tiles of products back to back, 576 values in all. Tile t, row y starts at t *
// 64 + y * 8.
void rvcCBackgroundExtraction_kernel12_sse2(uint16_t* dst, const uint8_t* r, const uint8_t* g, const uint8_t* b,
                                            const uint8_t* m, int64_t stride) {
    const __m128i zero = _mm_setzero_si128();
    const uint8_t* planes[4] = {r, g, b, m};
    // This order fixes the tile layout: three squares, three cross products, then each of r, g, b
    // times m. Tile 4, for example, is r * b and starts at 256.
    const int pairs[9][2] = {{0, 0}, {1, 1}, {2, 2}, {0, 1}, {0, 2}, {1, 2}, {0, 3}, {1, 3}, {2, 3}};
    for (int y = 0; y < 8; ++y) {
        __m128i row[4];
        for (int k = 0; k < 4; ++k)
            row[k] = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(planes[k] + y * stride)), zero);
        for (int t = 0; t < 9; ++t)
            _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + t * 64 + y * 8),
                             _mm_mullo_epi16(row[pairs[t][0]], row[pairs[t][1]]));
    }
}

// Slot 1: four elevations at a time and both half-ellipses side by side;
// the products and the root in single precision, then one division p q /
// root and + 0.5 in single precision, truncated and saturated to 16 bits
// (the plain form multiplies by the rounded inverse and adds 0.5 in double:
// an entry within a unit in the last place of a half-integer may differ by
// one).
void rvcCBackgroundExtraction_kernel1_sse2(int16_t* out, int32_t a, int32_t b, int32_t c, int32_t d, const float* cos2,
                                           const float* sin2) {
    // The two halves meet at 90 degrees, where a and c may differ; entry 90 takes their mean, with
    // a half rounded up.
    const int32_t mid = (a + 1 + c) >> 1;
    const __m128 one = _mm_set1_ps(1.0f), halfv = _mm_set1_ps(0.5f), zero = _mm_setzero_ps();
    // Converting before multiplying keeps large semi-axes from overflowing 32-bit integers.
    auto square = [](int32_t v) { return _mm_set1_ps(static_cast<float>(v) * static_cast<float>(v)); };
    auto product = [](int32_t p, int32_t q) { return _mm_set1_ps(static_cast<float>(p) * static_cast<float>(q)); };
    const __m128 ab = product(a, b), a2 = square(a), b2 = square(b);
    const __m128 cd = product(c, d), c2 = square(c), d2 = square(d);
    // The radius at four angles of one half: p q / sqrt(p^2 cos^2 + q^2 sin^2)
    // (a zero root, both semi-axes 0, counts as 1), + 0.5, truncated.
    auto radii = [&](__m128 pq, __m128 p2, __m128 q2, __m128 cs, __m128 sn) {
        __m128 root = _mm_sqrt_ps(_mm_add_ps(_mm_mul_ps(p2, cs), _mm_mul_ps(q2, sn)));
        // Without this substitution 0 / 0 would be a NaN, which converts to the lowest integer and
        // packs to -32768; dividing by 1 gives 0 instead.
        const __m128 is_zero = _mm_cmpeq_ps(root, zero);
        root = _mm_or_ps(_mm_andnot_ps(is_zero, root), _mm_and_ps(is_zero, one));
        return _mm_cvttps_epi32(_mm_add_ps(_mm_div_ps(pq, root), halfv));
    };
    // Angles 1 to 89 in steps of four. The last group starts at 89 and has one real angle; its
    // spare lanes stay zero and are not copied out.
    for (int32_t k = 1; k < 90; k += 4) {
        alignas(16) float cs[4] = {}, sn[4] = {};
        for (int i = 0; i < 4 && k + i < 90; ++i) {
            cs[i] = cos2[k + i];
            sn[i] = sin2[k + i];
        }
        const __m128 vc = _mm_load_ps(cs), vs = _mm_load_ps(sn);
        // Upper half (b at 0 degrees, a at 90) in the low four lanes, lower
        // half (d at 180, c at 90) in the high four, saturated to 16 bits.
        alignas(16) int16_t v[8];
        _mm_store_si128(reinterpret_cast<__m128i*>(v),
                        _mm_packs_epi32(radii(ab, a2, b2, vc, vs), radii(cd, c2, d2, vc, vs)));
        for (int i = 0; i < 4 && k + i < 90; ++i) {
            out[k + i] = v[i];
            // The lower half is mirrored about 90: angle 1 lands at 179 and angle 89 at 91.
            out[180 - (k + i)] = v[4 + i];
        }
    }
    out[0] = static_cast<int16_t>(b);
    out[90] = static_cast<int16_t>(mid);
    out[180] = static_cast<int16_t>(d);
    // Eases the step between the halves, so it must follow the loop that fills entries 88 to 92.
    // With a = 10 and c = 21, mid is 16, f is 2 and g is 1: entries 89 and 88 rise by 2 and 1,
    // entries 91 and 92 fall by 2 and 1.
    const int32_t f = (c - mid) >> 1, g = f >> 1;
    out[89] = static_cast<int16_t>(out[89] + f);
    out[88] = static_cast<int16_t>(out[88] + g);
    out[91] = static_cast<int16_t>(out[91] - f);
    out[92] = static_cast<int16_t>(out[92] - g);
}

}  // namespace

// The kernels are local to this file and reach callers only through these seven slots; other slots
// of t keep what they held.
void fill_sse2(bgx::table& t) {
    t.radius_row = rvcCBackgroundExtraction_kernel1_sse2;
    t.tiles = rvcCBackgroundExtraction_kernel12_sse2;
    t.block_sampler = rvcCBackgroundExtraction_kernel0_sse2;
    t.copy_mb = rvcCBackgroundExtraction_kernel2_sse2;
    t.blend_mb = rvcCBackgroundExtraction_kernel3_sse2;
    t.mean8_16 = rvcCBackgroundExtraction_kernel4_sse2;
    t.products = rvcCBackgroundExtraction_kernel11_sse2;
}

}  // namespace ns_vpp::kernels::bgx_forms
#endif
