// The forms of the fixed-ratio up-scalers' family (fixed_upscale_kernels.h).
// Declarations only.
#pragma once

#include "vpp/fixed_upscale_kernels.h"

namespace ns_vpp::kernels::fixed_upscale_forms {

extern const fixed_upscale::table ref;

// The separable routines (x2p5, x5, x7p5) as two passes: each source row's
// horizontal results (x5: bytes; x7p5: halved sums; x2p5: weighted sums) for
// a band of output columns, kept for the output rows that use it, then per
// output row out[X] = ((w_up up[X] + w_down down[X]) x recip[X]) >> 16 in
// 16-bit lanes. The vector forms supply that last step.
using blend_row_fn = void (*)(const uint16_t* up, const uint16_t* down, const uint16_t* recip, uint16_t w_up,
                              uint16_t w_down, uint8_t* out, int32_t n);
void run_x2p5(blend_row_fn blend, const uint8_t* src, int64_t src_stride, uint8_t* dst, int64_t dst_stride, int32_t a,
              int32_t b);
void run_x5(blend_row_fn blend, const uint8_t* src, int64_t src_stride, uint8_t* dst, int64_t dst_stride, int32_t a,
            int32_t b);
void run_x7p5(blend_row_fn blend, const uint8_t* src, int64_t src_stride, uint8_t* dst, int64_t dst_stride, int32_t a,
              int32_t b);

#if defined(__x86_64__)
// x2p5, x5, x7p5: the row step 8 outputs at a time.
void fill_sse2(fixed_upscale::table& t);
// x2p5_single and x5_single: eight source columns or column pairs (40
// outputs of a row) a step.
void fill_single_sse2(fixed_upscale::table& t);
// The same, 16 outputs at a time.
void fill_avx2(fixed_upscale::table& t);
#endif

}  // namespace ns_vpp::kernels::fixed_upscale_forms
