// The kernel family of the colour adaption (rvcCColorAdaption): plain C++
// reference.
//
//   0 NV12, BT.709 to BT.601 (luma and the interleaved UV plane together)
//   1 YUYV, BT.709 to BT.601
//   2 I420 luma, full to video range      3 I420 luma, video to full range
//   4 I420 chroma, full to video range    5 I420 chroma, video to full range
//
// Range kernels (2..5): src, src_stride, dst, dst_stride, width, height (one
// plane; src and dst may be the same plane).
// NV12 (0): y, y_stride, uv, uv_stride, dst_y, dst_y_stride, dst_uv,
// dst_uv_stride, width, height (even), in place allowed.
// YUYV (1): src, src_stride, dst, dst_stride, width (even), height.
//
// A kernel family (docs/kernels.md): the plain table, then the SSE2 table of
// every position and the AVX2 table of positions 0 and 1 (color_adaption_forms.h). Position N of the
// "ref", "sse2" and "avx2" tables is rvcCColorAdaption_kernelN_c, _sse2 and
// _avx2 (2 to 5 have no AVX2 form: the SSE2 ones serve that level).
#pragma once

#include "common/platform/util/h/kernel_family.h"

#include <cstdint>
#include <span>

namespace ns_vpp::kernels::adaption {

using plane_fn = void (*)(const uint8_t* src, int64_t src_stride, uint8_t* dst, int64_t dst_stride, int32_t width,
                          int32_t height);
using nv12_fn = void (*)(const uint8_t* y, int64_t y_stride, const uint8_t* uv, int64_t uv_stride, uint8_t* dst_y,
                         int64_t dst_y_stride, uint8_t* dst_uv, int64_t dst_uv_stride, int32_t width, int32_t height);

struct table {
    nv12_fn nv12_709_to_601;        // 0
    plane_fn yuyv_709_to_601;       // 1
    plane_fn luma_full_to_video;    // 2
    plane_fn luma_video_to_full;    // 3
    plane_fn chroma_full_to_video;  // 4
    plane_fn chroma_video_to_full;  // 5
};

using fn = const table*;

std::span<const kpl::kernels::form<fn>> forms();
const kpl::kernels::form<fn>& active();
void reselect();

}  // namespace ns_vpp::kernels::adaption
