// SSE2 forms of the colour-conversion family: planar RGB (entries 102..104,
// 106, 108: YUV to planar RGB in colour mode 1, planar RGB to I420 in both
// modes), the merge of planar RGB into RGBA (112), the splits of 24-bit
// (110, 111) and 32-bit pixels (113) into planes, I420 to the 24- and
// 32-bit packed RGB formats in colour mode 1 (54, 56, 58, 60, 62, 64) and
// the brightness map of colour mode 1 (1). 16 pixels
// a step (8 samples for the brightness map); a row that is not a multiple of
// the step ends with one step over its last pixels, rewriting the same
// values; narrower rows go to the reference.
#if defined(__x86_64__)

#include "vpp/color_forms.h"

#include <emmintrin.h>

namespace ns_vpp::kernels::color_forms {

namespace {

inline __m128i load(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
inline __m128i load8(const uint8_t* p) { return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)); }
inline void store(uint8_t* p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }
inline void store8(uint8_t* p, __m128i v) { _mm_storel_epi64(reinterpret_cast<__m128i*>(p), v); }

// Colour mode 1 chroma terms of 8 chroma samples (u, v already centred):
// (179 v + 64) >> 7, (-44 u - 91 v + 64) >> 7, (227 u + 64) >> 7. No product
// or sum leaves the signed 16-bit range.
inline void mode1_terms(__m128i u, __m128i v, __m128i k[3]) {
    const __m128i c64 = _mm_set1_epi16(64);
    k[0] = _mm_srai_epi16(_mm_add_epi16(_mm_mullo_epi16(v, _mm_set1_epi16(179)), c64), 7);
    k[1] = _mm_srai_epi16(
        _mm_add_epi16(_mm_add_epi16(_mm_mullo_epi16(u, _mm_set1_epi16(-44)), _mm_mullo_epi16(v, _mm_set1_epi16(-91))),
                      c64),
        7);
    k[2] = _mm_srai_epi16(_mm_add_epi16(_mm_mullo_epi16(u, _mm_set1_epi16(227)), c64), 7);
}

// 16 pixels of one row: luma bytes plus the terms of their 8 chroma samples,
// each term serving the two pixels of its sample; clamped by the pack.
inline void store_planar_row(uint8_t* r, uint8_t* g, uint8_t* b, const uint8_t* yrow, const __m128i k[3]) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i yv = load(yrow);
    const __m128i ylo = _mm_unpacklo_epi8(yv, zero), yhi = _mm_unpackhi_epi8(yv, zero);
    uint8_t* out[3] = {r, g, b};
    for (int c = 0; c < 3; ++c) {
        const __m128i lo = _mm_add_epi16(ylo, _mm_unpacklo_epi16(k[c], k[c]));
        const __m128i hi = _mm_add_epi16(yhi, _mm_unpackhi_epi16(k[c], k[c]));
        store(out[c], _mm_packus_epi16(lo, hi));
    }
}

// Entries 102 (I420), 106 (NV12) and 108 (NV21) to planar RGB, colour mode 1.
// Chroma = 0: I420 (u and v planes); 1: NV12; 2: NV21 (u holds the pairs).
template <int Chroma>
void yuv_to_planar(uint8_t* r, uint8_t* g, uint8_t* b, int64_t rgb_stride, const uint8_t* y, const uint8_t* u,
                   const uint8_t* v, int32_t width, int32_t height, int64_t y_stride, int64_t uv_stride) {
    const __m128i zero = _mm_setzero_si128(), c128 = _mm_set1_epi16(128), low = _mm_set1_epi16(0xFF);
    for (int32_t row = 0; row < height; row += 2) {
        const uint8_t* y0 = y + row * y_stride;
        const uint8_t* cu = u + (row / 2) * uv_stride;
        const uint8_t* cv = Chroma == 0 ? v + (row / 2) * uv_stride : nullptr;
        const int64_t o0 = row * rgb_stride, o1 = o0 + rgb_stride;
        for (int32_t x = 0;; x += 16) {
            if (x > width - 16) x = width - 16;
            __m128i us, vs;
            if constexpr (Chroma == 0) {
                us = _mm_unpacklo_epi8(load8(cu + x / 2), zero);
                vs = _mm_unpacklo_epi8(load8(cv + x / 2), zero);
            } else {
                const __m128i pairs = load(cu + x);
                const __m128i first = _mm_and_si128(pairs, low), second = _mm_srli_epi16(pairs, 8);
                us = Chroma == 1 ? first : second;
                vs = Chroma == 1 ? second : first;
            }
            __m128i k[3];
            mode1_terms(_mm_sub_epi16(us, c128), _mm_sub_epi16(vs, c128), k);
            store_planar_row(r + o0 + x, g + o0 + x, b + o0 + x, y0 + x, k);
            store_planar_row(r + o1 + x, g + o1 + x, b + o1 + x, y0 + y_stride + x, k);
            if (x == width - 16) break;
        }
    }
}

