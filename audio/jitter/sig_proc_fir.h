// The jitter buffer's FIR kernel family (SigProc_FilterMa and
// SigProc_Downsample, the decimation the concealment's and time stretching's
// lag searches run on): for j < count,
//   out[j] = sat16((sum over k < taps of filter[k] * x[j * factor - k] + 2048) >> 12)
// x needs taps - 1 values of history in front of x[0] and is read up to
// x[(count - 1) * factor], never beyond.
//
//   ref    plain C++, one product a step with a 64-bit sum (the reference)
//   sse41  four outputs a step, each a sum over an 8- or 16-tap window
//   avx2   eight outputs a step over a 16-tap window
//
// The vector forms sum in 32 bits, exact whenever the filter's magnitudes add
// up to at most 65,535 (every Q12 filter of the engine); longer filters (over
// 16 taps) and larger ones go to the reference, so every form equals it.
#pragma once

#include "common/platform/util/h/kernel_family.h"

#include <cstdint>
#include <span>

namespace simpleWren::kernels::fir_decimate {

using fn = void (*)(const int16_t* x, int16_t* out, int count, const int16_t* filter, int taps, int factor);

std::span<const kpl::kernels::form<fn>> forms();
const kpl::kernels::form<fn>& active();
void reselect();

}  // namespace simpleWren::kernels::fir_decimate
