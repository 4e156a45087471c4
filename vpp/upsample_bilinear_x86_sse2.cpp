// SSE2 forms of the bilinear up-sampler's routines: the exact factor-2 pass
// (16 input samples, 32 output bytes a step), the exact factor-4 pass (8
// input samples, 32 output bytes a step) and the column passes (16
// samples a step), in 16-bit lanes: every weighted sum is at most 16 x 16 x
// 255 = 65 280, so the wrapping multiplies and the logical shifts give the
// plain results. The exact passes read the one padded column after the
// row as the plain routine does; rows shorter than a step, and the samples
// after the last whole step, take the plain arithmetic.
#if defined(__x86_64__)

#include "vpp/upsample_bilinear_forms.h"

#include <emmintrin.h>

namespace ns_vpp::kernels::upsample_bilinear_forms {

namespace {

inline __m128i load(const void* p) { return _mm_loadu_si128(static_cast<const __m128i*>(p)); }
inline void store(void* p, __m128i v) { _mm_storeu_si128(static_cast<__m128i*>(p), v); }

// Output (x, y) of factor 2 from the vertically blended inputs v: even x
// v[x/2] x 16 >> 8, odd x (v[x/2] + v[x/2 + 1]) x 8 >> 8.
void exact2(uint8_t* dst, int64_t ds, const uint8_t* src, int64_t ss, int32_t in_w, int32_t rows, int32_t k) {
    if (in_w < 16) return ref.exact[1](dst, ds, src, ss, in_w, rows, k);
    const __m128i zero = _mm_setzero_si128();
    for (int32_t y = 0; y < 2 * rows; ++y) {
        const uint8_t* r0 = src + (y / 2) * ss;
        const uint8_t* r1 = r0 + ss;
        const int16_t fy = (y & 1) ? 8 : 0;
        const __m128i w0 = _mm_set1_epi16(static_cast<int16_t>(16 - fy)), w1 = _mm_set1_epi16(fy);
        uint8_t* out = dst + y * ds;
        auto blend = [&](__m128i a, __m128i b) { return _mm_add_epi16(_mm_mullo_epi16(a, w0), _mm_mullo_epi16(b, w1)); };
        for (int32_t x = 0;; x += 16) {
            if (x > in_w - 16) x = in_w - 16;
            const __m128i a0 = load(r0 + x), a1 = load(r0 + x + 1), b0 = load(r1 + x), b1 = load(r1 + x + 1);
            const __m128i v0[2] = {blend(_mm_unpacklo_epi8(a0, zero), _mm_unpacklo_epi8(b0, zero)),
                                   blend(_mm_unpackhi_epi8(a0, zero), _mm_unpackhi_epi8(b0, zero))};
            const __m128i v1[2] = {blend(_mm_unpacklo_epi8(a1, zero), _mm_unpacklo_epi8(b1, zero)),
                                   blend(_mm_unpackhi_epi8(a1, zero), _mm_unpackhi_epi8(b1, zero))};
            for (int h = 0; h < 2; ++h) {
                const __m128i even = _mm_srli_epi16(v0[h], 4);
                const __m128i odd = _mm_srli_epi16(_mm_add_epi16(v0[h], v1[h]), 5);
                store(out + 2 * x + 16 * h, _mm_packus_epi16(_mm_unpacklo_epi16(even, odd), _mm_unpackhi_epi16(even, odd)));
            }
            if (x == in_w - 16) break;
        }
    }
}

// Exact factor 4, 8 input samples (32 output bytes) a step: per output row
// the vertically blended inputs v, then output 4i + m = ((16 - 4m) v[i] +
// 4m v[i + 1]) >> 8, the four phases interleaved by word and dword unpacks.
void exact4(uint8_t* dst, int64_t ds, const uint8_t* src, int64_t ss, int32_t in_w, int32_t rows, int32_t k) {
    if (in_w < 8) return ref.exact[3](dst, ds, src, ss, in_w, rows, k);
    const __m128i zero = _mm_setzero_si128();
    auto load8 = [&](const uint8_t* p) { return _mm_unpacklo_epi8(_mm_loadl_epi64(static_cast<const __m128i*>(static_cast<const void*>(p))), zero); };
    for (int32_t y = 0; y < 4 * rows; ++y) {
        const uint8_t* r0 = src + (y / 4) * ss;
        const uint8_t* r1 = r0 + ss;
        const int16_t fy = upsample_bilinear::fraction16(y, 4);
        const __m128i w0 = _mm_set1_epi16(static_cast<int16_t>(16 - fy)), w1 = _mm_set1_epi16(fy);
        uint8_t* out = dst + y * ds;
        auto blend = [&](const uint8_t* a, const uint8_t* b) {
            return _mm_add_epi16(_mm_mullo_epi16(load8(a), w0), _mm_mullo_epi16(load8(b), w1));
        };
        for (int32_t x = 0;; x += 8) {
            if (x > in_w - 8) x = in_w - 8;
            const __m128i v0 = blend(r0 + x, r1 + x), v1 = blend(r0 + x + 1, r1 + x + 1);
            __m128i o[4];
            for (int m = 0; m < 4; ++m)
                o[m] = _mm_srli_epi16(_mm_add_epi16(_mm_mullo_epi16(v0, _mm_set1_epi16(static_cast<int16_t>(16 - 4 * m))),
                                                    _mm_mullo_epi16(v1, _mm_set1_epi16(static_cast<int16_t>(4 * m)))),
                                      8);
            const __m128i p01l = _mm_unpacklo_epi16(o[0], o[1]), p01h = _mm_unpackhi_epi16(o[0], o[1]);
            const __m128i p23l = _mm_unpacklo_epi16(o[2], o[3]), p23h = _mm_unpackhi_epi16(o[2], o[3]);
            store(out + 4 * x, _mm_packus_epi16(_mm_unpacklo_epi32(p01l, p23l), _mm_unpackhi_epi32(p01l, p23l)));
            store(out + 4 * x + 16, _mm_packus_epi16(_mm_unpacklo_epi32(p01h, p23h), _mm_unpackhi_epi32(p01h, p23h)));
            if (x == in_w - 8) break;
        }
    }
}

// Column passes: the rows and fractions as the plain routine computes them,
// each row blended 16 samples a step.
void columns(uint8_t* dst, int64_t ds, const int16_t* src, int64_t ss, int32_t samples, int32_t in_rows,
             int32_t factor, const int16_t* fractions, bool half) {
    const double ratio = half ? factor / 2.0 : factor;
    const auto out_h = static_cast<int32_t>(in_rows * ratio);
    for (int32_t y = 0; y < out_h; ++y) {
        const auto iy = static_cast<int32_t>(y / ratio);
        const int32_t fy = fractions[y];
        const int16_t* r0 = src + iy * ss;
        const int16_t* r1 = r0 + ss;
        uint8_t* out = dst + y * ds;
        const __m128i w0 = _mm_set1_epi16(static_cast<int16_t>(16 - fy)), w1 = _mm_set1_epi16(static_cast<int16_t>(fy));
        int32_t j = 0;
        for (; j + 16 <= samples; j += 16) {
            const __m128i lo = _mm_srli_epi16(
                _mm_add_epi16(_mm_mullo_epi16(load(r0 + j), w0), _mm_mullo_epi16(load(r1 + j), w1)), 8);
            const __m128i hi = _mm_srli_epi16(
                _mm_add_epi16(_mm_mullo_epi16(load(r0 + j + 8), w0), _mm_mullo_epi16(load(r1 + j + 8), w1)), 8);
            store(out + j, _mm_packus_epi16(lo, hi));
        }
        for (; j < samples; ++j) out[j] = static_cast<uint8_t>(((16 - fy) * r0[j] + fy * r1[j]) >> 8);
    }
}

}  // namespace

void fill_sse2(upsample_bilinear::table& t) {
    t.exact[1] = exact2;
    t.exact[3] = exact4;
    t.columns[0] = columns;
    t.columns[1] = columns;
}

}  // namespace ns_vpp::kernels::upsample_bilinear_forms

#endif
