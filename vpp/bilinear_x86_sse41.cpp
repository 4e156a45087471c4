// SSE4.1 forms of the bilinear scaler: the general kernels s0, s1 and s2 and
// every fixed-ratio down-sampler (s3 to s9). Fixed-ratio sums stay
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
    if (gx < 16) return ref.down2(src, ss, dst, ds, gx, gy);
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
    if (gx < 8) return ref.down4(src, ss, dst, ds, gx, gy);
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
    if (gx < 8) return ref.down8(src, ss, dst, ds, gx, gy);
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
    if (gx < 8) return ref.down3_2(src, ss, dst, ds, gx, gy);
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
    if (gx < 8) return ref.down3(src, ss, dst, ds, gx, gy);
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
    if (gx < 4) return ref.down5(src, ss, dst, ds, gx, gy);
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
    if (gx < 8) return ref.down4_3(src, ss, dst, ds, gx, gy);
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

// General kernels. The columns sampled are the same on every row of a call,
// so their offsets and fractions are worked out once per block of columns
// (on the stack) and the rows then run over that block.
constexpr int32_t kBlock = 256;

inline uint16_t pair_at(const uint8_t* p) {
    uint16_t v;
    __builtin_memcpy(&v, p, 2);
    return v;
}

// The left and right samples of 8 columns as 16-bit values {left, right} x 8
// in two registers (columns 0-3, 4-7).
inline void gather_pairs(const uint8_t* row, const uint32_t* off, __m128i& lo, __m128i& hi) {
    const __m128i v =
        _mm_setr_epi16(static_cast<short>(pair_at(row + off[0])), static_cast<short>(pair_at(row + off[1])),
                       static_cast<short>(pair_at(row + off[2])), static_cast<short>(pair_at(row + off[3])),
                       static_cast<short>(pair_at(row + off[4])), static_cast<short>(pair_at(row + off[5])),
                       static_cast<short>(pair_at(row + off[6])), static_cast<short>(pair_at(row + off[7])));
    lo = _mm_cvtepu8_epi16(v);
    hi = _mm_unpackhi_epi8(v, _mm_setzero_si128());
}

