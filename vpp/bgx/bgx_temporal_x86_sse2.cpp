// SSE2 forms of background extraction's temporal, keying and copy kernels
// (bgx_forms.h): slots 21 to 26, 29 and 30. Every form gives the plain
// form's bytes: the temporal blend divides in double precision as the plain
// form does, the key weight forms its products exactly in 32-bit lanes and
// its root in double precision, and the spill removal hands parameters
// outside -128..128 (where its 16-bit products could leave 16 bits) to the
// plain form.
#if defined(__x86_64__)
#include "vpp/bgx/bgx_forms.h"

#include <emmintrin.h>

namespace ns_vpp::kernels::bgx_forms {

namespace {

// The copy through memcpy lets p have any alignment and touches exactly four bytes; the other
// twelve bytes of the register come back as zero.
__m128i load4(const uint8_t* p) {
    int32_t w;
    __builtin_memcpy(&w, p, 4);
    return _mm_cvtsi32_si128(w);
}

// Writes the low four bytes only, so whatever the upper lanes hold (often a second copy left by a
// pack) never reaches memory.
void store4(uint8_t* p, __m128i v) {
    const int32_t w = _mm_cvtsi128_si32(v);
    __builtin_memcpy(p, &w, 4);
}

// Reads eight bytes and zeroes the upper half. Neither this nor the three helpers below need an
// aligned pointer, so blocks may start at any column.
__m128i load8(const void* p) { return _mm_loadl_epi64(static_cast<const __m128i*>(p)); }
__m128i load16(const void* p) { return _mm_loadu_si128(static_cast<const __m128i*>(p)); }
void store8(void* p, __m128i v) { _mm_storel_epi64(static_cast<__m128i*>(p), v); }
void store16(void* p, __m128i v) { _mm_storeu_si128(static_cast<__m128i*>(p), v); }

// Four bytes as four 32-bit lanes.
__m128i bytes32(const uint8_t* p) {
    const __m128i zero = _mm_setzero_si128();
    return _mm_unpacklo_epi16(_mm_unpacklo_epi8(load4(p), zero), zero);
}

// The low 32 bits of four products (the sign does not change them).
__m128i mullo32(__m128i a, __m128i b) {
    // SSE2 has no instruction for a 32-bit low product, only one that multiplies lanes 0 and 2
    // into 64 bits. The odd lanes are shifted down for a second multiply, then the low halves are
    // interleaved back into the order 0, 1, 2, 3.
    const __m128i even = _mm_mul_epu32(a, b);
    const __m128i odd = _mm_mul_epu32(_mm_srli_epi64(a, 32), _mm_srli_epi64(b, 32));
    return _mm_unpacklo_epi32(_mm_shuffle_epi32(even, _MM_SHUFFLE(0, 0, 2, 0)), _mm_shuffle_epi32(odd, _MM_SHUFFLE(0, 0, 2, 0)));
}

// Takes a where m is set and b elsewhere, bit by bit, so each lane of m must be all ones or all
// zeros, as the compare instructions leave it.
__m128i select(__m128i m, __m128i a, __m128i b) { return _mm_or_si128(_mm_and_si128(m, a), _mm_andnot_si128(m, b)); }

// Four 32-bit lanes to four bytes (values 0..255).
__m128i narrow_bytes(__m128i v) {
    // Both packs saturate, and both repeat the four values in the upper lanes; callers store only
    // the low four bytes.
    const __m128i w = _mm_packs_epi32(v, v);
    return _mm_packus_epi16(w, w);
}

// Copies a block 16 samples wide in luma and 8 in each chroma plane. Chroma strides are half the
// luma strides, and rows / 2 rounds down, so 5 rows copy five luma rows but only two chroma rows.
void rvcCBackgroundExtraction_kernel21_sse2(uint8_t* dy, const uint8_t* sy, int64_t ds, int64_t ss, uint8_t* du,
                                            const uint8_t* su, uint8_t* dv, const uint8_t* sv, int32_t rows) {
    for (int32_t y = 0; y < rows; ++y) store16(dy + y * ds, load16(sy + y * ss));
    const int64_t dc = ds / 2, sc = ss / 2;
    for (int32_t y = 0; y < rows / 2; ++y) {
        store8(du + y * dc, load8(su + y * sc));
        store8(dv + y * dc, load8(sv + y * sc));
    }
}

// Sums the absolute differences of three 16 x 16 planes that share one stride and returns the
// total over 256, rounded. The largest total is 3 x 256 x 255 = 195840, which gives 765.
uint32_t rvcCBackgroundExtraction_kernel22_sse2(const uint8_t* a0, const uint8_t* a1, const uint8_t* a2,
                                                const uint8_t* b0, const uint8_t* b1, const uint8_t* b2,
                                                int64_t stride) {
    __m128i acc = _mm_setzero_si128();
    for (int y = 0; y < 16; ++y) {
        const int64_t at = y * stride;
        acc = _mm_add_epi64(acc, _mm_sad_epu8(load16(a0 + at), load16(b0 + at)));
        acc = _mm_add_epi64(acc, _mm_sad_epu8(load16(a1 + at), load16(b1 + at)));
        acc = _mm_add_epi64(acc, _mm_sad_epu8(load16(a2 + at), load16(b2 + at)));
    }
    // Each _mm_sad_epu8 leaves one partial sum in either 64-bit half, so both halves must be
    // added. The total is far below 32 bits, so reading only the low word of each half loses
    // nothing.
    const uint32_t sum = static_cast<uint32_t>(_mm_cvtsi128_si32(acc) + _mm_cvtsi128_si32(_mm_srli_si128(acc, 8)));
    return (sum + 128) >> 8;
}

// Slot 23: (sums + x alpha) / (weights + x) in double precision, two
// samples an instruction, truncated and capped at 255 as the plain form.
uint32_t rvcCBackgroundExtraction_kernel23_sse2(const int16_t* sums, const int16_t* weights, uint8_t* mask, int64_t ms,
                                                int32_t x) {
    const __m128d dx = _mm_set1_pd(static_cast<double>(x)), cap = _mm_set1_pd(255.0);
    for (int y = 0; y < 4; ++y) {
        uint8_t* m = mask + y * ms;
        // Pairing each 16-bit value with itself puts it in the top half of a 32-bit lane; the
        // arithmetic shift then brings it down with its sign. Unpacking with zero would turn
        // negative sums into large positive ones.
        const __m128i s = _mm_srai_epi32(_mm_unpacklo_epi16(load8(sums + 4 * y), load8(sums + 4 * y)), 16);
        const __m128i w = _mm_srai_epi32(_mm_unpacklo_epi16(load8(weights + 4 * y), load8(weights + 4 * y)), 16);
        const __m128i a = bytes32(m);
        __m128i q[2];
        for (int h = 0; h < 2; ++h) {
            const __m128i sh = h ? _mm_srli_si128(s, 8) : s, wh = h ? _mm_srli_si128(w, 8) : w, ah = h ? _mm_srli_si128(a, 8) : a;
            const __m128d num = _mm_add_pd(_mm_cvtepi32_pd(sh), _mm_mul_pd(dx, _mm_cvtepi32_pd(ah)));
            const __m128d den = _mm_add_pd(_mm_cvtepi32_pd(wh), dx);
            // For sums 600, weights 4, alpha 100 and x 2 this is (600 + 200) / 6 = 133.3, stored
            // as 133. The cap has to stay the second operand: _mm_min_pd returns that one when the
            // quotient is NaN, so 0 / 0 yields 255.
            q[h] = _mm_cvttpd_epi32(_mm_min_pd(_mm_div_pd(num, den), cap));
        }
        // The plain form keeps the low byte of the truncated quotient.
        const __m128i v = _mm_and_si128(_mm_unpacklo_epi64(q[0], q[1]), _mm_set1_epi32(0xff));
        store4(m, narrow_bytes(v));
    }
    // The mask has been overwritten in place by now, so block_word is handed the blended block and
    // not the one that came in.
    return bgx::block_word(mask, ms);
}

// Slot 24: two rows of eight differences a step in 16-bit lanes.
void rvcCBackgroundExtraction_kernel24_sse2(uint8_t* abs_diff, uint8_t* darker, uint8_t* brighter, uint8_t* flat,
                                            const uint8_t* stored, const uint8_t* current, int64_t stride,
                                            int32_t threshold) {
    const __m128i zero = _mm_setzero_si128(), one = _mm_set1_epi16(1);
    __m128i d[8];
    for (int y = 0; y < 8; y += 2) {
        for (int k = 0; k < 2; ++k) {
            const int64_t at = (y + k) * stride;
            d[y + k] = _mm_sub_epi16(_mm_unpacklo_epi8(load8(current + at), zero), _mm_unpacklo_epi8(load8(stored + at), zero));
        }
        // SSE2 lacks a 16-bit absolute value, so the larger of d and -d stands for it; d lies in
        // -255..255, where the negation cannot overflow.
        const __m128i a0 = _mm_max_epi16(d[y], _mm_sub_epi16(zero, d[y]));
        const __m128i a1 = _mm_max_epi16(d[y + 1], _mm_sub_epi16(zero, d[y + 1]));
        store16(abs_diff + 8 * y, _mm_packus_epi16(a0, a1));
        store16(darker + 8 * y, _mm_packus_epi16(_mm_and_si128(_mm_cmplt_epi16(d[y], zero), one),
                                                 _mm_and_si128(_mm_cmplt_epi16(d[y + 1], zero), one)));
        store16(brighter + 8 * y, _mm_packus_epi16(_mm_and_si128(_mm_cmpgt_epi16(d[y], zero), one),
                                                   _mm_and_si128(_mm_cmpgt_epi16(d[y + 1], zero), one)));
    }
    // A span is 0..510: a threshold held to 16 bits compares the same.
    const int32_t t = threshold < -32768 ? -32768 : (threshold > 32767 ? 32767 : threshold);
    const __m128i thr = _mm_set1_epi16(static_cast<int16_t>(t));
    // Each flat entry compares four differences that lie 4 columns and 4 rows apart, which is why
    // all eight rows of d must be ready first. Differences 3, 5, -2 and 4 span 7: flat under a
    // threshold of 8, not under 7, since the compare is strict.
    for (int y = 0; y < 4; ++y) {
        const __m128i hi = _mm_max_epi16(d[y], d[y + 4]), lo = _mm_min_epi16(d[y], d[y + 4]);
        // The shift by 8 bytes lines column x + 4 up with column x. Only the low four lanes are
        // meaningful afterwards, and store4 keeps just those.
        const __m128i span = _mm_sub_epi16(_mm_max_epi16(hi, _mm_srli_si128(hi, 8)), _mm_min_epi16(lo, _mm_srli_si128(lo, 8)));
        const __m128i f = _mm_and_si128(_mm_cmplt_epi16(span, thr), one);
        store4(flat + 4 * y, _mm_packus_epi16(f, f));
    }
}

// Slot 25: eight samples (two rows) a step; the 16-bit sums wrap as the
// plain form's stores do.
void rvcCBackgroundExtraction_kernel25_sse2(int16_t* weights, int16_t* sums, const uint8_t* mask, int64_t ms,
                                            const int16_t* match, const uint16_t* diff_sums, int32_t a, int32_t limit) {
    const __m128i zero = _mm_setzero_si128(), lim = _mm_set1_epi32(limit);
    // Only the low 16 bits of a matter, because every product and sum here is kept modulo 65536.
    const __m128i a16 = _mm_set1_epi16(static_cast<int16_t>(a));
    for (int h = 0; h < 2; ++h) {
        const int k = 8 * h;
        // match and diff_sums each hold three 4 x 4 sets one after another, 16 entries apart. A
        // sample is left out when any of its three match entries is zero.
        const __m128i none = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi16(load16(match + k), zero), _mm_cmpeq_epi16(load16(match + 16 + k), zero)),
                                          _mm_cmpeq_epi16(load16(match + 32 + k), zero));
        const __m128i d0 = load16(diff_sums + k), d1 = load16(diff_sums + 16 + k), d2 = load16(diff_sums + 32 + k);
        // Three unsigned 16-bit sums can reach 196605, so they are widened before adding; in 16
        // bits a large total could wrap and slip below the limit.
        const __m128i lo = _mm_add_epi32(_mm_add_epi32(_mm_unpacklo_epi16(d0, zero), _mm_unpacklo_epi16(d1, zero)),
                                         _mm_unpacklo_epi16(d2, zero));
        const __m128i hi = _mm_add_epi32(_mm_add_epi32(_mm_unpackhi_epi16(d0, zero), _mm_unpackhi_epi16(d1, zero)),
                                         _mm_unpackhi_epi16(d2, zero));
        const __m128i below = _mm_packs_epi32(_mm_cmplt_epi32(lo, lim), _mm_cmplt_epi32(hi, lim));
        // A taken sample adds a times its mask value to sums and a to weights: with a = 3 and mask
        // 200 that is 600 and 3. Sums over weights is thus a weighted mean of the mask, the same
        // quotient form that slot 23 evaluates. Samples not taken add zero to both.
        const __m128i take = _mm_andnot_si128(none, below);
        const __m128i m = _mm_unpacklo_epi8(_mm_unpacklo_epi32(load4(mask + 2 * h * ms), load4(mask + (2 * h + 1) * ms)), zero);
        store16(sums + k, _mm_add_epi16(load16(sums + k), _mm_and_si128(_mm_mullo_epi16(a16, m), take)));
        store16(weights + k, _mm_add_epi16(load16(weights + k), _mm_and_si128(a16, take)));
    }
}

