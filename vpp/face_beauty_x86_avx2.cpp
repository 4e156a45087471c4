// AVX2 forms of face beautification's own kernels (positions 7 to 15), the
// arithmetic of the SSE2 and SSE4.1 forms in 256-bit registers: 32 samples a
// step for the byte kernels and the narrowing average, 16 for the recursive
// pass and the coefficients, 8 rows x 16 columns for the transposes. The
// columns (and, for the transposes, the rows) after the last whole step take
// the plain forms, so nothing outside a row is read or written and no size is
// too small.
//
// Bytes are widened to 16-bit lanes with vpmovzxbw from 16-byte loads; 16-bit
// results of 32 samples are narrowed with vpackuswb, whose lane-wise order is
// put right by a 64-bit permutation. Unpacking 16-bit lanes into 32 bits and
// packing them back works within each 128-bit half and keeps the order.
// Each kernel keeps the domain of its SSE2 form (face_beauty_x86_sse2.cpp,
// face_beauty_mask_x86_sse2.cpp, face_beauty_smooth_x86_sse41.cpp) and sends
// other arguments to the plain form.
#if defined(__x86_64__)

#include "vpp/face_beauty_forms.h"

#include <immintrin.h>

namespace ns_vpp::kernels::beauty_forms {

namespace {

// Computes the byte, coefficient, transposing and recursive steps of the smoothing in vector
// registers, and installs them in a table of function pointers through which callers reach them.
// Kernels 8, 9, 11 and 13 first test their parameters and hand the entire call to ref when the
// lane arithmetic could not hold them. The loops then cover the whole steps, and ref finishes the
// strip that is left, with its pointers moved along. No state is kept between calls, but the mask
// and recursive kernels read what their output buffer already holds. The 16-bit samples carry a
// scale of 128, applied when transposing and taken out by the narrowing average.
__m128i load16(const void* p) { return _mm_loadu_si128(static_cast<const __m128i*>(p)); }
__m256i load32(const void* p) { return _mm256_loadu_si256(static_cast<const __m256i*>(p)); }
void store16(void* p, __m128i v) { _mm_storeu_si128(static_cast<__m128i*>(p), v); }
void store32(void* p, __m256i v) { _mm256_storeu_si256(static_cast<__m256i*>(p), v); }

// 16 bytes as 16-bit lanes.
__m256i widen(const uint8_t* p) { return _mm256_cvtepu8_epi16(load16(p)); }
// Two runs of 16 words (0..255 after saturation) as 32 bytes in order.
__m256i narrow(__m256i lo, __m256i hi) { return _mm256_permute4x64_epi64(_mm256_packus_epi16(lo, hi), 0xD8); }

// Adds a detail sample centred on 128 to a luma-like sample and scales the result in 64ths. With y
// = 100, d = 138 and gain = 64 the sum is 110, and 110 * 64 >> 6 gives 110 again.
void rvcCFaceBeautification_kernel7_avx2(const uint8_t* y, int64_t ys, const uint8_t* d, int64_t ds, uint8_t* dst,
                                         int64_t os, int32_t w, int32_t h, int32_t gain) {
    // The gain is used as a signed 16-bit lane and the multiplication keeps the low 16 bits. The
    // sums run from -128 to 382, so the product is complete for gains of -85 to 85.
    const __m256i k128 = _mm256_set1_epi16(128), g = _mm256_set1_epi16(static_cast<int16_t>(gain));
    const int32_t whole = w - w % 32;
    for (int32_t r = 0; r < h; ++r)
        for (int32_t x = 0; x < whole; x += 32) {
            const uint8_t* a = y + r * ys + x;
            const uint8_t* b = d + r * ds + x;
            const __m256i lo = _mm256_sub_epi16(_mm256_add_epi16(widen(a), widen(b)), k128);
            const __m256i hi = _mm256_sub_epi16(_mm256_add_epi16(widen(a + 16), widen(b + 16)), k128);
            // The arithmetic shift keeps negative results negative, so that the unsigned
            // saturation in narrow turns them into 0 and turns anything above 255 into 255.
            store32(dst + r * os + x, narrow(_mm256_srai_epi16(_mm256_mullo_epi16(lo, g), 6),
                                             _mm256_srai_epi16(_mm256_mullo_epi16(hi, g), 6)));
        }
    // ref must lead to a different implementation. For widths below 32 whole is 0, so the same
    // arguments are passed on, and a ref entry pointing back here would recurse without end.
    if (whole < w) ref.addDetail(y + whole, ys, d + whole, ds, dst + whole, os, w - whole, h, gain);
}

// Sixteen samples: clamp(((w (g - y)) >> 8) + 128) as 16-bit lanes.
__m256i weighted16(__m256i g, __m256i y, __m256i m, __m256i slope, __m256i offset) {
    // Unsigned saturation makes one of the two differences 0, so OR-ing them gives |m - y| without
    // leaving 16 bits.
    const __m256i diff = _mm256_or_si256(_mm256_subs_epu16(m, y), _mm256_subs_epu16(y, m));
    // The weight falls as the sample moves away from the mean, since slope is not positive. With
    // slope = -8, offset = 300 and a difference of 10 it is 220. The clamp to 0..256 then makes
    // 256 the full weight.
    __m256i wt = _mm256_add_epi16(offset, _mm256_mullo_epi16(slope, diff));
    wt = _mm256_min_epi16(_mm256_max_epi16(wt, _mm256_setzero_si256()), _mm256_set1_epi16(256));
    const __m256i d = _mm256_sub_epi16(g, y);
    // The weight reaches 256 and the difference 255, so the product can be 65280, too large for a
    // signed word. The low and high halves are interleaved into full 32-bit products before
    // shifting.
    const __m256i lo = _mm256_mullo_epi16(wt, d), hi = _mm256_mulhi_epi16(wt, d);
    const __m256i p0 = _mm256_srai_epi32(_mm256_unpacklo_epi16(lo, hi), 8);
    const __m256i p1 = _mm256_srai_epi32(_mm256_unpackhi_epi16(lo, hi), 8);
    // After the shift the values lie in -255..255, so the signed pack loses nothing. A weight of
    // 220 and a difference of 20 give 4400 >> 8 = 17, hence 145. Results outside 0..255 are left
    // for narrow to saturate.
    return _mm256_add_epi16(_mm256_packs_epi32(p0, p1), _mm256_set1_epi16(128));
}

void rvcCFaceBeautification_kernel8_avx2(const uint8_t* g, const uint8_t* yh, const uint8_t* mean, int64_t s,
                                         uint8_t* dst, int64_t ds, int32_t w, int32_t h, int32_t slope,
                                         int32_t offset) {
    // These limits keep offset + slope * diff in a signed word: the extremes are -128 * 255 =
    // -32640 and 1024. The clamp in weighted16 compares signed lanes and would pick the wrong end
    // after a wrap.
    if (slope < -128 || slope > 0 || offset < 0 || offset > 1024)
        return ref.detailWeight(g, yh, mean, s, dst, ds, w, h, slope, offset);
    const __m256i vs = _mm256_set1_epi16(static_cast<int16_t>(slope));
    const __m256i vo = _mm256_set1_epi16(static_cast<int16_t>(offset));
    const int32_t whole = w - w % 32;
    for (int32_t r = 0; r < h; ++r)
        for (int32_t x = 0; x < whole; x += 32) {
            // g, yh and mean share the stride s, so one index serves all three, while dst has a
            // stride of its own.
            const int64_t i = r * s + x;
            const __m256i lo = weighted16(widen(g + i), widen(yh + i), widen(mean + i), vs, vo);
            const __m256i hi = weighted16(widen(g + i + 16), widen(yh + i + 16), widen(mean + i + 16), vs, vo);
            store32(dst + r * ds + x, narrow(lo, hi));
        }
    if (whole < w)
        ref.detailWeight(g + whole, yh + whole, mean + whole, s, dst + whole, ds, w - whole, h, slope, offset);
}

// The model's integer bounds, as the plain form takes them.
struct skin_bounds {
    // m3 is rounded down and m4 up; the other four are truncated towards zero. All of them are
    // later cast to 16-bit lanes, which the range test in kernel 9 makes lossless.
    int32_t m3, m4, m5, m6, m7, m8;
};

// Must run only after the range test, because converting a NaN or an out-of-range float to int32_t
// is undefined.
skin_bounds bounds_of(const float* m) {
    skin_bounds b;
    const float lo = m[3], hi = m[4];
    // The cast truncates towards zero, so a negative fraction needs one more step down: -2.5
    // becomes -2, which is greater than -2.5, and so -3. The next line mirrors this, taking 2.5 to
    // 2 and then to 3. Because the values they are combined with are integers, floor(rr + m3)
    // equals rr + floor(m3), and floor(-m4 - rr) equals -ceil(m4) - rr.
    b.m3 = static_cast<int32_t>(lo) - (static_cast<float>(static_cast<int32_t>(lo)) > lo ? 1 : 0);  // floor
    b.m4 = static_cast<int32_t>(hi) + (static_cast<float>(static_cast<int32_t>(hi)) < hi ? 1 : 0);  // ceil
    b.m5 = static_cast<int32_t>(m[5]);
    b.m6 = static_cast<int32_t>(m[6]);
    b.m7 = static_cast<int32_t>(m[7]);
    b.m8 = static_cast<int32_t>(m[8]);
    return b;
}

// A NaN fails both comparisons, so it counts as not fitting and the call goes to the plain form.
bool fits(float v, float limit) { return v >= -limit && v <= limit; }

// Sixteen samples of Y, U, V as 16-bit lanes: the probability, 16-bit lanes.
__m256i probability16(__m256i y, __m256i u, __m256i v, const skin_bounds& b) {
    const __m256i zero = _mm256_setzero_si256();
    // 101 * 255 = 25755 and 72 * 255 = 18360, so each product alone fits a signed word. Both are
    // kept unshifted because their sum is needed below before it is divided by 128.
    const __m256i v101 = _mm256_mullo_epi16(v, _mm256_set1_epi16(101));
    const __m256i y72 = _mm256_mullo_epi16(y, _mm256_set1_epi16(72));
    const __m256i rr =
        _mm256_sub_epi16(_mm256_add_epi16(_mm256_set1_epi16(static_cast<int16_t>(b.m5)), _mm256_srli_epi16(v101, 7)), u);
    const __m256i positive = _mm256_cmpgt_epi16(rr, zero);
    // The blend takes its second operand where rr is positive: rr + m3 there, and -m4 - rr
    // elsewhere. The two sides of zero thus have separate bounds, and t is positive only when rr
    // has passed the bound on its own side.
    const __m256i t = _mm256_blendv_epi8(_mm256_sub_epi16(_mm256_set1_epi16(static_cast<int16_t>(-b.m4)), rr),
                                         _mm256_add_epi16(rr, _mm256_set1_epi16(static_cast<int16_t>(b.m3))), positive);
    // 101 V + 72 Y reaches 44115: an unsigned sum, shifted logically.
    const __m256i uu = _mm256_sub_epi16(_mm256_set1_epi16(static_cast<int16_t>(b.m7)),
                                        _mm256_srli_epi16(_mm256_add_epi16(v101, y72), 7));
    const __m256i vv =
        _mm256_add_epi16(_mm256_add_epi16(_mm256_srli_epi16(y72, 7), u), _mm256_set1_epi16(static_cast<int16_t>(b.m6)));
    // Each excess counts only when positive, so a sample within all the bounds sums to 0. With the
    // bounds limited to 4096 in size the sum stays below 17100, well inside a signed word.
    const __m256i sum = _mm256_add_epi16(_mm256_add_epi16(_mm256_max_epi16(t, zero), _mm256_max_epi16(uu, zero)),
                                         _mm256_max_epi16(vv, zero));
    const __m256i gain = _mm256_set1_epi16(static_cast<int16_t>(b.m8));
    const __m256i lo = _mm256_mullo_epi16(sum, gain), hi = _mm256_mulhi_epi16(sum, gain);
    // The products need 32 bits. Packing with signed saturation keeps oversized ones at the ends
    // of the 16-bit range, where the clamp below still sends them to the correct side.
    const __m256i p = _mm256_packs_epi32(_mm256_unpacklo_epi16(lo, hi), _mm256_unpackhi_epi16(lo, hi));
    // A sum of 0 gives 128, the full probability. With m8 = -4 a sum of 20 gives -80 + 128 = 48.
    // The addition has to saturate, since 32767 + 128 would wrap to a negative value and end as 0
    // instead of 128.
    return _mm256_min_epi16(_mm256_max_epi16(_mm256_adds_epi16(p, _mm256_set1_epi16(128)), zero),
                            _mm256_set1_epi16(128));
}

void rvcCFaceBeautification_kernel9_avx2(const uint8_t* y, const uint8_t* u, const uint8_t* v, int64_t s, uint8_t* prob,
                                         int64_t ps, int32_t w, int32_t h, const float* m) {
    // The bound of 4096 leaves room for the 16-bit additions in probability16, and 32767 lets the
    // gain be held in a signed word.
    if (!fits(m[3], 4096) || !fits(m[4], 4096) || !fits(m[5], 4096) || !fits(m[6], 4096) || !fits(m[7], 4096) ||
        !fits(m[8], 32767))
        return ref.skinProbability(y, u, v, s, prob, ps, w, h, m);
    const skin_bounds b = bounds_of(m);
    const int32_t whole = w - w % 32;
    for (int32_t r = 0; r < h; ++r)
        for (int32_t x = 0; x < whole; x += 32) {
            const int64_t i = r * s + x;
            const __m256i lo = probability16(widen(y + i), widen(u + i), widen(v + i), b);
            const __m256i hi = probability16(widen(y + i + 16), widen(u + i + 16), widen(v + i + 16), b);
            // The lanes are already 0..128, so here narrow only reorders and shortens them.
            store32(prob + r * ps + x, narrow(lo, hi));
        }
    if (whole < w) ref.skinProbability(y + whole, u + whole, v + whole, s, prob + whole, ps, w - whole, h, m);
}

// Sixteen fall-off weights clamp((base - column) >> 1, 0, 128) as 16-bit lanes.
__m256i falloff16(__m256i base, const int32_t* cols) {
    const __m256i zero = _mm256_setzero_si256(), k128 = _mm256_set1_epi32(128);
    // The column distances are 32-bit, so the subtraction and clamp are done at that width, eight
    // at a time. A row value of 100 and a column value of 156 give (384 - 256) >> 1 = 64. Totals
    // up to 128 give the full 128, and totals from 383 upwards give 0.
    const __m256i f0 = _mm256_min_epi32(
        _mm256_max_epi32(_mm256_srai_epi32(_mm256_sub_epi32(base, load32(cols)), 1), zero), k128);
    const __m256i f1 = _mm256_min_epi32(
        _mm256_max_epi32(_mm256_srai_epi32(_mm256_sub_epi32(base, load32(cols + 8)), 1), zero), k128);
    // The pack interleaves the 128-bit halves of f0 and f1; the permutation puts the sixteen
    // weights back in column order to match the widened probabilities.
    return _mm256_permute4x64_epi64(_mm256_packs_epi32(f0, f1), 0xD8);
}

void rvcCFaceBeautification_kernel10_avx2(const uint8_t* prob, int64_t ps, const int32_t* cols, const int32_t* rows,
                                          uint8_t* mask, int64_t ms, int32_t w, int32_t h) {
    const int32_t whole = w - w % 32;
    for (int32_t r = 0; r < h; ++r) {
        // The row's share of the distance is constant along the row, so it is folded into base
        // once and only the column's share is subtracted per sample.
        const __m256i base = _mm256_set1_epi32(384 - rows[r]);
        for (int32_t x = 0; x < whole; x += 32) {
            const uint8_t* p = prob + r * ps + x;
            // The product is at most 128 * 255 = 32640, so the low word is complete. A weight of
            // 64 with a probability of 128 gives 64.
            const __m256i lo = _mm256_srli_epi16(_mm256_mullo_epi16(falloff16(base, cols + x), widen(p)), 7);
            const __m256i hi = _mm256_srli_epi16(_mm256_mullo_epi16(falloff16(base, cols + x + 16), widen(p + 16)), 7);
            uint8_t* m = mask + r * ms + x;
            // The mask is merged by maximum, so a stored 80 survives a new 64. Calls for several
            // regions can therefore run in any order, but the mask must hold defined values before
            // the first one.
            store32(m, _mm256_max_epu8(load32(m), narrow(lo, hi)));
        }
    }
    if (whole < w) ref.maskFalloff(prob + whole, ps, cols + whole, rows, mask + whole, ms, w - whole, h);
}

// Eight samples of the coefficients as 32-bit lanes: a's and b's low bytes.
void coefficients8(__m256i var, __m256i skin, __m256i smooth, __m256 scale, __m256 eps, __m256i* a, __m256i* b) {
    // With V = 100, scale = 255 and eps = 100 the quotient is 127.5, so q = 127 - 255 = -128. A
    // skin of 128 keeps t at -128, giving a = 127, and a smooth of 128 gives b = 128 * 128 >> 8 =
    // 64.
    const __m256 V = _mm256_cvtepi32_ps(var);
    const __m256 quot = _mm256_div_ps(_mm256_mul_ps(V, scale), _mm256_add_ps(V, eps));
    // Quotients of 256 or more, infinity and NaN all fail this ordered comparison. Their t is then
    // masked to 0, which gives a = 255 and b = 0 and discards whatever the integer conversion
    // produced for them.
    const __m256i small = _mm256_castps_si256(_mm256_cmp_ps(quot, _mm256_set1_ps(256.0f), _CMP_LT_OQ));
    const __m256i q = _mm256_sub_epi32(_mm256_cvttps_epi32(quot), _mm256_set1_epi32(255));  // -255..0 where small
    const __m256i t = _mm256_and_si256(small, _mm256_srai_epi32(_mm256_mullo_epi32(q, skin), 7));
    const __m256i low = _mm256_set1_epi32(0xff);
    *a = _mm256_and_si256(_mm256_add_epi32(t, _mm256_set1_epi32(255)), low);
    *b = _mm256_and_si256(_mm256_srli_epi32(_mm256_mullo_epi32(_mm256_sub_epi32(_mm256_setzero_si256(), t), smooth), 8),
                          low);
}

// Eight 32-bit lanes of 0..255 as eight words.
__m128i words(__m256i v) { return _mm_packus_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1)); }

