// SSE4.1 forms of the colour-conversion family: the layout repacks, the
// packed RGB formats to I420 and the 32-bit ones to I444 and xYUV (at the end
// of the file); I420 to the twelve packed RGB formats in both colour modes,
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

// The position of a source format and colour mode among entries 2..25.
template <int Code, int Mode>
constexpr int rgb_index() {
    constexpr int order[12] = {9, 4, 10, 5, 6, 11, 7, 8, 1, 2, 3, 12};
    int i = 0;
    while (order[i] != Code) ++i;
    return 2 * i + Mode;
}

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

// Packed RGB to I420 (entries 2..25; 24- and 16-bit pixels widened to 32
// bits first), 8 pixels of a row pair a step, in
// 32-bit lanes: per pixel the two outer colour bytes form a 16-bit pair and
// G a lane of its own; luma is two multiply-adds; chroma adds the rows'
// pairs and G lanes, multiply-adds them and adds neighbouring pixels into
// block sums. Packing with saturation is the clamp of colour mode 1 (and
// changes nothing in mode 0). Rows narrower than 8 pixels go to the
// reference; the last step of a row may overlap the one before.
inline __m128i pair_weights(int32_t first, int32_t second) {
    return _mm_set1_epi32(static_cast<int32_t>((static_cast<uint32_t>(second) << 16) | (static_cast<uint32_t>(first) & 0xffff)));
}

template <int Code, int Mode>
struct rgb32_layout {
    static constexpr bool outer_high = Code == 6 || Code == 11;  // outer bytes 1, 3 and G byte 2
    static constexpr bool red_first = Code == 10 || Code == 6;
    static constexpr int yr = Mode ? 77 : 66, yg = Mode ? 150 : 129, yb = Mode ? 29 : 25;
    static constexpr int ur = Mode ? -43 : -38, ug = Mode ? -85 : -74, ub = Mode ? 128 : 112;
    static constexpr int vr = Mode ? 128 : 112, vg = Mode ? -107 : -94, vb = Mode ? -21 : -18;
};

// The 32-bit layout a source format is widened to: its own for the 32-bit
// formats, R, G, B, 0 for RGB888 and the 16-bit formats, B, G, R, 0 for BGR888.
constexpr int layout_of(int code) { return bytes_per_pixel(code) == 4 ? code : code == 4 ? 5 : 10; }

// 4 pixels of a 16-bit format (one word each) widened to R, G, B, 0: each
// field shifted up to the 8-bit scale with zero fill.
template <int LowBits, int MidBits, int HighShift, int HighBits, bool LowIsRed>
inline __m128i widen16(__m128i w) {
    const __m128i lo = _mm_slli_epi16(_mm_and_si128(w, _mm_set1_epi16((1 << LowBits) - 1)), 8 - LowBits);
    const __m128i mid =
        _mm_slli_epi16(_mm_and_si128(_mm_srli_epi16(w, LowBits), _mm_set1_epi16((1 << MidBits) - 1)), 8 - MidBits);
    const __m128i hi =
        _mm_slli_epi16(_mm_and_si128(_mm_srli_epi16(w, HighShift), _mm_set1_epi16((1 << HighBits) - 1)), 8 - HighBits);
    const __m128i r = LowIsRed ? lo : hi, b = LowIsRed ? hi : lo;
    return _mm_unpacklo_epi16(_mm_or_si128(r, _mm_slli_epi16(mid, 8)), b);
}

// Pixels px .. px + 3 of a row, widened to 32 bits in the layout
// `layout_of(Code)`; reads exactly their bytes.
template <int Code>
inline __m128i load4(const uint8_t* row, int32_t px) {
    constexpr int bpp = bytes_per_pixel(Code);
    const uint8_t* p = row + bpp * px;
    if constexpr (bpp == 4) {
        return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    } else if constexpr (bpp == 3) {
        int32_t last;
        __builtin_memcpy(&last, p + 8, 4);
        const __m128i v = _mm_insert_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)), last, 2);
        return _mm_shuffle_epi8(v, _mm_setr_epi8(0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1));
    } else {
        const __m128i w = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
        if constexpr (Code == 7) return widen16<5, 6, 11, 5, true>(w);
        else if constexpr (Code == 8) return widen16<5, 5, 10, 5, true>(w);
        else if constexpr (Code == 1) return widen16<5, 6, 11, 5, false>(w);
        else if constexpr (Code == 2) return widen16<5, 5, 10, 5, false>(w);
        else if constexpr (Code == 3) return widen16<4, 4, 8, 4, false>(w);
        else return widen16<4, 4, 8, 4, true>(w);
    }
}

