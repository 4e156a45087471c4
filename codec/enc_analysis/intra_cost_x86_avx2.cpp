// AVX2 single-pass forms of intra-cost operations (intra_cost_forms.h): the
// three-mode 16x16 SAD (two source rows a register: the source pitch is 16,
// so rows y and y + 1 are 32 contiguous bytes; the horizontal candidates of
// both rows broadcast from the left column by one byte shuffle), the
// three-mode 16x16 SATD (a band of four 4x4 blocks a register) and the
// chroma SATD (U and V in the two halves of a register).
#if defined(__x86_64__)
#include "codec/enc_analysis/intra_cost_forms.h"

#include <immintrin.h>

namespace ns_avc::intra_cost_forms {
namespace {

// The SAD instruction leaves four 64-bit sums. The two register halves are added first, then the
// low 32 bits of the two remaining sums; a 16x16 block totals at most 256 * 255 = 65280, so
// nothing is lost.
inline uint32_t Total(__m256i sad) {
    const __m128i s = _mm_add_epi64(_mm256_castsi256_si128(sad), _mm256_extracti128_si256(sad, 1));
    return static_cast<uint32_t>(_mm_cvtsi128_si32(s)) + static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_srli_si128(s, 8)));
}

// The order of the tests is the tie rule: vertical beats horizontal, which beats DC. Totals 10,
// 10, 10 give 0, and 10, 9, 9 give 1. The comparison is signed, like the cost array.
inline int PickVhd(int32_t v, int32_t h, int32_t dc) {
    if (v <= h && v <= dc) return 0;
    if (h <= dc) return 1;
    return 2;
}

}  // namespace

// The window points at the block's top-left sample in a buffer of pitch 32, so the row above
// starts at window - 32 and the left sample of row y is at 32 * y - 1. The costs come in holding
// each mode's starting cost and go out as the totals. All source rows are read before the first
// output byte is written.
uint32_t rvcCEncDistortion_intra16x16_sad_avx2(uint8_t* out, const uint8_t* window, const uint8_t* src,
                                               int32_t* costs) {
    const __m128i top16 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(window - 32));
    // Packs the left samples of rows y and y + 1 into one lane, the lower row number in the low
    // byte, because 32 * y + 31 is 32 * (y + 1) - 1. The cast to short changes only the sign
    // reading, not the bytes.
    const auto pair = [window](int y) { return static_cast<short>(window[32 * y - 1] | window[32 * y + 31] << 8); };
    const __m128i left16 = _mm_setr_epi16(pair(0), pair(2), pair(4), pair(6), pair(8), pair(10), pair(12), pair(14));
    // A SAD against zero is a plain byte sum. This one covers the first eight samples of the top
    // row and of the left column, the next one the last eight of each.
    const __m128i sums = _mm_sad_epu8(_mm_unpacklo_epi64(top16, left16), _mm_setzero_si128());
    const __m128i sums2 = _mm_sad_epu8(_mm_unpackhi_epi64(top16, left16), _mm_setzero_si128());
    const __m128i all = _mm_add_epi64(sums, sums2);
    const uint32_t sum = static_cast<uint32_t>(_mm_cvtsi128_si32(all)) +
                         static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_srli_si128(all, 8)));
    // Rounded mean of 32 neighbours: if all are 100, (3200 + 16) >> 5 = 100. The largest sum,
    // 8160, gives 255, so the value fits a byte.
    const __m256i dc = _mm256_set1_epi8(static_cast<char>((sum + 16) >> 5));
    const __m256i top = _mm256_broadcastsi128_si256(top16);
    // The byte shuffle can pick only from its own 128-bit half, so both halves need the whole left
    // column.
    const __m256i left = _mm256_broadcastsi128_si256(left16);
    const __m256i two = _mm256_set1_epi8(2);
    // Every index byte of a half names the same left sample, which spreads it over that row.
    // Adding two to each byte moves on from rows 0 | 1 to 2 | 3, and so on to 14 | 15.
    const __m256i first = _mm256_setr_epi64x(0, 0, 0x0101010101010101ll, 0x0101010101010101ll);  // rows 0 | 1
    __m256i v = _mm256_setzero_si256(), h = v, d = v, index = first;
    for (int y = 0; y < 16; y += 2) {
        const __m256i s = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + 16 * y));
        v = _mm256_add_epi64(v, _mm256_sad_epu8(s, top));
        h = _mm256_add_epi64(h, _mm256_sad_epu8(s, _mm256_shuffle_epi8(left, index)));
        d = _mm256_add_epi64(d, _mm256_sad_epu8(s, dc));
        index = _mm256_add_epi8(index, two);
    }
    // All three totals are stored, not just the winner's, so the caller also sees the losing
    // modes' costs.
    costs[0] += static_cast<int32_t>(Total(v));
    costs[1] += static_cast<int32_t>(Total(h));
    costs[2] += static_cast<int32_t>(Total(d));
    const int w = PickVhd(costs[0], costs[1], costs[2]);
    index = first;
    for (int y = 0; y < 16; y += 2) {
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 16 * y),
                            w == 0 ? top : w == 1 ? _mm256_shuffle_epi8(left, index) : dc);
        index = _mm256_add_epi8(index, two);
    }
    // Clears the upper register halves so that SSE code running afterwards pays no transition
    // penalty.
    _mm256_zeroupper();
    return static_cast<uint32_t>(w);
}

