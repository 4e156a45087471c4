// Vector forms of the reconstruction kernels (reconstruction.h); each gives
// the plain kernel's results for every input (32-bit lanes wherever the
// plain kernel's sums need them).
#pragma once

#include <cstdint>

namespace ns_avc::recon_forms {

void IdctAdd4x4_sse2(uint8_t* dst, int64_t dstStride, const uint8_t* pred, int64_t predStride, const int16_t* levels);
void IdctAdd8x8_sse2(uint8_t* dst, int64_t dstStride, const uint8_t* pred, int64_t predStride, const int16_t* levels);
void Dequant4x4_sse2(int16_t* levels, const uint16_t* row);
void Dequant8x8_sse2(int16_t* levels, const uint16_t* row);
void DequantQm4x4ByRange_sse2(int16_t* levels, const uint16_t* row, int32_t range);
void DequantQm8x8ByRange_sse2(int16_t* levels, const uint16_t* row, int32_t range);
void ScreenDequantQm4x4Shr4_sse2(int16_t* levels, const uint16_t* row);
void LumaDcInverseByShift_sse2(int16_t* out, const int16_t* levels, int32_t scale, int32_t round, int32_t shift);
// The screen-content residual added without a transform (every 16-bit value, clipped).
void AddResidual4x4_sse2(uint8_t* dst, int64_t dstStride, const uint8_t* pred, int64_t predStride,
                         const int16_t* values);
// DC-only blocks: clip(pred + value) by unsigned saturating byte adds and
// subtracts of the value's magnitude (clamped to 255), one row at a time, so
// any 32-bit value gives the plain result; the AVX2 row uses these too.
void AddDc4x4_sse2(uint8_t* dst, int64_t dstStride, const uint8_t* pred, int64_t predStride, int32_t value);
void AddDc8x8_sse2(uint8_t* dst, int64_t dstStride, const uint8_t* pred, int64_t predStride, int32_t value);
void AddQuadDc8x8_sse2(uint8_t* dst, int64_t dstStride, const uint8_t* pred, int64_t predStride, const int32_t* values);

// AVX2: the inverse transforms and add, the scalings but the flat 4x4 one
// (a single 16-bit multiply either way) and the luma DC transform (row 2;
// the other positions keep their SSE2 forms). The 4x4 forms hold a block's
// 16 values in two registers of 32-bit lanes.
void IdctAdd4x4_avx2(uint8_t* dst, int64_t dstStride, const uint8_t* pred, int64_t predStride, const int16_t* levels);
void DequantQm4x4ByRange_avx2(int16_t* levels, const uint16_t* row, int32_t range);
void ScreenDequantQm4x4Shr4_avx2(int16_t* levels, const uint16_t* row);
void LumaDcInverseByShift_avx2(int16_t* out, const int16_t* levels, int32_t scale, int32_t round, int32_t shift);
void IdctAdd8x8_avx2(uint8_t* dst, int64_t dstStride, const uint8_t* pred, int64_t predStride, const int16_t* levels);
void Dequant8x8_avx2(int16_t* levels, const uint16_t* row);
void DequantQm8x8ByRange_avx2(int16_t* levels, const uint16_t* row, int32_t range);

// Quads, single-value luma DC blocks and 16x16 working blocks
// (reconstruction_quad_x86_sse2.cpp, reconstruction_quad_x86_avx2.cpp).
void IdctAddQuad_sse2(uint8_t* dst, int64_t dstStride, const uint8_t* pred, int64_t predStride, const int16_t* levels);
void DequantQuad_sse2(int16_t* levels, const uint16_t* row);
void DequantQmQuadByRange_sse2(int16_t* levels, const uint16_t* row, int32_t range);
void ScreenDequantQmQuadShr4_sse2(int16_t* levels, const uint16_t* row);
void LumaDcSingle_sse2(int16_t* out, const int16_t* signs, int32_t value);
void LumaDcSingleCorrected_sse2(int16_t* out, const int16_t* signs, int32_t value);
void IdctAddInPlace16x16_sse2(uint8_t* block, const int16_t* levels);
void AddDcInPlace16x16_sse2(uint8_t* block, const int16_t* dc);
void IdctAddQuad_avx2(uint8_t* dst, int64_t dstStride, const uint8_t* pred, int64_t predStride, const int16_t* levels);
void DequantQuad_avx2(int16_t* levels, const uint16_t* row);
void DequantQmQuadByRange_avx2(int16_t* levels, const uint16_t* row, int32_t range);
void ScreenDequantQmQuadShr4_avx2(int16_t* levels, const uint16_t* row);
void LumaDcSingle_avx2(int16_t* out, const int16_t* signs, int32_t value);
void LumaDcSingleCorrected_avx2(int16_t* out, const int16_t* signs, int32_t value);
void IdctAddInPlace16x16_avx2(uint8_t* block, const int16_t* levels);
void AddDcInPlace16x16_avx2(uint8_t* block, const int16_t* dc);
// Single-coefficient 4x4 blocks in 32-bit lanes (exact for every 16-bit
// table entry and value); the AVX2 row uses these too.
void AddSingleCoef4x4_sse2(uint8_t* dst, int64_t dstStride, const uint8_t* pred, int64_t predStride,
                           const int16_t* signs, const int16_t* shifts, int32_t value);
void AddSingleCoef4x4Corrected_sse2(uint8_t* dst, int64_t dstStride, const uint8_t* pred, int64_t predStride,
                                    const int16_t* signs, const int16_t* shifts, int32_t value,
                                    const int16_t* corrections);
// Block copies (reconstruction_copy_x86_sse2.cpp; the AVX2 row uses them too).
void CopyBlock4x4_sse2(uint8_t* dst, int64_t dstStride, const uint8_t* src, int64_t srcStride);
void CopyBlock8x8_sse2(uint8_t* dst, int64_t dstStride, const uint8_t* src, int64_t srcStride);
void CopyBlock16x16_sse2(uint8_t* dst, int64_t dstStride, const uint8_t* src, int64_t srcStride);
void CopyBlock16x16FromPitch32_sse2(uint8_t* dst, int64_t dstStride, const uint8_t* src);
void GatherBlock16x16_sse2(uint8_t* dst, const uint8_t* src, int64_t srcStride);
void GatherBlock8x8_sse2(uint8_t* dst, const uint8_t* src, int64_t srcStride);

}  // namespace ns_avc::recon_forms
