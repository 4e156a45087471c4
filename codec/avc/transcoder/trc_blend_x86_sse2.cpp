// The overlay blend eight samples a step (SSE2) in 16-bit lanes: F * a +
// G * (256 - a) + 128 is at most 255 * 256 + 128, so it never leaves them.
// Chroma rows gather the even alpha bytes of two 8-byte loads (bytes 0..7
// and 7..14), reading no further than the plain loop does; short rows and
// tails go sample by sample. Built with -msse2 only.
#if defined(__x86_64__)
#include "codec/avc/transcoder/trc_blend_forms.h"

#include <emmintrin.h>

namespace ns_avc::kernels::trc_blend_forms {

namespace {

// The blend of eight samples with their alphas in 16-bit lanes.
__m128i blend8(const uint8_t* f, const uint8_t* g, __m128i a16) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i f16 = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(f)), zero);
    const __m128i g16 = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(g)), zero);
    const __m128i na16 = _mm_sub_epi16(_mm_set1_epi16(256), a16);
    __m128i s = _mm_add_epi16(_mm_mullo_epi16(f16, a16), _mm_mullo_epi16(g16, na16));
    s = _mm_srli_epi16(_mm_add_epi16(s, _mm_set1_epi16(128)), 8);
    return _mm_packus_epi16(s, s);
}

}  // namespace

void blend_row_sse2(uint8_t* out, const uint8_t* f, const uint8_t* g, const uint8_t* alpha, int32_t alpha_step,
                    int32_t n) {
    const __m128i zero = _mm_setzero_si128();
    int32_t i = 0;
    if (alpha_step == 1) {
        for (; i + 8 <= n; i += 8) {
            const __m128i a16 = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(alpha + i)), zero);
            _mm_storel_epi64(reinterpret_cast<__m128i*>(out + i), blend8(f + i, g + i, a16));
        }
    } else if (alpha_step == 2) {
        const __m128i low_bytes = _mm_set1_epi16(0x00FF);
        for (; i + 8 <= n; i += 8) {
            const uint8_t* a = alpha + 2 * i;
            // Bytes 0..7 and 7..14: the even alphas 0, 2, 4, 6 are the low
            // bytes of the first four lanes, 8, 10, 12, 14 the high bytes of the last four.
            const __m128i both = _mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(a)),
                                                    _mm_loadl_epi64(reinterpret_cast<const __m128i*>(a + 7)));
            const __m128i evens = _mm_and_si128(both, low_bytes);
            const __m128i highs = _mm_srli_epi16(both, 8);
            const __m128i a16 = _mm_unpacklo_epi64(evens, _mm_unpackhi_epi64(highs, highs));
            _mm_storel_epi64(reinterpret_cast<__m128i*>(out + i), blend8(f + i, g + i, a16));
        }
    }
    for (; i < n; ++i) {
        const uint32_t a = alpha[i * alpha_step];
        out[i] = static_cast<uint8_t>((f[i] * a + g[i] * (256u - a) + 128u) >> 8);
    }
}

}  // namespace ns_avc::kernels::trc_blend_forms
#endif
