// SSE2 forms of the cubic resampler's row kernels, for processors without
// byte shuffles or widening loads. Products of 16-bit taps and samples are
// summed in 32 bits by pairwise multiply-adds, as exact as the reference.
//   vertical: 16 output bytes a step, then 8, the rows of a tap pair
//     interleaved; a count that is not a multiple of 8 ends with one step over
//     its last 8 bytes; fewer than 8 go to the reference.
//   horizontal (upsample_horizontal_sse_body.h): each group of 4 taps reads
//     exactly its 4 pixels, widened to 16 bits; the channels of taps 0 and 1
//     (and of taps 2 and 3) are interleaved by shifting the register down by
//     a pixel, so each pair of 16-bit lanes holds one channel of two
//     neighbouring taps.
#if defined(__x86_64__)

#include "vpp/upsample_forms.h"

#include <emmintrin.h>

namespace ns_vpp::kernels::upsample_forms {

namespace {

// Eight outputs at src + i as words (before the pack to bytes).
template <int T>
inline __m128i vertical_words(const int16_t* src, const __m128i* w, int64_t stride) {
    __m128i lo = _mm_set1_epi32(1 << 19), hi = lo;
    for (int k = 0; k < T / 2; ++k) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + (2 * k) * stride));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + (2 * k + 1) * stride));
        lo = _mm_add_epi32(lo, _mm_madd_epi16(_mm_unpacklo_epi16(a, b), w[k]));
        hi = _mm_add_epi32(hi, _mm_madd_epi16(_mm_unpackhi_epi16(a, b), w[k]));
    }
    return _mm_packs_epi32(_mm_srai_epi32(lo, 20), _mm_srai_epi32(hi, 20));
}

template <int T>
void vertical(const int16_t* src, const int16_t* taps, uint8_t* dst, int32_t count, int64_t stride, int32_t tap_count) {
    if (count < 8) return upsample::rvcCUpsample_kernel0_c(src, taps, dst, count, stride, tap_count);
    __m128i w[T / 2];
    for (int k = 0; k < T / 2; ++k)
        w[k] =
            _mm_set1_epi32(static_cast<int32_t>((static_cast<uint32_t>(static_cast<uint16_t>(taps[2 * k + 1])) << 16) |
                                                static_cast<uint16_t>(taps[2 * k])));
    int32_t i = 0;
    for (; i + 16 <= count; i += 16)
        _mm_storeu_si128(
            reinterpret_cast<__m128i*>(dst + i),
            _mm_packus_epi16(vertical_words<T>(src + i, w, stride), vertical_words<T>(src + i + 8, w, stride)));
    for (; i < count; i += 8) {
        if (i > count - 8) i = count - 8;
        const __m128i words = vertical_words<T>(src + i, w, stride);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(dst + i), _mm_packus_epi16(words, words));
    }
}

inline __m128i widen_lo(__m128i v) { return _mm_unpacklo_epi8(v, _mm_setzero_si128()); }

inline __m128i load4(const uint8_t* p) {
    int32_t w;
    __builtin_memcpy(&w, p, 4);
    return _mm_cvtsi32_si128(w);
}

// Exactly N bytes (4, 12 or 16) into the low bytes of a register.
template <int N>
inline __m128i load_bytes(const uint8_t* p) {
    if constexpr (N == 16)
        return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    else if constexpr (N == 4)
        return load4(p);
    else
        return _mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)), load4(p + 8));
}

// The 4 x C bytes of a group of 4 taps multiply-added with the group's taps:
// 32-bit lane c holds channel c's sum over the group (C of 3 or 4), or lanes 0
// and 1 hold the two halves of the one channel's sum (C of 1).
template <int C>
inline __m128i group_sums(__m128i bytes, __m128i wlo, __m128i whi) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i lo = widen_lo(bytes);
    if constexpr (C == 1) {
        return _mm_madd_epi16(lo, wlo);
    } else {
        const __m128i hi = _mm_unpackhi_epi8(bytes, zero);
        // Samples of taps 2 and 3 start at lanes 2C and 3C.
        __m128i tap2, tap3;
        if constexpr (C == 4) {
            tap2 = hi;
            tap3 = _mm_srli_si128(hi, 8);
        } else {
            tap2 = _mm_or_si128(_mm_srli_si128(lo, 12), _mm_slli_si128(hi, 4));
            tap3 = _mm_srli_si128(hi, 2);
        }
        const __m128i first = _mm_unpacklo_epi16(lo, _mm_srli_si128(lo, 2 * C));
        const __m128i second = _mm_unpacklo_epi16(tap2, tap3);
        return _mm_add_epi32(_mm_madd_epi16(first, wlo), _mm_madd_epi16(second, whi));
    }
}

// The low 16 bits of each 32-bit lane, as the reference stores them, packed
// into the low four 16-bit lanes.
inline __m128i low_halves(__m128i v) {
    const __m128i s = _mm_srai_epi32(_mm_slli_epi32(v, 16), 16);
    return _mm_packs_epi32(s, s);
}

// Lanes (a0 + a1, a2 + a3, b0 + b1, b2 + b3).
inline __m128i pair_sums(__m128i a, __m128i b) {
    const __m128 fa = _mm_castsi128_ps(a), fb = _mm_castsi128_ps(b);
    const __m128i even = _mm_castps_si128(_mm_shuffle_ps(fa, fb, _MM_SHUFFLE(2, 0, 2, 0)));
    const __m128i odd = _mm_castps_si128(_mm_shuffle_ps(fa, fb, _MM_SHUFFLE(3, 1, 3, 1)));
    return _mm_add_epi32(even, odd);
}

