// SSE2 forms of the colour-conversion family's forward conversions: every
// packed RGB format to I420 (entries 2..25), the 32-bit formats to xYUV
// (26..33) and to I444 (34..41). Processors with SSE4.1 run these too (the
// SSE4.1 table inherits them); AVX2 has its own forms of entries 6..13 and
// 26..33 and keeps these for the others.
#if defined(__x86_64__)

#include "vpp/color_forms.h"

#include <emmintrin.h>

namespace ns_vpp::kernels::color_forms {

namespace {

// The position of a source format and colour mode among entries 2..25.
template <int Code, int Mode>
constexpr int rgb_index() {
    // Walks the shared format order so that the fallback to the reference picks the slot of the
    // very format being converted. The loop has no bound: Code has to be one of the formats listed
    // in rgb_to_i420_order.
    int i = 0;
    while (color::rgb_to_i420_order[i] != Code) ++i;
    // The two colour modes of a format sit side by side, mode 0 first. A format found at i = 2
    // gives 4 and 5, which in the table are the routines of entries 6 and 7.
    return 2 * i + Mode;
}

// Any code not named here counts as a 16-bit format, so a new 24- or 32-bit code has to be added.
// The rule must agree with bytes_per_pixel in color_kernels.cpp, because narrow pictures are
// handed to the reference there.
constexpr int bytes_per_pixel(int code) {
    return (code == 9 || code == 4) ? 3 : (code == 10 || code == 5 || code == 6 || code == 11) ? 4 : 2;
}

// Sums of neighbouring 32-bit lanes: a0 + a1, a2 + a3, b0 + b1, b2 + b3.
inline __m128i pair_sums(__m128i a, __m128i b) {
    // The float view is only there to reach the two-source shuffle; the casts and the shuffle move
    // bits and do no arithmetic, so integer lanes pass through unchanged.
    const __m128 fa = _mm_castsi128_ps(a), fb = _mm_castsi128_ps(b);
    // The first shuffle gathers the even lanes of both inputs, the second the odd ones, and one
    // add finishes four sums. With a = 1, 2, 3, 4 and b = 5, 6, 7, 8 the lanes are 1, 3, 5, 7 and
    // 2, 4, 6, 8, and the result is 3, 7, 11, 15.
    return _mm_add_epi32(_mm_castps_si128(_mm_shuffle_ps(fa, fb, _MM_SHUFFLE(2, 0, 2, 0))),
                         _mm_castps_si128(_mm_shuffle_ps(fa, fb, _MM_SHUFFLE(3, 1, 3, 1))));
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
    // Repeats one weight pair in every 32-bit lane, `first` in the low word and `second` in the
    // high word, which is how the multiply-add pairs them with the colour words. The mask stops
    // the sign bits of a negative `first` from running into `second`: -43 and 128 become
    // 0x0080ffd5.
    return _mm_set1_epi32(static_cast<int32_t>((static_cast<uint32_t>(second) << 16) | (static_cast<uint32_t>(first) & 0xffff)));
}

// Compile-time facts about one 32-bit layout in one colour mode: where the colour bytes lie and
// how much each weighs. Code is a layout after widening, so only 5, 6, 10 and 11 make sense here.
// The weights have to stay equal to those of luma_of, chroma_of and rgb_to_i444 in
// color_kernels.cpp, or the vector and reference forms would give different pictures.
template <int Code, int Mode>
struct rgb32_layout {
    // In the other two layouts the outer colours are bytes 0 and 2 and G is byte 1.
    static constexpr bool outer_high = Code == 6 || Code == 11;  // outer bytes 1, 3 and G byte 2
    // Tells which outer colour has the lower address, and so which weight goes into the low word
    // of a pair. It is true for R, G, B, 0 and for 0, R, G, B.
    static constexpr bool red_first = Code == 10 || Code == 6;
    // The weights are in 1/256. Mode 0 sums to 220, so white gives (220 * 255 + 128) >> 8 = 219
    // and, with the offset of 16, 235. Mode 1 sums to 256, so white stays at 255.
    static constexpr int yr = Mode ? 77 : 66, yg = Mode ? 150 : 129, yb = Mode ? 29 : 25;
    // Each set of three sums to zero, which keeps any grey at exactly 128. In mode 1 a pure blue
    // block reaches (128 * 1020 + 512) >> 10 = 128, and 128 + 128 = 256 has to be saturated to
    // 255.
    static constexpr int ur = Mode ? -43 : -38, ug = Mode ? -85 : -74, ub = Mode ? 128 : 112;
    // These sum to zero as well; here red carries the positive weight, and pure red is the case
    // that reaches 256 in mode 1.
    static constexpr int vr = Mode ? 128 : 112, vg = Mode ? -107 : -94, vb = Mode ? -21 : -18;
};

// The 32-bit layout a source format is widened to: its own for the 32-bit
// formats, R, G, B, 0 for RGB888 and the 16-bit formats, B, G, R, 0 for BGR888.
constexpr int layout_of(int code) { return bytes_per_pixel(code) == 4 ? code : code == 4 ? 5 : 10; }

// 4 pixels of a 16-bit format (one word each) widened to R, G, B, 0: each
// field shifted up to the 8-bit scale with zero fill.
template <int LowBits, int MidBits, int HighShift, int HighBits, bool LowIsRed>
inline __m128i widen16(__m128i w) {
    // The low field starts at bit 0, so masking is enough before the shift. A 5-bit field of 31
    // becomes 31 << 3 = 248 and not 255, the same value that load_pixel of the reference gives.
    const __m128i lo = _mm_slli_epi16(_mm_and_si128(w, _mm_set1_epi16((1 << LowBits) - 1)), 8 - LowBits);
    // The middle field begins directly above the low one, which is why LowBits serves as its shift
    // too.
    const __m128i mid =
        _mm_slli_epi16(_mm_and_si128(_mm_srli_epi16(w, LowBits), _mm_set1_epi16((1 << MidBits) - 1)), 8 - MidBits);
    // The high field has its own shift, and the mask removes spare bits above it, such as bit 15
    // of a 5-5-5 word.
    const __m128i hi =
        _mm_slli_epi16(_mm_and_si128(_mm_srli_epi16(w, HighShift), _mm_set1_epi16((1 << HighBits) - 1)), 8 - HighBits);
    // Swapping here makes every 16-bit format come out red first, so layout_of can name the single
    // layout 10 for all of them.
    const __m128i r = LowIsRed ? lo : hi, b = LowIsRed ? hi : lo;
    // R and G share one word as bytes 0 and 1, B fills the next with a zero above it, and
    // interleaving the words gives R, G, B, 0. Only the low four words of the input are used.
    return _mm_unpacklo_epi16(_mm_or_si128(r, _mm_slli_epi16(mid, 8)), b);
}

// Pixels px .. px + 3 of a row, widened to 32 bits in the layout
// `layout_of(Code)`; reads exactly their bytes.
template <int Code>
inline __m128i load4(const uint8_t* row, int32_t px) {
    constexpr int bpp = bytes_per_pixel(Code);
    // `px` counts pixels, not bytes, so the same call works for every pixel size.
    const uint8_t* p = row + bpp * px;
    if constexpr (bpp == 4) {
        // The 32-bit formats are used as they are, including whatever the alpha byte holds; the
        // later masks and shifts keep it out of the colour sums.
        return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    } else if constexpr (bpp == 3) {
        // Bytes 0..11 (8 + 4, nothing beyond), then the pixels at byte
        // offsets 0, 3, 6 and 9 side by side, their fourth byte cleared.
        int32_t last;
        // Four 24-bit pixels are 12 bytes. A 16-byte load would read 4 bytes past them, which at
        // the end of the last row may lie outside the picture.
        __builtin_memcpy(&last, p + 8, 4);
        // Joins the two reads into bytes 0..11 in order, with the top four bytes zero.
        const __m128i v = _mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)), _mm_cvtsi32_si128(last));
        // Shifting by 3 bytes brings pixel 1 to the bottom, so the two lowest lanes now start at
        // byte offsets 0 and 3. The upper lanes are leftovers that the later 64-bit unpack drops.
        const __m128i p01 = _mm_unpacklo_epi32(v, _mm_srli_si128(v, 3));
        // The same step for pixels 2 and 3, which start at byte offsets 6 and 9.
        const __m128i p23 = _mm_unpacklo_epi32(_mm_srli_si128(v, 6), _mm_srli_si128(v, 9));
        // Until this mask, the fourth byte of the lanes for pixels 0 to 2 still holds the first
        // byte of the next pixel.
        return _mm_and_si128(_mm_unpacklo_epi64(p01, p23), _mm_set1_epi32(0x00ffffff));
    } else {
        // Four words are exactly 8 bytes. Words are little-endian in memory, matching get16 of the
        // reference.
        const __m128i w = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
        // The template numbers are low width, middle width, shift and width of the high field, and
        // whether red is at the bottom. They have to describe the same words as load_pixel. The
        // last branch takes code 12, and would also take any 2-byte code that is not listed.
        if constexpr (Code == 7) return widen16<5, 6, 11, 5, true>(w);
        else if constexpr (Code == 8) return widen16<5, 5, 10, 5, true>(w);
        else if constexpr (Code == 1) return widen16<5, 6, 11, 5, false>(w);
        else if constexpr (Code == 2) return widen16<5, 5, 10, 5, false>(w);
        else if constexpr (Code == 3) return widen16<4, 4, 8, 4, false>(w);
        else return widen16<4, 4, 8, 4, true>(w);
    }
}

