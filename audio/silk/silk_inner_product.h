// The SILK encoder's float inner-product kernel family (SilkFlp_InnerProduct,
// SilkFlp_Energy, SilkFlp_Autocorrelation: the pitch search, LTP correlation
// matrices and noise-shaping energies): the sum of a[i] * b[i] in double.
//
// The order of the additions is part of the definition, so that every form
// gives the same bits: product i (exact in double) goes to partial sum
// s[i mod 8], each partial sum in index order, and the result is
//   ((s0 + s4) + (s2 + s6)) + ((s1 + s5) + (s3 + s7)).
//
//   ref   plain C++ (the reference)
//   sse2  two partial sums per register
//   avx2  four partial sums per register
#pragma once

#include "common/platform/util/h/kernel_family.h"

#include <span>

namespace silk::kernels::inner_product {

using fn = double (*)(const float* a, const float* b, int n);

std::span<const kpl::kernels::form<fn>> forms();
const kpl::kernels::form<fn>& active();
void reselect();

}  // namespace silk::kernels::inner_product
