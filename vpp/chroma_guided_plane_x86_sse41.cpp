// SSE4.1 forms of the whole-plane guided chroma routines that multiply 32-bit
// lanes (chroma_guided_plane.h): slope x Y + intercept + 256 by 32-bit
// multiplies, >> 9 arithmetic, packed to bytes with signed then unsigned
// saturation (the plain routine's clamp to 0..255). The fused prediction
// forms its coefficients in double-precision pairs as the SSE2 coefficient
// routine does (halves to even). Nothing outside the samples of the interface
// is read or written.
#if defined(__x86_64__)

#include "vpp/chroma_guided_plane_forms.h"

#include <smmintrin.h>

namespace ns_vpp::kernels::chroma_guided_plane {

namespace {

__m128i loadu(const void* p) { return _mm_loadu_si128(static_cast<const __m128i*>(p)); }
__m128i load4b32(const uint8_t* p) {
    int32_t v;
    __builtin_memcpy(&v, p, 4);
    return _mm_cvtepu8_epi32(_mm_cvtsi32_si128(v));
}
void store8(uint8_t* p, __m128i v) { _mm_storel_epi64(reinterpret_cast<__m128i*>(p), v); }

// Eight outputs from the luma at p and the slopes and intercepts of each of them.
__m128i apply8(const uint8_t* p, __m128i s0, __m128i b0, __m128i s1, __m128i b1) {
    const __m128i round = _mm_set1_epi32(256);
    const __m128i v0 = _mm_srai_epi32(_mm_add_epi32(_mm_add_epi32(_mm_mullo_epi32(s0, load4b32(p)), b0), round), 9);
    const __m128i v1 = _mm_srai_epi32(_mm_add_epi32(_mm_add_epi32(_mm_mullo_epi32(s1, load4b32(p + 4)), b1), round), 9);
    const __m128i w = _mm_packs_epi32(v0, v1);
    return _mm_packus_epi16(w, w);
}

#include "vpp/chroma_guided_coeffs_sse_body.h"

// Slopes and intercepts of the four samples from those at the pointers.
void coeffs4(const int32_t* vl, const int32_t* xlc, const uint16_t* sl, const uint16_t* sc, __m128i& slope,
             __m128i& intercept) {
    const __m128i l = _mm_cvtepu16_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(sl)));
    const __m128i c = _mm_cvtepu16_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(sc)));
    guided_coeffs4(loadu(vl), loadu(xlc), l, c, slope, intercept);
}

}  // namespace

void rvc_guided_apply_sse41(const uint8_t* luma, int64_t ls, const int32_t* slope, const int32_t* intercept, int64_t cs,
                            uint8_t* dst, int64_t ds, int32_t w, int32_t h) {
    for (int32_t y = 0; y < h; ++y) {
        const int32_t* s = slope + y * cs;
        const int32_t* b = intercept + y * cs;
        int32_t x = 0;
        for (; x + 8 <= w; x += 8)
            store8(dst + y * ds + x,
                   apply8(luma + y * ls + x, loadu(s + x), loadu(b + x), loadu(s + x + 4), loadu(b + x + 4)));
        rvc_guided_apply_c(luma + y * ls + x, ls, s + x, b + x, cs, dst + y * ds + x, ds, w - x, 1);
    }
}

void rvc_guided_predict_sse41(const int32_t* vl, const int32_t* xlc, const uint16_t* sl, const uint16_t* sc,
                              const uint8_t* luma, int64_t ls, uint8_t* dst, int64_t ds, int32_t count) {
    int32_t i = 0;
    for (; i + 4 <= count; i += 4) {
        __m128i slope, intercept;
        coeffs4(vl + i, xlc + i, sl + i, sc + i, slope, intercept);
        // Each chroma sample's coefficients for its two luma columns.
        const __m128i s0 = _mm_unpacklo_epi32(slope, slope), s1 = _mm_unpackhi_epi32(slope, slope);
        const __m128i b0 = _mm_unpacklo_epi32(intercept, intercept), b1 = _mm_unpackhi_epi32(intercept, intercept);
        for (int32_t r = 0; r < 2; ++r) store8(dst + r * ds + 2 * i, apply8(luma + r * ls + 2 * i, s0, b0, s1, b1));
    }
    rvc_guided_predict_c(vl + i, xlc + i, sl + i, sc + i, luma + 2 * i, ls, dst + 2 * i, ds, count - i);
}

}  // namespace ns_vpp::kernels::chroma_guided_plane

#endif