// Works on two rows at once: load4 and split give colour pairs and G lanes, luma turns each row's
// into Y, and chroma works on the sums of both rows. Weights and rounding are those of luma_of and
// chroma_of. The width should be even, since the last step starts at width - 8 and its chroma
// blocks must begin on an even column.
template <int Code, int Mode>
void rgb32_to_i420(uint8_t* src, int64_t src_stride, uint8_t* y, uint8_t* u, uint8_t* v, int32_t width, int32_t height,
                   int64_t y_stride, int64_t uv_stride) {
    using L = rgb32_layout<layout_of(Code), Mode>;
    // With fewer than 8 pixels, width - 8 would be negative and the clamped step would begin
    // before the start of the row.
    if (width < 8) {
        // Looks up the reference routine of the same format and mode, which takes the original
        // unwidened pixels.
        ref.rgb_to_i420[rgb_index<Code, Mode>()](src, src_stride, y, u, v, width, height, y_stride, uv_stride);
        return;
    }
    // The order of the two weights follows the order of the outer bytes in memory. Swapping them
    // would exchange the roles of red and blue.
    const __m128i wy = L::red_first ? pair_weights(L::yr, L::yb) : pair_weights(L::yb, L::yr);
    const __m128i wu = L::red_first ? pair_weights(L::ur, L::ub) : pair_weights(L::ub, L::ur);
    const __m128i wv = L::red_first ? pair_weights(L::vr, L::vb) : pair_weights(L::vb, L::vr);
    // G sits alone in its 32-bit lane with a zero high word, so a zero second weight makes the
    // multiply-add a plain product of G and its weight.
    const __m128i wyg = pair_weights(L::yg, 0), wug = pair_weights(L::ug, 0), wvg = pair_weights(L::vg, 0);
    const __m128i low_bytes = _mm_set1_epi32(0x00ff00ff), byte = _mm_set1_epi32(0xff);
    // 128 serves twice, as the rounding half of the luma shift by 8 and as the chroma midpoint.
    // 512 is the rounding half of the chroma shift by 10.
    const __m128i c128 = _mm_set1_epi32(128), c512 = _mm_set1_epi32(512);
    // Separates 4 pixels into what the multiply-adds need: `pair` with two outer colours as 16-bit
    // words and `g` with one G per 32-bit lane.
    auto split = [&](const uint8_t* row, int32_t at, __m128i& pair, __m128i& g) {
        const __m128i px = load4<Code>(row, at);
        // For 0, R, G, B the shift by 8 inside each word leaves R in the low word and B in the
        // high one, dropping byte 0 and G in one operation.
        pair = L::outer_high ? _mm_srli_epi16(px, 8) : _mm_and_si128(px, low_bytes);
        // The mask removes the colour or alpha byte that remains above G after the shift.
        g = _mm_and_si128(_mm_srli_epi32(px, L::outer_high ? 16 : 8), byte);
    };
    auto luma = [&](__m128i pair, __m128i g) {
        // All luma weights are positive, so the sum is never negative and a logical shift is
        // enough. Pure green in mode 1 gives (150 * 255 + 128) >> 8 = 149.
        __m128i s = _mm_srli_epi32(_mm_add_epi32(_mm_add_epi32(_mm_madd_epi16(pair, wy), _mm_madd_epi16(g, wyg)), c128), 8);
        if (Mode == 0) s = _mm_add_epi32(s, _mm_set1_epi32(16));
        return s;
    };
    // `pair` and `g` already hold the sums of two rows, element 0 for the left 4 columns and
    // element 1 for the right 4. The result is 4 chroma bytes packed in one integer, leftmost
    // block lowest.
    auto chroma = [&](const __m128i pair[2], const __m128i g[2], __m128i w, __m128i wg) {
        const __m128i a = _mm_add_epi32(_mm_madd_epi16(pair[0], w), _mm_madd_epi16(g[0], wg));
        const __m128i b = _mm_add_epi32(_mm_madd_epi16(pair[1], w), _mm_madd_epi16(g[1], wg));
        // Each lane is now the total of a 2x2 block, so the shift by 10 divides by 4 pixels and by
        // the weight scale of 256. It has to be arithmetic because chroma sums can be negative. A
        // blue block in mode 0 gives (112 * 1020 + 512) >> 10 = 112.
        const __m128i sum = _mm_srai_epi32(_mm_add_epi32(pair_sums(a, b), c512), 10);
        const __m128i words = _mm_packs_epi32(_mm_add_epi32(sum, c128), _mm_setzero_si128());
        // The unsigned pack turns a mode 1 value of 256 into 255; without saturation it would wrap
        // to 0.
        return _mm_cvtsi128_si32(_mm_packus_epi16(words, words));
    };
    // Only whole row pairs are converted. With an odd height the last row is left unwritten, as in
    // the reference.
    for (int32_t k = 0; k < height / 2; ++k) {
        const uint8_t* s0 = src + (2 * k) * src_stride;
        const uint8_t* s1 = s0 + src_stride;
        uint8_t* y0 = y + (2 * k) * y_stride;
        uint8_t* y1 = y0 + y_stride;
        uint8_t* ur = u + k * uv_stride;
        uint8_t* vr = v + k * uv_stride;
        // The loop has no condition of its own; it ends at the break below, after the step that
        // reaches the right edge.
        for (int32_t x = 0;; x += 8) {
            // Pulls the last step back so it ends at the row's last pixel. At width 20 the steps
            // start at 0, 8 and 12; columns 12 to 15 are computed twice with equal results. That
            // relies on the output planes not overlapping the source.
            if (x > width - 8) x = width - 8;
            __m128i pt[2], gt[2], pb[2], gb[2];
            for (int h = 0; h < 2; ++h) {
                split(s0, x + 4 * h, pt[h], gt[h]);
                split(s1, x + 4 * h, pb[h], gb[h]);
            }
            // Luma is at most 255 here, so the signed pack to words loses nothing.
            const __m128i top = _mm_packs_epi32(luma(pt[0], gt[0]), luma(pt[1], gt[1]));
            const __m128i bottom = _mm_packs_epi32(luma(pb[0], gb[0]), luma(pb[1], gb[1]));
            _mm_storel_epi64(reinterpret_cast<__m128i*>(y0 + x), _mm_packus_epi16(top, top));
            _mm_storel_epi64(reinterpret_cast<__m128i*>(y1 + x), _mm_packus_epi16(bottom, bottom));
            // Two bytes add up to at most 510, so the 16-bit sums never carry into the
            // neighbouring colour word.
            const __m128i ps[2] = {_mm_add_epi16(pt[0], pb[0]), _mm_add_epi16(pt[1], pb[1])};
            const __m128i gs[2] = {_mm_add_epi32(gt[0], gb[0]), _mm_add_epi32(gt[1], gb[1])};
            // U and V come from the same block sums and differ only in their weights.
            const int32_t uw = chroma(ps, gs, wu, wug), vw = chroma(ps, gs, wv, wvg);
            // Eight columns give 4 chroma samples, so the chroma position is half the luma
            // position.
            __builtin_memcpy(ur + x / 2, &uw, 4);
            __builtin_memcpy(vr + x / 2, &vw, 4);
            // The clamp at the top keeps x from passing width - 8, so this equality is certain to
            // be met.
            if (x == width - 8) break;
        }
    }
}

