// SSE2 forms of the deinterlace row blend (16 bytes a step, two byte
// averages, each (a + b + 1) >> 1 as the plain routine) and of the nearest
// decimation (16 source samples, 4 outputs a step: bytes 0, 4, 8, 12 kept
// by masking the 32-bit lanes and packing twice). The rest of a row one
// sample at a time; unaligned access, nothing read at or past width.
#if defined(__x86_64__)

#include "vpp/deinterlace_forms.h"

#include <emmintrin.h>

namespace ns_vpp::kernels::deinterlace_forms {

void rvcCDeinterlace_kernel0_sse2(const uint8_t* src, uint8_t* dst, int64_t ss, int32_t w) {
    int32_t i = 0;
    for (; i + 16 <= w; i += 16) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + ss + i));
        const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 2 * ss + i));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), _mm_avg_epu8(b, _mm_avg_epu8(a, c)));
    }
    for (; i < w; ++i) dst[i] = static_cast<uint8_t>((src[ss + i] + ((src[i] + src[2 * ss + i] + 1) >> 1) + 1) >> 1);
}

void rvcCNearest_kernel0_sse2(uint8_t* dst, int32_t w, int32_t h, int64_t ds, int64_t step, const uint8_t* src) {
    const int32_t ow = (w + 3) / 4, oh = (h + 3) / 4, whole = w / 16 * 16;
    const __m128i low = _mm_set1_epi32(0xFF);
    for (int32_t r = 0; r < oh; ++r) {
        const uint8_t* in = src + r * step;
        uint8_t* out = dst + r * ds;
        int32_t c = 0;
        for (; 4 * c + 16 <= whole; c += 4) {
            const __m128i v = _mm_and_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 4 * c)), low);
            const __m128i words = _mm_packs_epi32(v, v);
            const __m128i bytes = _mm_packus_epi16(words, words);
            const int32_t four = _mm_cvtsi128_si32(bytes);
            __builtin_memcpy(out + c, &four, 4);
        }
        for (; c < ow; ++c) out[c] = in[4 * c];
    }
}

}  // namespace ns_vpp::kernels::deinterlace_forms

#endif
