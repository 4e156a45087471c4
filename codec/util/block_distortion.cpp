/*
 * Measures how far two pixel blocks differ, with several metrics over thirteen block sizes, and
 * selects the routine for the processor at hand. Templates provide portable kernels, and constant
 * arrays line them up by block size. The rvcCDistortion constructor copies those into its fields,
 * then lets every CPU feature in the flag word install replacements and counts the features as a
 * level. rvc_distortion_level_table builds one row per level from a temporary object, on first
 * use. The Call functions at the end take only the level from the object they are given and call
 * through that row, so altering a kernel field of an object does not change what they run.
 */
#include "codec/util/block_distortion.h"

#include "codec/util/block_distortion_forms.h"
#include "codec/util/cpu_flags.h"

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace ns_util {

// Widths and heights are read as pairs: entry 6 is 16x16 and entry 7 is 16x32. The kernel arrays
// further down use the same order, so a size added or moved here must be added or moved there as
// well.
const int32_t rvcBlockWidth[rvcBlockSizes] = {4, 4, 8, 8, 8, 16, 16, 16, 32, 32, 32, 64, 64};
const int32_t rvcBlockHeight[rvcBlockSizes] = {4, 8, 4, 8, 16, 8, 16, 32, 16, 32, 64, 32, 64};

namespace {

// Sum of absolute differences. The size is a template argument so that each block size becomes a
// function of its own with one common signature, which is what the pointer tables need. The
// largest total, 64 * 64 * 255 = 1044480, fits easily in 32 bits.
template <int W, int H>
uint32_t sad_k(const uint8_t* a, int64_t sa, const uint8_t* b, int64_t sb) {
    uint32_t s = 0;
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) s += static_cast<uint32_t>(std::abs(a[y * sa + x] - b[y * sb + x]));
    return s;
}

// Sum of squared differences on bytes. The worst case is 4096 * 65025 = 266342400, so unlike the
// 16-bit form below this one cannot wrap.
template <int W, int H>
uint32_t ssd_k(const uint8_t* a, int64_t sa, const uint8_t* b, int64_t sb) {
    uint32_t s = 0;
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            const int d = a[y * sa + x] - b[y * sb + x];
            s += static_cast<uint32_t>(d * d);
        }
    return s;
}

template <int W, int H>
uint32_t ssd16_k(const int16_t* a, int64_t sa, const int16_t* b, int64_t sb) {
    uint32_t s = 0;
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            // Two 16-bit samples can differ by 65535, whose square overflows a signed int.
            // Unsigned arithmetic keeps the result defined and still right for negative
            // differences: -3 becomes 2^32 - 3, and its square modulo 2^32 is 9.
            const uint32_t d = static_cast<uint32_t>(a[y * sa + x] - b[y * sb + x]);
            s += d * d;  // modulo 2^32
        }
    return s;
}

// Sum of squares of a single 16-bit block, also modulo 2^32. One sample of -32768 adds 2^30, so
// four of them already wrap the sum to 0; the result is exact only while the true energy stays
// below 2^32.
template <int W, int H>
uint32_t energy16_k(const int16_t* a, int64_t sa) {
    uint32_t s = 0;
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            const uint32_t v = static_cast<uint32_t>(static_cast<int32_t>(a[y * sa + x]));
            s += v * v;
        }
    return s;
}

// Sum of |H D H| over a 4-wide block of differences, `cols` 4x4 blocks side by side.
uint32_t hadamard4_sum(const uint8_t* a, int64_t sa, const uint8_t* b, int64_t sb, int blocks) {
    uint32_t sum = 0;
    for (int blk = 0; blk < blocks; ++blk) {
        int d[4][4], t[4][4];
        for (int y = 0; y < 4; ++y)
            for (int x = 0; x < 4; ++x) d[y][x] = a[y * sa + blk * 4 + x] - b[y * sb + blk * 4 + x];
        // First pass, along the rows: two rounds of sums and differences turn four differences
        // into four coefficients. They do not come out in frequency order, which does not matter
        // because only their absolute values are added up.
        for (int y = 0; y < 4; ++y) {
            const int s0 = d[y][0] + d[y][1], s1 = d[y][0] - d[y][1], s2 = d[y][2] + d[y][3], s3 = d[y][2] - d[y][3];
            t[y][0] = s0 + s2;
            t[y][1] = s1 + s3;
            t[y][2] = s0 - s2;
            t[y][3] = s1 - s3;
        }
        // Second pass, down the columns, adding the magnitudes at once. A flat difference of 1
        // puts everything into one coefficient of 16, while a single differing sample spreads into
        // sixteen coefficients of size 1. Both total 16, whereas a plain SAD would give 16 and 1.
        for (int x = 0; x < 4; ++x) {
            const int s0 = t[0][x] + t[1][x], s1 = t[0][x] - t[1][x], s2 = t[2][x] + t[3][x], s3 = t[2][x] - t[3][x];
            sum += static_cast<uint32_t>(std::abs(s0 + s2) + std::abs(s1 + s3) + std::abs(s0 - s2) + std::abs(s1 - s3));
        }
    }
    return sum;
}