// Slot 26: both counts below the limit (unsigned; a limit of 0 or below
// passes nothing, one above 65535 everything) and the flag non-zero.
void rvcCBackgroundExtraction_kernel26_sse2(int16_t* out, const uint16_t* first, const uint16_t* second,
                                            const uint8_t* flags, int32_t limit) {
    const __m128i zero = _mm_setzero_si128(), one = _mm_set1_epi16(1);
    if (limit <= 0) {
        store16(out, zero);
        store16(out + 8, zero);
        return;
    }
    // SSE2 compares 16-bit lanes as signed only. Flipping the top bit of both sides maps 0..65535
    // onto -32768..32767 in the same order: limit 40000 becomes 7232, and a count of 39999 becomes
    // 7231, still below.
    const __m128i bias = _mm_set1_epi16(static_cast<int16_t>(0x8000));
    // A limit of 65536 or more does not fit a lane and would wrap to a small number, so that case
    // skips the compare altogether. 65535 still goes through it and rejects a count of 65535.
    const bool all = limit > 65535;
    const __m128i lim = _mm_set1_epi16(static_cast<int16_t>((all ? 0 : limit) ^ 0x8000));
    const __m128i f = load16(flags);
    for (int h = 0; h < 2; ++h) {
        const __m128i a = _mm_xor_si128(load16(first + 8 * h), bias), b = _mm_xor_si128(load16(second + 8 * h), bias);
        const __m128i below = all ? _mm_set1_epi16(-1) : _mm_and_si128(_mm_cmplt_epi16(a, lim), _mm_cmplt_epi16(b, lim));
        const __m128i fl = h ? _mm_unpackhi_epi8(f, zero) : _mm_unpacklo_epi8(f, zero);
        store16(out + 8 * h, _mm_and_si128(_mm_andnot_si128(_mm_cmpeq_epi16(fl, zero), below), one));
    }
}