template <int Code, int Mode>
void rgb32_to_i420(uint8_t* src, int64_t src_stride, uint8_t* y, uint8_t* u, uint8_t* v, int32_t width, int32_t height,
                   int64_t y_stride, int64_t uv_stride) {
    using L = rgb32_layout<layout_of(Code), Mode>;
    if (width < 8) {
        ref.rgb_to_i420[rgb_index<Code, Mode>()](src, src_stride, y, u, v, width, height, y_stride, uv_stride);
        return;
    }
    const __m128i wy = L::red_first ? pair_weights(L::yr, L::yb) : pair_weights(L::yb, L::yr);
    const __m128i wu = L::red_first ? pair_weights(L::ur, L::ub) : pair_weights(L::ub, L::ur);
    const __m128i wv = L::red_first ? pair_weights(L::vr, L::vb) : pair_weights(L::vb, L::vr);
    const __m128i wyg = pair_weights(L::yg, 0), wug = pair_weights(L::ug, 0), wvg = pair_weights(L::vg, 0);
    const __m128i low_bytes = _mm_set1_epi32(0x00ff00ff), byte = _mm_set1_epi32(0xff);
    const __m128i c128 = _mm_set1_epi32(128), c512 = _mm_set1_epi32(512);
    auto split = [&](const uint8_t* row, int32_t at, __m128i& pair, __m128i& g) {
        const __m128i px = load4<Code>(row, at);
        pair = L::outer_high ? _mm_srli_epi16(px, 8) : _mm_and_si128(px, low_bytes);
        g = _mm_and_si128(_mm_srli_epi32(px, L::outer_high ? 16 : 8), byte);
    };
    auto luma = [&](__m128i pair, __m128i g) {
        __m128i s = _mm_srli_epi32(_mm_add_epi32(_mm_add_epi32(_mm_madd_epi16(pair, wy), _mm_madd_epi16(g, wyg)), c128), 8);
        if (Mode == 0) s = _mm_add_epi32(s, _mm_set1_epi32(16));
        return s;
    };
    auto chroma = [&](const __m128i pair[2], const __m128i g[2], __m128i w, __m128i wg) {
        const __m128i a = _mm_add_epi32(_mm_madd_epi16(pair[0], w), _mm_madd_epi16(g[0], wg));
        const __m128i b = _mm_add_epi32(_mm_madd_epi16(pair[1], w), _mm_madd_epi16(g[1], wg));
        const __m128i sum = _mm_srai_epi32(_mm_add_epi32(_mm_hadd_epi32(a, b), c512), 10);
        const __m128i words = _mm_packs_epi32(_mm_add_epi32(sum, c128), _mm_setzero_si128());
        return _mm_cvtsi128_si32(_mm_packus_epi16(words, words));
    };
    for (int32_t k = 0; k < height / 2; ++k) {
        const uint8_t* s0 = src + (2 * k) * src_stride;
        const uint8_t* s1 = s0 + src_stride;
        uint8_t* y0 = y + (2 * k) * y_stride;
        uint8_t* y1 = y0 + y_stride;
        uint8_t* ur = u + k * uv_stride;
        uint8_t* vr = v + k * uv_stride;
        for (int32_t x = 0;; x += 8) {
            if (x > width - 8) x = width - 8;
            __m128i pt[2], gt[2], pb[2], gb[2];
            for (int h = 0; h < 2; ++h) {
                split(s0, x + 4 * h, pt[h], gt[h]);
                split(s1, x + 4 * h, pb[h], gb[h]);
            }
            const __m128i top = _mm_packs_epi32(luma(pt[0], gt[0]), luma(pt[1], gt[1]));
            const __m128i bottom = _mm_packs_epi32(luma(pb[0], gb[0]), luma(pb[1], gb[1]));
            _mm_storel_epi64(reinterpret_cast<__m128i*>(y0 + x), _mm_packus_epi16(top, top));
            _mm_storel_epi64(reinterpret_cast<__m128i*>(y1 + x), _mm_packus_epi16(bottom, bottom));
            const __m128i ps[2] = {_mm_add_epi16(pt[0], pb[0]), _mm_add_epi16(pt[1], pb[1])};
            const __m128i gs[2] = {_mm_add_epi32(gt[0], gb[0]), _mm_add_epi32(gt[1], gb[1])};
            const int32_t uw = chroma(ps, gs, wu, wug), vw = chroma(ps, gs, wv, wvg);
            __builtin_memcpy(ur + x / 2, &uw, 4);
            __builtin_memcpy(vr + x / 2, &vw, 4);
            if (x == width - 8) break;
        }
    }
}

