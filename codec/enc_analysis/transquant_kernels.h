// The arithmetic under the encoder's transform and quantisation: the
// quantisation tables (flat, and the matrix block built from the encoder's
// fixed weights), the scan and coefficient-cost tables, and the 29 primitive
// operations of the kernel table `rvc_transquant_kernels`.
//
// Coefficient layout: a 4x4 block stores the coefficient of horizontal
// frequency u and vertical frequency v at index 4u + v (column by column), an
// 8x8 block at 8u + v. Every scan, table and primitive uses this layout.
//
// Each primitive is a plain function over the caller's buffers with no state
// and no allocation. The table has one row per kernel level (0 plain, 1 SSE2,
// 2 SSSE3, 3 SSE4.1, 4 SSE4.2, 5 AVX2); a row names the best form available
// up to its level (transquant_forms.h; the checker tests/checkdsp holds
// every row to row 0).
//
// Threads: everything here is constant data or pure functions; any thread.
#pragma once

#include <cstdint>

namespace ns_avc {

// ---- Tables ---------------------------------------------------------------

inline constexpr int32_t kTqQpCount = 52;
inline constexpr int32_t kTqDeadZoneIntra = 21;
inline constexpr int32_t kTqDeadZoneInter = 11;

// Flat quantisation tables, one row of 16 (4x4) or 64 (8x8) per QP.
// list 0 is intra (dead zone 21), list 1 inter (11); the multipliers are
// shared by both lists.
const uint16_t* rvcFlatMf4x4(int32_t qp);
const uint16_t* rvcFlatBias4x4(int32_t list, int32_t qp);
const uint16_t* rvcFlatMf8x8(int32_t qp);
const uint16_t* rvcFlatBias8x8(int32_t list, int32_t qp);

// The rounding offset of a multiplier for a dead zone (in 1/64 of a step).
uint16_t rvcQuantBias(uint16_t mf, int32_t deadZone);

// The encoder's fixed scaling matrices (lists 0 intra, 1 inter) in raster
// order, row by row as the PPS carries them: entry 4v + u (8v + u) weighs
// vertical frequency v, horizontal frequency u, that is coefficient 4u + v
// (8u + v). The 8x8 inter list is not symmetric.
extern const uint8_t kEncMatrix4x4[2][16];
extern const uint8_t kEncMatrix8x8[2][64];

// The matrix quantisation block: four regions, 4x4 bias [2][52][16], 4x4 mf
// [2][52][16], 8x8 bias [2][52][64], 8x8 mf [2][52][64], list 0 intra; rows
// by coefficient index like every table here.
inline constexpr int32_t kMatrixQuantBlockBytes = 33280;
inline constexpr int32_t kMatrixRegion4x4Bias = 0;
inline constexpr int32_t kMatrixRegion4x4Mf = 3328;
inline constexpr int32_t kMatrixRegion8x8Bias = 6656;
inline constexpr int32_t kMatrixRegion8x8Mf = 19968;
// Fills a block of kMatrixQuantBlockBytes bytes (2-byte aligned).
void rvc_build_matrix_quant_tables(uint8_t* block);

// Scans as coefficient indices, and the 8x8 block split into four CAVLC
// 4x4 scans (group g takes the 8x8 zigzag positions 4k + g).
extern const uint8_t kTqZigzag4x4[16];
extern const uint8_t kTqZigzag8x8[64];
extern const uint8_t kTqZigzag8x8Cavlc[64];
// Coefficient cost by the number of zeros before a level.
extern const uint8_t kTqCoeffCost[16];
// The cost of a level after `zeros` zeros in `table` (16 entries); a run of
// 16 or more, possible only in a 64-coefficient block, costs nothing.
inline int32_t rvcRunCost(const uint8_t* table, int32_t zeros) { return zeros < 16 ? table[zeros] : 0; }

// ---- Primitives -----------------------------------------------------------

using rvcTqDcThresholdFn = int32_t (*)(const int16_t* dc, int32_t threshold);
using rvcTqDcQuantFn = int32_t (*)(int16_t* dc, int32_t mf, int32_t bias);
using rvcTqSubDctFn = void (*)(int16_t* coefs, const uint8_t* src, int64_t srcStride, const uint8_t* pred,
                               int64_t predStride);
using rvcTqSubDct16Fn = void (*)(int16_t* coefs, const uint8_t* src, const uint8_t* pred, int64_t predStride);
using rvcTqQuantFn = int32_t (*)(int16_t* coefs, const uint16_t* mf, const uint16_t* bias);
using rvcTqQuant4Fn = int32_t (*)(int16_t* coefs, int32_t* out, const uint16_t* mf, const uint16_t* bias);
using rvcTqScanFn = void (*)(int16_t* dst, const int16_t* src);
using rvcTqScanGroupsFn = void (*)(int16_t* dst, const int16_t* src, int32_t* groupFlags);
using rvcTqLastCountFn = int32_t (*)(int32_t* last, const int16_t* scanned);
using rvcTqRunLevelFn = int32_t (*)(int16_t* levels, uint8_t* runs, int32_t* last, const int16_t* scanned);
using rvcTqBlockCostFn = int32_t (*)(const int16_t* scanned);
using rvcTqRunCostFn = int32_t (*)(const uint8_t* runs, int32_t count, int32_t totalZeros, const uint8_t* table,
                                   const int16_t* scanned, int32_t last);
using rvcTqUnitFn = int32_t (*)(const int16_t* levels);

// One row of the kernel table, entries 0..28 in order.
struct rvcTransQuantKernels {
    rvcTqDcThresholdFn ChromaDcOverThreshold;
    rvcTqDcQuantFn LumaDcHadamardQuant;
    rvcTqDcQuantFn ChromaDcHadamardQuant;
    rvcTqSubDctFn SubDct4x4;
    rvcTqSubDctFn SubDct8x8As4x4;
    rvcTqSubDctFn SubDct8x8;
    rvcTqSubDct16Fn SubDct16x16As4x4;
    rvcTqQuantFn Quant4x4;
    rvcTqQuant4Fn Quant4x4x4;
    rvcTqQuant4Fn Quant4x4x4Magnitudes;
    rvcTqQuantFn Quant8x8;
    rvcTqScanFn Zigzag4x4;
    rvcTqScanFn Zigzag8x8;
    rvcTqScanGroupsFn Zigzag8x8Cavlc;
    rvcTqLastCountFn LastAndCount4, LastAndCount15, LastAndCount16, LastAndCount64;
    rvcTqRunLevelFn RunLevel4, RunLevel15, RunLevel16, RunLevel64;
    rvcTqBlockCostFn BlockCost16;
    rvcTqBlockCostFn BlockCost15;
    rvcTqRunCostFn RunCostFromLevels;
    rvcTqRunCostFn RunCostFromRuns;
    rvcTqUnitFn AllUnitLevels16;
    rvcTqUnitFn AllUnitLevels64;
    rvcTqSubDctFn ScResidual4x4;
};

inline constexpr int32_t kTransQuantLevels = 6;
extern const rvcTransQuantKernels rvc_transquant_kernels[kTransQuantLevels];

// The kernel level of a CPU word: how many of SSE2, SSSE3, SSE4.1, SSE4.2 and
// AVX2 (0x1, 0x4, 0x8, 0x10, 0x100) it has.
uint8_t rvcTransQuantLevel(uint32_t cpuFlags);

// The plain forms (the reference every other form must equal).
namespace tq_plain {
int32_t ChromaDcOverThreshold(const int16_t* dc, int32_t threshold);
int32_t LumaDcHadamardQuant(int16_t* dc, int32_t mf, int32_t bias);
int32_t ChromaDcHadamardQuant(int16_t* dc, int32_t mf, int32_t bias);
void SubDct4x4(int16_t* coefs, const uint8_t* src, int64_t srcStride, const uint8_t* pred, int64_t predStride);
void SubDct8x8As4x4(int16_t* coefs, const uint8_t* src, int64_t srcStride, const uint8_t* pred,
                    int64_t predStride);
void SubDct8x8(int16_t* coefs, const uint8_t* src, int64_t srcStride, const uint8_t* pred, int64_t predStride);
void SubDct16x16As4x4(int16_t* coefs, const uint8_t* src, const uint8_t* pred, int64_t predStride);
int32_t Quant4x4(int16_t* coefs, const uint16_t* mf, const uint16_t* bias);
int32_t Quant4x4x4(int16_t* coefs, int32_t* flags, const uint16_t* mf, const uint16_t* bias);
int32_t Quant4x4x4Magnitudes(int16_t* coefs, int32_t* out, const uint16_t* mf, const uint16_t* bias);
int32_t Quant8x8(int16_t* coefs, const uint16_t* mf, const uint16_t* bias);
void Zigzag4x4(int16_t* dst, const int16_t* src);
void Zigzag8x8(int16_t* dst, const int16_t* src);
void Zigzag8x8Cavlc(int16_t* dst, const int16_t* src, int32_t* groupFlags);
int32_t LastAndCount4(int32_t* last, const int16_t* scanned);
int32_t LastAndCount15(int32_t* last, const int16_t* scanned);
int32_t LastAndCount16(int32_t* last, const int16_t* scanned);
int32_t LastAndCount64(int32_t* last, const int16_t* scanned);
int32_t RunLevel4(int16_t* levels, uint8_t* runs, int32_t* last, const int16_t* scanned);
int32_t RunLevel15(int16_t* levels, uint8_t* runs, int32_t* last, const int16_t* scanned);
int32_t RunLevel16(int16_t* levels, uint8_t* runs, int32_t* last, const int16_t* scanned);
int32_t RunLevel64(int16_t* levels, uint8_t* runs, int32_t* last, const int16_t* scanned);
int32_t BlockCost16(const int16_t* scanned);
int32_t BlockCost15(const int16_t* scanned);
int32_t RunCostFromLevels(const uint8_t* runs, int32_t count, int32_t totalZeros, const uint8_t* table,
                          const int16_t* scanned, int32_t last);
int32_t RunCostFromRuns(const uint8_t* runs, int32_t count, int32_t totalZeros, const uint8_t* table,
                        const int16_t* scanned, int32_t last);
int32_t AllUnitLevels16(const int16_t* levels);
int32_t AllUnitLevels64(const int16_t* levels);
void ScResidual4x4(int16_t* out, const uint8_t* src, int64_t srcStride, const uint8_t* pred, int64_t predStride);
}  // namespace tq_plain

}  // namespace ns_avc
