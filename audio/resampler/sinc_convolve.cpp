#include "audio/resampler/sinc_convolve.h"

namespace simpleWren {

float SincConvolveC(const float* input, const float* k1, const float* k2, double factor) {
    float sum1 = 0;
    float sum2 = 0;
    for (int t = 0; t < kSincKernelSize; ++t) {
        sum1 += input[t] * k1[t];
        sum2 += input[t] * k2[t];
    }
    return static_cast<float>((1.0 - factor) * sum1 + factor * sum2);
}

SincConvolveFn SelectSincConvolve() { return &SincConvolveC; }

}  // namespace simpleWren
