// The shifted correlation kernel eight products a step (SSE), four lags at a
// time. Built with -msse4.1 only.
#if defined(__x86_64__)
#include "audio/jitter/sig_proc_xcorr_forms.h"

#include <immintrin.h>

#include <cstddef>

namespace simpleWren::kernels::cross_correlation_forms {

namespace {

// Four lanes of wrapping 32-bit sums of (x[j] * y[j]) >> shift.
int32_t Correlate(const int16_t* x, const int16_t* y, int length, int shift) {
    __m128i acc = _mm_setzero_si128();
    // The shift is known only at run time, so it sits in a register, the form in which
    // _mm_sra_epi32 takes its amount.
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
            // mullo yields the low 16 bits of each product and mulhi the signed high 16: 300 *
            // -200 = -60000 splits into 5536 and -1, and -1 * 65536 + 5536 restores it.
            const __m128i lo = _mm_mullo_epi16(a, b), hi = _mm_mulhi_epi16(a, b);
            // The shift must be arithmetic to match the scalar >> on negative products: -3 shifted
            // by 1 gives -2 in both.
            acc = _mm_add_epi32(acc, _mm_sra_epi32(_mm_unpacklo_epi16(lo, hi), count));
            acc = _mm_add_epi32(acc, _mm_sra_epi32(_mm_unpackhi_epi16(lo, hi), count));
        }
    }
    // Adding the swapped 64-bit pairs, then the swapped neighbours, leaves the full sum in the
    // lowest lane.
    acc = _mm_add_epi32(acc, _mm_shuffle_epi32(acc, 0x4E));
    acc = _mm_add_epi32(acc, _mm_shuffle_epi32(acc, 0xB1));
    uint32_t sum = static_cast<uint32_t>(_mm_cvtsi128_si32(acc));
    for (; j < length; ++j) sum += static_cast<uint32_t>((static_cast<int32_t>(x[j]) * y[j]) >> shift);
    return static_cast<int32_t>(sum);
}

}  // namespace

// Lags go through in groups of four, with the rest left to Correlate. Both paths give the same
// values, so the grouping affects speed only.
void sse41(int32_t* out, const int16_t* x, const int16_t* y, int length, int count, int shift, int step) {
    const __m128i amount = _mm_cvtsi32_si128(shift);
    // Every lag shares this block limit: length 21 gives 16, and the last 5 products are added one
    // by one.
    const int body = length & ~7;
    int i = 0;
    // Four lags a pass: each x block is loaded once, the four sums are
    // gathered with two rounds of horizontal adds.
    for (; i + 4 <= count; i += 4) {
        // The index is widened before the multiplication, so a large lag times step does not
        // overflow int.
        const int16_t* y0 = y + static_cast<ptrdiff_t>(i) * step;
        const ptrdiff_t d = step;
        __m128i acc[4] = {_mm_setzero_si128(), _mm_setzero_si128(), _mm_setzero_si128(), _mm_setzero_si128()};
        for (int j = 0; j < body; j += 8) {
            const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(x + j));
            for (int l = 0; l < 4; ++l) {
                const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(y0 + l * d + j));
                // The shift of 0 takes the cheaper madd path. Any other shift needs separate
                // products, since madd would add two before they could be shifted.
                if (shift == 0) {
                    acc[l] = _mm_add_epi32(acc[l], _mm_madd_epi16(a, b));
                } else {
                    const __m128i lo = _mm_mullo_epi16(a, b), hi = _mm_mulhi_epi16(a, b);
                    acc[l] = _mm_add_epi32(acc[l], _mm_sra_epi32(_mm_unpacklo_epi16(lo, hi), amount));
                    acc[l] = _mm_add_epi32(acc[l], _mm_sra_epi32(_mm_unpackhi_epi16(lo, hi), amount));
                }
            }
        }
        // Lane l of the result is the whole of acc[l], because the first round leaves two partial
        // sums per lag and the second joins them.
        const __m128i sums = _mm_hadd_epi32(_mm_hadd_epi32(acc[0], acc[1]), _mm_hadd_epi32(acc[2], acc[3]));
        alignas(16) int32_t lanes[4];
        _mm_store_si128(reinterpret_cast<__m128i*>(lanes), sums);
        for (int l = 0; l < 4; ++l) {
            const int16_t* yl = y0 + l * d;
            uint32_t sum = static_cast<uint32_t>(lanes[l]);
            // The tail continues from the lane's value in unsigned arithmetic, so it wraps just as
            // the vector lanes do.
            for (int j = body; j < length; ++j)
                sum += static_cast<uint32_t>((static_cast<int32_t>(x[j]) * yl[j]) >> shift);
            out[i + l] = static_cast<int32_t>(sum);
        }
    }
    // At most three lags remain here: count = 10 makes two passes above and leaves lags 8 and 9.
    for (; i < count; ++i) out[i] = Correlate(x, y + static_cast<ptrdiff_t>(i) * step, length, shift);
}

}  // namespace simpleWren::kernels::cross_correlation_forms
#endif