namespace {

// The horizontal 4-point Hadamard of each group of four 16-bit lanes (the
// groups never cross a 128-bit half), lane 0 of a group taking its sum.
inline __m256i Hadamard4Lanes(__m256i x) {
    // Swaps neighbouring lanes; adding the sign-flipped input then turns (a, b) into (a + b, a -
    // b). The second stage does the same with pairs. Lanes 1, 2, 3, 4 become 10, -2, -4, 0, the
    // same coefficient order that LeftTransform produces.
    const __m256i swap1 = _mm256_setr_epi8(2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13, 2, 3, 0, 1, 6, 7, 4, 5,
                                           10, 11, 8, 9, 14, 15, 12, 13);
    const __m256i swap2 = _mm256_setr_epi8(4, 5, 6, 7, 0, 1, 2, 3, 12, 13, 14, 15, 8, 9, 10, 11, 4, 5, 6, 7, 0, 1, 2, 3,
                                           12, 13, 14, 15, 8, 9, 10, 11);
    x = _mm256_add_epi16(_mm256_shuffle_epi8(x, swap1),
                         _mm256_sign_epi16(x, _mm256_setr_epi16(1, -1, 1, -1, 1, -1, 1, -1, 1, -1, 1, -1, 1, -1, 1, -1)));
    return _mm256_add_epi16(_mm256_shuffle_epi8(x, swap2),
                            _mm256_sign_epi16(x, _mm256_setr_epi16(1, 1, -1, -1, 1, 1, -1, -1, 1, 1, -1, -1, 1, 1, -1, -1)));
}

inline uint32_t Total32(__m256i v) {
    __m128i s = _mm_add_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
    s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0x4E));
    s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0xB1));
    return static_cast<uint32_t>(_mm_cvtsi128_si32(s));
}

// The vertical transform of four left samples, four times, as the lanes'
// vertical butterflies order it.
inline void LeftTransform(const uint8_t* l, int32_t out[4]) {
    const int32_t a0 = l[0] + l[1], a1 = l[0] - l[1], a2 = l[2] + l[3], a3 = l[2] - l[3];
    // A row of a horizontal candidate is one value repeated, so its horizontal transform is four
    // times that value in lane 0 and zero elsewhere. That is where the factor 4 comes from. The
    // magnitude stays within 16 * 255 = 4080, so callers can narrow it to 16 bits.
    out[0] = 4 * (a0 + a2);
    out[1] = 4 * (a1 + a3);
    out[2] = 4 * (a0 - a2);
    out[3] = 4 * (a1 - a3);
}

