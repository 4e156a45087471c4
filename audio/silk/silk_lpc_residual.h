// The SILK encoder's LPC analysis-filter kernel family (SilkFlp_AnalysisFilter,
// the pitch analysis's whitening): for order <= n < length,
//   residual[n] = input[n] - sum over k = 1..order of coef[k - 1] * input[n - k]
// with the sum in double, added in order of k, stored as float. Orders 6, 8,
// 10, 12 and 16; the first `order` outputs are not written.
//
//   ref   plain C++ (the reference)
//   sse2  two outputs per register, four a step
//   avx2  four outputs per register, eight a step
//
// A product of two floats is exact in double and every form adds the
// products of one output in the same order, so every form gives the
// reference's bits.
#pragma once

#include "common/platform/util/h/kernel_family.h"

#include <span>

namespace silk::kernels::lpc_residual {

using fn = void (*)(float* residual, const float* coef, const float* input, int length, int order);

std::span<const kpl::kernels::form<fn>> forms();
const kpl::kernels::form<fn>& active();
void reselect();

}  // namespace silk::kernels::lpc_residual
