// Fixed tables of the binary arithmetic coder shared by the CABAC encoder
// and decoder: the LPS ranges, the state transitions folded onto the state
// byte (2 * pStateIdx + valMPS) and the renormalisation shifts.
#pragma once

#include <cstdint>

namespace ns_avc {

// LPS range by [pStateIdx][(range >> 6) & 3].
extern const uint8_t kCabacRangeLps[64][4];
// Next state byte by [2 * state byte + bin]: transIdxMPS when the bin is the
// MPS, else transIdxLPS with valMPS flipped at pStateIdx 0; state 63 stays.
extern const uint8_t kCabacNextState[256];
// Left shifts that bring range >= 256 back, by range >> 3 (range 2..511).
extern const uint8_t kCabacRenormShift[64];

// Context state byte from an (m, n) initialisation pair at a slice QP.
constexpr uint8_t rvcCabacInitState(int m, int n, int qp) {
    int pre = ((m * qp) >> 4) + n;
    pre = pre < 1 ? 1 : (pre > 126 ? 126 : pre);
    return static_cast<uint8_t>(pre <= 63 ? 2 * (63 - pre) : 2 * (pre - 64) + 1);
}

}  // namespace ns_avc
