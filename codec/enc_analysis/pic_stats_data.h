// The picture statistics record: per-macroblock arrays (raster order, index
// m = row x width in macroblocks + column), null while not computed. The
// picture-statistics object owns the arrays; readers keep the record's
// address for one picture.
#pragma once

#include <cstdint>

namespace ns_avc {

struct rvcPicStatsData {
    uint16_t* sad8x8 = nullptr;       // 4 per macroblock: 8x8 SADs against the reference
    uint32_t* ssd = nullptr;          // sum of squared differences
    uint16_t* sum = nullptr;          // sum of the 256 luma samples
    uint32_t* sum_sq = nullptr;       // sum of their squares
    int16_t* diff8x8 = nullptr;       // 4 per macroblock: signed difference sums
    uint8_t* max_diff8x8 = nullptr;   // 4 per macroblock: largest absolute difference
    uint16_t* changed = nullptr;      // samples changed by at least the threshold
};

}  // namespace ns_avc
