// Vector forms of the deblocking filters (deblock.h); each changes the same
// samples as the plain kernel of its slot.
#pragma once

#include <cstdint>

#include "codec/avc/mb_record.h"

namespace ns_avc::deblock_forms {

// SSE2: the strength kernels (slots 0, 1, 10, 11).
void Internal16x16Sse2(uint8_t* s, const uint8_t* nz, const rvcMv* mv, const int8_t* ref);
void InternalInterSse2(uint8_t* s, const uint8_t* nz, const rvcMv* mv, const int8_t* ref);
void LeftEdgeSse2(uint8_t* edge, const uint8_t* nz, const rvcMv* mv, const int8_t* ref, const uint8_t* nzN,
                  const rvcMv* mvN, const int8_t* refN);
void TopEdgeSse2(uint8_t* edge, const uint8_t* nz, const rvcMv* mv, const int8_t* ref, const uint8_t* nzN,
                 const rvcMv* mvN, const int8_t* refN);

// SSE2: the luma and chroma filters of both edge directions (slots 2-9).
void LumaStrongVSse2(uint8_t* pix, int64_t stride, int32_t alpha, int32_t beta);
void LumaNormalVSse2(uint8_t* pix, int64_t stride, int32_t alpha, int32_t beta, const uint8_t* tc0);
void ChromaStrongVSse2(uint8_t* cb, uint8_t* cr, int64_t stride, int32_t alpha, int32_t beta);
void ChromaNormalVSse2(uint8_t* cb, uint8_t* cr, int64_t stride, int32_t alpha, int32_t beta, const uint8_t* tc0);
void LumaStrongHSse2(uint8_t* pix, int64_t stride, int32_t alpha, int32_t beta);
void LumaNormalHSse2(uint8_t* pix, int64_t stride, int32_t alpha, int32_t beta, const uint8_t* tc0);
void ChromaStrongHSse2(uint8_t* cb, uint8_t* cr, int64_t stride, int32_t alpha, int32_t beta);
void ChromaNormalHSse2(uint8_t* cb, uint8_t* cr, int64_t stride, int32_t alpha, int32_t beta, const uint8_t* tc0);

}  // namespace ns_avc::deblock_forms