// The halving loses nothing: all sixteen coefficients of a 4x4 block have the same parity, so
// their sum is even. A flat difference of 1 gives 16 >> 1 = 8.
uint32_t satd4x4(const uint8_t* a, int64_t sa, const uint8_t* b, int64_t sb) { return hadamard4_sum(a, sa, b, sb, 1) >> 1; }
// Halves the total of two blocks once, which equals the sum of two separate 4x4 results because
// each of those totals is even.
uint32_t satd8x4(const uint8_t* a, int64_t sa, const uint8_t* b, int64_t sb) { return hadamard4_sum(a, sa, b, sb, 2) >> 1; }
// Two 4x4 blocks on top of each other; the 8-wide tile used by satd_k would read four columns too
// many here.
uint32_t satd4x8(const uint8_t* a, int64_t sa, const uint8_t* b, int64_t sb) {
    return satd4x4(a, sa, b, sb) + satd4x4(a + 4 * sa, sa, b + 4 * sb, sb);
}
// Covers the block with 8x4 tiles, so W must be a multiple of 8 and H a multiple of 4. A 16x16
// block takes eight tiles.
template <int W, int H>
uint32_t satd_k(const uint8_t* a, int64_t sa, const uint8_t* b, int64_t sb) {
    uint32_t s = 0;
    for (int y = 0; y < H; y += 4)
        for (int x = 0; x < W; x += 8) s += satd8x4(a + y * sa + x, sa, b + y * sb + x, sb);
    return s;
}

// Same idea as the 4x4 transform but with one 8x8 Hadamard transform, which gathers a smooth
// difference over a larger area. A flat difference of 1 leaves a single coefficient of 64, and (64
// + 2) >> 2 returns 16.
uint32_t sa8d8x8(const uint8_t* a, int64_t sa, const uint8_t* b, int64_t sb) {
    int d[8][8];
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x) d[y][x] = a[y * sa + x] - b[y * sb + x];
    // Transforms eight values in place, pairing neighbours at distance 1, then 2, then 4. Both p
    // and q are read before either slot is written. The step selects the direction: 1 walks along
    // a row, 8 walks down a column of the 8x8 array.
    auto h8 = [](int* v, int step) {
        for (int len = 1; len < 8; len <<= 1)
            for (int i = 0; i < 8; i += 2 * len)
                for (int j = i; j < i + len; ++j) {
                    const int p = v[j * step], q = v[(j + len) * step];
                    v[j * step] = p + q;
                    v[(j + len) * step] = p - q;
                }
    };
    for (int y = 0; y < 8; ++y) h8(&d[y][0], 1);
    for (int x = 0; x < 8; ++x) h8(&d[0][x], 8);
    uint32_t s = 0;
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x) s += static_cast<uint32_t>(std::abs(d[y][x]));
    // Scales by a quarter, rounding to nearest, where the 4x4 form scales by a half.
    return (s + 2) >> 2;
}
// Rounds each 8x8 tile separately before adding, so a 16x16 result is exactly the sum of its four
// 8x8 results. W and H must be multiples of 8.
template <int W, int H>
uint32_t sa8d_k(const uint8_t* a, int64_t sa, const uint8_t* b, int64_t sb) {
    uint32_t s = 0;
    for (int y = 0; y < H; y += 8)
        for (int x = 0; x < W; x += 8) s += sa8d8x8(a + y * sa + x, sa, b + y * sb + x, sb);
    return s;
}

// Largest absolute difference of any sample pair, from 0 to 255. It visits the whole block without
// stopping early, and the equality, tolerance and half-mask kernels below are all built on it.
template <int W, int H>
uint32_t maxdiff_k(const uint8_t* a, int64_t sa, const uint8_t* b, int64_t sb) {
    int m = 0;
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) m = std::max(m, std::abs(a[y * sa + x] - b[y * sb + x]));
    return static_cast<uint32_t>(m);
}
// Returns 1 when every sample matches, so a true result means equal, not different.
template <int N>
uint32_t equal_k(const uint8_t* a, int64_t sa, const uint8_t* b, int64_t sb) {
    return maxdiff_k<N, N>(a, sa, b, sb) == 0 ? 1 : 0;
}
// The comparison with T + 1 lets a difference of exactly T pass: with T = 1, a largest difference
// of 1 returns 1 and a difference of 2 returns 0.
template <int N, int T>
uint32_t near_k(const uint8_t* a, int64_t sa, const uint8_t* b, int64_t sb) {
    return maxdiff_k<N, N>(a, sa, b, sb) < T + 1 ? 1 : 0;
}
// Two NxN halves side by side: bit 0 left, bit 1 right.
template <int N>
uint32_t differ_halves_k(const uint8_t* a, int64_t sa, const uint8_t* b, int64_t sb) {
    // The sense is the reverse of equal_k: a set bit marks a half that changed. 0 means both
    // halves match, and 2 means that only the right one differs.
    return (maxdiff_k<N, N>(a, sa, b, sb) != 0 ? 1u : 0u) | (maxdiff_k<N, N>(a + N, sa, b + N, sb) != 0 ? 2u : 0u);
}
// The tolerant form of the mask above. A bit is set once its half has a difference greater than T,
// so each bit is the opposite of near_k on that half.
template <int N, int T>
uint32_t far_halves_k(const uint8_t* a, int64_t sa, const uint8_t* b, int64_t sb) {
    return (maxdiff_k<N, N>(a, sa, b, sb) > T ? 1u : 0u) | (maxdiff_k<N, N>(a + N, sa, b + N, sb) > T ? 2u : 0u);
}
// Packs two results into one word, the left half in the upper 16 bits and the right in the lower.
// Neither exceeds 255, so the addition cannot carry between them: left 3 and right 5 give 3 *
// 65536 + 5 = 196613.
template <int N>
uint32_t maxdiff_halves_k(const uint8_t* a, int64_t sa, const uint8_t* b, int64_t sb) {
    return (maxdiff_k<N, N>(a, sa, b, sb) << 16) + maxdiff_k<N, N>(a + N, sa, b + N, sb);
}

