// The forms of the colour-conversion family (color_kernels.h), one table each.
#pragma once

#include "vpp/color_kernels.h"

namespace ns_vpp::kernels::color_forms {

extern const color::table ref;

}  // namespace ns_vpp::kernels::color_forms
