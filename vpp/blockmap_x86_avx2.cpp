// AVX2 forms of the block map helper's kernels: distances 16 samples a
// step, the colour model 8 in one eight-lane group, the sums of squares and
// products, the 3x3 filters and the lift 32 a step. The 3x3 filters move
// their last step back to end at the row's end; the other kernels hand a
// row's rest to the SSE2 routines (after clearing the vector upper halves).
// Nothing past the last byte a plain routine reads is loaded.
#if defined(__x86_64__)

#include "vpp/blockmap_forms.h"

#include <immintrin.h>

namespace ns_vpp::kernels::blockmap_forms {

namespace {

__m256i loadu(const void* p) { return _mm256_loadu_si256(static_cast<const __m256i*>(p)); }
__m128i loadu128(const void* p) { return _mm_loadu_si128(static_cast<const __m128i*>(p)); }
void storeu(void* p, __m256i v) { _mm256_storeu_si256(static_cast<__m256i*>(p), v); }

// The table as it stood before fill_avx2 replaced its entries. The kernels below call it for what
// their vector steps leave over, so fill_avx2 must have run before any of them is used.
blockmap::table g_rest;

// Folds eight 32-bit lanes to one: upper half onto lower, then the 64-bit halves (0x4E), then
// neighbouring lanes (0xB1). The additions wrap modulo 2^32 like the plain sums.
uint32_t hsum32(__m256i v) {
    __m128i s = _mm_add_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
    s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0x4E));
    s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0xB1));
    return static_cast<uint32_t>(_mm_cvtsi128_si32(s));
}

uint32_t rvcCBlockMapHelper_kernel3_avx2(int16_t* d, int64_t ds, const uint8_t* s, int64_t ss, int32_t value, int32_t w,
                                         int32_t h) {
    // The largest multiple of 16 within the row: w = 35 gives 32 and leaves 3 columns. A negative
    // w gives 0, and the remainder call then receives w unchanged.
    const int32_t body = w > 0 ? w & ~15 : 0;
    const __m256i v = _mm256_set1_epi16(static_cast<int16_t>(value & 255)), ones = _mm256_set1_epi16(1);
    __m256i acc = _mm256_setzero_si256();
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < body; x += 16) {
            const __m256i e = _mm256_abs_epi16(_mm256_sub_epi16(_mm256_cvtepu8_epi16(loadu128(s + y * ss + x)), v));
            storeu(d + y * ds + x, e);
            // Multiplying by ones adds neighbouring distances into 32-bit lanes, which a running
            // 16-bit sum would soon overflow.
            acc = _mm256_add_epi32(acc, _mm256_madd_epi16(e, ones));
        }
    const uint32_t sum = hsum32(acc);
    // The total is taken first because this clears the upper half of acc. Clearing before the SSE2
    // call avoids the penalty for mixing the two encodings.
    _mm256_zeroupper();
    return sum + g_rest.abs_diff(d + body, ds, s + body, ss, value, w - body, h);
}

__m256 widen8(const uint8_t* p) {
    return _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p))));
}