// The three SATD sums (not halved) of a band of four 4x4 blocks side by side:
// r[y] the band's rows as 16 lanes, above4 four times the samples above
// each column, dcCoef 16 times each block's DC at its lane 0, horizontal[k]
// four times vertical combination k of each block's left samples at its
// lane 0. The source's transform is shared (see the SSE2 form).
inline void BandSums(const __m256i r[4], __m256i above4, __m256i dcCoef, const __m256i horizontal[4], __m256i* accV,
                     __m256i* accH, __m256i* accD) {
    // Vertical butterflies over the four rows. The order of v[0] to v[3] must match the outputs of
    // LeftTransform, since BandSums later subtracts horizontal[k] from combination k.
    const __m256i b0 = _mm256_add_epi16(r[0], r[1]), b1 = _mm256_sub_epi16(r[0], r[1]);
    const __m256i b2 = _mm256_add_epi16(r[2], r[3]), b3 = _mm256_sub_epi16(r[2], r[3]);
    const __m256i v[4] = {_mm256_add_epi16(b0, b2), _mm256_add_epi16(b1, b3), _mm256_sub_epi16(b0, b2),
                          _mm256_sub_epi16(b1, b3)};
    __m256i c[4];
    for (int k = 0; k < 4; ++k) c[k] = Hadamard4Lanes(v[k]);
    // The vertical and DC candidates have identical rows, so their vertical combinations 1 to 3
    // are zero. For both, the source's own coefficients are already the difference there, and this
    // sum serves both modes.
    const __m256i rest =
        _mm256_add_epi16(_mm256_add_epi16(_mm256_abs_epi16(c[1]), _mm256_abs_epi16(c[2])), _mm256_abs_epi16(c[3]));
    // Multiplying by one and adding pairs widens the sums to 32 bits. Each coefficient is at most
    // 4080, so four absolute values reach at most 16320 and fit a signed 16-bit lane beforehand.
    // For the vertical mode only v[0] needs a new transform, because the samples above differ by
    // column; for DC, one lane of c[0] per block changes.
    const __m256i one = _mm256_set1_epi16(1);
    *accV = _mm256_add_epi32(*accV, _mm256_madd_epi16(_mm256_add_epi16(rest, _mm256_abs_epi16(Hadamard4Lanes(
                                                                                 _mm256_sub_epi16(v[0], above4)))),
                                                      one));
    *accD = _mm256_add_epi32(*accD, _mm256_madd_epi16(_mm256_add_epi16(rest, _mm256_abs_epi16(_mm256_sub_epi16(c[0], dcCoef))),
                                                      one));
    // The horizontal candidate changes lane 0 of each block in all four combinations, so it cannot
    // use the shared sum and is added up afresh.
    __m256i h = _mm256_setzero_si256();
    for (int k = 0; k < 4; ++k) h = _mm256_add_epi16(h, _mm256_abs_epi16(_mm256_sub_epi16(c[k], horizontal[k])));
    *accH = _mm256_add_epi32(*accH, _mm256_madd_epi16(h, one));
}

}  // namespace