void rvcCFaceBeautification_kernel11_avx2(const uint16_t* var, const uint8_t* skin, const uint8_t* smooth, int64_t s,
                                          uint8_t* a, uint8_t* b, int64_t abs_, int32_t w, int32_t h, float scale,
                                          float eps) {
    // The conversion to the gain's integer is defined only for quotients in
    // range, which a non-negative finite scale gives.
    if (!(scale >= 0.0f && scale <= 3.0e38f))
        return ref.guidedCoefficients(var, skin, smooth, s, a, b, abs_, w, h, scale, eps);
    // The lower limit on eps keeps the divisor above zero, so a variance of 0 gives a quotient of
    // 0 and not 0 / 0.
    const __m256 vs = _mm256_set1_ps(scale), ve = _mm256_set1_ps(eps < 0.000001f ? 0.000001f : eps);  // as std::max
    const int32_t whole = w - w % 16;
    for (int32_t r = 0; r < h; ++r)
        for (int32_t x = 0; x < whole; x += 16) {
            const int64_t i = r * s + x;
            __m256i a0, b0, a1, b1;
            coefficients8(_mm256_cvtepu16_epi32(load16(var + i)), _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(skin + i))),
                          _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(smooth + i))), vs, ve, &a0, &b0);
            coefficients8(_mm256_cvtepu16_epi32(load16(var + i + 8)),
                          _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(skin + i + 8))),
                          _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(smooth + i + 8))), vs, ve,
                          &a1, &b1);
            // coefficients8 masks its lanes to 0..255, so neither pack saturates. Both packs work
            // on 128-bit registers, which keeps the samples in order without a permutation.
            store16(a + r * abs_ + x, _mm_packus_epi16(words(a0), words(a1)));
            store16(b + r * abs_ + x, _mm_packus_epi16(words(b0), words(b1)));
        }
    if (whole < w)
        ref.guidedCoefficients(var + whole, skin + whole, smooth + whole, s, a + whole, b + whole, abs_, w - whole, h,
                               scale, eps);
}

