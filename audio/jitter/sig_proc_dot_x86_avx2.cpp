// The correlation kernel sixteen products a step (AVX2). Built with -mavx2.
#if defined(__x86_64__)
#include "audio/jitter/sig_proc_dot_forms.h"

#include <immintrin.h>

namespace simpleWren::kernels::dot_product64_forms {

namespace {
// Eight pairwise sums widened to 64 bits; a lane at INT32_MIN wrapped from
// +2^31 and gets 2^32 added back.
__m256i Widen(__m256i pairs) {
    const __m256i wrapped = _mm256_cmpeq_epi32(pairs, _mm256_set1_epi32(INT32_MIN));
    const __m256i two32 = _mm256_set1_epi64x(int64_t{1} << 32);
    const __m128i p0 = _mm256_castsi256_si128(pairs), p1 = _mm256_extracti128_si256(pairs, 1);
    const __m128i w0 = _mm256_castsi256_si128(wrapped), w1 = _mm256_extracti128_si256(wrapped, 1);
    // Sign extension turns a wrapped lane's mask of -1 into 64 one bits, so the AND keeps 2^32
    // there and 0 elsewhere: -2^31 + 2^32 = +2^31, the true pair sum.
    const __m256i lo = _mm256_add_epi64(_mm256_cvtepi32_epi64(p0), _mm256_and_si256(_mm256_cvtepi32_epi64(w0), two32));
    const __m256i hi = _mm256_add_epi64(_mm256_cvtepi32_epi64(p1), _mm256_and_si256(_mm256_cvtepi32_epi64(w1), two32));
    return _mm256_add_epi64(lo, hi);
}
}  // namespace

int64_t avx2(const int16_t* x, const int16_t* y, int n) {
    __m256i acc = _mm256_setzero_si256();
    int i = 0;
    // Only full blocks of 16 are loaded, so nothing past x[n - 1] or y[n - 1] is read; n = 35
    // leaves 3 products for the scalar loop below.
    for (; i + 16 <= n; i += 16) {
        const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(x + i));
        const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(y + i));
        acc = _mm256_add_epi64(acc, Widen(_mm256_madd_epi16(a, b)));
    }
    // The four 64-bit lanes fold to two, then the low and high lanes are moved out and added.
    const __m128i half = _mm_add_epi64(_mm256_castsi256_si128(acc), _mm256_extracti128_si256(acc, 1));
    int64_t sum = _mm_cvtsi128_si64(half) + _mm_cvtsi128_si64(_mm_unpackhi_epi64(half, half));
    for (; i < n; ++i) sum += static_cast<int32_t>(x[i]) * y[i];
    return sum;
}

}  // namespace simpleWren::kernels::dot_product64_forms
#endif
