// The screen-content core's choice of references: screen content repeats
// earlier pictures, so the references of a P picture are ranked by how many
// of its macroblocks each one matches (as the scene analysis found them),
// and the per-macroblock maps the decision codes from say which reference a
// matched macroblock repeats. Also the temporal layers' share of the
// reference slots: short-term slots and long-term indices per layer.
//
// Plain functions over plain records; the core calls them on its own thread.
#pragma once

#include <cstdint>
#include <vector>

#include "codec/util/result.h"

namespace ns_avc {

namespace sc_ref_error {
// The layers cannot share the reference slots (a layer left without one).
inline constexpr ns_util::rvcResult kLayerQuota = static_cast<ns_util::rvcResult>(0xF2A5FFADu);
}  // namespace sc_ref_error

struct rvcScRefCandidate {
    int32_t distance = 0;  // frame_num distance from the current picture (1: the previous one)
    int32_t matches = 0;   // macroblocks of the current picture it matches
};

// The candidates in the order they are chosen: at each position the best
// remaining one, where a candidate beats the best so far when it matches more
// than 1.1 times as many macroblocks, or at least 0.8 times as many while
// being closer. The result holds every candidate.
std::vector<int32_t> rvcScSelectByMatch(const std::vector<rvcScRefCandidate>& candidates);

// The candidate closest in frame_num distance (the first on ties), -1 when none.
int32_t rvcScSelectClosest(const std::vector<rvcScRefCandidate>& candidates);

// The picture's maps from the chosen references' maps (in list order; map
// values 0 no match, 1 matched in place, 2 matched displaced): the match map
// starts as the first reference's, the reference-index map at 0; every
// macroblock still unmatched takes the first later reference that matches
// it. The choice collapses to the first reference alone when that one
// matches more than 90 % of the mbs macroblocks, or when the second adds no
// more than 5 %. Returns the number of references kept.
int32_t rvcScBuildMatchMaps(const std::vector<const uint8_t*>& refMaps, int32_t firstMatches, int32_t mbs,
                            uint8_t* matchMap, uint8_t* refIndexMap);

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
