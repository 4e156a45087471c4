// SSE4.1 forms of the content detector's step statistics: per row (or row
// pair) the saturated absolute steps of up to 16 lanes; the largest step by
// PMAXUB over the valid lanes, the counted steps (non-zero, or larger than 1)
// by a lane mask and its population count, and their sum by PSADBW of the
// masked steps. Horizontal steps pair each lane with the row shifted by one
// sample, so the last lane (no neighbour inside the block) is masked off.
#if defined(__x86_64__)
#include <smmintrin.h>

#include "codec/avc/detect/content_forms.h"

namespace ns_codec::contk_forms {
namespace {

inline __m128i LoadRow(const uint8_t* p, int32_t size) {
    return size == 16 ? _mm_loadu_si128(reinterpret_cast<const __m128i*>(p))
                      : _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
}

inline __m128i AbsDiff(__m128i a, __m128i b) { return _mm_or_si128(_mm_subs_epu8(a, b), _mm_subs_epu8(b, a)); }

struct Accumulator {
    __m128i max = _mm_setzero_si128();
    __m128i sum = _mm_setzero_si128();
    uint32_t count = 0;

    // d: the steps, zero in lanes outside the block.
    template <int kMinStep>
    void Add(__m128i d) {
        max = _mm_max_epu8(max, d);
        const __m128i below = _mm_cmpeq_epi8(_mm_subs_epu8(d, _mm_set1_epi8(kMinStep - 1)), _mm_setzero_si128());
        const __m128i counted = _mm_andnot_si128(below, d);
        sum = _mm_add_epi64(sum, _mm_sad_epu8(counted, _mm_setzero_si128()));
        count += static_cast<uint32_t>(__builtin_popcount(~_mm_movemask_epi8(below) & 0xFFFF));
    }
    rvcStepStats Result() const {
        __m128i m = _mm_max_epu8(max, _mm_srli_si128(max, 8));
        m = _mm_max_epu8(m, _mm_srli_si128(m, 4));
        m = _mm_max_epu8(m, _mm_srli_si128(m, 2));
        m = _mm_max_epu8(m, _mm_srli_si128(m, 1));
        const uint32_t total = static_cast<uint32_t>(_mm_cvtsi128_si32(sum)) +
                               static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_srli_si128(sum, 8)));
        return rvcStepStats{static_cast<uint16_t>(total), static_cast<uint8_t>(count),
                            static_cast<uint8_t>(_mm_cvtsi128_si32(m) & 0xFF)};
    }
};

template <int kMinStep>
void Stats(const uint8_t* p, int64_t stride, int32_t size, rvcStepStats* h, rvcStepStats* v) {
    // The lanes with a right-hand neighbour inside the block: 15 of 16, 7 of 8.
    const __m128i ones = _mm_set1_epi8(-1);
    const __m128i has_right = size == 16 ? _mm_srli_si128(ones, 1) : _mm_srli_si128(ones, 9);
    Accumulator ha, va;
    __m128i above = LoadRow(p, size);
    for (int32_t y = 0; y < size; ++y) {
        const __m128i row = y == 0 ? above : LoadRow(p + y * stride, size);
        ha.Add<kMinStep>(_mm_and_si128(AbsDiff(row, _mm_srli_si128(row, 1)), has_right));
        if (y > 0) va.Add<kMinStep>(AbsDiff(row, above));
        above = row;
    }
    *h = ha.Result();
    *v = va.Result();
}

}  // namespace

void GradientStatsAllSse41(const uint8_t* p, int64_t stride, int32_t size, rvcStepStats* h, rvcStepStats* v) {
    if (size != 8 && size != 16) return contk::GradientStatsAllC(p, stride, size, h, v);
    Stats<1>(p, stride, size, h, v);
}

void GradientStatsSse41(const uint8_t* p, int64_t stride, int32_t size, rvcStepStats* h, rvcStepStats* v) {
    if (size != 8 && size != 16) return contk::GradientStatsC(p, stride, size, h, v);
    Stats<2>(p, stride, size, h, v);
}

}  // namespace ns_codec::contk_forms
#endif
