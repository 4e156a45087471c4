// AVX2 forms of the colour-conversion family: the 32-bit RGB formats to
// I420 (32 pixels a step) and to xYUV (16 pixels); the planar RGB
// conversions, splits and merge (32 pixels) and the brightness map (16
// samples) with the arithmetic of the SSE2 forms; the packed 4:2:2 repacks
// (32 pixels) and the semi-planar chroma split and interleave. I420 to packed
// RGB has no AVX2 forms: its colour mode 1 entries keep their SSE2 forms. A
// row that is not a multiple of its step ends with one step over its last
// pixels; narrower pictures go to the reference.
#if defined(__x86_64__)

#include "vpp/color_forms.h"

#include <immintrin.h>

namespace ns_vpp::kernels::color_forms {

namespace {

// 32-bit RGB to I420 (entries 6..13), 16 pixels of a row pair a step: luma
// from byte multiply-adds in 16-bit lanes, chroma from 16-bit block sums
// weighed in 32-bit lanes; rows narrower than 16 pixels go to the reference.
template <int Code, int Mode>
constexpr int rgb_index() {
    constexpr int order[12] = {9, 4, 10, 5, 6, 11, 7, 8, 1, 2, 3, 12};
    int i = 0;
    while (order[i] != Code) ++i;
    return 2 * i + Mode;
}

template <int Code, int Mode>
struct rgb32_layout {
    static constexpr bool outer_high = Code == 6 || Code == 11;
    static constexpr int yr = Mode ? 77 : 66, yg = Mode ? 150 : 129, yb = Mode ? 29 : 25;
    static constexpr int ur = Mode ? -43 : -38, ug = Mode ? -85 : -74, ub = Mode ? 128 : 112;
    static constexpr int vr = Mode ? 128 : 112, vg = Mode ? -107 : -94, vb = Mode ? -21 : -18;
};

// 16 pixels starting at pixel x of a row: pixels 0..7 in `a`, 8..15 in `b`.
template <int Code>
inline void load16(const uint8_t* row, int32_t x, __m256i& a, __m256i& b) {
    a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + 4 * x));
    b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + 4 * x + 32));
}

template <int Code, int Mode>
constexpr int four_index(const int32_t (&order)[4]) {
    int i = 0;
    while (order[i] != Code) ++i;
    return 2 * i + Mode;
}

// What the RGB walk writes: I420, or xYUV (I420 and the alpha of every
// pixel in the x plane, which has the Y stride).
enum out_kind { to_i420, to_xyuv };

