// The forms of the overlay blend family (trc_blend_kernels.h), one declaration each.
#pragma once

#include <cstdint>

namespace ns_avc::kernels::trc_blend_forms {

void blend_row_ref(uint8_t* out, const uint8_t* f, const uint8_t* g, const uint8_t* alpha, int32_t alpha_step,
                   int32_t n);
void blend_row_sse2(uint8_t* out, const uint8_t* f, const uint8_t* g, const uint8_t* alpha, int32_t alpha_step,
                    int32_t n);

}  // namespace ns_avc::kernels::trc_blend_forms
