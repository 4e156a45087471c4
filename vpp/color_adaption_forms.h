// The forms of the colour adaption's kernel family (color_adaption_kernels.h):
// the reference table, and per instruction set a routine that overwrites the
// entries it has. Declarations only.
#pragma once

#include "vpp/color_adaption_kernels.h"

namespace ns_vpp::kernels::adaption_forms {

extern const adaption::table ref;

#if defined(__x86_64__)
// Every entry, 16 pixels a step.
void fill_sse2(adaption::table& t);
// Every entry, 32 pixels a step.
void fill_avx2(adaption::table& t);
#endif

}  // namespace ns_vpp::kernels::adaption_forms