// The position of a 32-bit source format and colour mode among entries
// 26..33 or 34..41 (`order` the format order of those entries).
template <int Code, int Mode>
constexpr int four_index(const int32_t (&order)[4]) {
    int i = 0;
    while (order[i] != Code) ++i;
    return 2 * i + Mode;
}

// 32-bit RGB to I444 (entries 34..41): 8 pixels of a row a step with the
// multiply-adds of rgb32_to_i420, every pixel's chroma from that pixel alone,
// (sum + 128) >> 8 + 128 with the saturation of the pack as mode 1's clamp.
// Rows narrower than 8 pixels go to the reference.
template <int Code, int Mode>
void rgb32_to_i444(uint8_t* src, int64_t src_stride, uint8_t* y, uint8_t* u, uint8_t* v, int32_t width,
                   int32_t height, int64_t y_stride, int64_t uv_stride) {
    using L = rgb32_layout<Code, Mode>;
    if (width < 8) {
        ref.rgb_to_i444[four_index<Code, Mode>(color::rgb_to_i444_order)](src, src_stride, y, u, v, width, height,
                                                                          y_stride, uv_stride);
        return;
    }
    const __m128i wy = L::red_first ? pair_weights(L::yr, L::yb) : pair_weights(L::yb, L::yr);
    const __m128i wu = L::red_first ? pair_weights(L::ur, L::ub) : pair_weights(L::ub, L::ur);
    const __m128i wv = L::red_first ? pair_weights(L::vr, L::vb) : pair_weights(L::vb, L::vr);
    const __m128i wyg = pair_weights(L::yg, 0), wug = pair_weights(L::ug, 0), wvg = pair_weights(L::vg, 0);
    const __m128i low_bytes = _mm_set1_epi32(0x00ff00ff), byte = _mm_set1_epi32(0xff);
    const __m128i c128 = _mm_set1_epi32(128), c16 = _mm_set1_epi32(Mode == 0 ? 16 : 0);
    auto weigh = [&](__m128i pair, __m128i g, __m128i w, __m128i wg) {
        return _mm_srai_epi32(_mm_add_epi32(_mm_add_epi32(_mm_madd_epi16(pair, w), _mm_madd_epi16(g, wg)), c128), 8);
    };
    auto store8 = [](uint8_t* d, __m128i a, __m128i b) {
        const __m128i w = _mm_packs_epi32(a, b);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(d), _mm_packus_epi16(w, w));
    };
    for (int32_t r = 0; r < height; ++r) {
        const uint8_t* s = src + r * src_stride;
        uint8_t* yr = y + r * y_stride;
        uint8_t* ur = u + r * uv_stride;
        uint8_t* vr = v + r * uv_stride;
        for (int32_t x = 0;; x += 8) {
            if (x > width - 8) x = width - 8;
            __m128i ys[2], us[2], vs[2];
            for (int h = 0; h < 2; ++h) {
                const __m128i px = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 4 * (x + 4 * h)));
                const __m128i pair = L::outer_high ? _mm_srli_epi16(px, 8) : _mm_and_si128(px, low_bytes);
                const __m128i g = _mm_and_si128(_mm_srli_epi32(px, L::outer_high ? 16 : 8), byte);
                ys[h] = _mm_add_epi32(weigh(pair, g, wy, wyg), c16);
                us[h] = _mm_add_epi32(weigh(pair, g, wu, wug), c128);
                vs[h] = _mm_add_epi32(weigh(pair, g, wv, wvg), c128);
            }
            store8(yr + x, ys[0], ys[1]);
            store8(ur + x, us[0], us[1]);
            store8(vr + x, vs[0], vs[1]);
            if (x == width - 8) break;
        }
    }
}

