// SSE2 forms of the block map helper's kernels: distances and the colour
// model 8 samples a step, the sums of squares and products and the 3x3
// filters and the lift 16 a step. The 3x3 filters move their last step back
// to end at the row's end (the destination is a separate plane); the other
// kernels hand a row's rest to the plain routine. Nothing past the last byte
// a plain routine reads is loaded.
#if defined(__x86_64__)

#include "vpp/blockmap_forms.h"

#include <emmintrin.h>

namespace ns_vpp::kernels::blockmap_forms {

namespace {

// The load has no alignment requirement, which the kernels rely on because they step from
// arbitrary row starts and neighbour offsets.
__m128i loadu(const void* p) { return _mm_loadu_si128(static_cast<const __m128i*>(p)); }
// Reads exactly 8 bytes and clears the upper half, so an 8-sample step never touches a ninth byte.
__m128i loadl(const void* p) { return _mm_loadl_epi64(static_cast<const __m128i*>(p)); }
void storeu(void* p, __m128i v) { _mm_storeu_si128(static_cast<__m128i*>(p), v); }

// Folds the halves together, then the neighbouring lanes: 1, 2, 3, 4 becomes 4, 6, 4, 6 and then
// 10. Overflow wraps modulo 2^32.
uint32_t hsum32(__m128i v) {
    v = _mm_add_epi32(v, _mm_shuffle_epi32(v, 0x4E));
    v = _mm_add_epi32(v, _mm_shuffle_epi32(v, 0xB1));
    return static_cast<uint32_t>(_mm_cvtsi128_si32(v));
}

// Writes the absolute differences as 16-bit values and returns their sum. The whole steps of all
// rows run first, then the plain routine handles the remaining columns as one narrower block, and
// the two sums are added.
uint32_t rvcCBlockMapHelper_kernel3_sse2(int16_t* d, int64_t ds, const uint8_t* s, int64_t ss, int32_t value, int32_t w,
                                         int32_t h) {
    // Rounds down to whole steps: a width of 21 gives 16 here and leaves 5 columns. A width of
    // zero or less gives 0, so the vector loop does nothing.
    const int32_t body = w > 0 ? w & ~7 : 0;
    // Only the low 8 bits of the value count, which keeps each difference within -255..255 and
    // clear of 16-bit overflow.
    const __m128i zero = _mm_setzero_si128(), v = _mm_set1_epi16(static_cast<int16_t>(value & 255));
    const __m128i ones = _mm_set1_epi16(1);
    __m128i acc = zero;
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < body; x += 8) {
            const __m128i a = _mm_sub_epi16(_mm_unpacklo_epi8(loadl(s + y * ss + x), zero), v);
            // SSE2 has no 16-bit absolute value, so the larger of a and -a is taken: -7 gives
            // max(-7, 7) = 7.
            const __m128i e = _mm_max_epi16(a, _mm_sub_epi16(zero, a));
            storeu(d + y * ds + x, e);
            // Multiplying by one adds neighbouring 16-bit values into 32-bit lanes, so the running
            // sum is not confined to 16 bits.
            acc = _mm_add_epi32(acc, _mm_madd_epi16(e, ones));
        }
    return hsum32(acc) + ref.abs_diff(d + body, ds, s + body, ss, value, w - body, h);
}

// The products are added in the order y, u, v, offset. Single-precision addition is not
// associative, so another order could move a result across an integer before the truncation
// towards zero.
__m128i model4(__m128i y32, __m128i u32, __m128i v32, __m128 wy, __m128 wu, __m128 wv, __m128 off) {
    const __m128 py = _mm_mul_ps(_mm_cvtepi32_ps(y32), wy);
    const __m128 pu = _mm_mul_ps(_mm_cvtepi32_ps(u32), wu);
    const __m128 pv = _mm_mul_ps(_mm_cvtepi32_ps(v32), wv);
    return _mm_cvttps_epi32(_mm_add_ps(_mm_add_ps(_mm_add_ps(py, pu), pv), off));
}

uint32_t rvcCBlockMapHelper_kernel4_sse2(uint8_t* d, int64_t ds, const uint8_t* yp, int64_t ys, const uint8_t* up,
                                         int64_t us, const uint8_t* vp, int64_t vs, const float* m, int32_t w,
                                         int32_t h) {
    const int32_t body = w > 0 ? w & ~7 : 0;
    const __m128i zero = _mm_setzero_si128(), eight = _mm_set1_epi16(8);
    const __m128 wy = _mm_set1_ps(m[0]), wu = _mm_set1_ps(m[1]), wv = _mm_set1_ps(m[2]), off = _mm_set1_ps(m[3]);
    __m128i acc = zero;
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < body; x += 8) {
            const __m128i y16 = _mm_unpacklo_epi8(loadl(yp + y * ys + x), zero);
            const __m128i u16 = _mm_unpacklo_epi8(loadl(up + y * us + x), zero);
            const __m128i v16 = _mm_unpacklo_epi8(loadl(vp + y * vs + x), zero);
            const __m128i lo = model4(_mm_unpacklo_epi16(y16, zero), _mm_unpacklo_epi16(u16, zero),
                                      _mm_unpacklo_epi16(v16, zero), wy, wu, wv, off);
            const __m128i hi = model4(_mm_unpackhi_epi16(y16, zero), _mm_unpackhi_epi16(u16, zero),
                                      _mm_unpackhi_epi16(v16, zero), wy, wu, wv, off);
            __m128i t = _mm_packs_epi32(lo, hi);
            // Results below 8, negative ones included, become 0 while 8 and above stay: -3 and 7
            // give 0, 8 gives 8. The pack that follows then only has to limit the top, 300
            // becoming 255.
            t = _mm_andnot_si128(_mm_cmplt_epi16(t, eight), t);
            const __m128i out = _mm_packus_epi16(t, t);
            _mm_storel_epi64(reinterpret_cast<__m128i*>(d + y * ds + x), out);
            // The sum against zero adds the eight output bytes into the low 64-bit lane. The pack
            // left a second copy of them in the upper half, which is replaced by zeros first.
            acc = _mm_add_epi64(acc, _mm_sad_epu8(_mm_unpacklo_epi64(out, zero), zero));
        }
    return static_cast<uint32_t>(_mm_cvtsi128_si32(acc)) +
           ref.linear_model(d + body, ds, yp + body, ys, up + body, us, vp + body, vs, m, w - body, h);
}

