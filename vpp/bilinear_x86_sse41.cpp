// SSE4.1 forms of the bilinear scaler's fixed-ratio down-samplers (s3 to
// s9; the general kernels are the SSE2 forms'). Fixed-ratio sums stay
// exact in 16-bit lanes (at most 64 x 255 + 32). A row
// whose group count is not a multiple of the step ends with one step over its
// last groups (rewriting some outputs with the same bytes); rows narrower
// than one step go to the reference. Every load stays inside the source
// blocks of the groups it serves.
#if defined(__x86_64__)

#include "vpp/bilinear_forms.h"

#include <smmintrin.h>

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

// s5: 16 groups a step.
void down2(const uint8_t* src, int64_t ss, uint8_t* dst, int64_t ds, int32_t gx, int32_t gy) {
    if (gx < 16) return ref.down2to1(src, ss, dst, ds, gx, gy);
    const __m128i ones = _mm_set1_epi8(1), two = _mm_set1_epi16(2);
    for (int32_t y = 0; y < gy; ++y) {
        const uint8_t* a = src + 2 * y * ss;
        const uint8_t* b = a + ss;
        uint8_t* d = dst + y * ds;
        steps<16>(gx, [&](int32_t x) {
            const __m128i s0 = _mm_add_epi16(_mm_maddubs_epi16(load(a + 2 * x), ones), _mm_maddubs_epi16(load(b + 2 * x), ones));
            const __m128i s1 =
                _mm_add_epi16(_mm_maddubs_epi16(load(a + 2 * x + 16), ones), _mm_maddubs_epi16(load(b + 2 * x + 16), ones));
            store(d + x, _mm_packus_epi16(_mm_srli_epi16(_mm_add_epi16(s0, two), 2), _mm_srli_epi16(_mm_add_epi16(s1, two), 2)));
        });
    }
}

// s4: 8 groups a step.
void down4(const uint8_t* src, int64_t ss, uint8_t* dst, int64_t ds, int32_t gx, int32_t gy) {
    if (gx < 8) return ref.down4to1(src, ss, dst, ds, gx, gy);
    const __m128i ones = _mm_set1_epi8(1), eight = _mm_set1_epi16(8);
    for (int32_t y = 0; y < gy; ++y) {
        const uint8_t* p = src + 4 * y * ss;
        uint8_t* d = dst + y * ds;
        steps<8>(gx, [&](int32_t x) {
            __m128i lo = _mm_setzero_si128(), hi = _mm_setzero_si128();
            for (int r = 0; r < 4; ++r) {
                lo = _mm_add_epi16(lo, _mm_maddubs_epi16(load(p + r * ss + 4 * x), ones));
                hi = _mm_add_epi16(hi, _mm_maddubs_epi16(load(p + r * ss + 4 * x + 16), ones));
            }
            const __m128i sums = _mm_srli_epi16(_mm_add_epi16(_mm_hadd_epi16(lo, hi), eight), 4);
            store8(d + x, _mm_packus_epi16(sums, sums));
        });
    }
}

// s8: 8 groups a step, each row's eight bytes summed by SAD against zero.
void down8(const uint8_t* src, int64_t ss, uint8_t* dst, int64_t ds, int32_t gx, int32_t gy) {
    if (gx < 8) return ref.down8to1(src, ss, dst, ds, gx, gy);
    const __m128i zero = _mm_setzero_si128(), round = _mm_set1_epi16(32);
    for (int32_t y = 0; y < gy; ++y) {
        const uint8_t* p = src + 8 * y * ss;
        uint8_t* d = dst + y * ds;
        steps<8>(gx, [&](int32_t x) {
            __m128i acc[4] = {zero, zero, zero, zero};
            for (int r = 0; r < 8; ++r)
                for (int k = 0; k < 4; ++k) acc[k] = _mm_add_epi64(acc[k], _mm_sad_epu8(load(p + r * ss + 8 * x + 16 * k), zero));
            // 32-bit lanes {g, 0, g, 0} to 16-bit {g0..g3}, {g4..g7}, then all eight.
            const __m128i a = _mm_packus_epi32(acc[0], acc[1]), b = _mm_packus_epi32(acc[2], acc[3]);
            const __m128i sums = _mm_srli_epi16(_mm_add_epi16(_mm_packus_epi32(a, b), round), 6);
            store8(d + x, _mm_packus_epi16(sums, sums));
        });
    }
}

