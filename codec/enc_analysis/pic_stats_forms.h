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