// Transposes, within each 128-bit half, eight rows of eight 16-bit values:
// afterwards r[i] holds column i of the low half and column 8 + i of the
// high half.
void transpose8x8x2(__m256i r[8]) {
    // Three rounds of interleaving, by 16, 32 and 64 bits. In the low half a0 pairs rows 0 and 1,
    // b0 holds rows 0 to 3 of columns 0 and 1, and b4 holds rows 4 to 7 of the same columns.
    // Joining the low quarters of b0 and b4 gives all eight rows of column 0.
    const __m256i a0 = _mm256_unpacklo_epi16(r[0], r[1]), a1 = _mm256_unpackhi_epi16(r[0], r[1]);
    const __m256i a2 = _mm256_unpacklo_epi16(r[2], r[3]), a3 = _mm256_unpackhi_epi16(r[2], r[3]);
    const __m256i a4 = _mm256_unpacklo_epi16(r[4], r[5]), a5 = _mm256_unpackhi_epi16(r[4], r[5]);
    const __m256i a6 = _mm256_unpacklo_epi16(r[6], r[7]), a7 = _mm256_unpackhi_epi16(r[6], r[7]);
    const __m256i b0 = _mm256_unpacklo_epi32(a0, a2), b1 = _mm256_unpackhi_epi32(a0, a2);
    const __m256i b2 = _mm256_unpacklo_epi32(a1, a3), b3 = _mm256_unpackhi_epi32(a1, a3);
    const __m256i b4 = _mm256_unpacklo_epi32(a4, a6), b5 = _mm256_unpackhi_epi32(a4, a6);
    const __m256i b6 = _mm256_unpacklo_epi32(a5, a7), b7 = _mm256_unpackhi_epi32(a5, a7);
    r[0] = _mm256_unpacklo_epi64(b0, b4);
    r[1] = _mm256_unpackhi_epi64(b0, b4);
    r[2] = _mm256_unpacklo_epi64(b1, b5);
    r[3] = _mm256_unpackhi_epi64(b1, b5);
    r[4] = _mm256_unpacklo_epi64(b2, b6);
    r[5] = _mm256_unpackhi_epi64(b2, b6);
    r[6] = _mm256_unpacklo_epi64(b3, b7);
    r[7] = _mm256_unpackhi_epi64(b3, b7);
}