template <int Code, int Mode, int Out>
void rgb_convert(uint8_t* src, int64_t src_stride, uint8_t* xp, uint8_t* y, uint8_t* u, uint8_t* v, int32_t width,
                 int32_t height, int64_t y_stride, int64_t uv_stride) {
    constexpr int Lc = Code;
    using L = rgb32_layout<Lc, Mode>;
    if (width < 16) {
        if constexpr (Out == to_i420)
            ref.rgb_to_i420[rgb_index<Code, Mode>()](src, src_stride, y, u, v, width, height, y_stride, uv_stride);
        else
            ref.rgb_to_xyuv[four_index<Code, Mode>(color::rgb_to_xyuv_order)](src, src_stride, xp, y, u, v, width,
                                                                              height, y_stride, uv_stride);
        return;
    }
    const __m256i c128 = _mm256_set1_epi32(128), c512 = _mm256_set1_epi32(512);
    const __m256i block_order = _mm256_setr_epi32(0, 1, 4, 5, 2, 3, 6, 7);
    // Luma in 16-bit lanes from one byte multiply-add: G is copied over the
    // unused byte so that each byte pair holds R or B and a share of G's
    // weight, chosen so that neither pair's sum reaches 2^15 (no saturation):
    // mode 1 29 B + 99 G and 77 R + 51 G (or the shares exchanged where G
    // sits beside R), mode 0 25 B + 67 G and 66 R + 62 G (or 66 R + 62 G and
    // 25 B + 67 G). The two words of a pixel wrap modulo 2^16 when added but
    // end at most 65 408, so the logical shift gives the exact value.
    constexpr int pos_r = Lc == 10 ? 0 : Lc == 5 ? 2 : Lc == 6 ? 1 : 3;
    constexpr int pos_g = L::outer_high ? 2 : 1;
    constexpr int pos_b = Lc == 10 ? 2 : Lc == 5 ? 0 : Lc == 6 ? 3 : 1;
    constexpr int pos_x = 6 - pos_r - pos_g - pos_b;  // the byte no colour uses
    constexpr bool g_beside_b = (pos_g ^ 1) == pos_b;
    constexpr int g_near = Mode ? (g_beside_b ? 99 : 51) : (g_beside_b ? 67 : 62), g_far = L::yg - g_near;
    auto weight_bytes = [](int r, int g, int b, int x) {
        int8_t w[4] = {0, 0, 0, 0};
        w[pos_r] = static_cast<int8_t>(r);
        w[pos_g] = static_cast<int8_t>(g);
        w[pos_b] = static_cast<int8_t>(b);
        w[pos_x] = static_cast<int8_t>(x);
        return _mm256_set1_epi32(static_cast<int32_t>(static_cast<uint8_t>(w[0]) | (static_cast<uint8_t>(w[1]) << 8) |
                                                      (static_cast<uint8_t>(w[2]) << 16) |
                                                      (static_cast<uint32_t>(static_cast<uint8_t>(w[3])) << 24)));
    };
    auto g_copy = []() {
        int8_t m[32];
        for (int i = 0; i < 32; ++i) m[i] = static_cast<int8_t>((i % 16) % 4 == pos_x ? (i % 16) - pos_x + pos_g : i % 16);
        return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(m));
    };
    const __m256i wl = weight_bytes(L::yr, g_near, L::yb, g_far), copy_g = g_copy();
    const __m256i c128w = _mm256_set1_epi16(128), c16w = _mm256_set1_epi16(16);
    auto luma16 = [&](__m256i px) { return _mm256_maddubs_epi16(_mm256_shuffle_epi8(px, copy_g), wl); };
    // 16 luma values of 16 pixels (two registers), in order, as bytes.
    auto luma_bytes = [&](__m256i a, __m256i b) {
        // Pairwise sums within lanes: pixels 0-3, 8-11 | 4-7, 12-15.
        __m256i y16 = _mm256_srli_epi16(_mm256_add_epi16(_mm256_hadd_epi16(luma16(a), luma16(b)), c128w), 8);
        if (Mode == 0) y16 = _mm256_add_epi16(y16, c16w);
        const __m256i words = _mm256_permute4x64_epi64(y16, 0xd8);
        return _mm_packus_epi16(_mm256_castsi256_si128(words), _mm256_extracti128_si256(words, 1));
    };
    // Chroma: within each row the two pixels of a block are added channel by
    // channel (bytes regrouped, then multiply-added with ones), the rows
    // added, and the block sums {c0, c1, c2, c3} in memory order weighed by
    // two multiply-adds in 32-bit lanes.
    const __m256i regroup = _mm256_setr_epi8(0, 4, 1, 5, 2, 6, 3, 7, 8, 12, 9, 13, 10, 14, 11, 15,  //
                                             0, 4, 1, 5, 2, 6, 3, 7, 8, 12, 9, 13, 10, 14, 11, 15);
    const __m256i ones = _mm256_set1_epi8(1);
    auto channel_weights = [](int r, int g, int b) {
        int16_t w[4] = {0, 0, 0, 0};
        w[pos_r] = static_cast<int16_t>(r);
        w[pos_g] = static_cast<int16_t>(g);
        w[pos_b] = static_cast<int16_t>(b);
        return _mm256_set1_epi64x(static_cast<int64_t>(static_cast<uint16_t>(w[0]) |
                                                       (static_cast<uint64_t>(static_cast<uint16_t>(w[1])) << 16) |
                                                       (static_cast<uint64_t>(static_cast<uint16_t>(w[2])) << 32) |
                                                       (static_cast<uint64_t>(static_cast<uint16_t>(w[3])) << 48)));
    };
    const __m256i wu4 = channel_weights(L::ur, L::ug, L::ub), wv4 = channel_weights(L::vr, L::vg, L::vb);
    auto block_sums = [&](__m256i t, __m256i d) {
        return _mm256_add_epi16(_mm256_maddubs_epi16(_mm256_shuffle_epi8(t, regroup), ones),
                                _mm256_maddubs_epi16(_mm256_shuffle_epi8(d, regroup), ones));
    };
    auto chroma = [&](__m256i sa, __m256i sb, __m256i w) {
        __m256i sum = _mm256_hadd_epi32(_mm256_madd_epi16(sa, w), _mm256_madd_epi16(sb, w));
        sum = _mm256_srai_epi32(_mm256_add_epi32(sum, c512), 10);
        sum = _mm256_permutevar8x32_epi32(_mm256_add_epi32(sum, c128), block_order);
        const __m128i words = _mm_packs_epi32(_mm256_castsi256_si128(sum), _mm256_extracti128_si256(sum, 1));
        return _mm_packus_epi16(words, words);
    };
    // 32-bit values of pixels 0..7 and 8..15 to 16 bytes in order, clamped to 0..255.
    auto bytes16 = [](__m256i a, __m256i b) {
        const __m256i words = _mm256_permute4x64_epi64(_mm256_packs_epi32(a, b), 0xd8);
        return _mm_packus_epi16(_mm256_castsi256_si128(words), _mm256_extracti128_si256(words, 1));
    };
    constexpr int alpha_shift = (Code == 10 || Code == 5) ? 24 : 0;
    const __m256i alpha_mask = _mm256_set1_epi32(0xFF);
    auto alpha16 = [&](__m256i a, __m256i b) {
        return bytes16(_mm256_and_si256(_mm256_srli_epi32(a, alpha_shift), alpha_mask),
                       _mm256_and_si256(_mm256_srli_epi32(b, alpha_shift), alpha_mask));
    };
    auto store16 = [](uint8_t* p, __m128i bytes) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), bytes); };
    if (Out == to_i420 && width >= 32) {
        // 32 pixels of a row pair a step. Luma: the pairwise sums of four
        // registers pack to pixels 0-3, 8-11, 16-19, 24-27 | 4-7, 12-15,
        // 20-23, 28-31, put in order by one dword permutation. Chroma: the
        // 16 block sums of U and of V pack together to U 0 1 4 5 8 9 12 13,
        // V likewise | U 2 3 6 7 ..., V ...; interleaving the words of the
        // two halves puts U 0..15 in the low half of one result, V in the other.
        const __m256i luma_order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
        // Chroma in 32-bit lanes. With the block sums b, g, r, D1 = b - g and
        // D2 = g - r, the plain numerators are, for all integers,
        //   full range:    128 b - 85 g - 43 r = 128 D1 + 43 D2,   128 r - 107 g - 21 b = -128 D2 - 21 D1
        //   limited range: 112 b - 74 g - 38 r = 128 D1 + 2 (19 D2 - 8 D1),
        //                  112 r - 94 g - 18 b = -128 D2 + 2 (8 D2 - 9 D1)
        // and the plain form's result is floor((numerator + 128 x 1024 + 512) / 1024)
        // (clamped to 0..255), which for a limited-range numerator 128 m + 2 t
        // equals floor((m + floor(t / 64) + 1028) / 8) = floor((64 m + t + 65 792) / 512).
        // So each result is one multiply-add of a block's (D1, D2) words:
        //   full range:    u = (128 D1 + 43 D2 + 131 584) >> 10,   v = (-21 D1 - 128 D2 + 131 584) >> 10
        //   limited range: u = (56 D1 + 19 D2 + 65 792) >> 9,      v = (-9 D1 - 56 D2 + 65 792) >> 9
        // and the clamp is done by the packs; the checker proves these equal
        // the plain form for every D1, D2 in -1020..1020.
        //
        // Each pixel's bytes are regrouped once to B, G, G, R. Its luma is one
        // byte multiply-add of those against (yb, G's near share, far share,
        // yr), the shares as above (B's pair 29 + 99 or 25 + 67, R's 51 + 77
        // or 62 + 66, neither reaching 2^15), the pair then added by a word
        // multiply-add; its b - g and g - r one more byte multiply-add
        // against +1, -1. The two rows are added, and the two pixels of a
        // block by taking even and odd dwords apart: each dword then holds one
        // block's (D1, D2).
        auto word_pair = [](int lo, int hi) {
            return _mm256_set1_epi32(static_cast<int32_t>((static_cast<uint32_t>(static_cast<uint16_t>(hi)) << 16) |
                                                          static_cast<uint16_t>(lo)));
        };
        auto bggr_order = []() {
            int8_t m[32];
            for (int i = 0; i < 32; i += 4) {
                const int base = i % 16;
                m[i] = static_cast<int8_t>(base + pos_b);
                m[i + 1] = static_cast<int8_t>(base + pos_g);
                m[i + 2] = static_cast<int8_t>(base + pos_g);
                m[i + 3] = static_cast<int8_t>(base + pos_r);
            }
            return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(m));
        };
        const __m256i to_bggr = bggr_order();
        const __m256i plus_minus_bytes = _mm256_set1_epi16(static_cast<int16_t>(0xFF01));  // +1, -1
        const __m256i wu = Mode ? word_pair(128, 43) : word_pair(56, 19);
        const __m256i wv = Mode ? word_pair(-21, -128) : word_pair(-9, -56);
        const __m256i chroma_bias = _mm256_set1_epi32(Mode ? 131584 : 65792);
        constexpr int chroma_shift = Mode ? 10 : 9;
        // (b - g, g - r) of eight pixel columns (regrouped B, G, G, R), both rows added.
        auto differences = [&](__m256i t, __m256i d) {
            return _mm256_add_epi16(_mm256_maddubs_epi16(t, plus_minus_bytes), _mm256_maddubs_epi16(d, plus_minus_bytes));
        };
        // (D1, D2) of the blocks of 16 pixel columns: blocks 0 1 4 5 | 2 3 6 7.
        auto block_pairs = [&](__m256i a, __m256i b) {
            const __m256 fa = _mm256_castsi256_ps(a), fb = _mm256_castsi256_ps(b);
            return _mm256_add_epi16(_mm256_castps_si256(_mm256_shuffle_ps(fa, fb, 0x88)),
                                    _mm256_castps_si256(_mm256_shuffle_ps(fa, fb, 0xdd)));
        };
        auto weigh = [&](__m256i x, __m256i w) {
            return _mm256_srai_epi32(_mm256_add_epi32(_mm256_madd_epi16(x, w), chroma_bias), chroma_shift);
        };
        const int g_beside_b_share = Mode ? 99 : 67;
        const __m256i wl_bggr = _mm256_set1_epi32(static_cast<int32_t>(
            static_cast<uint32_t>(L::yb) | (static_cast<uint32_t>(g_beside_b_share) << 8) |
            (static_cast<uint32_t>(L::yg - g_beside_b_share) << 16) | (static_cast<uint32_t>(L::yr) << 24)));
        // The rounding and, in limited range, the offset of 16 in one addend:
        // the sums stay below 2^16 with it (at most 56 100 + 4 224).
        const __m256i luma_bias = _mm256_set1_epi16(Mode ? 128 : 128 + (16 << 8));
        const __m256i word_ones = _mm256_set1_epi16(1);
        auto luma32_bggr = [&](const __m256i p[4]) {
            // Pixel sums in dwords, packed to words: pixels 0-3, 8-11 | 4-7, 12-15.
            auto sums = [&](__m256i a, __m256i b) {
                return _mm256_packus_epi32(_mm256_madd_epi16(_mm256_maddubs_epi16(a, wl_bggr), word_ones),
                                           _mm256_madd_epi16(_mm256_maddubs_epi16(b, wl_bggr), word_ones));
            };
            const __m256i y0 = _mm256_srli_epi16(_mm256_add_epi16(sums(p[0], p[1]), luma_bias), 8);
            const __m256i y1 = _mm256_srli_epi16(_mm256_add_epi16(sums(p[2], p[3]), luma_bias), 8);
            return _mm256_permutevar8x32_epi32(_mm256_packus_epi16(y0, y1), luma_order);
        };
        // 16 blocks: U of blocks 0 1 4 5 8 9 12 13, then V | the same for
        // blocks 2 3 6 7 10 11 14 15.
        auto chroma16 = [&](const __m256i t[4], const __m256i b[4]) {
            const __m256i x0 = block_pairs(differences(t[0], b[0]), differences(t[1], b[1]));
            const __m256i x1 = block_pairs(differences(t[2], b[2]), differences(t[3], b[3]));
            return _mm256_packus_epi16(_mm256_packs_epi32(weigh(x0, wu), weigh(x1, wu)),
                                       _mm256_packs_epi32(weigh(x0, wv), weigh(x1, wv)));
        };
        for (int32_t k = 0; k < height / 2; ++k) {
            const uint8_t* s0 = src + (2 * k) * src_stride;
            const uint8_t* s1 = s0 + src_stride;
            uint8_t* y0 = y + (2 * k) * y_stride;
            uint8_t* y1 = y0 + y_stride;
            for (int32_t x = 0;; x += 32) {
                if (x > width - 32) x = width - 32;
                __m256i t[4], b[4];
                load16<Code>(s0, x, t[0], t[1]);
                load16<Code>(s0, x + 16, t[2], t[3]);
                load16<Code>(s1, x, b[0], b[1]);
                load16<Code>(s1, x + 16, b[2], b[3]);
                for (int i = 0; i < 4; ++i) t[i] = _mm256_shuffle_epi8(t[i], to_bggr), b[i] = _mm256_shuffle_epi8(b[i], to_bggr);
                _mm256_storeu_si256(reinterpret_cast<__m256i*>(y0 + x), luma32_bggr(t));
                _mm256_storeu_si256(reinterpret_cast<__m256i*>(y1 + x), luma32_bggr(b));
                const __m256i uv = chroma16(t, b);
                const __m256i swapped = _mm256_permute2x128_si256(uv, uv, 0x01);
                store16(u + k * uv_stride + x / 2, _mm256_castsi256_si128(_mm256_unpacklo_epi16(uv, swapped)));
                store16(v + k * uv_stride + x / 2, _mm256_castsi256_si128(_mm256_unpackhi_epi16(uv, swapped)));
                if (x == width - 32) break;
            }
        }
        _mm256_zeroupper();
        return;
    }
    for (int32_t k = 0; k < height / 2; ++k) {
        const uint8_t* s0 = src + (2 * k) * src_stride;
        const uint8_t* s1 = s0 + src_stride;
        uint8_t* y0 = y + (2 * k) * y_stride;
        uint8_t* y1 = y0 + y_stride;
        for (int32_t x = 0;; x += 16) {
            if (x > width - 16) x = width - 16;
            __m256i t0, t1, b0, b1;
            load16<Code>(s0, x, t0, t1);
            load16<Code>(s1, x, b0, b1);
            store16(y0 + x, luma_bytes(t0, t1));
            store16(y1 + x, luma_bytes(b0, b1));
            const __m256i sa = block_sums(t0, b0), sb = block_sums(t1, b1);
            _mm_storel_epi64(reinterpret_cast<__m128i*>(u + k * uv_stride + x / 2), chroma(sa, sb, wu4));
            _mm_storel_epi64(reinterpret_cast<__m128i*>(v + k * uv_stride + x / 2), chroma(sa, sb, wv4));
            if constexpr (Out == to_xyuv) {
                store16(xp + (2 * k) * y_stride + x, alpha16(t0, t1));
                store16(xp + (2 * k + 1) * y_stride + x, alpha16(b0, b1));
            }
            if (x == width - 16) break;
        }
    }
    _mm256_zeroupper();
}

