// SSE2 forms of light adaption's gain kernels: per step two rows of 16 luma
// samples and their 8 chroma samples. SSE2 has no gather: the 32 gains of a
// step are looked up one by one into 16-bit lanes (gains 0..1792), the rest
// is vector arithmetic. Luma: Y g (at most 456,960) from the two 16-bit
// product halves, >> 8, packed with saturation, which is min(255, ...).
// Chroma: E = (g00 + g01 + g10 + g11 + 1042) >> 5 is at most 256, so
// (C - 128) E lies in -32768..32512 and fits a 16-bit lane; >> 6, + 128,
// packed with saturation, which is the clamp. Columns after the last whole
// step take the plain forms.
#if defined(__x86_64__)

#include "vpp/light_adaption_forms.h"

#include <emmintrin.h>

namespace ns_vpp::kernels::light_forms {

using light::planes;

namespace {

__m128i load(const void* p) { return _mm_loadu_si128(static_cast<const __m128i*>(p)); }
__m128i load8(const void* p) { return _mm_loadl_epi64(static_cast<const __m128i*>(p)); }

// 16 luma samples with their gains (two sets of 8 16-bit lanes): 16 bytes.
__m128i luma16(__m128i y, const __m128i g[2]) {
    const __m128i zero = _mm_setzero_si128();
    __m128i half[2];
    for (int h = 0; h < 2; ++h) {
        const __m128i yy = h == 0 ? _mm_unpacklo_epi8(y, zero) : _mm_unpackhi_epi8(y, zero);
        const __m128i lo = _mm_mullo_epi16(yy, g[h]), hi = _mm_mulhi_epu16(yy, g[h]);
        half[h] = _mm_packs_epi32(_mm_srli_epi32(_mm_unpacklo_epi16(lo, hi), 8), _mm_srli_epi32(_mm_unpackhi_epi16(lo, hi), 8));
    }
    return _mm_packus_epi16(half[0], half[1]);
}

__m128i chroma8(const uint8_t* c, __m128i e) {
    const __m128i v = _mm_sub_epi16(_mm_unpacklo_epi8(load8(c), _mm_setzero_si128()), _mm_set1_epi16(128));
    const __m128i r = _mm_add_epi16(_mm_srai_epi16(_mm_mullo_epi16(v, e), 6), _mm_set1_epi16(128));
    return _mm_packus_epi16(r, r);
}

// One step at luma column x of row pair i; gains[r][k] already looked up
// for the 16 luma samples of row r.
void step(const planes& p, int32_t i, int32_t x, const int16_t (&gains)[2][16]) {
    const int64_t ys = p.in_stride[0], cs = p.in_stride[1], oys = p.out_stride[0], ocs = p.out_stride[1];
    __m128i sum[2] = {_mm_setzero_si128(), _mm_setzero_si128()};
    for (int r = 0; r < 2; ++r) {
        const int64_t row = 2 * i + r;
        const __m128i g[2] = {load(gains[r]), load(gains[r] + 8)};
        sum[0] = _mm_add_epi16(sum[0], g[0]);
        sum[1] = _mm_add_epi16(sum[1], g[1]);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(p.out[0] + row * oys + x), luma16(load(p.in[0] + row * ys + x), g));
    }
    // Adjacent columns paired: the block sums of chroma samples 0..7 in order.
    const __m128i ones = _mm_set1_epi16(1);
    const __m128i pairs = _mm_packs_epi32(_mm_madd_epi16(sum[0], ones), _mm_madd_epi16(sum[1], ones));
    const __m128i e = _mm_srai_epi16(_mm_add_epi16(pairs, _mm_set1_epi16(1042)), 5);
    const int64_t c = i * cs + x / 2, oc = i * ocs + x / 2;
    _mm_storel_epi64(reinterpret_cast<__m128i*>(p.out[1] + oc), chroma8(p.in[1] + c, e));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(p.out[2] + oc), chroma8(p.in[2] + c, e));
}

planes shifted(const planes& p, int32_t x) {
    planes q = p;
    q.in[0] += x, q.out[0] += x;
    for (int k = 1; k < 3; ++k) q.in[k] += x / 2, q.out[k] += x / 2;
    return q;
}

void rvcCLightAdaption_kernel0_sse2(const planes& p, int32_t w, int32_t h, const int32_t* gain) {
    const int32_t whole = w - w % 16;
    alignas(16) int16_t g[2][16];
    for (int32_t i = 0; i < h / 2; ++i)
        for (int32_t x = 0; x < whole; x += 16) {
            for (int r = 0; r < 2; ++r) {
                const uint8_t* y = p.in[0] + (2 * i + r) * p.in_stride[0] + x;
                for (int k = 0; k < 16; ++k) g[r][k] = static_cast<int16_t>(gain[y[k]]);
            }
            step(p, i, x, g);
        }
    if (whole < w) ref.apply_curve(shifted(p, whole), w - whole, h, gain);
}

void rvcCLightAdaption_kernel1_sse2(const planes& p, int32_t w, int32_t h, const int32_t* t, const uint8_t* map,
                                    int64_t ms) {
    const int32_t whole = w - w % 16;
    alignas(16) int16_t g[2][16];
    for (int32_t i = 0; i < h / 2; ++i)
        for (int32_t x = 0; x < whole; x += 16) {
            for (int r = 0; r < 2; ++r) {
                const int64_t row = 2 * i + r;
                const uint8_t* y = p.in[0] + row * p.in_stride[0] + x;
                const uint8_t* m = map + row * ms + x;
                for (int k = 0; k < 16; ++k) g[r][k] = static_cast<int16_t>(t[m[k] * 256 + y[k]]);
            }
            step(p, i, x, g);
        }
    if (whole < w) ref.apply_table(shifted(p, whole), w - whole, h, t, map + whole, ms);
}

}  // namespace

void fill_sse2(light::table& t) {
    t.apply_curve = rvcCLightAdaption_kernel0_sse2;
    t.apply_table = rvcCLightAdaption_kernel1_sse2;
}

}  // namespace ns_vpp::kernels::light_forms

#endif
