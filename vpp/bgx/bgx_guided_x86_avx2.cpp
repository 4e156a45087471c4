// AVX2 forms of background extraction's guided-filter kernels (bgx_forms.h).
#if defined(__x86_64__)
#include "vpp/bgx/bgx_forms.h"

#include <immintrin.h>

namespace ns_vpp::kernels::bgx_forms {

void fill_guided_avx2(bgx::table&) {}

}  // namespace ns_vpp::kernels::bgx_forms
#endif
