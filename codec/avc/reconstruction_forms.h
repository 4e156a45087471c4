// Vector forms of the reconstruction kernels (reconstruction.h); each gives
// the plain kernel's samples for every input (32-bit lanes throughout).
#pragma once

#include <cstdint>

namespace ns_avc::recon_forms {

void Idct4x4AddSse2(uint8_t* dst, int64_t dstStride, const uint8_t* pred, int64_t predStride, const int16_t* levels);
void Idct8x8AddSse2(uint8_t* dst, int64_t dstStride, const uint8_t* pred, int64_t predStride, const int16_t* levels);

}  // namespace ns_avc::recon_forms
