// The shifted correlation kernel sixteen products a step (AVX2), four lags at
// a time. Built with -mavx2.
#if defined(__x86_64__)
#include "audio/jitter/sig_proc_xcorr_forms.h"

#include <immintrin.h>

#include <cstddef>

namespace simpleWren::kernels::cross_correlation_forms {

namespace {

// Handles one lag, for those left over when count is not a multiple of four. Lanes wrap modulo
// 2^32, so the order in which products are added cannot change the result.
int32_t Correlate(const int16_t* x, const int16_t* y, int length, int shift) {
    __m256i acc = _mm256_setzero_si256();
    const __m128i count = _mm_cvtsi32_si128(shift);
    int j = 0;
    // With no shift, madd may add products in pairs first. Its one overflowing case, four inputs
    // of -32768, wraps to INT32_MIN, which equals 2^31 modulo 2^32.
    if (shift == 0) {
        for (; j + 16 <= length; j += 16) {
            const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(x + j));
            const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(y + j));
            acc = _mm256_add_epi32(acc, _mm256_madd_epi16(a, b));
        }
    } else {
        for (; j + 16 <= length; j += 16) {
            const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(x + j));
            const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(y + j));
            // The low and high product halves interleave into full 32-bit products, so that each
            // is shifted on its own. The unpacks work within 128-bit halves and so reorder the
            // products, which a sum does not notice.
            const __m256i lo = _mm256_mullo_epi16(a, b), hi = _mm256_mulhi_epi16(a, b);
            acc = _mm256_add_epi32(acc, _mm256_sra_epi32(_mm256_unpacklo_epi16(lo, hi), count));
            acc = _mm256_add_epi32(acc, _mm256_sra_epi32(_mm256_unpackhi_epi16(lo, hi), count));
        }
    }
    __m128i half = _mm_add_epi32(_mm256_castsi256_si128(acc), _mm256_extracti128_si256(acc, 1));
    // 0x4E swaps the two 64-bit pairs and 0xB1 swaps neighbouring lanes, so after both adds each
    // lane holds the total.
    half = _mm_add_epi32(half, _mm_shuffle_epi32(half, 0x4E));
    half = _mm_add_epi32(half, _mm_shuffle_epi32(half, 0xB1));
    uint32_t sum = static_cast<uint32_t>(_mm_cvtsi128_si32(half));
    for (; j < length; ++j) sum += static_cast<uint32_t>((static_cast<int32_t>(x[j]) * y[j]) >> shift);
    return static_cast<int32_t>(sum);
}

}  // namespace

// A count of 0 writes nothing; a length of 0 writes 0 for each lag.
void avx2(int32_t* out, const int16_t* x, const int16_t* y, int length, int count, int shift, int step) {
    const __m128i amount = _mm_cvtsi32_si128(shift);
    // Clearing the low four bits rounds down to whole blocks: length 37 gives 32 and leaves 5
    // products per lag to the scalar loop.
    const int body = length & ~15;
    int i = 0;
    // Four lags a pass: each x block is loaded once, the four sums are
    // gathered with horizontal adds and the two halves added.
    for (; i + 4 <= count; i += 4) {
        // With a negative step the lags walk back from here: step = -1 puts the fourth at y0 - 3,
        // so those samples must exist in front of y.
        const int16_t* y0 = y + static_cast<ptrdiff_t>(i) * step;
        const ptrdiff_t d = step;
        __m256i acc[4] = {_mm256_setzero_si256(), _mm256_setzero_si256(), _mm256_setzero_si256(),
                          _mm256_setzero_si256()};
        for (int j = 0; j < body; j += 16) {
            const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(x + j));
            for (int l = 0; l < 4; ++l) {
                const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(y0 + l * d + j));
                if (shift == 0) {
                    acc[l] = _mm256_add_epi32(acc[l], _mm256_madd_epi16(a, b));
                } else {
                    const __m256i lo = _mm256_mullo_epi16(a, b), hi = _mm256_mulhi_epi16(a, b);
                    acc[l] = _mm256_add_epi32(acc[l], _mm256_sra_epi32(_mm256_unpacklo_epi16(lo, hi), amount));
                    acc[l] = _mm256_add_epi32(acc[l], _mm256_sra_epi32(_mm256_unpackhi_epi16(lo, hi), amount));
                }
            }
        }
        // Each 128-bit half ends up with one partial sum per lag, in the order 0 to 3, so adding
        // the halves lines the totals up with out[i] to out[i + 3].
        const __m256i h = _mm256_hadd_epi32(_mm256_hadd_epi32(acc[0], acc[1]), _mm256_hadd_epi32(acc[2], acc[3]));
        const __m128i sums = _mm_add_epi32(_mm256_castsi256_si128(h), _mm256_extracti128_si256(h, 1));
        alignas(16) int32_t lanes[4];
        _mm_store_si128(reinterpret_cast<__m128i*>(lanes), sums);
        for (int l = 0; l < 4; ++l) {
            const int16_t* yl = y0 + l * d;
            uint32_t sum = static_cast<uint32_t>(lanes[l]);
            for (int j = body; j < length; ++j)
                sum += static_cast<uint32_t>((static_cast<int32_t>(x[j]) * yl[j]) >> shift);
            out[i + l] = static_cast<int32_t>(sum);
        }
    }
    for (; i < count; ++i) out[i] = Correlate(x, y + static_cast<ptrdiff_t>(i) * step, length, shift);
}

}  // namespace simpleWren::kernels::cross_correlation_forms
#endif
