// AVX2 form of mirror: 32 bytes a step, reversed by a byte shuffle within
// each half and a swap of the halves; the bytes left after the last whole
// step one at a time. All access is unaligned.
#if defined(__x86_64__)

#include "vpp/rotate_forms.h"

#include <immintrin.h>

namespace ns_vpp::kernels::rotate_forms {

void rvcCMirror_kernel0_avx2(const uint8_t* src, uint8_t* dst, int32_t w, int32_t h, int64_t ss, int64_t ds) {
    const __m256i order = _mm256_setr_epi8(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 15, 14, 13, 12, 11,
                                           10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0);
    for (int32_t y = 0; y < h; ++y) {
        const uint8_t* in = src + y * ss;
        uint8_t* out = dst + y * ds;
        int32_t x = 0;
        for (; x + 32 <= w; x += 32) {
            const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + x));
            const __m256i r = _mm256_permute4x64_epi64(_mm256_shuffle_epi8(v, order), 0x4E);
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + w - 32 - x), r);
        }
        for (; x < w; ++x) out[w - 1 - x] = in[x];
    }
}

}  // namespace ns_vpp::kernels::rotate_forms

#endif