// Scores the four one-sample moves around ref in the fixed order up, down, left, right. The block
// itself stays put. One row above and below and one column on either side of the reference block
// must be readable, and the centre position is not scored.
template <int W, int H>
void cross4_k(const uint8_t* blk, int64_t sb, const uint8_t* ref, int64_t sr, uint32_t out[4]) {
    out[0] = sad_k<W, H>(blk, sb, ref - sr, sr);
    out[1] = sad_k<W, H>(blk, sb, ref + sr, sr);
    out[2] = sad_k<W, H>(blk, sb, ref - 1, sr);
    out[3] = sad_k<W, H>(blk, sb, ref + 1, sr);
}

// SADs of the four 8x8 quarters in the order top left, top right, bottom left, bottom right. Their
// sum equals the 16x16 SAD of the same blocks.
void quad16x16(const uint8_t* a, int64_t sa, const uint8_t* b, int64_t sb, uint32_t out[4]) {
    out[0] = sad_k<8, 8>(a, sa, b, sb);
    out[1] = sad_k<8, 8>(a + 8, sa, b + 8, sb);
    out[2] = sad_k<8, 8>(a + 8 * sa, sa, b + 8 * sb, sb);
    out[3] = sad_k<8, 8>(a + 8 * sa + 8, sa, b + 8 * sb + 8, sb);
}