template <int Code, int Mode>
void rgb32_to_i420(uint8_t* src, int64_t src_stride, uint8_t* y, uint8_t* u, uint8_t* v, int32_t width, int32_t height,
                   int64_t y_stride, int64_t uv_stride) {
    rgb_convert<Code, Mode, to_i420>(src, src_stride, nullptr, y, u, v, width, height, y_stride, uv_stride);
}

template <int Code, int Mode>
void rgb32_to_xyuv(uint8_t* src, int64_t src_stride, uint8_t* xp, uint8_t* y, uint8_t* u, uint8_t* v, int32_t width,
                   int32_t height, int64_t y_stride, int64_t uv_stride) {
    rgb_convert<Code, Mode, to_xyuv>(src, src_stride, xp, y, u, v, width, height, y_stride, uv_stride);
}

// ---- Planar RGB, splits, merge and brightness map: 32 pixels (16 samples)
// a step with the arithmetic of the SSE2 forms (color_x86_sse2.cpp); rows
// narrower than a step go to the reference.

inline __m256i load32(const uint8_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
inline void store32(uint8_t* p, __m256i v) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v); }
inline __m128i load16b(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }

inline void mode1_terms16(__m256i u, __m256i v, __m256i k[3]) {
    const __m256i c64 = _mm256_set1_epi16(64);
    k[0] = _mm256_srai_epi16(_mm256_add_epi16(_mm256_mullo_epi16(v, _mm256_set1_epi16(179)), c64), 7);
    k[1] = _mm256_srai_epi16(_mm256_add_epi16(_mm256_add_epi16(_mm256_mullo_epi16(u, _mm256_set1_epi16(-44)),
                                                               _mm256_mullo_epi16(v, _mm256_set1_epi16(-91))),
                                              c64),
                             7);
    k[2] = _mm256_srai_epi16(_mm256_add_epi16(_mm256_mullo_epi16(u, _mm256_set1_epi16(227)), c64), 7);
}

// 32 pixels of one row from 16 chroma terms in order: the unpacks of the
// terms and of the luma bytes both give pixels 0-7 | 16-23 and 8-15 | 24-31.
inline void store_planar32(uint8_t* r, uint8_t* g, uint8_t* b, const uint8_t* yrow, const __m256i k[3]) {
    const __m256i zero = _mm256_setzero_si256();
    const __m256i yv = load32(yrow);
    const __m256i ylo = _mm256_unpacklo_epi8(yv, zero), yhi = _mm256_unpackhi_epi8(yv, zero);
    uint8_t* out[3] = {r, g, b};
    for (int c = 0; c < 3; ++c) {
        const __m256i lo = _mm256_add_epi16(ylo, _mm256_unpacklo_epi16(k[c], k[c]));
        const __m256i hi = _mm256_add_epi16(yhi, _mm256_unpackhi_epi16(k[c], k[c]));
        store32(out[c], _mm256_packus_epi16(lo, hi));
    }
}

// Entries 102, 106, 108: Chroma 0 I420, 1 NV12, 2 NV21.
template <int Chroma>
void yuv_to_planar(uint8_t* r, uint8_t* g, uint8_t* b, int64_t rgb_stride, const uint8_t* y, const uint8_t* u,
                   const uint8_t* v, int32_t width, int32_t height, int64_t y_stride, int64_t uv_stride) {
    const __m256i c128 = _mm256_set1_epi16(128), low = _mm256_set1_epi16(0xFF);
    for (int32_t row = 0; row < height; row += 2) {
        const uint8_t* y0 = y + row * y_stride;
        const uint8_t* cu = u + (row / 2) * uv_stride;
        const uint8_t* cv = Chroma == 0 ? v + (row / 2) * uv_stride : nullptr;
        const int64_t o0 = row * rgb_stride, o1 = o0 + rgb_stride;
        for (int32_t x = 0;; x += 32) {
            if (x > width - 32) x = width - 32;
            __m256i us, vs;
            if constexpr (Chroma == 0) {
                us = _mm256_cvtepu8_epi16(load16b(cu + x / 2));
                vs = _mm256_cvtepu8_epi16(load16b(cv + x / 2));
            } else {
                const __m256i pairs = load32(cu + x);
                const __m256i first = _mm256_and_si256(pairs, low), second = _mm256_srli_epi16(pairs, 8);
                us = Chroma == 1 ? first : second;
                vs = Chroma == 1 ? second : first;
            }
            __m256i k[3];
            mode1_terms16(_mm256_sub_epi16(us, c128), _mm256_sub_epi16(vs, c128), k);
            store_planar32(r + o0 + x, g + o0 + x, b + o0 + x, y0 + x, k);
            store_planar32(r + o1 + x, g + o1 + x, b + o1 + x, y0 + y_stride + x, k);
            if (x == width - 32) break;
        }
    }
    _mm256_zeroupper();
}