// Sample (r, c) lands at row c, column r of gt and, multiplied by 128, of both c0 and c1. The
// outputs therefore need w rows of h samples.
void rvcCFaceBeautification_kernel12_avx2(const uint8_t* src, int64_t ss, int32_t w, int32_t h, uint8_t* gt, int64_t gs,
                                          int16_t* c0, int16_t* c1, int64_t cs) {
    const int32_t wt = w - w % 16, ht = h - h % 8;
    for (int32_t r = 0; r < ht; r += 8)
        for (int32_t c = 0; c < wt; c += 16) {
            __m256i t[8];
            for (int i = 0; i < 8; ++i) t[i] = widen(src + (r + i) * ss + c);
            transpose8x8x2(t);
            for (int i = 0; i < 8; ++i) {
                const __m128i low = _mm256_castsi256_si128(t[i]), high = _mm256_extracti128_si256(t[i], 1);
                const __m256i bytes = _mm256_packus_epi16(t[i], t[i]);  // column i, then column 8 + i
                _mm_storel_epi64(reinterpret_cast<__m128i*>(gt + (c + i) * gs + r), _mm256_castsi256_si128(bytes));
                _mm_storel_epi64(reinterpret_cast<__m128i*>(gt + (c + 8 + i) * gs + r), _mm256_extracti128_si256(bytes, 1));
                // The scale of 128 gives seven fraction bits, and 255 * 128 = 32640 still fits a
                // signed word.
                const __m128i vl = _mm_slli_epi16(low, 7), vh = _mm_slli_epi16(high, 7);
                store16(c0 + (c + i) * cs + r, vl);
                store16(c1 + (c + i) * cs + r, vl);
                store16(c0 + (c + 8 + i) * cs + r, vh);
                store16(c1 + (c + 8 + i) * cs + r, vh);
            }
        }
    // Columns right of the tiles (all rows), then rows below them (tile columns).
    if (wt < w) ref.transposeTo16(src + wt, ss, w - wt, h, gt + wt * gs, gs, c0 + wt * cs, c1 + wt * cs, cs);
    // The strip on the right has already covered the full height, corner included, so this one
    // stops at wt and no sample is done twice.
    if (ht < h && wt > 0) ref.transposeTo16(src + ht * ss, ss, wt, h - ht, gt + ht, gs, c0 + ht, c1 + ht, cs);
}

