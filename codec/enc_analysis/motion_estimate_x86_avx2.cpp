// AVX2 form of the vertical line search (motion_estimate_forms.h): the 16
// source rows sit in eight registers (rows y and y + 8 in the two halves),
// and each offset t takes the SAD of the 16x16 block at row t with eight
// VPSADBW; J = SAD + cost[negPredX] + cost[4t + negPredY] in 32 bits, kept
// when strictly below the running best (the caller's value on entry), so
// ties keep the offset nearer to 0, as in the plain routine.
#if defined(__x86_64__)
#include "codec/enc_analysis/motion_estimate_forms.h"

#include <immintrin.h>

namespace ns_avc::me_forms {
namespace {

inline __m256i TwoRows(const uint8_t* p, int64_t stride) {
    return _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))),
                                   _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 8 * stride)), 1);
}

}  // namespace

void rvcCMotionEstimate_kernel1_avx2(int32_t n, const uint8_t* src, int64_t srcStride, const uint8_t* ref,
                                     int64_t refStride, ns_util::rvcPairKernel, const uint16_t* cost, int32_t negPredX,
                                     int32_t negPredY, uint32_t* best, int32_t* offset, uint8_t*) {
    __m256i s[8];
    for (int y = 0; y < 8; ++y) s[y] = TwoRows(src + y * srcStride, srcStride);
    const int32_t step = n >= 0 ? 1 : -1;
    const uint32_t cx = cost[negPredX];
    uint32_t running = *best;
    int32_t found = 0;
    for (int32_t t = 0;; t += step) {
        const uint8_t* r = ref + t * refStride;
        __m256i acc = _mm256_sad_epu8(s[0], TwoRows(r, refStride));
        for (int y = 1; y < 8; ++y) acc = _mm256_add_epi64(acc, _mm256_sad_epu8(s[y], TwoRows(r + y * refStride, refStride)));
        const __m128i h = _mm_add_epi64(_mm256_castsi256_si128(acc), _mm256_extracti128_si256(acc, 1));
        const auto sad = static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_add_epi64(h, _mm_srli_si128(h, 8))));
        const uint32_t j = sad + cx + cost[4 * t + negPredY];
        if (j < running) {
            running = j;
            found = t;
        }
        if (t == n) break;
    }
    _mm256_zeroupper();
    *best = running;
    *offset = found;
}

}  // namespace ns_avc::me_forms
#endif
