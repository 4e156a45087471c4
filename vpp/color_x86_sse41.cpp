// SSE4.1 forms of the colour-conversion family: the layout repacks (at the
// end of the file); I420 to the twelve packed RGB formats in both colour modes,
// 16 pixels of a row pair a step (the chroma terms are formed once for both
// rows); I444 to them 16 pixels of a row a step; the six routines with
// interpolated chroma (the chroma of a row interpolated, then converted as I444).
//
// The arithmetic stays in signed 16-bit lanes and gives the reference's bytes:
//   mode 1: R = Y + ((179 v + 64) >> 7), G = Y + ((-44 u - 91 v + 64) >> 7),
//           B = Y + ((227 u + 64) >> 7) (the reference's (128 Y + ...) >> 7);
//   mode 0: with t = Y - 16, 149 t = 128 t + 21 t and 258 u = 256 u + 2 u, so
//           R = t + ((21 t + 204 v + 64) >> 7), G = t + ((21 t - 104 v - 50 u + 64) >> 7),
//           B = t + 2 u + ((21 t + 2 u + 64) >> 7), every partial sum within 16 bits.
// Packing with unsigned saturation is the clamp. A row that is not a multiple
// of 16 pixels ends with one step over its last 16 pixels (which rewrites
// some pixels with the same bytes); pictures narrower than 16 go to the
// reference.
#if defined(__x86_64__)

#include "vpp/color_forms.h"

#include <smmintrin.h>

#include <memory>

namespace ns_vpp::kernels::color_forms {

namespace {

// Channel of a byte position in a pixel: R, G, B or the zero byte.
enum ch { R, G, B, Z };

struct rgb16 {
    __m128i r[2], g[2], b[2];  // pixels 0..7 and 8..15, signed, not yet clamped
};

// Chroma terms of 16 pixels (8 chroma samples), each duplicated to both
// pixels of its sample: mode 1 the three terms added to Y; mode 0 204 v + 64,
// -104 v - 50 u + 64 and 2 u.
struct terms {
    __m128i t[3][2];
};

// The three chroma terms of 8 chroma samples, in order.
template <int Mode>
inline void chroma_terms(const uint8_t* ur, const uint8_t* vr, __m128i k[3]) {
    const __m128i c128 = _mm_set1_epi16(128), c64 = _mm_set1_epi16(64);
    const __m128i u = _mm_sub_epi16(_mm_cvtepu8_epi16(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(ur))), c128);
    const __m128i v = _mm_sub_epi16(_mm_cvtepu8_epi16(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(vr))), c128);
    if constexpr (Mode == 1) {
        k[0] = _mm_srai_epi16(_mm_add_epi16(_mm_mullo_epi16(v, _mm_set1_epi16(179)), c64), 7);
        k[1] = _mm_srai_epi16(
            _mm_add_epi16(_mm_add_epi16(_mm_mullo_epi16(u, _mm_set1_epi16(-44)), _mm_mullo_epi16(v, _mm_set1_epi16(-91))),
                          c64),
            7);
        k[2] = _mm_srai_epi16(_mm_add_epi16(_mm_mullo_epi16(u, _mm_set1_epi16(227)), c64), 7);
    } else {
        k[0] = _mm_add_epi16(_mm_mullo_epi16(v, _mm_set1_epi16(204)), c64);
        k[1] = _mm_add_epi16(_mm_add_epi16(_mm_mullo_epi16(v, _mm_set1_epi16(-104)), _mm_mullo_epi16(u, _mm_set1_epi16(-50))),
                             c64);
        k[2] = _mm_add_epi16(u, u);
    }
}

template <int Mode>
inline terms chroma16(const uint8_t* ur, const uint8_t* vr) {
    __m128i k[3];
    chroma_terms<Mode>(ur, vr, k);
    terms o;
    for (int c = 0; c < 3; ++c) {
        o.t[c][0] = _mm_unpacklo_epi16(k[c], k[c]);
        o.t[c][1] = _mm_unpackhi_epi16(k[c], k[c]);
    }
    return o;
}

