// Fixed tables of the binary arithmetic coder shared by the CABAC encoder
// and decoder: the LPS ranges, the state transitions folded onto the state
// byte (2 * pStateIdx + valMPS) and the renormalisation shifts.
#pragma once

#include <cstdint>

namespace ns_avc {

// One context variable: (pStateIdx << 1) | valMPS. A slice's contexts are an
// array of them, set from the slice QP (rvcCabacInitState).
using CabacCtx = uint8_t;

// LPS range by [pStateIdx][(range >> 6) & 3].
extern const uint8_t rvc_cabac_range_lps[64][4];
// Next state byte by [2 * state byte + bin]: transIdxMPS when the bin is the
// MPS, else transIdxLPS with valMPS flipped at pStateIdx 0; state 63 stays.
extern const uint8_t rvc_cabac_next_state[256];
// Left shifts that bring range >= 256 back, by range >> 3 (range 2..511).
extern const uint8_t rvc_cabac_renorm_shift[64];

// Context state byte from an (m, n) initialisation pair at a slice QP.
constexpr uint8_t rvcCabacInitState(int m, int n, int qp) {
    int pre = ((m * qp) >> 4) + n;
    pre = pre < 1 ? 1 : (pre > 126 ? 126 : pre);
    return static_cast<uint8_t>(pre <= 63 ? 2 * (63 - pre) : 2 * (pre - 64) + 1);
}

}  // namespace ns_avc

namespace ns_avc {

// Frame-coded 8x8 significance and last-significance context increments by
// scan position 0..62.
extern const uint8_t kCabacSigInc8x8[63];
extern const uint8_t kCabacLastInc8x8[63];

// Per residual category 0..5 (Intra16x16 DC, Intra16x16 AC, luma 4x4,
// chroma DC, chroma AC, luma 8x8): first and last scan position and the
// context bases.
struct rvcCabacCategory {
    uint8_t first, last;
    uint16_t sigBase, lastBase, absBase;
};
extern const rvcCabacCategory kCabacCategories[6];

// Level-context state: increments of the first prefix bin and of the
// others, and the next state after a level of 1 or of more.
inline constexpr uint8_t kCabacAbsInc0[8] = {1, 2, 3, 4, 0, 0, 0, 0};
inline constexpr uint8_t kCabacAbsInc1[8] = {5, 5, 5, 5, 6, 7, 8, 9};
inline constexpr uint8_t kCabacAbsNextEq1[8] = {1, 2, 3, 3, 4, 5, 6, 7};
inline constexpr uint8_t kCabacAbsNextGt1[8] = {4, 4, 4, 4, 5, 6, 7, 7};

}  // namespace ns_avc
