// The forms of the block map helper's kernel family (blockmap_kernels.h).
// Declarations only.
#pragma once

#include "vpp/blockmap_kernels.h"

namespace ns_vpp::kernels::blockmap_forms {

extern const blockmap::table ref;

#if defined(__x86_64__)
// Positions 3-9: 8 samples a step for the distances and the model, 16 for
// the sums, the 3x3 filters and the lift; rests through the plain routines.
void fill_sse2(blockmap::table& t);
// Positions 3-9: 16 samples a step (the model 8), 32 for the sums, the 3x3
// filters and the lift; rests through the SSE2 routines.
void fill_avx2(blockmap::table& t);
#endif

}  // namespace ns_vpp::kernels::blockmap_forms