uint32_t rvcCBlockMapHelper_kernel5_sse2(const uint8_t* p, int64_t st, int32_t w, int32_t h) {
    const int32_t body = w > 0 ? w & ~15 : 0;
    const __m128i zero = _mm_setzero_si128();
    __m128i acc = zero;
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < body; x += 16) {
            const __m128i s = loadu(p + y * st + x), lo = _mm_unpacklo_epi8(s, zero), hi = _mm_unpackhi_epi8(s, zero);
            // Each multiply-add lane holds two squares, at most 2 x 65025 = 130050, so the
            // products need 32-bit lanes. The total wraps modulo 2^32.
            acc = _mm_add_epi32(acc, _mm_add_epi32(_mm_madd_epi16(lo, lo), _mm_madd_epi16(hi, hi)));
        }
    return hsum32(acc) + ref.sum_squares(p + body, st, w - body, h);
}

uint32_t rvcCBlockMapHelper_kernel6_sse2(const uint8_t* a, int64_t as, const uint8_t* b, int64_t bs, int32_t w,
                                         int32_t h) {
    const int32_t body = w > 0 ? w & ~15 : 0;
    const __m128i zero = _mm_setzero_si128();
    __m128i acc = zero;
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < body; x += 16) {
            const __m128i s = loadu(a + y * as + x), t = loadu(b + y * bs + x);
            // Low halves are paired with low halves and high with high, so every product joins
            // samples of the same column.
            acc = _mm_add_epi32(acc, _mm_add_epi32(_mm_madd_epi16(_mm_unpacklo_epi8(s, zero), _mm_unpacklo_epi8(t, zero)),
                                                   _mm_madd_epi16(_mm_unpackhi_epi8(s, zero), _mm_unpackhi_epi8(t, zero))));
        }
    return hsum32(acc) + ref.sum_products(a + body, as, b + body, bs, w - body, h);
}

// Takes the minima of 16 neighbourhoods at once from nine shifted loads. It reads one row above
// and below and one column to either side, so that border must be readable. Starting from the top
// left load is harmless, since taking the same minimum twice changes nothing.
__m128i min_at(const uint8_t* s, int64_t ss) {
    __m128i m = loadu(s - ss - 1);
    for (int dy = -1; dy <= 1; ++dy)
        for (int dx = -1; dx <= 1; ++dx) m = _mm_min_epu8(m, loadu(s + dy * ss + dx));
    return m;
}

