#include "codec/enc_core/sc_ref_select.h"

#include <algorithm>
#include <cstring>

namespace ns_avc {

std::vector<int32_t> rvcScSelectByMatch(const std::vector<rvcScRefCandidate>& candidates) {
    std::vector<int32_t> order;
    std::vector<bool> taken(candidates.size(), false);
    for (size_t pos = 0; pos < candidates.size(); ++pos) {
        int32_t best = -1;
        for (size_t k = 0; k < candidates.size(); ++k) {
            if (taken[k]) continue;
            if (best < 0) {
                best = static_cast<int32_t>(k);
                continue;
            }
            const rvcScRefCandidate& c = candidates[k];
            const rvcScRefCandidate& b = candidates[static_cast<size_t>(best)];
            const double m = c.matches, bm = b.matches;
            if (m > 1.1 * bm || (m >= 0.8 * bm && c.distance < b.distance)) best = static_cast<int32_t>(k);
        }
        taken[static_cast<size_t>(best)] = true;
        order.push_back(best);
    }
    return order;
}

int32_t rvcScSelectClosest(const std::vector<rvcScRefCandidate>& candidates) {
    int32_t best = -1;
    for (size_t k = 0; k < candidates.size(); ++k)
        if (best < 0 || candidates[k].distance < candidates[static_cast<size_t>(best)].distance)
            best = static_cast<int32_t>(k);
    return best;
}

int32_t rvcScBuildMatchMaps(const std::vector<const uint8_t*>& refMaps, int32_t firstMatches, int32_t mbs,
                            uint8_t* matchMap, uint8_t* refIndexMap) {
    if (refMaps.empty() || mbs <= 0) return 0;
    const auto n = static_cast<size_t>(mbs);
    std::memset(refIndexMap, 0, n);
    std::memcpy(matchMap, refMaps[0], n);
    if (refMaps.size() == 1) return 1;
    if (int64_t{mbs} * 90 < int64_t{firstMatches} * 100) return 1;
    for (size_t r = 1; r < refMaps.size(); ++r) {
        int32_t added = 0;
        for (size_t mb = 0; mb < n; ++mb) {
            if (matchMap[mb] != 0) continue;
            const uint8_t v = refMaps[r][mb];
            if (v == 1 || v == 2) {
                matchMap[mb] = v;
                refIndexMap[mb] = static_cast<uint8_t>(r);
                ++added;
            }
        }
        if (r == 1 && int64_t{mbs} * 5 >= int64_t{added} * 100) {
            // The second reference adds next to nothing: the first alone.
            std::memset(refIndexMap, 0, n);
            std::memcpy(matchMap, refMaps[0], n);
            return 1;
        }
    }
    return static_cast<int32_t>(refMaps.size());
}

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
        for (int32_t i = 0; i < layers && left > 0; ++i) {
            out->longTerm[i] = std::min(kLongTermShare[layers - 1][i], left);
            left -= out->longTerm[i];
        }
        if (left > 0) return sc_ref_error::kLayerQuota;
        for (int32_t i = 0; i < layers; ++i)
            if (out->longTerm[i] < (i == 0 ? 2 : 1)) return sc_ref_error::kLayerQuota;
    }
    const int32_t slots = capacity - indices;
    out->shortTerm[0] = slots - (layers - 1);
    for (int32_t i = 1; i < layers; ++i) out->shortTerm[i] = 1;
    if (out->shortTerm[0] < 1) return sc_ref_error::kLayerQuota;
    return 0;
}

}  // namespace ns_avc
