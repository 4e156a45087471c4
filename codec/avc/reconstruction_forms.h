// Vector forms of the reconstruction kernels (reconstruction.h); each gives
// the plain kernel's results for every input (32-bit lanes wherever the
// plain kernel's sums need them).
#pragma once

#include <cstdint>

namespace ns_avc::recon_forms {

void Idct4x4AddSse2(uint8_t* dst, int64_t dstStride, const uint8_t* pred, int64_t predStride, const int16_t* levels);
void Idct8x8AddSse2(uint8_t* dst, int64_t dstStride, const uint8_t* pred, int64_t predStride, const int16_t* levels);
void ScaleFlat4x4Sse2(int16_t* levels, const uint16_t* row);
void ScaleFlat8x8Sse2(int16_t* levels, const uint16_t* row);
void ScaleMatrix4x4Sse2(int16_t* levels, const uint16_t* row, int32_t range);
void ScaleMatrix8x8Sse2(int16_t* levels, const uint16_t* row, int32_t range);
void ScaleScreen4x4Sse2(int16_t* levels, const uint16_t* row);
void LumaDcTransformSse2(int16_t* out, const int16_t* levels, int32_t scale, int32_t round, int32_t shift);
// The screen-content residual added without a transform (every 16-bit value, clipped).
void AddResidual4x4Sse2(uint8_t* dst, int64_t dstStride, const uint8_t* pred, int64_t predStride,
                        const int16_t* values);
// DC-only blocks: clip(pred + value) by unsigned saturating byte adds and
// subtracts of the value's magnitude (clamped to 255), one row at a time, so
// any 32-bit value gives the plain result; the AVX2 row uses these too.
void AddDc4x4Sse2(uint8_t* dst, int64_t dstStride, const uint8_t* pred, int64_t predStride, int32_t value);
void AddDc8x8Sse2(uint8_t* dst, int64_t dstStride, const uint8_t* pred, int64_t predStride, int32_t value);
void AddQuadDc8x8Sse2(uint8_t* dst, int64_t dstStride, const uint8_t* pred, int64_t predStride,
                      const int32_t* values);

// AVX2: the inverse transforms and add, the scalings but the flat 4x4 one
// (a single 16-bit multiply either way) and the luma DC transform (row 2;
// the other positions keep their SSE2 forms). The 4x4 forms hold a block's
// 16 values in two registers of 32-bit lanes.
void Idct4x4AddAvx2(uint8_t* dst, int64_t dstStride, const uint8_t* pred, int64_t predStride, const int16_t* levels);
void ScaleMatrix4x4Avx2(int16_t* levels, const uint16_t* row, int32_t range);
void ScaleScreen4x4Avx2(int16_t* levels, const uint16_t* row);
void LumaDcTransformAvx2(int16_t* out, const int16_t* levels, int32_t scale, int32_t round, int32_t shift);
void Idct8x8AddAvx2(uint8_t* dst, int64_t dstStride, const uint8_t* pred, int64_t predStride, const int16_t* levels);
void ScaleFlat8x8Avx2(int16_t* levels, const uint16_t* row);
void ScaleMatrix8x8Avx2(int16_t* levels, const uint16_t* row, int32_t range);

// Quads, single-value luma DC blocks and 16x16 working blocks
// (reconstruction_quad_x86_sse2.cpp, reconstruction_quad_x86_avx2.cpp).
void IdctAddQuadSse2(uint8_t* dst, int64_t dstStride, const uint8_t* pred, int64_t predStride, const int16_t* levels);
void ScaleFlatQuadSse2(int16_t* levels, const uint16_t* row);
void ScaleMatrixQuadSse2(int16_t* levels, const uint16_t* row, int32_t range);
void ScaleScreenQuadSse2(int16_t* levels, const uint16_t* row);
void LumaDcSingleSse2(int16_t* out, const int16_t* signs, int32_t value);
void LumaDcSingleCorrectedSse2(int16_t* out, const int16_t* signs, int32_t value);
void IdctAddInPlace16x16Sse2(uint8_t* block, const int16_t* levels);
void AddDcInPlace16x16Sse2(uint8_t* block, const int16_t* dc);
void IdctAddQuadAvx2(uint8_t* dst, int64_t dstStride, const uint8_t* pred, int64_t predStride, const int16_t* levels);
void ScaleFlatQuadAvx2(int16_t* levels, const uint16_t* row);
void ScaleMatrixQuadAvx2(int16_t* levels, const uint16_t* row, int32_t range);
void ScaleScreenQuadAvx2(int16_t* levels, const uint16_t* row);
void LumaDcSingleAvx2(int16_t* out, const int16_t* signs, int32_t value);
void LumaDcSingleCorrectedAvx2(int16_t* out, const int16_t* signs, int32_t value);
void IdctAddInPlace16x16Avx2(uint8_t* block, const int16_t* levels);
void AddDcInPlace16x16Avx2(uint8_t* block, const int16_t* dc);
// Single-coefficient 4x4 blocks in 32-bit lanes (exact for every 16-bit
// table entry and value); the AVX2 row uses these too.
void AddSingleCoef4x4Sse2(uint8_t* dst, int64_t dstStride, const uint8_t* pred, int64_t predStride,
                          const int16_t* signs, const int16_t* shifts, int32_t value);
void AddSingleCoef4x4CorrectedSse2(uint8_t* dst, int64_t dstStride, const uint8_t* pred, int64_t predStride,
                                   const int16_t* signs, const int16_t* shifts, int32_t value,
                                   const int16_t* corrections);
// Block copies (reconstruction_copy_x86_sse2.cpp; the AVX2 row uses them too).
void CopyBlock4x4Sse2(uint8_t* dst, int64_t dstStride, const uint8_t* src, int64_t srcStride);
void CopyBlock8x8Sse2(uint8_t* dst, int64_t dstStride, const uint8_t* src, int64_t srcStride);
void CopyBlock16x16Sse2(uint8_t* dst, int64_t dstStride, const uint8_t* src, int64_t srcStride);
void CopyBlock16x16FromPitch32Sse2(uint8_t* dst, int64_t dstStride, const uint8_t* src);
void GatherBlock16x16Sse2(uint8_t* dst, const uint8_t* src, int64_t srcStride);
void GatherBlock8x8Sse2(uint8_t* dst, const uint8_t* src, int64_t srcStride);

}  // namespace ns_avc::recon_forms
