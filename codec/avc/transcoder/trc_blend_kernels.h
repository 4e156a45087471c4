// The kernel family of the transcoder's overlay blend: one row of an overlay
// F drawn over a background G with the overlay's alpha,
//
//   out[i] = (F[i] * a + G[i] * (256 - a) + 128) >> 8,  a = alpha[i * alpha_step]
//
// for i < n. alpha_step is 1 for luma and 2 for chroma (a chroma sample takes
// the alpha of the luma sample at twice its position). out may be g itself
// (the blend in place); it overlaps neither f nor alpha otherwise. Only
// alpha[0 .. (n - 1) * alpha_step] is read.
//
// Forms: ref (the plain loop), sse2 (eight samples a step). Any thread.
#pragma once

#include "common/platform/util/h/kernel_family.h"

#include <cstdint>
#include <span>

namespace ns_avc::kernels::trc_blend {

using fn = void (*)(uint8_t* out, const uint8_t* f, const uint8_t* g, const uint8_t* alpha, int32_t alpha_step,
                    int32_t n);

std::span<const kpl::kernels::form<fn>> forms();
const kpl::kernels::form<fn>& active();
void reselect();

}  // namespace ns_avc::kernels::trc_blend
