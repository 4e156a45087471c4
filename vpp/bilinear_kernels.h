// The kernel family of the bilinear scaler (slots s0 to s10 of the scaler's
// table), plain C++ reference first.
//
// General kernels, any shrinking ratio, positions in fixed point:
//   s0  one byte per sample, x with 16 fraction bits, y with 15 (luma, planar planes)
//   s1  one byte per sample, 15 fraction bits both ways (I420 chroma)
//   s2  four bytes per pixel, each byte alone, 15 fraction bits
//   s10 interleaved U, V pairs into pixels {0, luma, U, V}, 15 fraction bits
// Arguments: source (the top-left sample of the first output pixel's 2x2
// neighbourhood), source stride, destination, destination stride, width and
// height in output pixels (both at least 1), x fraction of the first pixel, y
// fraction of the first row, x step and y step (source advance per output
// pixel and row), then for s0 and s1 a last-pixel count (the plain routines
// interpolate width - count pixels of a row and copy one more from the top
// source row at the next position; the scaler passes 0 and the SSE2 forms
// ignore it), ignored by s2, and for s10 the scaled luma, one byte per
// output pixel, rows back to back. Output k of row r samples column
// (fx + k * step_x) >> bits and row (fy + r * step_y) >> 15 with the
// neighbours to the right and below; the complementary weights are
// unit - 1 - fraction.
//
// Fixed-ratio down-samplers:
//   s3 3:1 weighted 3x3      s4 4:1 mean of 4x4     s5 2:1 mean of 2x2
//   s6 4:3 (4x4 to 3x3)      s7 3:2 (3x3 to 2x2)    s8 8:1 mean of 8x8
//   s9 5:1 weighted 5x5
//
// Arguments: source (top-left pixel of group (0, 0)), source stride,
// destination, destination stride, groups across, groups down (both at least 1).
//
// Forms: the plain table, then SSE2 (every slot) and AVX2 (s3 to s9; s0,
// s1, s2 and s10 keep the SSE2 forms) tables (bilinear_forms.h). The routines: the plain
// table holds rvcCBilinear_kernel0_c .. rvcCBilinear_kernel10_c (s5
// rvc_downsample2x_box_c, s4 also rvcCBackgroundExtraction_kernel10_c, s8
// rvc_downsample8x_box_c). The "sse2" table holds rvcCBilinear_kernel0/1/2/
// 3/6/7/9/10_sse2 (beside them, rvcCBilinear_kernel0_edge_sse2 and
// rvcCBilinear_kernel1_edge_sse2 are its s0 and s1 with a last-pixel count
// of 1, bilinear_forms.h), s4
// rvcCFaceBeautification_kernel1_sse2, s5 rvc_downsample2x_box_sse2 and s8
// rvcCLightAdaption_kernel2_sse2. The "avx2" table replaces s3
// (rvcCBilinear_kernel3_avx2), s4 (rvcCFaceBeautification_kernel1_avx2), s5
// (rvc_downsample2x_box_avx2; block map position 0), s6
// (rvcCBilinear_kernel6_avx2), s7 (rvcCBilinear_kernel7_avx2), s8
// (rvcCLightAdaption_kernel2_avx2) and s9 (rvcCBilinear_kernel9_avx2).
// The box means serve other algorithms' tables under these names: s5 block
// map position 0 and face beautification position 0, s4 face beautification
// position 1 and background extraction slot 10, s8 light adaption position 2.
// rvc_upsample2x_bilinear_srcfirst_sse2 (bilinear_forms.h, in no table) is a
// 2x bilinear up-sampler with the source arguments first, the bytes of the
// shared plain up-sampler (special_kernels.h, position 1).
#pragma once

#include "common/platform/util/h/kernel_family.h"

#include <cstddef>
#include <cstdint>
#include <span>

namespace ns_vpp::kernels::bilinear {

using fixed_fn = void (*)(const uint8_t* src, int64_t src_stride, uint8_t* dst, int64_t dst_stride, int32_t groups_x,
                          int32_t groups_y);

using general_fn = void (*)(const uint8_t* src, int64_t src_stride, uint8_t* dst, int64_t dst_stride, int32_t width,
                            int32_t height, uint32_t fx, uint32_t fy, uint32_t step_x, uint32_t step_y, int32_t last);
using nv12_fn = void (*)(const uint8_t* src, int64_t src_stride, uint8_t* dst, int64_t dst_stride, int32_t width,
                         int32_t height, uint32_t fx, uint32_t fy, uint32_t step_x, uint32_t step_y,
                         const uint8_t* luma);

struct table {
    general_fn scalePlaneLuma;    // s0
    general_fn scalePlaneChroma;  // s1
    general_fn scalePacked32;     // s2
    fixed_fn down3to1;            // s3
    fixed_fn down4to1;            // s4
    fixed_fn down2to1;            // s5
    fixed_fn down4to3;            // s6
    fixed_fn down3to2;            // s7
    fixed_fn down8to1;            // s8
    fixed_fn down5to1;            // s9
    nv12_fn scaleNv12ToPacked;    // s10
};

using fn = const table*;

std::span<const kpl::kernels::form<fn>> forms();
const kpl::kernels::form<fn>& active();
void reselect();

// The plain 2:1 box mean of position s5: each output is (a + b + c + d + 2) >> 2
// of its 2x2 group (groups across and down, both at least 1).
void rvc_downsample2x_box_c(const uint8_t* src, int64_t src_stride, uint8_t* dst, int64_t dst_stride, int32_t groups_x,
                            int32_t groups_y);

// The role of each position (s0 to s10) of the table.
enum role : int32_t {
    scalePlaneLuma = 0,
    scalePlaneChroma = 1,
    scalePacked32 = 2,
    down3to1 = 3,
    down4to1 = 4,
    down2to1 = 5,
    down4to3 = 6,
    down3to2 = 7,
    down8to1 = 8,
    down5to1 = 9,
    scaleNv12ToPacked = 10,
};
static_assert(offsetof(table, scalePlaneLuma) == scalePlaneLuma * sizeof(void*) &&
              offsetof(table, scalePacked32) == scalePacked32 * sizeof(void*) &&
              offsetof(table, down3to1) == down3to1 * sizeof(void*) &&
              offsetof(table, down2to1) == down2to1 * sizeof(void*) &&
              offsetof(table, down5to1) == down5to1 * sizeof(void*) &&
              offsetof(table, scaleNv12ToPacked) == scaleNv12ToPacked * sizeof(void*));

}  // namespace ns_vpp::kernels::bilinear
