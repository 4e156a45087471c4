// SSE4.1 forms of the cubic resampler's horizontal row kernels (the vertical
// ones are the SSE2 forms', which need nothing newer). Products of 16-bit
// taps and samples are summed in 32 bits by pairwise multiply-adds, as exact
// as the reference.
//   horizontal (upsample_horizontal_sse_body.h): each group of 4 taps reads
//     exactly its 4 pixels, whose bytes are regrouped by a byte shuffle so
//     that each pair of 16-bit lanes holds one channel of two neighbouring
//     taps.
#if defined(__x86_64__)

#include "vpp/upsample_forms.h"

#include <smmintrin.h>

namespace ns_vpp::kernels::upsample_forms {

namespace {

// Exactly N bytes (4, 8, 12 or 16) into the low bytes of a register.
template <int N>
inline __m128i load_bytes(const uint8_t* p) {
    if constexpr (N == 16) {
        return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    } else if constexpr (N == 4) {
        int32_t w;
        __builtin_memcpy(&w, p, 4);
        return _mm_cvtsi32_si128(w);
    } else {
        const __m128i v = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
        if constexpr (N == 8) return v;
        int32_t w;
        __builtin_memcpy(&w, p + 8, 4);
        return _mm_insert_epi32(v, w, 2);
    }
}

// Byte order within a group of 4 taps of C channels: {channel c of tap 0, of
// tap 1} for each c, then the same for taps 2 and 3 from byte 8 on.
template <int C>
inline __m128i regroup() {
    if constexpr (C == 1) return _mm_setr_epi8(0, 1, 2, 3, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
    else if constexpr (C == 3) return _mm_setr_epi8(0, 3, 1, 4, 2, 5, -1, -1, 6, 9, 7, 10, 8, 11, -1, -1);
    else return _mm_setr_epi8(0, 4, 1, 5, 2, 6, 3, 7, 8, 12, 9, 13, 10, 14, 11, 15);
}

inline __m128i widen_lo(__m128i v) { return _mm_cvtepu8_epi16(v); }

template <int C>
inline __m128i group_sums(__m128i bytes, __m128i wlo, __m128i whi) {
    const __m128i v = _mm_shuffle_epi8(bytes, regroup<C>());
    const __m128i lo = _mm_madd_epi16(_mm_cvtepu8_epi16(v), wlo);
    if constexpr (C == 1)
        return lo;
    else
        return _mm_add_epi32(lo, _mm_madd_epi16(_mm_unpackhi_epi8(v, _mm_setzero_si128()), whi));
}

inline __m128i pair_sums(__m128i a, __m128i b) { return _mm_hadd_epi32(a, b); }

inline __m128i low_halves(__m128i v) {
    return _mm_shuffle_epi8(v, _mm_setr_epi8(0, 1, 4, 5, 8, 9, 12, 13, -1, -1, -1, -1, -1, -1, -1, -1));
}

#include "vpp/upsample_horizontal_sse_body.h"

}  // namespace

void fill_sse41(upsample::table& t) { fill_horizontal(t); }

}  // namespace ns_vpp::kernels::upsample_forms

#endif