// Slot 29: one row of four samples a step in 32-bit lanes; the integer
// quotient p / norm and the root in double precision, exact as the plain
// form's.
void rvcCBackgroundExtraction_kernel29_sse2(uint8_t* dst, int64_t ds, const uint8_t* r, const uint8_t* g,
                                            const uint8_t* b, int64_t cs, const uint8_t* mask, int64_t ms,
                                            const int32_t* key) {
    // key holds a colour direction in its first three entries and in the fourth the norm that
    // divides the dot product below.
    const __m128i kR = _mm_set1_epi32(key[0]), kG = _mm_set1_epi32(key[1]), kB = _mm_set1_epi32(key[2]);
    const __m128i norm = _mm_set1_epi32(key[3]);
    const __m128d dnorm = _mm_set1_pd(static_cast<double>(key[3]));
    const __m128i c255 = _mm_set1_epi32(255), zero = _mm_setzero_si128();
    for (int y = 0; y < 4; ++y) {
        const __m128i R = bytes32(r + y * cs), G = bytes32(g + y * cs), B = bytes32(b + y * cs);
        const __m128i sum3 = _mm_add_epi32(_mm_add_epi32(R, G), B);
        // 341 / 1024 stands in for a third, with rounding. R, G, B = 200, 100, 60 sum to 360,
        // giving (122760 + 512) >> 10 = 120 and deviations 80, -20 and -60. Equal R, G and B
        // always give deviations of exactly zero.
        const __m128i m3 = _mm_srai_epi32(_mm_add_epi32(mullo32(sum3, _mm_set1_epi32(341)), _mm_set1_epi32(512)), 10);
        const __m128i dR = _mm_sub_epi32(R, m3), dG = _mm_sub_epi32(G, m3), dB = _mm_sub_epi32(B, m3);
        const __m128i i = _mm_sub_epi32(c255, bytes32(mask + y * ms));
        // Takes from the deviation the share of the key colour that the inverted mask i predicts.
        // The shift rounds down for negative products too, so -5000 >> 8 is -20, not -19.
        const __m128i eR = _mm_sub_epi32(dR, _mm_srai_epi32(mullo32(kR, i), 8));
        const __m128i eG = _mm_sub_epi32(dG, _mm_srai_epi32(mullo32(kG, i), 8));
        const __m128i eB = _mm_sub_epi32(dB, _mm_srai_epi32(mullo32(kB, i), 8));
        const __m128i dot = _mm_add_epi32(_mm_add_epi32(mullo32(kR, dR), mullo32(kG, dG)), mullo32(kB, dB));
        // A deviation pointing away from the key has a negative dot product; it is set to 0 so
        // that v, its extent along the key, cannot go negative.
        const __m128i p = _mm_and_si128(dot, _mm_cmpgt_epi32(dot, zero));
        const __m128i v = _mm_unpacklo_epi64(_mm_cvttpd_epi32(_mm_div_pd(_mm_cvtepi32_pd(p), dnorm)),
                                             _mm_cvttpd_epi32(_mm_div_pd(_mm_cvtepi32_pd(_mm_srli_si128(p, 8)), dnorm)));
        const __m128i rr = _mm_add_epi32(_mm_add_epi32(mullo32(dR, dR), mullo32(dG, dG)), mullo32(dB, dB));
        // The part of the squared deviation that the extent along the key does not account for. It
        // serves as numerator both in the flat test and in the ratio q.
        const __m128i w = _mm_sub_epi32(rr, mullo32(v, v));
        // near: (norm i) >> 8 >= v.
        const __m128i near = _mm_xor_si128(_mm_cmplt_epi32(_mm_srai_epi32(mullo32(norm, i), 8), v), _mm_set1_epi32(-1));
        const __m128 fw = _mm_cvtepi32_ps(w);
        // True when under a tenth of the squared deviation lies off the key direction. With zero
        // deviation and a non-zero norm the quotient is 0 / 0, the compare is false, and the
        // sample takes the other branch.
        const __m128i flat = _mm_castps_si128(_mm_cmplt_ps(_mm_div_ps(fw, _mm_cvtepi32_ps(rr)), _mm_set1_ps(0.1f)));
        // The added 1 keeps the divisor of q above zero when the mask predicts the deviation
        // exactly.
        const __m128i e2 =
            _mm_add_epi32(_mm_add_epi32(_mm_add_epi32(mullo32(eR, eR), mullo32(eG, eG)), mullo32(eB, eB)), _mm_set1_epi32(1));
        const __m128 q = _mm_div_ps(fw, _mm_cvtepi32_ps(e2));
        // D = trunc(sqrt(q) 255) in double; D <= 255 exactly when the
        // product is below 256 (a NaN root fails the comparison).
        __m128i D[2], ok[2];
        // A q of 0.25 gives 0.5 x 255 = 127.5, stored as 127. Lanes that fail the compare are
        // zeroed before conversion, and the shuffle shrinks each 64-bit compare result to a 32-bit
        // mask that lines up with D.
        for (int h = 0; h < 2; ++h) {
            const __m128d qd = _mm_cvtps_pd(h ? _mm_movehl_ps(q, q) : q);
            const __m128d x = _mm_mul_pd(_mm_sqrt_pd(qd), _mm_set1_pd(255.0));
            const __m128d in = _mm_cmplt_pd(x, _mm_set1_pd(256.0));
            D[h] = _mm_cvttpd_epi32(_mm_and_pd(x, in));
            ok[h] = _mm_shuffle_epi32(_mm_castpd_si128(in), _MM_SHUFFLE(3, 3, 2, 0));
        }
        const __m128i dv = _mm_unpacklo_epi64(D[0], D[1]);
        const __m128i dok = _mm_unpacklo_epi64(ok[0], ok[1]);
        // Result by case: not near gives 255 whether flat or not; near and flat gives 0; near and
        // not flat gives D, or 255 where D would pass 255.
        const __m128i other = select(_mm_and_si128(dok, near), dv, c255);
        const __m128i keyed = _mm_andnot_si128(near, c255);
        store4(dst + y * ds, narrow_bytes(select(flat, keyed, other)));
    }
}