void i420_to_planar1(uint8_t* r, uint8_t* g, uint8_t* b, int64_t rgb_stride, uint8_t* y, uint8_t* u, uint8_t* v,
                     int32_t width, int32_t height, int64_t y_stride, int64_t uv_stride) {
    if (width < 32) return ref.i420_to_planar[1](r, g, b, rgb_stride, y, u, v, width, height, y_stride, uv_stride);
    yuv_to_planar<0>(r, g, b, rgb_stride, y, u, v, width, height, y_stride, uv_stride);
}

template <int Chroma>
void nv_to_planar1(uint8_t* r, uint8_t* g, uint8_t* b, int64_t rgb_stride, const uint8_t* y, const uint8_t* uv,
                   int32_t width, int32_t height, int64_t y_stride, int64_t uv_stride) {
    if (width < 32)
        return ref.nv_to_planar[Chroma == 1 ? 1 : 3](r, g, b, rgb_stride, y, uv, width, height, y_stride, uv_stride);
    yuv_to_planar<Chroma>(r, g, b, rgb_stride, y, uv, nullptr, width, height, y_stride, uv_stride);
}

// Entries 103, 104.
template <int Mode>
void planar_to_i420(uint8_t* r, uint8_t* g, uint8_t* b, int64_t rgb_stride, uint8_t* y, uint8_t* u, uint8_t* v,
                    int32_t width, int32_t height, int64_t y_stride, int64_t uv_stride) {
    if (width < 32) return ref.planar_to_i420[Mode](r, g, b, rgb_stride, y, u, v, width, height, y_stride, uv_stride);
    using L = rgb32_layout<10, Mode>;
    const __m256i zero = _mm256_setzero_si256(), ones = _mm256_set1_epi16(1);
    const __m256i wyr = _mm256_set1_epi16(L::yr), wyg = _mm256_set1_epi16(L::yg), wyb = _mm256_set1_epi16(L::yb);
    const __m256i c128w = _mm256_set1_epi16(128), c16w = _mm256_set1_epi16(16), c128d = _mm256_set1_epi32(128);
    auto pair = [](int lo, int hi) {
        return _mm256_set1_epi32(
            static_cast<int32_t>((static_cast<uint32_t>(lo) & 0xFFFF) | (static_cast<uint32_t>(hi) << 16)));
    };
    const __m256i wu_rg = pair(L::ur, L::ug), wu_b = pair(L::ub, 512), wv_rg = pair(L::vr, L::vg), wv_b = pair(L::vb, 512);
    auto luma = [&](__m256i rw, __m256i gw, __m256i bw) {
        __m256i sum = _mm256_add_epi16(_mm256_add_epi16(_mm256_mullo_epi16(rw, wyr), _mm256_mullo_epi16(gw, wyg)),
                                       _mm256_add_epi16(_mm256_mullo_epi16(bw, wyb), c128w));
        sum = _mm256_srli_epi16(sum, 8);
        return Mode == 0 ? _mm256_add_epi16(sum, c16w) : sum;
    };
    // Sums of 16 blocks as words in order: rows added, then pairs.
    auto block_sums = [&](const uint8_t* p0, const uint8_t* p1) {
        const __m256i a = load32(p0), c = load32(p1);
        const __m256i lo = _mm256_add_epi16(_mm256_unpacklo_epi8(a, zero), _mm256_unpacklo_epi8(c, zero));
        const __m256i hi = _mm256_add_epi16(_mm256_unpackhi_epi8(a, zero), _mm256_unpackhi_epi8(c, zero));
        return _mm256_packs_epi32(_mm256_madd_epi16(lo, ones), _mm256_madd_epi16(hi, ones));
    };
    auto chroma = [&](__m256i rs, __m256i gs, __m256i bs, __m256i wrg, __m256i wb) {
        auto half = [&](__m256i rg, __m256i b1) {
            const __m256i sum = _mm256_add_epi32(_mm256_madd_epi16(rg, wrg), _mm256_madd_epi16(b1, wb));
            return _mm256_add_epi32(_mm256_srai_epi32(sum, 10), c128d);
        };
        const __m256i lo = half(_mm256_unpacklo_epi16(rs, gs), _mm256_unpacklo_epi16(bs, ones));
        const __m256i hi = half(_mm256_unpackhi_epi16(rs, gs), _mm256_unpackhi_epi16(bs, ones));
        const __m256i words = _mm256_packs_epi32(lo, hi);
        return _mm256_castsi256_si128(_mm256_permute4x64_epi64(_mm256_packus_epi16(words, words), 0x08));
    };
    for (int32_t k = 0; k < height / 2; ++k) {
        const int64_t o0 = (2 * k) * rgb_stride, o1 = o0 + rgb_stride;
        uint8_t* y0 = y + (2 * k) * y_stride;
        for (int32_t x = 0;; x += 32) {
            if (x > width - 32) x = width - 32;
            for (int half_row = 0; half_row < 2; ++half_row) {
                const int64_t o = half_row ? o1 : o0;
                const __m256i rv = load32(r + o + x), gv = load32(g + o + x), bv = load32(b + o + x);
                const __m256i lo = luma(_mm256_unpacklo_epi8(rv, zero), _mm256_unpacklo_epi8(gv, zero),
                                        _mm256_unpacklo_epi8(bv, zero));
                const __m256i hi = luma(_mm256_unpackhi_epi8(rv, zero), _mm256_unpackhi_epi8(gv, zero),
                                        _mm256_unpackhi_epi8(bv, zero));
                store32(y0 + half_row * y_stride + x, _mm256_packus_epi16(lo, hi));
            }
            const __m256i rs = block_sums(r + o0 + x, r + o1 + x), gs = block_sums(g + o0 + x, g + o1 + x);
            const __m256i bs = block_sums(b + o0 + x, b + o1 + x);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(u + k * uv_stride + x / 2), chroma(rs, gs, bs, wu_rg, wu_b));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(v + k * uv_stride + x / 2), chroma(rs, gs, bs, wv_rg, wv_b));
            if (x == width - 32) break;
        }
    }
    _mm256_zeroupper();
}

// Entry 112: R, G, B, 255, 32 pixels a step.
void rvcCColorSpaceCvt_kernel112_avx2(const uint8_t* r, const uint8_t* g, const uint8_t* b, int64_t src_stride,
                                      uint8_t* dst, int64_t dst_stride, int32_t width, int32_t height) {
    if (width < 32) return ref.merge_rgba(r, g, b, src_stride, dst, dst_stride, width, height);
    const __m256i opaque = _mm256_set1_epi8(-1);
    for (int32_t row = 0; row < height; ++row) {
        const int64_t o = row * src_stride;
        uint8_t* d = dst + row * dst_stride;
        for (int32_t x = 0;; x += 32) {
            if (x > width - 32) x = width - 32;
            const __m256i rv = load32(r + o + x), gv = load32(g + o + x), bv = load32(b + o + x);
            const __m256i rg_lo = _mm256_unpacklo_epi8(rv, gv), rg_hi = _mm256_unpackhi_epi8(rv, gv);
            const __m256i ba_lo = _mm256_unpacklo_epi8(bv, opaque), ba_hi = _mm256_unpackhi_epi8(bv, opaque);
            // Pixels 0-3 | 16-19, 4-7 | 20-23, 8-11 | 24-27, 12-15 | 28-31.
            const __m256i p0 = _mm256_unpacklo_epi16(rg_lo, ba_lo), p1 = _mm256_unpackhi_epi16(rg_lo, ba_lo);
            const __m256i p2 = _mm256_unpacklo_epi16(rg_hi, ba_hi), p3 = _mm256_unpackhi_epi16(rg_hi, ba_hi);
            store32(d + 4 * x, _mm256_permute2x128_si256(p0, p1, 0x20));
            store32(d + 4 * x + 32, _mm256_permute2x128_si256(p2, p3, 0x20));
            store32(d + 4 * x + 64, _mm256_permute2x128_si256(p0, p1, 0x31));
            store32(d + 4 * x + 96, _mm256_permute2x128_si256(p2, p3, 0x31));
            if (x == width - 32) break;
        }
    }
    _mm256_zeroupper();
}

