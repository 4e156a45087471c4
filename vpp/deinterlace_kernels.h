// The kernels of deinterlace and nearest (deinterlace_nearest.h).
//
// Deinterlace, one entry, the row blend (src, dst, src_stride, width):
// src is the row above the one produced, src + src_stride the row itself,
// src + 2 x src_stride the row below; dst[i] = (B + ((A + C + 1) >> 1) + 1)
// >> 1, two rounded averages (not the single-rounding 1-2-1 filter).
//
// Nearest, one entry, the 4:1 decimation (dst, width, height, dst_stride,
// src_step, src): ceil(height / 4) rows of ceil(width / 4) outputs, output
// (r, c) = src[r x src_step + 4c]; reads only source columns below width.
//
// The routines: rvcCDeinterlace_kernel0_c and rvcCDeinterlace_kernel0_sse2;
// rvcCNearest_kernel0_c, rvcCNearest_kernel0_sse2, rvcCNearest_kernel0_ssse3
// and rvcCNearest_kernel0_avx2.
//
// Kernel families (docs/kernels.md): plain forms first, then SSE2 for
// deinterlace and SSE2, SSSE3 and AVX2 for nearest (deinterlace_forms.h).
// Any thread.
#pragma once

#include "common/platform/util/h/kernel_family.h"

#include <cstdint>
#include <span>

namespace ns_vpp::kernels::deinterlace {

using fn = void (*)(const uint8_t* src, uint8_t* dst, int64_t src_stride, int32_t width);

std::span<const kpl::kernels::form<fn>> forms();
const kpl::kernels::form<fn>& active();
void reselect();

}  // namespace ns_vpp::kernels::deinterlace

namespace ns_vpp::kernels::nearest {

using fn = void (*)(uint8_t* dst, int32_t width, int32_t height, int64_t dst_stride, int64_t src_step,
                    const uint8_t* src);

std::span<const kpl::kernels::form<fn>> forms();
const kpl::kernels::form<fn>& active();
void reselect();

}  // namespace ns_vpp::kernels::nearest
