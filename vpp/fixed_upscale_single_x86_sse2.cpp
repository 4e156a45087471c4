// SSE2 form of the single-pass 5x up-scaler (x5_single,
// fixed_upscale_kernels.h). Per output row the two source rows and their
// weights are fixed; eight source columns a step give their five phases as
// five registers in 16-bit lanes: on a source row ((5 - p) s0 + p s1) x
// 13108 >> 16, at column phase 0 (rn s00 + rf s10) x 13108 >> 16, elsewhere
// the 25-weight sum x 2622 >> 16 (every sum at most 6375, so the high half
// of an unsigned 16-bit product is the plain quotient). The phases are
// interleaved into the 40 output bytes of the step by byte stores. The
// columns after the last whole step (whose right neighbour is not loaded
// with the step) and outputs 0 and 1 take the plain arithmetic.
#if defined(__x86_64__)

#include "vpp/fixed_upscale_forms.h"

#include <emmintrin.h>

namespace ns_vpp::kernels::fixed_upscale_forms {

namespace {

uint8_t fifth(int32_t sum) { return static_cast<uint8_t>((sum * 13108) >> 16); }

// Output phase p of source column x (right neighbour `far`) between the
// rows sn (weight rn) and sf (weight rf).
uint8_t single_output(const uint8_t* sn, const uint8_t* sf, int32_t x, int32_t far, int32_t p, int32_t rn, int32_t rf) {
    const int32_t s00 = sn[x], s01 = sn[far], s10 = sf[x];
    if (rf == 0) return fifth((5 - p) * s00 + p * s01);
    if (p == 0) return fifth(rn * s00 + rf * s10);
    return static_cast<uint8_t>(((rn * ((5 - p) * s00 + p * s01) + rf * ((5 - p) * s10 + p * sf[far])) * 2622) >> 16);
}

__m128i widen8(const uint8_t* p) {
    return _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)), _mm_setzero_si128());
}
__m128i times(__m128i v, int32_t k) { return _mm_mullo_epi16(v, _mm_set1_epi16(static_cast<short>(k))); }

void x5_single(const uint8_t* s, int64_t ss, uint8_t* d, int64_t ds, int32_t a, int32_t b) {
    const __m128i k_fifth = _mm_set1_epi16(13108), k_25th = _mm_set1_epi16(2622);
    for (int32_t Y = 0; Y < 5 * b; ++Y) {
        const int32_t j = (Y < 2 ? 2 : Y) - 2, near = j / 5, rf = j % 5, rn = 5 - rf;
        const uint8_t* sn = s + near * ss;
        const uint8_t* sf = s + (near + 1 < b ? near + 1 : b - 1) * ss;
        uint8_t* o = d + Y * ds;
        int32_t x = 0;
        for (; x + 9 <= a; x += 8) {
            const __m128i n0 = widen8(sn + x), n1 = widen8(sn + x + 1), f0 = widen8(sf + x), f1 = widen8(sf + x + 1);
            alignas(16) uint8_t phase[5][16];
            for (int32_t p = 0; p < 5; ++p) {
                const __m128i across = _mm_add_epi16(times(n0, 5 - p), times(n1, p));
                __m128i v;
                if (rf == 0)
                    v = _mm_mulhi_epu16(across, k_fifth);
                else if (p == 0)
                    v = _mm_mulhi_epu16(_mm_add_epi16(times(n0, rn), times(f0, rf)), k_fifth);
                else
                    v = _mm_mulhi_epu16(
                        _mm_add_epi16(times(across, rn), times(_mm_add_epi16(times(f0, 5 - p), times(f1, p)), rf)), k_25th);
                _mm_store_si128(reinterpret_cast<__m128i*>(phase[p]), _mm_packus_epi16(v, v));
            }
            uint8_t* out = o + 5 * x + 2;
            for (int32_t l = 0; l < 8; ++l)
                for (int32_t p = 0; p < 5; ++p) out[5 * l + p] = phase[p][l];
        }
        for (; x < a; ++x) {
            const int32_t far = x + 1 < a ? x + 1 : a - 1;
            for (int32_t p = 0; p < 5 && 5 * x + 2 + p < 5 * a; ++p)
                o[5 * x + 2 + p] = single_output(sn, sf, x, far, p, rn, rf);
        }
        o[0] = o[1] = o[2];
    }
}

}  // namespace

void fill_single_sse2(fixed_upscale::table& t) { t.x5_single = x5_single; }

}  // namespace ns_vpp::kernels::fixed_upscale_forms

#endif
