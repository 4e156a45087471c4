// SSE2 forms of the bilinear scaler, for processors without SSSE3: every
// slot, s0 to s10 (the SSE4.1 and AVX2 forms replace the fixed-ratio ones).
// Box means s5 (2:1), s4 (4:1) and s8 (8:1): byte pairs are summed by masking the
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
void rvc_downsample2x_box_sse2(const uint8_t* src, int64_t ss, uint8_t* dst, int64_t ds, int32_t gx, int32_t gy) {
    if (gx < 16) return ref.down2to1(src, ss, dst, ds, gx, gy);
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
void rvcCFaceBeautification_kernel1_sse2(const uint8_t* src, int64_t ss, uint8_t* dst, int64_t ds, int32_t gx,
                                         int32_t gy) {
    if (gx < 8) return ref.down4to1(src, ss, dst, ds, gx, gy);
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
void rvcCLightAdaption_kernel2_sse2(const uint8_t* src, int64_t ss, uint8_t* dst, int64_t ds, int32_t gx, int32_t gy) {
    if (gx < 8) return ref.down8to1(src, ss, dst, ds, gx, gy);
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

// The weighted down-samplers s3, s9, s7 and s6: without byte shuffles the
// source columns of a group cannot be gathered into lanes, so the rows of a
// group are combined in 16-bit lanes, 16 source columns a step, into a
// column sum per source column and weight pattern (at most 16 x 255), and
// each group's outputs then add up their few column sums. Both steps are
// exact, so the bytes are the reference's.

// Groups of one call of the vertical step.
constexpr int32_t kGroupBlock = 128;

// out[c] = sum over k of w[k] x row k at column c, for c < cols (cols >= 16);
// a count that is not a multiple of 16 ends with one step over its last 16.
template <int R>
void column_sums(const uint8_t* p, int64_t ss, const int16_t (&w)[R], int16_t* out, int32_t cols) {
    const __m128i zero = _mm_setzero_si128();
    steps<16>(cols, [&](int32_t c) {
        __m128i lo = zero, hi = zero;
        for (int k = 0; k < R; ++k) {
            if (w[k] == 0) continue;
            const __m128i v = load(p + k * ss + c), wk = _mm_set1_epi16(w[k]);
            lo = _mm_add_epi16(lo, _mm_mullo_epi16(_mm_unpacklo_epi8(v, zero), wk));
            hi = _mm_add_epi16(hi, _mm_mullo_epi16(_mm_unpackhi_epi8(v, zero), wk));
        }
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + c), lo);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + c + 8), hi);
    });
}

// Calls `block(first group, groups)` for blocks of at most kGroupBlock
// groups of N source columns, each at least 16 source columns wide (a short
// last block starts earlier and redoes groups with the same bytes); a row of
// fewer than 16 source columns is not split (the caller goes to the
// reference).
template <int N, class Block>
inline void group_blocks(int32_t gx, Block block) {
    constexpr int32_t least = (16 + N - 1) / N;
    for (int32_t g0 = 0; g0 < gx; g0 += kGroupBlock) {
        int32_t first = g0, n = gx - g0 < kGroupBlock ? gx - g0 : kGroupBlock;
        if (n < least) first = gx - least, n = least;
        block(first, n);
    }
}

// s3: edge columns weigh the rows 3 4 3, the middle column 4 4 4.
void rvcCBilinear_kernel3_sse2(const uint8_t* src, int64_t ss, uint8_t* dst, int64_t ds, int32_t gx, int32_t gy) {
    if (3 * gx < 16) return ref.down3to1(src, ss, dst, ds, gx, gy);
    static constexpr int16_t edge[3] = {3, 4, 3}, middle[3] = {4, 4, 4};
    int16_t a[3 * kGroupBlock], b[3 * kGroupBlock];
    for (int32_t y = 0; y < gy; ++y)
        group_blocks<3>(gx, [&](int32_t first, int32_t n) {
            const uint8_t* p = src + 3 * y * ss + 3 * first;
            column_sums<3>(p, ss, edge, a, 3 * n);
            column_sums<3>(p, ss, middle, b, 3 * n);
            uint8_t* d = dst + y * ds + first;
            for (int32_t x = 0; x < n; ++x)
                d[x] = static_cast<uint8_t>((a[3 * x] + b[3 * x + 1] + a[3 * x + 2] + 16) >> 5);
        });
}

