// The forms of the special method's kernel family (special_kernels.h).
// Declarations only.
#pragma once

#include "vpp/special_kernels.h"

namespace ns_vpp::kernels::special_forms {

extern const special::table ref;

#if defined(__x86_64__)
// Every position: 8 integral samples, 8 source columns of the up-sampler,
// 16 mask or plane bytes, 8 key samples, one 16-column half of a minimum
// tile, 4 pixels a step; rows' remainders through the plain routines.
void fill_sse2(special::table& t);
// Positions 3, 5-7 and 9: 16 key samples, a whole 32-column minimum row and
// 32 highlight samples a step.
void fill_avx2(special::table& t);
#endif

}  // namespace ns_vpp::kernels::special_forms
