// The kernel family of the bilinear scaler: the fixed-ratio down-samplers
// (slots s3 to s9 of the scaler's table), plain C++ reference first.
//
//   s3 3:1 weighted 3x3      s4 4:1 mean of 4x4     s5 2:1 mean of 2x2
//   s6 4:3 (4x4 to 3x3)      s7 3:2 (3x3 to 2x2)    s8 8:1 mean of 8x8
//   s9 5:1 weighted 5x5
//
// Arguments: source (top-left pixel of group (0, 0)), source stride,
// destination, destination stride, groups across, groups down (both at least 1).
#pragma once

#include "common/platform/util/h/kernel_family.h"

#include <cstdint>
#include <span>

namespace ns_vpp::kernels::bilinear {

using fixed_fn = void (*)(const uint8_t* src, int64_t src_stride, uint8_t* dst, int64_t dst_stride, int32_t groups_x,
                          int32_t groups_y);

struct table {
    fixed_fn down3;    // s3
    fixed_fn down4;    // s4
    fixed_fn down2;    // s5
    fixed_fn down4_3;  // s6
    fixed_fn down3_2;  // s7
    fixed_fn down8;    // s8
    fixed_fn down5;    // s9
};

using fn = const table*;

std::span<const kpl::kernels::form<fn>> forms();
const kpl::kernels::form<fn>& active();
void reselect();

}  // namespace ns_vpp::kernels::bilinear
