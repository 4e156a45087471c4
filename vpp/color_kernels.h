// The colour-conversion kernel family of the colour converter: one table of
// converter entries per form, the plain C++ reference first.
//
// Entries (numbered as the converter's table):
//   2..25   packed RGB to I420, two entries per source format (colour mode 0,
//           then 1), formats in the order RGB888, BGR888, RGBA, BGRA, ARGB,
//           ABGR, RGB565, RGB555, BGR565, BGR555, BGR444, RGBA4444
//   53..76  I420 to packed RGB, two entries per output format (colour mode 0,
//           then 1), formats in the order RGB888, BGR888, RGBA, BGRA, ARGB,
//           ABGR, RGBA4444, RGB565, RGB555, BGR565, BGR555, BGR444
//   77..100 I444 to packed RGB, the same order; each pixel with its own
//           chroma, any width and height, the chroma planes full size
//   26..33  32-bit RGB to xYUV (alpha into the x plane, then I420), two
//           entries per source format, formats in the order ARGB, BGRA, RGBA, ABGR
//   34..41  32-bit RGB to I444 (chroma per pixel), formats in the order
//           RGBA, BGRA, ARGB, ABGR
//   42..44  packed 4:2:2 (YUY2/YUYV, YVYU, UYVY) to I420
//   45..47  I420 to packed 4:2:2 (YUY2/YUYV, YVYU, UYVY)
//   48..51  semi-planar chroma: NV12 split, NV21 split, NV12 interleave,
//           NV21 interleave (one generic plain routine with a direction flag)
//   109     2x2 average of one plane (I444 chroma to I420 chroma)
//   0, 1    brightness map: the largest of R, G, B per chroma sample (colour
//           mode 0, 1), from the luma at row 2i, column 2j + 1
//   101..104 I420 to planar RGB and back (colour mode 0, then 1)
//   105..108 NV12 to planar RGB (mode 0, 1), NV21 to planar RGB (mode 0, 1)
//   110, 111 BGR888, RGB888 to planar RGB; 113 bytes 0, 1, 2 of a 32-bit
//           pixel to three planes (RGBA as R, G, B; BGRA with the R and B planes exchanged)
//   112     planar RGB to RGBA with alpha 255
// Planar RGB is three full-size planes R, G, B sharing one stride. Besides
// the entries the table carries the six I420-to-RGB routines with
// interpolated chroma that no conversion uses (`i420_to_rgb_interp`).
//
// Routines by name: entry n holds rvcCColorSpaceCvt_kernel<n>_c in the "ref"
// table, except that entries 48 to 51 all hold one routine,
// rvcCColorSpaceCvt_kernel48_c (the direction flag chooses). The "sse2" table
// holds rvcCColorSpaceCvt_kernel<n>_sse2 of entries 1, 2..51, 54, 56, 58, 60,
// 62, 64, 102, 103, 106, 108 and 109..113, the "avx2" table
// rvcCColorSpaceCvt_kernel<n>_avx2 of entries 1, 6..13, 26..33, 42..51, 102,
// 103, 106, 108 and 110..113 (the other entries keep their SSE2 or plain
// routines there: entries 53..100 have no vector forms but the SSE2 ones of
// 54, 56 .. 64); the vector forms of entry 104 are
// rvcCBackgroundExtraction_kernel31_sse2 and
// rvcCBackgroundExtraction_kernel31_avx2, which background extraction's slot
// 31 calls too (bgx_kernels.h). Entry 0 keeps its plain routine on every
// processor. The vector routines of entries 48..51 each serve their own
// entry (split or interleave, U or V first in a pair) and use only the
// interleaved-side pointer at the row start; they ignore the other
// interleaved-side pointer and the flag. Each routine gives the plain bytes
// for the converter's calls; the "ssse3", "sse41" and "avx512icl" tables
// replace a few routines (110, 111; 109; 48..51) with faster ones of the same
// results. `i420_to_rgb_interp` holds rvc_i420_to_rgb888_interp_sse2,
// rvc_i420_to_bgr888_interp_sse2, rvc_i420_to_rgba_interp_sse2,
// rvc_i420_to_bgra_interp_sse2, rvc_i420_to_argb_interp_sse2 and
// rvc_i420_to_abgr_interp_sse2 in that order on every vector level.
//
// Colour mode 0 is BT.601 limited range, colour mode 1 BT.601 full range.
// Kernels check nothing: the converter passes even sizes of at least 2.
#pragma once