// The plain kernels by name, as the table holds them (the constructor stores
// them into its fields of the same names). The aligned arrays and the two
// 16x16 identity tests hold the same routines as their twins.
namespace distortion_plain {
constexpr rvcPairKernel Sad4x4 = &sad_k<4, 4>;
constexpr rvcPairKernel Sad4x8 = &sad_k<4, 8>;
constexpr rvcPairKernel Sad8x4 = &sad_k<8, 4>;
constexpr rvcPairKernel Sad8x8 = &sad_k<8, 8>;
constexpr rvcPairKernel Sad8x16 = &sad_k<8, 16>;
constexpr rvcPairKernel Sad16x8 = &sad_k<16, 8>;
constexpr rvcPairKernel Sad16x16 = &sad_k<16, 16>;
constexpr rvcPairKernel Sad16x32 = &sad_k<16, 32>;
constexpr rvcPairKernel Sad32x16 = &sad_k<32, 16>;
constexpr rvcPairKernel Sad32x32 = &sad_k<32, 32>;
constexpr rvcPairKernel Sad32x64 = &sad_k<32, 64>;
constexpr rvcPairKernel Sad64x32 = &sad_k<64, 32>;
constexpr rvcPairKernel Sad64x64 = &sad_k<64, 64>;
constexpr rvcPairKernel SadAligned4x4 = Sad4x4;
constexpr rvcPairKernel SadAligned4x8 = Sad4x8;
constexpr rvcPairKernel SadAligned8x4 = Sad8x4;
constexpr rvcPairKernel SadAligned8x8 = Sad8x8;
constexpr rvcPairKernel SadAligned8x16 = Sad8x16;
constexpr rvcPairKernel SadAligned16x8 = Sad16x8;
constexpr rvcPairKernel SadAligned16x16 = Sad16x16;
constexpr rvcPairKernel SadAligned16x32 = Sad16x32;
constexpr rvcPairKernel SadAligned32x16 = Sad32x16;
constexpr rvcPairKernel SadAligned32x32 = Sad32x32;
constexpr rvcPairKernel SadAligned32x64 = Sad32x64;
constexpr rvcPairKernel SadAligned64x32 = Sad64x32;
constexpr rvcPairKernel SadAligned64x64 = Sad64x64;
// SadCross4x4 has no object position (null there); the level rows hold it.
constexpr rvcSadCrossKernel SadCross4x4 = &cross4_k<4, 4>;
constexpr rvcSadCrossKernel SadCross4x8 = &cross4_k<4, 8>;
constexpr rvcSadCrossKernel SadCross8x4 = &cross4_k<8, 4>;
constexpr rvcSadCrossKernel SadCross8x8 = &cross4_k<8, 8>;
constexpr rvcSadCrossKernel SadCross8x16 = &cross4_k<8, 16>;
constexpr rvcSadCrossKernel SadCross16x8 = &cross4_k<16, 8>;
constexpr rvcSadCrossKernel SadCross16x16 = &cross4_k<16, 16>;
constexpr rvcSadCrossKernel SadCross16x32 = &cross4_k<16, 32>;
constexpr rvcSadCrossKernel SadCross32x16 = &cross4_k<32, 16>;
constexpr rvcSadCrossKernel SadCross32x32 = &cross4_k<32, 32>;
constexpr rvcSadCrossKernel SadCross32x64 = &cross4_k<32, 64>;
constexpr rvcSadCrossKernel SadCross64x32 = &cross4_k<64, 32>;
constexpr rvcSadCrossKernel SadCross64x64 = &cross4_k<64, 64>;
// The two 4-wide sizes need their own functions because satd_k works in tiles 8 samples wide.
constexpr rvcPairKernel Satd4x4 = &satd4x4;
constexpr rvcPairKernel Satd4x8 = &satd4x8;
constexpr rvcPairKernel Satd8x4 = &satd8x4;
constexpr rvcPairKernel Satd8x8 = &satd_k<8, 8>;
constexpr rvcPairKernel Satd8x16 = &satd_k<8, 16>;
constexpr rvcPairKernel Satd16x8 = &satd_k<16, 8>;
constexpr rvcPairKernel Satd16x16 = &satd_k<16, 16>;
constexpr rvcPairKernel Satd16x32 = &satd_k<16, 32>;
constexpr rvcPairKernel Satd32x16 = &satd_k<32, 16>;
constexpr rvcPairKernel Satd32x32 = &satd_k<32, 32>;
constexpr rvcPairKernel Satd32x64 = &satd_k<32, 64>;
constexpr rvcPairKernel Satd64x32 = &satd_k<64, 32>;
constexpr rvcPairKernel Satd64x64 = &satd_k<64, 64>;
constexpr rvcPairKernel SatdAligned4x4 = Satd4x4;
constexpr rvcPairKernel SatdAligned4x8 = Satd4x8;
constexpr rvcPairKernel SatdAligned8x4 = Satd8x4;
constexpr rvcPairKernel SatdAligned8x8 = Satd8x8;
constexpr rvcPairKernel SatdAligned8x16 = Satd8x16;
constexpr rvcPairKernel SatdAligned16x8 = Satd16x8;
constexpr rvcPairKernel SatdAligned16x16 = Satd16x16;
constexpr rvcPairKernel SatdAligned16x32 = Satd16x32;
constexpr rvcPairKernel SatdAligned32x16 = Satd32x16;
constexpr rvcPairKernel SatdAligned32x32 = Satd32x32;
constexpr rvcPairKernel SatdAligned32x64 = Satd32x64;
constexpr rvcPairKernel SatdAligned64x32 = Satd64x32;
constexpr rvcPairKernel SatdAligned64x64 = Satd64x64;
// A block with a side of 4 holds no 8x8 tile, so these three sizes fall back to the 4x4 transform.
// The scale differs too: a flat difference of 1 costs 8 per 16 samples here but 16 per 64 samples
// from 8x8 upwards, so costs on either side of that border are not directly comparable.
constexpr rvcPairKernel Sa8d4x4 = Satd4x4;
constexpr rvcPairKernel Sa8d4x8 = Satd4x8;
constexpr rvcPairKernel Sa8d8x4 = Satd8x4;
constexpr rvcPairKernel Sa8d8x8 = &sa8d_k<8, 8>;
constexpr rvcPairKernel Sa8d8x16 = &sa8d_k<8, 16>;
constexpr rvcPairKernel Sa8d16x8 = &sa8d_k<16, 8>;
constexpr rvcPairKernel Sa8d16x16 = &sa8d_k<16, 16>;
constexpr rvcPairKernel Sa8d16x32 = &sa8d_k<16, 32>;
constexpr rvcPairKernel Sa8d32x16 = &sa8d_k<32, 16>;
constexpr rvcPairKernel Sa8d32x32 = &sa8d_k<32, 32>;
constexpr rvcPairKernel Sa8d32x64 = &sa8d_k<32, 64>;
constexpr rvcPairKernel Sa8d64x32 = &sa8d_k<64, 32>;
constexpr rvcPairKernel Sa8d64x64 = &sa8d_k<64, 64>;
constexpr rvcPairKernel Sa8dAligned4x4 = Sa8d4x4;
constexpr rvcPairKernel Sa8dAligned4x8 = Sa8d4x8;
constexpr rvcPairKernel Sa8dAligned8x4 = Sa8d8x4;
constexpr rvcPairKernel Sa8dAligned8x8 = Sa8d8x8;
constexpr rvcPairKernel Sa8dAligned8x16 = Sa8d8x16;
constexpr rvcPairKernel Sa8dAligned16x8 = Sa8d16x8;
constexpr rvcPairKernel Sa8dAligned16x16 = Sa8d16x16;
constexpr rvcPairKernel Sa8dAligned16x32 = Sa8d16x32;
constexpr rvcPairKernel Sa8dAligned32x16 = Sa8d32x16;
constexpr rvcPairKernel Sa8dAligned32x32 = Sa8d32x32;
constexpr rvcPairKernel Sa8dAligned32x64 = Sa8d32x64;
constexpr rvcPairKernel Sa8dAligned64x32 = Sa8d64x32;
constexpr rvcPairKernel Sa8dAligned64x64 = Sa8d64x64;
constexpr rvcPairKernel Ssd4x4 = &ssd_k<4, 4>;
constexpr rvcPairKernel Ssd4x8 = &ssd_k<4, 8>;
constexpr rvcPairKernel Ssd8x4 = &ssd_k<8, 4>;
constexpr rvcPairKernel Ssd8x8 = &ssd_k<8, 8>;
constexpr rvcPairKernel Ssd8x16 = &ssd_k<8, 16>;
constexpr rvcPairKernel Ssd16x8 = &ssd_k<16, 8>;
constexpr rvcPairKernel Ssd16x16 = &ssd_k<16, 16>;
constexpr rvcPairKernel Ssd16x32 = &ssd_k<16, 32>;
constexpr rvcPairKernel Ssd32x16 = &ssd_k<32, 16>;
constexpr rvcPairKernel Ssd32x32 = &ssd_k<32, 32>;
constexpr rvcPairKernel Ssd32x64 = &ssd_k<32, 64>;
constexpr rvcPairKernel Ssd64x32 = &ssd_k<64, 32>;
constexpr rvcPairKernel Ssd64x64 = &ssd_k<64, 64>;
constexpr rvcShortPairKernel SsdShort4x4 = &ssd16_k<4, 4>;
constexpr rvcShortPairKernel SsdShort4x8 = &ssd16_k<4, 8>;
constexpr rvcShortPairKernel SsdShort8x4 = &ssd16_k<8, 4>;
constexpr rvcShortPairKernel SsdShort8x8 = &ssd16_k<8, 8>;
constexpr rvcShortPairKernel SsdShort8x16 = &ssd16_k<8, 16>;
constexpr rvcShortPairKernel SsdShort16x8 = &ssd16_k<16, 8>;
constexpr rvcShortPairKernel SsdShort16x16 = &ssd16_k<16, 16>;
constexpr rvcShortPairKernel SsdShort16x32 = &ssd16_k<16, 32>;
constexpr rvcShortPairKernel SsdShort32x16 = &ssd16_k<32, 16>;
constexpr rvcShortPairKernel SsdShort32x32 = &ssd16_k<32, 32>;
constexpr rvcShortPairKernel SsdShort32x64 = &ssd16_k<32, 64>;
constexpr rvcShortPairKernel SsdShort64x32 = &ssd16_k<64, 32>;
constexpr rvcShortPairKernel SsdShort64x64 = &ssd16_k<64, 64>;
constexpr rvcSumSqShortKernel SumSqShort4x4 = &energy16_k<4, 4>;
constexpr rvcSumSqShortKernel SumSqShort4x8 = &energy16_k<4, 8>;
constexpr rvcSumSqShortKernel SumSqShort8x4 = &energy16_k<8, 4>;
constexpr rvcSumSqShortKernel SumSqShort8x8 = &energy16_k<8, 8>;
constexpr rvcSumSqShortKernel SumSqShort8x16 = &energy16_k<8, 16>;
constexpr rvcSumSqShortKernel SumSqShort16x8 = &energy16_k<16, 8>;
constexpr rvcSumSqShortKernel SumSqShort16x16 = &energy16_k<16, 16>;
constexpr rvcSumSqShortKernel SumSqShort16x32 = &energy16_k<16, 32>;
constexpr rvcSumSqShortKernel SumSqShort32x16 = &energy16_k<32, 16>;
constexpr rvcSumSqShortKernel SumSqShort32x32 = &energy16_k<32, 32>;
constexpr rvcSumSqShortKernel SumSqShort32x64 = &energy16_k<32, 64>;
constexpr rvcSumSqShortKernel SumSqShort64x32 = &energy16_k<64, 32>;
constexpr rvcSumSqShortKernel SumSqShort64x64 = &energy16_k<64, 64>;
constexpr rvcPairKernel Same8x8 = &equal_k<8>;
constexpr rvcPairKernel Same16x16 = &equal_k<16>;
constexpr rvcPairKernel SameAligned16x16 = Same16x16;
// The template argument is the size of one half, while the name gives the whole area: two 16x16
// halves make 32x16. The tolerant masks and the pair maxima below follow the same rule.
constexpr rvcPairKernel DiffMask32x16 = &differ_halves_k<16>;
constexpr rvcPairKernel DiffMask16x8 = &differ_halves_k<8>;
constexpr rvcPairKernel Same8x8Tol1 = &near_k<8, 1>;
constexpr rvcPairKernel Same8x8Tol2 = &near_k<8, 2>;
constexpr rvcPairKernel Same16x16Tol1 = &near_k<16, 1>;
constexpr rvcPairKernel Same16x16Tol2 = &near_k<16, 2>;
constexpr rvcPairKernel DiffMask32x16Tol1 = &far_halves_k<16, 1>;
constexpr rvcPairKernel DiffMask32x16Tol2 = &far_halves_k<16, 2>;
constexpr rvcPairKernel DiffMask16x8Tol1 = &far_halves_k<8, 1>;
constexpr rvcPairKernel DiffMask16x8Tol2 = &far_halves_k<8, 2>;
constexpr rvcPairKernel MaxAbsDiff8x8 = &maxdiff_k<8, 8>;
constexpr rvcPairKernel MaxAbsDiff16x16 = &maxdiff_k<16, 16>;
constexpr rvcPairKernel MaxAbsDiffPair16x8 = &maxdiff_halves_k<8>;
constexpr rvcPairKernel MaxAbsDiffPair32x16 = &maxdiff_halves_k<16>;
constexpr rvcSadQuadKernel SadQuad16x16 = &quad16x16;

// The arrays in BlockSizeIndex order.
constexpr rvcPairKernel kSad[rvcBlockSizes] = {
    Sad4x4,   Sad4x8,   Sad8x4,   Sad8x8,   Sad8x16,  Sad16x8,  Sad16x16,
    Sad16x32, Sad32x16, Sad32x32, Sad32x64, Sad64x32, Sad64x64,
};
constexpr rvcPairKernel kSadAligned[rvcBlockSizes] = {
    SadAligned4x4,   SadAligned4x8,   SadAligned8x4,   SadAligned8x8,   SadAligned8x16,
    SadAligned16x8,  SadAligned16x16, SadAligned16x32, SadAligned32x16, SadAligned32x32,
    SadAligned32x64, SadAligned64x32, SadAligned64x64,
};
constexpr rvcSadCrossKernel kSadCross[rvcBlockSizes] = {
    SadCross4x4,   SadCross4x8,   SadCross8x4,   SadCross8x8,   SadCross8x16,  SadCross16x8,  SadCross16x16,
    SadCross16x32, SadCross32x16, SadCross32x32, SadCross32x64, SadCross64x32, SadCross64x64,
};
constexpr rvcPairKernel kSatd[rvcBlockSizes] = {
    Satd4x4,   Satd4x8,   Satd8x4,   Satd8x8,   Satd8x16,  Satd16x8,  Satd16x16,
    Satd16x32, Satd32x16, Satd32x32, Satd32x64, Satd64x32, Satd64x64,
};
constexpr rvcPairKernel kSa8d[rvcBlockSizes] = {
    Sa8d4x4,   Sa8d4x8,   Sa8d8x4,   Sa8d8x8,   Sa8d8x16,  Sa8d16x8,  Sa8d16x16,
    Sa8d16x32, Sa8d32x16, Sa8d32x32, Sa8d32x64, Sa8d64x32, Sa8d64x64,
};
constexpr rvcPairKernel kSatdAligned[rvcBlockSizes] = {
    SatdAligned4x4,   SatdAligned4x8,   SatdAligned8x4,   SatdAligned8x8,   SatdAligned8x16,
    SatdAligned16x8,  SatdAligned16x16, SatdAligned16x32, SatdAligned32x16, SatdAligned32x32,
    SatdAligned32x64, SatdAligned64x32, SatdAligned64x64,
};
constexpr rvcPairKernel kSa8dAligned[rvcBlockSizes] = {
    Sa8dAligned4x4,   Sa8dAligned4x8,   Sa8dAligned8x4,   Sa8dAligned8x8,   Sa8dAligned8x16,
    Sa8dAligned16x8,  Sa8dAligned16x16, Sa8dAligned16x32, Sa8dAligned32x16, Sa8dAligned32x32,
    Sa8dAligned32x64, Sa8dAligned64x32, Sa8dAligned64x64,
};
constexpr rvcPairKernel kSsd[rvcBlockSizes] = {
    Ssd4x4,   Ssd4x8,   Ssd8x4,   Ssd8x8,   Ssd8x16,  Ssd16x8,  Ssd16x16,
    Ssd16x32, Ssd32x16, Ssd32x32, Ssd32x64, Ssd64x32, Ssd64x64,
};
constexpr rvcShortPairKernel kSsdShort[rvcBlockSizes] = {
    SsdShort4x4,   SsdShort4x8,   SsdShort8x4,   SsdShort8x8,   SsdShort8x16,  SsdShort16x8,  SsdShort16x16,
    SsdShort16x32, SsdShort32x16, SsdShort32x32, SsdShort32x64, SsdShort64x32, SsdShort64x64,
};
constexpr rvcSumSqShortKernel kSumSqShort[rvcBlockSizes] = {
    SumSqShort4x4,   SumSqShort4x8,   SumSqShort8x4,   SumSqShort8x8,   SumSqShort8x16,
    SumSqShort16x8,  SumSqShort16x16, SumSqShort16x32, SumSqShort32x16, SumSqShort32x32,
    SumSqShort32x64, SumSqShort64x32, SumSqShort64x64,
};

}  // namespace distortion_plain
}  // namespace

