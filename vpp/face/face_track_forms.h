// The forms of the face tracker's kernel family (face_track_kernels.h).
// Declarations only.
#pragma once

#include "vpp/face/face_track_kernels.h"

namespace ns_vpp::kernels::track_forms {

#if defined(__x86_64__)
// Slots 1 and 2 two columns a step (column 10 alone; the spare column is
// left as it was), slot 3 two bins a step; the sums in the plain order, so
// they give the plain bits. Slot 0 stays plain.
void fill_sse2(track::table& t, const float* twiddle_re, const float* twiddle_im);
#endif

}  // namespace ns_vpp::kernels::track_forms
