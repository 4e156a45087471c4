// NLSF routines shared by the decoder and the encoder: stabilisation,
// multi-stage codebook decoding and conversion to prediction coefficients.
#pragma once

#include <cstdint>

#include "audio/silk/silk_tables.h"

void SilkNlsf_Stabilize(int32_t* nlsfQ15, const int32_t* minSpacingQ15, int order);
void SilkNlsf_MsvqDecode(int32_t* nlsfQ15, const SilkNlsfCodebook* codebook, const int* stageIndices, int order);
void SilkNlsf_ToLpc(int16_t* aQ12, const int32_t* nlsfQ15, int order);
void SilkNlsf_ToLpcStable(int16_t* aQ12, const int32_t* nlsfQ15, int order);