// Sixteen columns of one row of the recursive pass (see the SSE4.1 form).
__m256i recursive16(__m256i x, __m256i prev, __m256i gc, __m256i gp, __m256i base, __m256i slope) {
    const __m256i zero = _mm256_setzero_si256(), k16 = _mm256_set1_epi16(16);
    // Moves x towards prev by a share set by the guide. With base = 1024, slope = 64 and the guide
    // going from 98 to 100, k = 1024 - 128 = 896, e = 12 and ke = 10752. For x = 12800 and prev =
    // 12544 the step is 10752 * 256 / 32768 = 84, giving 12716.
    const __m256i D = _mm256_sub_epi16(gc, gp);
    const __m256i absd = _mm256_abs_epi16(D);
    // Guards against a wrapped product: slope 660 and a difference of 100 give 66000, whose low
    // word is 464. Without the mask a base of 2048 would yield 1584 where 0 is due.
    const __m256i small = _mm256_cmpeq_epi16(_mm256_mulhi_epu16(slope, absd), zero);
    const __m256i k = _mm256_and_si256(small, _mm256_subs_epu16(base, _mm256_mullo_epi16(slope, absd)));
    const __m256i e = _mm256_min_epi16(_mm256_max_epi16(_mm256_sub_epi16(k16, _mm256_add_epi16(D, D)), zero), k16);
    const __m256i ke = _mm256_mullo_epi16(k, e);  // 0..32768, 32768 held as -32768
    const __m256i d = _mm256_sub_epi16(x, prev);
    const __m256i full = _mm256_cmpeq_epi16(ke, _mm256_set1_epi16(-32768));
    // XOR with all ones and subtracting all ones negates just the lanes marked full. There the
    // step becomes d itself, so x turns into prev exactly.
    const __m256i step = _mm256_sub_epi16(_mm256_xor_si256(_mm256_mulhrs_epi16(ke, d), full), full);
    return _mm256_sub_epi16(x, step);
}

