// SSE2 forms of the bilinear scaler's box means s5 (2:1), s4 (4:1) and s8
// (8:1), for processors without SSSE3: byte pairs are summed by masking the
// even bytes and shifting down the odd ones, eight-byte groups by the sum of
// absolute differences against zero. Every sum is exact (at most 64 x 255
// + 32), so the bytes are the reference's. A row whose group count is not a
// multiple of the step ends with one step over its last groups (rewriting
// some outputs with the same bytes); rows narrower than one step go to the
// reference. Every load stays inside the source blocks of the groups it
// serves.
#if defined(__x86_64__)

#include "vpp/bilinear_forms.h"

#include <emmintrin.h>

namespace ns_vpp::kernels::bilinear_forms {

namespace {

inline __m128i load(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
inline void store(uint8_t* p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }
inline void store8(uint8_t* p, __m128i v) { _mm_storel_epi64(reinterpret_cast<__m128i*>(p), v); }

// Calls `step(x)` for x = 0, N, 2N, ... and last for x = count - N; count >= N.
template <int N, class Step>
inline void steps(int32_t count, Step step) {
    for (int32_t x = 0;; x += N) {
        if (x > count - N) x = count - N;
        step(x);
        if (x == count - N) break;
    }
}

// The sums of the byte pairs (0, 1), (2, 3), ... of v in 16-bit lanes.
inline __m128i pair_sums(__m128i v) {
    const __m128i even = _mm_set1_epi16(0x00FF);
    return _mm_add_epi16(_mm_and_si128(v, even), _mm_srli_epi16(v, 8));
}

// s5: 16 groups a step.
void down2(const uint8_t* src, int64_t ss, uint8_t* dst, int64_t ds, int32_t gx, int32_t gy) {
    if (gx < 16) return ref.down2(src, ss, dst, ds, gx, gy);
    const __m128i two = _mm_set1_epi16(2);
    for (int32_t y = 0; y < gy; ++y) {
        const uint8_t* a = src + 2 * y * ss;
        const uint8_t* b = a + ss;
        uint8_t* d = dst + y * ds;
        steps<16>(gx, [&](int32_t x) {
            const __m128i s0 = _mm_add_epi16(pair_sums(load(a + 2 * x)), pair_sums(load(b + 2 * x)));
            const __m128i s1 = _mm_add_epi16(pair_sums(load(a + 2 * x + 16)), pair_sums(load(b + 2 * x + 16)));
            store(d + x, _mm_packus_epi16(_mm_srli_epi16(_mm_add_epi16(s0, two), 2),
                                          _mm_srli_epi16(_mm_add_epi16(s1, two), 2)));
        });
    }
}

// The sums of the four-byte groups of v in 32-bit lanes, from its pair sums.
inline __m128i quad_sums(__m128i pairs) {
    const __m128i low = _mm_set1_epi32(0xFFFF);
    return _mm_add_epi32(_mm_and_si128(pairs, low), _mm_srli_epi32(pairs, 16));
}

// s4: 8 groups a step.
void down4(const uint8_t* src, int64_t ss, uint8_t* dst, int64_t ds, int32_t gx, int32_t gy) {
    if (gx < 8) return ref.down4(src, ss, dst, ds, gx, gy);
    const __m128i eight = _mm_set1_epi16(8);
    for (int32_t y = 0; y < gy; ++y) {
        const uint8_t* p = src + 4 * y * ss;
        uint8_t* d = dst + y * ds;
        steps<8>(gx, [&](int32_t x) {
            __m128i lo = _mm_setzero_si128(), hi = _mm_setzero_si128();
            for (int r = 0; r < 4; ++r) {
                lo = _mm_add_epi16(lo, pair_sums(load(p + r * ss + 4 * x)));
                hi = _mm_add_epi16(hi, pair_sums(load(p + r * ss + 4 * x + 16)));
            }
            // At most 16 x 255 per group: the signed pack keeps it.
            const __m128i sums = _mm_packs_epi32(quad_sums(lo), quad_sums(hi));
            const __m128i means = _mm_srli_epi16(_mm_add_epi16(sums, eight), 4);
            store8(d + x, _mm_packus_epi16(means, means));
        });
    }
}

// s8: 8 groups a step, each row's eight bytes summed by SAD against zero.
void down8(const uint8_t* src, int64_t ss, uint8_t* dst, int64_t ds, int32_t gx, int32_t gy) {
    if (gx < 8) return ref.down8(src, ss, dst, ds, gx, gy);
    const __m128i zero = _mm_setzero_si128(), round = _mm_set1_epi16(32);
    for (int32_t y = 0; y < gy; ++y) {
        const uint8_t* p = src + 8 * y * ss;
        uint8_t* d = dst + y * ds;
        steps<8>(gx, [&](int32_t x) {
            __m128i acc[4] = {zero, zero, zero, zero};
            for (int r = 0; r < 8; ++r)
                for (int k = 0; k < 4; ++k)
                    acc[k] = _mm_add_epi64(acc[k], _mm_sad_epu8(load(p + r * ss + 8 * x + 16 * k), zero));
            // 64-bit lanes {g} (at most 64 x 255) to 32-bit {g, 0, g, 0}, then
            // the signed packs give 16-bit {g0..g3, ...} and {g0..g7}.
            const __m128i a = _mm_packs_epi32(acc[0], acc[1]), b = _mm_packs_epi32(acc[2], acc[3]);
            const __m128i sums = _mm_srli_epi16(_mm_add_epi16(_mm_packs_epi32(a, b), round), 6);
            store8(d + x, _mm_packus_epi16(sums, sums));
        });
    }
}

}  // namespace

void fill_sse2(bilinear::table& t) {
    t.down2 = down2;
    t.down4 = down4;
    t.down8 = down8;
}

}  // namespace ns_vpp::kernels::bilinear_forms

#endif
