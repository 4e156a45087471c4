// The H.264 level limits (ITU-T H.264 Table A-1), one table for every part of
// the codec that chooses or checks a level: rows in the order 1, 1b, 1.1,
// 1.2, 1.3, 2, 2.1, 2.2, 3, 3.1, 3.2, 4, 4.1, 4.2, 5, 5.1, 5.2, 6, 6.1, 6.2.
//
// Constant data; any thread.
#pragma once

#include <cstdint>

namespace ns_avc {

struct rvcLevelRow {
    uint32_t max_mbps;     // macroblocks per second
    int32_t level_idc;     // 9 is level 1b
    uint32_t max_fs;       // macroblocks per picture
    uint32_t max_dpb_mbs;  // macroblocks the DPB holds
    uint32_t max_br;       // 1000 bits/s (Baseline, Main, Extended)
    int32_t mv_range;      // vertical vector range in whole samples
};

inline constexpr int32_t kLevelRowCount = 20;
// Rows 0..16, levels 1 to 5.2: the rows a scan that never chooses level 6
// takes (the transcoder's output level).
inline constexpr int32_t kLevelRowsThrough52 = 17;

// The row, clamped into 0..kLevelRowCount - 1.
const rvcLevelRow& rvcLevelTableRow(int32_t row);

}  // namespace ns_avc