void rvcCFaceBeautification_kernel13_avx2(int16_t* v, int64_t vs, const uint8_t* g, int64_t gs, int32_t w, int32_t h,
                                          int32_t c1, int32_t c2, int32_t dir) {
    if (c1 < 0 || c1 > 2048 || c2 < 0 || c2 > 65535) return ref.edgeRecursive(v, vs, g, gs, w, h, c1, c2, dir);
    const int32_t whole = w - w % 16;
    const __m256i base = _mm256_set1_epi16(static_cast<int16_t>(c1));
    // Slopes above 32767 become negative as signed words but keep their bits, which the unsigned
    // high multiply in recursive16 reads correctly.
    const __m256i slope = _mm256_set1_epi16(static_cast<int16_t>(static_cast<uint16_t>(c2)));
    // The row the pass starts from is left unchanged and seeds the rest: row 0 going down, row h -
    // 1 going up. The loop ends on equality, so dir has to be 1 or -1 and h at least 1; with h = 1
    // no row is processed.
    const int32_t first = dir > 0 ? 1 : h - 2, end = dir > 0 ? h : -1;
    for (int32_t r = first; r != end; r += dir) {
        int16_t* cur = v + r * vs;
        // prev is the row the last iteration has just written, not the original input. This
        // carries smoothing along the whole column, so rows cannot be reordered or run in
        // parallel.
        const int16_t* prev = v + (r - dir) * vs;
        const uint8_t* gc = g + r * gs;
        const uint8_t* gp = g + (r - dir) * gs;
        for (int32_t c = 0; c < whole; c += 16)
            store32(cur + c, recursive16(load32(cur + c), load32(prev + c), widen(gc + c), widen(gp + c), base, slope));
    }
    if (whole < w) ref.edgeRecursive(v + whole, vs, g + whole, gs, w - whole, h, c1, c2, dir);
}

