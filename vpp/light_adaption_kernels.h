// The gain kernels of light adaption (light_adaption.h), positions 0 and 1
// of its kernel table. Both work per 2x2 block of an I420 crop: each luma
// sample Y takes a gain g (8.8 fixed point) and becomes min(255, (Y g) >> 8)
// (255 once Y g reaches 65536); with E = (g00 + g01 + g10 + g11 + 1042) >> 5
// each chroma sample C of the block becomes clamp((((C - 128) E) >> 6) + 128).
//
//   0 apply_curve  gain[Y] from a 256-entry curve
//   1 apply_table  table[illumination][Y] from a 256 x 256 table, the
//                  illumination read at the luma sample's position in a map
//
// Arguments: the input and output planes (Y, U, V) and their strides (luma,
// chroma) at the crop origin, the crop's width and height (even, at least
// 2), gains 0..1792. Input and output may be the same planes. A kernel
// family (docs/kernels.md): the plain table first, then the SSE2 and AVX2
// tables (light_adaption_forms.h), equal to it byte for byte. Any thread.
//
// The routines of light adaption's table: position N of this family's
// "ref", "sse2" and "avx2" tables is rvcCLightAdaption_kernelN_c, _sse2 and
// _avx2 (N = 0, 1); position 2 is the bilinear family's 8:1 box mean
// (bilinear_kernels.h), 3 to 6 the guided family (guided_kernels.h), 7 and
// 8 the bilinear up-sampler's exact factor-2 and factor-4 passes
// (upsample_bilinear_kernels.h, rvcCLightAdaption_kernel7 and 8).
#pragma once

#include "common/platform/util/h/kernel_family.h"

#include <cstdint>
#include <span>

namespace ns_vpp::kernels::light {

struct planes {
    const uint8_t* in[3];
    int64_t in_stride[2];
    uint8_t* out[3];
    int64_t out_stride[2];
};

using curve_fn = void (*)(const planes& p, int32_t width, int32_t height, const int32_t* gain);
using table_fn = void (*)(const planes& p, int32_t width, int32_t height, const int32_t* table, const uint8_t* map,
                          int64_t map_stride);

struct table {
    curve_fn apply_curve;  // 0
    table_fn apply_table;  // 1
};

const table& plain();

using fn = const table*;
std::span<const kpl::kernels::form<fn>> forms();
const kpl::kernels::form<fn>& active();
void reselect();

}  // namespace ns_vpp::kernels::light
