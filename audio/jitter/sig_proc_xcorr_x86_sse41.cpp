// The shifted correlation kernel eight products a step (SSE). Built with
// -msse4.1 only.
#if defined(__x86_64__)
#include "audio/jitter/sig_proc_xcorr_forms.h"

#include <immintrin.h>

#include <cstddef>

namespace simpleWren::kernels::cross_correlation_forms {

namespace {

// Four lanes of wrapping 32-bit sums of (x[j] * y[j]) >> shift.
int32_t Correlate(const int16_t* x, const int16_t* y, int length, int shift) {
    __m128i acc = _mm_setzero_si128();
    const __m128i count = _mm_cvtsi32_si128(shift);
    int j = 0;
    if (shift == 0) {
        // Unshifted products may be added in pairs: the sums wrap alike.
        for (; j + 8 <= length; j += 8) {
            const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(x + j));
            const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(y + j));
            acc = _mm_add_epi32(acc, _mm_madd_epi16(a, b));
        }
    } else {
        for (; j + 8 <= length; j += 8) {
            const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(x + j));
            const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(y + j));
            const __m128i lo = _mm_mullo_epi16(a, b), hi = _mm_mulhi_epi16(a, b);
            acc = _mm_add_epi32(acc, _mm_sra_epi32(_mm_unpacklo_epi16(lo, hi), count));
            acc = _mm_add_epi32(acc, _mm_sra_epi32(_mm_unpackhi_epi16(lo, hi), count));
        }
    }
    acc = _mm_add_epi32(acc, _mm_shuffle_epi32(acc, 0x4E));
    acc = _mm_add_epi32(acc, _mm_shuffle_epi32(acc, 0xB1));
    uint32_t sum = static_cast<uint32_t>(_mm_cvtsi128_si32(acc));
    for (; j < length; ++j) sum += static_cast<uint32_t>((static_cast<int32_t>(x[j]) * y[j]) >> shift);
    return static_cast<int32_t>(sum);
}

}  // namespace

void sse41(int32_t* out, const int16_t* x, const int16_t* y, int length, int count, int shift, int step) {
    for (int i = 0; i < count; ++i) out[i] = Correlate(x, y + static_cast<ptrdiff_t>(i) * step, length, shift);
}

}  // namespace simpleWren::kernels::cross_correlation_forms
#endif
