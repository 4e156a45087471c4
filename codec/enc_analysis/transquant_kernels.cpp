// Tables and plain forms of the transform-and-quantisation primitives.
#include "codec/enc_analysis/transquant_kernels.h"

#include "codec/enc_analysis/transquant_forms.h"

#include <cstdlib>
#include <initializer_list>


namespace ns_avc {

namespace {

// Forward quantisation multipliers by QP % 6 and position class.
constexpr uint16_t kC4[6][3] = {{13107, 8066, 5243}, {11916, 7490, 4660}, {10082, 6554, 4194},
                                {9362, 5825, 3647},  {8192, 5243, 3355}, {7282, 4559, 2893}};
// The columns follow the return values of Class8, so reordering either one alone would give
// coefficients the wrong multiplier.
constexpr uint16_t kC8[6][6] = {{13107, 11428, 20972, 12222, 16777, 15481}, {11916, 10826, 19174, 11058, 14980, 14290},
                                {10082, 8943, 15978, 9675, 12710, 11985},   {9362, 8228, 14913, 8931, 11984, 11259},
                                {8192, 7346, 13159, 7740, 10486, 9777},     {7282, 6428, 11570, 6830, 9118, 8640}};

// Class 0 is both indices even, 2 both odd, 1 mixed: i = 6 has u = 1, v = 2 and gives 1. The rule
// is symmetric in u and v, so it holds for the transposed coefficient layout too.
int Class4(int i) {
    const int u = i >> 2, v = i & 3;
    if ((u & 1) == 0 && (v & 1) == 0) return 0;
    if ((u & 1) && (v & 1)) return 2;
    return 1;
}

// Each index counts as a multiple of 4, as 2 modulo 4, or as odd, and the six classes are the
// unordered pairs of these. What falls through to 5 is one odd index with one that is 2 modulo 4,
// such as i = 10 (u = 1, v = 2).
int Class8(int i) {
    const int u = i >> 3, v = i & 7;
    if (u % 4 == 0 && v % 4 == 0) return 0;
    if ((u & 1) && (v & 1)) return 1;
    if (u % 4 == 2 && v % 4 == 2) return 2;
    if ((u % 4 == 0 && (v & 1)) || (v % 4 == 0 && (u & 1))) return 3;
    if ((u % 4 == 0 && v % 4 == 2) || (v % 4 == 0 && u % 4 == 2)) return 4;
    return 5;
}

// Scales by 2^-s, rounding to nearest when s is positive. Zero needs its own branch because the
// rounding term would otherwise shift by -1, which is undefined. For x = 13107, s = -1 gives 26214
// and s = 1 gives 6554.
uint16_t Shifted(uint32_t x, int s) {
    if (s < 0) return static_cast<uint16_t>(x << -s);
    if (s == 0) return static_cast<uint16_t>(x);
    return static_cast<uint16_t>((x + (1u << (s - 1))) >> s);
}

// Tables for the unweighted case, indexed by QP 0 to 51 and then by coefficient. The first index
// of the bias tables is 0 for the intra and 1 for the inter dead zone; the multipliers do not
// depend on it.
struct FlatTables {
    uint16_t mf4[52][16];
    uint16_t bias4[2][52][16];
    uint16_t mf8[52][64];
    uint16_t bias8[2][52][64];
    FlatTables() {
        for (int q = 0; q < 52; ++q) {
            for (int i = 0; i < 16; ++i) {
                // Quant1 shifts by a fixed 16, so the part of the shift that grows with QP is
                // moved into the multiplier. QP 28 takes 8192 from row 4 and shifts it by 3 to
                // 1024. The smallest result, at QP 51, is 28, so rvcQuantBias never divides by
                // zero here.
                mf4[q][i] = Shifted(kC4[q % 6][Class4(i)], q / 6 - 1);
                bias4[0][q][i] = rvcQuantBias(mf4[q][i], kTqDeadZoneIntra);
                bias4[1][q][i] = rvcQuantBias(mf4[q][i], kTqDeadZoneInter);
            }
            for (int i = 0; i < 64; ++i) {
                // The 8x8 shift is one more than the 4x4 one at the same QP, so QP 0 to 5 use the
                // constants unchanged.
                mf8[q][i] = Shifted(kC8[q % 6][Class8(i)], q / 6);
                bias8[0][q][i] = rvcQuantBias(mf8[q][i], kTqDeadZoneIntra);
                bias8[1][q][i] = rvcQuantBias(mf8[q][i], kTqDeadZoneInter);
            }
        }
    }
};

// Built on the first call and kept for the rest of the program, so pointers into the tables stay
// valid. The language makes this first initialisation safe between threads.
const FlatTables& Flat() {
    static const FlatTables tables;
    return tables;
}

// Quantises the magnitude and puts the sign back, so positive and negative inputs round alike.
// Widening first keeps the magnitude of -32768 defined, and a bias below 32768 keeps the product
// within 32 bits. With c = -100, mf = 8192 and bias = 2, 102 * 8192 >> 16 is 12 and the result is
// -12.
inline int16_t Quant1(int16_t c, uint16_t mf, uint16_t bias) {
    const uint32_t a = static_cast<uint32_t>(std::abs(int32_t{c}));
    const int32_t level = static_cast<int32_t>(((a + bias) * uint32_t{mf}) >> 16);
    return static_cast<int16_t>(c < 0 ? -level : level);
}

// The 4-point butterfly of the forward 4x4 transform (16-bit arithmetic).
inline void Dct4(int16_t x0, int16_t x1, int16_t x2, int16_t x3, int16_t* out) {
    const int16_t s03 = static_cast<int16_t>(x0 + x3), s12 = static_cast<int16_t>(x1 + x2);
    const int16_t d03 = static_cast<int16_t>(x0 - x3), d12 = static_cast<int16_t>(x1 - x2);
    // The largest gain of an output is 6, so two passes over residuals of at most 255 stay within
    // 255 * 36 = 9180 and the 16-bit casts lose nothing.
    out[0] = static_cast<int16_t>(s03 + s12);
    out[1] = static_cast<int16_t>(2 * d03 + d12);
    out[2] = static_cast<int16_t>(s03 - s12);
    out[3] = static_cast<int16_t>(d03 - 2 * d12);
}

// Even outputs come from the sums of mirrored inputs, odd ones from their differences. The right
// shifts discard bits at fixed points, so regrouping the terms, even in an algebraically equal
// way, would change results and break agreement with the vector forms.
inline void Dct8(const int16_t* x, int16_t* out) {
    const int16_t s07 = int16_t(x[0] + x[7]), s16 = int16_t(x[1] + x[6]), s25 = int16_t(x[2] + x[5]),
                  s34 = int16_t(x[3] + x[4]);
    const int16_t d07 = int16_t(x[0] - x[7]), d16 = int16_t(x[1] - x[6]), d25 = int16_t(x[2] - x[5]),
                  d34 = int16_t(x[3] - x[4]);
    const int16_t a0 = int16_t(s07 + s34), a1 = int16_t(s16 + s25), a2 = int16_t(s07 - s34),
                  a3 = int16_t(s16 - s25);
    const int16_t b4 = int16_t(d16 + d25 + (d07 + (d07 >> 1)));
    const int16_t b5 = int16_t(d07 - d34 - (d25 + (d25 >> 1)));
    const int16_t b6 = int16_t(d07 + d34 - (d16 + (d16 >> 1)));
    const int16_t b7 = int16_t(d16 - d25 + (d34 + (d34 >> 1)));
    out[0] = int16_t(a0 + a1);
    out[1] = int16_t(b4 + (b7 >> 2));
    out[2] = int16_t(a2 + (a3 >> 1));
    out[3] = int16_t(b5 + (b6 >> 2));
    out[4] = int16_t(a0 - a1);
    out[5] = int16_t(b6 - (b5 >> 2));
    out[6] = int16_t((a2 >> 1) - a3);
    out[7] = int16_t((b4 >> 2) - b7);
}

// The backward search stops at index 0 without testing it, which the check below then does. {5, 0,
// -1, 0} gives last = 2 and count 2. An empty block and one with a single value at index 0 both
// give last = 0, so only the count tells them apart.
template <int N>
int32_t LastAndCountN(int32_t* last, const int16_t* scanned) {
    int i = N - 1;
    while (i > 0 && scanned[i] == 0) --i;
    *last = i;
    if (scanned[i] == 0) {  // i == 0: nothing nonzero
        *last = 0;
        return 0;
    }
    int32_t count = 0;
    for (int k = 0; k <= i; ++k) count += scanned[k] != 0 ? 1 : 0;
    return count;
}

// Lists the nonzero values from the highest scan position down; runs[i] is the number of zeros
// between level i and the next lower nonzero value, or the start of the block. {5, 0, 0, -1} gives
// levels -1, 5, runs 2, 0, last = 3 and count 2.
template <int N>
int32_t RunLevelN(int16_t* levels, uint8_t* runs, int32_t* last, const int16_t* scanned) {
    int i = N - 1;
    while (i >= 0 && scanned[i] == 0) --i;
    // An all-zero block returns before any write, so last, levels and runs keep their old contents
    // and the caller must check the count first.
    if (i < 0) return 0;
    *last = i;
    int32_t count = 0;
    int32_t run = 0;
    levels[count++] = scanned[i];
    for (int k = i - 1; k >= 0; --k) {
        if (scanned[k] == 0) {
            ++run;
            continue;
        }
        // A run is known only once the next nonzero value is met, so it is stored for the level
        // before it. The store after the loop closes the lowest level's run.
        runs[count - 1] = static_cast<uint8_t>(run);
        run = 0;
        levels[count++] = scanned[k];
    }
    runs[count - 1] = static_cast<uint8_t>(run);
    // With fewer than three levels the gap up to index 2 is filled with 2, a value that cannot
    // pass for a level of magnitude 1. levels therefore needs room for three entries even when one
    // is found.
    for (int k = count; k < 3; ++k) levels[k] = 2;
    return count;
}

// Adds one cost per nonzero value, chosen by the zeros directly before it in scan order.
// Magnitudes play no part, and zeros after the final nonzero value add nothing.
template <int N>
int32_t BlockCostN(const int16_t* scanned) {
    int32_t cost = 0, zeros = 0;
    for (int k = 0; k < N; ++k) {
        if (scanned[k] == 0) {
            ++zeros;
            continue;
        }
        cost += rvcRunCost(kTqCoeffCost, zeros);
        zeros = 0;
    }
    return cost;
}

// Returns 1 only if the values lie within -1 to 1 and at least one is nonzero; an all-zero block
// gives 0, just as one with a larger level does.
template <int N>
int32_t AllUnitLevelsN(const int16_t* levels) {
    bool any = false;
    for (int k = 0; k < N; ++k) {
        if (levels[k] > 1 || levels[k] < -1) return 0;
        any = any || levels[k] != 0;
    }
    return any ? 1 : 0;
}

}  // namespace

// The first term is deadZone * 1024 / mf rounded to nearest, so bias * mf is roughly deadZone / 64
// of one level in Quant1. The second caps it at half a level, which matters when mf is large: with
// mf = 40000 and a dead zone of 21 the first term rounds to 1, the cap is 0, and the bias is 0. mf
// must not be zero.
uint16_t rvcQuantBias(uint16_t mf, int32_t deadZone) {
    const uint32_t m = mf;
    const uint32_t a = (m / 2 + static_cast<uint32_t>(deadZone) * 1024) / m;
    const uint32_t b = 32768 / m;
    return static_cast<uint16_t>(a < b ? a : b);
}

// These accessors do no range check: qp must be 0 to 51, and list 0 (intra) or 1 (inter). The
// returned pointer covers one QP's 16 or 64 entries in coefficient order.
const uint16_t* rvcFlatMf4x4(int32_t qp) { return Flat().mf4[qp]; }
const uint16_t* rvcFlatBias4x4(int32_t list, int32_t qp) { return Flat().bias4[list][qp]; }
const uint16_t* rvcFlatMf8x8(int32_t qp) { return Flat().mf8[qp]; }
const uint16_t* rvcFlatBias8x8(int32_t list, int32_t qp) { return Flat().bias8[list][qp]; }

// Weights in raster order, intra matrix first. A weight of 16 leaves the flat multiplier unchanged
// and larger ones make quantisation coarser.
const uint8_t kEncMatrix4x4[2][16] = {
    {16, 16, 20, 28, 16, 20, 28, 32, 20, 28, 32, 37, 28, 32, 37, 42},
    {16, 18, 29, 44, 18, 27, 40, 56, 29, 40, 54, 71, 44, 56, 71, 90},
};

// The second matrix is not symmetric: row 0, column 1 holds 16 but row 1, column 0 holds 14.
// Reading it without the transposition used by the table builder would therefore misplace weights.
const uint8_t kEncMatrix8x8[2][64] = {
    {16, 16, 16, 16, 18, 23, 25, 27, 16, 16, 16, 18, 23, 25, 27, 29, 16, 16, 18, 23, 25, 27,
     29, 31, 16, 18, 23, 25, 27, 29, 31, 33, 18, 23, 25, 27, 29, 31, 33, 36, 23, 25, 27, 29,
     31, 33, 36, 38, 25, 27, 29, 31, 33, 36, 38, 40, 27, 29, 31, 33, 36, 38, 40, 42},
    {16, 16, 18, 23, 29, 36, 44, 53,  14, 18, 22, 28, 34, 41, 49, 59,  18, 22, 27, 33, 40, 47,
     56, 65, 23, 28, 33, 39, 46, 54,  63, 73, 29, 34, 40, 46, 54, 62,  71, 82, 36, 41, 47, 54,
     62, 71, 80, 91, 44, 49, 56, 63,  71, 80, 90, 101, 53, 59, 65, 73, 82, 91, 101, 113},
};

// Fills four regions of the caller's block with 2 * 52 rows each, the intra rows first, so row l *
// 52 + q serves list l at QP q. A 4x4 region takes 3328 bytes and an 8x8 region 13312, and the
// region offsets must suit 16-bit access.
void rvc_build_matrix_quant_tables(uint8_t* block) {
    auto* bias4 = reinterpret_cast<uint16_t*>(block + kMatrixRegion4x4Bias);
    auto* mf4 = reinterpret_cast<uint16_t*>(block + kMatrixRegion4x4Mf);
    auto* bias8 = reinterpret_cast<uint16_t*>(block + kMatrixRegion8x8Bias);
    auto* mf8 = reinterpret_cast<uint16_t*>(block + kMatrixRegion8x8Mf);
    for (int l = 0; l < 2; ++l) {
        const int32_t dz = l == 0 ? kTqDeadZoneIntra : kTqDeadZoneInter;
        for (int q = 0; q < 52; ++q) {
            for (int i = 0; i < 16; ++i) {
                const uint32_t w = kEncMatrix4x4[l][4 * (i % 4) + i / 4];  // coefficient 4u + v: raster 4v + u
                // Computes mf * 16 / w to nearest: 26214 with weight 20 becomes 20971. Even the
                // smallest flat multiplier, 28, under weight 90 gives 5, so the bias division
                // below stays defined.
                const auto m = static_cast<uint16_t>((uint32_t{Flat().mf4[q][i]} * 16 + w / 2) / w);
                mf4[(l * 52 + q) * 16 + i] = m;
                // The bias is derived from the weighted multiplier, not copied from the flat
                // table, because it has to shrink as the multiplier grows to keep the same
                // rounding fraction.
                bias4[(l * 52 + q) * 16 + i] = rvcQuantBias(m, dz);
            }
            for (int i = 0; i < 64; ++i) {
                // The same swap of row and column as for 4x4, since coefficient i is stored at 8u
                // + v with u horizontal.
                const uint32_t w = kEncMatrix8x8[l][8 * (i % 8) + i / 8];
                const auto m = static_cast<uint16_t>((uint32_t{Flat().mf8[q][i]} * 16 + w / 2) / w);
                mf8[(l * 52 + q) * 64 + i] = m;
                bias8[(l * 52 + q) * 64 + i] = rvcQuantBias(m, dz);
            }
        }
    }
}

// Entry k is the storage index of the k-th scanned coefficient. Because the transforms store their
// output transposed, the second entry is 4, the first horizontal frequency, rather than 1.
const uint8_t kTqZigzag4x4[16] = {0, 4, 1, 2, 5, 8, 12, 9, 6, 3, 7, 10, 13, 14, 11, 15};
const uint8_t kTqZigzag8x8[64] = {0,  8,  1,  2,  9,  16, 24, 17, 10, 3,  4,  11, 18, 25, 32, 40,
                                  33, 26, 19, 12, 5,  6,  13, 20, 27, 34, 41, 48, 56, 49, 42, 35,
                                  28, 21, 14, 7,  15, 22, 29, 36, 43, 50, 57, 58, 51, 44, 37, 30,
                                  23, 31, 38, 45, 52, 59, 60, 53, 46, 39, 47, 54, 61, 62, 55, 63};
// The 8x8 zigzag dealt into four groups of 16: group g takes zigzag positions g, g + 4, g + 8 and
// so on. Group 0 thus begins 0, 9, 10, 18, which are entries 0, 4, 8 and 12 of kTqZigzag8x8.
const uint8_t kTqZigzag8x8Cavlc[64] = {0, 9,  10, 18, 33, 5,  27, 56, 28, 15, 43, 51, 23, 52, 46, 61,
                                       8, 16, 3,  25, 26, 6,  34, 49, 21, 22, 50, 44, 31, 59, 39, 62,
                                       1, 24, 4,  32, 19, 13, 41, 42, 14, 29, 57, 37, 38, 60, 47, 55,
                                       2, 17, 11, 40, 12, 20, 48, 35, 7,  36, 58, 30, 45, 53, 54, 63};
const uint8_t kTqCoeffCost[16] = {3, 2, 2, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};

namespace tq_plain {

// Applies the same 2x2 transform as ChromaDcHadamardQuant but leaves dc unchanged. The comparison
// is strict, so a magnitude equal to the threshold still returns 0.
int32_t ChromaDcOverThreshold(const int16_t* dc, int32_t threshold) {
    const int32_t c0 = dc[0], c1 = dc[1], c2 = dc[2], c3 = dc[3];
    const int32_t f[4] = {c0 + c1 + c2 + c3, c0 - c1 + c2 - c3, c0 + c1 - c2 - c3, c0 - c1 - c2 + c3};
    for (int32_t v : f)
        if (std::abs(v) > threshold) return 1;
    return 0;
}

int32_t LumaDcHadamardQuant(int16_t* dc, int32_t mf, int32_t bias) {
    // Sums are 32-bit: sixteen DC values of a full-scale residual reach
    // 65280 before the halving, beyond 16 bits.
    int32_t t[4][4];
    for (int r = 0; r < 4; ++r) {
        const int32_t x0 = dc[4 * r], x1 = dc[4 * r + 1], x2 = dc[4 * r + 2], x3 = dc[4 * r + 3];
        t[r][0] = x0 + x1 + x2 + x3;
        t[r][1] = x0 + x1 - x2 - x3;
        t[r][2] = x0 - x1 - x2 + x3;
        t[r][3] = x0 - x1 + x2 - x3;
    }
    int32_t nz = 0;
    for (int k = 0; k < 4; ++k) {
        const int32_t y0 = t[0][k], y1 = t[1][k], y2 = t[2][k], y3 = t[3][k];
        const int32_t o[4] = {y0 + y1 + y2 + y3, y0 + y1 - y2 - y3, y0 - y1 - y2 + y3, y0 - y1 + y2 - y3};
        for (int j = 0; j < 4; ++j) {
            // Halves with rounding towards positive infinity on ties, before the sign is split
            // off: 3 becomes 2 but -3 becomes -1. Halving the magnitude instead would change
            // negative levels.
            const int32_t c = (o[j] + 1) >> 1;
            const uint32_t a = static_cast<uint32_t>(std::abs(c));
            const int32_t level = static_cast<int32_t>(((a + static_cast<uint32_t>(bias)) * static_cast<uint32_t>(mf)) >> 16);
            // k is the output index of the row pass, so the result is stored transposed relative
            // to the input, as in SubDct4x4.
            dc[4 * k + j] = static_cast<int16_t>(c < 0 ? -level : level);
            nz |= level;
        }
    }
    return nz != 0 ? 1 : 0;
}

// Unlike the luma form there is no halving of the transformed values; they go straight to
// quantisation. The levels replace the inputs, which is why the four sums are taken first.
int32_t ChromaDcHadamardQuant(int16_t* dc, int32_t mf, int32_t bias) {
    const int32_t c0 = dc[0], c1 = dc[1], c2 = dc[2], c3 = dc[3];
    const int32_t f[4] = {c0 + c1 + c2 + c3, c0 - c1 + c2 - c3, c0 + c1 - c2 - c3, c0 - c1 - c2 + c3};
    int32_t nz = 0;
    for (int j = 0; j < 4; ++j) {
        const uint32_t a = static_cast<uint32_t>(std::abs(f[j]));
        const int32_t level = static_cast<int32_t>(((a + static_cast<uint32_t>(bias)) * static_cast<uint32_t>(mf)) >> 16);
        dc[j] = static_cast<int16_t>(f[j] < 0 ? -level : level);
        nz |= level;
    }
    return nz != 0 ? 1 : 0;
}

// Transforms the rows of the residual and then the columns, storing column k's result at coefs +
// 4k. Horizontal frequency therefore selects the group of four: coefs[4] is the first horizontal
// one. A residual of all ones gives 16 in coefs[0] and zeros elsewhere.
void SubDct4x4(int16_t* coefs, const uint8_t* src, int64_t srcStride, const uint8_t* pred, int64_t predStride) {
    int16_t t[4][4];
    for (int r = 0; r < 4; ++r) {
        const uint8_t* s = src + r * srcStride;
        const uint8_t* p = pred + r * predStride;
        Dct4(int16_t(s[0] - p[0]), int16_t(s[1] - p[1]), int16_t(s[2] - p[2]), int16_t(s[3] - p[3]), t[r]);
    }
    for (int k = 0; k < 4; ++k) Dct4(t[0][k], t[1][k], t[2][k], t[3][k], coefs + 4 * k);
}

// Writes 64 coefficients, 16 per block, in the order top left, top right, bottom left, bottom
// right.
void SubDct8x8As4x4(int16_t* coefs, const uint8_t* src, int64_t srcStride, const uint8_t* pred,
                    int64_t predStride) {
    SubDct4x4(coefs, src, srcStride, pred, predStride);
    SubDct4x4(coefs + 16, src + 4, srcStride, pred + 4, predStride);
    SubDct4x4(coefs + 32, src + 4 * srcStride, srcStride, pred + 4 * predStride, predStride);
    SubDct4x4(coefs + 48, src + 4 * srcStride + 4, srcStride, pred + 4 * predStride + 4, predStride);
}

void SubDct8x8(int16_t* coefs, const uint8_t* src, int64_t srcStride, const uint8_t* pred, int64_t predStride) {
    int16_t t[8][8];
    for (int r = 0; r < 8; ++r) {
        int16_t x[8];
        for (int c = 0; c < 8; ++c) x[c] = int16_t(src[r * srcStride + c] - pred[r * predStride + c]);
        Dct8(x, t[r]);
    }
    for (int k = 0; k < 8; ++k) {
        int16_t y[8];
        for (int r = 0; r < 8; ++r) y[r] = t[r][k];
        // Column k goes to coefs + 8k, the transposed layout that kTqZigzag8x8 and the multiplier
        // tables assume.
        Dct8(y, coefs + 8 * k);
    }
}

// The source has a fixed stride of 16, so src + 128 is row 8 and src + 136 is row 8, column 8. The
// sixteen blocks come out quadrant by quadrant, not in raster order across the macroblock.
void SubDct16x16As4x4(int16_t* coefs, const uint8_t* src, const uint8_t* pred, int64_t predStride) {
    SubDct8x8As4x4(coefs, src, 16, pred, predStride);
    SubDct8x8As4x4(coefs + 64, src + 8, 16, pred + 8, predStride);
    SubDct8x8As4x4(coefs + 128, src + 128, 16, pred + 8 * predStride, predStride);
    SubDct8x8As4x4(coefs + 192, src + 136, 16, pred + 8 * predStride + 8, predStride);
}

int32_t Quant4x4(int16_t* coefs, const uint16_t* mf, const uint16_t* bias) {
    int32_t nz = 0;
    for (int i = 0; i < 16; ++i) {
        coefs[i] = Quant1(coefs[i], mf[i], bias[i]);
        // An OR of signed levels is zero only if each of them is zero, so positive and negative
        // levels cannot cancel as they could in a sum.
        nz |= coefs[i];
    }
    return nz != 0 ? 1 : 0;
}

int32_t Quant4x4x4(int16_t* coefs, int32_t* /*flags*/, const uint16_t* mf, const uint16_t* bias) {
    int32_t mask = 0;
    // Bit k reports block k: nonzero levels in blocks 0 and 2 alone give 5.
    for (int k = 0; k < 4; ++k) mask |= Quant4x4(coefs + 16 * k, mf, bias) << k;
    return mask;
}

int32_t Quant4x4x4Magnitudes(int16_t* coefs, int32_t* out, const uint16_t* mf, const uint16_t* bias) {
    int32_t any = 0;
    for (int k = 0; k < 4; ++k) {
        int32_t largest = 0;
        for (int i = 0; i < 16; ++i) {
            int16_t& c = coefs[16 * k + i];
            c = Quant1(c, mf[i], bias[i]);
            const int32_t a = std::abs(int32_t{c});
            if (a > largest) largest = a;
        }
        out[k] = largest;
        // The return value only tells zero from nonzero; it is an OR, not a maximum, so block
        // peaks of 1 and 2 give 3. The true peaks are in out.
        any |= largest;
    }
    return any;
}

int32_t Quant8x8(int16_t* coefs, const uint16_t* mf, const uint16_t* bias) {
    int32_t nz = 0;
    for (int i = 0; i < 64; ++i) {
        coefs[i] = Quant1(coefs[i], mf[i], bias[i]);
        nz |= coefs[i];
    }
    return nz != 0 ? 1 : 0;
}

// dst and src must not overlap, since values are read out of order while dst is being written.
void Zigzag4x4(int16_t* dst, const int16_t* src) {
    for (int k = 0; k < 16; ++k) dst[k] = src[kTqZigzag4x4[k]];
}

void Zigzag8x8(int16_t* dst, const int16_t* src) {
    for (int k = 0; k < 64; ++k) dst[k] = src[kTqZigzag8x8[k]];
}

void Zigzag8x8Cavlc(int16_t* dst, const int16_t* src, int32_t* groupFlags) {
    for (int k = 0; k < 64; ++k) {
        dst[k] = src[kTqZigzag8x8Cavlc[k]];
        // The flags are accumulated and never cleared here, so the caller must zero the four
        // entries beforehand for them to describe this block alone.
        groupFlags[k >> 4] |= dst[k];
    }
}

int32_t LastAndCount4(int32_t* last, const int16_t* s) { return LastAndCountN<4>(last, s); }
// In the 15-value forms positions count from the pointer passed in, so last = 0 means the first of
// the fifteen values.
int32_t LastAndCount15(int32_t* last, const int16_t* s) { return LastAndCountN<15>(last, s); }
int32_t LastAndCount16(int32_t* last, const int16_t* s) { return LastAndCountN<16>(last, s); }
int32_t LastAndCount64(int32_t* last, const int16_t* s) { return LastAndCountN<64>(last, s); }
int32_t RunLevel4(int16_t* l, uint8_t* r, int32_t* last, const int16_t* s) { return RunLevelN<4>(l, r, last, s); }
int32_t RunLevel15(int16_t* l, uint8_t* r, int32_t* last, const int16_t* s) { return RunLevelN<15>(l, r, last, s); }
int32_t RunLevel16(int16_t* l, uint8_t* r, int32_t* last, const int16_t* s) { return RunLevelN<16>(l, r, last, s); }
int32_t RunLevel64(int16_t* l, uint8_t* r, int32_t* last, const int16_t* s) { return RunLevelN<64>(l, r, last, s); }
int32_t BlockCost16(const int16_t* scanned) { return BlockCostN<16>(scanned); }
int32_t BlockCost15(const int16_t* scanned) { return BlockCostN<15>(scanned); }

// Walks down from last and charges each nonzero value for the zeros directly below it. For the
// same block this equals RunCostFromRuns, but needs only the scanned values. A negative last gives
// 0.
int32_t RunCostFromLevels(const uint8_t* /*runs*/, int32_t /*count*/, int32_t /*totalZeros*/, const uint8_t* table,
                          const int16_t* scanned, int32_t last) {
    int32_t cost = 0;
    int k = last;
    while (k >= 0) {
        if (scanned[k] == 0) {
            --k;
            continue;
        }
        int zeros = 0;
        int j = k - 1;
        while (j >= 0 && scanned[j] == 0) {
            ++zeros;
            --j;
        }
        cost += rvcRunCost(table, zeros);
        k = j;
    }
    return cost;
}

// The final run is taken as totalZeros minus the runs before it, so runs[count - 1] is never read.
// totalZeros must count the zeros below the last nonzero value: for {0, 5, 0, 0, -1} it is 3,
// runs[0] is 2 and the remaining run is 1.
int32_t RunCostFromRuns(const uint8_t* runs, int32_t count, int32_t totalZeros, const uint8_t* table,
                        const int16_t* /*scanned*/, int32_t /*last*/) {
    if (count <= 0) return 0;
    int32_t cost = 0, used = 0;
    for (int i = 0; i < count - 1; ++i) {
        cost += rvcRunCost(table, runs[i]);
        used += runs[i];
    }
    return cost + rvcRunCost(table, totalZeros - used);
}

int32_t AllUnitLevels16(const int16_t* levels) { return AllUnitLevelsN<16>(levels); }
int32_t AllUnitLevels64(const int16_t* levels) { return AllUnitLevelsN<64>(levels); }

// Stores the residual in raster order, not transposed, scaled by 4, so values stay within -1020 to
// 1020.
void ScResidual4x4(int16_t* out, const uint8_t* src, int64_t srcStride, const uint8_t* pred, int64_t predStride) {
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 4; ++x)
            out[4 * y + x] = static_cast<int16_t>((src[y * srcStride + x] - pred[y * predStride + x]) * 4);
}

}  // namespace tq_plain