// Slot 30: a pair of luma rows and their chroma row a step, in 16-bit lanes
// (exact while the spill parameters stay within -128..128).
void rvcCBackgroundExtraction_kernel30_sse2(uint8_t* oy, uint8_t* ou, uint8_t* ov, int64_t os, const uint8_t* iy,
                                            const uint8_t* iu, const uint8_t* iv, int64_t is, const uint8_t* mask,
                                            int64_t ms, const int32_t* spill, const uint8_t* weight) {
    // All three parameters are tested before anything is written, so the plain form does the whole
    // block or none of it. At the bound the largest product is 255 x 128 = 32640, just inside a
    // signed 16-bit lane.
    for (int k = 0; k < 3; ++k)
        if (spill[k] < -128 || spill[k] > 128) {
            bgx_plain::rvcCBackgroundExtraction_kernel30_c(oy, ou, ov, os, iy, iu, iv, is, mask, ms, spill, weight);
            return;
        }
    const __m128i zero = _mm_setzero_si128(), c255 = _mm_set1_epi16(255), ones = _mm_set1_epi16(1);
    const __m128i sx = _mm_set1_epi16(static_cast<int16_t>(spill[0])), sy = _mm_set1_epi16(static_cast<int16_t>(spill[1])),
                  sz = _mm_set1_epi16(static_cast<int16_t>(spill[2]));
    // The chroma planes and the weight plane have half the stride of their luma-sized partners;
    // weight holds one byte per chroma sample.
    const int64_t oc = os / 2, ic = is / 2, wc = ms / 2;
    for (int j = 0; j < 8; ++j) {
        __m128i rows_lo = zero, rows_hi = zero;
        for (int v = 0; v < 2; ++v) {
            const int64_t row = 2 * j + v;
            const __m128i a = load16(mask + row * ms), yv = load16(iy + row * is);
            const __m128i alo = _mm_unpacklo_epi8(a, zero), ahi = _mm_unpackhi_epi8(a, zero);
            rows_lo = _mm_add_epi16(rows_lo, alo);
            rows_hi = _mm_add_epi16(rows_hi, ahi);
            // Luma moves by (mask - 255) x spill[0] / 128, so a mask of 255 leaves it alone. With
            // mask 155 and spill 64 the step is -6400 >> 7 = -50, and 120 becomes 70; the pack
            // clamps the result to 0..255.
            const __m128i lo = _mm_add_epi16(_mm_unpacklo_epi8(yv, zero), _mm_srai_epi16(_mm_mullo_epi16(_mm_sub_epi16(alo, c255), sx), 7));
            const __m128i hi = _mm_add_epi16(_mm_unpackhi_epi8(yv, zero), _mm_srai_epi16(_mm_mullo_epi16(_mm_sub_epi16(ahi, c255), sx), 7));
            store16(oy + row * os, _mm_packus_epi16(lo, hi));
        }
        const __m128i sum = _mm_packs_epi32(_mm_madd_epi16(rows_lo, ones), _mm_madd_epi16(rows_hi, ones));
        // The rounded mean of 255 - mask over the 2 x 2 samples, taken from their sum: 1022 is 4 x
        // 255 plus 2 for rounding. Four samples of 255 give 2 >> 2 = 0, and four of 155 give 402
        // >> 2 = 100.
        const __m128i o = _mm_srai_epi16(_mm_sub_epi16(_mm_set1_epi16(1022), sum), 2);
        const __m128i c = _mm_unpacklo_epi8(load8(weight + j * wc), zero);
        // Pulls chroma towards the neutral 128 as the weight c falls: c = 0 gives 128 whatever the
        // input, while c = 255 turns 200 into (51000 >> 8) + 1 = 200.
        const __m128i half = _mm_sub_epi16(_mm_set1_epi16(128), _mm_srli_epi16(c, 1));
        auto chroma = [&](const uint8_t* in, uint8_t* out, __m128i factor) {
            const __m128i u = _mm_unpacklo_epi8(load8(in + j * ic), zero);
            const __m128i u1 = _mm_min_epi16(_mm_max_epi16(_mm_sub_epi16(u, _mm_srai_epi16(_mm_mullo_epi16(o, factor), 7)), zero), c255);
            // c x u1 can reach 65025, which is negative as a signed lane, so this shift must be
            // the logical one. The clamp of u1 to 0..255 just before keeps the product within 16
            // bits.
            const __m128i res = _mm_add_epi16(_mm_srli_epi16(_mm_mullo_epi16(c, u1), 8), half);
            store8(out + j * oc, _mm_packus_epi16(res, res));
        };
        chroma(iu, ou, sy);
        chroma(iv, ov, sz);
    }
}

}  // namespace

// Replaces eight entries of the table and leaves the others as they were. None of them is also set
// by fill_avx2, so the two fills may run in either order.
void fill_temporal_sse2(bgx::table& t) {
    t.copy_rows = rvcCBackgroundExtraction_kernel21_sse2;
    t.sad3 = rvcCBackgroundExtraction_kernel22_sse2;
    t.temporal_blend = rvcCBackgroundExtraction_kernel23_sse2;
    t.temporal_diff = rvcCBackgroundExtraction_kernel24_sse2;
    t.accumulate = rvcCBackgroundExtraction_kernel25_sse2;
    t.match_flags = rvcCBackgroundExtraction_kernel26_sse2;
    t.key_weight = rvcCBackgroundExtraction_kernel29_sse2;
    t.remove_spill = rvcCBackgroundExtraction_kernel30_sse2;
}

}  // namespace ns_vpp::kernels::bgx_forms
#endif