void i420_to_planar1(uint8_t* r, uint8_t* g, uint8_t* b, int64_t rgb_stride, uint8_t* y, uint8_t* u, uint8_t* v,
                     int32_t width, int32_t height, int64_t y_stride, int64_t uv_stride) {
    if (width < 16) return ref.i420_to_planar[1](r, g, b, rgb_stride, y, u, v, width, height, y_stride, uv_stride);
    yuv_to_planar<0>(r, g, b, rgb_stride, y, u, v, width, height, y_stride, uv_stride);
}

template <int Chroma>
void nv_to_planar1(uint8_t* r, uint8_t* g, uint8_t* b, int64_t rgb_stride, const uint8_t* y, const uint8_t* uv,
                   int32_t width, int32_t height, int64_t y_stride, int64_t uv_stride) {
    if (width < 16)
        return ref.nv_to_planar[Chroma == 1 ? 1 : 3](r, g, b, rgb_stride, y, uv, width, height, y_stride, uv_stride);
    yuv_to_planar<Chroma>(r, g, b, rgb_stride, y, uv, nullptr, width, height, y_stride, uv_stride);
}

// Entries 103 and 104: planar RGB to I420. Luma in unsigned 16-bit lanes
// (the weighted sum plus 128 stays below 65 536); chroma from the block sums
// (rows added, then pairs), weighed by 16-bit multiply-adds into 32-bit
// lanes with the rounding term riding on a pair (B sum, 1) x (weight, 512).
template <int Mode>
void planar_to_i420(uint8_t* r, uint8_t* g, uint8_t* b, int64_t rgb_stride, uint8_t* y, uint8_t* u, uint8_t* v,
                    int32_t width, int32_t height, int64_t y_stride, int64_t uv_stride) {
    if (width < 16) return ref.planar_to_i420[Mode](r, g, b, rgb_stride, y, u, v, width, height, y_stride, uv_stride);
    constexpr int yr = Mode ? 77 : 66, yg = Mode ? 150 : 129, yb = Mode ? 29 : 25;
    constexpr int ur = Mode ? -43 : -38, ug = Mode ? -85 : -74, ub = Mode ? 128 : 112;
    constexpr int vr = Mode ? 128 : 112, vg = Mode ? -107 : -94, vb = Mode ? -21 : -18;
    const __m128i zero = _mm_setzero_si128(), ones = _mm_set1_epi16(1);
    const __m128i wyr = _mm_set1_epi16(yr), wyg = _mm_set1_epi16(yg), wyb = _mm_set1_epi16(yb);
    const __m128i c128w = _mm_set1_epi16(128), c16w = _mm_set1_epi16(16), c128d = _mm_set1_epi32(128);
    auto pair = [](int lo, int hi) {
        return _mm_set1_epi32(static_cast<int32_t>((static_cast<uint32_t>(lo) & 0xFFFF) | (static_cast<uint32_t>(hi) << 16)));
    };
    const __m128i wu_rg = pair(ur, ug), wu_b = pair(ub, 512), wv_rg = pair(vr, vg), wv_b = pair(vb, 512);
    auto luma = [&](__m128i rw, __m128i gw, __m128i bw) {
        __m128i s = _mm_add_epi16(_mm_add_epi16(_mm_mullo_epi16(rw, wyr), _mm_mullo_epi16(gw, wyg)),
                                  _mm_add_epi16(_mm_mullo_epi16(bw, wyb), c128w));
        s = _mm_srli_epi16(s, 8);
        return Mode == 0 ? _mm_add_epi16(s, c16w) : s;
    };
    // Block sums of 8 blocks (16 columns of two rows) as 16-bit words.
    auto block_sums = [&](const uint8_t* p0, const uint8_t* p1) {
        const __m128i a = load(p0), c = load(p1);
        const __m128i lo = _mm_add_epi16(_mm_unpacklo_epi8(a, zero), _mm_unpacklo_epi8(c, zero));
        const __m128i hi = _mm_add_epi16(_mm_unpackhi_epi8(a, zero), _mm_unpackhi_epi8(c, zero));
        return _mm_packs_epi32(_mm_madd_epi16(lo, ones), _mm_madd_epi16(hi, ones));
    };
    auto chroma = [&](__m128i rs, __m128i gs, __m128i bs, __m128i wrg, __m128i wb) {
        auto half = [&](__m128i rg, __m128i b1) {
            const __m128i sum = _mm_add_epi32(_mm_madd_epi16(rg, wrg), _mm_madd_epi16(b1, wb));
            return _mm_add_epi32(_mm_srai_epi32(sum, 10), c128d);
        };
        const __m128i lo = half(_mm_unpacklo_epi16(rs, gs), _mm_unpacklo_epi16(bs, ones));
        const __m128i hi = half(_mm_unpackhi_epi16(rs, gs), _mm_unpackhi_epi16(bs, ones));
        const __m128i words = _mm_packs_epi32(lo, hi);
        return _mm_packus_epi16(words, words);
    };
    for (int32_t k = 0; k < height / 2; ++k) {
        const int64_t o0 = (2 * k) * rgb_stride, o1 = o0 + rgb_stride;
        uint8_t* y0 = y + (2 * k) * y_stride;
        for (int32_t x = 0;; x += 16) {
            if (x > width - 16) x = width - 16;
            for (int half_row = 0; half_row < 2; ++half_row) {
                const int64_t o = half_row ? o1 : o0;
                const __m128i rv = load(r + o + x), gv = load(g + o + x), bv = load(b + o + x);
                const __m128i lo = luma(_mm_unpacklo_epi8(rv, zero), _mm_unpacklo_epi8(gv, zero),
                                        _mm_unpacklo_epi8(bv, zero));
                const __m128i hi = luma(_mm_unpackhi_epi8(rv, zero), _mm_unpackhi_epi8(gv, zero),
                                        _mm_unpackhi_epi8(bv, zero));
                store(y0 + half_row * y_stride + x, _mm_packus_epi16(lo, hi));
            }
            const __m128i rs = block_sums(r + o0 + x, r + o1 + x), gs = block_sums(g + o0 + x, g + o1 + x);
            const __m128i bs = block_sums(b + o0 + x, b + o1 + x);
            store8(u + k * uv_stride + x / 2, chroma(rs, gs, bs, wu_rg, wu_b));
            store8(v + k * uv_stride + x / 2, chroma(rs, gs, bs, wv_rg, wv_b));
            if (x == width - 16) break;
        }
    }
}

