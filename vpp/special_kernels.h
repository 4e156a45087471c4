// The kernels of the special method (special_method.h), in the positions of
// its table. Planes are a pointer to the first sample and a stride in bytes;
// sizes are counted in samples (position 10: in 4-byte pixels). No kernel
// checks its arguments, allocates or keeps state; a width or height of 0 or
// less writes nothing (position 1 needs at least 1 x 1).
//
//   0 integral       dst (int32), dst_stride (int32 elements), src, src_stride,
//                    W, H: D[y][x] = D[y-1][x] + S[y][0] + ... + S[y][x],
//                    wrapping; row -1 is read one stride before dst.
//   1 upsample2x     dst, dst_stride, src, src_stride, W, H: the 2x bilinear
//                    enlargement to 2W x 2H (rows 0 and 2H-1 repeat the first
//                    and last source rows; inner samples 9:3:3:1 + 8 >> 4,
//                    edge columns 3:1 + 2 >> 2).
//   2 clearFullMask  p, p_stride, mask, mask_stride, W, H: p = 0 where the
//                    mask is 255, in place.
//   3 greenKey       mask, mask_stride, y, u, v, y_stride, W, H: (W/2) x (H/2)
//                    mask samples, 0 where U + V < 78 or (U < 78, V < 78 and
//                    the smallest of the four luma samples < 78), else 255.
//                    U and V rows step by y_stride >> 1.
//   4..7 minFilter   dst, dst_stride, src, src_stride: a 32 x 16 tile, each
//                    sample the minimum of the (2r+1)^2 source samples around
//                    it, r = position - 4 (position 4 is empty: radius 0 is
//                    never filtered). Reads r samples beyond every side.
//   8 planeSum       p, stride, W, H: the sum of the samples modulo 2^32.
//   9 highlight      p, stride, W, H: in place, d = max(s - 128, 0),
//                    s' = s - (d*d >> 9) (255 becomes 224).
//  10 unpremultiply  dst, dst_stride, src, src_stride, W pixels, H: bytes 0-2
//                    become 0 when alpha (byte 3) is 0, else
//                    min(255, c*256 / alpha); alpha is copied. dst and src
//                    must not overlap.
//
// A kernel family (docs/kernels.md): the plain table, then the SSE2 table
// (every position) and the AVX2 table (positions 3, 5-7 and 9 replaced; the
// others keep their SSE2 forms) (special_forms.h). Every form gives the plain bytes at every size and
// reads no byte the plain routine does not. Any thread.
//
// The routines: the routine at a position of the "ref", "sse2" and "avx2"
// tables is defined as the kernel of that name with the suffix _c, _sse2 or
// _avx2.
// Kernel N of the special method (rvcCSpecialMethod_kernelN) sits at
// position N for N = 0, 2, 3 and at position N + 1 for N = 4, 5, 6, 8, 9
// (the kernels count the empty radius-0 entry out); kernel 1 is the shared
// up-sampler rvc_upsample2x_bilinear (position 1), kernel 7 the shared
// rvc_plane_sum (position 8).
#pragma once

#include "common/platform/util/h/kernel_family.h"

#include <cstdint>
#include <span>

namespace ns_vpp::kernels::special {

using integral_fn = void (*)(int32_t* dst, int64_t dst_stride, const uint8_t* src, int64_t src_stride, int32_t width,
                             int32_t height);
using resample_fn = void (*)(uint8_t* dst, int64_t dst_stride, const uint8_t* src, int64_t src_stride, int32_t width,
                             int32_t height);
using clear_fn = void (*)(uint8_t* p, int64_t p_stride, const uint8_t* mask, int64_t mask_stride, int32_t width,
                          int32_t height);
using key_fn = void (*)(uint8_t* mask, int64_t mask_stride, const uint8_t* y, const uint8_t* u, const uint8_t* v,
                        int64_t y_stride, int32_t width, int32_t height);
using min_fn = void (*)(uint8_t* dst, int64_t dst_stride, const uint8_t* src, int64_t src_stride);
using sum_fn = uint32_t (*)(const uint8_t* p, int64_t stride, int32_t width, int32_t height);
using in_place_fn = void (*)(uint8_t* p, int64_t stride, int32_t width, int32_t height);

inline constexpr int32_t kTileWidth = 32, kTileHeight = 16;

struct table {
    integral_fn integral;             // 0
    resample_fn upsample2x;           // 1
    clear_fn clear_full_mask;         // 2
    key_fn green_key;                 // 3
    min_fn min_filter[4];             // 4..7, indexed by the radius; [0] stays null
    sum_fn plane_sum;                 // 8
    in_place_fn highlight_rolloff;    // 9
    resample_fn unpremultiply;        // 10
};

using fn = const table*;
std::span<const kpl::kernels::form<fn>> forms();
const kpl::kernels::form<fn>& active();
void reselect();

}  // namespace ns_vpp::kernels::special
