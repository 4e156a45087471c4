// SSE2 forms of sharpen's kernels: the blur 8 outputs a step from three
// 8-byte loads per row (the sums stay below 16 x 255 in 16-bit lanes), the
// mask 16 bytes a step; the rest of a row one sample at a time. Nothing
// past the last byte a plain routine reads is loaded.
#if defined(__x86_64__)

#include "vpp/sharpen_forms.h"

#include <emmintrin.h>

namespace ns_vpp::kernels::sharpen_forms {

namespace {

// Interleaving with zero widens the bytes, since SSE2 has no zero-extending load or conversion.
__m128i load8(const uint8_t* p) {
    return _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)), _mm_setzero_si128());
}

int blur_one(const uint8_t* a, const uint8_t* c, const uint8_t* b, int32_t x) {
    return (a[x - 1] + 2 * a[x] + a[x + 1] + 2 * c[x - 1] + 4 * c[x] + 2 * c[x + 1] + b[x - 1] + 2 * b[x] + b[x + 1]) >>
           4;
}

// A difference within the threshold returns o itself, not p. Beyond it, the shift rounds down:
// with threshold 4 and gain 50, o = 100 and p = 90 give 100 + (500 >> 7) = 103, while o = 90 and p
// = 100 give 90 - 4 = 86.
uint8_t mask_one(int o, int p, int threshold, int gain) {
    const int d = o - p;
    if (d <= threshold && d >= -threshold) return static_cast<uint8_t>(o);
    const int v = o + ((d * gain) >> 7);
    return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
}

// 8 blurred samples at x .. x + 7, in 16-bit lanes.
__m128i blur8(const uint8_t* a, const uint8_t* c, const uint8_t* b, int32_t x) {
    const __m128i outer = _mm_add_epi16(_mm_add_epi16(load8(a + x - 1), load8(b + x - 1)),
                                        _mm_add_epi16(load8(a + x + 1), load8(b + x + 1)));
    const __m128i mid = _mm_slli_epi16(_mm_add_epi16(load8(a + x), load8(b + x)), 1);
    // This row is doubled again in the final sum, turning 1 2 1 into the centre weights 2 4 2.
    const __m128i row = _mm_add_epi16(_mm_add_epi16(load8(c + x - 1), load8(c + x + 1)), _mm_slli_epi16(load8(c + x), 1));
    return _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(outer, mid), _mm_slli_epi16(row, 1)), 4);
}

void rvcCSharpen_kernel0_sse2(uint8_t* dst, int64_t ds, const uint8_t* src, int64_t ss, int32_t w, int32_t rows) {
    for (int32_t y = 0; y < rows; ++y) {
        const uint8_t* c = src + y * ss;
        const uint8_t *a = c - ss, *b = c + ss;
        uint8_t* out = dst + y * ds;
        out[0] = c[0];
        int32_t x = 1;
        // At most 7 inner samples are left for blur_one. With w = 20 the steps start at 1 and 9,
        // blur_one does 17 and 18, and column 19 is copied like column 0, having no right
        // neighbour.
        for (; x + 8 <= w - 1; x += 8) {
            const __m128i v = blur8(a, c, b, x);
            _mm_storel_epi64(reinterpret_cast<__m128i*>(out + x), _mm_packus_epi16(v, v));
        }
        for (; x < w - 1; ++x) out[x] = static_cast<uint8_t>(blur_one(a, c, b, x));
        out[w - 1] = c[w - 1];
    }
}

// 8 bytes of the mask in 16-bit lanes.
__m128i mask8(__m128i o, __m128i p, __m128i threshold, __m128i gain) {
    const __m128i d = _mm_sub_epi16(o, p);
    // SSE2 has no 16-bit absolute value, so the larger of d and -d stands in; d comes from bytes
    // and stays in -255..255, so negating it cannot overflow.
    const __m128i mag = _mm_max_epi16(d, _mm_sub_epi16(_mm_setzero_si128(), d));
    const __m128i moved = _mm_and_si128(d, _mm_cmpgt_epi16(mag, threshold));
    // The result may leave 0..255 and is clamped only by the caller's pack: o = 250, p = 200,
    // threshold 4 and gain 64 give 250 + 25 = 275, stored as 255.
    return _mm_add_epi16(o, _mm_srai_epi16(_mm_mullo_epi16(moved, gain), 7));
}

void rvcCSharpen_kernel1_sse2(uint8_t* p, int64_t ps, const uint8_t* o, int64_t os, int32_t w, int32_t h,
                              uint32_t setting) {
    const int threshold = static_cast<int16_t>(setting & 0xFFFF), gain = static_cast<int16_t>(setting >> 16);
    const __m128i t = _mm_set1_epi16(static_cast<int16_t>(threshold)), g = _mm_set1_epi16(static_cast<int16_t>(gain));
    const __m128i zero = _mm_setzero_si128();
    for (int32_t y = 0; y < h; ++y) {
        uint8_t* pr = p + y * ps;
        const uint8_t* orow = o + y * os;
        int32_t x = 0;
        for (; x + 16 <= w; x += 16) {
            const __m128i ov = _mm_loadu_si128(reinterpret_cast<const __m128i*>(orow + x));
            const __m128i pv = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pr + x));
            const __m128i lo = mask8(_mm_unpacklo_epi8(ov, zero), _mm_unpacklo_epi8(pv, zero), t, g);
            const __m128i hi = mask8(_mm_unpackhi_epi8(ov, zero), _mm_unpackhi_epi8(pv, zero), t, g);
            // Packing lo before hi undoes the unpacking, so the bytes return to their places. Both
            // inputs were loaded before this store overwrites p.
            _mm_storeu_si128(reinterpret_cast<__m128i*>(pr + x), _mm_packus_epi16(lo, hi));
        }
        for (; x < w; ++x) pr[x] = mask_one(orow[x], pr[x], threshold, gain);
    }
}

}  // namespace

// Sets just these two entries of the table; both kernels keep the parameter lists of their AVX2
// counterparts, so either set can fill it.
void fill_sse2(sharpen::table& t) {
    t.blur3x3 = rvcCSharpen_kernel0_sse2;
    t.unsharpMask = rvcCSharpen_kernel1_sse2;
}

}  // namespace ns_vpp::kernels::sharpen_forms

#endif