// The position of a 32-bit source format and colour mode among entries
// 26..33 or 34..41 (`order` the format order of those entries).
template <int Code, int Mode>
constexpr int four_index(const int32_t (&order)[4]) {
    // The order is a parameter because the xYUV and I444 entries list the four formats
    // differently: 6, 5, 10, 11 against 10, 5, 6, 11. As in rgb_index, Code has to be present in
    // it.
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
    // The same guard as in rgb32_to_i420: the overlapping last step needs a row of at least 8
    // pixels.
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
    // In mode 1 the luma offset is zero, so the same add can serve both modes without a branch.
    const __m128i c128 = _mm_set1_epi32(128), c16 = _mm_set1_epi32(Mode == 0 ? 16 : 0);
    // One formula serves luma and chroma. The arithmetic shift is needed for negative chroma sums
    // and harmless for luma; it is 8 and not 10 because there is only one pixel per sample.
    auto weigh = [&](__m128i pair, __m128i g, __m128i w, __m128i wg) {
        return _mm_srai_epi32(_mm_add_epi32(_mm_add_epi32(_mm_madd_epi16(pair, w), _mm_madd_epi16(g, wg)), c128), 8);
    };
    // Takes two groups of 4 lanes and writes 8 bytes. The saturation matters for mode 1: pure blue
    // gives ((128 * 255 + 128) >> 8) + 128 = 256 and is stored as 255.
    auto store8 = [](uint8_t* d, __m128i a, __m128i b) {
        const __m128i w = _mm_packs_epi32(a, b);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(d), _mm_packus_epi16(w, w));
    };
    // No row pairing here, so an odd height is fully converted, and each chroma plane has one row
    // per picture row.
    for (int32_t r = 0; r < height; ++r) {
        const uint8_t* s = src + r * src_stride;
        uint8_t* yr = y + r * y_stride;
        uint8_t* ur = u + r * uv_stride;
        uint8_t* vr = v + r * uv_stride;
        for (int32_t x = 0;; x += 8) {
            // The overlap needs no even start here, because every pixel carries its own chroma.
            if (x > width - 8) x = width - 8;
            __m128i ys[2], us[2], vs[2];
            for (int h = 0; h < 2; ++h) {
                // Only 32-bit formats are instantiated, so a direct 16-byte load of 4 pixels
                // replaces load4.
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
    // Fills Y, U and V for any width, since the call has its own narrow-row fallback. What remains
    // here is the x plane alone.
    rgb32_to_i420<Code, Mode>(src, src_stride, y, u, v, width, height, y_stride, uv_stride);
    // The alpha byte is last in R, G, B, 0 and B, G, R, 0 order and first in the other two, as
    // alpha_byte states for the reference.
    constexpr int a = (Code == 10 || Code == 5) ? 3 : 0;
    // Alpha is not subsampled, so every row is copied, including the last one of an odd height
    // that the I420 part leaves out.
    for (int32_t r = 0; r < height; ++r) {
        const uint8_t* s = src + r * src_stride;
        uint8_t* d = xp + r * y_stride;
        int32_t x = 0;
        // Unlike the colour loops this one does not overlap; rows shorter than 16 pixels simply go
        // to the scalar tail.
        for (; x + 16 <= width; x += 16) {
            __m128i q[4];
            for (int i = 0; i < 4; ++i) {
                const __m128i px = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 4 * (x + 4 * i)));
                // Either way each lane ends up holding only the alpha value 0..255, so the two
                // packs that follow cannot saturate.
                q[i] = a == 3 ? _mm_srli_epi32(px, 24) : _mm_and_si128(px, _mm_set1_epi32(0xff));
            }
            // Two levels of packing narrow four groups of 4 lanes to 16 bytes and keep the pixels
            // in order.
            _mm_storeu_si128(reinterpret_cast<__m128i*>(d + x),
                             _mm_packus_epi16(_mm_packs_epi32(q[0], q[1]), _mm_packs_epi32(q[2], q[3])));
        }
        // Handles the 0 to 15 pixels left over: at width 20 the vector step does 16 and this loop
        // 4.
        for (; x < width; ++x) d[x] = s[4 * x + a];
    }
}