// s7: 8 groups (24 source bytes of each of 3 rows, 16 outputs of each of 2
// rows) a step. Separable: each row gives h0 = 3 p0 + p1 and h1 = p1 + 3 p2,
// then out0 = (3 h(row 0) + h(row 1) + 8) >> 4, out1 = (h(row 1) + 3 h(row 2) + 8) >> 4.
inline void rows3_2(const uint8_t* p, int64_t ss, __m128i h[3][2]) {
    const __m128i first = _mm_setr_epi8(0, 1, 1, 2, 3, 4, 4, 5, 6, 7, 7, 8, 9, 10, 10, 11);
    const __m128i second = _mm_setr_epi8(4, 5, 5, 6, 7, 8, 8, 9, 10, 11, 11, 12, 13, 14, 14, 15);
    const __m128i w = _mm_setr_epi8(3, 1, 1, 3, 3, 1, 1, 3, 3, 1, 1, 3, 3, 1, 1, 3);
    for (int r = 0; r < 3; ++r) {
        h[r][0] = _mm_maddubs_epi16(_mm_shuffle_epi8(load(p + r * ss), first), w);
        h[r][1] = _mm_maddubs_epi16(_mm_shuffle_epi8(load(p + r * ss + 8), second), w);
    }
}

void down3_2(const uint8_t* src, int64_t ss, uint8_t* dst, int64_t ds, int32_t gx, int32_t gy) {
    if (gx < 8) return ref.down3to2(src, ss, dst, ds, gx, gy);
    const __m128i round = _mm_set1_epi16(8);
    for (int32_t y = 0; y < gy; ++y) {
        const uint8_t* p = src + 3 * y * ss;
        uint8_t* d0 = dst + 2 * y * ds;
        uint8_t* d1 = d0 + ds;
        steps<8>(gx, [&](int32_t x) {
            __m128i h[3][2];
            rows3_2(p + 3 * x, ss, h);
            __m128i o0[2], o1[2];
            for (int k = 0; k < 2; ++k) {
                const __m128i mid = _mm_add_epi16(h[1][k], round);
                o0[k] = _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(h[0][k], _mm_add_epi16(h[0][k], h[0][k])), mid), 4);
                o1[k] = _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(h[2][k], _mm_add_epi16(h[2][k], h[2][k])), mid), 4);
            }
            store(d0 + 2 * x, _mm_packus_epi16(o0[0], o0[1]));
            store(d1 + 2 * x, _mm_packus_epi16(o1[0], o1[1]));
        });
    }
}

// s3: 8 groups (24 source bytes of each of 3 rows) a step. Each group's
// three bytes are spread to four (the fourth 0) and weighed by row
// (3 4 3 / 4 4 4 / 3 4 3) with byte multiply-adds; the rows add up in 16
// bits (at most 32 x 255) and neighbouring pairs give the group sums.
void down3(const uint8_t* src, int64_t ss, uint8_t* dst, int64_t ds, int32_t gx, int32_t gy) {
    if (gx < 8) return ref.down3to1(src, ss, dst, ds, gx, gy);
    const __m128i first = _mm_setr_epi8(0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1);
    const __m128i second = _mm_setr_epi8(4, 5, 6, -1, 7, 8, 9, -1, 10, 11, 12, -1, 13, 14, 15, -1);
    const __m128i outer = _mm_setr_epi8(3, 4, 3, 0, 3, 4, 3, 0, 3, 4, 3, 0, 3, 4, 3, 0);
    const __m128i middle = _mm_setr_epi8(4, 4, 4, 0, 4, 4, 4, 0, 4, 4, 4, 0, 4, 4, 4, 0);
    const __m128i round = _mm_set1_epi16(16);
    for (int32_t y = 0; y < gy; ++y) {
        const uint8_t* p = src + 3 * y * ss;
        uint8_t* d = dst + y * ds;
        steps<8>(gx, [&](int32_t x) {
            __m128i lo = _mm_setzero_si128(), hi = _mm_setzero_si128();
            for (int r = 0; r < 3; ++r) {
                const uint8_t* q = p + r * ss + 3 * x;
                const __m128i w = r == 1 ? middle : outer;
                lo = _mm_add_epi16(lo, _mm_maddubs_epi16(_mm_shuffle_epi8(load(q), first), w));
                hi = _mm_add_epi16(hi, _mm_maddubs_epi16(_mm_shuffle_epi8(load(q + 8), second), w));
            }
            const __m128i sums = _mm_srli_epi16(_mm_add_epi16(_mm_hadd_epi16(lo, hi), round), 5);
            store8(d + x, _mm_packus_epi16(sums, sums));
        });
    }
}

