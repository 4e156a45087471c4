// Background extraction's slot checks kept in their own file
// (checkdsp_vpp_bgx_slots.cpp), run by the family's check.
#pragma once

#include "tests/checkdsp/checkdsp.h"

#include <cstdint>

namespace checkdsp {
// Slots 13 to 20 and 27: every vector form the word allows against the plain form.
void check_bgx_guided_slots(context& ctx, uint32_t word);
// Slots 21 to 26, 29 and 30 likewise.
void check_bgx_temporal_slots(context& ctx, uint32_t word);
// Slots 7 and 8 (checkdsp_vpp_bgx_masks.cpp) likewise, slot 7's vector
// forms against the model of their angles.
void check_bgx_mask_slots(context& ctx, uint32_t word);
// Times slots 7 and 8 in every form the machine runs (--bench).
void bench_bgx_mask_slots(context& ctx);
// Times slots 0, 5, 6, 9 and 12 to 30 in every form the machine runs (--bench).
void bench_bgx_slots(context& ctx);
}  // namespace checkdsp