// Entry 113: bytes 0, 1, 2 of 32 pixels to three planes.
void rvcCColorSpaceCvt_kernel113_avx2(uint8_t* pa, uint8_t* pb, uint8_t* pc, int64_t planes_stride, const uint8_t* src,
                                      int64_t src_stride, int32_t width, int32_t height) {
    if (width < 32) return ref.split_32bit(pa, pb, pc, planes_stride, src, src_stride, width, height);
    const __m256i byte0 = _mm256_set1_epi32(0xFF);
    const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
    auto gather = [&](const __m256i px[4], int shift) {
        __m256i w[4];
        for (int i = 0; i < 4; ++i) w[i] = _mm256_and_si256(_mm256_srli_epi32(px[i], shift), byte0);
        const __m256i bytes = _mm256_packus_epi16(_mm256_packs_epi32(w[0], w[1]), _mm256_packs_epi32(w[2], w[3]));
        return _mm256_permutevar8x32_epi32(bytes, order);
    };
    for (int32_t row = 0; row < height; ++row) {
        const uint8_t* s = src + row * src_stride;
        const int64_t o = row * planes_stride;
        for (int32_t x = 0;; x += 32) {
            if (x > width - 32) x = width - 32;
            const __m256i px[4] = {load32(s + 4 * x), load32(s + 4 * x + 32), load32(s + 4 * x + 64),
                                   load32(s + 4 * x + 96)};
            store32(pa + o + x, gather(px, 0));
            store32(pb + o + x, gather(px, 8));
            store32(pc + o + x, gather(px, 16));
            if (x == width - 32) break;
        }
    }
    _mm256_zeroupper();
}

// Entries 110, 111: 32 pixels (96 bytes) a step; each 128-bit half gathers
// 16 pixels from three loads, the first half bytes 0-47, the second 48-95.
struct split_masks {
    int8_t m[3][3][16];  // [byte of the pixel][load][pixel]
};

constexpr split_masks make_masks() {
    split_masks s{};
    for (int c = 0; c < 3; ++c)
        for (int q = 0; q < 3; ++q)
            for (int i = 0; i < 16; ++i) {
                const int at = 3 * i + c;
                s.m[c][q][i] = static_cast<int8_t>(at / 16 == q ? at % 16 : -1);
            }
    return s;
}

constexpr split_masks kSplitMasks = make_masks();

template <int A, int C>
void split24(uint8_t* pa, uint8_t* pb, uint8_t* pc, int64_t planes_stride, const uint8_t* src, int64_t src_stride,
             int32_t width, int32_t height) {
    if (width < 32) {
        (A == 2 ? ref.split_bgr888 : ref.split_rgb888)(pa, pb, pc, planes_stride, src, src_stride, width, height);
        return;
    }
    __m256i masks[3][3];
    for (int c = 0; c < 3; ++c)
        for (int q = 0; q < 3; ++q) masks[c][q] = _mm256_broadcastsi128_si256(load16b(reinterpret_cast<const uint8_t*>(kSplitMasks.m[c][q])));
    for (int32_t row = 0; row < height; ++row) {
        const uint8_t* s = src + row * src_stride;
        const int64_t o = row * planes_stride;
        for (int32_t x = 0;; x += 32) {
            if (x > width - 32) x = width - 32;
            const uint8_t* p = s + 3 * x;
            const __m256i q0 = _mm256_set_m128i(load16b(p + 48), load16b(p));
            const __m256i q1 = _mm256_set_m128i(load16b(p + 64), load16b(p + 16));
            const __m256i q2 = _mm256_set_m128i(load16b(p + 80), load16b(p + 32));
            auto plane = [&](int c) {
                return _mm256_or_si256(
                    _mm256_or_si256(_mm256_shuffle_epi8(q0, masks[c][0]), _mm256_shuffle_epi8(q1, masks[c][1])),
                    _mm256_shuffle_epi8(q2, masks[c][2]));
            };
            store32(pa + o + x, plane(A));
            store32(pb + o + x, plane(1));
            store32(pc + o + x, plane(C));
            if (x == width - 32) break;
        }
    }
    _mm256_zeroupper();
}

// Entry 1, 16 samples a step.
void rvcCColorSpaceCvt_kernel1_avx2(uint8_t* dst, int64_t dst_stride, const uint8_t* y, const uint8_t* u,
                                    const uint8_t* v, int32_t width, int32_t height, int64_t y_stride,
                                    int64_t uv_stride) {
    if (width < 16) return ref.max_component[1](dst, dst_stride, y, u, v, width, height, y_stride, uv_stride);
    const __m256i c128 = _mm256_set1_epi16(128), c64 = _mm256_set1_epi16(64);
    for (int32_t i = 0; i < height; ++i) {
        const uint8_t* yr = y + (2 * i) * y_stride;
        for (int32_t j = 0;; j += 16) {
            if (j > width - 16) j = width - 16;
            const __m256i luma = _mm256_srli_epi16(load32(yr + 2 * j), 8);
            const __m256i us = _mm256_sub_epi16(_mm256_cvtepu8_epi16(load16b(u + i * uv_stride + j)), c128);
            const __m256i vs = _mm256_sub_epi16(_mm256_cvtepu8_epi16(load16b(v + i * uv_stride + j)), c128);
            const __m256i tr = _mm256_mullo_epi16(vs, _mm256_set1_epi16(179));
            const __m256i tg = _mm256_add_epi16(_mm256_mullo_epi16(us, _mm256_set1_epi16(-44)),
                                                _mm256_mullo_epi16(vs, _mm256_set1_epi16(-91)));
            const __m256i tb = _mm256_mullo_epi16(us, _mm256_set1_epi16(227));
            const __m256i m = _mm256_max_epi16(tr, _mm256_max_epi16(tg, tb));
            const __m256i out = _mm256_add_epi16(luma, _mm256_srai_epi16(_mm256_add_epi16(m, c64), 7));
            const __m256i bytes = _mm256_permute4x64_epi64(_mm256_packus_epi16(out, out), 0x08);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i * dst_stride + j), _mm256_castsi256_si128(bytes));
            if (j == width - 16) break;
        }
    }
    _mm256_zeroupper();
}