// Entry 112: R, G, B, 255, 16 pixels a step.
void rvcCColorSpaceCvt_kernel112_sse2(const uint8_t* r, const uint8_t* g, const uint8_t* b, int64_t src_stride,
                                      uint8_t* dst, int64_t dst_stride, int32_t width, int32_t height) {
    if (width < 16) return ref.merge_rgba(r, g, b, src_stride, dst, dst_stride, width, height);
    const __m128i opaque = _mm_set1_epi8(-1);
    for (int32_t row = 0; row < height; ++row) {
        const int64_t o = row * src_stride;
        uint8_t* d = dst + row * dst_stride;
        for (int32_t x = 0;; x += 16) {
            if (x > width - 16) x = width - 16;
            const __m128i rv = load(r + o + x), gv = load(g + o + x), bv = load(b + o + x);
            const __m128i rg_lo = _mm_unpacklo_epi8(rv, gv), rg_hi = _mm_unpackhi_epi8(rv, gv);
            const __m128i ba_lo = _mm_unpacklo_epi8(bv, opaque), ba_hi = _mm_unpackhi_epi8(bv, opaque);
            store(d + 4 * x, _mm_unpacklo_epi16(rg_lo, ba_lo));
            store(d + 4 * x + 16, _mm_unpackhi_epi16(rg_lo, ba_lo));
            store(d + 4 * x + 32, _mm_unpacklo_epi16(rg_hi, ba_hi));
            store(d + 4 * x + 48, _mm_unpackhi_epi16(rg_hi, ba_hi));
            if (x == width - 16) break;
        }
    }
}

// Entry 113: bytes 0, 1, 2 of 16 pixels to three planes.
void rvcCColorSpaceCvt_kernel113_sse2(uint8_t* pa, uint8_t* pb, uint8_t* pc, int64_t planes_stride, const uint8_t* src,
                                      int64_t src_stride, int32_t width, int32_t height) {
    if (width < 16) return ref.split_32bit(pa, pb, pc, planes_stride, src, src_stride, width, height);
    const __m128i byte0 = _mm_set1_epi32(0xFF);
    auto gather = [&](const __m128i px[4], int shift) {
        __m128i w[4];
        for (int i = 0; i < 4; ++i) w[i] = _mm_and_si128(_mm_srli_epi32(px[i], shift), byte0);
        return _mm_packus_epi16(_mm_packs_epi32(w[0], w[1]), _mm_packs_epi32(w[2], w[3]));
    };
    for (int32_t row = 0; row < height; ++row) {
        const uint8_t* s = src + row * src_stride;
        const int64_t o = row * planes_stride;
        for (int32_t x = 0;; x += 16) {
            if (x > width - 16) x = width - 16;
            const __m128i px[4] = {load(s + 4 * x), load(s + 4 * x + 16), load(s + 4 * x + 32), load(s + 4 * x + 48)};
            store(pa + o + x, gather(px, 0));
            store(pb + o + x, gather(px, 8));
            store(pc + o + x, gather(px, 16));
            if (x == width - 16) break;
        }
    }
}