template <int Mode>
inline rgb16 convert16(const uint8_t* yr, const terms& k) {
    const __m128i yb = _mm_loadu_si128(reinterpret_cast<const __m128i*>(yr));
    const __m128i y[2] = {_mm_cvtepu8_epi16(yb), _mm_unpackhi_epi8(yb, _mm_setzero_si128())};
    rgb16 o;
    for (int h = 0; h < 2; ++h) {
        if constexpr (Mode == 1) {
            o.r[h] = _mm_add_epi16(y[h], k.t[0][h]);
            o.g[h] = _mm_add_epi16(y[h], k.t[1][h]);
            o.b[h] = _mm_add_epi16(y[h], k.t[2][h]);
        } else {
            const __m128i t = _mm_sub_epi16(y[h], _mm_set1_epi16(16));
            const __m128i t21 = _mm_mullo_epi16(t, _mm_set1_epi16(21));
            o.r[h] = _mm_add_epi16(t, _mm_srai_epi16(_mm_add_epi16(t21, k.t[0][h]), 7));
            o.g[h] = _mm_add_epi16(t, _mm_srai_epi16(_mm_add_epi16(t21, k.t[1][h]), 7));
            o.b[h] = _mm_add_epi16(_mm_add_epi16(t, k.t[2][h]),
                                   _mm_srai_epi16(_mm_add_epi16(_mm_add_epi16(t21, k.t[2][h]), _mm_set1_epi16(64)), 7));
        }
    }
    return o;
}

template <int C>
inline __m128i pick(__m128i r, __m128i g, __m128i b) {
    if constexpr (C == R) return r;
    else if constexpr (C == G) return g;
    else if constexpr (C == B) return b;
    else return _mm_setzero_si128();
}

// 4-byte and 3-byte formats: the channel of each byte position (C3 unused for 3 bytes).
template <int Bpp, int C0, int C1, int C2, int C3>
inline void store_bytes(uint8_t* d, const rgb16& p) {
    const __m128i r = _mm_packus_epi16(p.r[0], p.r[1]);
    const __m128i g = _mm_packus_epi16(p.g[0], p.g[1]);
    const __m128i b = _mm_packus_epi16(p.b[0], p.b[1]);
    const __m128i c0 = pick<C0>(r, g, b), c1 = pick<C1>(r, g, b), c2 = pick<C2>(r, g, b);
    const __m128i c3 = Bpp == 4 ? pick<C3>(r, g, b) : _mm_setzero_si128();
    const __m128i lo01 = _mm_unpacklo_epi8(c0, c1), hi01 = _mm_unpackhi_epi8(c0, c1);
    const __m128i lo23 = _mm_unpacklo_epi8(c2, c3), hi23 = _mm_unpackhi_epi8(c2, c3);
    const __m128i q0 = _mm_unpacklo_epi16(lo01, lo23), q1 = _mm_unpackhi_epi16(lo01, lo23);
    const __m128i q2 = _mm_unpacklo_epi16(hi01, hi23), q3 = _mm_unpackhi_epi16(hi01, hi23);
    if constexpr (Bpp == 4) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(d), q0);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 16), q1);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 32), q2);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 48), q3);
    } else {
        const __m128i squeeze = _mm_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1);
        const __m128i s0 = _mm_shuffle_epi8(q0, squeeze), s1 = _mm_shuffle_epi8(q1, squeeze);
        const __m128i s2 = _mm_shuffle_epi8(q2, squeeze), s3 = _mm_shuffle_epi8(q3, squeeze);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(d), _mm_or_si128(s0, _mm_slli_si128(s1, 12)));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 16), _mm_or_si128(_mm_srli_si128(s1, 4), _mm_slli_si128(s2, 8)));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 32), _mm_or_si128(_mm_srli_si128(s2, 8), _mm_slli_si128(s3, 4)));
    }
}

inline __m128i clamp255(__m128i x) { return _mm_min_epi16(_mm_max_epi16(x, _mm_setzero_si128()), _mm_set1_epi16(255)); }

