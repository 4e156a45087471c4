// SSE4.1 forms of the cubic resampler's row kernels. Products of 16-bit taps
// and samples are summed in 32 bits by pairwise multiply-adds, as exact as
// the reference.
//   vertical: 8 output bytes a step, the rows of a tap pair interleaved; a
//     count that is not a multiple of 8 ends with one step over its last 8
//     bytes; fewer than 8 go to the reference.
//   horizontal: one row a step (four for one channel); each group of 4 taps
//     reads exactly its 4 pixels, whose bytes are regrouped so that each pair
//     of 16-bit lanes holds one channel of two neighbouring taps.
#if defined(__x86_64__)

#include "vpp/upsample_forms.h"

#include <smmintrin.h>

namespace ns_vpp::kernels::upsample_forms {

namespace {

template <int T>
void vertical(const int16_t* src, const int16_t* taps, uint8_t* dst, int32_t count, int64_t stride, int32_t tap_count) {
    if (count < 8) return upsample::vertical_ref(src, taps, dst, count, stride, tap_count);
    __m128i w[T / 2];
    for (int k = 0; k < T / 2; ++k)
        w[k] =
            _mm_set1_epi32(static_cast<int32_t>((static_cast<uint32_t>(static_cast<uint16_t>(taps[2 * k + 1])) << 16) |
                                                static_cast<uint16_t>(taps[2 * k])));
    const __m128i round = _mm_set1_epi32(1 << 19);
    for (int32_t i = 0;; i += 8) {
        if (i > count - 8) i = count - 8;
        __m128i lo = round, hi = round;
        for (int k = 0; k < T / 2; ++k) {
            const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i + (2 * k) * stride));
            const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i + (2 * k + 1) * stride));
            lo = _mm_add_epi32(lo, _mm_madd_epi16(_mm_unpacklo_epi16(a, b), w[k]));
            hi = _mm_add_epi32(hi, _mm_madd_epi16(_mm_unpackhi_epi16(a, b), w[k]));
        }
        const __m128i words = _mm_packs_epi32(_mm_srai_epi32(lo, 20), _mm_srai_epi32(hi, 20));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(dst + i), _mm_packus_epi16(words, words));
        if (i == count - 8) break;
    }
}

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

template <int T, int C>
void horizontal(const uint8_t* src, const int16_t* taps, int16_t* dst, int32_t rows, int64_t src_stride,
                int64_t dst_stride, int32_t, int32_t) {
    constexpr int groups = T / 4;
    const __m128i order = regroup<C>();
    // Per group: weights of the low and the high 8 lanes.
    __m128i wlo[groups], whi[groups];
    for (int g = 0; g < groups; ++g) {
        const int16_t* t = taps + 4 * g;
        if constexpr (C == 1) {
            wlo[g] = _mm_setr_epi16(t[0], t[1], t[2], t[3], 0, 0, 0, 0);
            whi[g] = _mm_setzero_si128();
        } else {
            wlo[g] = _mm_setr_epi16(t[0], t[1], t[0], t[1], t[0], t[1], t[0], t[1]);
            whi[g] = _mm_setr_epi16(t[2], t[3], t[2], t[3], t[2], t[3], t[2], t[3]);
        }
    }
    const __m128i round = _mm_set1_epi32(128);
    const __m128i low_halves = _mm_setr_epi8(0, 1, 4, 5, 8, 9, 12, 13, -1, -1, -1, -1, -1, -1, -1, -1);
    int32_t r = 0;
    if constexpr (C == 1) {
        // Four rows a step: each group's 4 bytes of the four rows in one
        // register, multiply-added with the group's taps twice over.
        __m128i w2[groups];
        for (int g = 0; g < groups; ++g) w2[g] = _mm_unpacklo_epi64(wlo[g], wlo[g]);
        for (; r + 4 <= rows; r += 4) {
            __m128i lo = _mm_setzero_si128(), hi = _mm_setzero_si128();
            for (int g = 0; g < groups; ++g) {
                int32_t b[4];
                for (int k = 0; k < 4; ++k) __builtin_memcpy(&b[k], src + (r + k) * src_stride + 4 * g, 4);
                const __m128i v = _mm_setr_epi32(b[0], b[1], b[2], b[3]);
                lo = _mm_add_epi32(lo, _mm_madd_epi16(_mm_cvtepu8_epi16(v), w2[g]));
                hi = _mm_add_epi32(hi, _mm_madd_epi16(_mm_unpackhi_epi8(v, _mm_setzero_si128()), w2[g]));
            }
            const __m128i out = _mm_srai_epi32(_mm_add_epi32(_mm_hadd_epi32(lo, hi), round), 8);
            dst[r * dst_stride] = static_cast<int16_t>(_mm_extract_epi16(out, 0));
            dst[(r + 1) * dst_stride] = static_cast<int16_t>(_mm_extract_epi16(out, 2));
            dst[(r + 2) * dst_stride] = static_cast<int16_t>(_mm_extract_epi16(out, 4));
            dst[(r + 3) * dst_stride] = static_cast<int16_t>(_mm_extract_epi16(out, 6));
        }
    }
    for (; r < rows; ++r) {
        const uint8_t* p = src + r * src_stride;
        __m128i acc = _mm_setzero_si128();
        for (int g = 0; g < groups; ++g) {
            const __m128i v = _mm_shuffle_epi8(load_bytes<4 * C>(p + 4 * C * g), order);
            acc = _mm_add_epi32(acc, _mm_madd_epi16(_mm_cvtepu8_epi16(v), wlo[g]));
            if constexpr (C != 1)
                acc = _mm_add_epi32(acc, _mm_madd_epi16(_mm_unpackhi_epi8(v, _mm_setzero_si128()), whi[g]));
        }
        if constexpr (C == 1) acc = _mm_add_epi32(acc, _mm_shuffle_epi32(acc, 0x55));  // lanes 0 + 1
        // The low 16 bits of each sum, as the reference stores them.
        const __m128i out = _mm_srai_epi32(_mm_add_epi32(acc, round), 8);
        const __m128i words = _mm_shuffle_epi8(out, low_halves);
        int16_t* d = dst + r * dst_stride;
        if constexpr (C == 1) {
            d[0] = static_cast<int16_t>(_mm_extract_epi16(words, 0));
        } else if constexpr (C == 3) {
            const int64_t all = _mm_cvtsi128_si64(words);
            __builtin_memcpy(d, &all, 6);
        } else {
            _mm_storel_epi64(reinterpret_cast<__m128i*>(d), words);
        }
    }
}

}  // namespace

void fill_sse41(upsample::table& t) {
    t.vertical[0] = vertical<4>;
    t.vertical[1] = vertical<8>;
    t.vertical[2] = vertical<12>;
    t.horizontal[0] = horizontal<4, 1>;
    t.horizontal[1] = horizontal<4, 3>;
    t.horizontal[2] = horizontal<4, 4>;
    t.horizontal[3] = horizontal<8, 1>;
    t.horizontal[4] = horizontal<8, 3>;
    t.horizontal[5] = horizontal<8, 4>;
    t.horizontal[6] = horizontal<12, 1>;
    t.horizontal[7] = horizontal<12, 3>;
    t.horizontal[8] = horizontal<12, 4>;
}

}  // namespace ns_vpp::kernels::upsample_forms

#endif
