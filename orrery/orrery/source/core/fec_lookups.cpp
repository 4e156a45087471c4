/*
 * Turns a loss rate, a temporal layer and a packet count into FEC packet counts by walking down
 * one column of an increment table. A caller gets a level from LossLevel and a class from
 * LayerFecClass, then passes both with a table to FecPacketCount or ExpandFecCounts. Those two
 * clamp level and packets but use the class as given, so kNoFecClass must be filtered out first.
 */
#include "orrery/orrery/source/core/fec_lookups.h"

#include <algorithm>

namespace Orrery {
namespace {

// Rows by layer count 0..4, columns by layer index.
constexpr uint8_t kLayerClassFirst[5][4] = {
    {255, 255, 255, 255}, {0, 255, 255, 255}, {0, 2, 255, 255}, {0, 2, 3, 255}, {0, 1, 2, 3},
};
constexpr uint8_t kLayerClassSecond[5][4] = {
    {255, 255, 255, 255}, {1, 255, 255, 255}, {1, 2, 255, 255}, {1, 2, 3, 255}, {1, 1, 2, 3},
};

constexpr uint16_t kLossBounds[kFecLossLevels] = {20, 40, 80, 120, 150, 250, 350, 450, 550, 650};
constexpr uint8_t kLossValues[kFecLossLevels] = {8, 15, 25, 30, 40, 50, 55, 65, 70, 75};

int ClampLevel(uint32_t level) { return static_cast<int>(std::min<uint32_t>(level, kFecLossLevels - 1)); }
int ClampColumn(uint8_t packets) { return std::clamp<int>(packets, 1, kFecPacketColumns) - 1; }

}  // namespace

uint8_t LayerFecClass(uint8_t layers, uint8_t index, uint32_t mode) {
    // With zero layers the cast wraps to 255, so indexes 0..3 pass and read row 0, whose entries
    // equal kNoFecClass.
    if (index > static_cast<uint8_t>(layers - 1) || layers > 4 || index > 3) return kNoFecClass;
    return mode != 0 ? kLayerClassFirst[layers][index] : kLayerClassSecond[layers][index];
}

uint8_t LossLevel(uint16_t per_mille) {
    for (int k = 0; k < kFecLossLevels; ++k) {
        // Bounds are inclusive: 20 gives level 0, 21 gives level 1, and anything above 650 falls
        // through to level 9.
        if (kLossBounds[k] >= per_mille) return static_cast<uint8_t>(k);
    }
    return kFecLossLevels - 1;
}

uint8_t LossLevelValue(uint32_t level) { return kLossValues[ClampLevel(level)]; }

uint8_t FecPacketCount(const uint8_t* table, uint8_t fec_class, uint8_t level, uint8_t packets) {
    const uint8_t* row = table + size_t{fec_class} * kFecClassStride + ClampColumn(packets);
    uint32_t sum = 0;
    for (int l = 0; l <= ClampLevel(level); ++l) sum += row[l * kFecPacketColumns];
    return static_cast<uint8_t>(std::min<uint32_t>(sum, kFecCountCap));
}

void ExpandFecCounts(const uint8_t* table, uint8_t fec_class, uint8_t level, uint8_t packets, uint8_t* total,
                     uint8_t* out) {
    const uint8_t* row = table + size_t{fec_class} * kFecClassStride + ClampColumn(packets);
    uint32_t written = 0;
    for (int l = 0; l <= ClampLevel(level); ++l) {
        // Increments 1, 0, 2 for levels 0..2 write 0, 2, 2 and a total of 3.
        for (uint32_t c = row[l * kFecPacketColumns]; c > 0 && written < kFecCountCap; --c) {
            out[written++] = static_cast<uint8_t>(l);
        }
    }
    *total = static_cast<uint8_t>(written);
}

}  // namespace Orrery
