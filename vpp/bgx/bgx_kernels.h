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
//   7  soft mask of a 4 x 4 block from the key shape table (distance to
//      the key colour against the radii at the difference's hue and
//      elevation); the vector forms take both angles in single precision,
//      so where they pick another table entry the alpha may differ
//      (`key_mask_vector_model` is what they compute)
//   8  soft mask of a 4 x 4 block from a lightness window and a colour
//      window around the background colour; every form gives the same bytes
//  31  planar R, G, B 16 x 16 block to I420, full range — the colour
//      family's planar-to-I420 routine of colour mode 1
//      (vpp/color_kernels.h), shared with the converter
//  12  nine 8 x 8 tiles of 16-bit products RR, GG, BB, RG, RB, GB, RM, GM,
//      BM of the area from row -2, column -2 of a 4 x 4 block
//  13  guided-filter solve of a 4 x 4 block in single precision from 13
//      groups of 16 window sums (the grouping of every sum is fixed)
//  14  per-sample linear models applied to a 4 x 4 block's colours, the
//      result + 0.5 truncated and clamped; returns the edge classes
//  15  5 x 5 window sums around a 4 x 4 block, 8-bit source; 16 the same of
//      a 16-bit tile; 27 of an 8-bit tile with 16-bit results
//  17  the guided-filter solve over whole planes of box sums
//  18  one linear model applied to a 4 x 4 block, edge classes
//  19  box sums of radius r over an 8-bit plane (running column sums in a
//      16-bit scratch row); 20 of a 16-bit plane (32-bit scratch row)
//  21  copy of the first n rows of an I420 macroblock
//  22  rounded mean absolute difference of three plane pairs over 16 x 16
//  23  temporal blend of a 4 x 4 alpha block with weighted history sums;
//      returns the block word
//  24  difference maps of an 8 x 8 window against a stored frame and the
//      flatness flags of the block's samples
//  25  accumulation of a stored frame's alphas where all planes match
//  26  match flags from two count arrays and the flatness flags
//  28  the shared 2x bilinear up-sampler (vpp/special_kernels.h)
//  29  key-colour weight of a 4 x 4 block (the spill estimate)
//  30  key-colour spill removal on an I420 macroblock
// Plain C++ reference first, SSE2 and AVX2 forms beside it (bgx_forms.h).
// Any thread.
//
// Kernel names: slot N of this family's "ref", "sse2" and "avx2" tables is
// rvcCBackgroundExtraction_kernelN_c, _sse2 and _avx2 (slots 1, 2, 5, 18 and
// 21 to 23 have no AVX2 form and keep their SSE2 forms on the AVX2 level). Slot 10 is the bilinear family's 4:1 box
// mean (plain rvcCBackgroundExtraction_kernel10_c, vector forms rvcCFaceBeautification_kernel1_sse2 and _avx2), slot 28
// the shared rvc_upsample2x_bilinear, slot 31 the colour family's planar-to-I420 routine of full range, its entry 104
// (rvcCBackgroundExtraction_kernel31_c, rvcCBackgroundExtraction_kernel31_sse2,
// rvcCBackgroundExtraction_kernel31_avx2).
#pragma once

#include "common/platform/util/h/kernel_family.h"
#include "vpp/bilinear_kernels.h"
#include "vpp/color_kernels.h"
#include "vpp/special_kernels.h"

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
// Slots 14 and 18: edge classes left, right, top, bottom.
using apply_fn = void (*)(uint8_t* dst, uint8_t edge[4], const float* coefficients, const uint8_t* r,
                          const uint8_t* g, const uint8_t* b, int64_t stride);
using window8_fn = void (*)(uint32_t* dst, int64_t ds, const uint8_t* src, int64_t ss);
using window16_fn = void (*)(uint32_t* dst, int64_t ds, const uint16_t* src, int64_t ss);
using counts_fn = void (*)(uint16_t* dst, int64_t ds, const uint8_t* src, int64_t ss);
// Slot 17: planes aR, aG, aB, b; scale[0] = 1/N; 13 sum planes `pitch`
// elements apart, rows `stride` elements apart in every plane.
using solve_planes_fn = void (*)(float* a_r, float* a_g, float* a_b, float* b, const float* scale,
                                 const uint32_t* sums, int64_t pitch, int32_t width, int32_t height, int64_t stride);