// Entry 1: Y + ((max(179 v, -44 u - 91 v, 227 u) + 64) >> 7), saturated; the
// maximum may come first because the shift and the clamp keep order.
void rvcCColorSpaceCvt_kernel1_sse2(uint8_t* dst, int64_t dst_stride, const uint8_t* y, const uint8_t* u,
                                    const uint8_t* v, int32_t width, int32_t height, int64_t y_stride,
                                    int64_t uv_stride) {
    if (width < 8) return ref.max_component[1](dst, dst_stride, y, u, v, width, height, y_stride, uv_stride);
    const __m128i zero = _mm_setzero_si128(), c128 = _mm_set1_epi16(128), c64 = _mm_set1_epi16(64);
    for (int32_t i = 0; i < height; ++i) {
        const uint8_t* yr = y + (2 * i) * y_stride;
        for (int32_t j = 0;; j += 8) {
            if (j > width - 8) j = width - 8;
            const __m128i luma = _mm_srli_epi16(load(yr + 2 * j), 8);  // the odd columns
            const __m128i us = _mm_sub_epi16(_mm_unpacklo_epi8(load8(u + i * uv_stride + j), zero), c128);
            const __m128i vs = _mm_sub_epi16(_mm_unpacklo_epi8(load8(v + i * uv_stride + j), zero), c128);
            const __m128i tr = _mm_mullo_epi16(vs, _mm_set1_epi16(179));
            const __m128i tg =
                _mm_add_epi16(_mm_mullo_epi16(us, _mm_set1_epi16(-44)), _mm_mullo_epi16(vs, _mm_set1_epi16(-91)));
            const __m128i tb = _mm_mullo_epi16(us, _mm_set1_epi16(227));
            const __m128i m = _mm_max_epi16(tr, _mm_max_epi16(tg, tb));
            const __m128i out = _mm_add_epi16(luma, _mm_srai_epi16(_mm_add_epi16(m, c64), 7));
            store8(dst + i * dst_stride + j, _mm_packus_epi16(out, out));
            if (j == width - 8) break;
        }
    }
}

// Entries 110 and 111: plane a receives byte A of each 3-byte pixel, plane b
// byte 1, plane c byte C, 16 pixels (48 bytes) a step. Four rounds of byte
// unpacks, each pairing the low half of one register with the high half of
// the next, sort the interleaved bytes into three planes.
inline __m128i high_half(__m128i x) { return _mm_unpackhi_epi64(x, x); }

inline void deinterleave3(__m128i& a, __m128i& b, __m128i& c) {
    for (int round = 0; round < 4; ++round) {
        const __m128i na = _mm_unpacklo_epi8(a, high_half(b));
        const __m128i nb = _mm_unpacklo_epi8(high_half(a), c);
        const __m128i nc = _mm_unpacklo_epi8(b, high_half(c));
        a = na, b = nb, c = nc;
    }
}

template <int A, int C>
void split24(uint8_t* pa, uint8_t* pb, uint8_t* pc, int64_t planes_stride, const uint8_t* src, int64_t src_stride,
             int32_t width, int32_t height) {
    if (width < 16) {
        (A == 2 ? ref.split_bgr888 : ref.split_rgb888)(pa, pb, pc, planes_stride, src, src_stride, width, height);
        return;
    }
    for (int32_t row = 0; row < height; ++row) {
        const uint8_t* s = src + row * src_stride;
        const int64_t o = row * planes_stride;
        for (int32_t x = 0;; x += 16) {
            if (x > width - 16) x = width - 16;
            __m128i p[3] = {load(s + 3 * x), load(s + 3 * x + 16), load(s + 3 * x + 32)};
            deinterleave3(p[0], p[1], p[2]);
            store(pa + o + x, p[A]);
            store(pb + o + x, p[1]);
            store(pc + o + x, p[C]);
            if (x == width - 16) break;
        }
    }
}

void rvcCColorSpaceCvt_kernel110_sse2(uint8_t* plane_a, uint8_t* plane_b, uint8_t* plane_c, int64_t planes_stride,
                                      const uint8_t* src, int64_t src_stride, int32_t width, int32_t height) {
    split24<2, 0>(plane_a, plane_b, plane_c, planes_stride, src, src_stride, width, height);
}

void rvcCColorSpaceCvt_kernel111_sse2(uint8_t* plane_a, uint8_t* plane_b, uint8_t* plane_c, int64_t planes_stride,
                                      const uint8_t* src, int64_t src_stride, int32_t width, int32_t height) {
    split24<0, 2>(plane_a, plane_b, plane_c, planes_stride, src, src_stride, width, height);
}