// Rounds halves up, so 5 and 6 give 6, and writes the averages transposed. The scale of 128 is
// kept, so the result can serve as input to another recursive pass.
void rvcCFaceBeautification_kernel14_avx2(const int16_t* x, const int16_t* y, int64_t s, int32_t w, int32_t h,
                                          int16_t* dst, int64_t ds) {
    const int32_t wt = w - w % 16, ht = h - h % 8;
    for (int32_t r = 0; r < ht; r += 8)
        for (int32_t c = 0; c < wt; c += 16) {
            __m256i t[8];
            // Averaging before the transpose means one set of eight registers is turned instead of
            // two.
            for (int i = 0; i < 8; ++i)
                t[i] = _mm256_avg_epu16(load32(x + (r + i) * s + c), load32(y + (r + i) * s + c));
            transpose8x8x2(t);
            for (int i = 0; i < 8; ++i) {
                store16(dst + (c + i) * ds + r, _mm256_castsi256_si128(t[i]));
                store16(dst + (c + 8 + i) * ds + r, _mm256_extracti128_si256(t[i], 1));
            }
        }
    if (wt < w) ref.averageTranspose(x + wt, y + wt, s, w - wt, h, dst + wt * ds, ds);
    if (ht < h && wt > 0) ref.averageTranspose(x + ht * s, y + ht * s, s, wt, h - ht, dst + ht, ds);
}