// Entries 42..47: packed 4:2:2 to I420 and back, 32 pixels of a row a step;
// rows of fewer than 32 pixels go to the reference. Both give the bytes of
// the SSE4.1 forms (color_x86_sse41.cpp) with twice their width: in each
// 16-byte lane a byte shuffle gathers eight pixels' luma, then their U and V,
// and the lanes are put back in order by permutes.
template <int Y0, int U, int Y1, int V>
void yuv422_to_i420(uint8_t* src, int64_t ss, uint8_t* y, uint8_t* u, uint8_t* v, int32_t width, int32_t height,
                    int64_t ys, int64_t uvs) {
    constexpr int index = U == 1 ? 0 : U == 3 ? 1 : 2;
    if (width < 32) return ref.yuv422_to_i420[index](src, ss, y, u, v, width, height, ys, uvs);
    // Per 8 pixels of a lane: Y0..Y7, then U0..U3, then V0..V3.
    const __m256i pick = _mm256_setr_epi8(Y0, Y1, Y0 + 4, Y1 + 4, Y0 + 8, Y1 + 8, Y0 + 12, Y1 + 12, U, U + 4, U + 8,
                                          U + 12, V, V + 4, V + 8, V + 12, Y0, Y1, Y0 + 4, Y1 + 4, Y0 + 8, Y1 + 8,
                                          Y0 + 12, Y1 + 12, U, U + 4, U + 8, U + 12, V, V + 4, V + 8, V + 12);
    // The chroma dwords U(0-3) U(8-11) V V | U(4-7) U(12-15) V V in order.
    const __m256i chroma_order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
    for (int32_t k = 0; k < height / 2; ++k) {
        const uint8_t* s0 = src + 2 * k * ss;
        const uint8_t* s1 = s0 + ss;
        uint8_t* y0 = y + 2 * k * ys;
        uint8_t* y1 = y0 + ys;
        for (int32_t x = 0;; x += 32) {
            if (x > width - 32) x = width - 32;
            __m256i chroma[2];
            for (int r = 0; r < 2; ++r) {
                const uint8_t* p = (r ? s1 : s0) + 2 * x;
                const __m256i a = _mm256_shuffle_epi8(load32(p), pick);       // pixels 0..7 | 8..15
                const __m256i b = _mm256_shuffle_epi8(load32(p + 32), pick);  // pixels 16..23 | 24..31
                store32((r ? y1 : y0) + x, _mm256_permute4x64_epi64(_mm256_unpacklo_epi64(a, b), 0xD8));
                chroma[r] = _mm256_unpackhi_epi32(a, b);
            }
            const __m256i mean = _mm256_permutevar8x32_epi32(_mm256_avg_epu8(chroma[0], chroma[1]), chroma_order);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(u + k * uvs + x / 2), _mm256_castsi256_si128(mean));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(v + k * uvs + x / 2), _mm256_extracti128_si256(mean, 1));
            if (x == width - 32) break;
        }
    }
    _mm256_zeroupper();
}

template <int Y0, int U, int Y1, int V>
void i420_to_yuv422(uint8_t* dst, int64_t ds, uint8_t* y, uint8_t* u, uint8_t* v, int32_t width, int32_t height,
                    int64_t ys, int64_t uvs) {
    constexpr int index = U == 1 ? 0 : U == 3 ? 1 : 2;
    if (width < 32) return ref.i420_to_yuv422[index](dst, ds, y, u, v, width, height, ys, uvs);
    for (int32_t row = 0; row < height; ++row) {
        uint8_t* d = dst + row * ds;
        const uint8_t* yr = y + row * ys;
        const uint8_t* ur = u + (row / 2) * uvs;
        const uint8_t* vr = v + (row / 2) * uvs;
        for (int32_t x = 0;; x += 32) {
            if (x > width - 32) x = width - 32;
            const __m256i yy = load32(yr + x);
            const __m128i uu = _mm_loadu_si128(reinterpret_cast<const __m128i*>(ur + x / 2));
            const __m128i vv = _mm_loadu_si128(reinterpret_cast<const __m128i*>(vr + x / 2));
            // Chroma pairs 0..7 | 8..15 in the layout's order; each lane's luma beside its pairs.
            const __m128i first = U < V ? uu : vv, second = U < V ? vv : uu;
            const __m256i c = _mm256_set_m128i(_mm_unpackhi_epi8(first, second), _mm_unpacklo_epi8(first, second));
            const __m256i lo = Y0 == 0 ? _mm256_unpacklo_epi8(yy, c) : _mm256_unpacklo_epi8(c, yy);  // 0..7 | 16..23
            const __m256i hi = Y0 == 0 ? _mm256_unpackhi_epi8(yy, c) : _mm256_unpackhi_epi8(c, yy);  // 8..15 | 24..31
            store32(d + 2 * x, _mm256_permute2x128_si256(lo, hi, 0x20));
            store32(d + 2 * x + 32, _mm256_permute2x128_si256(lo, hi, 0x31));
            if (x == width - 32) break;
        }
    }
    _mm256_zeroupper();
}


// The routines of the entries that have AVX2 forms, under their names.
void rvcCColorSpaceCvt_kernel6_avx2(uint8_t* src, int64_t src_stride, uint8_t* y, uint8_t* u, uint8_t* v, int32_t width,
                                    int32_t height, int64_t y_stride, int64_t uv_stride) {
    rgb32_to_i420<10, 0>(src, src_stride, y, u, v, width, height, y_stride, uv_stride);
}
void rvcCColorSpaceCvt_kernel7_avx2(uint8_t* src, int64_t src_stride, uint8_t* y, uint8_t* u, uint8_t* v, int32_t width,
                                    int32_t height, int64_t y_stride, int64_t uv_stride) {
    rgb32_to_i420<10, 1>(src, src_stride, y, u, v, width, height, y_stride, uv_stride);
}
void rvcCColorSpaceCvt_kernel8_avx2(uint8_t* src, int64_t src_stride, uint8_t* y, uint8_t* u, uint8_t* v, int32_t width,
                                    int32_t height, int64_t y_stride, int64_t uv_stride) {
    rgb32_to_i420<5, 0>(src, src_stride, y, u, v, width, height, y_stride, uv_stride);
}
void rvcCColorSpaceCvt_kernel9_avx2(uint8_t* src, int64_t src_stride, uint8_t* y, uint8_t* u, uint8_t* v, int32_t width,
                                    int32_t height, int64_t y_stride, int64_t uv_stride) {
    rgb32_to_i420<5, 1>(src, src_stride, y, u, v, width, height, y_stride, uv_stride);
}
void rvcCColorSpaceCvt_kernel10_avx2(uint8_t* src, int64_t src_stride, uint8_t* y, uint8_t* u, uint8_t* v,
                                     int32_t width, int32_t height, int64_t y_stride, int64_t uv_stride) {
    rgb32_to_i420<6, 0>(src, src_stride, y, u, v, width, height, y_stride, uv_stride);
}
void rvcCColorSpaceCvt_kernel11_avx2(uint8_t* src, int64_t src_stride, uint8_t* y, uint8_t* u, uint8_t* v,
                                     int32_t width, int32_t height, int64_t y_stride, int64_t uv_stride) {
    rgb32_to_i420<6, 1>(src, src_stride, y, u, v, width, height, y_stride, uv_stride);
}
void rvcCColorSpaceCvt_kernel12_avx2(uint8_t* src, int64_t src_stride, uint8_t* y, uint8_t* u, uint8_t* v,
                                     int32_t width, int32_t height, int64_t y_stride, int64_t uv_stride) {
    rgb32_to_i420<11, 0>(src, src_stride, y, u, v, width, height, y_stride, uv_stride);
}
void rvcCColorSpaceCvt_kernel13_avx2(uint8_t* src, int64_t src_stride, uint8_t* y, uint8_t* u, uint8_t* v,
                                     int32_t width, int32_t height, int64_t y_stride, int64_t uv_stride) {
    rgb32_to_i420<11, 1>(src, src_stride, y, u, v, width, height, y_stride, uv_stride);
}
void rvcCColorSpaceCvt_kernel26_avx2(uint8_t* src, int64_t src_stride, uint8_t* x, uint8_t* y, uint8_t* u, uint8_t* v,
                                     int32_t width, int32_t height, int64_t y_stride, int64_t uv_stride) {
    rgb32_to_xyuv<6, 0>(src, src_stride, x, y, u, v, width, height, y_stride, uv_stride);
}
void rvcCColorSpaceCvt_kernel27_avx2(uint8_t* src, int64_t src_stride, uint8_t* x, uint8_t* y, uint8_t* u, uint8_t* v,
                                     int32_t width, int32_t height, int64_t y_stride, int64_t uv_stride) {
    rgb32_to_xyuv<6, 1>(src, src_stride, x, y, u, v, width, height, y_stride, uv_stride);
}
void rvcCColorSpaceCvt_kernel28_avx2(uint8_t* src, int64_t src_stride, uint8_t* x, uint8_t* y, uint8_t* u, uint8_t* v,
                                     int32_t width, int32_t height, int64_t y_stride, int64_t uv_stride) {
    rgb32_to_xyuv<5, 0>(src, src_stride, x, y, u, v, width, height, y_stride, uv_stride);
}
void rvcCColorSpaceCvt_kernel29_avx2(uint8_t* src, int64_t src_stride, uint8_t* x, uint8_t* y, uint8_t* u, uint8_t* v,
                                     int32_t width, int32_t height, int64_t y_stride, int64_t uv_stride) {
    rgb32_to_xyuv<5, 1>(src, src_stride, x, y, u, v, width, height, y_stride, uv_stride);
}
void rvcCColorSpaceCvt_kernel30_avx2(uint8_t* src, int64_t src_stride, uint8_t* x, uint8_t* y, uint8_t* u, uint8_t* v,
                                     int32_t width, int32_t height, int64_t y_stride, int64_t uv_stride) {
    rgb32_to_xyuv<10, 0>(src, src_stride, x, y, u, v, width, height, y_stride, uv_stride);
}
void rvcCColorSpaceCvt_kernel31_avx2(uint8_t* src, int64_t src_stride, uint8_t* x, uint8_t* y, uint8_t* u, uint8_t* v,
                                     int32_t width, int32_t height, int64_t y_stride, int64_t uv_stride) {
    rgb32_to_xyuv<10, 1>(src, src_stride, x, y, u, v, width, height, y_stride, uv_stride);
}
void rvcCColorSpaceCvt_kernel32_avx2(uint8_t* src, int64_t src_stride, uint8_t* x, uint8_t* y, uint8_t* u, uint8_t* v,
                                     int32_t width, int32_t height, int64_t y_stride, int64_t uv_stride) {
    rgb32_to_xyuv<11, 0>(src, src_stride, x, y, u, v, width, height, y_stride, uv_stride);
}
void rvcCColorSpaceCvt_kernel33_avx2(uint8_t* src, int64_t src_stride, uint8_t* x, uint8_t* y, uint8_t* u, uint8_t* v,
                                     int32_t width, int32_t height, int64_t y_stride, int64_t uv_stride) {
    rgb32_to_xyuv<11, 1>(src, src_stride, x, y, u, v, width, height, y_stride, uv_stride);
}
void rvcCColorSpaceCvt_kernel110_avx2(uint8_t* plane_a, uint8_t* plane_b, uint8_t* plane_c, int64_t planes_stride,
                                      const uint8_t* src, int64_t src_stride, int32_t width, int32_t height) {
    split24<2, 0>(plane_a, plane_b, plane_c, planes_stride, src, src_stride, width, height);
}
void rvcCColorSpaceCvt_kernel111_avx2(uint8_t* plane_a, uint8_t* plane_b, uint8_t* plane_c, int64_t planes_stride,
                                      const uint8_t* src, int64_t src_stride, int32_t width, int32_t height) {
    split24<0, 2>(plane_a, plane_b, plane_c, planes_stride, src, src_stride, width, height);
}
// Entry 104, which background extraction calls as its slot 31.
void rvcCBackgroundExtraction_kernel31_avx2(uint8_t* r, uint8_t* g, uint8_t* b, int64_t rgb_stride, uint8_t* y,
                                            uint8_t* u, uint8_t* v, int32_t width, int32_t height, int64_t y_stride,
                                            int64_t uv_stride) {
    planar_to_i420<1>(r, g, b, rgb_stride, y, u, v, width, height, y_stride, uv_stride);
}