// s9: columns 0 and 4 weigh the rows 1 1 1 1 1, columns 1 and 3 1 1 2 1 1,
// column 2 1 2 4 2 1.
void rvcCBilinear_kernel9_sse2(const uint8_t* src, int64_t ss, uint8_t* dst, int64_t ds, int32_t gx, int32_t gy) {
    if (5 * gx < 16) return ref.down5to1(src, ss, dst, ds, gx, gy);
    static constexpr int16_t outer[5] = {1, 1, 1, 1, 1}, inner[5] = {1, 1, 2, 1, 1}, centre[5] = {1, 2, 4, 2, 1};
    int16_t a[5 * kGroupBlock], b[5 * kGroupBlock], c[5 * kGroupBlock];
    for (int32_t y = 0; y < gy; ++y)
        group_blocks<5>(gx, [&](int32_t first, int32_t n) {
            const uint8_t* p = src + 5 * y * ss + 5 * first;
            column_sums<5>(p, ss, outer, a, 5 * n);
            column_sums<5>(p, ss, inner, b, 5 * n);
            column_sums<5>(p, ss, centre, c, 5 * n);
            uint8_t* d = dst + y * ds + first;
            for (int32_t x = 0; x < n; ++x) {
                const int32_t i = 5 * x;
                d[x] = static_cast<uint8_t>((a[i] + b[i + 1] + c[i + 2] + b[i + 3] + a[i + 4] + 16) >> 5);
            }
        });
}

// s7 and s6, separable: N x N source pixels to M x M outputs (M = N - 1),
// output row m weighing the source rows m and m + 1 with pair m of the
// weights and output column n the columns n and n + 1 likewise; the
// sixteen-fold total rounds as (X + 8) >> 4.
template <int N>
void separable(const uint8_t* src, int64_t ss, uint8_t* dst, int64_t ds, int32_t gx, int32_t gy,
               const int16_t (&pairs)[N - 1][2]) {
    constexpr int M = N - 1;
    int16_t w[M][N] = {};
    for (int m = 0; m < M; ++m) {
        w[m][m] = pairs[m][0];
        w[m][m + 1] = pairs[m][1];
    }
    int16_t v[N * kGroupBlock];
    for (int32_t y = 0; y < gy; ++y)
        group_blocks<N>(gx, [&](int32_t first, int32_t n) {
            const uint8_t* p = src + N * y * ss + N * first;
            for (int m = 0; m < M; ++m) {
                column_sums<N>(p, ss, w[m], v, N * n);
                uint8_t* d = dst + (M * y + m) * ds + M * first;
                for (int32_t x = 0; x < n; ++x) {
                    const int16_t* c = v + N * x;
                    for (int k = 0; k < M; ++k)
                        d[M * x + k] = static_cast<uint8_t>((pairs[k][0] * c[k] + pairs[k][1] * c[k + 1] + 8) >> 4);
                }
            }
        });
}

// s7: the weights (3, 1), (1, 3).
void rvcCBilinear_kernel7_sse2(const uint8_t* src, int64_t ss, uint8_t* dst, int64_t ds, int32_t gx, int32_t gy) {
    if (3 * gx < 16) return ref.down3to2(src, ss, dst, ds, gx, gy);
    static constexpr int16_t pairs[2][2] = {{3, 1}, {1, 3}};
    separable<3>(src, ss, dst, ds, gx, gy, pairs);
}

// s6: the weights (3, 1), (2, 2), (1, 3).
void rvcCBilinear_kernel6_sse2(const uint8_t* src, int64_t ss, uint8_t* dst, int64_t ds, int32_t gx, int32_t gy) {
    if (4 * gx < 16) return ref.down4to3(src, ss, dst, ds, gx, gy);
    static constexpr int16_t pairs[3][2] = {{3, 1}, {2, 2}, {1, 3}};
    separable<4>(src, ss, dst, ds, gx, gy, pairs);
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
    lo = _mm_unpacklo_epi8(v, _mm_setzero_si128());
    hi = _mm_unpackhi_epi8(v, _mm_setzero_si128());
}

