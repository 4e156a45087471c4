// The forms of the face detector's kernel family (face_kernels.h).
// Declarations only.
#pragma once

#include "vpp/face/face_kernels.h"

namespace ns_vpp::kernels::face_forms {

extern const face::table ref;

// The fully connected layer's outputs from `from` on, the plain way: the
// plain routine computes all of them with it, the vector forms those after
// their last whole step.
void dense_outputs(const rvcFaceDenseArgs* a, int64_t from);

#if defined(__x86_64__)
// Slots 0 to 6: one output pixel a step over all 16 channels of a call
// (four 4-lane registers for SSE2, two 8-lane registers for AVX2); slot 7:
// four (SSE2) or eight (AVX2) outputs a step, one output a lane. Every sum
// in the plain order, so every form gives the plain result bit for bit.
void fill_sse2(face::table& t);
void fill_avx2(face::table& t);
#endif

}  // namespace ns_vpp::kernels::face_forms
