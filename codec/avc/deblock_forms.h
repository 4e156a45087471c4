// Vector forms of the deblocking filters (deblock.h); each changes the same
// samples as the plain kernel of its slot.
#pragma once

#include <cstdint>

namespace ns_avc::deblock_forms {

// SSE2: the horizontal-edge filters (slots 3, 5, 7 and 9), all columns of an
// edge at once.
void LumaStrongHSse2(uint8_t* pix, int64_t stride, int32_t alpha, int32_t beta);
void LumaNormalHSse2(uint8_t* pix, int64_t stride, int32_t alpha, int32_t beta, const uint8_t* tc0);
void ChromaStrongHSse2(uint8_t* cb, uint8_t* cr, int64_t stride, int32_t alpha, int32_t beta);
void ChromaNormalHSse2(uint8_t* cb, uint8_t* cr, int64_t stride, int32_t alpha, int32_t beta, const uint8_t* tc0);

}  // namespace ns_avc::deblock_forms