// Fills each field with a portable kernel first and only then runs the install routines, so a
// routine may replace just some of the entries. Reversing the two steps would overwrite the
// installed variants.
rvcCDistortion::rvcCDistortion(uint32_t cpu_flags) {
    // Positions 0..129: the ten arrays; the 4x4 SadCross position stays null.
    std::copy(distortion_plain::kSad, distortion_plain::kSad + rvcBlockSizes, this->Sad);
    std::copy(distortion_plain::kSadAligned, distortion_plain::kSadAligned + rvcBlockSizes, this->SadAligned);
    std::copy(distortion_plain::kSadCross, distortion_plain::kSadCross + rvcBlockSizes, this->SadCross);
    // The copy above has just filled this slot, so it is cleared again here. The level rows put a
    // kernel back, which is why 4x4 cross searches go through CallSadCross4.
    this->SadCross[kBlock4x4] = nullptr;
    std::copy(distortion_plain::kSatd, distortion_plain::kSatd + rvcBlockSizes, this->Satd);
    std::copy(distortion_plain::kSa8d, distortion_plain::kSa8d + rvcBlockSizes, this->Sa8d);
    std::copy(distortion_plain::kSatdAligned, distortion_plain::kSatdAligned + rvcBlockSizes, this->SatdAligned);
    std::copy(distortion_plain::kSa8dAligned, distortion_plain::kSa8dAligned + rvcBlockSizes, this->Sa8dAligned);
    std::copy(distortion_plain::kSsd, distortion_plain::kSsd + rvcBlockSizes, this->Ssd);
    std::copy(distortion_plain::kSsdShort, distortion_plain::kSsdShort + rvcBlockSizes, this->SsdShort);
    std::copy(distortion_plain::kSumSqShort, distortion_plain::kSumSqShort + rvcBlockSizes, this->SumSqShort);
    // Positions 130..147.
    this->Same8x8 = distortion_plain::Same8x8;
    this->Same16x16 = distortion_plain::Same16x16;
    this->SameAligned16x16 = distortion_plain::SameAligned16x16;
    this->DiffMask32x16 = distortion_plain::DiffMask32x16;
    this->DiffMask16x8 = distortion_plain::DiffMask16x8;
    this->Same8x8Tol1 = distortion_plain::Same8x8Tol1;
    this->Same8x8Tol2 = distortion_plain::Same8x8Tol2;
    this->Same16x16Tol1 = distortion_plain::Same16x16Tol1;
    this->Same16x16Tol2 = distortion_plain::Same16x16Tol2;
    this->DiffMask32x16Tol1 = distortion_plain::DiffMask32x16Tol1;
    this->DiffMask32x16Tol2 = distortion_plain::DiffMask32x16Tol2;
    this->DiffMask16x8Tol1 = distortion_plain::DiffMask16x8Tol1;
    this->DiffMask16x8Tol2 = distortion_plain::DiffMask16x8Tol2;
    this->MaxAbsDiff8x8 = distortion_plain::MaxAbsDiff8x8;
    this->MaxAbsDiff16x16 = distortion_plain::MaxAbsDiff16x16;
    this->MaxAbsDiffPair16x8 = distortion_plain::MaxAbsDiffPair16x8;
    this->MaxAbsDiffPair32x16 = distortion_plain::MaxAbsDiffPair32x16;
    this->SadQuad16x16 = distortion_plain::SadQuad16x16;
    // Each feature of the word adds a level and installs its variants over
    // the earlier ones.
    isaLevelCount = 0;
    // Ties a flag bit to the routine that installs its kernels. The list order matters: where two
    // features supply the same entry, the later one wins.
    struct feature {
        uint32_t bit;
        void (*install)(rvcCDistortion&);
    };
    static constexpr feature features[] = {
#if defined(__x86_64__)
        {cpuflag::sse2, distortion_forms::install_sse2},
        {cpuflag::ssse3, distortion_forms::install_ssse3},
        {cpuflag::sse41, distortion_forms::install_sse41},
        {cpuflag::avx2, distortion_forms::install_avx2},
#else
        {cpuflag::sse2, nullptr},
        {cpuflag::ssse3, nullptr},
        {cpuflag::sse41, nullptr},
        {cpuflag::avx2, nullptr},
#endif
    };
    for (const feature& f : features) {
        // Each bit is tested by itself, and the count says how many were found, not which ones.
        // Row k of the level table stands for the first k features, so object and row agree when
        // the flags have no gaps: sse2 with ssse3 gives 2, the row built from those two.
        if (!(cpu_flags & f.bit)) continue;
        ++isaLevelCount;
        // Without an install routine, as on targets other than x86-64, the level still counts up
        // while the portable kernels stay in place.
        if (f.install) f.install(*this);
    }
}

