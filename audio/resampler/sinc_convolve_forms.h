// The forms of the sinc convolution families, one function each (declarations
// only: vector forms are built with their own instruction-set flags).
#pragma once

namespace simpleWren::kernels::sinc_convolve_forms {

// Reads 32 floats from floor(x) for each point x, so the input must reach past the last one: index
// 0, ratio 2 and count 3 give points 0, 2 and 4 and read input[0..35].
double ref(const float* input, const float* kernels, double index, double ratio, int count, float* out);
// Writes 2 * count floats, left before right for each point.
double stereo_ref(const float* left, const float* right, const float* kernels, double index, double ratio, int count,
                  float* out);
#if defined(__x86_64__)
// These run only on a CPU with the matching instructions, so call them through the family's active
// form, which checks the features first.
double sse2(const float* input, const float* kernels, double index, double ratio, int count, float* out);
double avx2(const float* input, const float* kernels, double index, double ratio, int count, float* out);
double avx512(const float* input, const float* kernels, double index, double ratio, int count, float* out);
double stereo_sse2(const float* left, const float* right, const float* kernels, double index, double ratio, int count,
                   float* out);
double stereo_avx2(const float* left, const float* right, const float* kernels, double index, double ratio, int count,
                   float* out);
double stereo_avx512(const float* left, const float* right, const float* kernels, double index, double ratio, int count,
                     float* out);
#endif

}  // namespace simpleWren::kernels::sinc_convolve_forms
