// The FIR kernel eight outputs a step (AVX2). Built with -mavx2.
//
// Each output is the sum of an 8-sample (filters up to 8 taps, two windows
// per register) or 16-sample window times the reversed filter (zero beyond
// its taps): pairwise products (madd), the eight outputs' lanes added across
// (hadd within each half, then the halves for the long windows). Windows that would
// reach past the last input sample are left to the reference.
#if defined(__x86_64__)
#include "audio/jitter/sig_proc_fir_forms.h"

#include <immintrin.h>

#include <cstddef>

namespace simpleWren::kernels::fir_decimate_forms {

namespace {

__m256i Load(const int16_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }

}  // namespace

void avx2(const int16_t* x, int16_t* out, int count, const int16_t* filter, int taps, int factor) {
    if (count <= 0) return;
    if (!vector_fits(filter, taps) || factor < 1) {
        ref(x, out, count, filter, taps, factor);
        return;
    }
    alignas(32) int16_t reversed[16] = {};
    for (int k = 0; k < taps; ++k) reversed[taps - 1 - k] = filter[k];
    const __m256i f = _mm256_load_si256(reinterpret_cast<const __m256i*>(reversed));
    const int64_t last = static_cast<int64_t>(count - 1) * factor;
    const __m256i round = _mm256_set1_epi32(2048);
    int j = 0;
    if (taps <= 8) {
        // Short filters: two 8-sample windows per register, outputs j..j+3 in
        // the low halves and j+4..j+7 in the high ones.
        const __m256i f2 = _mm256_permute2x128_si256(f, f, 0x00);
        for (; j + 8 <= count && static_cast<int64_t>(j + 7) * factor - (taps - 1) + 7 <= last; j += 8) {
            __m256i m[4];
            for (int i = 0; i < 4; ++i) {
                const int16_t* lo = x + static_cast<ptrdiff_t>(j + i) * factor - (taps - 1);
                const int16_t* hi = x + static_cast<ptrdiff_t>(j + i + 4) * factor - (taps - 1);
                const __m256i w = _mm256_inserti128_si256(
                    _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(lo))),
                    _mm_loadu_si128(reinterpret_cast<const __m128i*>(hi)), 1);
                m[i] = _mm256_madd_epi16(w, f2);
            }
            const __m256i sums = _mm256_hadd_epi32(_mm256_hadd_epi32(m[0], m[1]), _mm256_hadd_epi32(m[2], m[3]));
            const __m256i v = _mm256_srai_epi32(_mm256_add_epi32(sums, round), 12);
            const __m256i packed = _mm256_permute4x64_epi64(_mm256_packs_epi32(v, v), 0x08);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + j), _mm256_castsi256_si128(packed));
        }
    } else {
        for (; j + 8 <= count && static_cast<int64_t>(j + 7) * factor - (taps - 1) + 15 <= last; j += 8) {
            __m256i m[8];
            for (int i = 0; i < 8; ++i)
                m[i] = _mm256_madd_epi16(Load(x + static_cast<ptrdiff_t>(j + i) * factor - (taps - 1)), f);
            // Per half: [m0, m1, m2, m3] partial sums, then the halves added.
            const __m256i a = _mm256_hadd_epi32(_mm256_hadd_epi32(m[0], m[1]), _mm256_hadd_epi32(m[2], m[3]));
            const __m256i b = _mm256_hadd_epi32(_mm256_hadd_epi32(m[4], m[5]), _mm256_hadd_epi32(m[6], m[7]));
            const __m256i sums =
                _mm256_add_epi32(_mm256_permute2x128_si256(a, b, 0x20), _mm256_permute2x128_si256(a, b, 0x31));
            const __m256i v = _mm256_srai_epi32(_mm256_add_epi32(sums, round), 12);
            const __m256i packed = _mm256_permute4x64_epi64(_mm256_packs_epi32(v, v), 0x08);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + j), _mm256_castsi256_si128(packed));
        }
    }
    if (j < count) ref(x + static_cast<ptrdiff_t>(j) * factor, out + j, count - j, filter, taps, factor);
}

}  // namespace simpleWren::kernels::fir_decimate_forms
#endif
