// SSE2 single-pass forms of the SAD intra-cost operations
// (intra_cost_forms.h). Every candidate is built in registers from the
// neighbours (DC sums by PSADBW against zero, the chroma DC per quarter as
// the plain kernel computes it, the 4x4 horizontal-up values from the left
// column), measured with one PSADBW per row group (a 4x4 block in one
// register, two 8-sample rows in one register), and only the winner is
// stored.
#if defined(__x86_64__)
#include "codec/enc_analysis/intra_cost_forms.h"

#include <emmintrin.h>

namespace ns_avc::intra_cost_forms {
namespace {

inline __m128i Load8(const uint8_t* p) { return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)); }
inline __m128i Load16(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
inline void Store16(uint8_t* p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }

inline uint32_t Total(__m128i sad) {
    return static_cast<uint32_t>(_mm_cvtsi128_si32(sad)) + static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_srli_si128(sad, 8)));
}

inline uint32_t Load4(const uint8_t* p) {
    uint32_t v;
    __builtin_memcpy(&v, p, 4);
    return v;
}

// Two 8-sample rows, the first in the low half.
inline __m128i Rows(const uint8_t* a, const uint8_t* b) { return _mm_unpacklo_epi64(Load8(a), Load8(b)); }

// Vertical wins when not above either, else horizontal when not above DC, else DC.
inline int PickVhd(int32_t v, int32_t h, int32_t dc) {
    if (v <= h && v <= dc) return 0;
    if (h <= dc) return 1;
    return 2;
}

inline __m128i Abs16(__m128i x) { return _mm_max_epi16(x, _mm_sub_epi16(_mm_setzero_si128(), x)); }

// The horizontal 4-point Hadamard of each group of four 16-bit lanes
// (lanes 0-3 and 4-7), lane 0 of a group taking its sum (the horizontal DC):
// pairs first ([x0 + x1, x0 - x1, x2 + x3, x2 - x3]), then the halves.
inline __m128i Hadamard4Lanes(__m128i x) {
    const __m128i odd = _mm_setr_epi16(0, -1, 0, -1, 0, -1, 0, -1), upper = _mm_setr_epi16(0, 0, -1, -1, 0, 0, -1, -1);
    const __m128i swapped = _mm_shufflehi_epi16(_mm_shufflelo_epi16(x, 0xB1), 0xB1);
    const __m128i p = _mm_add_epi16(swapped, _mm_sub_epi16(_mm_xor_si128(x, odd), odd));
    const __m128i halves = _mm_shufflehi_epi16(_mm_shufflelo_epi16(p, 0x4E), 0x4E);
    return _mm_add_epi16(halves, _mm_sub_epi16(_mm_xor_si128(p, upper), upper));
}

// Sum of 16-bit lanes (each at most 32767 after the caller's additions) into 32-bit lanes.
inline __m128i Widen32(__m128i v) { return _mm_madd_epi16(v, _mm_set1_epi16(1)); }

inline uint32_t Total32(__m128i v) {
    v = _mm_add_epi32(v, _mm_shuffle_epi32(v, 0x4E));
    v = _mm_add_epi32(v, _mm_shuffle_epi32(v, 0xB1));
    return static_cast<uint32_t>(_mm_cvtsi128_si32(v));
}


// The halved Hadamard sum of a 4x4 difference: both blocks packed as four
// 4-byte rows. Rows 0|1 and 2|3 share a register: their sums and
// differences, regrouped, give the four vertical combinations, then the
// horizontal transform of each group of four lanes.
inline uint32_t Satd4x4(__m128i s, __m128i p) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i x = _mm_sub_epi16(_mm_unpacklo_epi8(s, zero), _mm_unpacklo_epi8(p, zero));  // rows 0 | 1
    const __m128i y = _mm_sub_epi16(_mm_unpackhi_epi8(s, zero), _mm_unpackhi_epi8(p, zero));  // rows 2 | 3
    const __m128i sum = _mm_add_epi16(x, y), diff = _mm_sub_epi16(x, y);
    const __m128i u = _mm_unpacklo_epi64(sum, diff), w = _mm_unpackhi_epi64(sum, diff);
    const __m128i a = Hadamard4Lanes(_mm_add_epi16(u, w)), b = Hadamard4Lanes(_mm_sub_epi16(u, w));
    return Total32(Widen32(_mm_add_epi16(Abs16(a), Abs16(b)))) >> 1;
}