using box8_fn = void (*)(uint32_t* dst, int64_t ds, const uint8_t* src, int64_t ss, int32_t height, int32_t width,
                         int32_t radius, uint16_t* scratch);
using box16_fn = void (*)(uint32_t* dst, int64_t ds, const uint16_t* src, int64_t ss, int32_t height, int32_t width,
                          int32_t radius, uint32_t* scratch);
using copy_rows_fn = void (*)(uint8_t* dy, const uint8_t* sy, int64_t ds, int64_t ss, uint8_t* du, const uint8_t* su,
                              uint8_t* dv, const uint8_t* sv, int32_t rows);
using sad3_fn = uint32_t (*)(const uint8_t* a0, const uint8_t* a1, const uint8_t* a2, const uint8_t* b0,
                             const uint8_t* b1, const uint8_t* b2, int64_t stride);
// Slot 23: alpha = (sums + x alpha) / (weights + x), truncated, at most 255.
using temporal_blend_fn = uint32_t (*)(const int16_t* sums, const int16_t* weights, uint8_t* alpha, int64_t stride,
                                       int32_t x);
// Slot 24: 8 x 8 maps (rows of 8) of |current - stored|, current < stored
// and current > stored; flat[4y + x] = 1 when the four differences two
// samples away diagonally span less than `threshold`. Both pointers at
// row -2, column -2 of the block.
using temporal_diff_fn = void (*)(uint8_t* abs_diff, uint8_t* darker, uint8_t* brighter, uint8_t* flat,
                                  const uint8_t* stored, const uint8_t* current, int64_t stride, int32_t threshold);
// Slot 25: match = three arrays of 16 flags (R, G, B), diff_sums likewise.
using accumulate_fn = void (*)(int16_t* weights, int16_t* sums, const uint8_t* alpha, int64_t stride,
                               const int16_t* match, const uint16_t* diff_sums, int32_t a, int32_t limit);
using match_fn = void (*)(int16_t* out, const uint16_t* first, const uint16_t* second, const uint8_t* flags,
                          int32_t limit);
// Slot 29: key = {kR, kG, kB, norm}.
using key_weight_fn = void (*)(uint8_t* dst, int64_t ds, const uint8_t* r, const uint8_t* g, const uint8_t* b,
                               int64_t cs, const uint8_t* alpha, int64_t as, const int32_t* key);
// Slot 30: spill = {x, y, z}; the 8 x 8 weights use half the mask stride,
// chroma half the luma strides. Output may be the input.
using spill_fn = void (*)(uint8_t* oy, uint8_t* ou, uint8_t* ov, int64_t os, const uint8_t* iy, const uint8_t* iu,
                          const uint8_t* iv, int64_t is, const uint8_t* mask, int64_t ms, const int32_t* spill,
                          const uint8_t* weight);

// The block word of 16 alphas: bits 0-1, 2-3, 4-5, 6-7 the edge classes of
// the bottom row, top row, right and left column; 8-9 the block class (0
// all zero, 1 all 255, else 2); 16 up the number of alphas below 16.
uint32_t block_word(const uint8_t* alpha, int64_t stride);

// One row of 181 polar radii (elevations 0..180 degrees) of two half
// ellipses: semi-axes a (chroma) and b (lightness) above, c and d below;
// cos2 and sin2 are the squared cosines and sines of 0..89 degrees.
using radius_row_fn = void (*)(int16_t* out, int32_t a, int32_t b, int32_t c, int32_t d, const float* cos2,
                               const float* sin2);

// Slot 7: R, G, B share `stride`; key = R, G, B (three bytes); shape = 361
// rows (hue 0..360) of 181 entries (elevation 0..180), inner radius in the
// low, outer in the high 16 bits. Writes 16 alphas, returns block_word().
using key_mask_fn = uint32_t (*)(const uint8_t* r, const uint8_t* g, const uint8_t* b, int64_t stride,
                                 const uint8_t* key, const uint32_t* shape, uint8_t* alpha, int64_t as);