// 32-bit RGB to xYUV (entries 26..33): the I420 of rgb32_to_i420 and the
// alpha byte of every pixel into the x plane (Y stride), 16 pixels a step.
template <int Code, int Mode>
void rgb32_to_xyuv(uint8_t* src, int64_t src_stride, uint8_t* xp, uint8_t* y, uint8_t* u, uint8_t* v, int32_t width,
                   int32_t height, int64_t y_stride, int64_t uv_stride) {
    rgb32_to_i420<Code, Mode>(src, src_stride, y, u, v, width, height, y_stride, uv_stride);
    constexpr int a = (Code == 10 || Code == 5) ? 3 : 0;
    const __m128i pick = _mm_setr_epi8(a, a + 4, a + 8, a + 12, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
    for (int32_t r = 0; r < height; ++r) {
        const uint8_t* s = src + r * src_stride;
        uint8_t* d = xp + r * y_stride;
        int32_t x = 0;
        for (; x + 16 <= width; x += 16) {
            __m128i q[4];
            for (int i = 0; i < 4; ++i)
                q[i] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 4 * (x + 4 * i))), pick);
            const __m128i lo = _mm_unpacklo_epi32(q[0], q[1]), hi = _mm_unpacklo_epi32(q[2], q[3]);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(d + x), _mm_unpacklo_epi64(lo, hi));
        }
        for (; x < width; ++x) d[x] = s[4 * x + a];
    }
}

// Layout repacks. Packed 4:2:2 (entries 42..47) 16 pixels a step; the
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

template <int Y0, int U, int Y1, int V>
void i420_to_yuv422(uint8_t* dst, int64_t ds, uint8_t* y, uint8_t* u, uint8_t* v, int32_t width, int32_t height,
                    int64_t ys, int64_t uvs) {
    constexpr int index = U == 1 ? 0 : U == 3 ? 1 : 2;
    if (width < 16) return ref.i420_to_yuv422[index](dst, ds, y, u, v, width, height, ys, uvs);
    for (int32_t row = 0; row < height; ++row) {
        uint8_t* d = dst + row * ds;
        const uint8_t* yr = y + row * ys;
        const uint8_t* ur = u + (row / 2) * uvs;
        const uint8_t* vr = v + (row / 2) * uvs;
        for (int32_t x = 0;; x += 16) {
            if (x > width - 16) x = width - 16;
            const __m128i yy = _mm_loadu_si128(reinterpret_cast<const __m128i*>(yr + x));
            const __m128i uu = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(ur + x / 2));
            const __m128i vv = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(vr + x / 2));
            // Chroma pairs in the layout's order, then luma beside them.
            const __m128i c = U < V ? _mm_unpacklo_epi8(uu, vv) : _mm_unpacklo_epi8(vv, uu);
            const __m128i lo = Y0 == 0 ? _mm_unpacklo_epi8(yy, c) : _mm_unpacklo_epi8(c, yy);
            const __m128i hi = Y0 == 0 ? _mm_unpackhi_epi8(yy, c) : _mm_unpackhi_epi8(c, yy);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 2 * x), lo);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 2 * x + 16), hi);
            if (x == width - 16) break;
        }
    }
}

