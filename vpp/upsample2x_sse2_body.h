// The 2x bilinear up-sampler of an 8-bit plane in 128-bit lanes, written once
// for the files that carry an SSE2 form of it under their own names
// (dcc_x86_sse2.cpp, bilinear_x86_sse2.cpp). They include this inside their
// own anonymous namespace after <emmintrin.h>; each copy is compiled with
// that file's flags.
//
// For a w x h source the output is 2w x 2h: rows 0 and 2h - 1 repeat the
// first and last source rows sample by sample (16 source samples a step);
// source rows r and r + 1 give output rows 2r + 1 and 2r + 2, inner columns
// 2c + 1 and 2c + 2 by 9:3:3:1 weights (+ 8 >> 4) and the first and last
// columns by 3:1 (+ 2 >> 2). Row pairs go 7 source columns a step: 8 samples
// loaded from each row and 8 more one column on, 16 output bytes stored in
// each of the two output rows (the eighth column pair is right too and is
// written again by the next step), advancing by 14 outputs; the rest of a
// row pair one source column at a time, then its first and last columns.
// Reads only the source's w x h samples; writes only the output's samples.

__m128i up2x_loadu(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
void up2x_storeu(uint8_t* p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }
__m128i up2x_load8w(const uint8_t* p) {
    return _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)), _mm_setzero_si128());
}
uint8_t up2x_u8(int v) { return static_cast<uint8_t>(v); }

// (3a + b) in 16-bit lanes.
__m128i up2x_mix31(__m128i a, __m128i b) { return _mm_add_epi16(_mm_add_epi16(a, _mm_slli_epi16(a, 1)), b); }

// A source row with every sample doubled, 2w bytes.
void up2x_double_row(uint8_t* d, const uint8_t* s, int32_t w) {
    int32_t x = 0;
    for (; x + 16 <= w; x += 16) {
        const __m128i v = up2x_loadu(s + x);
        up2x_storeu(d + 2 * x, _mm_unpacklo_epi8(v, v));
        up2x_storeu(d + 2 * x + 16, _mm_unpackhi_epi8(v, v));
    }
    for (; x < w; ++x) d[2 * x] = d[2 * x + 1] = s[x];
}

void upsample2x_bilinear(uint8_t* dst, int64_t ds, const uint8_t* src, int64_t ss, int32_t w, int32_t h) {
    if (w <= 0 || h <= 0) return;
    up2x_double_row(dst, src, w);
    up2x_double_row(dst + (2 * h - 1) * ds, src + (h - 1) * ss, w);
    const __m128i eight = _mm_set1_epi16(8);
    for (int32_t i = 0; i + 1 < h; ++i) {
        const uint8_t* q = src + i * ss;
        const uint8_t* p = q + ss;
        uint8_t* up = dst + (2 * i + 1) * ds;
        uint8_t* lo = up + ds;
        int32_t k = 0;
        // Columns k .. k + 8 are read.
        for (; k + 9 <= w; k += 7) {
            const __m128i q0 = up2x_load8w(q + k), q1 = up2x_load8w(q + k + 1);
            const __m128i p0 = up2x_load8w(p + k), p1 = up2x_load8w(p + k + 1);
            const __m128i qa = up2x_mix31(q0, q1), qb = up2x_mix31(q1, q0);
            const __m128i pa = up2x_mix31(p0, p1), pb = up2x_mix31(p1, p0);
            const __m128i ue = _mm_srli_epi16(_mm_add_epi16(up2x_mix31(qa, pa), eight), 4);
            const __m128i uo = _mm_srli_epi16(_mm_add_epi16(up2x_mix31(qb, pb), eight), 4);
            const __m128i le = _mm_srli_epi16(_mm_add_epi16(up2x_mix31(pa, qa), eight), 4);
            const __m128i lodd = _mm_srli_epi16(_mm_add_epi16(up2x_mix31(pb, qb), eight), 4);
            const __m128i ub = _mm_packus_epi16(ue, uo), lb = _mm_packus_epi16(le, lodd);
            up2x_storeu(up + 2 * k + 1, _mm_unpacklo_epi8(ub, _mm_srli_si128(ub, 8)));
            up2x_storeu(lo + 2 * k + 1, _mm_unpacklo_epi8(lb, _mm_srli_si128(lb, 8)));
        }
        for (; k + 1 < w; ++k) {
            up[2 * k + 1] = up2x_u8((9 * q[k] + 3 * q[k + 1] + 3 * p[k] + p[k + 1] + 8) >> 4);
            up[2 * k + 2] = up2x_u8((3 * q[k] + 9 * q[k + 1] + p[k] + 3 * p[k + 1] + 8) >> 4);
            lo[2 * k + 1] = up2x_u8((3 * q[k] + q[k + 1] + 9 * p[k] + 3 * p[k + 1] + 8) >> 4);
            lo[2 * k + 2] = up2x_u8((q[k] + 3 * q[k + 1] + 3 * p[k] + 9 * p[k + 1] + 8) >> 4);
        }
        up[0] = up2x_u8((3 * q[0] + p[0] + 2) >> 2);
        lo[0] = up2x_u8((3 * p[0] + q[0] + 2) >> 2);
        up[2 * w - 1] = up2x_u8((3 * q[w - 1] + p[w - 1] + 2) >> 2);
        lo[2 * w - 1] = up2x_u8((3 * p[w - 1] + q[w - 1] + 2) >> 2);
    }
}
