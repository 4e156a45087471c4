// SSE4.1 form of the horizontal line search (motion_estimate_forms.h). For
// a group of offsets first..first+7, each of the 16 rows gives the eight
// SADs of its 16 source bytes against the reference bytes first+t ..
// first+t+15 by four MPSADBW (source bytes 4j..4j+3 against the reference
// from first+4j); the reference bytes first+8 .. first+22 come from a load
// at first+7 shifted down one byte, so nothing past first+22 (the plain
// routine's last sample) is read. Row sums stay below 65,536 in 16-bit
// lanes; the costs are added in 32 bits and the lowest lane of the minimum
// wins, as in the plain routine.
#if defined(__x86_64__)
#include "codec/enc_analysis/motion_estimate_forms.h"

#include <smmintrin.h>

namespace ns_avc::me_forms {
namespace {

inline __m128i Load(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }

// J of the eight offsets of a group, as two vectors of four 32-bit lanes.
inline void Group(const __m128i* srcRows, const uint8_t* ref, int64_t refStride, int32_t first, const uint16_t* cost,
                  int32_t negPredX, int32_t negPredY, __m128i* lo, __m128i* hi) {
    __m128i s = _mm_setzero_si128();
    for (int y = 0; y < 16; ++y) {
        const uint8_t* r = ref + y * refStride + first;
        const __m128i a = Load(r), b = _mm_srli_si128(Load(r + 7), 1);
        const __m128i src = srcRows[y];
        s = _mm_add_epi16(s, _mm_mpsadbw_epu8(a, src, 0));
        s = _mm_add_epi16(s, _mm_mpsadbw_epu8(a, src, 5));
        s = _mm_add_epi16(s, _mm_mpsadbw_epu8(b, src, 2));
        s = _mm_add_epi16(s, _mm_mpsadbw_epu8(b, src, 7));
    }
    const uint32_t cy = cost[negPredY];
    const int32_t base = 4 * first + negPredX;
    const __m128i c0 = _mm_setr_epi32(int32_t(cost[base] + cy), int32_t(cost[base + 4] + cy), int32_t(cost[base + 8] + cy),
                                      int32_t(cost[base + 12] + cy));
    const __m128i c1 = _mm_setr_epi32(int32_t(cost[base + 16] + cy), int32_t(cost[base + 20] + cy),
                                      int32_t(cost[base + 24] + cy), int32_t(cost[base + 28] + cy));
    *lo = _mm_add_epi32(_mm_cvtepu16_epi32(s), c0);
    *hi = _mm_add_epi32(_mm_cvtepu16_epi32(_mm_srli_si128(s, 8)), c1);
}

}  // namespace

void rvcCMotionEstimate_kernel0_sse41(int32_t n, const uint8_t* src, int64_t srcStride, const uint8_t* ref,
                                      int64_t refStride, ns_util::rvcPairKernel, const uint16_t* cost, int32_t negPredX,
                                      int32_t negPredY, uint32_t* best, int32_t* offset, uint8_t*) {
    uint32_t running = 0xFFFFFF;
    int32_t found = 0;
    __m128i srcRows[16];
    for (int y = 0; y < 16; ++y) srcRows[y] = Load(src + y * srcStride);
    const int32_t step = n > 0 ? 8 : -8;
    const int32_t groups = n >= 0 ? n / 8 : -n / 8;  // the last group of n < 0 begins above n
    for (int32_t g = 0; g < groups; ++g) {
        const int32_t first = n > 0 ? g * step : -7 + g * step;
        __m128i lo, hi;
        Group(srcRows, ref, refStride, first, cost, negPredX, negPredY, &lo, &hi);
        __m128i m = _mm_min_epu32(lo, hi);
        m = _mm_min_epu32(m, _mm_shuffle_epi32(m, 0x4E));
        m = _mm_min_epu32(m, _mm_shuffle_epi32(m, 0xB1));
        const auto gBest = static_cast<uint32_t>(_mm_cvtsi128_si32(m));
        if (gBest < running) {
            const int mask = _mm_movemask_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(lo, m))) |
                             (_mm_movemask_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(hi, m))) << 4);
            running = gBest;
            found = first + __builtin_ctz(static_cast<unsigned>(mask));
        }
    }
    *best = running;
    *offset = found;
}

}  // namespace ns_avc::me_forms
#endif
