// Vector forms of the background detection's kernels (background_detect.h):
// the same records and block statistics as rvcCBackgroundDetect_kernel0_c and
// rvcCBackgroundDetect_kernel1_c for every input (unaligned loads, any stride
// and threshold, nothing read past the macroblocks or the block).
#pragma once

#include <cstdint>

#include "codec/enc_analysis/background_detect.h"

namespace ns_avc::bgd_forms {

// SSE4.1, slot 0: two macroblocks of a row a step (their four 8x8 values in
// one register), an odd last one of the row alone; writes the five fields of
// each record the plain form writes.
void rvcCBackgroundDetect_kernel0_sse41(rvcBgdMbStat* records, const rvcPicStatsData* stats, int32_t firstRow,
                                        int32_t lastRow, int32_t mbWidth);
// SSE2, slot 1: two 8-sample rows per register.
void rvcCBackgroundDetect_kernel1_sse2(int32_t* sad, int32_t* absSum, int32_t* peak, int32_t* count, uint8_t* scratch,
                                       const uint8_t* ref, const uint8_t* cur, int64_t stride, int32_t threshold);
// SSE2: the same for a 16x16 block (rvcBgdDiff16x16), one row per register;
// no slot stores it.
void rvcCBackgroundDetect_diff16x16_sse2(int32_t* sad, int32_t* absSum, int32_t* peak, int32_t* count, uint8_t* scratch,
                                         const uint8_t* ref, const uint8_t* cur, int64_t stride, int32_t threshold);

}  // namespace ns_avc::bgd_forms
