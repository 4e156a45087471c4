#if defined(__x86_64__)

#include "vpp/temporal_denoise_forms.h"

namespace ns_vpp::kernels::temporal_denoise_forms {

void fill_sse2(temporal_denoise::table&) {}

}  // namespace ns_vpp::kernels::temporal_denoise_forms

#endif
