// SSE4.1 forms of the nine-mode intra-cost searches (intra_cost_forms.h):
// the SSSE3 forms' candidates and measures, the winner picked by one
// horizontal minimum with position (PHMINPOSUW) over eight totals narrowed to
// 16 bits with unsigned saturation. A saturated total (65535 or more) can
// never be the minimum unless all eight are, and then the scalar pick
// decides, so the result equals the plain operations' for every input.
#if defined(__x86_64__)
#include "codec/enc_analysis/intra_cost_forms.h"

#include <smmintrin.h>

namespace ns_avc::intra_cost_forms {
namespace {

// Lowest of totals[0..7] with the lowest position on ties, as
// (position << 16) | value; the value is 0xFFFF when every one is saturated.
inline uint32_t MinPos8(const uint32_t* totals) {
    const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(totals));
    const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(totals + 4));
    return static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_minpos_epu16(_mm_packus_epi32(lo, hi))));
}

inline uint32_t ScalarLowest(const uint32_t totals[9]) {
    uint32_t index = 0;
    for (uint32_t i = 1; i < 9; ++i)
        if (totals[i] < totals[index]) index = i;
    return index;
}

// Indices 1-8 by the minimum, DC (index 0) winning when not above it.
inline uint32_t PickNine4x4(const uint32_t totals[9]) {
    const uint32_t m = MinPos8(totals + 1);
    if ((m & 0xFFFF) == 0xFFFF) return ScalarLowest(totals);
    const uint32_t index = (m >> 16) + 1;
    return totals[0] <= totals[index] ? 0 : index;
}

// Indices 0-7 by the minimum, index 8 winning only when strictly below it.
inline uint32_t PickNine8x8(const uint32_t totals[9]) {
    const uint32_t m = MinPos8(totals);
    if ((m & 0xFFFF) == 0xFFFF) return ScalarLowest(totals);
    const uint32_t index = m >> 16;
    return totals[8] < totals[index] ? 8 : index;
}

#include "codec/enc_analysis/intra_cost_nine_body.h"

}  // namespace

uint32_t rvcCEncDistortion_intra4x4_nine_satd_sse41(const uint8_t* window, const uint8_t* src, const int32_t* costs,
                                                    uint8_t* scratch, uint8_t* out) {
    return NineModes<true>(window, src, costs, scratch, out);
}

uint32_t rvcCEncDistortion_intra4x4_nine_sad_sse41(const uint8_t* window, const uint8_t* src, const int32_t* costs,
                                                   uint8_t* scratch, uint8_t* out) {
    return NineModes<false>(window, src, costs, scratch, out);
}

uint32_t rvcCEncDistortion_intra8x8_nine_sa8d_sse41(uint8_t* out, const uint8_t* src, const uint8_t* edge,
                                                    uint8_t* scratch, const int32_t* costs) {
    return NineModes8<true>(out, src, edge, scratch, costs);
}

uint32_t rvcCEncDistortion_intra8x8_nine_sad_sse41(uint8_t* out, const uint8_t* src, const uint8_t* edge,
                                                   uint8_t* scratch, const int32_t* costs) {
    return NineModes8<false>(out, src, edge, scratch, costs);
}

}  // namespace ns_avc::intra_cost_forms
#endif
