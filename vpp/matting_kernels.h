// The kernels of matting (matting.h), in the positions of its table. Each
// lays a foreground over a background with an 8-bit alpha plane at luma
// resolution and writes 4:2:0: per 2x2 luma block each luma sample becomes
// (F x a + B x (255 - a) + 128) >> 8 with its own alpha, the block's chroma
// (F x ac + B x (255 - ac) + 128) >> 8 with ac = (a00 + a01 + a10 + a11 + 2)
// >> 2. The AVX2 forms take ac = (sum) >> 2, truncated: their chroma may be
// one level lower where the sum is not a multiple of 4.
//
//   0 matteNv12OnI420  foreground luma + interleaved UV (full stride)
//   1 matteI420OnI420  every picture I420
//   2 matteI420OnNv21  output luma + interleaved VU (full stride)
//
// Planar chroma rows use half the picture's (luma) stride; the alpha plane
// has its own stride. Width and height are even luma counts; the output may
// be the background (in place). Any thread.
//
// A kernel family (docs/kernels.md): plain table, then SSE2 (entry 1) and
// AVX2 (entries 0 and 1) tables (matting_forms.h). Entry N of the "ref",
// "sse2" and "avx2" tables is rvcCMatting_kernelN_c, _sse2 and _avx2.
#pragma once

#include "common/platform/util/h/kernel_family.h"

#include <cstdint>
#include <span>

namespace ns_vpp::kernels::matting {

using nv12_fn = void (*)(const uint8_t* alpha, int64_t alpha_stride, const uint8_t* fy, const uint8_t* fuv,
                         int64_t f_stride, const uint8_t* by, const uint8_t* bu, const uint8_t* bv, int64_t b_stride,
                         uint8_t* dy, uint8_t* du, uint8_t* dv, int64_t d_stride, int32_t width, int32_t height);
using i420_fn = void (*)(const uint8_t* alpha, int64_t alpha_stride, const uint8_t* fy, const uint8_t* fu,
                         const uint8_t* fv, int64_t f_stride, const uint8_t* by, const uint8_t* bu, const uint8_t* bv,
                         int64_t b_stride, uint8_t* dy, uint8_t* du, uint8_t* dv, int64_t d_stride, int32_t width,
                         int32_t height);
using nv21_fn = void (*)(const uint8_t* alpha, int64_t alpha_stride, const uint8_t* fy, const uint8_t* fu,
                         const uint8_t* fv, int64_t f_stride, const uint8_t* by, const uint8_t* bu, const uint8_t* bv,
                         int64_t b_stride, uint8_t* dy, uint8_t* dvu, int64_t d_stride, int32_t width, int32_t height);

struct table {
    nv12_fn matteNv12OnI420;  // 0
    i420_fn matteI420OnI420;  // 1
    nv21_fn matteI420OnNv21;  // 2
};

using fn = const table*;
std::span<const kpl::kernels::form<fn>> forms();
const kpl::kernels::form<fn>& active();
void reselect();

// The plain routines with the truncated chroma alpha of the AVX2 level: the
// reference of the AVX2 forms.
const table& truncating_reference();

}  // namespace ns_vpp::kernels::matting
