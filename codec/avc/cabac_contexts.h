// Initial CABAC context states: 52 slice QPs x 4 sets x 460 contexts, set
// 0..2 for cabac_init_idc 0..2 of P slices and set 3 for I slices, computed
// once from (m, n) pairs per set and context. Each syntax reader and writer
// keeps one table (32-byte-aligned block of the codec allocator) and copies
// the row of a slice into its 460 working context bytes at slice start.
#pragma once

#include <cstdint>
#include <memory>

#include "codec/util/aligned_memory.h"
#include "codec/util/result.h"

namespace ns_avc {

inline constexpr int kCabacContexts = 460;
inline constexpr int kCabacSets = 4;
inline constexpr int kCabacSetI = 3;

// (m, n) pairs of one context set.
struct rvcCabacInitPairs {
    int8_t mn[kCabacContexts][2];
};

class rvcCCabacContextTable {
public:
    // pairs: kCabacSets sets. Null pairs leave every pair (0, 0).
    // result: 0, or the given allocation failure code.
    rvcCCabacContextTable(const rvcCabacInitPairs* pairs, uint32_t ownerTag, uint32_t kind,
                          ns_util::rvcResult failure, ns_util::rvcResult* result);
    bool Valid() const { return table_ != nullptr; }
    // The 460 initial states of a set at a slice QP (clipped to 0..51).
    const uint8_t* Row(int set, int qp) const;

private:
    std::unique_ptr<uint8_t, ns_util::rvcAlignedDeleter> table_;
};

}  // namespace ns_avc
