/*
 * Supplies the CAVLC code tables, the zigzag scans and the coded block pattern mappings as plain
 * constant arrays. Lengths and values are kept as separate literal tables, joined into rvcVlcCode
 * entries by constexpr functions, and then expanded by macros into the exported arrays. The block
 * writers index these arrays directly, while the reader builds its lookup tables from them in
 * start-up constructors. That works across source files only because everything here is
 * constant-initialised, so keep the initialisers constant expressions.
 */
#include "codec/avc/cavlc_tables.h"

#include <array>
#include <cstddef>

namespace ns_avc {

namespace {

// Values are right-aligned and the length supplies the leading zeros: length 16 with value 4 is
// thirteen zeros, then 100. Length 0 marks a pair that cannot occur, such as more trailing ones
// than coefficients. Test the length and not the value, since some real codes consist of zeros
// only.
struct LenCode {
    uint8_t len[4][17];
    uint16_t code[4][17];
};

// coeff_token lengths and values by [TrailingOnes][TotalCoeff].
constexpr LenCode kToken0 = {
    {{1, 6, 8, 9, 10, 11, 13, 13, 13, 14, 14, 15, 15, 16, 16, 16, 16},
     {0, 2, 6, 8, 9, 10, 11, 13, 13, 14, 14, 15, 15, 15, 16, 16, 16},
     {0, 0, 3, 7, 8, 9, 10, 11, 13, 13, 14, 14, 15, 15, 16, 16, 16},
     {0, 0, 0, 5, 6, 7, 8, 9, 10, 11, 13, 14, 14, 15, 15, 16, 16}},
    {{1, 5, 7, 7, 7, 7, 15, 11, 8, 15, 11, 15, 11, 15, 11, 7, 4},
     {0, 1, 4, 6, 6, 6, 6, 14, 10, 14, 10, 14, 10, 1, 14, 10, 6},
     {0, 0, 1, 5, 5, 5, 5, 5, 13, 9, 13, 9, 13, 9, 13, 9, 5},
     {0, 0, 0, 3, 3, 4, 4, 4, 4, 4, 12, 12, 8, 12, 8, 12, 8}},
};

// An empty block costs two bits here against one in kToken0, and in exchange the longest code
// shrinks from 16 bits to 14.
constexpr LenCode kToken1 = {
    {{2, 6, 6, 7, 8, 8, 9, 11, 11, 12, 12, 12, 13, 13, 13, 14, 14},
     {0, 2, 5, 6, 6, 7, 8, 9, 11, 11, 12, 12, 13, 13, 14, 14, 14},
     {0, 0, 3, 6, 6, 7, 8, 9, 11, 11, 12, 12, 13, 13, 13, 14, 14},
     {0, 0, 0, 4, 4, 5, 6, 6, 7, 9, 11, 11, 12, 13, 13, 13, 14}},
    {{3, 11, 7, 7, 7, 4, 7, 15, 11, 15, 11, 8, 15, 11, 7, 9, 7},
     {0, 2, 7, 10, 6, 6, 6, 6, 14, 10, 14, 10, 14, 10, 11, 8, 6},
     {0, 0, 3, 9, 5, 5, 5, 5, 13, 9, 13, 9, 13, 9, 6, 10, 5},
     {0, 0, 0, 5, 4, 6, 8, 4, 4, 4, 12, 8, 12, 12, 8, 1, 4}},
};

// Flatter still: codes run from 4 to 10 bits.
constexpr LenCode kToken2 = {
    {{4, 6, 6, 6, 7, 7, 7, 7, 8, 8, 9, 9, 9, 10, 10, 10, 10},
     {0, 4, 5, 5, 5, 5, 6, 6, 7, 8, 8, 9, 9, 9, 10, 10, 10},
     {0, 0, 4, 5, 5, 5, 6, 6, 7, 7, 8, 8, 9, 9, 10, 10, 10},
     {0, 0, 0, 4, 4, 4, 4, 4, 5, 6, 7, 8, 8, 9, 10, 10, 10}},
    {{15, 15, 11, 8, 15, 11, 9, 8, 15, 11, 15, 11, 8, 13, 9, 5, 1},
     {0, 14, 15, 12, 10, 8, 14, 10, 14, 14, 10, 14, 10, 7, 12, 8, 4},
     {0, 0, 13, 14, 11, 9, 13, 9, 13, 10, 13, 9, 13, 9, 11, 7, 3},
     {0, 0, 0, 12, 11, 10, 9, 8, 13, 12, 12, 12, 8, 12, 10, 6, 2}},
};

// Only five columns are given because chroma DC has at most four levels; the rest are zero. Three
// trailing ones with four coefficients is the all-zero code of seven bits.
constexpr LenCode kTokenChromaDc = {
    {{2, 6, 6, 6, 6}, {0, 1, 6, 7, 8}, {0, 0, 3, 7, 8}, {0, 0, 0, 6, 7}},
    {{1, 7, 4, 3, 2}, {0, 1, 6, 3, 3}, {0, 0, 1, 2, 2}, {0, 0, 0, 5, 0}},
};

// Class 3 has no source table, so its null pointer must stay behind the first branch.
constexpr std::array<std::array<std::array<rvcVlcCode, 17>, 4>, 5> BuildTokens() {
    std::array<std::array<std::array<rvcVlcCode, 17>, 4>, 5> t{};
    const LenCode* src[5] = {&kToken0, &kToken1, &kToken2, nullptr, &kTokenChromaDc};
    for (int c = 0; c < 5; ++c) {
        for (int t1 = 0; t1 < 4; ++t1) {
            for (int tc = 0; tc <= 16; ++tc) {
                if (c == 3) {
                    // Six bits: TotalCoeff - 1 and TrailingOnes; 000011 for no coefficient.
                    const bool valid = tc == 0 ? t1 == 0 : t1 <= tc && t1 <= 3;
                    // Five coefficients with two trailing ones give (4 << 2) | 2 = 18, which the
                    // reader splits back into 5 and 2. Value 3 is free for the empty block because
                    // it would otherwise mean three trailing ones out of one coefficient.
                    t[c][t1][tc] = valid ? rvcVlcCode{6, static_cast<uint16_t>(tc == 0 ? 3 : ((tc - 1) << 2) | t1)}
                                         : rvcVlcCode{0, 0};
                } else if (c == 4 && tc > 4) {
                    t[c][t1][tc] = rvcVlcCode{0, 0};
                } else {
                    t[c][t1][tc] = rvcVlcCode{src[c]->len[t1][tc], src[c]->code[t1][tc]};
                }
            }
        }
    }
    return t;
}

constexpr auto kTokens = BuildTokens();

// Indexed by [TotalCoeff - 1][total_zeros]. Row tc - 1 has 17 - tc codes and the remainder is
// zero, meaning no code. Sixteen coefficients leave no room for zeros, so there is no row for
// them. Blocks of 15 levels share these rows, so a code can place the last level one position too
// far; the reader checks for that.
constexpr uint8_t kTzLen[15][16] = {
    {1, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7, 8, 8, 9, 9, 9},
    {3, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 6, 6, 6, 6},
    {4, 3, 3, 3, 4, 4, 3, 3, 4, 5, 5, 6, 5, 6},
    {5, 3, 4, 4, 3, 3, 3, 4, 3, 4, 5, 5, 5},
    {4, 4, 4, 3, 3, 3, 3, 3, 4, 5, 4, 5},
    {6, 5, 3, 3, 3, 3, 3, 3, 4, 3, 6},
    {6, 5, 3, 3, 3, 2, 3, 4, 3, 6},
    {6, 4, 5, 3, 2, 2, 3, 3, 6},
    {6, 6, 4, 2, 2, 3, 2, 5},
    {5, 5, 3, 2, 2, 2, 4},
    {4, 4, 3, 3, 1, 3},
    {4, 4, 2, 1, 3},
    {3, 3, 1, 2},
    {2, 2, 1},
    {1, 1},
};

// A zero is either padding or a real all-zero code: for two coefficients and 14 zeros it is
// 000000, which only the length 6 in kTzLen tells apart.
constexpr uint8_t kTzCode[15][16] = {
    {1, 3, 2, 3, 2, 3, 2, 3, 2, 3, 2, 3, 2, 3, 2, 1},
    {7, 6, 5, 4, 3, 5, 4, 3, 2, 3, 2, 3, 2, 1, 0},
    {5, 7, 6, 5, 4, 3, 4, 3, 2, 3, 2, 1, 1, 0},
    {3, 7, 5, 4, 6, 5, 4, 3, 3, 2, 2, 1, 0},
    {5, 4, 3, 7, 6, 5, 4, 3, 2, 1, 1, 0},
    {1, 1, 7, 6, 5, 4, 3, 2, 1, 1, 0},
    {1, 1, 5, 4, 3, 3, 2, 1, 1, 0},
    {1, 1, 1, 3, 3, 2, 2, 1, 0},
    {1, 0, 1, 3, 2, 1, 1, 1},
    {1, 0, 1, 3, 2, 1, 1},
    {0, 1, 1, 2, 1, 3},
    {0, 1, 1, 1, 1},
    {0, 1, 1, 1},
    {0, 1, 1},
    {0, 1},
};

// Indexed by [min(zerosLeft, 7) - 1][run]. The reader depends on the shape of these rows: its
// short table needs at most 3 bits in the first six, and DecodeRunBefore computes the last row by
// arithmetic instead of reading it. A change to that row must be made there too.
constexpr uint8_t kRbLen[7][15] = {
    {1, 1}, {1, 2, 2}, {2, 2, 2, 2}, {2, 2, 2, 3, 3}, {2, 2, 3, 3, 3, 3}, {2, 3, 3, 3, 3, 3, 3},
    {3, 3, 3, 3, 3, 3, 3, 4, 5, 6, 7, 8, 9, 10, 11},
};
// With six zeros left the values do not fall in order: run 1 is 000 and run 6 is 100. In the last
// row run 7 is 0001, and each longer run adds one zero.
constexpr uint8_t kRbCode[7][15] = {
    {1, 0}, {1, 1, 0}, {3, 2, 1, 0}, {3, 2, 1, 1, 0}, {3, 2, 3, 2, 1, 0}, {3, 0, 1, 3, 2, 5, 4},
    {7, 6, 5, 4, 3, 2, 1, 1, 1, 1, 1, 1, 1, 1, 1},
};

// Both arrays must deduce the same R and C, so tables of different shape do not compile. Padding
// turns into entries of length 0.
template <std::size_t R, std::size_t C>
constexpr std::array<std::array<rvcVlcCode, C>, R> Pair(const uint8_t (&len)[R][C], const uint8_t (&code)[R][C]) {
    std::array<std::array<rvcVlcCode, C>, R> t{};
    for (size_t r = 0; r < R; ++r)
        for (size_t c = 0; c < C; ++c) t[r][c] = rvcVlcCode{len[r][c], code[r][c]};
    return t;
}

constexpr auto kTz = Pair(kTzLen, kTzCode);
constexpr auto kRb = Pair(kRbLen, kRbCode);

// Raster index, 8 * row + column, by scan position.
constexpr uint8_t kZigzag8x8Raster[64] = {
    0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
    41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
    30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63,
};

// Transposes the scan, because coefficients are stored column by column. Scan position 1 is raster
// 1 (row 0, column 1) and becomes 8; position 3 is raster 16 (row 2, column 0) and becomes 2.
constexpr std::array<uint8_t, 64> BuildZigzag8x8() {
    std::array<uint8_t, 64> t{};
    for (int i = 0; i < 64; ++i) t[i] = static_cast<uint8_t>(8 * (kZigzag8x8Raster[i] % 8) + kZigzag8x8Raster[i] / 8);
    return t;
}

constexpr auto kZz8 = BuildZigzag8x8();

// The input must be a permutation of 0..N-1: a repeated value would silently leave another entry
// at 0. As kIntra[0] is 47, the inverse holds 0 at index 47.
template <std::size_t N>
constexpr std::array<uint8_t, N> Invert(const uint8_t (&t)[N]) {
    std::array<uint8_t, N> inv{};
    for (size_t i = 0; i < N; ++i) inv[t[i]] = static_cast<uint8_t>(i);
    return inv;
}

// Coded block pattern by code number. Small numbers have the shortest Exp-Golomb codes, so intra
// starts with 47, where everything is coded, and kInter starts with 0, where nothing is.
constexpr uint8_t kIntra[48] = {47, 31, 15, 0,  23, 27, 29, 30, 7,  11, 13, 14, 39, 43, 45, 46,
                                16, 3,  5,  10, 12, 19, 21, 26, 28, 35, 37, 42, 44, 1,  2,  4,
                                8,  17, 18, 20, 24, 6,  9,  22, 25, 32, 33, 34, 36, 40, 38, 41};
constexpr uint8_t kInter[48] = {0,  16, 1,  2,  4,  8,  32, 3,  5,  10, 12, 15, 47, 7,  11, 13,
                                14, 6,  9,  31, 35, 37, 42, 44, 33, 34, 36, 40, 39, 43, 45, 46,
                                17, 18, 20, 24, 19, 21, 26, 28, 23, 27, 29, 30, 22, 25, 38, 41};
constexpr auto kIntraInv = Invert(kIntra);
constexpr auto kInterInv = Invert(kInter);

}  // namespace

// The exported types are built-in arrays, which cannot take a std::array as initialiser, hence the
// element lists.
#define ROW17(c, t) kTokens[c][t][0], kTokens[c][t][1], kTokens[c][t][2], kTokens[c][t][3], kTokens[c][t][4], \
    kTokens[c][t][5], kTokens[c][t][6], kTokens[c][t][7], kTokens[c][t][8], kTokens[c][t][9], kTokens[c][t][10], \
    kTokens[c][t][11], kTokens[c][t][12], kTokens[c][t][13], kTokens[c][t][14], kTokens[c][t][15], kTokens[c][t][16]
#define CLASS(c) {{ROW17(c, 0)}, {ROW17(c, 1)}, {ROW17(c, 2)}, {ROW17(c, 3)}}
const rvcVlcCode kCoeffTokenCodes[5][4][17] = {CLASS(0), CLASS(1), CLASS(2), CLASS(3), CLASS(4)};
#undef CLASS
#undef ROW17

#define R16(t, r) t[r][0], t[r][1], t[r][2], t[r][3], t[r][4], t[r][5], t[r][6], t[r][7], t[r][8], t[r][9], \
    t[r][10], t[r][11], t[r][12], t[r][13], t[r][14], t[r][15]
const rvcVlcCode kTotalZerosCodes[15][16] = {
    {R16(kTz, 0)},  {R16(kTz, 1)},  {R16(kTz, 2)},  {R16(kTz, 3)},  {R16(kTz, 4)},
    {R16(kTz, 5)},  {R16(kTz, 6)},  {R16(kTz, 7)},  {R16(kTz, 8)},  {R16(kTz, 9)},
    {R16(kTz, 10)}, {R16(kTz, 11)}, {R16(kTz, 12)}, {R16(kTz, 13)}, {R16(kTz, 14)},
};
#undef R16

#define R15(t, r) t[r][0], t[r][1], t[r][2], t[r][3], t[r][4], t[r][5], t[r][6], t[r][7], t[r][8], t[r][9], \
    t[r][10], t[r][11], t[r][12], t[r][13], t[r][14]
const rvcVlcCode kRunBeforeCodes[7][15] = {
    {R15(kRb, 0)}, {R15(kRb, 1)}, {R15(kRb, 2)}, {R15(kRb, 3)}, {R15(kRb, 4)}, {R15(kRb, 5)}, {R15(kRb, 6)},
};
#undef R15

// Three rows suffice, as four coefficients fill the block and no total_zeros is written.
const rvcVlcCode kTotalZerosChromaDcCodes[3][4] = {
    {{1, 1}, {2, 1}, {3, 1}, {3, 0}},
    {{1, 1}, {2, 1}, {2, 0}, {0, 0}},
    {{1, 1}, {1, 0}, {0, 0}, {0, 0}},
};

// Column-by-column positions, 4 * column + row, as in the 8x8 scan: scan position 1 is row 0,
// column 1 and maps to 4. The block reader falls back to this order when a block brings no storage
// map of its own.
const uint8_t kZigzag4x4Storage[16] = {0, 4, 1, 2, 5, 8, 12, 9, 6, 3, 7, 10, 13, 14, 11, 15};

#define Z8(i) kZz8[i], kZz8[i + 1], kZz8[i + 2], kZz8[i + 3], kZz8[i + 4], kZz8[i + 5], kZz8[i + 6], kZz8[i + 7]
const uint8_t kZigzag8x8Storage[64] = {Z8(0), Z8(8), Z8(16), Z8(24), Z8(32), Z8(40), Z8(48), Z8(56)};
#undef Z8

#define C8(t, i) t[i], t[i + 1], t[i + 2], t[i + 3], t[i + 4], t[i + 5], t[i + 6], t[i + 7]
#define C48(t) C8(t, 0), C8(t, 8), C8(t, 16), C8(t, 24), C8(t, 32), C8(t, 40)
const uint8_t kCbpFromCodeIntra[48] = {C48(kIntra)};
const uint8_t kCbpFromCodeInter[48] = {C48(kInter)};
// Derived from the same literals as the forward tables, so the two directions cannot drift apart.
const uint8_t kCodeFromCbpIntra[48] = {C48(kIntraInv)};
const uint8_t kCodeFromCbpInter[48] = {C48(kInterInv)};
#undef C48
#undef C8

}  // namespace ns_avc
