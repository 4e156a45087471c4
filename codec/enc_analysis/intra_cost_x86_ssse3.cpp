// SSSE3 single-pass forms of intra-cost operations (intra_cost_forms.h):
// the three-mode 16x16 SAD (the 16 left samples gathered into one register
// once, each row's horizontal candidate broadcast from it by a byte shuffle
// with a running index, one PSADBW per row and mode) and the three-mode 8x8
// SA8D (one 8x8 Hadamard of the source, byte-shuffle butterflies).
#if defined(__x86_64__)
#include "codec/enc_analysis/intra_cost_forms.h"

#include <tmmintrin.h>

namespace ns_avc::intra_cost_forms {
namespace {

inline uint32_t Total(__m128i sad) {
    return static_cast<uint32_t>(_mm_cvtsi128_si32(sad)) + static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_srli_si128(sad, 8)));
}

inline int PickVhd(int32_t v, int32_t h, int32_t dc) {
    if (v <= h && v <= dc) return 0;
    if (h <= dc) return 1;
    return 2;
}

}  // namespace

uint32_t rvcCEncDistortion_intra16x16_sad_ssse3(uint8_t* out, const uint8_t* window, const uint8_t* src,
                                                int32_t* costs) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i top = _mm_loadu_si128(reinterpret_cast<const __m128i*>(window - 32));
    // The left column, sample y in lane y (pairs joined into words).
    const auto pair = [window](int y) { return static_cast<short>(window[32 * y - 1] | window[32 * y + 31] << 8); };
    const __m128i left = _mm_setr_epi16(pair(0), pair(2), pair(4), pair(6), pair(8), pair(10), pair(12), pair(14));
    const uint32_t sum = Total(_mm_sad_epu8(top, zero)) + Total(_mm_sad_epu8(left, zero));
    const __m128i dc = _mm_set1_epi8(static_cast<char>((sum + 16) >> 5));
    const __m128i one = _mm_set1_epi8(1);
    __m128i v = zero, h = zero, d = zero, index = zero;
    for (int y = 0; y < 16; ++y) {
        const __m128i s = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 16 * y));
        v = _mm_add_epi64(v, _mm_sad_epu8(s, top));
        h = _mm_add_epi64(h, _mm_sad_epu8(s, _mm_shuffle_epi8(left, index)));
        d = _mm_add_epi64(d, _mm_sad_epu8(s, dc));
        index = _mm_add_epi8(index, one);
    }
    costs[0] += static_cast<int32_t>(Total(v));
    costs[1] += static_cast<int32_t>(Total(h));
    costs[2] += static_cast<int32_t>(Total(d));
    const int w = PickVhd(costs[0], costs[1], costs[2]);
    index = zero;
    for (int y = 0; y < 16; ++y) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16 * y),
                         w == 0 ? top : w == 1 ? _mm_shuffle_epi8(left, index) : dc);
        index = _mm_add_epi8(index, one);
    }
    return static_cast<uint32_t>(w);
}

namespace {

// How the nine-mode searches pick their winner: in index order, a later
// total replacing the best only when strictly lower.
inline uint32_t LowestTotal(const uint32_t totals[9]) {
    uint32_t index = 0;
    for (uint32_t i = 1; i < 9; ++i)
        if (totals[i] < totals[index]) index = i;
    return index;
}
inline uint32_t PickNine4x4(const uint32_t totals[9]) { return LowestTotal(totals); }
inline uint32_t PickNine8x8(const uint32_t totals[9]) { return LowestTotal(totals); }

#include "codec/enc_analysis/intra_cost_nine_body.h"


inline void Hadamard8(int32_t* v) {
    for (int len = 1; len < 8; len <<= 1)
        for (int i = 0; i < 8; i += 2 * len)
            for (int j = i; j < i + len; ++j) {
                const int32_t p = v[j], q = v[j + len];
                v[j] = p + q;
                v[j + len] = p - q;
            }
}

}  // namespace

