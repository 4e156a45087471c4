// AVX2 forms of the fixed-ratio up-scalers x2p5, x5 and x7p5: as the SSE2
// forms with the row blend 16 outputs a step.
#if defined(__x86_64__)

#include "vpp/fixed_upscale_forms.h"

#include <immintrin.h>

namespace ns_vpp::kernels::fixed_upscale_forms {

namespace {

// Weights two rows of horizontal results by wu and wd, adds them, and divides by multiplying with
// recip and keeping the high 16 bits. The vector lanes hold only 16 bits, so they match the 32-bit
// scalar tail only while wu * up + wd * down stays below 65536.
void blend_row(const uint16_t* up, const uint16_t* down, const uint16_t* recip, uint16_t wu, uint16_t wd, uint8_t* out,
               int32_t n) {
    const __m256i a = _mm256_set1_epi16(static_cast<short>(wu)), b = _mm256_set1_epi16(static_cast<short>(wd));
    int32_t i = 0;
    for (; i + 16 <= n; i += 16) {
        const __m256i u = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(up + i));
        const __m256i d = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(down + i));
        const __m256i r = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(recip + i));
        const __m256i v = _mm256_mulhi_epu16(_mm256_add_epi16(_mm256_mullo_epi16(u, a), _mm256_mullo_epi16(d, b)), r);
        // Packing the two 128-bit halves keeps the 16 outputs in order; a 256-bit pack would
        // interleave its lanes.
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i),
                         _mm_packus_epi16(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1)));
    }
    _mm256_zeroupper();
    // For n = 40 the loop above covers 32 outputs and this one the last 8.
    for (; i < n; ++i) out[i] = static_cast<uint8_t>((static_cast<uint32_t>(wu * up[i] + wd * down[i]) * recip[i]) >> 16);
}

void rvc_upscale_x2p5_avx2(const uint8_t* s, int64_t ss, uint8_t* d, int64_t ds, int32_t a, int32_t b) {
    run_x2p5(blend_row, s, ss, d, ds, a, b);
}
void rvc_upscale_x5_avx2(const uint8_t* s, int64_t ss, uint8_t* d, int64_t ds, int32_t a, int32_t b) {
    run_x5(blend_row, s, ss, d, ds, a, b);
}
void rvc_upscale_x7p5_avx2(const uint8_t* s, int64_t ss, uint8_t* d, int64_t ds, int32_t a, int32_t b) {
    run_x7p5(blend_row, s, ss, d, ds, a, b);
}

}  // namespace

// These entries run AVX2 instructions, so the table may be used only on a CPU that has them.
void fill_avx2(fixed_upscale::table& t) {
    t.x2p5 = rvc_upscale_x2p5_avx2;
    t.x5 = rvc_upscale_x5_avx2;
    t.x7p5 = rvc_upscale_x7p5_avx2;
}

}  // namespace ns_vpp::kernels::fixed_upscale_forms

#endif
