// AVX2 forms of the bilinear up-sampler's split table-driven routines
// (upsample_bilinear_kernels.h). gather4 fetches each column's pairs (A, B)
// and (C, D) as 16-bit loads at its 32-bit offsets (no wider load, so it
// reads only the bytes the plain form reads) and splits them into the four
// planes, 8 columns a step after width mod 8 as 4, 2 and 1. blend4 widens
// 16 samples of each plane to 16-bit lanes, where the horizontal terms (at
// most 4080) and the vertical sum (at most 65280) fit unsigned, 16 columns a
// step after width mod 16 as 8, 4, 2 and 1.
#if defined(__x86_64__)

#include "vpp/upsample_bilinear_forms.h"

#include <immintrin.h>

namespace ns_vpp::kernels::upsample_bilinear_forms {

namespace {

uint16_t pair_at(const uint8_t* p) {
    uint16_t v;
    __builtin_memcpy(&v, p, 2);
    return v;
}

// N (1 to 8) columns of row i from column j.
template <int N>
void gather_step(const uint8_t* src, uint32_t ss, uint32_t row_base, const int32_t* column, uint8_t* at, int64_t n) {
    uint16_t upper[8] = {}, lower[8] = {};
    for (int k = 0; k < N; ++k) {
        const uint32_t o = row_base + static_cast<uint32_t>(column[k]);
        upper[k] = pair_at(src + o);
        lower[k] = pair_at(src + o + ss);
    }
    const __m128i ab = _mm_loadu_si128(reinterpret_cast<const __m128i*>(upper));
    const __m128i cd = _mm_loadu_si128(reinterpret_cast<const __m128i*>(lower));
    const __m128i lo = _mm_set1_epi16(0xFF);
    // Bytes A.. in the low 8 lanes, B.. in the high 8 (as do C and D).
    const __m128i ab_bytes = _mm_packus_epi16(_mm_and_si128(ab, lo), _mm_srli_epi16(ab, 8));
    const __m128i cd_bytes = _mm_packus_epi16(_mm_and_si128(cd, lo), _mm_srli_epi16(cd, 8));
    uint8_t b[32];
    _mm_storeu_si128(reinterpret_cast<__m128i*>(b), ab_bytes);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(b + 16), cd_bytes);
    if (N == 8) {
        _mm_storel_epi64(reinterpret_cast<__m128i*>(at), ab_bytes);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(at + n), _mm_srli_si128(ab_bytes, 8));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(at + 2 * n), cd_bytes);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(at + 3 * n), _mm_srli_si128(cd_bytes, 8));
        return;
    }
    for (int k = 0; k < N; ++k)
        at[k] = b[k], at[n + k] = b[8 + k], at[2 * n + k] = b[16 + k], at[3 * n + k] = b[24 + k];
}

void rvc_bilinear_gather4_avx2(const uint8_t* src, int32_t src_stride, int32_t width, int32_t rows, uint8_t* planes,
                               const int32_t* column, const int32_t* row) {
    if (width <= 0 || rows <= 0) return;
    const uint32_t ss = static_cast<uint32_t>(src_stride);
    const int64_t n = static_cast<int64_t>(width) * rows;
    for (int32_t i = 0; i < rows; ++i) {
        const uint32_t base = ss * static_cast<uint32_t>(row[i]);
        uint8_t* at = planes + static_cast<int64_t>(i) * width;
        int32_t j = 0;
        if (width & 4) gather_step<4>(src, ss, base, column + j, at + j, n), j += 4;
        if (width & 2) gather_step<2>(src, ss, base, column + j, at + j, n), j += 2;
        if (width & 1) gather_step<1>(src, ss, base, column + j, at + j, n), j += 1;
        for (; j < width; j += 8) gather_step<8>(src, ss, base, column + j, at + j, n);
    }
}

// N (1 to 16) outputs of a row from plane offset o.
template <int N>
void blend_step(const uint8_t* planes, int64_t o, int64_t n, const int16_t* xw, __m256i wy, __m256i wy0, uint8_t* out) {
    uint8_t in[4][16] = {};
    int16_t w[16] = {};
    for (int p = 0; p < 4; ++p)
        for (int k = 0; k < N; ++k) in[p][k] = planes[p * n + o + k];
    for (int k = 0; k < N; ++k) w[k] = xw[k];
    __m256i v[4];
    for (int p = 0; p < 4; ++p)
        v[p] = _mm256_cvtepu8_epi16(N == 16 ? _mm_loadu_si128(reinterpret_cast<const __m128i*>(planes + p * n + o))
                                            : _mm_loadu_si128(reinterpret_cast<const __m128i*>(in[p])));
    const __m256i wx = N == 16 ? _mm256_loadu_si256(reinterpret_cast<const __m256i*>(xw))
                               : _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w));
    const __m256i wx0 = _mm256_sub_epi16(_mm256_set1_epi16(16), wx);
    const __m256i top = _mm256_add_epi16(_mm256_mullo_epi16(v[0], wx0), _mm256_mullo_epi16(v[1], wx));
    const __m256i bottom = _mm256_add_epi16(_mm256_mullo_epi16(v[2], wx0), _mm256_mullo_epi16(v[3], wx));
    const __m256i r =
        _mm256_srli_epi16(_mm256_add_epi16(_mm256_mullo_epi16(top, wy0), _mm256_mullo_epi16(bottom, wy)), 8);
    const __m128i bytes = _mm_packus_epi16(_mm256_castsi256_si128(r), _mm256_extracti128_si256(r, 1));
    if (N == 16) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out), bytes);
        return;
    }
    uint8_t b[16];
    _mm_storeu_si128(reinterpret_cast<__m128i*>(b), bytes);
    for (int k = 0; k < N; ++k) out[k] = b[k];
}

void rvc_bilinear_blend4_avx2(uint8_t* dst, int64_t ds, int32_t width, int32_t rows, const uint8_t* planes,
                              const int16_t* xw, const int16_t* yw) {
    if (width <= 0 || rows <= 0) return;
    const int64_t n = static_cast<int64_t>(width) * rows;
    for (int32_t i = 0; i < rows; ++i) {
        const __m256i wy = _mm256_set1_epi16(yw[i]), wy0 = _mm256_sub_epi16(_mm256_set1_epi16(16), wy);
        const int64_t o = static_cast<int64_t>(i) * width;
        uint8_t* out = dst + i * ds;
        int32_t j = 0;
        if (width & 8) blend_step<8>(planes, o + j, n, xw + j, wy, wy0, out + j), j += 8;
        if (width & 4) blend_step<4>(planes, o + j, n, xw + j, wy, wy0, out + j), j += 4;
        if (width & 2) blend_step<2>(planes, o + j, n, xw + j, wy, wy0, out + j), j += 2;
        if (width & 1) blend_step<1>(planes, o + j, n, xw + j, wy, wy0, out + j), j += 1;
        for (; j < width; j += 16) blend_step<16>(planes, o + j, n, xw + j, wy, wy0, out + j);
    }
    _mm256_zeroupper();
}

}  // namespace

void fill_table_avx2(upsample_bilinear::table& t) {
    t.gather4 = rvc_bilinear_gather4_avx2;
    t.blend4 = rvc_bilinear_blend4_avx2;
}

}  // namespace ns_vpp::kernels::upsample_bilinear_forms

#endif
