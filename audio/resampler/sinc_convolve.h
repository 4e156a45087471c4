// The sinc resampler's inner kernel family: two 32-tap dot products of one
// input window with two neighbouring filter kernels, blended by the
// sub-sample factor:
//   (1 - factor) * sum(input[t] * k1[t]) + factor * sum(input[t] * k2[t]), t < 32.
//
//   ref    plain C++, single-precision sums in tap order (the reference)
//   sse41  four taps a step on 128-bit registers
//   avx2   eight taps a step on 256-bit registers with fused multiply-add
//
// The forms differ from the reference only by the order of the float sums.
#pragma once

#include "common/platform/util/h/kernel_family.h"

#include <span>

namespace simpleWren {

inline constexpr int kSincKernelSize = 32;

namespace kernels::sinc_convolve {

using fn = float (*)(const float* input, const float* k1, const float* k2, double factor);

std::span<const kpl::kernels::form<fn>> forms();
const kpl::kernels::form<fn>& active();
void reselect();

}  // namespace kernels::sinc_convolve

using SincConvolveFn = kernels::sinc_convolve::fn;

}  // namespace simpleWren
