// Code tables of the CAVLC residual syntax and of coded_block_pattern.
//
// Each code is {length, value}; a length of 0 marks a combination that has
// no code. coeff_token classes: 0 for nC 0-1, 1 for 2-3, 2 for 4-7, 3 for
// nC >= 8 (six-bit fixed length), 4 for chroma DC (nC = -1).
#pragma once

#include <cstdint>

namespace ns_avc {

struct rvcVlcCode {
    uint8_t len;
    uint16_t code;
};

// [class][TrailingOnes][TotalCoeff]
extern const rvcVlcCode kCoeffTokenCodes[5][4][17];
// total_zeros of 4x4 blocks: [TotalCoeff - 1][total_zeros], TotalCoeff 1..15.
extern const rvcVlcCode kTotalZerosCodes[15][16];
// total_zeros of chroma DC blocks: [TotalCoeff - 1][total_zeros], TotalCoeff 1..3.
extern const rvcVlcCode kTotalZerosChromaDcCodes[3][4];
// run_before: [min(zerosLeft, 7) - 1][run_before].
extern const rvcVlcCode kRunBeforeCodes[7][15];

// coeff_token class of an nC value (0..16, or 17 for chroma DC).
constexpr int rvcCoeffTokenClass(int nC) {
    return nC >= 17 ? 4 : nC >= 8 ? 3 : nC >= 4 ? 2 : nC >= 2 ? 1 : 0;
}

// coded_block_pattern code numbers (ue) and patterns, intra (Intra4x4 and
// Intra8x8) and inter columns.
extern const uint8_t kCbpFromCodeIntra[48];
extern const uint8_t kCbpFromCodeInter[48];
extern const uint8_t kCodeFromCbpIntra[48];
extern const uint8_t kCodeFromCbpInter[48];

// Zig-zag scan position -> storage index (4x + y, column by column).
extern const uint8_t kZigzag4x4Storage[16];
// 8x8 frame zig-zag scan position -> storage index (8x + y).
extern const uint8_t kZigzag8x8Storage[64];

}  // namespace ns_avc
