// The forms of sharpen's kernel family (sharpen_kernels.h). Declarations only.
#pragma once

#include "vpp/sharpen_kernels.h"

namespace ns_vpp::kernels::sharpen_forms {

extern const sharpen::table ref;

#if defined(__x86_64__)
// Blur 8 outputs a step, the mask 16 bytes a step.
void fill_sse2(sharpen::table& t);
// Blur 16 outputs a step then one of 8, the mask 16 bytes in 16-bit lanes
// then one of 8.
void fill_avx2(sharpen::table& t);
#endif

}  // namespace ns_vpp::kernels::sharpen_forms