// (x + y + 128) >> 8 for unsigned 16-bit x, y, as the SSE4.1 form: the
// floor of the average, then (that + 64) >> 7 with a saturating addition.
__m256i average_to8_lanes(__m256i x, __m256i y) {
    // The odd bit must come off because rounding twice would be wrong. For 63 and 64, (127 + 128)
    // >> 8 is 0, but the rounded-up average 64 plus 64 would give 128 >> 7 = 1.
    const __m256i half =
        _mm256_sub_epi16(_mm256_avg_epu16(x, y), _mm256_and_si256(_mm256_xor_si256(x, y), _mm256_set1_epi16(1)));
    return _mm256_srli_epi16(_mm256_adds_epu16(half, _mm256_set1_epi16(64)), 7);
}

// Takes out the scale of 128 while averaging and keeps the orientation of its input. For 12716 and
// 12800 the half is 12758, and (12758 + 64) >> 7 = 100.
void rvcCFaceBeautification_kernel15_avx2(const int16_t* x, const int16_t* y, int64_t s, int32_t w, int32_t h,
                                          uint8_t* dst, int64_t ds) {
    const int32_t whole = w - w % 32;
    for (int32_t r = 0; r < h; ++r)
        for (int32_t c = 0; c < whole; c += 32) {
            const int64_t i = r * s + c;
            const __m256i lo = average_to8_lanes(load32(x + i), load32(y + i));
            const __m256i hi = average_to8_lanes(load32(x + i + 16), load32(y + i + 16));
            store32(dst + r * ds + c, narrow(lo, hi));
        }
    if (whole < w) ref.averageTo8(x + whole, y + whole, s, w - whole, h, dst + whole, ds);
}

}  // namespace

// Replaces these entries and leaves the rest of the table as it was. Nothing here tests the
// processor, so the caller must have established AVX2 support before the entries are used.
void fill_avx2(beauty::table& t) {
    t.addDetail = rvcCFaceBeautification_kernel7_avx2;
    t.detailWeight = rvcCFaceBeautification_kernel8_avx2;
    t.skinProbability = rvcCFaceBeautification_kernel9_avx2;
    t.maskFalloff = rvcCFaceBeautification_kernel10_avx2;
    t.guidedCoefficients = rvcCFaceBeautification_kernel11_avx2;
    t.transposeTo16 = rvcCFaceBeautification_kernel12_avx2;
    t.edgeRecursive = rvcCFaceBeautification_kernel13_avx2;
    t.averageTranspose = rvcCFaceBeautification_kernel14_avx2;
    t.averageTo8 = rvcCFaceBeautification_kernel15_avx2;
}

}  // namespace ns_vpp::kernels::beauty_forms

#endif