// Entry 104 (planar RGB to I420, full range), which background extraction
// calls as its slot 31.
void rvcCBackgroundExtraction_kernel31_sse2(uint8_t* r, uint8_t* g, uint8_t* b, int64_t rgb_stride, uint8_t* y,
                                            uint8_t* u, uint8_t* v, int32_t width, int32_t height, int64_t y_stride,
                                            int64_t uv_stride) {
    planar_to_i420<1>(r, g, b, rgb_stride, y, u, v, width, height, y_stride, uv_stride);
}


// Entries 54, 56, 58, 60, 62 and 64: I420 to the 24- and 32-bit packed RGB
// formats in colour mode 1, 16 pixels of a row pair a step, each chroma
// sample serving its 2x2 block, with the arithmetic of the planar entries.
// 32-bit pixels are interleaved from the three colour registers and a zero
// one; 24-bit pixels are made as 32-bit ones and then packed 4 bytes to 3
// by shifts within 64-bit lanes and byte shifts across the register, so a
// step writes exactly its 48 bytes.
constexpr int position_of(int code) {
    int i = 0;
    while (color::packed_rgb_order[i] != code) ++i;
    return 2 * i + 1;
}

// R, G, B bytes of 16 pixels of one row.
inline void row_colours(const uint8_t* yrow, const __m128i k[3], __m128i c[3]) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i yv = load(yrow);
    const __m128i ylo = _mm_unpacklo_epi8(yv, zero), yhi = _mm_unpackhi_epi8(yv, zero);
    for (int i = 0; i < 3; ++i)
        c[i] = _mm_packus_epi16(_mm_add_epi16(ylo, _mm_unpacklo_epi16(k[i], k[i])),
                                _mm_add_epi16(yhi, _mm_unpackhi_epi16(k[i], k[i])));
}

// Four pixels of 4 bytes whose last byte is zero, packed to 12 bytes (the
// register's last 4 bytes zero).
inline __m128i pack4to3(__m128i x) {
    const __m128i low3 = _mm_set1_epi64x(0xFFFFFF), next3 = _mm_set1_epi64x(0xFFFFFF000000);
    const __m128i lanes = _mm_or_si128(_mm_and_si128(x, low3), _mm_and_si128(_mm_srli_epi64(x, 8), next3));
    const __m128i first6 = _mm_set_epi64x(0, 0xFFFFFFFFFFFF), second6 = _mm_set_epi64x(0xFFFFFFFF, 0xFFFF000000000000);
    return _mm_or_si128(_mm_and_si128(lanes, first6), _mm_and_si128(_mm_srli_si128(lanes, 2), second6));
}

// The registers of the bytes of a 4-byte pixel in format `Code`'s memory
// order, from R, G, B registers; the 24-bit formats are made with a zero
// fourth byte and packed afterwards.
template <int Code>
inline void pixel_bytes(const __m128i c[3], __m128i out[4]) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i r = c[0], g = c[1], b = c[2];
    if constexpr (Code == 10 || Code == 9)
        out[0] = r, out[1] = g, out[2] = b, out[3] = zero;
    else if constexpr (Code == 5 || Code == 4)
        out[0] = b, out[1] = g, out[2] = r, out[3] = zero;
    else if constexpr (Code == 6)
        out[0] = zero, out[1] = r, out[2] = g, out[3] = b;
    else
        out[0] = zero, out[1] = b, out[2] = g, out[3] = r;
}

// The 16 pixels of one row in format `Code` from their R, G, B bytes.
template <int Code>
inline void store_packed_row(uint8_t* d, const __m128i c[3]) {
    __m128i bytes[4];
    pixel_bytes<Code>(c, bytes);
    const __m128i b0 = bytes[0], b1 = bytes[1], b2 = bytes[2], b3 = bytes[3];
    const __m128i lo01 = _mm_unpacklo_epi8(b0, b1), hi01 = _mm_unpackhi_epi8(b0, b1);
    const __m128i lo23 = _mm_unpacklo_epi8(b2, b3), hi23 = _mm_unpackhi_epi8(b2, b3);
    const __m128i px[4] = {_mm_unpacklo_epi16(lo01, lo23), _mm_unpackhi_epi16(lo01, lo23),
                           _mm_unpacklo_epi16(hi01, hi23), _mm_unpackhi_epi16(hi01, hi23)};
    if constexpr (Code == 9 || Code == 4) {
        const __m128i q0 = pack4to3(px[0]), q1 = pack4to3(px[1]), q2 = pack4to3(px[2]), q3 = pack4to3(px[3]);
        store(d, _mm_or_si128(q0, _mm_slli_si128(q1, 12)));
        store(d + 16, _mm_or_si128(_mm_srli_si128(q1, 4), _mm_slli_si128(q2, 8)));
        store(d + 32, _mm_or_si128(_mm_srli_si128(q2, 8), _mm_slli_si128(q3, 4)));
    } else {
        for (int i = 0; i < 4; ++i) store(d + 16 * i, px[i]);
    }
}