// 16-bit formats: word = (first >> FS) | ((G >> GS) << GP) | ((third >> FS) << TP),
// first R when RedFirst, else B.
template <bool RedFirst, int FS, int GS, int GP, int TP>
inline void store_words(uint8_t* d, const rgb16& p) {
    for (int h = 0; h < 2; ++h) {
        const __m128i r = clamp255(p.r[h]), g = clamp255(p.g[h]), b = clamp255(p.b[h]);
        const __m128i first = RedFirst ? r : b, third = RedFirst ? b : r;
        const __m128i w = _mm_or_si128(
            _mm_or_si128(_mm_srli_epi16(first, FS), _mm_slli_epi16(_mm_srli_epi16(g, GS), GP)),
            _mm_slli_epi16(_mm_srli_epi16(third, FS), TP));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 16 * h), w);
    }
}

template <int Code>
inline void store(uint8_t* d, const rgb16& p) {
    if constexpr (Code == 9) store_bytes<3, R, G, B, Z>(d, p);
    else if constexpr (Code == 4) store_bytes<3, B, G, R, Z>(d, p);
    else if constexpr (Code == 10) store_bytes<4, R, G, B, Z>(d, p);
    else if constexpr (Code == 5) store_bytes<4, B, G, R, Z>(d, p);
    else if constexpr (Code == 6) store_bytes<4, Z, R, G, B>(d, p);
    else if constexpr (Code == 11) store_bytes<4, Z, B, G, R>(d, p);
    else if constexpr (Code == 12) store_words<true, 4, 4, 4, 8>(d, p);
    else if constexpr (Code == 7) store_words<true, 3, 2, 5, 11>(d, p);
    else if constexpr (Code == 8) store_words<true, 3, 3, 5, 10>(d, p);
    else if constexpr (Code == 1) store_words<false, 3, 2, 5, 11>(d, p);
    else if constexpr (Code == 2) store_words<false, 3, 3, 5, 10>(d, p);
    else store_words<false, 4, 4, 4, 8>(d, p);
}

constexpr int bytes_per_pixel(int code) {
    return (code == 9 || code == 4) ? 3 : (code == 10 || code == 5 || code == 6 || code == 11) ? 4 : 2;
}

template <int Code, int Mode, int Index>
void i420_to_rgb(uint8_t* dst, int64_t dst_stride, uint8_t* y, uint8_t* u, uint8_t* v, int32_t width, int32_t height,
                 int64_t y_stride, int64_t uv_stride) {
    if (width < 16) {
        ref.i420_to_rgb[Index](dst, dst_stride, y, u, v, width, height, y_stride, uv_stride);
        return;
    }
    constexpr int bpp = bytes_per_pixel(Code);
    for (int32_t row = 0; row < height; row += 2) {
        uint8_t* d0 = dst + row * dst_stride;
        uint8_t* d1 = d0 + dst_stride;
        const uint8_t* y0 = y + row * y_stride;
        const uint8_t* y1 = y0 + y_stride;
        const uint8_t* ur = u + (row / 2) * uv_stride;
        const uint8_t* vr = v + (row / 2) * uv_stride;
        for (int32_t x = 0;; x += 16) {
            if (x > width - 16) x = width - 16;
            const terms k = chroma16<Mode>(ur + x / 2, vr + x / 2);
            store<Code>(d0 + x * bpp, convert16<Mode>(y0 + x, k));
            store<Code>(d1 + x * bpp, convert16<Mode>(y1 + x, k));
            if (x == width - 16) break;
        }
    }
}

// I444 to packed RGB (entries 77..100): 16 pixels of one row a step, each
// with its own chroma; rows narrower than 16 pixels go to the reference.
template <int Code, int Mode, int Index>
void i444_to_rgb(uint8_t* dst, int64_t dst_stride, uint8_t* y, uint8_t* u, uint8_t* v, int32_t width, int32_t height,
                 int64_t y_stride, int64_t uv_stride) {
    if (width < 16) {
        ref.i444_to_rgb[Index](dst, dst_stride, y, u, v, width, height, y_stride, uv_stride);
        return;
    }
    constexpr int bpp = bytes_per_pixel(Code);
    for (int32_t row = 0; row < height; ++row) {
        uint8_t* d = dst + row * dst_stride;
        const uint8_t* yr = y + row * y_stride;
        const uint8_t* ur = u + row * uv_stride;
        const uint8_t* vr = v + row * uv_stride;
        for (int32_t x = 0;; x += 16) {
            if (x > width - 16) x = width - 16;
            terms k;
            for (int h = 0; h < 2; ++h) {
                __m128i t[3];
                chroma_terms<Mode>(ur + x + 8 * h, vr + x + 8 * h, t);
                for (int c = 0; c < 3; ++c) k.t[c][h] = t[c];
            }
            store<Code>(d + x * bpp, convert16<Mode>(yr + x, k));
            if (x == width - 16) break;
        }
    }
}