// s0 (XBits 16) and s1 (XBits 15) on 8 outputs a step; calls with fewer
// than 8 pixels to interpolate go to the reference. A non-zero last-pixel
// count g interpolates width - g pixels and then copies the pixel of the top
// source row at the next position, as the reference does (with g = 1 these
// are the scaler's edge forms, rvcCBilinear_kernel0_edge_sse2 and
// rvcCBilinear_kernel1_edge_sse2).
//   s0: the four weights are unsigned high products of 16-bit weights, and
//       each output is two multiply-adds of {left, right} pairs.
//   s1: the rows are first blended across (a multiply-add, exact in 32 bits),
//       then down in 64-bit lanes.
template <int XBits>
void scale_plane(const uint8_t* src, int64_t ss, uint8_t* dst, int64_t ds, int32_t width, int32_t height, uint32_t fx0,
                 uint32_t fy0, uint32_t step_x, uint32_t step_y, int32_t last) {
    if (width - last < 8 || last < 0) {
        (XBits == 16 ? ref.scale_luma : ref.scale_chroma)(src, ss, dst, ds, width, height, fx0, fy0, step_x, step_y,
                                                          last);
        return;
    }
    if (last != 0) {
        const int32_t n = width - last;
        scale_plane<XBits>(src, ss, dst, ds, n, height, fx0, fy0, step_x, step_y, 0);
        const uint32_t x = fx0 + static_cast<uint32_t>(n) * step_x;
        uint32_t y = fy0;
        for (int32_t r = 0; r < height; ++r, y += step_y) dst[r * ds + n] = src[int64_t{y >> 15} * ss + (x >> XBits)];
        return;
    }
    alignas(16) uint32_t offset[kBlock];
    alignas(16) uint16_t frac[kBlock];
    for (int32_t c0 = 0; c0 < width; c0 += kBlock) {
        // Columns [first, first + n) of this block; a last block narrower than
        // a step starts 8 columns before the end.
        int32_t n = width - c0 < kBlock ? width - c0 : kBlock;
        int32_t first = c0;
        if (n < 8) first = width - 8, n = 8;
        uint32_t x = fx0 + static_cast<uint32_t>(first) * step_x;
        for (int32_t k = 0; k < n; ++k, x += step_x) {
            offset[k] = x >> XBits;
            frac[k] = static_cast<uint16_t>(x & ((1u << XBits) - 1));
        }
        uint32_t y = fy0;
        for (int32_t r = 0; r < height; ++r, y += step_y) {
            const uint8_t* top = src + int64_t{y >> 15} * ss;
            const uint8_t* bottom = top + ss;
            const uint32_t fy = y & 0x7fff;
            uint8_t* d = dst + r * ds + first;
            for (int32_t k = 0;; k += 8) {
                if (k > n - 8) k = n - 8;
                __m128i t[2], b[2];
                gather_pairs(top, offset + k, t[0], t[1]);
                gather_pairs(bottom, offset + k, b[0], b[1]);
                const __m128i fx = _mm_loadu_si128(reinterpret_cast<const __m128i*>(frac + k));
                __m128i out[2];
                if constexpr (XBits == 16) {
                    const __m128i fyv = _mm_set1_epi16(static_cast<short>(fy));
                    const __m128i wy0 = _mm_set1_epi16(static_cast<short>(0x7fff - fy));
                    const __m128i wx0 = _mm_xor_si128(fx, _mm_set1_epi16(-1));
                    const __m128i w00 = _mm_mulhi_epu16(wx0, wy0), w01 = _mm_mulhi_epu16(fx, wy0);
                    const __m128i w10 = _mm_mulhi_epu16(wx0, fyv), w11 = _mm_mulhi_epu16(fx, fyv);
                    const __m128i wt[2] = {_mm_unpacklo_epi16(w00, w01), _mm_unpackhi_epi16(w00, w01)};
                    const __m128i wb[2] = {_mm_unpacklo_epi16(w10, w11), _mm_unpackhi_epi16(w10, w11)};
                    for (int h = 0; h < 2; ++h)
                        out[h] = _mm_srli_epi32(
                            _mm_add_epi32(_mm_add_epi32(_mm_madd_epi16(t[h], wt[h]), _mm_madd_epi16(b[h], wb[h])),
                                          _mm_set1_epi32(0x4000)),
                            15);
                } else {
                    const __m128i wx0 = _mm_sub_epi16(_mm_set1_epi16(0x7fff), fx);
                    const __m128i wx[2] = {_mm_unpacklo_epi16(wx0, fx), _mm_unpackhi_epi16(wx0, fx)};
                    const __m128i wy0 = _mm_set1_epi32(static_cast<int>(0x7fff - fy));
                    const __m128i fyv = _mm_set1_epi32(static_cast<int>(fy));
                    const __m128i round = _mm_set1_epi64x(int64_t{1} << 29);
                    for (int h = 0; h < 2; ++h) {
                        const __m128i ht = _mm_madd_epi16(t[h], wx[h]), hb = _mm_madd_epi16(b[h], wx[h]);
                        const __m128i even = _mm_srli_epi64(
                            _mm_add_epi64(_mm_add_epi64(_mm_mul_epu32(ht, wy0), _mm_mul_epu32(hb, fyv)), round), 30);
                        const __m128i odd =
                            _mm_srli_epi64(_mm_add_epi64(_mm_add_epi64(_mm_mul_epu32(_mm_srli_epi64(ht, 32), wy0),
                                                                       _mm_mul_epu32(_mm_srli_epi64(hb, 32), fyv)),
                                                         round),
                                           30);
                        out[h] = _mm_or_si128(even, _mm_slli_epi64(odd, 32));
                    }
                }
                const __m128i words = _mm_packus_epi32(out[0], out[1]);
                _mm_storel_epi64(reinterpret_cast<__m128i*>(d + k), _mm_packus_epi16(words, words));
                if (k == n - 8) break;
            }
        }
    }
}

void scale_luma(const uint8_t* src, int64_t ss, uint8_t* dst, int64_t ds, int32_t width, int32_t height, uint32_t fx0,
                uint32_t fy0, uint32_t step_x, uint32_t step_y, int32_t last) {
    scale_plane<16>(src, ss, dst, ds, width, height, fx0, fy0, step_x, step_y, last);
}

void scale_chroma(const uint8_t* src, int64_t ss, uint8_t* dst, int64_t ds, int32_t width, int32_t height, uint32_t fx0,
                  uint32_t fy0, uint32_t step_x, uint32_t step_y, int32_t last) {
    scale_plane<15>(src, ss, dst, ds, width, height, fx0, fy0, step_x, step_y, last);
}

