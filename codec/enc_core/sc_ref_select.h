// The screen-content core's temporal layers' share of the reference slots:
// short-term slots and long-term indices per layer. (The ranking of a P
// picture's references by their matches is the screen-content source
// list's, rvcCScEncSrclist.)
//
// Plain function over plain records; the core calls it on its own thread.
#pragma once

#include <cstdint>

#include "codec/util/result.h"

namespace ns_avc {

namespace sc_ref_error {
// The layers cannot share the reference slots (a layer left without one).
inline constexpr ns_util::rvcResult kLayerQuota = static_cast<ns_util::rvcResult>(0xF2A5FFADu);
}  // namespace sc_ref_error

// The reference slots of `layers` temporal layers (1 to 5) in a buffer of
// `capacity` pictures: with long-term references, `longTermIndices`
// LongTermFrameIdx values handed out layer by layer, each layer taking at
// most its share for the layer count (one layer: 9; two: 3, 5; three: 2, 1,
// 4; four: 2, 1, 1, 2; five: 2, 1, 1, 1, 0), and none may be left over;
// layer 0 needs 2 of them, every other layer 1. The rest of the buffer are
// short-term slots, one per layer above 0 and the others to layer 0.
// kLayerQuota when a layer is left short.
struct rvcScLayerQuotas {
    int32_t shortTerm[5] = {};
    int32_t longTerm[5] = {};
};
ns_util::rvcResult rvcScComputeLayerQuotas(int32_t capacity, int32_t layers, bool longTerm, int32_t longTermIndices,
                                           rvcScLayerQuotas* out);

}  // namespace ns_avc