// The four-mode 4x4 search by SAD, or by SATD (the halved Hadamard sum).
template <bool Satd>
uint32_t FourModes(uint8_t* out, const uint8_t* window, const uint8_t* src, const int32_t* costs) {
    const uint8_t* top = window - 32;
    const uint32_t l0 = window[-1], l1 = window[31], l2 = window[63], l3 = window[95];
    const __m128i zero = _mm_setzero_si128();
    const __m128i s = _mm_setr_epi32(static_cast<int>(Load4(src)), static_cast<int>(Load4(src + 16)),
                                     static_cast<int>(Load4(src + 32)), static_cast<int>(Load4(src + 48)));
    const uint32_t topSum = Total(_mm_sad_epu8(_mm_cvtsi32_si128(static_cast<int>(Load4(top))), zero));
    const uint32_t dc = (topSum + l0 + l1 + l2 + l3 + 4) >> 3;
    const uint32_t a = (l0 + l1 + 1) >> 1, b = (l0 + 2 * l1 + l2 + 2) >> 2, c = (l1 + l2 + 1) >> 1,
                   d = (l1 + 2 * l2 + l3 + 2) >> 2, e = (l2 + l3 + 1) >> 1, f = (l2 + 3 * l3 + 2) >> 2, g = l3;
    const auto word = [](uint32_t x0, uint32_t x1, uint32_t x2, uint32_t x3) {
        return static_cast<int>(x0 | x1 << 8 | x2 << 16 | x3 << 24);
    };
    __m128i pred[4];
    pred[0] = _mm_set1_epi8(static_cast<char>(dc));                                      // DC
    pred[1] = _mm_setr_epi32(static_cast<int>(l0 * 0x01010101u), static_cast<int>(l1 * 0x01010101u),
                             static_cast<int>(l2 * 0x01010101u), static_cast<int>(l3 * 0x01010101u));  // horizontal
    pred[2] = _mm_set1_epi32(static_cast<int>(Load4(top)));                              // vertical
    pred[3] = _mm_setr_epi32(word(a, b, c, d), word(c, d, e, f), word(e, f, g, g), word(g, g, g, g));  // horizontal up
    static constexpr uint8_t kModes[4] = {2, 1, 0, 8};
    uint32_t best = 0, winner = 0;
    for (uint32_t i = 0; i < 4; ++i) {
        const uint32_t measure = Satd ? Satd4x4(s, pred[i]) : Total(_mm_sad_epu8(s, pred[i]));
        const uint32_t total = measure + static_cast<uint32_t>(costs[i]);
        if (i == 0 || total < best) {
            best = total;
            winner = i;
        }
    }
    Store16(out, pred[winner]);
    return (best << 16) | kModes[winner];
}

}  // namespace

uint32_t rvcCEncDistortion_intra4x4_four_sad_sse2(uint8_t* out, const uint8_t* window, const uint8_t* src,
                                                  const int32_t* costs) {
    return FourModes<false>(out, window, src, costs);
}

uint32_t rvcCEncDistortion_intra4x4_four_satd_sse2(uint8_t* out, const uint8_t* window, const uint8_t* src,
                                                   const int32_t* costs) {
    return FourModes<true>(out, window, src, costs);
}

