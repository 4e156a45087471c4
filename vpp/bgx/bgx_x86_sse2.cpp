// SSE2 forms of background extraction's kernels (bgx_forms.h).
#if defined(__x86_64__)
#include "vpp/bgx/bgx_forms.h"

#include <emmintrin.h>

namespace ns_vpp::kernels::bgx_forms {

namespace {

// Pair k compares sample kI[k] with sample kJ[k]; lanes 10..15 compare
// sample 0 with itself (differences 0, which never raise a maximum).
__m128i gather(const uint8_t* p, const int64_t at[5], const int (&idx)[16], int half) {
    const int* k = idx + 8 * half;
    return _mm_setr_epi16(p[at[k[0]]], p[at[k[1]]], p[at[k[2]]], p[at[k[3]]], p[at[k[4]]], p[at[k[5]]], p[at[k[6]]],
                          p[at[k[7]]]);
}

constexpr int kI[16] = {0, 0, 0, 0, 1, 1, 1, 2, 2, 3, 0, 0, 0, 0, 0, 0};
constexpr int kJ[16] = {1, 2, 3, 4, 2, 3, 4, 3, 4, 4, 0, 0, 0, 0, 0, 0};

__m128i squares(__m128i cr, __m128i cg, __m128i cb, int high) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i rg = high ? _mm_unpackhi_epi16(cr, cg) : _mm_unpacklo_epi16(cr, cg);
    const __m128i b0 = high ? _mm_unpackhi_epi16(cb, zero) : _mm_unpacklo_epi16(cb, zero);
    return _mm_add_epi32(_mm_madd_epi16(rg, rg), _mm_madd_epi16(b0, b0));
}

void block_sampler_sse2(uint16_t* luma_var, uint16_t* chroma_var, const uint8_t* r, const uint8_t* g,
                        const uint8_t* b, int64_t stride) {
    const int64_t at[5] = {0, 15 * stride, 15, 15 * stride + 15, 8 * stride + 8};
    const __m128i two = _mm_set1_epi16(2);
    const __m128i zero = _mm_setzero_si128();
    int32_t max_l = 0, max_c = 0;
    for (int half = 0; half < 2; ++half) {
        const __m128i dr = _mm_sub_epi16(gather(r, at, kJ, half), gather(r, at, kI, half));
        const __m128i dg = _mm_sub_epi16(gather(g, at, kJ, half), gather(g, at, kI, half));
        const __m128i db = _mm_sub_epi16(gather(b, at, kJ, half), gather(b, at, kI, half));
        const __m128i l = _mm_srai_epi16(_mm_add_epi16(_mm_add_epi16(dr, dg), _mm_add_epi16(db, two)), 2);
        const __m128i abs_l = _mm_max_epi16(l, _mm_sub_epi16(zero, l));
        const __m128i cr = _mm_srai_epi16(_mm_add_epi16(_mm_sub_epi16(_mm_add_epi16(dr, dr), _mm_add_epi16(dg, db)), two), 2);
        const __m128i cg = _mm_srai_epi16(_mm_add_epi16(_mm_sub_epi16(_mm_add_epi16(dg, dg), _mm_add_epi16(dr, db)), two), 2);
        const __m128i cb = _mm_srai_epi16(_mm_add_epi16(_mm_sub_epi16(_mm_add_epi16(db, db), _mm_add_epi16(dr, dg)), two), 2);
        alignas(16) int16_t ls[8];
        alignas(16) int32_t cs[8];
        _mm_store_si128(reinterpret_cast<__m128i*>(ls), abs_l);
        _mm_store_si128(reinterpret_cast<__m128i*>(cs), squares(cr, cg, cb, 0));
        _mm_store_si128(reinterpret_cast<__m128i*>(cs + 4), squares(cr, cg, cb, 1));
        for (int k = 0; k < 8; ++k) {
            if (ls[k] > max_l) max_l = ls[k];
            if (cs[k] > max_c) max_c = cs[k];
        }
    }
    *luma_var = static_cast<uint16_t>(max_l);
    *chroma_var = static_cast<uint16_t>(max_c > 65535 ? 65535 : max_c);
}

}  // namespace

void fill_sse2(bgx::table& t) { t.block_sampler = block_sampler_sse2; }

}  // namespace ns_vpp::kernels::bgx_forms
#endif