// One semi-planar chroma entry: a split (48, 49) or an interleave (50, 51)
// of NV12 (U first in each pair) or NV21 (V first) chroma, 32 pairs a step.
// Only the interleaved-side pointer at the row start is used, with the
// entry's own pair order; the other interleaved-side pointer and the
// direction flag play no part. Rows of fewer than 32 pairs go to the plain
// routine.
template <bool Split, bool VFirst>
void semiplanar(uint8_t* out1, uint8_t* out2, const uint8_t* in1, const uint8_t* in2, int32_t count, int32_t rows,
                int64_t out_stride, int64_t in_stride) {
    constexpr bool split = Split;
    if (count < 32) return ref.semiplanar[0](out1, out2, in1, in2, count, rows, out_stride, in_stride, Split ? 0 : 1);
    // The even bytes of the interleaved row belong to `low`, the odd ones to `high`.
    uint8_t* const low_out = VFirst ? out2 : out1;
    uint8_t* const high_out = Split ? (VFirst ? out1 : out2) : nullptr;
    const uint8_t* const low_in = VFirst ? in2 : in1;
    const uint8_t* const high_in = Split ? nullptr : (VFirst ? in1 : in2);
    const __m256i low_bytes = _mm256_set1_epi16(0x00FF);
    // 32 pairs at m of row r. Split: even bytes by masking, odd ones by shifting each word down; the
    // saturating packs (exact, every word is below 256) interleave the lanes, which one permute puts in
    // order. Interleave: each source's halves in the lanes where the in-lane interleave wants them.
    const auto step = [&](int64_t r, int64_t m) {
        if (split) {
            const uint8_t* row = low_in + r * in_stride + 2 * m;
            const __m256i a = load32(row), b = load32(row + 32);
            const __m256i evens = _mm256_packus_epi16(_mm256_and_si256(a, low_bytes), _mm256_and_si256(b, low_bytes));
            const __m256i odds = _mm256_packus_epi16(_mm256_srli_epi16(a, 8), _mm256_srli_epi16(b, 8));
            store32(low_out + r * out_stride + m, _mm256_permute4x64_epi64(evens, 0xD8));
            store32(high_out + r * out_stride + m, _mm256_permute4x64_epi64(odds, 0xD8));
        } else {
            const __m256i a = _mm256_permute4x64_epi64(load32(low_in + r * in_stride + m), 0xD8);
            const __m256i b = _mm256_permute4x64_epi64(load32(high_in + r * in_stride + m), 0xD8);
            uint8_t* row = low_out + r * out_stride + 2 * m;
            store32(row, _mm256_unpacklo_epi8(a, b));
            store32(row + 32, _mm256_unpackhi_epi8(a, b));
        }
    };
    // Rows that follow one another on both sides (whole planes) are one long row, so a plane pays the
    // loop's set-up and the overlapping last step once, not per row.
    int64_t n = count, lines = rows;
    if (in_stride == (split ? 2 : 1) * n && out_stride == (split ? 1 : 2) * n) n *= lines, lines = 1;
    for (int64_t r = 0; r < lines; ++r) {
        int64_t m = 0;
        for (; m + 32 <= n; m += 32) step(r, m);
        // The last pairs: one step ending at the row's end (over pairs already done).
        if (m < n) step(r, n - 32);
    }
    _mm256_zeroupper();
}