namespace {

// The three-mode 16x16 SATD search, one band of four blocks a register, with
// the output, source, left column and row above each at its own place.
inline uint32_t Satd16x16Search(uint8_t* out, int64_t outPitch, const uint8_t* src, int64_t srcPitch,
                                const uint8_t* leftColumn, int64_t leftPitch, const uint8_t* above, int32_t* costs) {
    const __m128i top16 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(above));
    // The column is copied out because its pitch is arbitrary. The transforms, the DC sum and the
    // final prediction all use this copy, so the output is written without going back to the
    // neighbours.
    uint8_t left[16];
    uint32_t leftSum = 0;
    for (int y = 0; y < 16; ++y) {
        left[y] = leftColumn[leftPitch * y];
        leftSum += left[y];
    }
    const __m128i topSad = _mm_sad_epu8(top16, _mm_setzero_si128());
    const uint32_t dcValue = (static_cast<uint32_t>(_mm_cvtsi128_si32(topSad)) +
                              static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_srli_si128(topSad, 8))) + leftSum + 16) >> 5;
    const __m256i above4 = _mm256_slli_epi16(_mm256_cvtepu8_epi16(top16), 2);
    // A flat 4x4 block has a single nonzero coefficient, its sum, which is 16 times the value and
    // at most 4080.
    const int16_t d = static_cast<int16_t>(16 * dcValue);
    // Lanes 0, 4, 8 and 12 are the first column of each of the four blocks, where the horizontal
    // transform puts its sum.
    const __m256i dcCoef = _mm256_setr_epi16(d, 0, 0, 0, d, 0, 0, 0, d, 0, 0, 0, d, 0, 0, 0);
    __m256i accV = _mm256_setzero_si256(), accH = accV, accD = accV;
    for (int band = 0; band < 4; ++band) {
        __m256i r[4];
        for (int y = 0; y < 4; ++y)
            r[y] = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src + srcPitch * (4 * band + y))));
        int32_t lv[4];
        LeftTransform(left + 4 * band, lv);
        __m256i horizontal[4];
        for (int k = 0; k < 4; ++k) {
            const int16_t w = static_cast<int16_t>(lv[k]);
            horizontal[k] = _mm256_setr_epi16(w, 0, 0, 0, w, 0, 0, 0, w, 0, 0, 0, w, 0, 0, 0);
        }
        BandSums(r, above4, dcCoef, horizontal, &accV, &accH, &accD);
    }
    // A block's 16 coefficients all share the parity of its sample sum, so their absolute values
    // add to an even number and halving the grand total equals halving block by block. A single
    // sample off by 1 gives sixteen coefficients of magnitude 1, so 16, which counts as 8.
    costs[0] += static_cast<int32_t>(Total32(accV) >> 1);
    costs[1] += static_cast<int32_t>(Total32(accH) >> 1);
    costs[2] += static_cast<int32_t>(Total32(accD) >> 1);
    const int w = PickVhd(costs[0], costs[1], costs[2]);
    // Only at pitch 16 are two output rows adjacent, so that one 32-byte store can cover both. At
    // other pitches each row gets its own 16-byte store, leaving the bytes between rows untouched.
    if (outPitch == 16) {
        for (int y = 0; y < 16; y += 2) {
            const __m256i rows = w == 0   ? _mm256_broadcastsi128_si256(top16)
                                 : w == 1 ? _mm256_setr_m128i(_mm_set1_epi8(static_cast<char>(left[y])),
                                                              _mm_set1_epi8(static_cast<char>(left[y + 1])))
                                          : _mm256_set1_epi8(static_cast<char>(dcValue));
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 16 * y), rows);
        }
    } else {
        const __m128i dc = _mm_set1_epi8(static_cast<char>(dcValue));
        for (int y = 0; y < 16; ++y)
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + outPitch * y),
                             w == 0 ? top16 : w == 1 ? _mm_set1_epi8(static_cast<char>(left[y])) : dc);
    }
    _mm256_zeroupper();
    return static_cast<uint32_t>(w);
}

}  // namespace

// Adapts the window layout to the shared search: neighbours at pitch 32 just outside the block,
// source and output packed at 16.
uint32_t rvcCEncDistortion_intra16x16_satd_avx2(uint8_t* out, const uint8_t* window, const uint8_t* src,
                                                int32_t* costs) {
    return Satd16x16Search(out, 16, src, 16, window - 1, 32, window - 32, costs);
}

