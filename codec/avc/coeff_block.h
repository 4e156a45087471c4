// Coefficient block record through which the residual parsers hand levels to
// reconstruction. Levels are stored column by column: storage index 4x + y
// for horizontal frequency x and vertical frequency y (8x + y in an 8x8
// block); chroma DC levels are c0..c3 without scan.
#pragma once

#include <cstdint>

namespace ns_avc {

struct rvcCoeffBlock {
    int16_t* coeffs = nullptr;  // 16 levels (64 for an 8x8 block)
    uint8_t lastPos = 0;        // storage index of the last non-zero level in scan order
    uint8_t numCoeffs = 0;      // TotalCoeff
    // CAVLC readers: the storage index of each scan position of a 4x4 block
    // (null: the 4x4 zig-zag), so that the parts of an 8x8 block land in
    // their 8x8 places directly.
    const uint8_t* storage = nullptr;
};

}  // namespace ns_avc
