// The forms of background extraction's kernel family (bgx_kernels.h): the
// reference table, and per instruction set a routine that overwrites the
// slots it has. Declarations only.
#pragma once

#include "vpp/bgx/bgx_kernels.h"

namespace ns_vpp::kernels::bgx_forms {

extern const bgx::table ref;

#if defined(__x86_64__)
// Slot 0: the five samples of all three planes in one register, the ten
// differences in 16-bit lanes.
void fill_sse2(bgx::table& t);
#endif

}  // namespace ns_vpp::kernels::bgx_forms
