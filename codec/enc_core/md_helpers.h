// Small arithmetic shared by the mode decision's files.
#pragma once

#include <cstdint>

#include "codec/enc_core/mode_decision.h"

namespace ns_avc::md_detail {

inline int32_t Clamp(int32_t v, int32_t lo, int32_t hi) { return v < lo ? lo : v > hi ? hi : v; }

// A hinted component rounded toward zero to whole samples.
inline int32_t TowardZero4(int32_t v) { return v / 4 * 4; }

// The 4x4 blocks (bit 4y + x) of a partition at (bx, by) of w x h blocks.
inline uint32_t CodedMask(int32_t bx, int32_t by, int32_t w, int32_t h) {
    uint32_t m = 0;
    for (int32_t y = by; y < by + h; ++y)
        for (int32_t x = bx; x < bx + w; ++x) m |= 1u << (4 * y + x);
    return m;
}

// A vector as the vector maps keep it (y << 16 | x).
inline int32_t PackMv(int32_t x, int32_t y) {
    return static_cast<int32_t>(static_cast<uint32_t>(y) << 16 | (static_cast<uint32_t>(x) & 0xFFFF));
}

// The vector cost rows clamp like the estimator's own.
inline uint32_t BitsOf(const uint16_t* row, int32_t d) {
    return row[d < -kMdCostRange ? -kMdCostRange : d > kMdCostRange ? kMdCostRange : d];
}

}  // namespace ns_avc::md_detail
