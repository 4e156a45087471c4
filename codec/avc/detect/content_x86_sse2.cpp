// SSE2 forms of the content detector's line tests: a row's neighbour steps
// come from the row and the row shifted by one sample (the last lane, which
// has no neighbour, is masked off), a column's from two whole rows at once;
// a line is smooth when every saturated absolute step is at most 1, constant
// when every step is 0.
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

}  // namespace

bool HasSmoothLineSse2(const uint8_t* p, int64_t stride, int32_t size) {
    if (size != 8 && size != 16) return contk::HasSmoothLineC(p, stride, size);
    return HasLine<1>(p, stride, size);
}

bool HasConstantLineSse2(const uint8_t* p, int64_t stride, int32_t size) {
    if (size != 8 && size != 16) return contk::HasConstantLineC(p, stride, size);
    return HasLine<0>(p, stride, size);
}

}  // namespace ns_codec::contk_forms
#endif