void rvcCBlockMapHelper_kernel7_sse2(uint8_t* d, int64_t ds, const uint8_t* s, int64_t ss, int32_t w, int32_t h) {
    // A narrower row has no room for a full step that ends at its end.
    if (w < 16) return ref.min3x3(d, ds, s, ss, w, h);
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0;; x += 16) {
            // With w = 20 the steps start at 0 and 4, so columns 4 to 15 are computed twice with
            // equal results. That holds only while the source is not overwritten.
            if (x > w - 16) x = w - 16;  // the last step ends at the row's end
            storeu(d + y * ds + x, min_at(s + y * ss + x, ss));
            if (x == w - 16) break;
        }
}

// Divides by nine as 28.5 / 256 without leaving 16 bits. The largest sum, 9 x 255 = 2295, gives
// 64260 + 1147 = 65407, which still fits unsigned. A sum of 900 gives 25650 >> 8 = 100.
__m128i mean16(__m128i sum) {
    const __m128i scaled = _mm_add_epi16(_mm_mullo_epi16(sum, _mm_set1_epi16(28)), _mm_srli_epi16(sum, 1));
    return _mm_srli_epi16(scaled, 8);
}

__m128i mean_at(const uint8_t* s, int64_t ss) {
    const __m128i zero = _mm_setzero_si128();
    __m128i lo = zero, hi = zero;
    for (int dy = -1; dy <= 1; ++dy)
        for (int dx = -1; dx <= 1; ++dx) {
            const __m128i v = loadu(s + dy * ss + dx);
            lo = _mm_add_epi16(lo, _mm_unpacklo_epi8(v, zero));
            hi = _mm_add_epi16(hi, _mm_unpackhi_epi8(v, zero));
        }
    return _mm_packus_epi16(mean16(lo), mean16(hi));
}

void rvcCBlockMapHelper_kernel8_sse2(uint8_t* d, int64_t ds, const uint8_t* s, int64_t ss, int32_t w, int32_t h) {
    if (w < 16) return ref.mean3x3(d, ds, s, ss, w, h);
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0;; x += 16) {
            if (x > w - 16) x = w - 16;
            storeu(d + y * ds + x, mean_at(s + y * ss + x, ss));
            if (x == w - 16) break;
        }
}

// Adds d squared over 512: s = 200 with d = 72 gives 200 + (5184 >> 9) = 210. At s = 255 the
// result is 286, which the caller's pack limits to 255.
__m128i lift16(__m128i s, __m128i d) { return _mm_add_epi16(s, _mm_srli_epi16(_mm_mullo_epi16(d, d), 9)); }

// Works in place, so the last step must not be moved back as in the 3x3 filters: overlapped
// samples would be lifted twice.
void rvcCBlockMapHelper_kernel9_sse2(uint8_t* p, int64_t st, int32_t w, int32_t h) {
    const int32_t body = w > 0 ? w & ~15 : 0;
    const __m128i zero = _mm_setzero_si128(), half = _mm_set1_epi8(static_cast<char>(128));
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < body; x += 16) {
            uint8_t* at = p + y * st + x;
            // The saturating subtraction yields 0 for samples up to 128, which therefore pass
            // through unchanged.
            const __m128i s = loadu(at), d = _mm_subs_epu8(s, half);
            const __m128i lo = lift16(_mm_unpacklo_epi8(s, zero), _mm_unpacklo_epi8(d, zero));
            const __m128i hi = lift16(_mm_unpackhi_epi8(s, zero), _mm_unpackhi_epi8(d, zero));
            storeu(at, _mm_packus_epi16(lo, hi));
        }
    ref.highlight_lift(p + body, st, w - body, h);
}

}  // namespace

// Replaces these seven positions and leaves anything else in the table as the caller set it.
void fill_sse2(blockmap::table& t) {
    t.abs_diff = rvcCBlockMapHelper_kernel3_sse2;
    t.linear_model = rvcCBlockMapHelper_kernel4_sse2;
    t.sum_squares = rvcCBlockMapHelper_kernel5_sse2;
    t.sum_products = rvcCBlockMapHelper_kernel6_sse2;
    t.min3x3 = rvcCBlockMapHelper_kernel7_sse2;
    t.mean3x3 = rvcCBlockMapHelper_kernel8_sse2;
    t.highlight_lift = rvcCBlockMapHelper_kernel9_sse2;
}

}  // namespace ns_vpp::kernels::blockmap_forms

#endif