// The routine of each entry under its name.
void rvcCColorSpaceCvt_kernel2_sse2(uint8_t* src, int64_t src_stride, uint8_t* y, uint8_t* u, uint8_t* v, int32_t width,
                                    int32_t height, int64_t y_stride, int64_t uv_stride) {
    // Code 9 has R at the lowest address, so load4 widens it to R, G, B, 0 and the weights of
    // layout 10 apply.
    rgb32_to_i420<9, 0>(src, src_stride, y, u, v, width, height, y_stride, uv_stride);
}
void rvcCColorSpaceCvt_kernel3_sse2(uint8_t* src, int64_t src_stride, uint8_t* y, uint8_t* u, uint8_t* v, int32_t width,
                                    int32_t height, int64_t y_stride, int64_t uv_stride) {
    rgb32_to_i420<9, 1>(src, src_stride, y, u, v, width, height, y_stride, uv_stride);
}
void rvcCColorSpaceCvt_kernel4_sse2(uint8_t* src, int64_t src_stride, uint8_t* y, uint8_t* u, uint8_t* v, int32_t width,
                                    int32_t height, int64_t y_stride, int64_t uv_stride) {
    // Code 4 has B at the lowest address, so it is widened to layout 5 and the blue weights go
    // first.
    rgb32_to_i420<4, 0>(src, src_stride, y, u, v, width, height, y_stride, uv_stride);
}
void rvcCColorSpaceCvt_kernel5_sse2(uint8_t* src, int64_t src_stride, uint8_t* y, uint8_t* u, uint8_t* v, int32_t width,
                                    int32_t height, int64_t y_stride, int64_t uv_stride) {
    rgb32_to_i420<4, 1>(src, src_stride, y, u, v, width, height, y_stride, uv_stride);
}
void rvcCColorSpaceCvt_kernel6_sse2(uint8_t* src, int64_t src_stride, uint8_t* y, uint8_t* u, uint8_t* v, int32_t width,
                                    int32_t height, int64_t y_stride, int64_t uv_stride) {
    // Code 10 is its own layout and skips the widening; the entry costs one plain load per 4
    // pixels.
    rgb32_to_i420<10, 0>(src, src_stride, y, u, v, width, height, y_stride, uv_stride);
}
void rvcCColorSpaceCvt_kernel7_sse2(uint8_t* src, int64_t src_stride, uint8_t* y, uint8_t* u, uint8_t* v, int32_t width,
                                    int32_t height, int64_t y_stride, int64_t uv_stride) {
    rgb32_to_i420<10, 1>(src, src_stride, y, u, v, width, height, y_stride, uv_stride);
}
void rvcCColorSpaceCvt_kernel8_sse2(uint8_t* src, int64_t src_stride, uint8_t* y, uint8_t* u, uint8_t* v, int32_t width,
                                    int32_t height, int64_t y_stride, int64_t uv_stride) {
    rgb32_to_i420<5, 0>(src, src_stride, y, u, v, width, height, y_stride, uv_stride);
}
void rvcCColorSpaceCvt_kernel9_sse2(uint8_t* src, int64_t src_stride, uint8_t* y, uint8_t* u, uint8_t* v, int32_t width,
                                    int32_t height, int64_t y_stride, int64_t uv_stride) {
    rgb32_to_i420<5, 1>(src, src_stride, y, u, v, width, height, y_stride, uv_stride);
}
void rvcCColorSpaceCvt_kernel10_sse2(uint8_t* src, int64_t src_stride, uint8_t* y, uint8_t* u, uint8_t* v,
                                     int32_t width, int32_t height, int64_t y_stride, int64_t uv_stride) {
    // Code 6 has its spare byte in front, so split takes the outer colours from bytes 1 and 3.
    rgb32_to_i420<6, 0>(src, src_stride, y, u, v, width, height, y_stride, uv_stride);
}
void rvcCColorSpaceCvt_kernel11_sse2(uint8_t* src, int64_t src_stride, uint8_t* y, uint8_t* u, uint8_t* v,
                                     int32_t width, int32_t height, int64_t y_stride, int64_t uv_stride) {
    rgb32_to_i420<6, 1>(src, src_stride, y, u, v, width, height, y_stride, uv_stride);
}
void rvcCColorSpaceCvt_kernel12_sse2(uint8_t* src, int64_t src_stride, uint8_t* y, uint8_t* u, uint8_t* v,
                                     int32_t width, int32_t height, int64_t y_stride, int64_t uv_stride) {
    // Code 11 also has the spare byte in front, but with blue before red.
    rgb32_to_i420<11, 0>(src, src_stride, y, u, v, width, height, y_stride, uv_stride);
}
void rvcCColorSpaceCvt_kernel13_sse2(uint8_t* src, int64_t src_stride, uint8_t* y, uint8_t* u, uint8_t* v,
                                     int32_t width, int32_t height, int64_t y_stride, int64_t uv_stride) {
    rgb32_to_i420<11, 1>(src, src_stride, y, u, v, width, height, y_stride, uv_stride);
}
void rvcCColorSpaceCvt_kernel14_sse2(uint8_t* src, int64_t src_stride, uint8_t* y, uint8_t* u, uint8_t* v,
                                     int32_t width, int32_t height, int64_t y_stride, int64_t uv_stride) {
    // The 16-bit entries start here. Code 7 has red in the low 5 bits, and its 6-bit G is shifted
    // up by only 2.
    rgb32_to_i420<7, 0>(src, src_stride, y, u, v, width, height, y_stride, uv_stride);
}
void rvcCColorSpaceCvt_kernel15_sse2(uint8_t* src, int64_t src_stride, uint8_t* y, uint8_t* u, uint8_t* v,
                                     int32_t width, int32_t height, int64_t y_stride, int64_t uv_stride) {
    rgb32_to_i420<7, 1>(src, src_stride, y, u, v, width, height, y_stride, uv_stride);
}
void rvcCColorSpaceCvt_kernel16_sse2(uint8_t* src, int64_t src_stride, uint8_t* y, uint8_t* u, uint8_t* v,
                                     int32_t width, int32_t height, int64_t y_stride, int64_t uv_stride) {
    rgb32_to_i420<8, 0>(src, src_stride, y, u, v, width, height, y_stride, uv_stride);
}
void rvcCColorSpaceCvt_kernel17_sse2(uint8_t* src, int64_t src_stride, uint8_t* y, uint8_t* u, uint8_t* v,
                                     int32_t width, int32_t height, int64_t y_stride, int64_t uv_stride) {
    rgb32_to_i420<8, 1>(src, src_stride, y, u, v, width, height, y_stride, uv_stride);
}
void rvcCColorSpaceCvt_kernel18_sse2(uint8_t* src, int64_t src_stride, uint8_t* y, uint8_t* u, uint8_t* v,
                                     int32_t width, int32_t height, int64_t y_stride, int64_t uv_stride) {
    // Code 1 has the same field widths as code 7 with red and blue exchanged.
    rgb32_to_i420<1, 0>(src, src_stride, y, u, v, width, height, y_stride, uv_stride);
}
void rvcCColorSpaceCvt_kernel19_sse2(uint8_t* src, int64_t src_stride, uint8_t* y, uint8_t* u, uint8_t* v,
                                     int32_t width, int32_t height, int64_t y_stride, int64_t uv_stride) {
    rgb32_to_i420<1, 1>(src, src_stride, y, u, v, width, height, y_stride, uv_stride);
}
void rvcCColorSpaceCvt_kernel20_sse2(uint8_t* src, int64_t src_stride, uint8_t* y, uint8_t* u, uint8_t* v,
                                     int32_t width, int32_t height, int64_t y_stride, int64_t uv_stride) {
    rgb32_to_i420<2, 0>(src, src_stride, y, u, v, width, height, y_stride, uv_stride);
}
void rvcCColorSpaceCvt_kernel21_sse2(uint8_t* src, int64_t src_stride, uint8_t* y, uint8_t* u, uint8_t* v,
                                     int32_t width, int32_t height, int64_t y_stride, int64_t uv_stride) {
    rgb32_to_i420<2, 1>(src, src_stride, y, u, v, width, height, y_stride, uv_stride);
}
void rvcCColorSpaceCvt_kernel22_sse2(uint8_t* src, int64_t src_stride, uint8_t* y, uint8_t* u, uint8_t* v,
                                     int32_t width, int32_t height, int64_t y_stride, int64_t uv_stride) {
    rgb32_to_i420<3, 0>(src, src_stride, y, u, v, width, height, y_stride, uv_stride);
}
void rvcCColorSpaceCvt_kernel23_sse2(uint8_t* src, int64_t src_stride, uint8_t* y, uint8_t* u, uint8_t* v,
                                     int32_t width, int32_t height, int64_t y_stride, int64_t uv_stride) {
    rgb32_to_i420<3, 1>(src, src_stride, y, u, v, width, height, y_stride, uv_stride);
}
void rvcCColorSpaceCvt_kernel24_sse2(uint8_t* src, int64_t src_stride, uint8_t* y, uint8_t* u, uint8_t* v,
                                     int32_t width, int32_t height, int64_t y_stride, int64_t uv_stride) {
    // Code 12 comes last in this group, although the I420 to RGB entries place it before the other
    // 16-bit formats.
    rgb32_to_i420<12, 0>(src, src_stride, y, u, v, width, height, y_stride, uv_stride);
}
void rvcCColorSpaceCvt_kernel25_sse2(uint8_t* src, int64_t src_stride, uint8_t* y, uint8_t* u, uint8_t* v,
                                     int32_t width, int32_t height, int64_t y_stride, int64_t uv_stride) {
    rgb32_to_i420<12, 1>(src, src_stride, y, u, v, width, height, y_stride, uv_stride);
}
void rvcCColorSpaceCvt_kernel26_sse2(uint8_t* src, int64_t src_stride, uint8_t* x, uint8_t* y, uint8_t* u, uint8_t* v,
                                     int32_t width, int32_t height, int64_t y_stride, int64_t uv_stride) {
    // This group starts with code 6, whose alpha is byte 0; its format order is not that of the
    // I444 group.
    rgb32_to_xyuv<6, 0>(src, src_stride, x, y, u, v, width, height, y_stride, uv_stride);
}
void rvcCColorSpaceCvt_kernel27_sse2(uint8_t* src, int64_t src_stride, uint8_t* x, uint8_t* y, uint8_t* u, uint8_t* v,
                                     int32_t width, int32_t height, int64_t y_stride, int64_t uv_stride) {
    rgb32_to_xyuv<6, 1>(src, src_stride, x, y, u, v, width, height, y_stride, uv_stride);
}
void rvcCColorSpaceCvt_kernel28_sse2(uint8_t* src, int64_t src_stride, uint8_t* x, uint8_t* y, uint8_t* u, uint8_t* v,
                                     int32_t width, int32_t height, int64_t y_stride, int64_t uv_stride) {
    rgb32_to_xyuv<5, 0>(src, src_stride, x, y, u, v, width, height, y_stride, uv_stride);
}
void rvcCColorSpaceCvt_kernel29_sse2(uint8_t* src, int64_t src_stride, uint8_t* x, uint8_t* y, uint8_t* u, uint8_t* v,
                                     int32_t width, int32_t height, int64_t y_stride, int64_t uv_stride) {
    rgb32_to_xyuv<5, 1>(src, src_stride, x, y, u, v, width, height, y_stride, uv_stride);
}
void rvcCColorSpaceCvt_kernel30_sse2(uint8_t* src, int64_t src_stride, uint8_t* x, uint8_t* y, uint8_t* u, uint8_t* v,
                                     int32_t width, int32_t height, int64_t y_stride, int64_t uv_stride) {
    rgb32_to_xyuv<10, 0>(src, src_stride, x, y, u, v, width, height, y_stride, uv_stride);
}
void rvcCColorSpaceCvt_kernel31_sse2(uint8_t* src, int64_t src_stride, uint8_t* x, uint8_t* y, uint8_t* u, uint8_t* v,
                                     int32_t width, int32_t height, int64_t y_stride, int64_t uv_stride) {
    rgb32_to_xyuv<10, 1>(src, src_stride, x, y, u, v, width, height, y_stride, uv_stride);
}
void rvcCColorSpaceCvt_kernel32_sse2(uint8_t* src, int64_t src_stride, uint8_t* x, uint8_t* y, uint8_t* u, uint8_t* v,
                                     int32_t width, int32_t height, int64_t y_stride, int64_t uv_stride) {
    rgb32_to_xyuv<11, 0>(src, src_stride, x, y, u, v, width, height, y_stride, uv_stride);
}
void rvcCColorSpaceCvt_kernel33_sse2(uint8_t* src, int64_t src_stride, uint8_t* x, uint8_t* y, uint8_t* u, uint8_t* v,
                                     int32_t width, int32_t height, int64_t y_stride, int64_t uv_stride) {
    rgb32_to_xyuv<11, 1>(src, src_stride, x, y, u, v, width, height, y_stride, uv_stride);
}
void rvcCColorSpaceCvt_kernel34_sse2(uint8_t* src, int64_t src_stride, uint8_t* y, uint8_t* u, uint8_t* v,
                                     int32_t width, int32_t height, int64_t y_stride, int64_t uv_stride) {
    // The I444 group starts with code 10, so an index worked out for the xYUV group would select
    // another format here.
    rgb32_to_i444<10, 0>(src, src_stride, y, u, v, width, height, y_stride, uv_stride);
}
void rvcCColorSpaceCvt_kernel35_sse2(uint8_t* src, int64_t src_stride, uint8_t* y, uint8_t* u, uint8_t* v,
                                     int32_t width, int32_t height, int64_t y_stride, int64_t uv_stride) {
    rgb32_to_i444<10, 1>(src, src_stride, y, u, v, width, height, y_stride, uv_stride);
}
void rvcCColorSpaceCvt_kernel36_sse2(uint8_t* src, int64_t src_stride, uint8_t* y, uint8_t* u, uint8_t* v,
                                     int32_t width, int32_t height, int64_t y_stride, int64_t uv_stride) {
    rgb32_to_i444<5, 0>(src, src_stride, y, u, v, width, height, y_stride, uv_stride);
}
void rvcCColorSpaceCvt_kernel37_sse2(uint8_t* src, int64_t src_stride, uint8_t* y, uint8_t* u, uint8_t* v,
                                     int32_t width, int32_t height, int64_t y_stride, int64_t uv_stride) {
    rgb32_to_i444<5, 1>(src, src_stride, y, u, v, width, height, y_stride, uv_stride);
}
void rvcCColorSpaceCvt_kernel38_sse2(uint8_t* src, int64_t src_stride, uint8_t* y, uint8_t* u, uint8_t* v,
                                     int32_t width, int32_t height, int64_t y_stride, int64_t uv_stride) {
    rgb32_to_i444<6, 0>(src, src_stride, y, u, v, width, height, y_stride, uv_stride);
}
void rvcCColorSpaceCvt_kernel39_sse2(uint8_t* src, int64_t src_stride, uint8_t* y, uint8_t* u, uint8_t* v,
                                     int32_t width, int32_t height, int64_t y_stride, int64_t uv_stride) {
    rgb32_to_i444<6, 1>(src, src_stride, y, u, v, width, height, y_stride, uv_stride);
}
void rvcCColorSpaceCvt_kernel40_sse2(uint8_t* src, int64_t src_stride, uint8_t* y, uint8_t* u, uint8_t* v,
                                     int32_t width, int32_t height, int64_t y_stride, int64_t uv_stride) {
    rgb32_to_i444<11, 0>(src, src_stride, y, u, v, width, height, y_stride, uv_stride);
}
void rvcCColorSpaceCvt_kernel41_sse2(uint8_t* src, int64_t src_stride, uint8_t* y, uint8_t* u, uint8_t* v,
                                     int32_t width, int32_t height, int64_t y_stride, int64_t uv_stride) {
    rgb32_to_i444<11, 1>(src, src_stride, y, u, v, width, height, y_stride, uv_stride);
}

}  // namespace

