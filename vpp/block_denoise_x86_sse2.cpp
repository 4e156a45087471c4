// SSE2 forms of block denoise's kernels: 8 pixels a step in 16-bit lanes.
// Every intermediate of the sigma mean stays within 65280 and the 5x5 sum
// within 16320, so unsigned 16-bit lanes give the plain routines' bytes.
// 32 - d saturates at 0, which gives the zero weight of d >= 32.
#if defined(__x86_64__)

#include "vpp/block_denoise_forms.h"

#include <emmintrin.h>

namespace ns_vpp::kernels::block_denoise_forms {

namespace {

__m128i load8(const uint8_t* p) {
    return _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)), _mm_setzero_si128());
}

void store8(uint8_t* dst, __m128i v) { _mm_storel_epi64(reinterpret_cast<__m128i*>(dst), _mm_packus_epi16(v, v)); }

void rvcCDenoiseASM_kernel0_sse2(const uint8_t* src, uint8_t* dst, int64_t s) {
    const __m128i c = load8(src), k32 = _mm_set1_epi16(32);
    __m128i weights = _mm_setzero_si128(), sum = _mm_setzero_si128();
    const int64_t offsets[8] = {-s - 1, -s, -s + 1, -1, 1, s - 1, s, s + 1};
    for (int64_t o : offsets) {
        const __m128i n = load8(src + o);
        const __m128i d = _mm_sub_epi16(_mm_max_epi16(n, c), _mm_min_epi16(n, c));
        const __m128i t = _mm_subs_epu16(k32, d);
        const __m128i w = _mm_srli_epi16(_mm_mullo_epi16(t, t), 5);
        weights = _mm_add_epi16(weights, w);
        sum = _mm_add_epi16(sum, _mm_mullo_epi16(n, w));
    }
    const __m128i keep = _mm_mullo_epi16(c, _mm_sub_epi16(_mm_set1_epi16(256), weights));
    store8(dst, _mm_srli_epi16(_mm_add_epi16(keep, sum), 8));
}

void rvcCDenoiseASM_kernel1_sse2(const uint8_t* src, uint8_t* dst, int64_t s) {
    static constexpr int16_t kRows[5][5] = {
        {1, 1, 2, 1, 1}, {1, 2, 4, 2, 1}, {2, 4, 20, 4, 2}, {1, 2, 4, 2, 1}, {1, 1, 2, 1, 1}};
    __m128i sum = _mm_setzero_si128();
    for (int dy = 0; dy < 5; ++dy) {
        const uint8_t* row = src + (dy - 2) * s;
        for (int dx = 0; dx < 5; ++dx)
            sum = _mm_add_epi16(sum, _mm_mullo_epi16(load8(row + dx - 2), _mm_set1_epi16(kRows[dy][dx])));
    }
    store8(dst, _mm_srli_epi16(sum, 6));
}

// The blocks of a row, 8 columns a step: `blocks` sigma blocks (luma) or
// 5x5 blocks (chroma) from the pointers on.
void rvcCDenoiseASM_kernel2_sse2_rows(const uint8_t* src, uint8_t* dst, int64_t stride, int32_t blocks) {
    for (int32_t b = 0; b < blocks; ++b) rvcCDenoiseASM_kernel0_sse2(src + 8 * b, dst + 8 * b, stride);
}

void rvcCDenoiseASM_kernel3_sse2_rows(const uint8_t* src, uint8_t* dst, int64_t stride, int32_t blocks) {
    for (int32_t b = 0; b < blocks; ++b) rvcCDenoiseASM_kernel1_sse2(src + 8 * b, dst + 8 * b, stride);
}

void rvcCDenoiseASM_kernel2_sse2(const uint8_t* src, uint8_t* dst, int64_t stride, int32_t width) {
    const int32_t m = width >= 2 ? (width - 2) >> 3 : 0;
    rvcCDenoiseASM_kernel2_sse2_rows(src + 1, dst + 1, stride, m);
    finish_luma_row(src, dst, stride, width, 8 * m);
}

void rvcCDenoiseASM_kernel3_sse2(const uint8_t* src, uint8_t* dst, int64_t stride, int32_t width) {
    const int32_t m = width >= 4 ? (width - 4) >> 3 : 0;
    rvcCDenoiseASM_kernel3_sse2_rows(src + 2, dst + 2, stride, m);
    finish_chroma_row(src, dst, stride, width, 8 * m);
}

}  // namespace

void fill_sse2(block_denoise::table& t) {
    t.sigma8 = rvcCDenoiseASM_kernel0_sse2;
    t.smooth8 = rvcCDenoiseASM_kernel1_sse2;
    t.luma_row = rvcCDenoiseASM_kernel2_sse2;
    t.chroma_row = rvcCDenoiseASM_kernel3_sse2;
}

}  // namespace ns_vpp::kernels::block_denoise_forms

#endif