// The routines of the entries under their names.
void rvcCColorSpaceCvt_kernel42_avx2(uint8_t* src, int64_t src_stride, uint8_t* y, uint8_t* u, uint8_t* v,
                                     int32_t width, int32_t height, int64_t y_stride, int64_t uv_stride) {
    yuv422_to_i420<0, 1, 2, 3>(src, src_stride, y, u, v, width, height, y_stride, uv_stride);
}
void rvcCColorSpaceCvt_kernel43_avx2(uint8_t* src, int64_t src_stride, uint8_t* y, uint8_t* u, uint8_t* v,
                                     int32_t width, int32_t height, int64_t y_stride, int64_t uv_stride) {
    yuv422_to_i420<0, 3, 2, 1>(src, src_stride, y, u, v, width, height, y_stride, uv_stride);
}
void rvcCColorSpaceCvt_kernel44_avx2(uint8_t* src, int64_t src_stride, uint8_t* y, uint8_t* u, uint8_t* v,
                                     int32_t width, int32_t height, int64_t y_stride, int64_t uv_stride) {
    yuv422_to_i420<1, 0, 3, 2>(src, src_stride, y, u, v, width, height, y_stride, uv_stride);
}
void rvcCColorSpaceCvt_kernel45_avx2(uint8_t* dst, int64_t dst_stride, uint8_t* y, uint8_t* u, uint8_t* v,
                                     int32_t width, int32_t height, int64_t y_stride, int64_t uv_stride) {
    i420_to_yuv422<0, 1, 2, 3>(dst, dst_stride, y, u, v, width, height, y_stride, uv_stride);
}
void rvcCColorSpaceCvt_kernel46_avx2(uint8_t* dst, int64_t dst_stride, uint8_t* y, uint8_t* u, uint8_t* v,
                                     int32_t width, int32_t height, int64_t y_stride, int64_t uv_stride) {
    i420_to_yuv422<0, 3, 2, 1>(dst, dst_stride, y, u, v, width, height, y_stride, uv_stride);
}
void rvcCColorSpaceCvt_kernel47_avx2(uint8_t* dst, int64_t dst_stride, uint8_t* y, uint8_t* u, uint8_t* v,
                                     int32_t width, int32_t height, int64_t y_stride, int64_t uv_stride) {
    i420_to_yuv422<1, 0, 3, 2>(dst, dst_stride, y, u, v, width, height, y_stride, uv_stride);
}
void rvcCColorSpaceCvt_kernel48_avx2(uint8_t* out1, uint8_t* out2, const uint8_t* in1, const uint8_t* in2,
                                     int32_t count, int32_t rows, int64_t out_stride, int64_t in_stride,
                                     int32_t /*direction*/) {
    semiplanar<true, false>(out1, out2, in1, in2, count, rows, out_stride, in_stride);
}
void rvcCColorSpaceCvt_kernel49_avx2(uint8_t* out1, uint8_t* out2, const uint8_t* in1, const uint8_t* in2,
                                     int32_t count, int32_t rows, int64_t out_stride, int64_t in_stride,
                                     int32_t /*direction*/) {
    semiplanar<true, true>(out1, out2, in1, in2, count, rows, out_stride, in_stride);
}
void rvcCColorSpaceCvt_kernel50_avx2(uint8_t* out1, uint8_t* out2, const uint8_t* in1, const uint8_t* in2,
                                     int32_t count, int32_t rows, int64_t out_stride, int64_t in_stride,
                                     int32_t /*direction*/) {
    semiplanar<false, false>(out1, out2, in1, in2, count, rows, out_stride, in_stride);
}
void rvcCColorSpaceCvt_kernel51_avx2(uint8_t* out1, uint8_t* out2, const uint8_t* in1, const uint8_t* in2,
                                     int32_t count, int32_t rows, int64_t out_stride, int64_t in_stride,
                                     int32_t /*direction*/) {
    semiplanar<false, true>(out1, out2, in1, in2, count, rows, out_stride, in_stride);
}
void rvcCColorSpaceCvt_kernel102_avx2(uint8_t* r, uint8_t* g, uint8_t* b, int64_t rgb_stride, uint8_t* y, uint8_t* u,
                                      uint8_t* v, int32_t width, int32_t height, int64_t y_stride, int64_t uv_stride) {
    i420_to_planar1(r, g, b, rgb_stride, y, u, v, width, height, y_stride, uv_stride);
}
void rvcCColorSpaceCvt_kernel103_avx2(uint8_t* r, uint8_t* g, uint8_t* b, int64_t rgb_stride, uint8_t* y, uint8_t* u,
                                      uint8_t* v, int32_t width, int32_t height, int64_t y_stride, int64_t uv_stride) {
    planar_to_i420<0>(r, g, b, rgb_stride, y, u, v, width, height, y_stride, uv_stride);
}
void rvcCColorSpaceCvt_kernel106_avx2(uint8_t* r, uint8_t* g, uint8_t* b, int64_t rgb_stride, const uint8_t* y,
                                      const uint8_t* uv, int32_t width, int32_t height, int64_t y_stride,
                                      int64_t uv_stride) {
    nv_to_planar1<1>(r, g, b, rgb_stride, y, uv, width, height, y_stride, uv_stride);
}
void rvcCColorSpaceCvt_kernel108_avx2(uint8_t* r, uint8_t* g, uint8_t* b, int64_t rgb_stride, const uint8_t* y,
                                      const uint8_t* uv, int32_t width, int32_t height, int64_t y_stride,
                                      int64_t uv_stride) {
    nv_to_planar1<2>(r, g, b, rgb_stride, y, uv, width, height, y_stride, uv_stride);
}

}  // namespace

void fill_avx2(color::table& t) {
    t.yuv422_to_i420[0] = rvcCColorSpaceCvt_kernel42_avx2;
    t.yuv422_to_i420[1] = rvcCColorSpaceCvt_kernel43_avx2;
    t.yuv422_to_i420[2] = rvcCColorSpaceCvt_kernel44_avx2;
    t.i420_to_yuv422[0] = rvcCColorSpaceCvt_kernel45_avx2;
    t.i420_to_yuv422[1] = rvcCColorSpaceCvt_kernel46_avx2;
    t.i420_to_yuv422[2] = rvcCColorSpaceCvt_kernel47_avx2;
    t.semiplanar[0] = rvcCColorSpaceCvt_kernel48_avx2;
    t.semiplanar[1] = rvcCColorSpaceCvt_kernel49_avx2;
    t.semiplanar[2] = rvcCColorSpaceCvt_kernel50_avx2;
    t.semiplanar[3] = rvcCColorSpaceCvt_kernel51_avx2;
    t.max_component[1] = rvcCColorSpaceCvt_kernel1_avx2;
    t.i420_to_planar[1] = rvcCColorSpaceCvt_kernel102_avx2;
    t.planar_to_i420[0] = rvcCColorSpaceCvt_kernel103_avx2;
    t.planar_to_i420[1] = rvcCBackgroundExtraction_kernel31_avx2;
    t.nv_to_planar[1] = rvcCColorSpaceCvt_kernel106_avx2;
    t.nv_to_planar[3] = rvcCColorSpaceCvt_kernel108_avx2;
    t.split_bgr888 = rvcCColorSpaceCvt_kernel110_avx2;
    t.split_rgb888 = rvcCColorSpaceCvt_kernel111_avx2;
    t.merge_rgba = rvcCColorSpaceCvt_kernel112_avx2;
    t.split_32bit = rvcCColorSpaceCvt_kernel113_avx2;
    const color::packed_fn to_i420[8] = {rvcCColorSpaceCvt_kernel6_avx2,  rvcCColorSpaceCvt_kernel7_avx2,
                                         rvcCColorSpaceCvt_kernel8_avx2,  rvcCColorSpaceCvt_kernel9_avx2,
                                         rvcCColorSpaceCvt_kernel10_avx2, rvcCColorSpaceCvt_kernel11_avx2,
                                         rvcCColorSpaceCvt_kernel12_avx2, rvcCColorSpaceCvt_kernel13_avx2};
    const color::xyuv_fn to_xyuv[8] = {rvcCColorSpaceCvt_kernel26_avx2, rvcCColorSpaceCvt_kernel27_avx2,
                                       rvcCColorSpaceCvt_kernel28_avx2, rvcCColorSpaceCvt_kernel29_avx2,
                                       rvcCColorSpaceCvt_kernel30_avx2, rvcCColorSpaceCvt_kernel31_avx2,
                                       rvcCColorSpaceCvt_kernel32_avx2, rvcCColorSpaceCvt_kernel33_avx2};
    // Of the forward conversions only the 32-bit formats to I420 (entries 6..13)
    // and to xYUV (26..33) have AVX2 forms; the others keep their SSE2 forms.
    for (int i = 4; i < 12; ++i) t.rgb_to_i420[i] = to_i420[i - 4];
    for (int i = 0; i < 8; ++i) t.rgb_to_xyuv[i] = to_xyuv[i];
}

}  // namespace ns_vpp::kernels::color_forms

#endif
