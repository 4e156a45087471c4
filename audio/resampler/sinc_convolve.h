// The sinc resampler's inner kernel families. Each output point x (x = index,
// index + ratio, index + 2 ratio, ... for `count` points) is two 32-tap dot
// products of the input window at floor(x) with two neighbouring filter
// kernels, blended by the sub-sample factor:
//   j = floor(frac(x) * 32), f = frac(x) * 32 - j,
//   k1 = kernels + 32 j, k2 = k1 + 32 (kernels holds 33 of them),
//   out = (1 - f) * sum(w[t] * k1[t]) + f * sum(w[t] * k2[t]), t < 32, w = input + floor(x).
// The kernel answers the index after the last point.
//
// `kernels` is a table of kSincTableFloats: the 33 kernels, then the same
// taps laid out for loading k1 and k2 side by side (SincPairKernels): for
// offset j < 32 and each eight taps t .. t + 7, those of kernel j and then
// those of kernel j + 1. Forms read whichever layout suits them.
//
// sinc_convolve filters one channel; sinc_stereo two (left and right, the same
// points) in one pass and writes the pairs interleaved.
//
//   ref    plain C++, single-precision sums in tap order (the reference)
//   sse2   four taps a step on 128-bit registers
//   avx2   eight taps a step on 256-bit registers with fused multiply-adds
//
// The forms differ from the reference only by the order of the float sums and
// the vector forms' fused blend; each answers exactly the same for every point
// however many points a call takes, and a stereo form answers for each channel
// exactly what the mono form of the same name does: one stereo pass equals two
// mono ones.
#pragma once

#include "common/platform/util/h/kernel_family.h"

#include <span>

namespace simpleWren {

inline constexpr int kSincKernelSize = 32;
// Sub-sample kernel offsets (the kernels array holds one more).
inline constexpr int kSincKernelOffsets = 32;
inline constexpr int kSincKernelFloats = kSincKernelSize * (kSincKernelOffsets + 1);
inline constexpr int kSincTableFloats = kSincKernelFloats + 2 * kSincKernelSize * kSincKernelOffsets;

// Fills the side-by-side part of a kernel table from its 33 kernels.
void SincPairKernels(float* table);

namespace kernels::sinc_convolve {

using fn = double (*)(const float* input, const float* kernels, double index, double ratio, int count, float* out);

std::span<const kpl::kernels::form<fn>> forms();
const kpl::kernels::form<fn>& active();
void reselect();

}  // namespace kernels::sinc_convolve

namespace kernels::sinc_stereo {

using fn = double (*)(const float* left, const float* right, const float* kernels, double index, double ratio,
                      int count, float* out);

std::span<const kpl::kernels::form<fn>> forms();
const kpl::kernels::form<fn>& active();
void reselect();

}  // namespace kernels::sinc_stereo

using SincConvolveFn = kernels::sinc_convolve::fn;
using SincStereoFn = kernels::sinc_stereo::fn;

}  // namespace simpleWren