uint32_t rvcCEncDistortion_intra16x16_sad_sse2(uint8_t* out, const uint8_t* window, const uint8_t* src,
                                               int32_t* costs) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i top = Load16(window - 32);
    uint32_t leftSum = 0;
    for (int y = 0; y < 16; ++y) leftSum += window[32 * y - 1];
    const __m128i dc = _mm_set1_epi8(static_cast<char>((Total(_mm_sad_epu8(top, zero)) + leftSum + 16) >> 5));
    __m128i v = zero, h = zero, d = zero;
    for (int y = 0; y < 16; ++y) {
        const __m128i s = Load16(src + 16 * y);
        v = _mm_add_epi64(v, _mm_sad_epu8(s, top));
        h = _mm_add_epi64(h, _mm_sad_epu8(s, _mm_set1_epi8(static_cast<char>(window[32 * y - 1]))));
        d = _mm_add_epi64(d, _mm_sad_epu8(s, dc));
    }
    costs[0] += static_cast<int32_t>(Total(v));
    costs[1] += static_cast<int32_t>(Total(h));
    costs[2] += static_cast<int32_t>(Total(d));
    const int w = PickVhd(costs[0], costs[1], costs[2]);
    for (int y = 0; y < 16; ++y)
        Store16(out + 16 * y, w == 0 ? top : w == 1 ? _mm_set1_epi8(static_cast<char>(window[32 * y - 1])) : dc);
    return static_cast<uint32_t>(w);
}

uint32_t rvcCEncDistortion_intra8x8_three_sad_sse2(uint8_t* out, const uint8_t* edge, const uint8_t* src,
                                                   const int32_t* costs) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i above = Load8(edge + 16);
    const __m128i vertical = _mm_unpacklo_epi64(above, above);
    const uint32_t sum = Total(_mm_sad_epu8(_mm_unpacklo_epi64(Load8(edge + 7), above), zero));
    const __m128i dc = _mm_set1_epi8(static_cast<char>((sum + 8) >> 4));
    __m128i horizontal[4];
    __m128i sd = zero, sh = zero, sv = zero;
    for (int y = 0; y < 8; y += 2) {
        const __m128i s = Rows(src + 16 * y, src + 16 * (y + 1));
        horizontal[y / 2] = _mm_unpacklo_epi64(_mm_set1_epi8(static_cast<char>(edge[14 - y])),
                                               _mm_set1_epi8(static_cast<char>(edge[13 - y])));
        sd = _mm_add_epi64(sd, _mm_sad_epu8(s, dc));
        sh = _mm_add_epi64(sh, _mm_sad_epu8(s, horizontal[y / 2]));
        sv = _mm_add_epi64(sv, _mm_sad_epu8(s, vertical));
    }
    const uint32_t total[3] = {Total(sd) + static_cast<uint32_t>(costs[0]), Total(sh) + static_cast<uint32_t>(costs[1]),
                               Total(sv) + static_cast<uint32_t>(costs[2])};
    int w;
    if (total[1] < total[0]) w = total[2] < total[1] ? 2 : 1;
    else w = total[2] < total[0] ? 2 : 0;
    for (int y = 0; y < 8; y += 2)
        Store16(out + 8 * y, w == 0 ? dc : w == 1 ? horizontal[y / 2] : vertical);
    static constexpr uint32_t kModes[3] = {2, 1, 0};  // DC, horizontal, vertical
    return (kModes[w] << 16) + total[w];
}

