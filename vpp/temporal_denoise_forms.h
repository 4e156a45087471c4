// The forms of the temporal denoise kernel family
// (temporal_denoise_kernels.h), and the plain pieces the vector forms
// finish with. Declarations only.
#pragma once

#include "vpp/temporal_denoise_kernels.h"

namespace ns_vpp::kernels::temporal_denoise_forms {

extern const temporal_denoise::table ref;

// The median of nine values.
uint8_t Median9(const uint8_t v[9]);
// The median of the nine samples of median2 around cur (prev's own sample
// left out), and the gated choice of one sample.
uint8_t gated_median_at(const uint8_t* prev, const uint8_t* cur, int64_t stride, int32_t threshold);

#if defined(__x86_64__)
// 16 samples a step (128-bit).
void fill_sse2(temporal_denoise::table& t);
// 32 samples a step (256-bit; mean5 32 luma columns and 16 chroma samples);
// diff16, diff8, sad16/sad8 and the block statistics stay SSE2.
void fill_avx2(temporal_denoise::table& t);
#endif

}  // namespace ns_vpp::kernels::temporal_denoise_forms
