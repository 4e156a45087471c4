// The kernels of directional cubic conversion (dcc.h), in the positions of
// its table. A luma block s of W x H samples (W >= 4, H >= 4) becomes a
// plane of 2W x 2H with s(i, j) at (2i, 2j).
//
//   0 gradients    src, src_stride, m45, m135, mv, mh, W, H: four maps of
//                  W x H bytes, rows of exactly W: |s(i,x) - s(i+1,x-1)|,
//                  |s(i,x) - s(i+1,x+1)|, |s(i,x) - s(i+1,x)|,
//                  |s(i,x) - s(i,x+1)|, a neighbour past the block's edge
//                  replaced by the nearest sample inside it.
//   1 interpolate  maps (M45), map_distance P (M135, MV, MH follow at P,
//                  2P, 3P), src, src_stride, dst, dst_stride, W, H: the
//                  diagonal centres by a cubic along the flatter diagonal
//                  (or the truncated mean), the other interior samples by
//                  the rounded mean along the flatter direction, a bilinear
//                  frame two samples deep; the last column and row repeat.
//   2 upsample2x   the 2x bilinear up-sampler, for the chroma planes: the
//                  plain routine is the shared one (special_kernels.h,
//                  position 1), the SSE2 form this family's own (also
//                  position 1 of the chroma up-sampler's SSE2 table).
//
// The routines: plain rvcCDCC_kernel0_c, rvcCDCC_kernel1_c and
// rvc_upsample2x_bilinear_c; SSE2 rvcCDCC_kernel0_sse2, rvcCDCC_kernel1_sse2
// and rvcCDCC_kernel2_sse2; AVX2 rvcCDCC_kernel0_avx2 and rvcCDCC_kernel1_avx2
// (the interpolation 16 source columns a step); SSE4.1 rvcCDCC_kernel1_sse41
// (the SSE2 interpolation with its four-entry map sums by multiple sums of
// absolute differences).
//
// A kernel family (docs/kernels.md): the plain table, the SSE2 table
// (positions 0-2), the SSE4.1 table (position 1; 0 and 2 as SSE2) and the
// AVX2 table (positions 0 and 1; 2 as SSE2)
// (dcc_forms.h). Every form gives the plain bytes at every size and reads
// and writes nothing the plain routines do not. Any thread.
#pragma once

#include "common/platform/util/h/kernel_family.h"
#include "vpp/special_kernels.h"

#include <cstdint>
#include <span>

namespace ns_vpp::kernels::dcc {

using gradients_fn = void (*)(const uint8_t* src, int64_t src_stride, uint8_t* m45, uint8_t* m135, uint8_t* mv,
                              uint8_t* mh, int32_t width, int32_t height);
using interpolate_fn = void (*)(const uint8_t* maps, int64_t map_distance, const uint8_t* src, int64_t src_stride,
                                uint8_t* dst, int64_t dst_stride, int32_t width, int32_t height);

struct table {
    gradients_fn gradients;          // 0
    interpolate_fn interpolate;      // 1
    special::resample_fn upsample2x; // 2
};

using fn = const table*;
std::span<const kpl::kernels::form<fn>> forms();
const kpl::kernels::form<fn>& active();
void reselect();

}  // namespace ns_vpp::kernels::dcc