// Each 4x4 block's Hadamard transform of the source is taken once (vertical
// butterflies across the four rows of a band, then the horizontal ones); a
// candidate's transform differs from the source's only where the
// prediction's is nonzero: vertical in the first coefficient row (the
// vertical sum replaced by the sum less four times the samples above, then
// transformed), horizontal at each row's horizontal DC (less four times the
// vertical transform of the band's left samples), DC at the DC coefficient
// (less 16 DC). Every block's absolute sum is even, so halving the total
// equals the plain per-pair halving.
uint32_t rvcCEncDistortion_intra16x16_satd_sse2(uint8_t* out, const uint8_t* window, const uint8_t* src,
                                                int32_t* costs) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i top = Load16(window - 32);
    uint32_t left[16], leftSum = 0;
    for (int y = 0; y < 16; ++y) {
        left[y] = window[32 * y - 1];
        leftSum += left[y];
    }
    const uint32_t dcValue = (Total(_mm_sad_epu8(top, zero)) + leftSum + 16) >> 5;
    const __m128i top4[2] = {_mm_slli_epi16(_mm_unpacklo_epi8(top, zero), 2), _mm_slli_epi16(_mm_unpackhi_epi8(top, zero), 2)};
    const int16_t dc16 = static_cast<int16_t>(16 * dcValue);
    const __m128i dcCoef = _mm_setr_epi16(dc16, 0, 0, 0, dc16, 0, 0, 0);
    __m128i accV = zero, accH = zero, accD = zero;
    for (int band = 0; band < 4; ++band) {
        const uint8_t* s = src + 64 * band;
        const uint32_t* l = left + 4 * band;
        // The vertical transform of the band's left samples, 4x, at each group's lane 0.
        const int32_t a0 = int32_t(l[0] + l[1]), a1 = int32_t(l[0]) - int32_t(l[1]), a2 = int32_t(l[2] + l[3]),
                      a3 = int32_t(l[2]) - int32_t(l[3]);
        const int32_t lv[4] = {4 * (a0 + a2), 4 * (a1 + a3), 4 * (a0 - a2), 4 * (a1 - a3)};
        for (int half = 0; half < 2; ++half) {
            __m128i r[4];
            for (int y = 0; y < 4; ++y) {
                const __m128i row = Load16(s + 16 * y);
                r[y] = half == 0 ? _mm_unpacklo_epi8(row, zero) : _mm_unpackhi_epi8(row, zero);
            }
            const __m128i b0 = _mm_add_epi16(r[0], r[1]), b1 = _mm_sub_epi16(r[0], r[1]);
            const __m128i b2 = _mm_add_epi16(r[2], r[3]), b3 = _mm_sub_epi16(r[2], r[3]);
            const __m128i v[4] = {_mm_add_epi16(b0, b2), _mm_add_epi16(b1, b3), _mm_sub_epi16(b0, b2), _mm_sub_epi16(b1, b3)};
            __m128i c[4];
            for (int k = 0; k < 4; ++k) c[k] = Hadamard4Lanes(v[k]);
            // Rows 1-3 of the transform, shared by vertical and DC.
            const __m128i rest = _mm_add_epi16(_mm_add_epi16(Abs16(c[1]), Abs16(c[2])), Abs16(c[3]));
            accV = _mm_add_epi32(accV, Widen32(_mm_add_epi16(rest, Abs16(Hadamard4Lanes(_mm_sub_epi16(v[0], top4[half]))))));
            accD = _mm_add_epi32(accD, Widen32(_mm_add_epi16(rest, Abs16(_mm_sub_epi16(c[0], dcCoef)))));
            __m128i h = zero;
            for (int k = 0; k < 4; ++k) {
                const int16_t w = static_cast<int16_t>(lv[k]);
                h = _mm_add_epi16(h, Abs16(_mm_sub_epi16(c[k], _mm_setr_epi16(w, 0, 0, 0, w, 0, 0, 0))));
            }
            accH = _mm_add_epi32(accH, Widen32(h));
        }
    }
    costs[0] += static_cast<int32_t>(Total32(accV) >> 1);
    costs[1] += static_cast<int32_t>(Total32(accH) >> 1);
    costs[2] += static_cast<int32_t>(Total32(accD) >> 1);
    const int w = PickVhd(costs[0], costs[1], costs[2]);
    const __m128i dc = _mm_set1_epi8(static_cast<char>(dcValue));
    for (int y = 0; y < 16; ++y)
        Store16(out + 16 * y, w == 0 ? top : w == 1 ? _mm_set1_epi8(static_cast<char>(left[y])) : dc);
    return static_cast<uint32_t>(w);
}