// Slot 8: bg_* the background colour, sqrt8 the rounded root table of
// 0..65535 (the plain form reads it); the lightness window [inner_lo,
// inner_hi] inside [outer_lo, outer_hi], the colour window [colour_lo,
// colour_hi]. Returns block_word().
using band_mask_fn = uint32_t (*)(const uint8_t* r, const uint8_t* g, const uint8_t* b, int64_t stride,
                                  uint8_t* alpha, int64_t as, int32_t bg_r, int32_t bg_g, int32_t bg_b,
                                  const uint8_t* sqrt8, int16_t inner_lo, int16_t inner_hi, int16_t colour_lo,
                                  int16_t colour_hi, int16_t outer_lo, int16_t outer_hi);

// The two angles slot 7 looks up, of a colour difference: hue 0..360 and
// elevation 0..180 (0 toward brighter). The plain form's come from integer
// division and the arc-cosine table, the vector forms' from single
// precision and a fitted arc cosine.
struct key_angles {
    int32_t hue, elevation;
};
key_angles key_angles_plain(int32_t dr, int32_t dg, int32_t db);
key_angles key_angles_vector(int32_t dr, int32_t dg, int32_t db);
// What the vector forms of slot 7 compute: the vector angles, and the
// radii compared as signed 16-bit numbers (the same below 32768).
uint32_t key_mask_vector_model(const uint8_t* r, const uint8_t* g, const uint8_t* b, int64_t stride,
                               const uint8_t* key, const uint32_t* shape, uint8_t* alpha, int64_t as);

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
    key_mask_fn key_mask;            // slot 7
    band_mask_fn band_mask;          // slot 8
    apply_fn apply_each;             // slot 14
    window8_fn window_sums8;         // slot 15
    window16_fn window_sums16;       // slot 16
    solve_planes_fn solve_planes;    // slot 17
    apply_fn apply_one;              // slot 18
    box8_fn box_sums8;               // slot 19
    box16_fn box_sums16;             // slot 20
    copy_rows_fn copy_rows;          // slot 21
    sad3_fn sad3;                    // slot 22
    temporal_blend_fn temporal_blend;  // slot 23
    temporal_diff_fn temporal_diff;  // slot 24
    accumulate_fn accumulate;        // slot 25
    match_fn match_flags;            // slot 26
    counts_fn window_counts;         // slot 27
    key_weight_fn key_weight;        // slot 29
    spill_fn remove_spill;           // slot 30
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

// The algorithm's table of 32 slots, in slot order, for a CPU word: this
// family's routines and the shared ones of other families, chosen from the
// same word.
struct slots {
    block_sampler_fn block_sampler = nullptr;   // 0
    radius_row_fn radius_row = nullptr;         // 1
    copy_mb_fn copy_mb = nullptr;                // 2
    blend_mb_fn blend_mb = nullptr;              // 3
    block_fn mean8_16 = nullptr;                 // 4
    block_fn mean8_4 = nullptr;                  // 5
    block_fn mean25_4 = nullptr;                 // 6
    key_mask_fn key_mask = nullptr;              // 7
    band_mask_fn band_mask = nullptr;            // 8
    block_fn expand4 = nullptr;                  // 9
    bilinear::fixed_fn down4 = nullptr;          // 10
    products_fn products = nullptr;              // 11
    tiles_fn tiles = nullptr;                    // 12
    solve_fn solve = nullptr;                    // 13
    apply_fn apply_each = nullptr;               // 14
    window8_fn window_sums8 = nullptr;           // 15
    window16_fn window_sums16 = nullptr;         // 16
    solve_planes_fn solve_planes = nullptr;      // 17
    apply_fn apply_one = nullptr;                // 18
    box8_fn box_sums8 = nullptr;                 // 19
    box16_fn box_sums16 = nullptr;               // 20
    copy_rows_fn copy_rows = nullptr;            // 21
    sad3_fn sad3 = nullptr;                      // 22
    temporal_blend_fn temporal_blend = nullptr;  // 23
    temporal_diff_fn temporal_diff = nullptr;    // 24
    accumulate_fn accumulate = nullptr;          // 25
    match_fn match_flags = nullptr;              // 26
    counts_fn window_counts = nullptr;           // 27
    special::resample_fn upsample2x = nullptr;   // 28
    key_weight_fn key_weight = nullptr;          // 29
    spill_fn remove_spill = nullptr;             // 30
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