#include "vpp/upsample_horizontal_sse_body.h"

// The table's positions under their names: vertical 4, 8 and 12 taps;
// horizontal 4, 8 and 12 taps of 1, 3 and 4 channels.
void rvcCUpsample_kernel0_sse2(const int16_t* src, const int16_t* taps, uint8_t* dst, int32_t count, int64_t stride,
                               int32_t tap_count) {
    vertical<4>(src, taps, dst, count, stride, tap_count);
}
void rvcCUpsample_kernel1_sse2(const int16_t* src, const int16_t* taps, uint8_t* dst, int32_t count, int64_t stride,
                               int32_t tap_count) {
    vertical<8>(src, taps, dst, count, stride, tap_count);
}
void rvcCUpsample_kernel2_sse2(const int16_t* src, const int16_t* taps, uint8_t* dst, int32_t count, int64_t stride,
                               int32_t tap_count) {
    vertical<12>(src, taps, dst, count, stride, tap_count);
}
void rvcCUpsample_kernel3_sse2(const uint8_t* src, const int16_t* taps, int16_t* dst, int32_t rows, int64_t src_stride,
                               int64_t dst_stride, int32_t channels, int32_t tap_count) {
    horizontal<4, 1>(src, taps, dst, rows, src_stride, dst_stride, channels, tap_count);
}
void rvcCUpsample_kernel4_sse2(const uint8_t* src, const int16_t* taps, int16_t* dst, int32_t rows, int64_t src_stride,
                               int64_t dst_stride, int32_t channels, int32_t tap_count) {
    horizontal<4, 3>(src, taps, dst, rows, src_stride, dst_stride, channels, tap_count);
}
void rvcCUpsample_kernel5_sse2(const uint8_t* src, const int16_t* taps, int16_t* dst, int32_t rows, int64_t src_stride,
                               int64_t dst_stride, int32_t channels, int32_t tap_count) {
    horizontal<4, 4>(src, taps, dst, rows, src_stride, dst_stride, channels, tap_count);
}
void rvcCUpsample_kernel6_sse2(const uint8_t* src, const int16_t* taps, int16_t* dst, int32_t rows, int64_t src_stride,
                               int64_t dst_stride, int32_t channels, int32_t tap_count) {
    horizontal<8, 1>(src, taps, dst, rows, src_stride, dst_stride, channels, tap_count);
}
void rvcCUpsample_kernel7_sse2(const uint8_t* src, const int16_t* taps, int16_t* dst, int32_t rows, int64_t src_stride,
                               int64_t dst_stride, int32_t channels, int32_t tap_count) {
    horizontal<8, 3>(src, taps, dst, rows, src_stride, dst_stride, channels, tap_count);
}
void rvcCUpsample_kernel8_sse2(const uint8_t* src, const int16_t* taps, int16_t* dst, int32_t rows, int64_t src_stride,
                               int64_t dst_stride, int32_t channels, int32_t tap_count) {
    horizontal<8, 4>(src, taps, dst, rows, src_stride, dst_stride, channels, tap_count);
}
void rvcCUpsample_kernel9_sse2(const uint8_t* src, const int16_t* taps, int16_t* dst, int32_t rows, int64_t src_stride,
                               int64_t dst_stride, int32_t channels, int32_t tap_count) {
    horizontal<12, 1>(src, taps, dst, rows, src_stride, dst_stride, channels, tap_count);
}
void rvcCUpsample_kernel10_sse2(const uint8_t* src, const int16_t* taps, int16_t* dst, int32_t rows, int64_t src_stride,
                                int64_t dst_stride, int32_t channels, int32_t tap_count) {
    horizontal<12, 3>(src, taps, dst, rows, src_stride, dst_stride, channels, tap_count);
}
void rvcCUpsample_kernel11_sse2(const uint8_t* src, const int16_t* taps, int16_t* dst, int32_t rows, int64_t src_stride,
                                int64_t dst_stride, int32_t channels, int32_t tap_count) {
    horizontal<12, 4>(src, taps, dst, rows, src_stride, dst_stride, channels, tap_count);
}

}  // namespace

void fill_sse2(upsample::table& t) {
    t.vertical[0] = rvcCUpsample_kernel0_sse2;
    t.vertical[1] = rvcCUpsample_kernel1_sse2;
    t.vertical[2] = rvcCUpsample_kernel2_sse2;
    t.horizontal[0] = rvcCUpsample_kernel3_sse2;
    t.horizontal[1] = rvcCUpsample_kernel4_sse2;
    t.horizontal[2] = rvcCUpsample_kernel5_sse2;
    t.horizontal[3] = rvcCUpsample_kernel6_sse2;
    t.horizontal[4] = rvcCUpsample_kernel7_sse2;
    t.horizontal[5] = rvcCUpsample_kernel8_sse2;
    t.horizontal[6] = rvcCUpsample_kernel9_sse2;
    t.horizontal[7] = rvcCUpsample_kernel10_sse2;
    t.horizontal[8] = rvcCUpsample_kernel11_sse2;
}

}  // namespace ns_vpp::kernels::upsample_forms

#endif