// Here left points at the sample beside row 0 and above at the sample over column 0; neither has
// to lie next to the other.
uint32_t rvcCEncDistortion_intra16x16_satd_strided_avx2(uint8_t* out, int64_t outPitch, const uint8_t* src,
                                                        int64_t srcPitch, const uint8_t* left, int64_t leftPitch,
                                                        const uint8_t* above, int32_t* costs) {
    return Satd16x16Search(out, outPitch, src, srcPitch, left, leftPitch, above, costs);
}

// The chroma SATD search, both planes at once: U in the low half of every
// register, V in the high half (a band is two blocks of each plane).
namespace {

// One mode is chosen for both planes from their summed costs. The cost array and return value use
// 0 for DC, 1 for horizontal and 2 for vertical, the reverse of the 16x16 search.
inline uint32_t ChromaSatdSearch(uint8_t* out, const uint8_t* uSrc, int64_t uSrcPitch, const uint8_t* vSrc,
                                 int64_t vSrcPitch, const uint8_t* uLeft, int64_t uLeftPitch, const uint8_t* vLeft,
                                 int64_t vLeftPitch, const uint8_t* uAbove, const uint8_t* vAbove, int32_t* costs) {
    const uint8_t* const lefts[2] = {uLeft, vLeft};
    const uint8_t* const aboves[2] = {uAbove, vAbove};
    const int64_t leftPitch[2] = {uLeftPitch, vLeftPitch};
    uint8_t left[2][8];
    uint32_t q[2][2][2];  // [plane][row half][column half]
    for (int k = 0; k < 2; ++k) {
        const uint8_t *above = aboves[k], *l = lefts[k];
        uint32_t top0 = 0, top1 = 0, left0 = 0, left1 = 0;
        for (int i = 0; i < 4; ++i) {
            top0 += above[i];
            top1 += above[i + 4];
            left[k][i] = l[leftPitch[k] * i];
            left[k][4 + i] = l[leftPitch[k] * (4 + i)];
            left0 += left[k][i];
            left1 += left[k][4 + i];
        }
        // Each 4x4 quadrant has its own DC. The two on the diagonal average the four samples above
        // and the four on the left; the top-right uses only those above, the bottom-left only
        // those on the left. With 100 above and 50 on the left, the four values are 75, 100, 50
        // and 75.
        q[k][0][0] = (top0 + left0 + 4) >> 3;
        q[k][0][1] = (top1 + 2) >> 2;
        q[k][1][0] = (left1 + 2) >> 2;
        q[k][1][1] = (top1 + left1 + 4) >> 3;
    }
    const __m128i uTop = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(uAbove));
    const __m128i vTop = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(vAbove));
    // U's eight columns fill lanes 0 to 7 and V's lanes 8 to 15, the same arrangement as the
    // source rows below, so BandSums treats them as four blocks side by side.
    const __m256i above4 = _mm256_slli_epi16(_mm256_cvtepu8_epi16(_mm_unpacklo_epi64(uTop, vTop)), 2);
    __m256i accV = _mm256_setzero_si256(), accH = accV, accD = accV;
    for (int band = 0; band < 2; ++band) {
        __m256i r[4];
        for (int y = 0; y < 4; ++y)
            r[y] = _mm256_cvtepu8_epi16(
                _mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(uSrc + uSrcPitch * (4 * band + y))),
                                   _mm_loadl_epi64(reinterpret_cast<const __m128i*>(vSrc + vSrcPitch * (4 * band + y)))));
        int32_t lu[4], lv[4];
        LeftTransform(left[0] + 4 * band, lu);
        LeftTransform(left[1] + 4 * band, lv);
        __m256i horizontal[4];
        for (int k = 0; k < 4; ++k) {
            const int16_t a = static_cast<int16_t>(lu[k]), b = static_cast<int16_t>(lv[k]);
            // The two blocks of a plane in one band lie beside the same four left samples, so each
            // plane's coefficient appears twice.
            horizontal[k] = _mm256_setr_epi16(a, 0, 0, 0, a, 0, 0, 0, b, 0, 0, 0, b, 0, 0, 0);
        }
        // Unlike the 16x16 search, the DC coefficient differs by block and by band, so it is
        // rebuilt in each pass of the loop.
        const auto dc = [&](int plane, int half) { return static_cast<int16_t>(16 * q[plane][band][half]); };
        const __m256i dcCoef = _mm256_setr_epi16(dc(0, 0), 0, 0, 0, dc(0, 1), 0, 0, 0, dc(1, 0), 0, 0, 0, dc(1, 1), 0, 0, 0);
        BandSums(r, above4, dcCoef, horizontal, &accV, &accH, &accD);
    }
    // Every 4x4 block's sum is even, so halving the two planes' total
    // equals the plain measure's halving per pair of blocks.
    costs[0] += static_cast<int32_t>(Total32(accD) >> 1);
    costs[1] += static_cast<int32_t>(Total32(accH) >> 1);
    costs[2] += static_cast<int32_t>(Total32(accV) >> 1);
    // The arguments are reordered so that ties still favour vertical, then horizontal, then DC,
    // although the cost array runs the other way.
    const int pick = PickVhd(costs[2], costs[1], costs[0]);  // 0 vertical, 1 horizontal, 2 DC
    const __m128i tops[2] = {uTop, vTop};
    for (int k = 0; k < 2; ++k)
        for (int y = 0; y < 8; y += 2) {
            __m128i rows;
            if (pick == 0) {
                rows = _mm_unpacklo_epi64(tops[k], tops[k]);
            } else if (pick == 1) {
                rows = _mm_unpacklo_epi64(_mm_set1_epi8(static_cast<char>(left[k][y])),
                                          _mm_set1_epi8(static_cast<char>(left[k][y + 1])));
            } else {
                // Rows 0 to 3 use the upper pair of quadrant values and rows 4 to 7 the lower
                // pair. Interleaving 4-byte groups yields left, right, left, right, which is two
                // complete 8-sample rows.
                const int half = y / 4;
                rows = _mm_unpacklo_epi32(_mm_set1_epi8(static_cast<char>(q[k][half][0])),
                                          _mm_set1_epi8(static_cast<char>(q[k][half][1])));
            }
            // Each store holds two 8-byte rows. U fills bytes 0 to 63 and V bytes 64 to 127; the
            // last store, for V rows 6 and 7, starts at 64 + 48 = 112.
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 64 * k + 8 * y), rows);
        }
    _mm256_zeroupper();
    // Translates the picker's order back to the chroma mode numbers, which also index the cost
    // array.
    return static_cast<uint32_t>(pick == 0 ? 2 : pick == 1 ? 1 : 0);
}

}  // namespace