namespace {
// The initialisers are positional and must follow the member order of rvcTransQuantKernels.
// Entries with the same signature, such as Quant4x4 and Quant8x8, could be swapped without a
// compile error.
constexpr rvcTransQuantKernels kPlainRow = {
    tq_plain::ChromaDcOverThreshold, tq_plain::LumaDcHadamardQuant, tq_plain::ChromaDcHadamardQuant,
    tq_plain::SubDct4x4,             tq_plain::SubDct8x8As4x4,      tq_plain::SubDct8x8,
    tq_plain::SubDct16x16As4x4,      tq_plain::Quant4x4,            tq_plain::Quant4x4x4,
    tq_plain::Quant4x4x4Magnitudes,  tq_plain::Quant8x8,            tq_plain::Zigzag4x4,
    tq_plain::Zigzag8x8,             tq_plain::Zigzag8x8Cavlc,      tq_plain::LastAndCount4,
    tq_plain::LastAndCount15,        tq_plain::LastAndCount16,      tq_plain::LastAndCount64,
    tq_plain::RunLevel4,             tq_plain::RunLevel15,          tq_plain::RunLevel16,
    tq_plain::RunLevel64,            tq_plain::BlockCost16,         tq_plain::BlockCost15,
    tq_plain::RunCostFromLevels,     tq_plain::RunCostFromRuns,     tq_plain::AllUnitLevels16,
    tq_plain::AllUnitLevels64,       tq_plain::ScResidual4x4,
};
}  // namespace