// The chroma of one output row of the interpolating routines, one sample per
// pixel: `own` is the chroma row of the pixel's 2x2 block, `side` the row of
// the vertical neighbour on the pixel's side. With C = 3 own + side, pixel 2j
// takes (3 C[j] + C[j - 1] + 8) >> 4 (C[0] itself at j = 0) and pixel 2j + 1
// (3 C[j] + C[j + 1] + 8) >> 4; edge rows and the last 8 pixels take `own`.
// Eight samples a step, reading only samples of the two rows.
inline void interp_chroma_row(uint8_t* out, const uint8_t* own, const uint8_t* side, int32_t width, bool edge) {
    const int32_t half = width / 2, mixed = edge ? 0 : (width - 8) / 2;
    auto c = [&](int32_t j) { return 3 * own[j] + side[j]; };
    int32_t j = 0;
    if (mixed > 0) {
        out[0] = static_cast<uint8_t>((4 * c(0) + 8) >> 4);
        out[1] = static_cast<uint8_t>((3 * c(0) + c(1) + 8) >> 4);
        j = 1;
        const __m128i zero = _mm_setzero_si128(), eight = _mm_set1_epi16(8);
        auto blend = [&](int32_t at) {
            const __m128i a = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(own + at)), zero);
            const __m128i b = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(side + at)), zero);
            return _mm_add_epi16(_mm_add_epi16(a, a), _mm_add_epi16(a, b));
        };
        for (; j + 8 <= mixed; j += 8) {
            const __m128i cm = blend(j - 1), c0 = blend(j), cp = blend(j + 1);
            const __m128i c3 = _mm_add_epi16(_mm_add_epi16(c0, c0), _mm_add_epi16(c0, eight));
            const __m128i even = _mm_srli_epi16(_mm_add_epi16(c3, cm), 4);
            const __m128i odd = _mm_srli_epi16(_mm_add_epi16(c3, cp), 4);
            const __m128i e = _mm_packus_epi16(even, even), o = _mm_packus_epi16(odd, odd);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * j), _mm_unpacklo_epi8(e, o));
        }
        for (; j < mixed; ++j) {
            out[2 * j] = static_cast<uint8_t>((3 * c(j) + c(j - 1) + 8) >> 4);
            out[2 * j + 1] = static_cast<uint8_t>((3 * c(j) + c(j + 1) + 8) >> 4);
        }
    }
    for (; j < half; ++j) out[2 * j] = out[2 * j + 1] = own[j];
}

// I420 to packed RGB with interpolated chroma (colour mode 1): each row's
// chroma interpolated into a full-width row, then converted as I444.
template <int Index>
void i420_to_rgb_interp(uint8_t* dst, int64_t dst_stride, uint8_t* y, uint8_t* u, uint8_t* v, int32_t width,
                        int32_t height, int64_t y_stride, int64_t uv_stride) {
    constexpr int codes[6] = {9, 4, 10, 5, 6, 11};
    std::unique_ptr<uint8_t[]> rows(new uint8_t[2 * static_cast<size_t>(width)]);
    uint8_t* cu = rows.get();
    uint8_t* cv = cu + width;
    for (int32_t row = 0; row < height; ++row) {
        const int32_t k = row / 2, kw = (row & 1) ? k + 1 : k - 1;
        const bool edge = row == 0 || row == height - 1;
        const int64_t own = k * uv_stride, side = (edge ? k : kw) * uv_stride;
        interp_chroma_row(cu, u + own, u + side, width, edge);
        interp_chroma_row(cv, v + own, v + side, width, edge);
        i444_to_rgb<codes[Index], 1, 2 * Index + 1>(dst + row * dst_stride, dst_stride, y + row * y_stride, cu, cv,
                                                    width, 1, y_stride, width);
    }
}