namespace {

// Where a chroma search finds one plane: its 8x8 source, the left column
// and the 8 samples above, each at its own pitch.
struct PlaneRefs {
    const uint8_t* src;
    int64_t srcPitch;
    const uint8_t* left;
    int64_t leftPitch;
    const uint8_t* above;
};

// In the reconstruction window (pitch 32) with a packed source (pitch 8).
inline PlaneRefs InWindow(const uint8_t* window, const uint8_t* src) { return {src, 8, window - 1, 32, window - 32}; }

// Source rows y and y + 1 in one register.
inline __m128i SourceRows(const PlaneRefs& r, int y) {
    const uint8_t* p = r.src + r.srcPitch * y;
    return r.srcPitch == 8 ? Load16(p) : Rows(p, p + r.srcPitch);
}

// The three chroma candidates of one plane as four registers each (two rows
// a register) and their SADs against the plane's source.
struct ChromaPlane {
    __m128i dc[2], horizontal[4], vertical;
    uint32_t sadDc, sadH, sadV;
};

inline void MeasureChroma(ChromaPlane& p, const PlaneRefs& refs) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i above = Load8(refs.above);
    // Sums of the top halves (lanes 0 and 1 of a PSADBW of the row split in
    // four-sample groups) and of the left halves.
    const uint32_t top0 = Total(_mm_sad_epu8(_mm_cvtsi32_si128(static_cast<int>(Load4(refs.above))), zero));
    const uint32_t top1 = Total(_mm_sad_epu8(_mm_cvtsi32_si128(static_cast<int>(Load4(refs.above + 4))), zero));
    uint32_t left[8];
    for (int y = 0; y < 8; ++y) left[y] = refs.left[refs.leftPitch * y];
    const uint32_t left0 = left[0] + left[1] + left[2] + left[3], left1 = left[4] + left[5] + left[6] + left[7];
    const uint32_t q00 = (top0 + left0 + 4) >> 3, q01 = (top1 + 2) >> 2, q10 = (left1 + 2) >> 2,
                   q11 = (top1 + left1 + 4) >> 3;
    const __m128i upper = _mm_unpacklo_epi32(_mm_set1_epi8(static_cast<char>(q00)), _mm_set1_epi8(static_cast<char>(q01)));
    const __m128i lower = _mm_unpacklo_epi32(_mm_set1_epi8(static_cast<char>(q10)), _mm_set1_epi8(static_cast<char>(q11)));
    p.dc[0] = upper;  // rows 0-3: q00 x4, q01 x4, repeated for the row pair
    p.dc[1] = lower;
    p.vertical = _mm_unpacklo_epi64(above, above);
    __m128i sd = zero, sh = zero, sv = zero;
    for (int y = 0; y < 8; y += 2) {
        const __m128i s = SourceRows(refs, y);
        p.horizontal[y / 2] = _mm_unpacklo_epi64(_mm_set1_epi8(static_cast<char>(left[y])),
                                                 _mm_set1_epi8(static_cast<char>(left[y + 1])));
        sd = _mm_add_epi64(sd, _mm_sad_epu8(s, p.dc[y / 4]));
        sh = _mm_add_epi64(sh, _mm_sad_epu8(s, p.horizontal[y / 2]));
        sv = _mm_add_epi64(sv, _mm_sad_epu8(s, p.vertical));
    }
    p.sadDc = Total(sd);
    p.sadH = Total(sh);
    p.sadV = Total(sv);
}

// The three SATD measures of one chroma plane (8x8) against its DC,
// horizontal and vertical candidates, by the shared transform of the 16x16
// form; the DC candidate has one value per 4x4 block.
struct ChromaSatd {
    uint32_t dc, horizontal, vertical;
};