// Overwrites 40 slots of a table and leaves the rest alone. The table must therefore already hold
// a complete set of routines; build_forms copies the reference into it first.
void fill_sse2_forward(color::table& t) {
    // Positions must follow 2 * i + Mode over rgb_to_i420_order, the same rule as the reference
    // table. All routines in this list have one type, so the compiler would not notice two
    // exchanged ones.
    const color::packed_fn to_i420[24] = {
        rvcCColorSpaceCvt_kernel2_sse2,  rvcCColorSpaceCvt_kernel3_sse2,  rvcCColorSpaceCvt_kernel4_sse2,
        rvcCColorSpaceCvt_kernel5_sse2,  rvcCColorSpaceCvt_kernel6_sse2,  rvcCColorSpaceCvt_kernel7_sse2,
        rvcCColorSpaceCvt_kernel8_sse2,  rvcCColorSpaceCvt_kernel9_sse2,  rvcCColorSpaceCvt_kernel10_sse2,
        rvcCColorSpaceCvt_kernel11_sse2, rvcCColorSpaceCvt_kernel12_sse2, rvcCColorSpaceCvt_kernel13_sse2,
        rvcCColorSpaceCvt_kernel14_sse2, rvcCColorSpaceCvt_kernel15_sse2, rvcCColorSpaceCvt_kernel16_sse2,
        rvcCColorSpaceCvt_kernel17_sse2, rvcCColorSpaceCvt_kernel18_sse2, rvcCColorSpaceCvt_kernel19_sse2,
        rvcCColorSpaceCvt_kernel20_sse2, rvcCColorSpaceCvt_kernel21_sse2, rvcCColorSpaceCvt_kernel22_sse2,
        rvcCColorSpaceCvt_kernel23_sse2, rvcCColorSpaceCvt_kernel24_sse2, rvcCColorSpaceCvt_kernel25_sse2};
    for (int i = 0; i < 24; ++i) t.rgb_to_i420[i] = to_i420[i];
    // Slot 0 is entry 26. These routines take the extra x plane and so have a function type of
    // their own.
    const color::xyuv_fn to_xyuv[8] = {rvcCColorSpaceCvt_kernel26_sse2, rvcCColorSpaceCvt_kernel27_sse2,
                                       rvcCColorSpaceCvt_kernel28_sse2, rvcCColorSpaceCvt_kernel29_sse2,
                                       rvcCColorSpaceCvt_kernel30_sse2, rvcCColorSpaceCvt_kernel31_sse2,
                                       rvcCColorSpaceCvt_kernel32_sse2, rvcCColorSpaceCvt_kernel33_sse2};
    for (int i = 0; i < 8; ++i) t.rgb_to_xyuv[i] = to_xyuv[i];
    // Slot 0 is entry 34. The type equals that of the I420 group, so only the position tells the
    // two kinds apart.
    const color::packed_fn to_i444[8] = {rvcCColorSpaceCvt_kernel34_sse2, rvcCColorSpaceCvt_kernel35_sse2,
                                         rvcCColorSpaceCvt_kernel36_sse2, rvcCColorSpaceCvt_kernel37_sse2,
                                         rvcCColorSpaceCvt_kernel38_sse2, rvcCColorSpaceCvt_kernel39_sse2,
                                         rvcCColorSpaceCvt_kernel40_sse2, rvcCColorSpaceCvt_kernel41_sse2};
    for (int i = 0; i < 8; ++i) t.rgb_to_i444[i] = to_i444[i];
}

}  // namespace ns_vpp::kernels::color_forms

#endif
