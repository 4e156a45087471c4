// The constant FEC tables of the temporal-layer planner: per class, 10 loss
// levels by 64 packet columns of increments (fec_lookups.h reads them).
//
// Our rule for their contents: the cumulative count C(c, k, p) of FEC
// packets for p data packets at loss level k is non-decreasing in k and in
// p, and no increment reaches 35. Coded class 0 for 1..10 packets is the
// hand-set block below (it fixes levels 0, 5 and 8 as tuned); everywhere
// else C(c, k, p) = min(max(round(p x r_k / (1 - r_k) x g_c), C(c, k, p - 1)),
// C(c, k - 1, p) + 34) with r_k the loss rate of level k and g_c the class
// gain (coded 1.0, 0.85, 0.7, 0.55, 0.45, 0.35, 0.25; layered 1.0, 0.85,
// 0.6, 0.4), all capped at 128. The layered table's class 0 is coded class 0.
#pragma once

#include <cstdint>

#include "orrery/orrery/source/core/fec_lookups.h"

namespace Orrery {

inline constexpr int kCodedFecClasses = 7;
inline constexpr int kLayeredFecClasses = 4;

// kCodedFecClasses x 640 and kLayeredFecClasses x 640 increments.
const uint8_t* CodedFecTable();
const uint8_t* LayeredFecTable();

}  // namespace Orrery