inline ChromaSatd MeasureChromaSatd(const PlaneRefs& refs, const uint32_t q[2][2], const uint32_t left[8]) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i top4 = _mm_slli_epi16(_mm_unpacklo_epi8(Load8(refs.above), zero), 2);
    __m128i accV = zero, accH = zero, accD = zero;
    for (int band = 0; band < 2; ++band) {
        __m128i r[4];
        for (int y = 0; y < 4; ++y) r[y] = _mm_unpacklo_epi8(Load8(refs.src + refs.srcPitch * (4 * band + y)), zero);
        const __m128i b0 = _mm_add_epi16(r[0], r[1]), b1 = _mm_sub_epi16(r[0], r[1]);
        const __m128i b2 = _mm_add_epi16(r[2], r[3]), b3 = _mm_sub_epi16(r[2], r[3]);
        const __m128i v[4] = {_mm_add_epi16(b0, b2), _mm_add_epi16(b1, b3), _mm_sub_epi16(b0, b2), _mm_sub_epi16(b1, b3)};
        __m128i c[4];
        for (int k = 0; k < 4; ++k) c[k] = Hadamard4Lanes(v[k]);
        const __m128i rest = _mm_add_epi16(_mm_add_epi16(Abs16(c[1]), Abs16(c[2])), Abs16(c[3]));
        accV = _mm_add_epi32(accV, Widen32(_mm_add_epi16(rest, Abs16(Hadamard4Lanes(_mm_sub_epi16(v[0], top4))))));
        const int16_t d0 = static_cast<int16_t>(16 * q[band][0]), d1 = static_cast<int16_t>(16 * q[band][1]);
        accD = _mm_add_epi32(accD, Widen32(_mm_add_epi16(rest, Abs16(_mm_sub_epi16(c[0], _mm_setr_epi16(d0, 0, 0, 0, d1, 0, 0, 0))))));
        const uint32_t* l = left + 4 * band;
        const int32_t a0 = int32_t(l[0] + l[1]), a1 = int32_t(l[0]) - int32_t(l[1]), a2 = int32_t(l[2] + l[3]),
                      a3 = int32_t(l[2]) - int32_t(l[3]);
        const int32_t lv[4] = {4 * (a0 + a2), 4 * (a1 + a3), 4 * (a0 - a2), 4 * (a1 - a3)};
        __m128i h = zero;
        for (int k = 0; k < 4; ++k) {
            const int16_t w = static_cast<int16_t>(lv[k]);
            h = _mm_add_epi16(h, Abs16(_mm_sub_epi16(c[k], _mm_setr_epi16(w, 0, 0, 0, w, 0, 0, 0))));
        }
        accH = _mm_add_epi32(accH, Widen32(h));
    }
    // Each 8x4 pair of blocks is halved on its own in the plain measure; every
    // block's sum is even, so halving the plane's total is the same.
    return {Total32(accD) >> 1, Total32(accH) >> 1, Total32(accV) >> 1};
}

// Writes the picked candidate of both planes (U's 64 bytes, then V's) and
// answers the chroma mode.
inline uint32_t WriteChroma(uint8_t* out, const ChromaPlane& u, const ChromaPlane& v, const int32_t* costs) {
    const int pick = PickVhd(costs[2], costs[1], costs[0]);  // 0 vertical, 1 horizontal, 2 DC
    const ChromaPlane* planes[2] = {&u, &v};
    for (int k = 0; k < 2; ++k)
        for (int y = 0; y < 8; y += 2)
            Store16(out + 64 * k + 8 * y, pick == 0   ? planes[k]->vertical
                                          : pick == 1 ? planes[k]->horizontal[y / 2]
                                                      : planes[k]->dc[y / 4]);
    return static_cast<uint32_t>(pick == 0 ? 2 : pick == 1 ? 1 : 0);
}

inline uint32_t ChromaSad(uint8_t* out, const PlaneRefs& ur, const PlaneRefs& vr, int32_t* costs) {
    ChromaPlane u, v;
    MeasureChroma(u, ur);
    MeasureChroma(v, vr);
    costs[0] += static_cast<int32_t>(u.sadDc + v.sadDc);
    costs[1] += static_cast<int32_t>(u.sadH + v.sadH);
    costs[2] += static_cast<int32_t>(u.sadV + v.sadV);
    return WriteChroma(out, u, v, costs);
}