// The three-mode 8x8 SA8D search in one pass: the source's 8x8 Hadamard
// (vertical butterflies across the eight rows, then each row's lanes) taken
// once; the vertical candidate changes only the first coefficient row (the
// rows' sum less eight times the samples above, transformed), the
// horizontal one each row's horizontal DC (less eight times the vertical
// transform of the left samples), DC the DC coefficient (less 64 DC).
uint32_t rvcCEncDistortion_intra8x8_three_sa8d_ssse3(uint8_t* out, const uint8_t* edge, const uint8_t* src,
                                                     const int32_t* costs) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i above = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(edge + 16));
    const __m128i sums = _mm_sad_epu8(_mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(edge + 7)), above), zero);
    const uint32_t dcValue = (static_cast<uint32_t>(_mm_cvtsi128_si32(sums)) +
                              static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_srli_si128(sums, 8))) + 8) >> 4;
    __m128i v[8];
    for (int y = 0; y < 8; ++y)
        v[y] = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(src + 16 * y)), zero);
    Hadamard8(v);  // vertical: v[k] lane x = vertical combination k of column x
    int32_t left[8];
    for (int y = 0; y < 8; ++y) left[y] = 8 * edge[14 - y];
    Hadamard8(left);
    const __m128i top8 = _mm_slli_epi16(_mm_unpacklo_epi8(above, zero), 3);
    const int16_t dc64 = static_cast<int16_t>(64 * dcValue);
    __m128i rest = zero, horizontal = zero, first = zero;
    for (int k = 0; k < 8; ++k) {
        const __m128i c = Hadamard8Lanes(v[k]);
        if (k > 0) rest = _mm_add_epi32(rest, AbsSum32(c));
        else first = c;
        horizontal = _mm_add_epi32(horizontal,
                                   AbsSum32(_mm_sub_epi16(c, _mm_setr_epi16(static_cast<int16_t>(left[k]), 0, 0, 0, 0, 0, 0, 0))));
    }
    const __m128i vertical = _mm_add_epi32(rest, AbsSum32(Hadamard8Lanes(_mm_sub_epi16(v[0], top8))));
    const __m128i dcSum = _mm_add_epi32(rest, AbsSum32(_mm_sub_epi16(first, _mm_setr_epi16(dc64, 0, 0, 0, 0, 0, 0, 0))));
    const uint32_t total[3] = {((Total32(dcSum) + 2) >> 2) + static_cast<uint32_t>(costs[0]),
                               ((Total32(horizontal) + 2) >> 2) + static_cast<uint32_t>(costs[1]),
                               ((Total32(vertical) + 2) >> 2) + static_cast<uint32_t>(costs[2])};
    int w;
    if (total[1] < total[0]) w = total[2] < total[1] ? 2 : 1;
    else w = total[2] < total[0] ? 2 : 0;
    const __m128i dc = _mm_set1_epi8(static_cast<char>(dcValue)), twice = _mm_unpacklo_epi64(above, above);
    for (int y = 0; y < 8; y += 2) {
        const __m128i rows = w == 0   ? dc
                             : w == 1 ? _mm_unpacklo_epi64(_mm_set1_epi8(static_cast<char>(edge[14 - y])),
                                                           _mm_set1_epi8(static_cast<char>(edge[13 - y])))
                                      : twice;
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 8 * y), rows);
    }
    static constexpr uint32_t kModes[3] = {2, 1, 0};  // DC, horizontal, vertical
    return (kModes[w] << 16) + total[w];
}

// Nine-mode 4x4 searches: every candidate from one edge register (two byte
// shuffles each), measured as it is made, stored to the caller's scratch at
// 16 bytes per index as the plain operation does.
uint32_t rvcCEncDistortion_intra4x4_nine_satd_ssse3(const uint8_t* window, const uint8_t* src, const int32_t* costs,
                                                    uint8_t* scratch, uint8_t* out) {
    return NineModes<true>(window, src, costs, scratch, out);
}

uint32_t rvcCEncDistortion_intra4x4_nine_sad_ssse3(const uint8_t* window, const uint8_t* src, const int32_t* costs,
                                                   uint8_t* scratch, uint8_t* out) {
    return NineModes<false>(window, src, costs, scratch, out);
}

// Nine-mode 8x8 searches: every candidate from the reference array in
// registers (two byte shuffles a row pair for the directional ones),
// measured as it is made (the SA8D by one 8x8 Hadamard of the difference),
// stored to the caller's scratch at 64 bytes per index as the plain
// operation does.
uint32_t rvcCEncDistortion_intra8x8_nine_sa8d_ssse3(uint8_t* out, const uint8_t* src, const uint8_t* edge,
                                                    uint8_t* scratch, const int32_t* costs) {
    return NineModes8<true>(out, src, edge, scratch, costs);
}

uint32_t rvcCEncDistortion_intra8x8_nine_sad_ssse3(uint8_t* out, const uint8_t* src, const uint8_t* edge,
                                                   uint8_t* scratch, const int32_t* costs) {
    return NineModes8<false>(out, src, edge, scratch, costs);
}

