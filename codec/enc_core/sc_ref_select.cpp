/*
 * Hands out long-term indices first, then splits what remains of the capacity into short-term
 * slots, failing as soon as a layer falls short.
 */
#include "codec/enc_core/sc_ref_select.h"

#include <algorithm>

namespace ns_avc {

ns_util::rvcResult rvcScComputeLayerQuotas(int32_t capacity, int32_t layers, bool longTerm, int32_t longTermIndices,
                                           rvcScLayerQuotas* out) {
    static constexpr int32_t kLongTermShare[5][5] = {
        {9, 0, 0, 0, 0}, {3, 5, 0, 0, 0}, {2, 1, 4, 0, 0}, {2, 1, 1, 2, 0}, {2, 1, 1, 1, 0}};
    *out = rvcScLayerQuotas{};
    if (layers < 1 || layers > 5 || capacity < 1) return sc_ref_error::kLayerQuota;
    int32_t indices = 0;
    if (longTerm) {
        indices = longTermIndices;
        int32_t left = indices;
        // Lower layers fill up first: three layers with 5 indices get 2, 1 and 2.
        for (int32_t i = 0; i < layers && left > 0; ++i) {
            out->longTerm[i] = std::min(kLongTermShare[layers - 1][i], left);
            left -= out->longTerm[i];
        }
        // Two layers hold at most 8, so 9 indices fail here.
        if (left > 0) return sc_ref_error::kLayerQuota;
        for (int32_t i = 0; i < layers; ++i)
            if (out->longTerm[i] < (i == 0 ? 2 : 1)) return sc_ref_error::kLayerQuota;
    }
    const int32_t slots = capacity - indices;
    // Capacity 8 less those 5 leaves 3 slots: one each for layers 1 and 2, one for layer 0.
    out->shortTerm[0] = slots - (layers - 1);
    for (int32_t i = 1; i < layers; ++i) out->shortTerm[i] = 1;
    if (out->shortTerm[0] < 1) return sc_ref_error::kLayerQuota;
    return 0;
}

}  // namespace ns_avc
