// The guided chroma coefficients of four samples in 128-bit lanes, written
// once for the SSE2 and SSE4.1 files (chroma_guided_plane_x86_sse2.cpp,
// chroma_guided_plane_x86_sse41.cpp), which include this inside their
// anonymous namespace after the intrinsics header of their set; each copy is
// compiled with its file's flags.
//
// v, x: VL and XLC of the four samples; l, c: SL and SC widened to 32-bit
// lanes. In double-precision pairs, in the plain routine's order of
// operations: slope = (4608 XLC - (512 SL) SC) / (VL + 105.3405), intercept =
// (512 SC - SL x slope) / 9 with the unrounded slope, both converted with the
// processor's rounding (to the nearest, halves to even).
void guided_coeffs4(__m128i v, __m128i x, __m128i l, __m128i c, __m128i& slope, __m128i& intercept) {
    const __m128d k4608 = _mm_set1_pd(4608.0), k512 = _mm_set1_pd(512.0), bias = _mm_set1_pd(105.3405),
                  nine = _mm_set1_pd(9.0);
    __m128i a_int[2], b_int[2];
    for (int half = 0; half < 2; ++half) {
        // Lanes 0, 1, then lanes 2, 3 into the low half.
        const __m128d dv = _mm_cvtepi32_pd(half ? _mm_shuffle_epi32(v, 0x4E) : v);
        const __m128d dx = _mm_cvtepi32_pd(half ? _mm_shuffle_epi32(x, 0x4E) : x);
        const __m128d dl = _mm_cvtepi32_pd(half ? _mm_shuffle_epi32(l, 0x4E) : l);
        const __m128d dc = _mm_cvtepi32_pd(half ? _mm_shuffle_epi32(c, 0x4E) : c);
        const __m128d a =
            _mm_div_pd(_mm_sub_pd(_mm_mul_pd(k4608, dx), _mm_mul_pd(_mm_mul_pd(k512, dl), dc)), _mm_add_pd(dv, bias));
        const __m128d b = _mm_div_pd(_mm_sub_pd(_mm_mul_pd(k512, dc), _mm_mul_pd(dl, a)), nine);
        a_int[half] = _mm_cvtpd_epi32(a);
        b_int[half] = _mm_cvtpd_epi32(b);
    }
    slope = _mm_unpacklo_epi64(a_int[0], a_int[1]);
    intercept = _mm_unpacklo_epi64(b_int[0], b_int[1]);
}
