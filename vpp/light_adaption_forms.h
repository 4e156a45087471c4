// The forms of light adaption's gain kernels (light_adaption_kernels.h).
// Declarations only.
#pragma once

#include "vpp/light_adaption_kernels.h"

namespace ns_vpp::kernels::light_forms {

extern const light::table ref;

#if defined(__x86_64__)
// 16 luma columns of two rows and 8 chroma samples a step, the gains looked
// up one by one; columns after the last whole step take the plain forms.
void fill_sse2(light::table& t);
// 16 luma columns of two rows and 8 chroma samples a step, the gains
// gathered with 32-bit indices; columns after the last whole step take the
// plain forms.
void fill_avx2(light::table& t);
#endif

}  // namespace ns_vpp::kernels::light_forms
