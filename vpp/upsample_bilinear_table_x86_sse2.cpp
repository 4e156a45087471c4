// SSE2 form of the bilinear up-sampler's table-driven position
// (upsample_bilinear_kernels.h): per output row the row offset and weight
// are broadcast; per column the pairs (A, B) and (C, D) are fetched as two
// 16-bit loads at the column's 32-bit offsets, gathered into words and split
// into bytes. The horizontal terms (at most 4080) and the vertical sum (at
// most 65280) fit unsigned 16-bit lanes, and the shift is logical. A row
// takes width mod 8 columns first as 4, 2 and 1, then 8 a step.
#if defined(__x86_64__)

#include "vpp/upsample_bilinear_forms.h"

#include <emmintrin.h>

namespace ns_vpp::kernels::upsample_bilinear_forms {

namespace {

int32_t pair_at(const uint8_t* p) {
    uint16_t v;
    __builtin_memcpy(&v, p, 2);
    return v;
}

// N (1 to 8) outputs of row i from column j.
template <int N>
void columns_step(const uint8_t* src, uint32_t top, uint32_t ss, uint8_t* out, const int32_t* xi, const int16_t* xw,
                  __m128i wy, __m128i wy0) {
    int16_t w[8] = {};
    int32_t upper[8] = {}, lower[8] = {};
    for (int k = 0; k < N; ++k) {
        const uint32_t o = top + static_cast<uint32_t>(xi[k]);
        upper[k] = pair_at(src + o);
        lower[k] = pair_at(src + o + ss);
        w[k] = xw[k];
    }
    const __m128i ab =
        _mm_setr_epi16(static_cast<short>(upper[0]), static_cast<short>(upper[1]), static_cast<short>(upper[2]),
                       static_cast<short>(upper[3]), static_cast<short>(upper[4]), static_cast<short>(upper[5]),
                       static_cast<short>(upper[6]), static_cast<short>(upper[7]));
    const __m128i cd =
        _mm_setr_epi16(static_cast<short>(lower[0]), static_cast<short>(lower[1]), static_cast<short>(lower[2]),
                       static_cast<short>(lower[3]), static_cast<short>(lower[4]), static_cast<short>(lower[5]),
                       static_cast<short>(lower[6]), static_cast<short>(lower[7]));
    const __m128i wx = _mm_setr_epi16(w[0], w[1], w[2], w[3], w[4], w[5], w[6], w[7]);
    const __m128i lo = _mm_set1_epi16(0xFF), sixteen = _mm_set1_epi16(16);
    const __m128i wx0 = _mm_sub_epi16(sixteen, wx);
    const auto horizontal = [&](__m128i pair) {
        return _mm_add_epi16(_mm_mullo_epi16(_mm_and_si128(pair, lo), wx0),
                             _mm_mullo_epi16(_mm_srli_epi16(pair, 8), wx));
    };
    const __m128i v =
        _mm_srli_epi16(_mm_add_epi16(_mm_mullo_epi16(horizontal(ab), wy0), _mm_mullo_epi16(horizontal(cd), wy)), 8);
    const __m128i bytes = _mm_packus_epi16(v, v);
    if (N == 8) {
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out), bytes);
        return;
    }
    uint8_t b[16];
    _mm_storeu_si128(reinterpret_cast<__m128i*>(b), bytes);
    for (int k = 0; k < N; ++k) out[k] = b[k];
}

void rvcCUpSampleBilinear_kernel9_sse2(const uint8_t* src, int32_t src_stride, uint8_t* dst, int64_t ds, int32_t width,
                                       int32_t rows, const int32_t* xi, const int32_t* yo, const int16_t* xw,
                                       const int16_t* yw) {
    if (width <= 0) return;
    const uint32_t ss = static_cast<uint32_t>(src_stride);
    for (int32_t i = 0; i < rows; ++i) {
        const uint32_t top = static_cast<uint32_t>(yo[i]);
        const __m128i wy = _mm_set1_epi16(yw[i]), wy0 = _mm_sub_epi16(_mm_set1_epi16(16), wy);
        uint8_t* out = dst + i * ds;
        int32_t j = 0;
        if (width & 4) columns_step<4>(src, top, ss, out + j, xi + j, xw + j, wy, wy0), j += 4;
        if (width & 2) columns_step<2>(src, top, ss, out + j, xi + j, xw + j, wy, wy0), j += 2;
        if (width & 1) columns_step<1>(src, top, ss, out + j, xi + j, xw + j, wy, wy0), j += 1;
        for (; j < width; j += 8) columns_step<8>(src, top, ss, out + j, xi + j, xw + j, wy, wy0);
    }
}

}  // namespace

void fill_table_sse2(upsample_bilinear::table& t) { t.table_driven = rvcCUpSampleBilinear_kernel9_sse2; }

}  // namespace ns_vpp::kernels::upsample_bilinear_forms

#endif
