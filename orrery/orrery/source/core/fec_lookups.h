// Lookups into the forward-error-correction tables of the encode control:
// loss levels, the FEC class of a temporal layer, and the FEC packet count of
// a frame. A table holds, per class, 10 loss levels by 64 packet columns of
// increments; the count for level k sums the increments of levels 0..k.
// Inputs outside the tables are clamped: packets to 1..64, levels to 0..9.
#pragma once

#include <cstdint>

namespace Orrery {

inline constexpr int kFecLossLevels = 10;
inline constexpr int kFecPacketColumns = 64;
inline constexpr int kFecClassStride = kFecLossLevels * kFecPacketColumns;  // 640
inline constexpr uint8_t kFecCountCap = 128;
inline constexpr uint8_t kNoFecClass = 255;

// The class of temporal layer `index` among `layers` layers in the layered
// table (255: none). `mode` non-zero selects the first class set.
uint8_t LayerFecClass(uint8_t layers, uint8_t index, uint32_t mode);

// The loss level 0..9 of a loss rate in per mille.
uint8_t LossLevel(uint16_t per_mille);
// The loss percentage a level stands for (levels above 9 read as 9).
uint8_t LossLevelValue(uint32_t level);

// The FEC packets for a frame of `packets` data packets of class `fec_class`
// at loss level `level`, capped at 128.
uint8_t FecPacketCount(const uint8_t* table, uint8_t fec_class, uint8_t level, uint8_t packets);

// The same count, and the protection level of each FEC packet: for each
// level l = 0..level, its increment times the value l, one run after another.
// At most 128 values are written to `out`, which holds 128.
void ExpandFecCounts(const uint8_t* table, uint8_t fec_class, uint8_t level, uint8_t packets, uint8_t* total,
                     uint8_t* out);

}  // namespace Orrery