uint32_t rvcCBlockMapHelper_kernel4_avx2(uint8_t* d, int64_t ds, const uint8_t* yp, int64_t ys, const uint8_t* up,
                                         int64_t us, const uint8_t* vp, int64_t vs, const float* m, int32_t w,
                                         int32_t h) {
    const int32_t body = w > 0 ? w & ~7 : 0;
    const __m256 wy = _mm256_set1_ps(m[0]), wu = _mm256_set1_ps(m[1]), wv = _mm256_set1_ps(m[2]),
                 off = _mm256_set1_ps(m[3]);
    const __m128i zero = _mm_setzero_si128(), eight = _mm_set1_epi16(8);
    __m128i acc = zero;
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < body; x += 8) {
            const __m256 py = _mm256_mul_ps(widen8(yp + y * ys + x), wy);
            const __m256 pu = _mm256_mul_ps(widen8(up + y * us + x), wu);
            const __m256 pv = _mm256_mul_ps(widen8(vp + y * vs + x), wv);
            // The additions keep the plain routine's order, and multiply and add stay separate,
            // because regrouping or fusing them could round differently and change a byte.
            // Out-of-range values and NaN convert to INT32_MIN.
            const __m256i t32 = _mm256_cvttps_epi32(_mm256_add_ps(_mm256_add_ps(_mm256_add_ps(py, pu), pv), off));
            // Saturating to 16 bits keeps the later tests valid: 70000 becomes 32767 and ends as
            // 255, INT32_MIN becomes -32768 and ends as 0. Packing the two 128-bit halves keeps
            // the samples in order.
            __m128i t = _mm_packs_epi32(_mm256_castsi256_si128(t32), _mm256_extracti128_si256(t32, 1));
            t = _mm_andnot_si128(_mm_cmplt_epi16(t, eight), t);
            const __m128i out = _mm_packus_epi16(t, zero);
            _mm_storel_epi64(reinterpret_cast<__m128i*>(d + y * ds + x), out);
            // The sum of the eight output bytes lands in the low 64 bits; the upper eight bytes
            // are zero and add nothing.
            acc = _mm_add_epi64(acc, _mm_sad_epu8(out, zero));
        }
    _mm256_zeroupper();
    return static_cast<uint32_t>(_mm_cvtsi128_si32(acc)) +
           g_rest.linear_model(d + body, ds, yp + body, ys, up + body, us, vp + body, vs, m, w - body, h);
}

uint32_t rvcCBlockMapHelper_kernel5_avx2(const uint8_t* p, int64_t st, int32_t w, int32_t h) {
    const int32_t body = w > 0 ? w & ~15 : 0;
    __m256i acc = _mm256_setzero_si256();
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < body; x += 16) {
            const __m256i s = _mm256_cvtepu8_epi16(loadu128(p + y * st + x));
            // Each 32-bit lane receives two squares, at most 2 * 65025 = 130050 per step.
            acc = _mm256_add_epi32(acc, _mm256_madd_epi16(s, s));
        }
    const uint32_t sum = hsum32(acc);
    _mm256_zeroupper();
    return sum + g_rest.sum_squares(p + body, st, w - body, h);
}

uint32_t rvcCBlockMapHelper_kernel6_avx2(const uint8_t* a, int64_t as, const uint8_t* b, int64_t bs, int32_t w,
                                         int32_t h) {
    const int32_t body = w > 0 ? w & ~15 : 0;
    __m256i acc = _mm256_setzero_si256();
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < body; x += 16) {
            const __m256i s = _mm256_cvtepu8_epi16(loadu128(a + y * as + x));
            const __m256i t = _mm256_cvtepu8_epi16(loadu128(b + y * bs + x));
            acc = _mm256_add_epi32(acc, _mm256_madd_epi16(s, t));
        }
    const uint32_t sum = hsum32(acc);
    _mm256_zeroupper();
    return sum + g_rest.sum_products(a + body, as, b + body, bs, w - body, h);
}

void rvcCBlockMapHelper_kernel7_avx2(uint8_t* d, int64_t ds, const uint8_t* s, int64_t ss, int32_t w, int32_t h) {
    // A narrower row has no room for a full step: w - 32 would be negative and the step would
    // start before the row.
    if (w < 32) return g_rest.min3x3(d, ds, s, ss, w, h);
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0;; x += 32) {
            // With w = 70 the steps start at 0, 32 and 38. Columns 38 to 63 are written twice with
            // the same values, which holds only because d does not overlap s.
            if (x > w - 32) x = w - 32;  // the last step ends at the row's end
            const uint8_t* at = s + y * ss + x;
            __m256i m = loadu(at - ss - 1);
            for (int dy = -1; dy <= 1; ++dy)
                for (int dx = -1; dx <= 1; ++dx) m = _mm256_min_epu8(m, loadu(at + dy * ss + dx));
            storeu(d + y * ds + x, m);
            if (x == w - 32) break;
        }
    _mm256_zeroupper();
}

