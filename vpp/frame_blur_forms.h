// The forms of frame blur's kernel family (frame_blur_kernels.h).
// Declarations only.
#pragma once

#include "vpp/frame_blur_kernels.h"

namespace ns_vpp::kernels::frame_blur_forms {

extern const frame_blur::table ref;

#if defined(__x86_64__)
// Row pass 4 outputs a step, column pass 4 columns at a time.
void fill_sse2(frame_blur::table& t);
// Row pass 8 outputs a step then one of 4, column pass 8 columns at a time
// then one group of 4.
void fill_avx2(frame_blur::table& t);
#endif

}  // namespace ns_vpp::kernels::frame_blur_forms