template <int Code>
void i420_to_packed1(uint8_t* dst, int64_t dst_stride, uint8_t* y, uint8_t* u, uint8_t* v, int32_t width,
                     int32_t height, int64_t y_stride, int64_t uv_stride) {
    if (width < 16)
        return ref.i420_to_rgb[position_of(Code)](dst, dst_stride, y, u, v, width, height, y_stride, uv_stride);
    constexpr int bpp = (Code == 9 || Code == 4) ? 3 : 4;
    const __m128i zero = _mm_setzero_si128(), c128 = _mm_set1_epi16(128);
    for (int32_t row = 0; row < height; row += 2) {
        const uint8_t* y0 = y + row * y_stride;
        const uint8_t* cu = u + (row / 2) * uv_stride;
        const uint8_t* cv = v + (row / 2) * uv_stride;
        uint8_t* d0 = dst + row * dst_stride;
        for (int32_t x = 0;; x += 16) {
            if (x > width - 16) x = width - 16;
            __m128i k[3], c[3];
            mode1_terms(_mm_sub_epi16(_mm_unpacklo_epi8(load8(cu + x / 2), zero), c128),
                        _mm_sub_epi16(_mm_unpacklo_epi8(load8(cv + x / 2), zero), c128), k);
            row_colours(y0 + x, k, c);
            store_packed_row<Code>(d0 + bpp * x, c);
            row_colours(y0 + y_stride + x, k, c);
            store_packed_row<Code>(d0 + dst_stride + bpp * x, c);
            if (x == width - 16) break;
        }
    }
}

void rvcCColorSpaceCvt_kernel54_sse2(uint8_t* dst, int64_t dst_stride, uint8_t* y, uint8_t* u, uint8_t* v,
                                     int32_t width, int32_t height, int64_t y_stride, int64_t uv_stride) {
    i420_to_packed1<9>(dst, dst_stride, y, u, v, width, height, y_stride, uv_stride);
}
void rvcCColorSpaceCvt_kernel56_sse2(uint8_t* dst, int64_t dst_stride, uint8_t* y, uint8_t* u, uint8_t* v,
                                     int32_t width, int32_t height, int64_t y_stride, int64_t uv_stride) {
    i420_to_packed1<4>(dst, dst_stride, y, u, v, width, height, y_stride, uv_stride);
}
void rvcCColorSpaceCvt_kernel58_sse2(uint8_t* dst, int64_t dst_stride, uint8_t* y, uint8_t* u, uint8_t* v,
                                     int32_t width, int32_t height, int64_t y_stride, int64_t uv_stride) {
    i420_to_packed1<10>(dst, dst_stride, y, u, v, width, height, y_stride, uv_stride);
}
void rvcCColorSpaceCvt_kernel60_sse2(uint8_t* dst, int64_t dst_stride, uint8_t* y, uint8_t* u, uint8_t* v,
                                     int32_t width, int32_t height, int64_t y_stride, int64_t uv_stride) {
    i420_to_packed1<5>(dst, dst_stride, y, u, v, width, height, y_stride, uv_stride);
}
void rvcCColorSpaceCvt_kernel62_sse2(uint8_t* dst, int64_t dst_stride, uint8_t* y, uint8_t* u, uint8_t* v,
                                     int32_t width, int32_t height, int64_t y_stride, int64_t uv_stride) {
    i420_to_packed1<6>(dst, dst_stride, y, u, v, width, height, y_stride, uv_stride);
}
void rvcCColorSpaceCvt_kernel64_sse2(uint8_t* dst, int64_t dst_stride, uint8_t* y, uint8_t* u, uint8_t* v,
                                     int32_t width, int32_t height, int64_t y_stride, int64_t uv_stride) {
    i420_to_packed1<11>(dst, dst_stride, y, u, v, width, height, y_stride, uv_stride);
}

// The six routines with interpolated chroma (colour mode 1, A byte 0): no
// entry installs them. Each pixel away from the first and last rows and the
// last 8 pixels of a row weighs its own chroma sample 9, the horizontal and
// vertical neighbours on its side 3 each and the diagonal one 1 (column 0
// standing for column -1 at the left edge); the others take their own
// sample. 8 pixels of a row a step, the last step moved back to end at the
// row's end; width even and at least 10, height even and at least 4.