// s2, one pixel a step: the left and right pixels are 8 adjacent bytes.
void scale_packed32(const uint8_t* src, int64_t ss, uint8_t* dst, int64_t ds, int32_t width, int32_t height,
                    uint32_t fx0, uint32_t fy0, uint32_t step_x, uint32_t step_y, int32_t) {
    // Bytes {left c, right c} for c = 0..3 of the top row, then of the bottom row.
    const __m128i pairs = _mm_setr_epi8(0, 4, 1, 5, 2, 6, 3, 7, 8, 12, 9, 13, 10, 14, 11, 15);
    const __m128i round = _mm_set1_epi32(1 << 21);
    uint32_t y = fy0;
    for (int32_t r = 0; r < height; ++r, y += step_y) {
        const uint8_t* top = src + int64_t{y >> 15} * ss;
        const uint8_t* bottom = top + ss;
        const int32_t fy = static_cast<int32_t>(y & 0x7fff);
        const __m128i wy = _mm_set1_epi32(
            static_cast<int32_t>((static_cast<uint32_t>(fy) << 16) | static_cast<uint32_t>(0x7fff - fy)));
        uint8_t* d = dst + r * ds;
        uint32_t x = fx0;
        for (int32_t k = 0; k < width; ++k, x += step_x) {
            const int64_t i = 4 * int64_t{x >> 15};
            const uint32_t fx = x & 0x7fff;
            const __m128i wx = _mm_set1_epi32(static_cast<int32_t>((fx << 16) | (0x7fff - fx)));
            const __m128i v =
                _mm_shuffle_epi8(_mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(top + i)),
                                                    _mm_loadl_epi64(reinterpret_cast<const __m128i*>(bottom + i))),
                                 pairs);
            const __m128i ht = _mm_srli_epi32(_mm_madd_epi16(_mm_cvtepu8_epi16(v), wx), 8);
            const __m128i hb = _mm_srli_epi32(_mm_madd_epi16(_mm_unpackhi_epi8(v, _mm_setzero_si128()), wx), 8);
            // {top c, bottom c} pairs, then down.
            const __m128i tb = _mm_or_si128(ht, _mm_slli_epi32(hb, 16));
            const __m128i o = _mm_srli_epi32(_mm_add_epi32(_mm_madd_epi16(tb, wy), round), 22);
            const __m128i bytes = _mm_packus_epi16(_mm_packus_epi32(o, o), _mm_setzero_si128());
            const int32_t word = _mm_cvtsi128_si32(bytes);
            __builtin_memcpy(d + 4 * k, &word, 4);
        }
    }
}

// s10: one output pixel a step, U and V as s2 treats its bytes; the pixel is
// written as one word {0, luma, U, V}.
void scale_nv12(const uint8_t* src, int64_t ss, uint8_t* dst, int64_t ds, int32_t width, int32_t height, uint32_t fx0,
                uint32_t fy0, uint32_t step_x, uint32_t step_y, const uint8_t* luma) {
    // Top U0 U1 V0 V1, bottom U0 U1 V0 V1 from the two 4-byte loads.
    const __m128i pairs = _mm_setr_epi8(0, 2, 1, 3, 4, 6, 5, 7, -1, -1, -1, -1, -1, -1, -1, -1);
    const __m128i round = _mm_set1_epi32(1 << 21);
    uint32_t y = fy0;
    for (int32_t r = 0; r < height; ++r, y += step_y) {
        const uint8_t* top = src + int64_t{y >> 15} * ss;
        const uint8_t* bottom = top + ss;
        const int32_t fy = static_cast<int32_t>(y & 0x7fff);
        const __m128i wy = _mm_set1_epi32(
            static_cast<int32_t>((static_cast<uint32_t>(fy) << 16) | static_cast<uint32_t>(0x7fff - fy)));
        uint8_t* d = dst + r * ds;
        uint32_t x = fx0;
        for (int32_t k = 0; k < width; ++k, x += step_x) {
            const int64_t i = 2 * int64_t{x >> 15};
            const uint32_t fx = x & 0x7fff;
            const __m128i wx = _mm_set1_epi32(static_cast<int32_t>((fx << 16) | (0x7fff - fx)));
            int32_t t4, b4;
            __builtin_memcpy(&t4, top + i, 4);
            __builtin_memcpy(&b4, bottom + i, 4);
            const __m128i v = _mm_shuffle_epi8(_mm_unpacklo_epi32(_mm_cvtsi32_si128(t4), _mm_cvtsi32_si128(b4)), pairs);
            // Horizontal: top U, top V, bottom U, bottom V.
            const __m128i h = _mm_srli_epi32(_mm_madd_epi16(_mm_cvtepu8_epi16(v), wx), 8);
            const __m128i tb = _mm_or_si128(h, _mm_slli_epi32(_mm_srli_si128(h, 8), 16));
            const __m128i o = _mm_srli_epi32(_mm_add_epi32(_mm_madd_epi16(tb, wy), round), 22);
            const uint32_t uv =
                static_cast<uint32_t>(_mm_cvtsi128_si32(o)) | (static_cast<uint32_t>(_mm_extract_epi32(o, 1)) << 8);
            const uint32_t word = (static_cast<uint32_t>(*luma++) << 8) | (uv << 16);
            __builtin_memcpy(d + 4 * k, &word, 4);
        }
    }
}

}  // namespace

void fill_sse41(bilinear::table& t) {
    t.scale_nv12 = scale_nv12;
    t.scale_luma = scale_luma;
    t.scale_chroma = scale_chroma;
    t.scale_packed32 = scale_packed32;
    t.down3 = down3;
    t.down4 = down4;
    t.down2 = down2;
    t.down4_3 = down4_3;
    t.down3_2 = down3_2;
    t.down8 = down8;
    t.down5 = down5;
}

}  // namespace ns_vpp::kernels::bilinear_forms

#endif
