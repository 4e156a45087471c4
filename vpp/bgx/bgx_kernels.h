// The kernel family of background extraction (`vpp_bgx`), slot by slot in
// the order of the algorithm's 32-entry table. Slots built so far:
//   0  block sampler: the colour spread of a 16 x 16 block from five pixels
//      (corners and centre) of three planes sharing a stride
//  10  4:1 box down-sampling, (sum of 4 x 4 + 8) >> 4 — the bilinear
//      family's `down4` (vpp/bilinear_kernels.h), shared with the scaler
//      and face beautification
// Plain C++ reference first, vector forms beside it (bgx_forms.h). Any thread.
#pragma once

#include "common/platform/util/h/kernel_family.h"
#include "vpp/bilinear_kernels.h"

#include <cstdint>
#include <span>

namespace ns_vpp::kernels::bgx {

// Slot 0: the largest |luma difference| and the largest squared chroma
// difference (capped at 65535) over the ten pairs of the five samples.
using block_sampler_fn = void (*)(uint16_t* luma_var, uint16_t* chroma_var, const uint8_t* r, const uint8_t* g,
                                  const uint8_t* b, int64_t stride);

struct table {
    block_sampler_fn block_sampler;  // slot 0
};

const table& plain();

using fn = const table*;
std::span<const kpl::kernels::form<fn>> forms();
const kpl::kernels::form<fn>& active();
void reselect();

// The slots of the algorithm for a CPU word: this family's and the shared
// ones of other families, chosen from the same word.
struct slots {
    block_sampler_fn block_sampler = nullptr;   // 0
    bilinear::fixed_fn down4 = nullptr;          // 10
    const char* form = "ref";                    // this family's form
};
slots SlotsFor(uint32_t rvc_word);

}  // namespace ns_vpp::kernels::bgx
