// The forms of the luma-guided chroma up-sampler's kernel family
// (chroma_guided_kernels.h). Declarations only.
#pragma once

#include "vpp/chroma_guided_kernels.h"

namespace ns_vpp::kernels::chroma_guided_forms {

extern const chroma_guided::table ref;

#if defined(__x86_64__)
// Down-sampling 8 outputs a step, the activity test 16 samples a row step,
// replication 16 source samples a step; rests one sample at a time.
void fill_sse2(chroma_guided::table& t);
#endif

}  // namespace ns_vpp::kernels::chroma_guided_forms