// Layout repacks. Packed 4:2:2 to I420 (entries 42..44; back, 45..47, needs
// no byte shuffle and keeps its SSE2 form) 16 pixels a step; the
// semi-planar split and interleave (48..51) 16 pairs a step when the two
// interleaved pointers are neighbours (as in every NV12 and NV21 row), else
// the reference; the 2x2 average (109) 16 outputs a step. Narrower rows go
// to the reference; a row's last step may overlap the one before.
template <int Y0, int U, int Y1, int V>
void yuv422_to_i420(uint8_t* src, int64_t ss, uint8_t* y, uint8_t* u, uint8_t* v, int32_t width, int32_t height,
                    int64_t ys, int64_t uvs) {
    constexpr int index = U == 1 ? 0 : U == 3 ? 1 : 2;
    if (width < 16) return ref.yuv422_to_i420[index](src, ss, y, u, v, width, height, ys, uvs);
    // Per 8 pixels: Y0..Y7, then U0..U3, then V0..V3.
    const __m128i pick = _mm_setr_epi8(Y0, Y1, Y0 + 4, Y1 + 4, Y0 + 8, Y1 + 8, Y0 + 12, Y1 + 12, U, U + 4, U + 8, U + 12,
                                       V, V + 4, V + 8, V + 12);
    for (int32_t k = 0; k < height / 2; ++k) {
        const uint8_t* s0 = src + 2 * k * ss;
        const uint8_t* s1 = s0 + ss;
        uint8_t* y0 = y + 2 * k * ys;
        uint8_t* y1 = y0 + ys;
        for (int32_t x = 0;; x += 16) {
            if (x > width - 16) x = width - 16;
            __m128i chroma[2];
            for (int r = 0; r < 2; ++r) {
                const uint8_t* p = (r ? s1 : s0) + 2 * x;
                const __m128i a = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), pick);
                const __m128i b = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16)), pick);
                _mm_storeu_si128(reinterpret_cast<__m128i*>((r ? y1 : y0) + x), _mm_unpacklo_epi64(a, b));
                chroma[r] = _mm_unpackhi_epi32(a, b);  // U0..U7, V0..V7
            }
            const __m128i mean = _mm_avg_epu8(chroma[0], chroma[1]);
            _mm_storel_epi64(reinterpret_cast<__m128i*>(u + k * uvs + x / 2), mean);
            _mm_storel_epi64(reinterpret_cast<__m128i*>(v + k * uvs + x / 2), _mm_srli_si128(mean, 8));
            if (x == width - 16) break;
        }
    }
}

void semiplanar(uint8_t* out1, uint8_t* out2, const uint8_t* in1, const uint8_t* in2, int32_t count, int32_t rows,
                int64_t out_stride, int64_t in_stride, int32_t direction) {
    const bool split = direction == 0;
    if (!semiplanar_neighbours(out1, out2, in1, in2, direction) || count < 16)
        return ref.semiplanar[0](out1, out2, in1, in2, count, rows, out_stride, in_stride, direction);
    const __m128i evens_odds = _mm_setr_epi8(0, 2, 4, 6, 8, 10, 12, 14, 1, 3, 5, 7, 9, 11, 13, 15);
    for (int32_t r = 0; r < rows; ++r) {
        for (int32_t m = 0;; m += 16) {
            if (m > count - 16) m = count - 16;
            if (split) {
                // The pair row starts at the lower pointer; its even bytes belong to that side.
                const bool first_low = in1 < in2;
                const uint8_t* row = (first_low ? in1 : in2) + r * in_stride + 2 * m;
                const __m128i a = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(row)), evens_odds);
                const __m128i b = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(row + 16)), evens_odds);
                const __m128i low = _mm_unpacklo_epi64(a, b), high = _mm_unpackhi_epi64(a, b);
                _mm_storeu_si128(reinterpret_cast<__m128i*>(out1 + r * out_stride + m), first_low ? low : high);
                _mm_storeu_si128(reinterpret_cast<__m128i*>(out2 + r * out_stride + m), first_low ? high : low);
            } else {
                const bool first_low = out1 < out2;
                const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in1 + r * in_stride + m));
                const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in2 + r * in_stride + m));
                const __m128i lo = first_low ? a : b, hi = first_low ? b : a;
                uint8_t* row = (first_low ? out1 : out2) + r * out_stride + 2 * m;
                _mm_storeu_si128(reinterpret_cast<__m128i*>(row), _mm_unpacklo_epi8(lo, hi));
                _mm_storeu_si128(reinterpret_cast<__m128i*>(row + 16), _mm_unpackhi_epi8(lo, hi));
            }
            if (m == count - 16) break;
        }
    }
}