// R, G, B bytes (low 8 of each register) of 8 pixels, each with its own chroma.
inline void pixel_colours8(const uint8_t* yrow, const int16_t cu[8], const int16_t cv[8], __m128i c[3]) {
    const __m128i c128 = _mm_set1_epi16(128);
    __m128i k[3];
    mode1_terms(_mm_sub_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(cu)), c128),
                _mm_sub_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(cv)), c128), k);
    const __m128i yv = _mm_unpacklo_epi8(load8(yrow), _mm_setzero_si128());
    for (int i = 0; i < 3; ++i) {
        const __m128i s = _mm_add_epi16(yv, k[i]);
        c[i] = _mm_packus_epi16(s, s);
    }
}

// The 8 pixels of `pixel_colours8` in format `Code`: 24 or 32 bytes.
template <int Code>
inline void store_packed8(uint8_t* d, const __m128i c[3]) {
    __m128i b[4];
    pixel_bytes<Code>(c, b);
    const __m128i p01 = _mm_unpacklo_epi8(b[0], b[1]), p23 = _mm_unpacklo_epi8(b[2], b[3]);
    const __m128i px0 = _mm_unpacklo_epi16(p01, p23), px1 = _mm_unpackhi_epi16(p01, p23);
    if constexpr (Code == 9 || Code == 4) {
        const __m128i q0 = pack4to3(px0), q1 = pack4to3(px1);
        store(d, _mm_or_si128(q0, _mm_slli_si128(q1, 12)));
        store8(d + 16, _mm_srli_si128(q1, 4));
    } else {
        store(d, px0);
        store(d + 16, px1);
    }
}

template <int Code>
void i420_to_packed_interp(uint8_t* dst, int64_t dst_stride, uint8_t* y, uint8_t* u, uint8_t* v, int32_t width,
                           int32_t height, int64_t y_stride, int64_t uv_stride) {
    constexpr int bpp = (Code == 9 || Code == 4) ? 3 : 4;
    alignas(16) int16_t cu[8], cv[8];
    for (int32_t row = 0; row < height; ++row) {
        const int32_t k = row / 2;
        const bool edge = row == 0 || row == height - 1;
        const int32_t kw = edge ? k : (row & 1) ? k + 1 : k - 1;
        const uint8_t *const un = u + k * uv_stride, *const uw = u + kw * uv_stride;
        const uint8_t *const vn = v + k * uv_stride, *const vw = v + kw * uv_stride;
        const uint8_t* yr = y + row * y_stride;
        uint8_t* d = dst + row * dst_stride;
        for (int32_t x = 0;; x += 8) {
            const bool last = x >= width - 8;
            if (last) x = width - 8;
            for (int32_t i = 0; i < 8; ++i) {
                const int32_t px = x + i, j = px / 2;
                if (edge || last) {
                    cu[i] = un[j];
                    cv[i] = vn[j];
                } else {
                    const int32_t jh = (px & 1) ? j + 1 : (j > 0 ? j - 1 : 0);
                    cu[i] = static_cast<int16_t>((9 * un[j] + 3 * un[jh] + 3 * uw[j] + uw[jh] + 8) >> 4);
                    cv[i] = static_cast<int16_t>((9 * vn[j] + 3 * vn[jh] + 3 * vw[j] + vw[jh] + 8) >> 4);
                }
            }
            __m128i c[3];
            pixel_colours8(yr + x, cu, cv, c);
            store_packed8<Code>(d + bpp * x, c);
            if (last) break;
        }
    }
}

void rvc_i420_to_rgb888_interp_sse2(uint8_t* dst, int64_t dst_stride, uint8_t* y, uint8_t* u, uint8_t* v, int32_t width,
                                    int32_t height, int64_t y_stride, int64_t uv_stride) {
    i420_to_packed_interp<9>(dst, dst_stride, y, u, v, width, height, y_stride, uv_stride);
}
void rvc_i420_to_bgr888_interp_sse2(uint8_t* dst, int64_t dst_stride, uint8_t* y, uint8_t* u, uint8_t* v, int32_t width,
                                    int32_t height, int64_t y_stride, int64_t uv_stride) {
    i420_to_packed_interp<4>(dst, dst_stride, y, u, v, width, height, y_stride, uv_stride);
}
void rvc_i420_to_rgba_interp_sse2(uint8_t* dst, int64_t dst_stride, uint8_t* y, uint8_t* u, uint8_t* v, int32_t width,
                                  int32_t height, int64_t y_stride, int64_t uv_stride) {
    i420_to_packed_interp<10>(dst, dst_stride, y, u, v, width, height, y_stride, uv_stride);
}
void rvc_i420_to_bgra_interp_sse2(uint8_t* dst, int64_t dst_stride, uint8_t* y, uint8_t* u, uint8_t* v, int32_t width,
                                  int32_t height, int64_t y_stride, int64_t uv_stride) {
    i420_to_packed_interp<5>(dst, dst_stride, y, u, v, width, height, y_stride, uv_stride);
}
void rvc_i420_to_argb_interp_sse2(uint8_t* dst, int64_t dst_stride, uint8_t* y, uint8_t* u, uint8_t* v, int32_t width,
                                  int32_t height, int64_t y_stride, int64_t uv_stride) {
    i420_to_packed_interp<6>(dst, dst_stride, y, u, v, width, height, y_stride, uv_stride);
}
void rvc_i420_to_abgr_interp_sse2(uint8_t* dst, int64_t dst_stride, uint8_t* y, uint8_t* u, uint8_t* v, int32_t width,
                                  int32_t height, int64_t y_stride, int64_t uv_stride) {
    i420_to_packed_interp<11>(dst, dst_stride, y, u, v, width, height, y_stride, uv_stride);
}

