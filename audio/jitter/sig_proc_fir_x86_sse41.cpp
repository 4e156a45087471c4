// The FIR kernel four outputs a step (SSE). Built with -msse4.1 only.
//
// Each output is the sum of an 8- or 16-sample window times the reversed
// filter (zero beyond its taps): pairwise products (madd), then the four
// outputs' lanes added across (hadd). Windows that would reach past the last
// input sample are left to the reference.
#if defined(__x86_64__)
#include "audio/jitter/sig_proc_fir_forms.h"

#include <immintrin.h>

#include <cstddef>

namespace simpleWren::kernels::fir_decimate_forms {

namespace {

__m128i Load(const int16_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }

}  // namespace

void sse41(const int16_t* x, int16_t* out, int count, const int16_t* filter, int taps, int factor) {
    if (count <= 0) return;
    if (!vector_fits(filter, taps) || factor < 1) {
        ref(x, out, count, filter, taps, factor);
        return;
    }
    alignas(16) int16_t reversed[16] = {};
    for (int k = 0; k < taps; ++k) reversed[taps - 1 - k] = filter[k];
    const __m128i f0 = _mm_load_si128(reinterpret_cast<const __m128i*>(reversed));
    const __m128i f1 = _mm_load_si128(reinterpret_cast<const __m128i*>(reversed + 8));
    const int window = taps <= 8 ? 8 : 16;
    // Output j reads x[j * factor - (taps - 1)] onwards, window samples; the
    // last readable sample is x[(count - 1) * factor].
    const int64_t last = static_cast<int64_t>(count - 1) * factor;
    const __m128i round = _mm_set1_epi32(2048);
    int j = 0;
    for (; j + 4 <= count && static_cast<int64_t>(j + 3) * factor - (taps - 1) + window - 1 <= last; j += 4) {
        __m128i m[4];
        for (int i = 0; i < 4; ++i) {
            const int16_t* s = x + static_cast<ptrdiff_t>(j + i) * factor - (taps - 1);
            m[i] = _mm_madd_epi16(Load(s), f0);
            if (window == 16) m[i] = _mm_add_epi32(m[i], _mm_madd_epi16(Load(s + 8), f1));
        }
        const __m128i sums = _mm_hadd_epi32(_mm_hadd_epi32(m[0], m[1]), _mm_hadd_epi32(m[2], m[3]));
        const __m128i v = _mm_srai_epi32(_mm_add_epi32(sums, round), 12);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out + j), _mm_packs_epi32(v, v));
    }
    if (j < count) ref(x + static_cast<ptrdiff_t>(j) * factor, out + j, count - j, filter, taps, factor);
}

}  // namespace simpleWren::kernels::fir_decimate_forms
#endif
