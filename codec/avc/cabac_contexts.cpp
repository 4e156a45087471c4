/*
 * Computes the initial CABAC states for every QP, set and context in one allocation, then hands
 * out rows by index arithmetic, so starting a slice needs no state computation. Row relies on the
 * constructor's loop order of QP, then set, then context.
 */
#include "codec/avc/cabac_contexts.h"

#include "codec/avc/cabac_tables.h"

namespace ns_avc {

rvcCCabacContextTable::rvcCCabacContextTable(const rvcCabacInitPairs* pairs, uint32_t ownerTag, uint32_t kind,
                                             ns_util::rvcResult failure, ns_util::rvcResult* result) {
    constexpr size_t kSize = size_t{52} * kCabacSets * kCabacContexts;
    table_.reset(static_cast<uint8_t*>(ns_util::rvcAlignedMalloc(kSize, ns_util::rvcTag(kind, ownerTag))));
    if (!table_) {
        if (result) *result = failure;
        return;
    }
    uint8_t* t = table_.get();
    for (int qp = 0; qp < 52; ++qp)
        for (int set = 0; set < kCabacSets; ++set)
            for (int c = 0; c < kCabacContexts; ++c) {
                const int m = pairs ? pairs[set].mn[c][0] : 0;
                const int n = pairs ? pairs[set].mn[c][1] : 0;
                *t++ = rvcCabacInitState(m, n, qp);
            }
    if (result) *result = 0;
}

const uint8_t* rvcCCabacContextTable::Row(int set, int qp) const {
    if (qp < 0) qp = 0;
    if (qp > 51) qp = 51;
    if (set < 0 || set >= kCabacSets) set = kCabacSetI;
    // Call only when Valid() is true. Set 3 at QP 26 starts at byte (26 * 4 + 3) * 460 = 49220.
    return table_.get() + (static_cast<size_t>(qp) * kCabacSets + set) * kCabacContexts;
}

}  // namespace ns_avc
