// The correlation kernel eight products a step (SSE). Built with -msse4.1 only.
#if defined(__x86_64__)
#include "audio/jitter/sig_proc_dot_forms.h"

#include <immintrin.h>

namespace simpleWren::kernels::dot_product64_forms {

namespace {
// Four pairwise sums widened to two 64-bit lanes each half. A pair sum can
// only reach INT32_MIN by wrapping from +2^31 (both products (-32768)^2), so
// such a lane gets 2^32 added back.
__m128i Widen(__m128i pairs) {
    const __m128i wrapped = _mm_cmpeq_epi32(pairs, _mm_set1_epi32(INT32_MIN));
    const __m128i two32 = _mm_set1_epi64x(int64_t{1} << 32);
    const __m128i lo = _mm_add_epi64(_mm_cvtepi32_epi64(pairs), _mm_and_si128(_mm_cvtepi32_epi64(wrapped), two32));
    const __m128i hi = _mm_add_epi64(_mm_cvtepi32_epi64(_mm_srli_si128(pairs, 8)),
                                     _mm_and_si128(_mm_cvtepi32_epi64(_mm_srli_si128(wrapped, 8)), two32));
    return _mm_add_epi64(lo, hi);
}
}  // namespace

int64_t sse41(const int16_t* x, const int16_t* y, int n) {
    __m128i acc = _mm_setzero_si128();
    int i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(x + i));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(y + i));
        acc = _mm_add_epi64(acc, Widen(_mm_madd_epi16(a, b)));
    }
    int64_t sum = _mm_extract_epi64(acc, 0) + _mm_extract_epi64(acc, 1);
    for (; i < n; ++i) sum += static_cast<int32_t>(x[i]) * y[i];
    return sum;
}

}  // namespace simpleWren::kernels::dot_product64_forms
#endif