namespace {

// ---- Three-mode 16x16 and chroma SATD -------------------------------------
//
// The SSE2 forms' shared transform (intra_cost_x86_sse2.cpp) with the
// absolute-value instruction and the byte-shuffle butterflies above.

inline void LeftTransform(const uint8_t* l, int32_t out[4]) {
    const int32_t a0 = l[0] + l[1], a1 = l[0] - l[1], a2 = l[2] + l[3], a3 = l[2] - l[3];
    out[0] = 4 * (a0 + a2);
    out[1] = 4 * (a1 + a3);
    out[2] = 4 * (a0 - a2);
    out[3] = 4 * (a1 - a3);
}

// The three SATD sums (not halved) of two 4x4 blocks side by side: r[y] the
// rows as 8 lanes, above4 four times the samples above, dcCoef 16 times
// each block's DC at its lane 0, horizontal[k] four times vertical
// combination k of the left samples at each block's lane 0.
inline void PairSums(const __m128i r[4], __m128i above4, __m128i dcCoef, const __m128i horizontal[4], __m128i* accV,
                     __m128i* accH, __m128i* accD) {
    const __m128i b0 = _mm_add_epi16(r[0], r[1]), b1 = _mm_sub_epi16(r[0], r[1]);
    const __m128i b2 = _mm_add_epi16(r[2], r[3]), b3 = _mm_sub_epi16(r[2], r[3]);
    const __m128i v[4] = {_mm_add_epi16(b0, b2), _mm_add_epi16(b1, b3), _mm_sub_epi16(b0, b2), _mm_sub_epi16(b1, b3)};
    __m128i c[4];
    for (int k = 0; k < 4; ++k) c[k] = Hadamard4Lanes(v[k]);
    const __m128i rest = _mm_add_epi16(_mm_add_epi16(_mm_abs_epi16(c[1]), _mm_abs_epi16(c[2])), _mm_abs_epi16(c[3]));
    const __m128i one = _mm_set1_epi16(1);
    *accV = _mm_add_epi32(*accV, _mm_madd_epi16(_mm_add_epi16(rest, _mm_abs_epi16(Hadamard4Lanes(_mm_sub_epi16(v[0], above4)))), one));
    *accD = _mm_add_epi32(*accD, _mm_madd_epi16(_mm_add_epi16(rest, _mm_abs_epi16(_mm_sub_epi16(c[0], dcCoef))), one));
    __m128i h = _mm_setzero_si128();
    for (int k = 0; k < 4; ++k) h = _mm_add_epi16(h, _mm_abs_epi16(_mm_sub_epi16(c[k], horizontal[k])));
    *accH = _mm_add_epi32(*accH, _mm_madd_epi16(h, one));
}

inline __m128i AtLanes0And4(int32_t a, int32_t b) {
    return _mm_setr_epi16(static_cast<int16_t>(a), 0, 0, 0, static_cast<int16_t>(b), 0, 0, 0);
}

}  // namespace

uint32_t rvcCEncDistortion_intra16x16_satd_ssse3(uint8_t* out, const uint8_t* window, const uint8_t* src,
                                                 int32_t* costs) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i top = _mm_loadu_si128(reinterpret_cast<const __m128i*>(window - 32));
    uint8_t left[16];
    uint32_t leftSum = 0;
    for (int y = 0; y < 16; ++y) {
        left[y] = window[32 * y - 1];
        leftSum += left[y];
    }
    const uint32_t dcValue = (Total(_mm_sad_epu8(top, zero)) + leftSum + 16) >> 5;
    const __m128i above4[2] = {_mm_slli_epi16(_mm_unpacklo_epi8(top, zero), 2), _mm_slli_epi16(_mm_unpackhi_epi8(top, zero), 2)};
    const __m128i dcCoef = AtLanes0And4(16 * int32_t(dcValue), 16 * int32_t(dcValue));
    __m128i accV = zero, accH = zero, accD = zero;
    for (int band = 0; band < 4; ++band) {
        int32_t lv[4];
        LeftTransform(left + 4 * band, lv);
        const __m128i horizontal[4] = {AtLanes0And4(lv[0], lv[0]), AtLanes0And4(lv[1], lv[1]), AtLanes0And4(lv[2], lv[2]),
                                       AtLanes0And4(lv[3], lv[3])};
        for (int half = 0; half < 2; ++half) {
            __m128i r[4];
            for (int y = 0; y < 4; ++y) {
                const __m128i row = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 16 * (4 * band + y)));
                r[y] = half == 0 ? _mm_unpacklo_epi8(row, zero) : _mm_unpackhi_epi8(row, zero);
            }
            PairSums(r, above4[half], dcCoef, horizontal, &accV, &accH, &accD);
        }
    }
    costs[0] += static_cast<int32_t>(Total32(accV) >> 1);
    costs[1] += static_cast<int32_t>(Total32(accH) >> 1);
    costs[2] += static_cast<int32_t>(Total32(accD) >> 1);
    const int w = PickVhd(costs[0], costs[1], costs[2]);
    const __m128i dc = _mm_set1_epi8(static_cast<char>(dcValue));
    for (int y = 0; y < 16; ++y)
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16 * y),
                         w == 0 ? top : w == 1 ? _mm_set1_epi8(static_cast<char>(left[y])) : dc);
    return static_cast<uint32_t>(w);
}