inline uint32_t ChromaSatdSearch(uint8_t* out, const PlaneRefs& ur, const PlaneRefs& vr, int32_t* costs) {
    ChromaPlane u, v;
    // The candidates as the SAD form builds them (their SADs unused).
    MeasureChroma(u, ur);
    MeasureChroma(v, vr);
    const PlaneRefs* planes[2] = {&ur, &vr};
    uint32_t dc = 0, horizontal = 0, vertical = 0;
    for (int k = 0; k < 2; ++k) {
        const PlaneRefs& r = *planes[k];
        uint32_t left[8];
        for (int y = 0; y < 8; ++y) left[y] = r.left[r.leftPitch * y];
        uint32_t top0 = 0, top1 = 0;
        for (int i = 0; i < 4; ++i) {
            top0 += r.above[i];
            top1 += r.above[i + 4];
        }
        const uint32_t left0 = left[0] + left[1] + left[2] + left[3], left1 = left[4] + left[5] + left[6] + left[7];
        const uint32_t q[2][2] = {{(top0 + left0 + 4) >> 3, (top1 + 2) >> 2}, {(left1 + 2) >> 2, (top1 + left1 + 4) >> 3}};
        const ChromaSatd m = MeasureChromaSatd(r, q, left);
        dc += m.dc;
        horizontal += m.horizontal;
        vertical += m.vertical;
    }
    costs[0] += static_cast<int32_t>(dc);
    costs[1] += static_cast<int32_t>(horizontal);
    costs[2] += static_cast<int32_t>(vertical);
    return WriteChroma(out, u, v, costs);
}

}  // namespace

uint32_t rvcCEncDistortion_intra_chroma_sad_sse2(uint8_t* out, const uint8_t* uWindow, const uint8_t* vWindow,
                                                 const uint8_t* uSrc, const uint8_t* vSrc, int32_t* costs) {
    return ChromaSad(out, InWindow(uWindow, uSrc), InWindow(vWindow, vSrc), costs);
}

uint32_t rvcCEncDistortion_intra_chroma_satd_sse2(uint8_t* out, const uint8_t* uWindow, const uint8_t* vWindow,
                                                  const uint8_t* uSrc, const uint8_t* vSrc, int32_t* costs) {
    return ChromaSatdSearch(out, InWindow(uWindow, uSrc), InWindow(vWindow, vSrc), costs);
}

uint32_t rvcCEncDistortion_intra_chroma_sad_strided_sse2(uint8_t* out, const uint8_t* uSrc, int64_t uSrcPitch,
                                                         const uint8_t* vSrc, int64_t vSrcPitch, const uint8_t* uLeft,
                                                         int64_t uLeftPitch, const uint8_t* vLeft, int64_t vLeftPitch,
                                                         const uint8_t* uAbove, const uint8_t* vAbove, int32_t* costs) {
    return ChromaSad(out, {uSrc, uSrcPitch, uLeft, uLeftPitch, uAbove}, {vSrc, vSrcPitch, vLeft, vLeftPitch, vAbove},
                     costs);
}

uint32_t rvcCEncDistortion_intra_chroma_satd_strided_sse2(uint8_t* out, const uint8_t* uSrc, int64_t uSrcPitch,
                                                          const uint8_t* vSrc, int64_t vSrcPitch, const uint8_t* uLeft,
                                                          int64_t uLeftPitch, const uint8_t* vLeft, int64_t vLeftPitch,
                                                          const uint8_t* uAbove, const uint8_t* vAbove,
                                                          int32_t* costs) {
    return ChromaSatdSearch(out, {uSrc, uSrcPitch, uLeft, uLeftPitch, uAbove},
                            {vSrc, vSrcPitch, vLeft, vLeftPitch, vAbove}, costs);
}

}  // namespace ns_avc::intra_cost_forms
#endif
