// AVX2 forms of block denoise's kernels: the row filters run 16 pixels a
// step in 16-bit lanes, then at most one block of 8 with the 128-bit (VEX)
// block kernels, which are slots 0 and 1 of this set. The arithmetic is the
// SSE2 forms' (block_denoise_x86_sse2.cpp).
#if defined(__x86_64__)

#include "vpp/block_denoise_forms.h"

#include <immintrin.h>

namespace ns_vpp::kernels::block_denoise_forms {

namespace {

constexpr int16_t kRows[5][5] = {{1, 1, 2, 1, 1}, {1, 2, 4, 2, 1}, {2, 4, 20, 4, 2}, {1, 2, 4, 2, 1}, {1, 1, 2, 1, 1}};

__m128i load8(const uint8_t* p) { return _mm_cvtepu8_epi16(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p))); }
__m256i load16(const uint8_t* p) {
    return _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}

// Packing v with itself fills both halves; the store then writes just the low 8 bytes, so nothing
// past the block is touched.
void store8(uint8_t* dst, __m128i v) { _mm_storel_epi64(reinterpret_cast<__m128i*>(dst), _mm_packus_epi16(v, v)); }
void store16(uint8_t* dst, __m256i v) {
    // The halves are packed as two 128-bit registers because the 256-bit pack works within each
    // lane and would leave the pixels out of order.
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst),
                     _mm_packus_epi16(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1)));
}

// Filters 8 luma pixels at once by gathering one neighbour direction per pass, so lane i holds the
// running weight and sum of pixel i. It reads columns -1 to 8 of the rows above, at and below src.
void sigma8_body(const uint8_t* src, uint8_t* dst, int64_t s) {
    const __m128i c = load8(src), k32 = _mm_set1_epi16(32);
    __m128i weights = _mm_setzero_si128(), sum = _mm_setzero_si128();
    const int64_t offsets[8] = {-s - 1, -s, -s + 1, -1, 1, s - 1, s, s + 1};
    for (int64_t o : offsets) {
        const __m128i n = load8(src + o);
        // Maximum minus minimum is the absolute difference without a sign, and the saturating
        // subtraction stops at 0 for differences above 32. With c = 100, a neighbour of 110 gives
        // t = 22 and weight 484 >> 5 = 15; one of 130 gives t = 2 and weight 0.
        const __m128i t = _mm_subs_epu16(k32, _mm_sub_epi16(_mm_max_epu16(n, c), _mm_min_epu16(n, c)));
        const __m128i w = _mm_srli_epi16(_mm_mullo_epi16(t, t), 5);
        weights = _mm_add_epi16(weights, w);
        sum = _mm_add_epi16(sum, _mm_mullo_epi16(n, w));
    }
    // The weights total at most 256, so this factor is never negative, and keep plus sum is at
    // most 255 * 256 = 65280. That fits an unsigned lane but not a signed one, hence the logical
    // shift.
    const __m128i keep = _mm_mullo_epi16(c, _mm_sub_epi16(_mm_set1_epi16(256), weights));
    store8(dst, _mm_srli_epi16(_mm_add_epi16(keep, sum), 8));
}

// One pass per window position: the whole block is loaded at that offset and scaled by a single
// weight. The sum is at most 255 * 64 = 16320, so 16-bit lanes hold it.
void smooth8_body(const uint8_t* src, uint8_t* dst, int64_t s) {
    __m128i sum = _mm_setzero_si128();
    for (int dy = 0; dy < 5; ++dy)
        for (int dx = 0; dx < 5; ++dx)
            sum = _mm_add_epi16(sum, _mm_mullo_epi16(load8(src + (dy - 2) * s + dx - 2), _mm_set1_epi16(kRows[dy][dx])));
    store8(dst, _mm_srli_epi16(sum, 6));
}

// The same steps as sigma8_body on 16 lanes. It reads columns -1 to 16, so a caller needs one
// readable column beyond the last pixel it filters.
void sigma16(const uint8_t* src, uint8_t* dst, int64_t s) {
    const __m256i c = load16(src), k32 = _mm256_set1_epi16(32);
    __m256i weights = _mm256_setzero_si256(), sum = _mm256_setzero_si256();
    const int64_t offsets[8] = {-s - 1, -s, -s + 1, -1, 1, s - 1, s, s + 1};
    for (int64_t o : offsets) {
        const __m256i n = load16(src + o);
        const __m256i t = _mm256_subs_epu16(k32, _mm256_sub_epi16(_mm256_max_epu16(n, c), _mm256_min_epu16(n, c)));
        const __m256i w = _mm256_srli_epi16(_mm256_mullo_epi16(t, t), 5);
        weights = _mm256_add_epi16(weights, w);
        sum = _mm256_add_epi16(sum, _mm256_mullo_epi16(n, w));
    }
    const __m256i keep = _mm256_mullo_epi16(c, _mm256_sub_epi16(_mm256_set1_epi16(256), weights));
    store16(dst, _mm256_srli_epi16(_mm256_add_epi16(keep, sum), 8));
}

