// The kernel family of the cubic resampler (rvcCUpsample): the row kernels
// of its two passes, plain C++ reference first, and the cubic weight.
//
// Taps are signed 16-bit with 14 fraction bits, the taps of one position
// summing to 16384. The horizontal pass writes 16-bit intermediate samples
// with 6 fraction bits (which may fall below 0 or above 255 x 64 where the
// filter rings); the vertical pass turns them back into bytes.
//
// Vertical kernel (src, taps, dst, count, stride, tap_count): src is the
// intermediate row of the first tap; for each i < count,
//   dst[i] = clamp((2^19 + sum over k of taps[k] x src[i + k x stride]) >> 20, 0, 255),
// stride in samples.
// Horizontal kernel (src, taps, dst, rows, src_stride, dst_stride, channels,
// tap_count): one output position for a run of rows; for each row r and
// channel c,
//   dst[r x dst_stride + c] = (128 + sum over k of taps[k] x src[r x src_stride + c + k x channels]) >> 8,
// dst_stride in samples.
// The reference takes any tap count and channel count; a table slot serves
// one padded tap count (4, 8 or 12) and, for the horizontal pass, one
// channel count (1, 3 or 4), and may ignore those two arguments.
//
// The routines: rvcCUpsample_kernel0_c (the vertical positions of the plain
// table) and rvcCUpsample_kernel3_c (its horizontal positions);
// rvcCUpsample_weight_cubic gives the taps. The "sse2" form holds
// rvcCUpsample_kernel0_sse2 .. rvcCUpsample_kernel11_sse2; the "ssse3" form
// replaces position 6 (8 taps, one channel) with rvcCUpsample_kernel6_ssse3;
// the "avx2" form keeps those and adds the one-channel row kernels beside the
// table (horizontal_row4, horizontal_row4_blocks).
#pragma once

#include "common/platform/util/h/kernel_family.h"

#include <cstddef>
#include <cstdint>
#include <span>

namespace ns_vpp::kernels::upsample {

using vertical_fn = void (*)(const int16_t* src, const int16_t* taps, uint8_t* dst, int32_t count, int64_t stride,
                             int32_t tap_count);
using horizontal_fn = void (*)(const uint8_t* src, const int16_t* taps, int16_t* dst, int32_t rows, int64_t src_stride,
                               int64_t dst_stride, int32_t channels, int32_t tap_count);
// Horizontal row kernel, one channel and 4 taps a position: the `count`
// positions of one row of src_len bytes; for each i < count,
//   dst[i] = (128 + sum over k < 4 of taps[4 i + k] x src[first[i] + k]) >> 8
// (the low 16 bits, as the horizontal kernel stores them), with
// first[i] + 4 <= src_len. Nothing past src_len is read.
using row4_fn = void (*)(const uint8_t* src, int32_t src_len, const int32_t* first, const int16_t* taps, int16_t* dst,
                         int32_t count);

// A row's leading positions prepared once per scale for a vector row kernel:
// blocks of 16 positions, positions 0-7 of a block taking their bytes from
// the 16 bytes at start[0] and positions 8-15 from the 16 at start[1]. Each
// of the four registers holds 16 words in two 8-word halves (half h for
// positions 8h..8h+7): register j, word 8h + 2s + t is tap 2 (j / 2) + t of
// position 8h + 4 (j % 2) + s. control[j][2w] is the offset of that tap's
// byte from start[h], control[j][2w + 1] is -1 (a zero high byte);
// weight[j][w] is its tap.
struct alignas(32) row_block {
    int8_t control[4][32];
    int16_t weight[4][16];
    int32_t start[2];
    int32_t pad[6];
};
// Block row kernel: `rows` rows of src (stride src_stride), `blocks` blocks
// from the row's position 0, into dst (stride dst_stride, samples); each
// output as horizontal_row4_ref computes it from the windows and taps the
// blocks were prepared from. Reads only the blocks' 16-byte windows.
using row4_blocks_fn = void (*)(const uint8_t* src, int64_t src_stride, int32_t rows, const row_block* blocks,
                                int32_t count, int16_t* dst, int64_t dst_stride);

struct table {
    vertical_fn vertical[3];      // 4, 8, 12 taps
    horizontal_fn horizontal[9];  // 3 x (taps / 4 - 1) + channels / 2: 4 taps x 1, 3, 4 channels, 8 taps, 12 taps
    // Null in a form without it: the resampler then runs the horizontal
    // pass of one-channel planes position by position.
    row4_fn horizontal_row4;
    // Null in a form without it: the resampler then takes horizontal_row4.
    row4_blocks_fn horizontal_row4_blocks;
};

// The slot for a padded tap count (4, 8 or 12) and a channel count (1, 3 or 4).
inline constexpr int32_t vertical_slot(int32_t taps) { return taps / 4 - 1; }
inline constexpr int32_t horizontal_slot(int32_t taps, int32_t channels) { return 3 * (taps / 4 - 1) + channels / 2; }

using fn = const table*;

std::span<const kpl::kernels::form<fn>> forms();
const kpl::kernels::form<fn>& active();
void reselect();

// The plain routines every form falls back to for exact tap counts.
void rvcCUpsample_kernel0_c(const int16_t* src, const int16_t* taps, uint8_t* dst, int32_t count, int64_t stride,
                            int32_t tap_count);
void rvcCUpsample_kernel3_c(const uint8_t* src, const int16_t* taps, int16_t* dst, int32_t rows, int64_t src_stride,
                            int64_t dst_stride, int32_t channels, int32_t tap_count);
void horizontal_row4_ref(const uint8_t* src, int32_t src_len, const int32_t* first, const int16_t* taps, int16_t* dst,
                         int32_t count);

// The blocks of the leading positions of a row of src_len bytes whose
// windows (first, 4 taps each, as horizontal_row4 takes them) lie in their
// half's 16 bytes and whose 16 bytes lie inside the row: fills out (room for
// count / 16 blocks) and answers the number of blocks made.
int32_t prepare_row_blocks(int32_t src_len, const int32_t* first, const int16_t* taps, int32_t count, row_block* out);
void horizontal_row4_blocks_ref(const uint8_t* src, int64_t src_stride, int32_t rows, const row_block* blocks,
                                int32_t count, int16_t* dst, int64_t dst_stride);

// The cubic convolution weight (a = -0.5) of a tap at distance x.
double rvcCUpsample_weight_cubic(double x);

// The role of each position: the three vertical filters, the nine
// horizontal ones (taps x bytes per pixel) and the cubic weight.
enum role : int32_t {
    verticalFilter4 = 0,
    verticalFilter8 = 1,
    verticalFilter12 = 2,
    horizontalFilter4Bpp1 = 3,
    horizontalFilter4Bpp3 = 4,
    horizontalFilter4Bpp4 = 5,
    horizontalFilter8Bpp1 = 6,
    horizontalFilter8Bpp3 = 7,
    horizontalFilter8Bpp4 = 8,
    horizontalFilter12Bpp1 = 9,
    horizontalFilter12Bpp3 = 10,
    horizontalFilter12Bpp4 = 11,
    tapWeight = 12,
};
static_assert(offsetof(table, horizontal) == horizontalFilter4Bpp1 * sizeof(void*));
static_assert(verticalFilter4 + vertical_slot(12) == verticalFilter12 &&
              horizontalFilter4Bpp1 + horizontal_slot(8, 3) == horizontalFilter8Bpp3 &&
              horizontalFilter4Bpp1 + horizontal_slot(12, 4) == horizontalFilter12Bpp4);

}  // namespace ns_vpp::kernels::upsample
