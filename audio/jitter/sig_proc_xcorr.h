// The jitter buffer's shifted correlation kernel family (SigProc_DotProduct,
// SigProc_CrossCorrelation, and through them SigProc_AutoCorrelation and
// SigProc_Energy): for each of `count` lags i,
//   out[i] = sum over j < length of (x[j] * y[j + i * step]) >> shift
// in wrapping 32-bit arithmetic, every product shifted before it is added.
// `shift` is 0..31; `step` may be negative (a search walking backwards).
//
//   ref    plain C++, one product a step (the reference)
//   sse41  eight products a step
//   avx2   sixteen products a step
//
// The products fit 32 bits ((-32768)^2 = 2^30) and the sums wrap the same
// way in every form, so every form equals the reference exactly.
#pragma once

#include "common/platform/util/h/kernel_family.h"

#include <cstdint>
#include <span>

namespace simpleWren::kernels::cross_correlation {

using fn = void (*)(int32_t* out, const int16_t* x, const int16_t* y, int length, int count, int shift, int step);

std::span<const kpl::kernels::form<fn>> forms();
const kpl::kernels::form<fn>& active();
void reselect();

}  // namespace simpleWren::kernels::cross_correlation