__m256i mean16(__m256i sum) {
    // The largest sum, 2295, gives 65407, which still fits 16 unsigned bits. The shifts must
    // therefore be logical, not arithmetic.
    const __m256i scaled = _mm256_add_epi16(_mm256_mullo_epi16(sum, _mm256_set1_epi16(28)), _mm256_srli_epi16(sum, 1));
    return _mm256_srli_epi16(scaled, 8);
}

void rvcCBlockMapHelper_kernel8_avx2(uint8_t* d, int64_t ds, const uint8_t* s, int64_t ss, int32_t w, int32_t h) {
    if (w < 32) return g_rest.mean3x3(d, ds, s, ss, w, h);
    const __m256i zero = _mm256_setzero_si256();
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0;; x += 32) {
            if (x > w - 32) x = w - 32;
            const uint8_t* at = s + y * ss + x;
            __m256i lo = zero, hi = zero;
            for (int dy = -1; dy <= 1; ++dy)
                for (int dx = -1; dx <= 1; ++dx) {
                    const __m256i v = loadu(at + dy * ss + dx);
                    // Unpacking works within each 128-bit lane, and so does the pack that stores
                    // the result, so the samples return to their original order without a permute.
                    lo = _mm256_add_epi16(lo, _mm256_unpacklo_epi8(v, zero));
                    hi = _mm256_add_epi16(hi, _mm256_unpackhi_epi8(v, zero));
                }
            storeu(d + y * ds + x, _mm256_packus_epi16(mean16(lo), mean16(hi)));
            if (x == w - 32) break;
        }
    _mm256_zeroupper();
}

__m256i lift16(__m256i s, __m256i d) {
    return _mm256_add_epi16(s, _mm256_srli_epi16(_mm256_mullo_epi16(d, d), 9));
}

void rvcCBlockMapHelper_kernel9_avx2(uint8_t* p, int64_t st, int32_t w, int32_t h) {
    // This filter works in place, so the last step cannot be moved back as in the 3x3 filters: a
    // sample lifted twice would go from 160 to 162 to 164. The rest of the row goes to g_rest
    // instead.
    const int32_t body = w > 0 ? w & ~31 : 0;
    const __m256i zero = _mm256_setzero_si256(), half = _mm256_set1_epi8(static_cast<char>(128));
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < body; x += 32) {
            uint8_t* at = p + y * st + x;
            // The saturating subtraction gives max(s - 128, 0) directly.
            const __m256i s = loadu(at), d = _mm256_subs_epu8(s, half);
            const __m256i lo = lift16(_mm256_unpacklo_epi8(s, zero), _mm256_unpacklo_epi8(d, zero));
            const __m256i hi = lift16(_mm256_unpackhi_epi8(s, zero), _mm256_unpackhi_epi8(d, zero));
            // The unsigned saturation is the clamp: 255 + 31 = 286 is stored as 255.
            storeu(at, _mm256_packus_epi16(lo, hi));
        }
    _mm256_zeroupper();
    g_rest.highlight_lift(p + body, st, w - body, h);
}

}  // namespace

void fill_avx2(blockmap::table& t) {
    // The copy must come before the assignments. Otherwise g_rest would hold the AVX2 kernels
    // themselves, and a row narrower than one step would make them call themselves without end.
    g_rest = t;
    t.abs_diff = rvcCBlockMapHelper_kernel3_avx2;
    t.linear_model = rvcCBlockMapHelper_kernel4_avx2;
    t.sum_squares = rvcCBlockMapHelper_kernel5_avx2;
    t.sum_products = rvcCBlockMapHelper_kernel6_avx2;
    t.min3x3 = rvcCBlockMapHelper_kernel7_avx2;
    t.mean3x3 = rvcCBlockMapHelper_kernel8_avx2;
    t.highlight_lift = rvcCBlockMapHelper_kernel9_avx2;
}

}  // namespace ns_vpp::kernels::blockmap_forms

#endif
