// SSE2 forms of the content detector's block kernels. A row's neighbour
// steps come from the row and the row shifted by one sample (the last lane,
// which has no neighbour inside the block, is masked off), a column's from
// two whole rows at once, as saturated absolute differences. Line tests: a
// line is smooth when every step is at most 1, constant when every step is 0.
// Step statistics: the largest step by PMAXUB over the valid lanes, the
// counted steps (non-zero, or larger than 1) by a lane mask and its
// population count, and their sum by PSADBW of the masked steps.
#if defined(__x86_64__)
#include <emmintrin.h>

#include "codec/avc/detect/content_forms.h"

namespace ns_codec::contk_forms {
namespace {

inline __m128i LoadRow(const uint8_t* p, int32_t size) {
    return size == 16 ? _mm_loadu_si128(reinterpret_cast<const __m128i*>(p))
                      : _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
}

inline __m128i AbsDiff(__m128i a, __m128i b) { return _mm_or_si128(_mm_subs_epu8(a, b), _mm_subs_epu8(b, a)); }

// 1 in bit i when lane i's step exceeds `limit` (0 or 1), for the first `lanes` lanes.
inline int32_t StepsAbove(__m128i d, int32_t limit, int32_t lanes) {
    const __m128i over = _mm_subs_epu8(d, _mm_set1_epi8(static_cast<char>(limit)));
    const int32_t zero = _mm_movemask_epi8(_mm_cmpeq_epi8(over, _mm_setzero_si128()));
    return ~zero & ((1 << lanes) - 1);
}

template <int kLimit>
bool HasLine(const uint8_t* p, int64_t stride, int32_t size) {
    // Rows: the steps between lanes x and x + 1 for x < size - 1.
    for (int32_t y = 0; y < size; ++y) {
        const __m128i row = LoadRow(p + y * stride, size);
        if (StepsAbove(AbsDiff(row, _mm_srli_si128(row, 1)), kLimit, size - 1) == 0) return true;
    }
    // Columns: a lane stays a candidate while all its vertical steps stay within the limit.
    int32_t columns = (1 << size) - 1;
    __m128i above = LoadRow(p, size);
    for (int32_t y = 1; y < size && columns != 0; ++y) {
        const __m128i row = LoadRow(p + y * stride, size);
        columns &= ~StepsAbove(AbsDiff(row, above), kLimit, size);
        above = row;
    }
    return columns != 0;
}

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

bool HasSmoothLineSse2(const uint8_t* p, int64_t stride, int32_t size) {
    if (size != 8 && size != 16) return contk::HasSmoothLineC(p, stride, size);
    return HasLine<1>(p, stride, size);
}

bool HasConstantLineSse2(const uint8_t* p, int64_t stride, int32_t size) {
    if (size != 8 && size != 16) return contk::HasConstantLineC(p, stride, size);
    return HasLine<0>(p, stride, size);
}

void GradientStatsAllSse2(const uint8_t* p, int64_t stride, int32_t size, rvcStepStats* h, rvcStepStats* v) {
    if (size != 8 && size != 16) return contk::GradientStatsAllC(p, stride, size, h, v);
    Stats<1>(p, stride, size, h, v);
}

void GradientStatsSse2(const uint8_t* p, int64_t stride, int32_t size, rvcStepStats* h, rvcStepStats* v) {
    if (size != 8 && size != 16) return contk::GradientStatsC(p, stride, size, h, v);
    Stats<2>(p, stride, size, h, v);
}

}  // namespace ns_codec::contk_forms
#endif
