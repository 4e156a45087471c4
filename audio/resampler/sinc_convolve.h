// The sinc resampler's inner kernel: two 32-tap dot products of one input
// window with two neighbouring filter kernels, blended by the sub-sample
// factor. Plain C++ reference form; vector forms go in files of their own and
// are chosen at run time through SelectSincConvolve.
#pragma once

namespace simpleWren {

inline constexpr int kSincKernelSize = 32;

using SincConvolveFn = float (*)(const float* input, const float* k1, const float* k2, double factor);

// (1 - factor) * sum(input[t] * k1[t]) + factor * sum(input[t] * k2[t]), t < 32,
// in single precision.
float SincConvolveC(const float* input, const float* k1, const float* k2, double factor);

// The form for this processor (the reference form until vector forms exist).
SincConvolveFn SelectSincConvolve();

}  // namespace simpleWren
