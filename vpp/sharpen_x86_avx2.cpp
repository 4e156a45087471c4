// AVX2 forms of sharpen's kernels: the blur 16 outputs a step from three
// 16-byte loads per row widened to 16-bit lanes, then one step of 8; the
// mask 16 bytes a step in 16-bit lanes, then one step of 8; the rest of a
// row one sample at a time. Nothing past the last byte a plain routine
// reads is loaded.
#if defined(__x86_64__)

#include "vpp/sharpen_forms.h"

#include <immintrin.h>

namespace ns_vpp::kernels::sharpen_forms {

namespace {

// Zero-extends across both 128-bit halves, so lane i holds p[i] and the results need no permute
// before pack16.
__m256i load16(const uint8_t* p) {
    return _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}
__m128i load8(const uint8_t* p) { return _mm_cvtepu8_epi16(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p))); }

// 16 words to 16 bytes, in order.
__m128i pack16(__m256i v) {
    // Packing the two halves as separate 128-bit vectors keeps the order; the 256-bit pack works
    // within each half and would interleave them. Its unsigned saturation is also the mask's clamp
    // to 0..255.
    return _mm_packus_epi16(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
}

// The weights 1 2 1, 2 4 2, 1 2 1 over rows a, c and b add up to 16, so the shift brings the sum
// back to 0..255, rounding down. x must lie in 1 .. w - 2, as both neighbours are read.
int blur_one(const uint8_t* a, const uint8_t* c, const uint8_t* b, int32_t x) {
    return (a[x - 1] + 2 * a[x] + a[x + 1] + 2 * c[x - 1] + 4 * c[x] + 2 * c[x + 1] + b[x - 1] + 2 * b[x] + b[x + 1]) >>
           4;
}

uint8_t mask_one(int o, int p, int threshold, int gain) {
    const int d = o - p;
    if (d <= threshold && d >= -threshold) return static_cast<uint8_t>(o);
    const int v = o + ((d * gain) >> 7);
    return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
}

// Rows are read one above and one below the current one, so src needs a readable row before the
// first and after the last. w must be at least 1, and dst must not overlap src, because the next
// row still reads this one unblurred.
void rvcCSharpen_kernel0_avx2(uint8_t* dst, int64_t ds, const uint8_t* src, int64_t ss, int32_t w, int32_t rows) {
    for (int32_t y = 0; y < rows; ++y) {
        const uint8_t* c = src + y * ss;
        const uint8_t *a = c - ss, *b = c + ss;
        uint8_t* out = dst + y * ds;
        out[0] = c[0];
        int32_t x = 1;
        // The load at x + 1 ends at x + 16, which this bound keeps at or below w - 1. With w = 26
        // one step covers 1..16, the step of 8 covers 17..24, and column 25 is copied.
        for (; x + 16 <= w - 1; x += 16) {
            const __m256i outer = _mm256_add_epi16(_mm256_add_epi16(load16(a + x - 1), load16(b + x - 1)),
                                                   _mm256_add_epi16(load16(a + x + 1), load16(b + x + 1)));
            const __m256i mid = _mm256_slli_epi16(_mm256_add_epi16(load16(a + x), load16(b + x)), 1);
            const __m256i row = _mm256_add_epi16(_mm256_add_epi16(load16(c + x - 1), load16(c + x + 1)),
                                                 _mm256_slli_epi16(load16(c + x), 1));
            const __m256i sum = _mm256_add_epi16(_mm256_add_epi16(outer, mid), _mm256_slli_epi16(row, 1));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + x), pack16(_mm256_srli_epi16(sum, 4)));
        }
        if (x + 8 <= w - 1) {
            const __m128i outer = _mm_add_epi16(_mm_add_epi16(load8(a + x - 1), load8(b + x - 1)),
                                                _mm_add_epi16(load8(a + x + 1), load8(b + x + 1)));
            const __m128i mid = _mm_slli_epi16(_mm_add_epi16(load8(a + x), load8(b + x)), 1);
            const __m128i row =
                _mm_add_epi16(_mm_add_epi16(load8(c + x - 1), load8(c + x + 1)), _mm_slli_epi16(load8(c + x), 1));
            const __m128i v = _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(outer, mid), _mm_slli_epi16(row, 1)), 4);
            _mm_storel_epi64(reinterpret_cast<__m128i*>(out + x), _mm_packus_epi16(v, v));
            x += 8;
        }
        for (; x < w - 1; ++x) out[x] = static_cast<uint8_t>(blur_one(a, c, b, x));
        out[w - 1] = c[w - 1];
    }
}

// p is both an input and the output: each sample is read before its result replaces it.
void rvcCSharpen_kernel1_avx2(uint8_t* p, int64_t ps, const uint8_t* o, int64_t os, int32_t w, int32_t h,
                              uint32_t setting) {
    // Both halves of setting are signed: 0x00400004 means threshold 4 and gain 64.
    const int threshold = static_cast<int16_t>(setting & 0xFFFF), gain = static_cast<int16_t>(setting >> 16);
    const __m256i t = _mm256_set1_epi16(static_cast<int16_t>(threshold));
    const __m256i g = _mm256_set1_epi16(static_cast<int16_t>(gain));
    for (int32_t y = 0; y < h; ++y) {
        uint8_t* pr = p + y * ps;
        const uint8_t* orow = o + y * os;
        int32_t x = 0;
        for (; x + 16 <= w; x += 16) {
            const __m256i ov = load16(orow + x);
            const __m256i d = _mm256_sub_epi16(ov, load16(pr + x));
            // Lanes within the threshold become zero, so the sum below leaves o there, as mask_one
            // does without a branch.
            const __m256i moved = _mm256_and_si256(d, _mm256_cmpgt_epi16(_mm256_abs_epi16(d), t));
            const __m256i v = _mm256_add_epi16(ov, _mm256_srai_epi16(_mm256_mullo_epi16(moved, g), 7));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(pr + x), pack16(v));
        }
        if (x + 8 <= w) {
            const __m128i ov = load8(orow + x);
            const __m128i d = _mm_sub_epi16(ov, load8(pr + x));
            const __m128i moved = _mm_and_si128(d, _mm_cmpgt_epi16(_mm_abs_epi16(d), _mm256_castsi256_si128(t)));
            const __m128i v =
                _mm_add_epi16(ov, _mm_srai_epi16(_mm_mullo_epi16(moved, _mm256_castsi256_si128(g)), 7));
            // Both halves of the pack hold the same 8 bytes; only the low half is stored, so later
            // samples of p stay unread and intact.
            _mm_storel_epi64(reinterpret_cast<__m128i*>(pr + x), _mm_packus_epi16(v, v));
            x += 8;
        }
        for (; x < w; ++x) pr[x] = mask_one(orow[x], pr[x], threshold, gain);
    }
}

}  // namespace

void fill_avx2(sharpen::table& t) {
    t.blur3x3 = rvcCSharpen_kernel0_avx2;
    t.unsharpMask = rvcCSharpen_kernel1_avx2;
}

}  // namespace ns_vpp::kernels::sharpen_forms

#endif
