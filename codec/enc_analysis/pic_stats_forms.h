// Vector forms of the picture statistics (pic_stats.h): the same arrays and
// band total as rvcPicStatsC for the modes 1, 12, 15, 113, 125 and 127, with
// the same arguments (other modes are not served; the owner keeps the plain
// routine for them). Planes are read with unaligned loads.
#pragma once

#include <cstdint>

#include "codec/enc_analysis/pic_stats_data.h"

namespace ns_avc::ps_forms {

// SSE2: one macroblock per step, a 16-sample row per register.
void PicStatsSse2(int32_t mode, const uint8_t* cur, int64_t curStride, const uint8_t* ref, int64_t refStride,
                  int32_t firstRow, int32_t lastRow, int32_t widthMbs, const rvcPicStatsData* record, int32_t* total,
                  uint16_t changeLevel);
// AVX2: one macroblock per step, rows y and y + 8 in one register (the four
// 8x8 blocks in the four 64-bit lanes).
void PicStatsAvx2(int32_t mode, const uint8_t* cur, int64_t curStride, const uint8_t* ref, int64_t refStride,
                  int32_t firstRow, int32_t lastRow, int32_t widthMbs, const rvcPicStatsData* record, int32_t* total,
                  uint16_t changeLevel);

}  // namespace ns_avc::ps_forms