namespace {

// The chroma SATD search with each plane's source, left column and row above
// at its own address and pitch.
inline uint32_t ChromaSatdSearch(uint8_t* out, const uint8_t* const sources[2], const int64_t srcPitch[2],
                                 const uint8_t* const lefts[2], const int64_t leftPitch[2],
                                 const uint8_t* const aboves[2], int32_t* costs) {
    const __m128i zero = _mm_setzero_si128();
    uint8_t left[2][8];
    uint32_t q[2][2][2];  // [plane][row half][column half]
    __m128i tops[2];
    __m128i accV = zero, accH = zero, accD = zero;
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
        q[k][0][0] = (top0 + left0 + 4) >> 3;
        q[k][0][1] = (top1 + 2) >> 2;
        q[k][1][0] = (left1 + 2) >> 2;
        q[k][1][1] = (top1 + left1 + 4) >> 3;
        tops[k] = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(above));
        const __m128i above4 = _mm_slli_epi16(_mm_unpacklo_epi8(tops[k], zero), 2);
        for (int band = 0; band < 2; ++band) {
            __m128i r[4];
            for (int y = 0; y < 4; ++y)
                r[y] = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(sources[k] + srcPitch[k] * (4 * band + y))), zero);
            int32_t lv[4];
            LeftTransform(left[k] + 4 * band, lv);
            const __m128i horizontal[4] = {AtLanes0And4(lv[0], lv[0]), AtLanes0And4(lv[1], lv[1]),
                                           AtLanes0And4(lv[2], lv[2]), AtLanes0And4(lv[3], lv[3])};
            PairSums(r, above4, AtLanes0And4(16 * int32_t(q[k][band][0]), 16 * int32_t(q[k][band][1])), horizontal, &accV,
                     &accH, &accD);
        }
    }
    // Every 4x4 block's sum is even: halving the total is the plain measure.
    costs[0] += static_cast<int32_t>(Total32(accD) >> 1);
    costs[1] += static_cast<int32_t>(Total32(accH) >> 1);
    costs[2] += static_cast<int32_t>(Total32(accV) >> 1);
    const int pick = PickVhd(costs[2], costs[1], costs[0]);  // 0 vertical, 1 horizontal, 2 DC
    for (int k = 0; k < 2; ++k)
        for (int y = 0; y < 8; y += 2) {
            __m128i rows;
            if (pick == 0) {
                rows = _mm_unpacklo_epi64(tops[k], tops[k]);
            } else if (pick == 1) {
                rows = _mm_unpacklo_epi64(_mm_set1_epi8(static_cast<char>(left[k][y])),
                                          _mm_set1_epi8(static_cast<char>(left[k][y + 1])));
            } else {
                rows = _mm_unpacklo_epi32(_mm_set1_epi8(static_cast<char>(q[k][y / 4][0])),
                                          _mm_set1_epi8(static_cast<char>(q[k][y / 4][1])));
            }
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 64 * k + 8 * y), rows);
        }
    return static_cast<uint32_t>(pick == 0 ? 2 : pick == 1 ? 1 : 0);
}

}  // namespace

uint32_t rvcCEncDistortion_intra_chroma_satd_ssse3(uint8_t* out, const uint8_t* uWindow, const uint8_t* vWindow,
                                                   const uint8_t* uSrc, const uint8_t* vSrc, int32_t* costs) {
    const uint8_t* const sources[2] = {uSrc, vSrc};
    const uint8_t* const lefts[2] = {uWindow - 1, vWindow - 1};
    const uint8_t* const aboves[2] = {uWindow - 32, vWindow - 32};
    const int64_t srcPitch[2] = {8, 8}, leftPitch[2] = {32, 32};
    return ChromaSatdSearch(out, sources, srcPitch, lefts, leftPitch, aboves, costs);
}

uint32_t rvcCEncDistortion_intra_chroma_satd_strided_ssse3(uint8_t* out, const uint8_t* uSrc, int64_t uSrcPitch,
                                                           const uint8_t* vSrc, int64_t vSrcPitch, const uint8_t* uLeft,
                                                           int64_t uLeftPitch, const uint8_t* vLeft, int64_t vLeftPitch,
                                                           const uint8_t* uAbove, const uint8_t* vAbove,
                                                           int32_t* costs) {
    const uint8_t* const sources[2] = {uSrc, vSrc};
    const uint8_t* const lefts[2] = {uLeft, vLeft};
    const uint8_t* const aboves[2] = {uAbove, vAbove};
    const int64_t srcPitch[2] = {uSrcPitch, vSrcPitch}, leftPitch[2] = {uLeftPitch, vLeftPitch};
    return ChromaSatdSearch(out, sources, srcPitch, lefts, leftPitch, aboves, costs);
}

}  // namespace ns_avc::intra_cost_forms
#endif