// s9: 4 groups (20 source bytes of each of 5 rows) a step, each group's five
// bytes spread to eight and weighed by row as in s3.
void down5(const uint8_t* src, int64_t ss, uint8_t* dst, int64_t ds, int32_t gx, int32_t gy) {
    if (gx < 4) return ref.down5to1(src, ss, dst, ds, gx, gy);
    const __m128i first = _mm_setr_epi8(0, 1, 2, 3, 4, -1, -1, -1, 5, 6, 7, 8, 9, -1, -1, -1);
    const __m128i second = _mm_setr_epi8(6, 7, 8, 9, 10, -1, -1, -1, 11, 12, 13, 14, 15, -1, -1, -1);
    const __m128i weights[5] = {
        _mm_setr_epi8(1, 1, 1, 1, 1, 0, 0, 0, 1, 1, 1, 1, 1, 0, 0, 0),
        _mm_setr_epi8(1, 1, 2, 1, 1, 0, 0, 0, 1, 1, 2, 1, 1, 0, 0, 0),
        _mm_setr_epi8(1, 2, 4, 2, 1, 0, 0, 0, 1, 2, 4, 2, 1, 0, 0, 0),
        _mm_setr_epi8(1, 1, 2, 1, 1, 0, 0, 0, 1, 1, 2, 1, 1, 0, 0, 0),
        _mm_setr_epi8(1, 1, 1, 1, 1, 0, 0, 0, 1, 1, 1, 1, 1, 0, 0, 0),
    };
    const __m128i round = _mm_set1_epi16(16);
    for (int32_t y = 0; y < gy; ++y) {
        const uint8_t* p = src + 5 * y * ss;
        uint8_t* d = dst + y * ds;
        steps<4>(gx, [&](int32_t x) {
            __m128i lo = _mm_setzero_si128(), hi = _mm_setzero_si128();
            for (int r = 0; r < 5; ++r) {
                const uint8_t* q = p + r * ss + 5 * x;
                lo = _mm_add_epi16(lo, _mm_maddubs_epi16(_mm_shuffle_epi8(load(q), first), weights[r]));
                hi = _mm_add_epi16(hi, _mm_maddubs_epi16(_mm_shuffle_epi8(load(q + 4), second), weights[r]));
            }
            const __m128i quads = _mm_hadd_epi16(lo, hi);
            const __m128i sums = _mm_srli_epi16(_mm_add_epi16(_mm_hadd_epi16(quads, quads), round), 5);
            const int32_t word = _mm_cvtsi128_si32(_mm_packus_epi16(sums, sums));
            __builtin_memcpy(d + x, &word, 4);
        });
    }
}

// s6: 8 groups (32 source bytes of each of 4 rows, 24 outputs of each of 3
// rows) a step. Separable without loss: across, each row gives
// 3 p0 + p1, 2 p1 + 2 p2, p2 + 3 p3 per group; down, the rows combine with
// (3, 1), (2, 2), (1, 3); the sixteen-fold total rounds as (X + 8) >> 4.
void down4_3(const uint8_t* src, int64_t ss, uint8_t* dst, int64_t ds, int32_t gx, int32_t gy) {
    if (gx < 8) return ref.down4to3(src, ss, dst, ds, gx, gy);
    const __m128i pick[3] = {_mm_setr_epi8(0, 1, 1, 2, 2, 3, 4, 5, 5, 6, 6, 7, 8, 9, 9, 10),
                             _mm_setr_epi8(2, 3, 4, 5, 5, 6, 6, 7, 8, 9, 9, 10, 10, 11, 12, 13),
                             _mm_setr_epi8(5, 6, 6, 7, 8, 9, 9, 10, 10, 11, 12, 13, 13, 14, 14, 15)};
    const __m128i weight[3] = {_mm_setr_epi8(3, 1, 2, 2, 1, 3, 3, 1, 2, 2, 1, 3, 3, 1, 2, 2),
                               _mm_setr_epi8(1, 3, 3, 1, 2, 2, 1, 3, 3, 1, 2, 2, 1, 3, 3, 1),
                               _mm_setr_epi8(2, 2, 1, 3, 3, 1, 2, 2, 1, 3, 3, 1, 2, 2, 1, 3)};
    const __m128i round = _mm_set1_epi16(8);
    for (int32_t y = 0; y < gy; ++y) {
        const uint8_t* p = src + 4 * y * ss;
        uint8_t* d = dst + 3 * y * ds;
        steps<8>(gx, [&](int32_t x) {
            __m128i h[4][3];
            for (int r = 0; r < 4; ++r)
                for (int k = 0; k < 3; ++k)
                    h[r][k] = _mm_maddubs_epi16(_mm_shuffle_epi8(load(p + r * ss + 4 * x + 8 * k), pick[k]), weight[k]);
            for (int m = 0; m < 3; ++m) {
                __m128i o[3];
                for (int k = 0; k < 3; ++k) {
                    const __m128i a = h[m][k], b = h[m + 1][k];
                    const __m128i sum = m == 0   ? _mm_add_epi16(_mm_add_epi16(a, _mm_add_epi16(a, a)), b)
                                        : m == 1 ? _mm_slli_epi16(_mm_add_epi16(a, b), 1)
                                                 : _mm_add_epi16(a, _mm_add_epi16(b, _mm_add_epi16(b, b)));
                    o[k] = _mm_srli_epi16(_mm_add_epi16(sum, round), 4);
                }
                uint8_t* row = d + m * ds + 3 * x;
                store(row, _mm_packus_epi16(o[0], o[1]));
                store8(row + 16, _mm_packus_epi16(o[2], o[2]));
            }
        });
    }
}

}  // namespace

void fill_sse41(bilinear::table& t) {
    t.down3to1 = down3;
    t.down4to1 = down4;
    t.down2to1 = down2;
    t.down4to3 = down4_3;
    t.down3to2 = down3_2;
    t.down8to1 = down8;
    t.down5to1 = down5;
}

}  // namespace ns_vpp::kernels::bilinear_forms

#endif
