// Vector forms of the transform-and-quantisation primitives
// (transquant_kernels.h), one file per instruction set. Each gives the plain
// form's coefficients, levels, scans, counts and costs for every input the
// plain form defines, under these conditions:
// - quantisation: bias below 32768 (every table of rvcQuantBias gives at most
//   21504), so |c| + bias stays below 65536 and the unsigned 16-bit multiply
//   equals the plain 32-bit one;
// - the 15-value forms read the value before their pointer (element 0 of the
//   caller's 16-value array) and ignore it;
// - the forms write exactly what the plain forms write (the run-level forms
//   write the runs and levels the plain forms write and nothing else).
#pragma once

#include <cstdint>

namespace ns_avc::tq_forms {

// SSE2
int32_t ChromaDcOverThresholdSse2(const int16_t* dc, int32_t threshold);
int32_t LumaDcHadamardQuantSse2(int16_t* dc, int32_t mf, int32_t bias);
int32_t ChromaDcHadamardQuantSse2(int16_t* dc, int32_t mf, int32_t bias);
void SubDct4x4Sse2(int16_t* coefs, const uint8_t* src, int64_t srcStride, const uint8_t* pred, int64_t predStride);
void SubDct8x8As4x4Sse2(int16_t* coefs, const uint8_t* src, int64_t srcStride, const uint8_t* pred,
                        int64_t predStride);
void SubDct8x8Sse2(int16_t* coefs, const uint8_t* src, int64_t srcStride, const uint8_t* pred, int64_t predStride);
void SubDct16x16As4x4Sse2(int16_t* coefs, const uint8_t* src, const uint8_t* pred, int64_t predStride);
int32_t Quant4x4Sse2(int16_t* coefs, const uint16_t* mf, const uint16_t* bias);
int32_t Quant4x4x4Sse2(int16_t* coefs, int32_t* flags, const uint16_t* mf, const uint16_t* bias);
int32_t Quant4x4x4MagnitudesSse2(int16_t* coefs, int32_t* out, const uint16_t* mf, const uint16_t* bias);
int32_t Quant8x8Sse2(int16_t* coefs, const uint16_t* mf, const uint16_t* bias);
int32_t LastAndCount4Sse2(int32_t* last, const int16_t* scanned);
int32_t LastAndCount15Sse2(int32_t* last, const int16_t* scanned);
int32_t LastAndCount16Sse2(int32_t* last, const int16_t* scanned);
int32_t LastAndCount64Sse2(int32_t* last, const int16_t* scanned);
int32_t RunLevel4Sse2(int16_t* levels, uint8_t* runs, int32_t* last, const int16_t* scanned);
int32_t RunLevel15Sse2(int16_t* levels, uint8_t* runs, int32_t* last, const int16_t* scanned);
int32_t RunLevel16Sse2(int16_t* levels, uint8_t* runs, int32_t* last, const int16_t* scanned);
int32_t RunLevel64Sse2(int16_t* levels, uint8_t* runs, int32_t* last, const int16_t* scanned);
int32_t BlockCost16Sse2(const int16_t* scanned);
int32_t BlockCost15Sse2(const int16_t* scanned);
int32_t AllUnitLevels16Sse2(const int16_t* levels);
int32_t AllUnitLevels64Sse2(const int16_t* levels);
void Zigzag4x4Sse2(int16_t* dst, const int16_t* src);
void Zigzag8x8Sse2(int16_t* dst, const int16_t* src);
void Zigzag8x8CavlcSse2(int16_t* dst, const int16_t* src, int32_t* groupFlags);
void ScResidual4x4Sse2(int16_t* out, const uint8_t* src, int64_t srcStride, const uint8_t* pred, int64_t predStride);

// SSSE3
void Zigzag4x4Ssse3(int16_t* dst, const int16_t* src);
void Zigzag8x8Ssse3(int16_t* dst, const int16_t* src);
void Zigzag8x8CavlcSsse3(int16_t* dst, const int16_t* src, int32_t* groupFlags);
int32_t Quant8x8Ssse3(int16_t* coefs, const uint16_t* mf, const uint16_t* bias);
int32_t AllUnitLevels16Ssse3(const int16_t* levels);
int32_t AllUnitLevels64Ssse3(const int16_t* levels);

// SSE4.1
void Zigzag4x4Sse41(int16_t* dst, const int16_t* src);

// SSE4.2 (with POPCNT, which every SSE4.2 processor has)
int32_t RunLevel4Sse42(int16_t* levels, uint8_t* runs, int32_t* last, const int16_t* scanned);
int32_t RunLevel15Sse42(int16_t* levels, uint8_t* runs, int32_t* last, const int16_t* scanned);
int32_t RunLevel16Sse42(int16_t* levels, uint8_t* runs, int32_t* last, const int16_t* scanned);
int32_t RunLevel64Sse42(int16_t* levels, uint8_t* runs, int32_t* last, const int16_t* scanned);

// AVX2
void SubDct8x8As4x4Avx2(int16_t* coefs, const uint8_t* src, int64_t srcStride, const uint8_t* pred,
                        int64_t predStride);
void SubDct16x16As4x4Avx2(int16_t* coefs, const uint8_t* src, const uint8_t* pred, int64_t predStride);
void SubDct8x8Avx2(int16_t* coefs, const uint8_t* src, int64_t srcStride, const uint8_t* pred, int64_t predStride);
int32_t Quant4x4Avx2(int16_t* coefs, const uint16_t* mf, const uint16_t* bias);
int32_t Quant4x4x4Avx2(int16_t* coefs, int32_t* flags, const uint16_t* mf, const uint16_t* bias);
int32_t Quant4x4x4MagnitudesAvx2(int16_t* coefs, int32_t* out, const uint16_t* mf, const uint16_t* bias);
int32_t Quant8x8Avx2(int16_t* coefs, const uint16_t* mf, const uint16_t* bias);
int32_t AllUnitLevels16Avx2(const int16_t* levels);
int32_t AllUnitLevels64Avx2(const int16_t* levels);

}  // namespace ns_avc::tq_forms