// The routines of the entries under their names.
void rvcCColorSpaceCvt_kernel102_sse2(uint8_t* r, uint8_t* g, uint8_t* b, int64_t rgb_stride, uint8_t* y, uint8_t* u,
                                      uint8_t* v, int32_t width, int32_t height, int64_t y_stride, int64_t uv_stride) {
    i420_to_planar1(r, g, b, rgb_stride, y, u, v, width, height, y_stride, uv_stride);
}
void rvcCColorSpaceCvt_kernel103_sse2(uint8_t* r, uint8_t* g, uint8_t* b, int64_t rgb_stride, uint8_t* y, uint8_t* u,
                                      uint8_t* v, int32_t width, int32_t height, int64_t y_stride, int64_t uv_stride) {
    planar_to_i420<0>(r, g, b, rgb_stride, y, u, v, width, height, y_stride, uv_stride);
}
void rvcCColorSpaceCvt_kernel106_sse2(uint8_t* r, uint8_t* g, uint8_t* b, int64_t rgb_stride, const uint8_t* y,
                                      const uint8_t* uv, int32_t width, int32_t height, int64_t y_stride,
                                      int64_t uv_stride) {
    nv_to_planar1<1>(r, g, b, rgb_stride, y, uv, width, height, y_stride, uv_stride);
}
void rvcCColorSpaceCvt_kernel108_sse2(uint8_t* r, uint8_t* g, uint8_t* b, int64_t rgb_stride, const uint8_t* y,
                                      const uint8_t* uv, int32_t width, int32_t height, int64_t y_stride,
                                      int64_t uv_stride) {
    nv_to_planar1<2>(r, g, b, rgb_stride, y, uv, width, height, y_stride, uv_stride);
}

}  // namespace

void fill_sse2(color::table& t) {
    t.max_component[1] = rvcCColorSpaceCvt_kernel1_sse2;
    t.i420_to_planar[1] = rvcCColorSpaceCvt_kernel102_sse2;
    t.planar_to_i420[0] = rvcCColorSpaceCvt_kernel103_sse2;
    t.planar_to_i420[1] = rvcCBackgroundExtraction_kernel31_sse2;
    t.nv_to_planar[1] = rvcCColorSpaceCvt_kernel106_sse2;
    t.nv_to_planar[3] = rvcCColorSpaceCvt_kernel108_sse2;
    // I420 to packed RGB: the colour mode 1 entries of the 24- and 32-bit formats.
    t.i420_to_rgb[1] = rvcCColorSpaceCvt_kernel54_sse2;
    t.i420_to_rgb[3] = rvcCColorSpaceCvt_kernel56_sse2;
    t.i420_to_rgb[5] = rvcCColorSpaceCvt_kernel58_sse2;
    t.i420_to_rgb[7] = rvcCColorSpaceCvt_kernel60_sse2;
    t.i420_to_rgb[9] = rvcCColorSpaceCvt_kernel62_sse2;
    t.i420_to_rgb[11] = rvcCColorSpaceCvt_kernel64_sse2;
    t.i420_to_rgb_interp[0] = rvc_i420_to_rgb888_interp_sse2;
    t.i420_to_rgb_interp[1] = rvc_i420_to_bgr888_interp_sse2;
    t.i420_to_rgb_interp[2] = rvc_i420_to_rgba_interp_sse2;
    t.i420_to_rgb_interp[3] = rvc_i420_to_bgra_interp_sse2;
    t.i420_to_rgb_interp[4] = rvc_i420_to_argb_interp_sse2;
    t.i420_to_rgb_interp[5] = rvc_i420_to_abgr_interp_sse2;
    t.split_bgr888 = rvcCColorSpaceCvt_kernel110_sse2;
    t.split_rgb888 = rvcCColorSpaceCvt_kernel111_sse2;
    t.merge_rgba = rvcCColorSpaceCvt_kernel112_sse2;
    t.split_32bit = rvcCColorSpaceCvt_kernel113_sse2;
}

}  // namespace ns_vpp::kernels::color_forms

#endif
