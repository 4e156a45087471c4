// The kernel family of background extraction (`vpp_bgx`), slot by slot in
// the order of the algorithm's 32-entry table. Slots built so far:
//   0  block sampler: the colour spread of a 16 x 16 block from five pixels
//      (corners and centre) of three planes sharing a stride
//   2  copy of an I420 macroblock (16 x 16 luma, two 8 x 8 chroma)
//   3  blend of two I420 macroblocks through a 16 x 16 mask (255 keeps the
//      foreground); the vector forms apply (F a + B (255 - a) + 128) >> 8
//      everywhere, so at mask 0 and 255 a sample above 128 comes out one
//      lower than the plain form's exact copy (`blend_vector_model`)
//   4  8-neighbour mean of a 16 x 16 block, 5 of a 4 x 4 block (reads one
//      sample around the block)
//   6  5 x 5 mean of a 4 x 4 block, (S 41 + 512) >> 10; in place allowed
//   9  4x bilinear expansion of a 4 x 4 block to 16 x 16 (reads one sample
//      around the block)
//  10  4:1 box down-sampling, (sum of 4 x 4 + 8) >> 4 — the bilinear
//      family's `down4` (vpp/bilinear_kernels.h), shared with the scaler
//      and face beautification
//  11  products of two 8-bit planes into a 16-bit plane (the vector forms
//      write whole groups of 16 columns only)
//  31  planar R, G, B 16 x 16 block to I420, full range — the colour
//      family's planar-to-I420 routine of colour mode 1
//      (vpp/color_kernels.h), shared with the converter
//  12  nine 8 x 8 tiles of 16-bit products RR, GG, BB, RG, RB, GB, RM, GM,
//      BM of the area from row -2, column -2 of a 4 x 4 block
//  13  guided-filter solve of a 4 x 4 block in single precision from 13
//      groups of 16 window sums (the grouping of every sum is fixed)
// Plain C++ reference first, SSE2 and AVX2 forms beside it (bgx_forms.h).
// Any thread.
#pragma once

#include "common/platform/util/h/kernel_family.h"
#include "vpp/bilinear_kernels.h"
#include "vpp/color_kernels.h"

#include <cstdint>
#include <span>

namespace ns_vpp::kernels::bgx {

// Slot 0: the largest |luma difference| and the largest squared chroma
// difference (capped at 65535) over the ten pairs of the five samples.
using block_sampler_fn = void (*)(uint16_t* luma_var, uint16_t* chroma_var, const uint8_t* r, const uint8_t* g,
                                  const uint8_t* b, int64_t stride);

using copy_mb_fn = void (*)(uint8_t* dy, const uint8_t* sy, int64_t ds, int64_t ss, uint8_t* du, const uint8_t* su,
                           uint8_t* dv, const uint8_t* sv);
using blend_mb_fn = void (*)(uint8_t* dy, uint8_t* du, uint8_t* dv, int64_t ds, const uint8_t* fy, const uint8_t* fu,
                             const uint8_t* fv, int64_t fs, const uint8_t* by, const uint8_t* bu, const uint8_t* bv,
                             int64_t bs, const uint8_t* mask, int64_t ms);
using block_fn = void (*)(uint8_t* dst, int64_t ds, const uint8_t* src, int64_t ss);
using products_fn = void (*)(uint16_t* dst, const uint8_t* a, const uint8_t* b, int64_t stride, int32_t rows,
                             int32_t cols);
using tiles_fn = void (*)(uint16_t* dst, const uint8_t* r, const uint8_t* g, const uint8_t* b, const uint8_t* m,
                          int64_t stride);
// coefficients: aR, aG, aB, b as four groups of 16 floats (index 4y + x);
// sums: 13 groups of 16 (ΣR, ΣG, ΣB, ΣM, ΣRR, ΣGG, ΣBB, ΣRG, ΣRB, ΣGB, ΣRM,
// ΣGM, ΣBM); scale: entry x for column x.
using solve_fn = void (*)(float* coefficients, const int32_t* sums, const float* scale);
// One row of 181 polar radii (elevations 0..180 degrees) of two half
// ellipses: semi-axes a (chroma) and b (lightness) above, c and d below;
// cos2 and sin2 are the squared cosines and sines of 0..89 degrees.
using radius_row_fn = void (*)(int16_t* out, int32_t a, int32_t b, int32_t c, int32_t d, const float* cos2,
                               const float* sin2);

struct table {
    block_sampler_fn block_sampler;  // slot 0
    copy_mb_fn copy_mb;              // slot 2
    blend_mb_fn blend_mb;            // slot 3
    block_fn mean8_16;               // slot 4
    block_fn mean8_4;                // slot 5
    block_fn mean25_4;               // slot 6
    block_fn expand4;                // slot 9
    products_fn products;            // slot 11
    tiles_fn tiles;                  // slot 12
    solve_fn solve;                  // slot 13
    radius_row_fn radius_row;        // slot 1
};

// What the vector forms of slot 3 compute: the blend formula at every
// sample, the exact cases included (the checker holds them to it).
void blend_vector_model(uint8_t* dy, uint8_t* du, uint8_t* dv, int64_t ds, const uint8_t* fy, const uint8_t* fu,
                        const uint8_t* fv, int64_t fs, const uint8_t* by, const uint8_t* bu, const uint8_t* bv,
                        int64_t bs, const uint8_t* mask, int64_t ms);

const table& plain();

using fn = const table*;
std::span<const kpl::kernels::form<fn>> forms();
const kpl::kernels::form<fn>& active();
void reselect();

// The slots of the algorithm for a CPU word: this family's and the shared
// ones of other families, chosen from the same word.
struct slots {
    block_sampler_fn block_sampler = nullptr;   // 0
    copy_mb_fn copy_mb = nullptr;                // 2
    blend_mb_fn blend_mb = nullptr;              // 3
    block_fn mean8_16 = nullptr;                 // 4
    block_fn mean8_4 = nullptr;                  // 5
    block_fn mean25_4 = nullptr;                 // 6
    block_fn expand4 = nullptr;                  // 9
    bilinear::fixed_fn down4 = nullptr;          // 10
    products_fn products = nullptr;              // 11
    tiles_fn tiles = nullptr;                    // 12
    solve_fn solve = nullptr;                    // 13
    radius_row_fn radius_row = nullptr;          // 1
    color::planar_fn planar_to_i420 = nullptr;   // 31 (called on 16 x 16 blocks)
    const char* form = "ref";                    // this family's form

    // Slot 31 on one block: chroma strides are half the luma stride.
    void rgb_block_to_i420(const uint8_t* r, const uint8_t* g, const uint8_t* b, int64_t rgb_stride, uint8_t* y,
                           uint8_t* u, uint8_t* v, int64_t y_stride) const {
        planar_to_i420(const_cast<uint8_t*>(r), const_cast<uint8_t*>(g), const_cast<uint8_t*>(b), rgb_stride, y, u, v,
                       16, 16, y_stride, y_stride / 2);
    }
};
slots SlotsFor(uint32_t rvc_word);

}  // namespace ns_vpp::kernels::bgx