// Returns null when the allocation fails instead of throwing. The object comes from new, so the
// caller has to delete it.
rvcCDistortion* rvcCreateDistortion(uint32_t cpu_flags) { return new (std::nothrow) rvcCDistortion(cpu_flags); }

}  // namespace ns_util

namespace ns_util {

// The row's fields sit at the entries k that callers index.
#define RVC_LEVEL_ENTRY(field, k) static_assert(offsetof(rvcDistortionLevelRow, field) == (k) * sizeof(void*))
// These checks treat the row as a flat run of pointers and tie each field to its entry number.
// Moving or resizing a field without adapting the matching constant stops the build instead of
// letting an indexed lookup reach the wrong kernel.
RVC_LEVEL_ENTRY(Sad, kLevelSad);
RVC_LEVEL_ENTRY(SadAligned, kLevelSadAligned);
RVC_LEVEL_ENTRY(SadCross, kLevelSadCross);
RVC_LEVEL_ENTRY(SadQuad16x16, kLevelSadQuad16x16);
RVC_LEVEL_ENTRY(Satd, kLevelSatd);
RVC_LEVEL_ENTRY(SatdAligned, kLevelSatdAligned);
RVC_LEVEL_ENTRY(Sa8d, kLevelSa8d);
RVC_LEVEL_ENTRY(Sa8dAligned, kLevelSa8dAligned);
RVC_LEVEL_ENTRY(same_tol, kLevelSameTol);
RVC_LEVEL_ENTRY(diff_mask_tol, kLevelDiffMaskTol);
RVC_LEVEL_ENTRY(same, kLevelSame8x8);
RVC_LEVEL_ENTRY(diff_mask, kLevelDiffMask16x8);
// Entries inside the small arrays are consecutive: 8x8, 16x16, then aligned 16x16 for equality,
// and 16x8 before 32x16 for the masks. make_row has to fill them in that order.
static_assert(kLevelSame16x16 == kLevelSame8x8 + 1 && kLevelSameAligned16x16 == kLevelSame8x8 + 2 &&
              kLevelDiffMask32x16 == kLevelDiffMask16x8 + 1);
#undef RVC_LEVEL_ENTRY
// Rules out padding and fields beyond the counted entries.
static_assert(sizeof(rvcDistortionLevelRow) == kLevelEntries * sizeof(void*));

namespace {
// Row k: what an object built with the first k features installs.
rvcDistortionLevelRow make_row(uint32_t isaLevelCount) {
    // Must keep the order of the constructor's feature list. A count of 2 yields sse2 | ssse3.
    // Counts above 4 would read past this array; the table function below passes 0 to 4.
    static constexpr uint32_t features[] = {cpuflag::sse2, cpuflag::ssse3, cpuflag::sse41, cpuflag::avx2};
    uint32_t word = 0;
    for (uint32_t k = 0; k < isaLevelCount; ++k) word |= features[k];
    // Building this temporary object runs the install routines for the chosen bits, so the row
    // inherits exactly the constructor's choice of kernels. The object can go afterwards because
    // the row keeps only function pointers.
    const rvcCDistortion plain(word);
    rvcDistortionLevelRow r{};
    for (int i = 0; i < rvcBlockSizes; ++i) {
        r.Sad[i] = plain.Sad[i];
        r.SadAligned[i] = plain.SadAligned[i];
        r.SadCross[i] = plain.SadCross[i];
        r.Satd[i] = plain.Satd[i];
        r.SatdAligned[i] = plain.SatdAligned[i];
        r.Sa8d[i] = plain.Sa8d[i];
        r.Sa8dAligned[i] = plain.Sa8dAligned[i];
    }
    // Fills the slot that the constructor cleared. The portable kernel is used at every level,
    // whatever the features.
    r.SadCross[kBlock4x4] = distortion_plain::SadCross4x4;
    r.SadQuad16x16 = plain.SadQuad16x16;
    // Grouped by size, then tolerance: 8x8 with 1 and 2, then 16x16 with 1 and 2. CallNear8x8 and
    // CallNear16x16 rely on these positions.
    r.same_tol[0] = plain.Same8x8Tol1;
    r.same_tol[1] = plain.Same8x8Tol2;
    r.same_tol[2] = plain.Same16x16Tol1;
    r.same_tol[3] = plain.Same16x16Tol2;
    // The same layout for the masks, with 16x8 ahead of 32x16, although the object lists 32x16
    // first.
    r.diff_mask_tol[0] = plain.DiffMask16x8Tol1;
    r.diff_mask_tol[1] = plain.DiffMask16x8Tol2;
    r.diff_mask_tol[2] = plain.DiffMask32x16Tol1;
    r.diff_mask_tol[3] = plain.DiffMask32x16Tol2;
    r.same[0] = plain.Same8x8;
    r.same[1] = plain.Same16x16;
    r.same[2] = plain.SameAligned16x16;
    r.diff_mask[0] = plain.DiffMask16x8;
    r.diff_mask[1] = plain.DiffMask32x16;
    return r;
}
}  // namespace

// The returned reference stays valid for the rest of the program, since the rows are static
// locals. The language initialises each of them once even when several threads ask at the same
// time.
const rvcDistortionLevelRow& rvc_distortion_level_table(uint32_t isaLevelCount) {
    // Each row is made on its first use: making a row runs the install
    // routines of its levels, which are compiled with their instruction sets'
    // flags and so must not run on a processor that lacks them.
    switch (isaLevelCount) {
        // Each level needs a static of its own: a single shared one would keep the row of
        // whichever count was asked for first.
        case 0: {
            static const rvcDistortionLevelRow row = make_row(0);
            return row;
        }
        case 1: {
            static const rvcDistortionLevelRow row = make_row(1);
            return row;
        }
        case 2: {
            static const rvcDistortionLevelRow row = make_row(2);
            return row;
        }
        case 3: {
            static const rvcDistortionLevelRow row = make_row(3);
            return row;
        }
        // Serves 4 and any larger count, so a caller must not pass a number above what the
        // processor's features justify.
        default: {
            static const rvcDistortionLevelRow row = make_row(4);
            return row;
        }
    }
}

namespace {
// Finds the row from the level alone. The first call for a level also pays for building its row;
// later calls only look it up.
const rvcDistortionLevelRow& row(const rvcCDistortion& d) { return rvc_distortion_level_table(d.isaLevelCount); }
}  // namespace

// The index s is a block size position from 0 to 12 and is not checked here or in the other
// size-indexed calls. For s = 6 the call compares 16x16 samples.
uint32_t CallSad(const rvcCDistortion& d, int32_t s, const uint8_t* a, int64_t sa, const uint8_t* b, int64_t sb) {
    return row(d).Sad[s](a, sa, b, sb);
}
// At level 0 this runs the very same routine as CallSad, because the portable aligned entries are
// aliases.
uint32_t CallSadAligned(const rvcCDistortion& d, int32_t s, const uint8_t* a, int64_t sa, const uint8_t* b,
                        int64_t sb) {
    return row(d).SadAligned[s](a, sa, b, sb);
}
// Accepts s = 0 as well, although the constructor clears that position in the object's own array.
// Results arrive as up, down, left, right.
void CallSadCross4(const rvcCDistortion& d, int32_t s, const uint8_t* block, int64_t sb, const uint8_t* ref, int64_t sr,
                   uint32_t out[4]) {
    row(d).SadCross[s](block, sb, ref, sr, out);
}
// The first block must be packed with 16 bytes per row, as its stride is fixed here; only the
// second block has a free stride.
void CallSadQuad(const rvcCDistortion& d, const uint8_t* a, const uint8_t* b, int64_t sb, SadQuad out) {
    row(d).SadQuad16x16(a, 16, b, sb, out);
}
uint32_t CallSatd(const rvcCDistortion& d, int32_t s, const uint8_t* a, int64_t sa, const uint8_t* b, int64_t sb) {
    return row(d).Satd[s](a, sa, b, sb);
}
uint32_t CallSatdAligned(const rvcCDistortion& d, int32_t s, const uint8_t* a, int64_t sa, const uint8_t* b,
                         int64_t sb) {
    return row(d).SatdAligned[s](a, sa, b, sb);
}
// For the sizes with a side of 4, the portable entries yield the 4x4-based cost, not an 8x8
// transform.
uint32_t CallSa8dAligned(const rvcCDistortion& d, int32_t s, const uint8_t* a, int64_t sa, const uint8_t* b,
                         int64_t sb) {
    return row(d).Sa8dAligned[s](a, sa, b, sb);
}
// A tolerance of 0 selects the exact test and 1 the tolerance-1 test; every other value ends up at
// tolerance 2, so t = 5 still rejects a difference of 3. Block a is packed with 8 bytes per row.
uint32_t CallNear8x8(const rvcCDistortion& d, int32_t t, const uint8_t* a, const uint8_t* b, int64_t sb) {
    return (t == 0 ? row(d).same[0] : row(d).same_tol[t == 1 ? 0 : 1])(a, 8, b, sb);
}
// Works like the 8x8 form but uses positions 2 and 3 of the tolerance array and a packed stride of
// 16.
uint32_t CallNear16x16(const rvcCDistortion& d, int32_t t, const uint8_t* a, const uint8_t* b, int64_t sb) {
    return (t == 0 ? row(d).same[1] : row(d).same_tol[t == 1 ? 2 : 3])(a, 16, b, sb);
}
// Gives the same answer as CallNear8x8 with t = 0, without the selection.
uint32_t CallEqual8x8(const rvcCDistortion& d, const uint8_t* a, const uint8_t* b, int64_t sb) {
    return row(d).same[0](a, 8, b, sb);
}
// Uses the general 16x16 entry; the aligned one sits at index 2.
uint32_t CallEqual16x16(const rvcCDistortion& d, const uint8_t* a, const uint8_t* b, int64_t sb) {
    return row(d).same[1](a, 16, b, sb);
}

}  // namespace ns_util