void average2x2(const uint8_t* src, int64_t ss, uint8_t* dst, int64_t ds, int32_t width, int32_t height) {
    if (width < 16) return ref.average2x2(src, ss, dst, ds, width, height);
    const __m128i ones = _mm_set1_epi8(1), two = _mm_set1_epi16(2);
    for (int32_t r = 0; r < height; ++r) {
        const uint8_t* a = src + 2 * r * ss;
        const uint8_t* b = a + ss;
        uint8_t* d = dst + r * ds;
        for (int32_t x = 0;; x += 16) {
            if (x > width - 16) x = width - 16;
            auto pairs = [&](const uint8_t* p) { return _mm_maddubs_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), ones); };
            const __m128i s0 = _mm_add_epi16(pairs(a + 2 * x), pairs(b + 2 * x));
            const __m128i s1 = _mm_add_epi16(pairs(a + 2 * x + 16), pairs(b + 2 * x + 16));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(d + x),
                             _mm_packus_epi16(_mm_srli_epi16(_mm_add_epi16(s0, two), 2), _mm_srli_epi16(_mm_add_epi16(s1, two), 2)));
            if (x == width - 16) break;
        }
    }
}

template <int I>
constexpr int code_of() {
    constexpr int order[12] = {9, 4, 10, 5, 6, 11, 12, 7, 8, 1, 2, 3};
    return order[I / 2];
}

template <int I>
constexpr color::packed_fn entry() {
    return i420_to_rgb<code_of<I>(), I % 2, I>;
}

template <int I>
constexpr color::packed_fn entry444() {
    return i444_to_rgb<code_of<I>(), I % 2, I>;
}

}  // namespace

void fill_sse41(color::table& t) {
    const color::packed_fn fns[24] = {
        entry<0>(),  entry<1>(),  entry<2>(),  entry<3>(),  entry<4>(),  entry<5>(),  entry<6>(),  entry<7>(),
        entry<8>(),  entry<9>(),  entry<10>(), entry<11>(), entry<12>(), entry<13>(), entry<14>(), entry<15>(),
        entry<16>(), entry<17>(), entry<18>(), entry<19>(), entry<20>(), entry<21>(), entry<22>(), entry<23>(),
    };
    for (int i = 0; i < 24; ++i) t.i420_to_rgb[i] = fns[i];
    const color::packed_fn full[24] = {
        entry444<0>(),  entry444<1>(),  entry444<2>(),  entry444<3>(),  entry444<4>(),  entry444<5>(),
        entry444<6>(),  entry444<7>(),  entry444<8>(),  entry444<9>(),  entry444<10>(), entry444<11>(),
        entry444<12>(), entry444<13>(), entry444<14>(), entry444<15>(), entry444<16>(), entry444<17>(),
        entry444<18>(), entry444<19>(), entry444<20>(), entry444<21>(), entry444<22>(), entry444<23>(),
    };
    for (int i = 0; i < 24; ++i) t.i444_to_rgb[i] = full[i];
    t.i420_to_rgb_interp[0] = i420_to_rgb_interp<0>;
    t.i420_to_rgb_interp[1] = i420_to_rgb_interp<1>;
    t.i420_to_rgb_interp[2] = i420_to_rgb_interp<2>;
    t.i420_to_rgb_interp[3] = i420_to_rgb_interp<3>;
    t.i420_to_rgb_interp[4] = i420_to_rgb_interp<4>;
    t.i420_to_rgb_interp[5] = i420_to_rgb_interp<5>;
    t.yuv422_to_i420[0] = yuv422_to_i420<0, 1, 2, 3>;
    t.yuv422_to_i420[1] = yuv422_to_i420<0, 3, 2, 1>;
    t.yuv422_to_i420[2] = yuv422_to_i420<1, 0, 3, 2>;
    for (auto& f : t.semiplanar) f = semiplanar;
    t.average2x2 = average2x2;
}

}  // namespace ns_vpp::kernels::color_forms

#endif