// Reads columns -2 to 17 and two rows above and below; the row filter's two-column border keeps
// these reads inside the row.
void smooth16(const uint8_t* src, uint8_t* dst, int64_t s) {
    __m256i sum = _mm256_setzero_si256();
    for (int dy = 0; dy < 5; ++dy)
        for (int dx = 0; dx < 5; ++dx)
            sum = _mm256_add_epi16(sum,
                                   _mm256_mullo_epi16(load16(src + (dy - 2) * s + dx - 2), _mm256_set1_epi16(kRows[dy][dx])));
    store16(dst, _mm256_srli_epi16(sum, 6));
}

void rvcCDenoiseASM_kernel0_avx2(const uint8_t* src, uint8_t* dst, int64_t s) {
    sigma8_body(src, dst, s);
    // Clears the upper register halves so that SSE code run by the caller afterwards pays no
    // transition penalty.
    _mm256_zeroupper();
}

void rvcCDenoiseASM_kernel1_avx2(const uint8_t* src, uint8_t* dst, int64_t s) {
    smooth8_body(src, dst, s);
    _mm256_zeroupper();
}

// The blocks of a row, 16 columns a step (`pairs` pairs of 8-column blocks).
void rvcCDenoiseASM_kernel2_avx2_rows(const uint8_t* src, uint8_t* dst, int64_t stride, int32_t pairs) {
    for (int32_t i = 0; i < pairs; ++i) sigma16(src + 16 * i, dst + 16 * i, stride);
}

void rvcCDenoiseASM_kernel3_avx2_rows(const uint8_t* src, uint8_t* dst, int64_t stride, int32_t pairs) {
    for (int32_t i = 0; i < pairs; ++i) smooth16(src + 16 * i, dst + 16 * i, stride);
}

// Splits the m blocks into k pairs and at most one single. Width 43 gives m = 5 and k = 2: the
// pairs fill columns 1 to 32, the single block 33 to 40, the tail column 41, and column 42 is
// copied.
void rvcCDenoiseASM_kernel2_avx2(const uint8_t* src, uint8_t* dst, int64_t stride, int32_t width) {
    const int32_t m = width >= 2 ? (width - 2) >> 3 : 0;
    const int32_t k = m >> 1;
    rvcCDenoiseASM_kernel2_avx2_rows(src + 1, dst + 1, stride, k);
    if (m & 1) rvcCDenoiseASM_kernel0_avx2(src + 1 + 16 * k, dst + 1 + 16 * k, stride);
    // Needed here as well, because with an even m no block kernel has cleared the registers after
    // the 16-pixel steps.
    _mm256_zeroupper();
    finish_luma_row(src, dst, stride, width, 8 * m);
}

// Works as the luma row does, with a border of two columns. Width 28 gives m = 3 and k = 1: the
// pair fills columns 2 to 17, the single block 18 to 25, no tail is left, and columns 26 and 27
// are copied.
void rvcCDenoiseASM_kernel3_avx2(const uint8_t* src, uint8_t* dst, int64_t stride, int32_t width) {
    const int32_t m = width >= 4 ? (width - 4) >> 3 : 0;
    const int32_t k = m >> 1;
    rvcCDenoiseASM_kernel3_avx2_rows(src + 2, dst + 2, stride, k);
    if (m & 1) rvcCDenoiseASM_kernel1_avx2(src + 2 + 16 * k, dst + 2 + 16 * k, stride);
    _mm256_zeroupper();
    finish_chroma_row(src, dst, stride, width, 8 * m);
}

}  // namespace

void fill_avx2(block_denoise::table& t) {
    t.sigma8 = rvcCDenoiseASM_kernel0_avx2;
    t.smooth8 = rvcCDenoiseASM_kernel1_avx2;
    t.luma_row = rvcCDenoiseASM_kernel2_avx2;
    t.chroma_row = rvcCDenoiseASM_kernel3_avx2;
}

}  // namespace ns_vpp::kernels::block_denoise_forms

#endif