namespace ns_avc {

// The kernel slots of rvcCPicStatsASM, one per mode (slot 0 mode 1, 1 mode
// 12, 2 mode 15, 3 mode 113, 4 mode 125, 5 mode 127). Each computes one band
// of `rows` macroblock rows (at least 1) of `w` macroblocks (at least 1):
// the planes start at the band's first row, every array at the band's first
// macroblock; the band's 8x8 SADs are added to *total; the change threshold
// T (6..255) is given directly.
using rvcPsSadStatsKernel = void (*)(const uint8_t* cur, int64_t cs, const uint8_t* ref, int64_t rs, int32_t w,
                                     int32_t rows, int32_t* total, uint16_t* sad8x8);
using rvcPsVarStatsKernel = void (*)(const uint8_t* cur, int64_t cs, int32_t w, int32_t rows, uint16_t* sum,
                                     uint32_t* sumSq);
using rvcPsSadVarStatsKernel = void (*)(const uint8_t* cur, int64_t cs, const uint8_t* ref, int64_t rs, int32_t w,
                                        int32_t rows, int32_t* total, uint16_t* sad8x8, uint16_t* sum, uint32_t* sumSq,
                                        uint32_t* ssd);
using rvcPsDiffStatsKernel = void (*)(const uint8_t* cur, int64_t cs, const uint8_t* ref, int64_t rs, int32_t w,
                                      int32_t rows, int32_t* total, uint16_t* sad8x8, int16_t* diff8x8,
                                      uint8_t* maxDiff8x8, uint16_t* changed, uint32_t threshold);
using rvcPsDiffVarStatsKernel = void (*)(const uint8_t* cur, int64_t cs, const uint8_t* ref, int64_t rs, int32_t w,
                                         int32_t rows, int32_t* total, uint16_t* sad8x8, uint16_t* sum, uint32_t* sumSq,
                                         int16_t* diff8x8, uint8_t* maxDiff8x8, uint16_t* changed, uint32_t threshold);
using rvcPsAllStatsKernel = void (*)(const uint8_t* cur, int64_t cs, const uint8_t* ref, int64_t rs, int32_t w,
                                     int32_t rows, int32_t* total, uint16_t* sad8x8, uint16_t* sum, uint32_t* sumSq,
                                     uint32_t* ssd, int16_t* diff8x8, uint8_t* maxDiff8x8, uint16_t* changed,
                                     uint32_t threshold);

struct rvcPicStatsKernels {
    rvcPsSadStatsKernel SadStats;
    rvcPsVarStatsKernel VarStats;
    rvcPsSadVarStatsKernel SadVarStats;
    rvcPsDiffStatsKernel DiffStats;
    rvcPsDiffVarStatsKernel DiffVarStats;
    rvcPsAllStatsKernel AllStats;
};

// The slot kernels of the SSE2 set (slots 0 to 5) and of the AVX2 set.
void rvcCPicStatsASM_kernel0_sse2(const uint8_t* cur, int64_t cs, const uint8_t* ref, int64_t rs, int32_t w,
                                  int32_t rows, int32_t* total, uint16_t* sad8x8);
void rvcCPicStatsASM_kernel1_sse2(const uint8_t* cur, int64_t cs, int32_t w, int32_t rows, uint16_t* sum,
                                  uint32_t* sumSq);
void rvcCPicStatsASM_kernel2_sse2(const uint8_t* cur, int64_t cs, const uint8_t* ref, int64_t rs, int32_t w,
                                  int32_t rows, int32_t* total, uint16_t* sad8x8, uint16_t* sum, uint32_t* sumSq,
                                  uint32_t* ssd);
void rvcCPicStatsASM_kernel3_sse2(const uint8_t* cur, int64_t cs, const uint8_t* ref, int64_t rs, int32_t w,
                                  int32_t rows, int32_t* total, uint16_t* sad8x8, int16_t* diff8x8, uint8_t* maxDiff8x8,
                                  uint16_t* changed, uint32_t threshold);
void rvcCPicStatsASM_kernel4_sse2(const uint8_t* cur, int64_t cs, const uint8_t* ref, int64_t rs, int32_t w,
                                  int32_t rows, int32_t* total, uint16_t* sad8x8, uint16_t* sum, uint32_t* sumSq,
                                  int16_t* diff8x8, uint8_t* maxDiff8x8, uint16_t* changed, uint32_t threshold);
void rvcCPicStatsASM_kernel5_sse2(const uint8_t* cur, int64_t cs, const uint8_t* ref, int64_t rs, int32_t w,
                                  int32_t rows, int32_t* total, uint16_t* sad8x8, uint16_t* sum, uint32_t* sumSq,
                                  uint32_t* ssd, int16_t* diff8x8, uint8_t* maxDiff8x8, uint16_t* changed,
                                  uint32_t threshold);

void rvcCPicStatsASM_kernel0_avx2(const uint8_t* cur, int64_t cs, const uint8_t* ref, int64_t rs, int32_t w,
                                  int32_t rows, int32_t* total, uint16_t* sad8x8);
void rvcCPicStatsASM_kernel1_avx2(const uint8_t* cur, int64_t cs, int32_t w, int32_t rows, uint16_t* sum,
                                  uint32_t* sumSq);
void rvcCPicStatsASM_kernel2_avx2(const uint8_t* cur, int64_t cs, const uint8_t* ref, int64_t rs, int32_t w,
                                  int32_t rows, int32_t* total, uint16_t* sad8x8, uint16_t* sum, uint32_t* sumSq,
                                  uint32_t* ssd);
void rvcCPicStatsASM_kernel3_avx2(const uint8_t* cur, int64_t cs, const uint8_t* ref, int64_t rs, int32_t w,
                                  int32_t rows, int32_t* total, uint16_t* sad8x8, int16_t* diff8x8, uint8_t* maxDiff8x8,
                                  uint16_t* changed, uint32_t threshold);
void rvcCPicStatsASM_kernel4_avx2(const uint8_t* cur, int64_t cs, const uint8_t* ref, int64_t rs, int32_t w,
                                  int32_t rows, int32_t* total, uint16_t* sad8x8, uint16_t* sum, uint32_t* sumSq,
                                  int16_t* diff8x8, uint8_t* maxDiff8x8, uint16_t* changed, uint32_t threshold);
void rvcCPicStatsASM_kernel5_avx2(const uint8_t* cur, int64_t cs, const uint8_t* ref, int64_t rs, int32_t w,
                                  int32_t rows, int32_t* total, uint16_t* sad8x8, uint16_t* sum, uint32_t* sumSq,
                                  uint32_t* ssd, int16_t* diff8x8, uint8_t* maxDiff8x8, uint16_t* changed,
                                  uint32_t threshold);

// A further AVX2 form of slot 0 that no constructor stores: one macroblock
// per step, rows y and y + 8 in one register (the band walk of the other
// AVX2 slots). rvcCPicStatsASM_kernel0_avx2 takes two macroblocks per step
// from unaligned 32-byte loads while two remain, then one.
void rvcPicStatsSadStatsOneMb_avx2(const uint8_t* cur, int64_t cs, const uint8_t* ref, int64_t rs, int32_t w,
                                   int32_t rows, int32_t* total, uint16_t* sad8x8);

// The slot kernels of an instruction set (the SSE2 or the AVX2 forms).
const rvcPicStatsKernels& rvcPicStatsKernelsSse2();
const rvcPicStatsKernels& rvcPicStatsKernelsAvx2();

}  // namespace ns_avc
