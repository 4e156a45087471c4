// SSE2 forms of the fixed-ratio up-scalers x2p5, x5 and x7p5: the plain
// horizontal pass per source row and band (fixed_upscale_forms.h), the
// blend of two such rows into an output row 8 outputs a step (16-bit
// multiply-adds, the division as the high half of a 16-bit product), the
// rest of a row one output at a time.
#if defined(__x86_64__)

#include "vpp/fixed_upscale_forms.h"

#include <emmintrin.h>

namespace ns_vpp::kernels::fixed_upscale_forms {

namespace {

void blend_row(const uint16_t* up, const uint16_t* down, const uint16_t* recip, uint16_t wu, uint16_t wd, uint8_t* out,
               int32_t n) {
    const __m128i a = _mm_set1_epi16(static_cast<short>(wu)), b = _mm_set1_epi16(static_cast<short>(wd));
    int32_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m128i u = _mm_loadu_si128(reinterpret_cast<const __m128i*>(up + i));
        const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(down + i));
        const __m128i r = _mm_loadu_si128(reinterpret_cast<const __m128i*>(recip + i));
        const __m128i sum = _mm_add_epi16(_mm_mullo_epi16(u, a), _mm_mullo_epi16(d, b));
        const __m128i v = _mm_mulhi_epu16(sum, r);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out + i), _mm_packus_epi16(v, v));
    }
    for (; i < n; ++i) out[i] = static_cast<uint8_t>((static_cast<uint32_t>(wu * up[i] + wd * down[i]) * recip[i]) >> 16);
}

void x2p5(const uint8_t* s, int64_t ss, uint8_t* d, int64_t ds, int32_t a, int32_t b) { run_x2p5(blend_row, s, ss, d, ds, a, b); }
void x5(const uint8_t* s, int64_t ss, uint8_t* d, int64_t ds, int32_t a, int32_t b) { run_x5(blend_row, s, ss, d, ds, a, b); }
void x7p5(const uint8_t* s, int64_t ss, uint8_t* d, int64_t ds, int32_t a, int32_t b) { run_x7p5(blend_row, s, ss, d, ds, a, b); }

}  // namespace

void fill_sse2(fixed_upscale::table& t) {
    t.x2p5 = x2p5;
    t.x5 = x5;
    t.x7p5 = x7p5;
}

}  // namespace ns_vpp::kernels::fixed_upscale_forms

#endif