// s0 (XBits 16) and s1 (XBits 15) on 8 outputs a step; calls with fewer
// than 8 pixels to interpolate go to the reference. A non-zero last-pixel
// count g interpolates width - g pixels and then copies the pixel of the top
// source row at the next position, as the reference does (g = 1 is used by
// the edge forms, rvcCBilinear_kernel0_edge_sse2 and
// rvcCBilinear_kernel1_edge_sse2; the table's forms pass 0).
//   s0: the four weights are unsigned high products of 16-bit weights, and
//       each output is two multiply-adds of {left, right} pairs.
//   s1: the rows are first blended across (a multiply-add, exact in 32 bits),
//       then down in 64-bit lanes.
template <int XBits>
void scale_plane(const uint8_t* src, int64_t ss, uint8_t* dst, int64_t ds, int32_t width, int32_t height, uint32_t fx0,
                 uint32_t fy0, uint32_t step_x, uint32_t step_y, int32_t last) {
    if (width - last < 8 || last < 0) {
        (XBits == 16 ? ref.scalePlaneLuma : ref.scalePlaneChroma)(src, ss, dst, ds, width, height, fx0, fy0, step_x,
                                                                  step_y, last);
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
                // 0..255 in every 32-bit lane: the signed pack keeps them.
                const __m128i words = _mm_packs_epi32(out[0], out[1]);
                _mm_storel_epi64(reinterpret_cast<__m128i*>(d + k), _mm_packus_epi16(words, words));
                if (k == n - 8) break;
            }
        }
    }
}

// The table's s0 and s1 ignore the last-pixel count and interpolate every
// pixel of a row (the scaler passes 0).
void rvcCBilinear_kernel0_sse2(const uint8_t* src, int64_t ss, uint8_t* dst, int64_t ds, int32_t width, int32_t height,
                               uint32_t fx0, uint32_t fy0, uint32_t step_x, uint32_t step_y, int32_t) {
    scale_plane<16>(src, ss, dst, ds, width, height, fx0, fy0, step_x, step_y, 0);
}

void rvcCBilinear_kernel1_sse2(const uint8_t* src, int64_t ss, uint8_t* dst, int64_t ds, int32_t width, int32_t height,
                               uint32_t fx0, uint32_t fy0, uint32_t step_x, uint32_t step_y, int32_t) {
    scale_plane<15>(src, ss, dst, ds, width, height, fx0, fy0, step_x, step_y, 0);
}

// {left c, right c} for c = 0..3 in 16-bit lanes from the 8 bytes of a
// left and a right pixel.
inline __m128i left_right(const uint8_t* p) {
    const __m128i w = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)), _mm_setzero_si128());
    return _mm_unpacklo_epi16(w, _mm_srli_si128(w, 8));
}

// The general kernels with one output pixel a step (s2, s10): calls
// `pixel(top, bottom, wx, wy, row, k)` for output pixel k of every row, with
// top and bottom at the pixel's left source sample (Bytes bytes a sample) of
// its two source rows, and the weights {0x7fff - f, f} of the x and the y
// fraction in each 32-bit lane.
template <int Bytes, class Pixel>
inline void each_pixel(const uint8_t* src, int64_t ss, int32_t width, int32_t height, uint32_t fx0, uint32_t fy0,
                       uint32_t step_x, uint32_t step_y, Pixel pixel) {
    const auto weights = [](uint32_t f) { return _mm_set1_epi32(static_cast<int32_t>((f << 16) | (0x7fff - f))); };
    uint32_t y = fy0;
    for (int32_t r = 0; r < height; ++r, y += step_y) {
        const uint8_t* top = src + int64_t{y >> 15} * ss;
        const __m128i wy = weights(y & 0x7fff);
        uint32_t x = fx0;
        for (int32_t k = 0; k < width; ++k, x += step_x) {
            const int64_t i = Bytes * int64_t{x >> 15};
            pixel(top + i, top + ss + i, weights(x & 0x7fff), wy, r, k);
        }
    }
}

// Down, from 32-bit lanes {top c, bottom c} of the horizontal results
// (truncated to 8 fewer bits): (top x (0x7fff - fy) + bottom x fy + 2^21) >> 22.
inline __m128i down(__m128i top_bottom, __m128i wy) {
    return _mm_srli_epi32(_mm_add_epi32(_mm_madd_epi16(top_bottom, wy), _mm_set1_epi32(1 << 21)), 22);
}

// s2: the left and right pixels are 8 adjacent bytes.
void rvcCBilinear_kernel2_sse2(const uint8_t* src, int64_t ss, uint8_t* dst, int64_t ds, int32_t width, int32_t height,
                               uint32_t fx0, uint32_t fy0, uint32_t step_x, uint32_t step_y, int32_t) {
    each_pixel<4>(src, ss, width, height, fx0, fy0, step_x, step_y,
                  [&](const uint8_t* top, const uint8_t* bottom, __m128i wx, __m128i wy, int32_t r, int32_t k) {
                      const __m128i ht = _mm_srli_epi32(_mm_madd_epi16(left_right(top), wx), 8);
                      const __m128i hb = _mm_srli_epi32(_mm_madd_epi16(left_right(bottom), wx), 8);
                      const __m128i o = down(_mm_or_si128(ht, _mm_slli_epi32(hb, 16)), wy);
                      const __m128i bytes = _mm_packus_epi16(_mm_packs_epi32(o, o), _mm_setzero_si128());
                      const int32_t word = _mm_cvtsi128_si32(bytes);
                      __builtin_memcpy(dst + r * ds + 4 * k, &word, 4);
                  });
}

