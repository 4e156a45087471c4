// The forms of face beautification's own kernels (face_beauty_kernels.h).
// Declarations only.
#pragma once

#include "vpp/face_beauty_kernels.h"

namespace ns_vpp::kernels::beauty_forms {

extern const beauty::table ref;

#if defined(__x86_64__)
// 16 samples a step in 16-bit lanes: add_detail, detail_weight (slope
// -128..128, offset -1024..1024; others go to the plain form) and
// average_to8; columns after the last whole step take the plain forms.
void fill_sse2(beauty::table& t);
#endif

}  // namespace ns_vpp::kernels::beauty_forms