void semiplanar(uint8_t* out1, uint8_t* out2, const uint8_t* in1, const uint8_t* in2, int32_t count, int32_t rows,
                int64_t out_stride, int64_t in_stride, int32_t direction) {
    const bool split = direction == 0;
    const bool neighbours = split ? (in2 == in1 + 1 || in1 == in2 + 1) : (out2 == out1 + 1 || out1 == out2 + 1);
    if (count < 16 || !neighbours)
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
    for (int m = 0; m < 2; ++m) {
        t.rgb_to_i444[four_index<10, 0>(color::rgb_to_i444_order) + m] = m ? rgb32_to_i444<10, 1> : rgb32_to_i444<10, 0>;
        t.rgb_to_i444[four_index<5, 0>(color::rgb_to_i444_order) + m] = m ? rgb32_to_i444<5, 1> : rgb32_to_i444<5, 0>;
        t.rgb_to_i444[four_index<6, 0>(color::rgb_to_i444_order) + m] = m ? rgb32_to_i444<6, 1> : rgb32_to_i444<6, 0>;
        t.rgb_to_i444[four_index<11, 0>(color::rgb_to_i444_order) + m] = m ? rgb32_to_i444<11, 1> : rgb32_to_i444<11, 0>;
        t.rgb_to_xyuv[four_index<10, 0>(color::rgb_to_xyuv_order) + m] = m ? rgb32_to_xyuv<10, 1> : rgb32_to_xyuv<10, 0>;
        t.rgb_to_xyuv[four_index<5, 0>(color::rgb_to_xyuv_order) + m] = m ? rgb32_to_xyuv<5, 1> : rgb32_to_xyuv<5, 0>;
        t.rgb_to_xyuv[four_index<6, 0>(color::rgb_to_xyuv_order) + m] = m ? rgb32_to_xyuv<6, 1> : rgb32_to_xyuv<6, 0>;
        t.rgb_to_xyuv[four_index<11, 0>(color::rgb_to_xyuv_order) + m] = m ? rgb32_to_xyuv<11, 1> : rgb32_to_xyuv<11, 0>;
    }
    t.yuv422_to_i420[0] = yuv422_to_i420<0, 1, 2, 3>;
    t.yuv422_to_i420[1] = yuv422_to_i420<0, 3, 2, 1>;
    t.yuv422_to_i420[2] = yuv422_to_i420<1, 0, 3, 2>;
    t.i420_to_yuv422[0] = i420_to_yuv422<0, 1, 2, 3>;
    t.i420_to_yuv422[1] = i420_to_yuv422<0, 3, 2, 1>;
    t.i420_to_yuv422[2] = i420_to_yuv422<1, 0, 3, 2>;
    for (auto& f : t.semiplanar) f = semiplanar;
    t.average2x2 = average2x2;
    t.rgb_to_i420[rgb_index<9, 0>()] = rgb32_to_i420<9, 0>;
    t.rgb_to_i420[rgb_index<9, 1>()] = rgb32_to_i420<9, 1>;
    t.rgb_to_i420[rgb_index<4, 0>()] = rgb32_to_i420<4, 0>;
    t.rgb_to_i420[rgb_index<4, 1>()] = rgb32_to_i420<4, 1>;
    t.rgb_to_i420[rgb_index<7, 0>()] = rgb32_to_i420<7, 0>;
    t.rgb_to_i420[rgb_index<7, 1>()] = rgb32_to_i420<7, 1>;
    t.rgb_to_i420[rgb_index<8, 0>()] = rgb32_to_i420<8, 0>;
    t.rgb_to_i420[rgb_index<8, 1>()] = rgb32_to_i420<8, 1>;
    t.rgb_to_i420[rgb_index<1, 0>()] = rgb32_to_i420<1, 0>;
    t.rgb_to_i420[rgb_index<1, 1>()] = rgb32_to_i420<1, 1>;
    t.rgb_to_i420[rgb_index<2, 0>()] = rgb32_to_i420<2, 0>;
    t.rgb_to_i420[rgb_index<2, 1>()] = rgb32_to_i420<2, 1>;
    t.rgb_to_i420[rgb_index<3, 0>()] = rgb32_to_i420<3, 0>;
    t.rgb_to_i420[rgb_index<3, 1>()] = rgb32_to_i420<3, 1>;
    t.rgb_to_i420[rgb_index<12, 0>()] = rgb32_to_i420<12, 0>;
    t.rgb_to_i420[rgb_index<12, 1>()] = rgb32_to_i420<12, 1>;
    t.rgb_to_i420[rgb_index<10, 0>()] = rgb32_to_i420<10, 0>;
    t.rgb_to_i420[rgb_index<10, 1>()] = rgb32_to_i420<10, 1>;
    t.rgb_to_i420[rgb_index<5, 0>()] = rgb32_to_i420<5, 0>;
    t.rgb_to_i420[rgb_index<5, 1>()] = rgb32_to_i420<5, 1>;
    t.rgb_to_i420[rgb_index<6, 0>()] = rgb32_to_i420<6, 0>;
    t.rgb_to_i420[rgb_index<6, 1>()] = rgb32_to_i420<6, 1>;
    t.rgb_to_i420[rgb_index<11, 0>()] = rgb32_to_i420<11, 0>;
    t.rgb_to_i420[rgb_index<11, 1>()] = rgb32_to_i420<11, 1>;
}

}  // namespace ns_vpp::kernels::color_forms

#endif