// The packed form: source planes at pitch 8, and neighbours taken from two separate windows of
// pitch 32.
uint32_t rvcCEncDistortion_intra_chroma_satd_avx2(uint8_t* out, const uint8_t* uWindow, const uint8_t* vWindow,
                                                  const uint8_t* uSrc, const uint8_t* vSrc, int32_t* costs) {
    return ChromaSatdSearch(out, uSrc, 8, vSrc, 8, uWindow - 1, 32, vWindow - 1, 32, uWindow - 32, vWindow - 32, costs);
}

uint32_t rvcCEncDistortion_intra_chroma_satd_strided_avx2(uint8_t* out, const uint8_t* uSrc, int64_t uSrcPitch,
                                                          const uint8_t* vSrc, int64_t vSrcPitch, const uint8_t* uLeft,
                                                          int64_t uLeftPitch, const uint8_t* vLeft, int64_t vLeftPitch,
                                                          const uint8_t* uAbove, const uint8_t* vAbove,
                                                          int32_t* costs) {
    return ChromaSatdSearch(out, uSrc, uSrcPitch, vSrc, vSrcPitch, uLeft, uLeftPitch, vLeft, vLeftPitch, uAbove, vAbove,
                            costs);
}

}  // namespace ns_avc::intra_cost_forms
#endif
