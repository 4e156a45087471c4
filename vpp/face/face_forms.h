// The forms of the face detector's kernel family (face_kernels.h).
// Declarations only.
#pragma once

#include "vpp/face/face_kernels.h"

namespace ns_vpp::kernels::face_forms {

extern const face::table ref;

}  // namespace ns_vpp::kernels::face_forms