// s10: U and V as s2 treats its bytes; the pixel is written as one word
// {0, luma, U, V}, the luma bytes taken in order.
void rvcCBilinear_kernel10_sse2(const uint8_t* src, int64_t ss, uint8_t* dst, int64_t ds, int32_t width, int32_t height,
                                uint32_t fx0, uint32_t fy0, uint32_t step_x, uint32_t step_y, const uint8_t* luma) {
    each_pixel<2>(src, ss, width, height, fx0, fy0, step_x, step_y,
                  [&](const uint8_t* top, const uint8_t* bottom, __m128i wx, __m128i wy, int32_t r, int32_t k) {
                      int32_t t4, b4;
                      __builtin_memcpy(&t4, top, 4);
                      __builtin_memcpy(&b4, bottom, 4);
                      // {U0, V0, U1, V1} of the top row, then of the bottom row, to
                      // top U0 U1 V0 V1, bottom U0 U1 V0 V1 in 16-bit lanes.
                      const __m128i w = _mm_unpacklo_epi8(
                          _mm_unpacklo_epi32(_mm_cvtsi32_si128(t4), _mm_cvtsi32_si128(b4)), _mm_setzero_si128());
                      const __m128i v = _mm_unpacklo_epi64(_mm_unpacklo_epi16(w, _mm_srli_si128(w, 4)),
                                                           _mm_unpackhi_epi16(w, _mm_srli_si128(w, 4)));
                      // Horizontal: top U, top V, bottom U, bottom V.
                      const __m128i h = _mm_srli_epi32(_mm_madd_epi16(v, wx), 8);
                      const __m128i o = down(_mm_or_si128(h, _mm_slli_epi32(_mm_srli_si128(h, 8), 16)), wy);
                      const uint32_t uv = static_cast<uint32_t>(_mm_cvtsi128_si32(o)) |
                                          (static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_srli_si128(o, 4))) << 8);
                      const uint32_t word = (static_cast<uint32_t>(*luma++) << 8) | (uv << 16);
                      __builtin_memcpy(dst + r * ds + 4 * k, &word, 4);
                  });
}

#include "vpp/upsample2x_sse2_body.h"

}  // namespace

void fill_sse2(bilinear::table& t) {
    t.down2to1 = rvc_downsample2x_box_sse2;
    t.down4to1 = rvcCFaceBeautification_kernel1_sse2;
    t.down8to1 = rvcCLightAdaption_kernel2_sse2;
    t.scalePlaneLuma = rvcCBilinear_kernel0_sse2;
    t.scalePlaneChroma = rvcCBilinear_kernel1_sse2;
    t.scalePacked32 = rvcCBilinear_kernel2_sse2;
    t.scaleNv12ToPacked = rvcCBilinear_kernel10_sse2;
    t.down3to1 = rvcCBilinear_kernel3_sse2;
    t.down5to1 = rvcCBilinear_kernel9_sse2;
    t.down3to2 = rvcCBilinear_kernel7_sse2;
    t.down4to3 = rvcCBilinear_kernel6_sse2;
}

void rvcCBilinear_kernel0_edge_sse2(const uint8_t* src, int64_t ss, uint8_t* dst, int64_t ds, int32_t width,
                                    int32_t height, uint32_t fx0, uint32_t fy0, uint32_t step_x, uint32_t step_y) {
    scale_plane<16>(src, ss, dst, ds, width, height, fx0, fy0, step_x, step_y, 1);
}

void rvcCBilinear_kernel1_edge_sse2(const uint8_t* src, int64_t ss, uint8_t* dst, int64_t ds, int32_t width,
                                    int32_t height, uint32_t fx0, uint32_t fy0, uint32_t step_x, uint32_t step_y) {
    scale_plane<15>(src, ss, dst, ds, width, height, fx0, fy0, step_x, step_y, 1);
}

void rvc_upsample2x_bilinear_srcfirst_sse2(const uint8_t* src, int64_t src_stride, uint8_t* dst, int64_t dst_stride,
                                           int32_t width, int32_t height) {
    upsample2x_bilinear(dst, dst_stride, src, src_stride, width, height);
}

}  // namespace ns_vpp::kernels::bilinear_forms

#endif
