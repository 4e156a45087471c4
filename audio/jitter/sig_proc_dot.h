// The jitter buffer's correlation kernel family: the exact 64-bit sum of the
// products of two 16-bit sequences (SigProc_DotProduct64), the inner loop of
// the concealment's and time stretching's lag searches.
//
//   ref    plain C++, one product a step (the reference)
//   sse41  eight products a step: pairwise 32-bit sums widened to 64 bits
//   avx2   sixteen products a step, likewise
//
// Every form returns exactly the reference's sum, including the one pair
// whose 32-bit sum wraps ((-32768)^2 twice).
#pragma once

#include "common/platform/util/h/kernel_family.h"

#include <cstdint>
#include <span>

namespace simpleWren::kernels::dot_product64 {

using fn = int64_t (*)(const int16_t* x, const int16_t* y, int n);

std::span<const kpl::kernels::form<fn>> forms();
const kpl::kernels::form<fn>& active();
void reselect();

}  // namespace simpleWren::kernels::dot_product64