#include "common/platform/util/h/kernel_family.h"

#include <cstdint>
#include <span>

namespace ns_vpp::kernels::color {

// packed, packed_stride, y, u, v, width, height, y_stride, uv_stride. For
// the 4:2:2 entries the packed picture is the source (42..44) or the
// destination (45..47); for I420 to packed RGB it is the destination.
using packed_fn = void (*)(uint8_t* packed, int64_t packed_stride, uint8_t* y, uint8_t* u, uint8_t* v, int32_t width,
                           int32_t height, int64_t y_stride, int64_t uv_stride);
// src, src_stride, x, y, u, v, width, height, x_and_y_stride, uv_stride.
using xyuv_fn = void (*)(uint8_t* src, int64_t src_stride, uint8_t* x, uint8_t* y, uint8_t* u, uint8_t* v,
                         int32_t width, int32_t height, int64_t y_stride, int64_t uv_stride);
// out1, out2, in1, in2, pairs per row, rows, out_stride, in_stride,
// direction (0 split, 1 interleave).
using semiplanar_fn = void (*)(uint8_t* out1, uint8_t* out2, const uint8_t* in1, const uint8_t* in2, int32_t count,
                               int32_t rows, int64_t out_stride, int64_t in_stride, int32_t direction);
// src, src_stride, dst, dst_stride, width and height of the destination.
// Entry 52: every byte pair (2k, 2k + 1) of each row written exchanged.
using pair_swap_fn = void (*)(uint8_t* dst, int64_t dst_stride, int32_t length, int32_t rows, const uint8_t* src,
                              int64_t src_stride);
using average_fn = void (*)(const uint8_t* src, int64_t src_stride, uint8_t* dst, int64_t dst_stride, int32_t width,
                            int32_t height);

// R, G, B planes and their one stride, then y, u, v, width, height, y_stride,
// uv_stride: the planes are written for entries 101..102, read for 103..104.
using planar_fn = void (*)(uint8_t* r, uint8_t* g, uint8_t* b, int64_t rgb_stride, uint8_t* y, uint8_t* u, uint8_t* v,
                           int32_t width, int32_t height, int64_t y_stride, int64_t uv_stride);
// R, G, B destination planes, their stride, Y plane, interleaved chroma
// plane, width, height, y_stride, chroma stride (entries 105..108).
using semiplanar_to_planar_fn = void (*)(uint8_t* r, uint8_t* g, uint8_t* b, int64_t rgb_stride, const uint8_t* y,
                                         const uint8_t* uv, int32_t width, int32_t height, int64_t y_stride,
                                         int64_t uv_stride);
// plane_a, plane_b, plane_c, their stride, packed source, its stride, width, height.
using split_fn = void (*)(uint8_t* plane_a, uint8_t* plane_b, uint8_t* plane_c, int64_t planes_stride,
                          const uint8_t* src, int64_t src_stride, int32_t width, int32_t height);
// R, G, B source planes, their stride, RGBA destination, its stride, width, height.
using merge_fn = void (*)(const uint8_t* r, const uint8_t* g, const uint8_t* b, int64_t src_stride, uint8_t* dst,
                          int64_t dst_stride, int32_t width, int32_t height);
// dst, dst_stride, y, u, v, width and height of the chroma planes (and of
// dst), y_stride, uv_stride. Any width and height.
using max_component_fn = void (*)(uint8_t* dst, int64_t dst_stride, const uint8_t* y, const uint8_t* u,
                                  const uint8_t* v, int32_t width, int32_t height, int64_t y_stride,
                                  int64_t uv_stride);

// Output formats of `i420_to_rgb_interp` in order: RGB888, BGR888, RGBA, BGRA, ARGB, ABGR.
inline constexpr int32_t interp_rgb_order[6] = {9, 4, 10, 5, 6, 11};

// Source formats of entries 2..25 in table order (index i: entries 2 + 2i, 3 + 2i).
inline constexpr int32_t rgb_to_i420_order[12] = {9, 4, 10, 5, 6, 11, 7, 8, 1, 2, 3, 12};
// Index into `rgb_to_i420` for a packed RGB format code and a colour mode
// (0 or 1); -1 for any other code or mode.
int32_t rgb_to_i420_index(int32_t format, int32_t colour_mode);

// Source formats of entries 26..33 and of 34..41 in table order.
inline constexpr int32_t rgb_to_xyuv_order[4] = {6, 5, 10, 11};
inline constexpr int32_t rgb_to_i444_order[4] = {10, 5, 6, 11};
// Index into `rgb_to_xyuv` / `rgb_to_i444`; -1 for another code or mode.
int32_t rgb_to_xyuv_index(int32_t format, int32_t colour_mode);
int32_t rgb_to_i444_index(int32_t format, int32_t colour_mode);

// Output formats of entries 53..76 in table order (index i: entries 53 + 2i, 54 + 2i).
inline constexpr int32_t packed_rgb_order[12] = {9, 4, 10, 5, 6, 11, 12, 7, 8, 1, 2, 3};
// Index into `i420_to_rgb` (and `i444_to_rgb`) for a packed RGB format code and a colour mode
// (0 or 1); -1 for any other code or mode.
int32_t i420_to_rgb_index(int32_t format, int32_t colour_mode);

struct table {
    packed_fn rgb_to_i420[24];    // entries 2..25
    xyuv_fn rgb_to_xyuv[8];       // entries 26..33
    packed_fn rgb_to_i444[8];     // entries 34..41
    packed_fn i420_to_rgb[24];    // entries 53..76
    packed_fn i444_to_rgb[24];    // entries 77..100
    packed_fn yuv422_to_i420[3];  // entries 42..44
    packed_fn i420_to_yuv422[3];  // entries 45..47
    semiplanar_fn semiplanar[4];  // entries 48..51
    pair_swap_fn swap_pairs;      // entry 52
    average_fn average2x2;        // entry 109
    max_component_fn max_component[2];            // entries 0, 1
    planar_fn i420_to_planar[2];                  // entries 101, 102
    planar_fn planar_to_i420[2];                  // entries 103, 104
    semiplanar_to_planar_fn nv_to_planar[4];      // entries 105..108
    split_fn split_bgr888;                        // entry 110
    split_fn split_rgb888;                        // entry 111
    merge_fn merge_rgba;                          // entry 112
    split_fn split_32bit;                         // entry 113
    // Colour mode 1, chroma interpolated (9:3:3:1) except in the first and
    // last rows and the last 8 pixels of each row; width even and at least
    // 10, height even and at least 4.
    packed_fn i420_to_rgb_interp[6];
};

using fn = const table*;

// Every form this processor can run, the reference first (kernel_choice.h:
// a vector form is made only where its instruction sets exist).
std::span<const kpl::kernels::form<fn>> forms();
// The form chosen for the CPU word (at first use).
const kpl::kernels::form<fn>& active();
// Chooses again (after the CPU mask changed).
void reselect();

// The forward colour arithmetic, colour mode 0 or 1: the luma of one pixel,
// and the chroma of a 2x2 block from the sums of its R, G and B.
uint8_t rgb_to_y(int32_t mode, int32_t r, int32_t g, int32_t b);
void block_to_uv(int32_t mode, int32_t rs, int32_t gs, int32_t bs, uint8_t* u, uint8_t* v);

// The inverse colour arithmetic of one pixel, colour mode 0 or 1: rgb[0..2] = R, G, B.
void yuv_to_rgb(int32_t mode, int32_t y, int32_t u, int32_t v, uint8_t rgb[3]);

}  // namespace ns_vpp::kernels::color