#if defined(__x86_64__)
namespace {
using namespace tq_forms;
// Each row starts as the row below it and takes the forms of its own
// instruction set. Level 1: the SSE2 forms; the 4- and 64-value run-levels
// and the run costs stay plain.
constexpr rvcTransQuantKernels kSse2Row = {
    rvcCEncTransQuant_kernel0_sse2,
    rvcCEncTransQuant_kernel1_sse2,
    rvcCEncTransQuant_kernel2_sse2,
    rvcCEncTransQuant_kernel3_sse2,
    rvcCEncTransQuant_kernel4_sse2,
    rvcCEncTransQuant_kernel5_sse2,
    rvcCEncTransQuant_kernel6_sse2,
    rvcCEncTransQuant_kernel7_sse2,
    rvcCEncTransQuant_kernel8_sse2,
    rvcCEncTransQuant_kernel9_sse2,
    rvcCEncTransQuant_kernel10_sse2,
    rvcCEncTransQuant_kernel11_sse2,
    rvcCEncTransQuant_kernel12_sse2,
    rvcCEncTransQuant_kernel13_sse2,
    rvcCEncTransQuant_kernel14_sse2,
    rvcCEncTransQuant_kernel15_sse2,
    rvcCEncTransQuant_kernel16_sse2,
    rvcCEncTransQuant_kernel17_sse2,
    tq_plain::RunLevel4,
    rvcCEncTransQuant_kernel19_sse2,
    rvcCEncTransQuant_kernel20_sse2,
    tq_plain::RunLevel64,
    rvcCEncTransQuant_kernel22_sse2,
    rvcCEncTransQuant_kernel23_sse2,
    tq_plain::RunCostFromLevels,
    tq_plain::RunCostFromRuns,
    rvcCEncTransQuant_kernel26_sse2,
    rvcCEncTransQuant_kernel27_sse2,
    rvcCScEncTransQuant_kernel_sse2,
};
// Assigning by member name to a copy leaves the other entries on the SSE2 forms. Being constexpr,
// the rows are complete before any code runs.
constexpr rvcTransQuantKernels Ssse3Row() {
    rvcTransQuantKernels r = kSse2Row;
    r.Quant8x8 = rvcCEncTransQuant_kernel10_ssse3;
    r.Zigzag4x4 = rvcCEncTransQuant_kernel11_ssse3;
    r.Zigzag8x8 = rvcCEncTransQuant_kernel12_ssse3;
    r.AllUnitLevels16 = rvcCEncTransQuant_kernel26_ssse3;
    r.AllUnitLevels64 = rvcCEncTransQuant_kernel27_ssse3;
    return r;
}
constexpr rvcTransQuantKernels kSsse3Row = Ssse3Row();
constexpr rvcTransQuantKernels Sse41Row() {
    rvcTransQuantKernels r = kSsse3Row;
    r.Zigzag4x4 = rvcCEncTransQuant_kernel11_sse41;
    return r;
}
constexpr rvcTransQuantKernels kSse41Row = Sse41Row();
// Level 4: the run-levels by group shuffles and POPCNT.
constexpr rvcTransQuantKernels Sse42Row() {
    rvcTransQuantKernels r = kSse41Row;
    // The 4- and 64-value run-levels leave the plain form here for the first time; the 15- and
    // 16-value ones replace SSE2 forms.
    r.RunLevel4 = rvcCEncTransQuant_kernel18_sse42;
    r.RunLevel15 = rvcCEncTransQuant_kernel19_sse42;
    r.RunLevel16 = rvcCEncTransQuant_kernel20_sse42;
    r.RunLevel64 = rvcCEncTransQuant_kernel21_sse42;
    return r;
}
constexpr rvcTransQuantKernels kSse42Row = Sse42Row();
constexpr rvcTransQuantKernels Avx2Row() {
    rvcTransQuantKernels r = kSse42Row;
    // Scans, run-levels and the DC kernels have no AVX2 form and keep what the lower rows chose.
    r.SubDct8x8As4x4 = rvcCEncTransQuant_kernel4_avx2;
    r.SubDct8x8 = rvcCEncTransQuant_kernel5_avx2;
    r.SubDct16x16As4x4 = rvcCEncTransQuant_kernel6_avx2;
    r.Quant4x4 = rvcCEncTransQuant_kernel7_avx2;
    r.Quant4x4x4 = rvcCEncTransQuant_kernel8_avx2;
    r.Quant4x4x4Magnitudes = rvcCEncTransQuant_kernel9_avx2;
    r.Quant8x8 = rvcCEncTransQuant_kernel10_avx2;
    r.AllUnitLevels16 = rvcCEncTransQuant_kernel26_avx2;
    r.AllUnitLevels64 = rvcCEncTransQuant_kernel27_avx2;
    return r;
}
constexpr rvcTransQuantKernels kAvx2Row = Avx2Row();
}  // namespace

// The index is the value returned by rvcTransQuantLevel, so the rows must stay in the order in
// which that function counts its bits.
const rvcTransQuantKernels rvc_transquant_kernels[kTransQuantLevels] = {kPlainRow, kSse2Row,  kSsse3Row,
                                                                        kSse41Row, kSse42Row, kAvx2Row};
#else
// Without x86-64 each level maps to the plain forms, so any valid level gives a working row.
const rvcTransQuantKernels rvc_transquant_kernels[kTransQuantLevels] = {kPlainRow, kPlainRow, kPlainRow,
                                                                        kPlainRow, kPlainRow, kPlainRow};
#endif

// The level is the number of listed bits that are set, not the position of the highest. It names
// the right row when each bit comes with those before it: 0x1 and 0x4 give 2, and 0x11D gives 5,
// the last row.
uint8_t rvcTransQuantLevel(uint32_t cpuFlags) {
    uint8_t level = 0;
    for (uint32_t bit : {0x1u, 0x4u, 0x8u, 0x10u, 0x100u}) level = static_cast<uint8_t>(level + ((cpuFlags & bit) ? 1 : 0));
    return level;
}

}  // namespace ns_avc
