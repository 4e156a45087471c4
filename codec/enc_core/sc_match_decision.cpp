/*
 * Answers repeats straight from the bound maps and forwards the rest, so the wrapped decision
 * never sees a macroblock settled here.
 */
#include "codec/enc_core/sc_match_decision.h"

namespace ns_avc {

ns_util::rvcResult rvcCScMatchDecision::DecideInSlice(int32_t slot, int32_t mbAddr, int32_t sliceType,
                                                     rvcMbDecisionRecord* out) {
    const uint8_t m = match_ != nullptr ? match_[mbAddr] : 0;
    // A null match map gives m 0, which keeps refIndex_ from being read.
    if (sliceType == 0 && (m == 1 || (m == 2 && motion_ != nullptr)) && refIndex_[mbAddr] < refCount_) {
        *out = rvcMbDecisionRecord{};
        out->kind = rvcMbChoice::Inter;
        out->refIdx = refIndex_[mbAddr];
        out->noResidual = 1;
        if (m == 2) {
            // The int16_t casts restore the signs: 0xFFFE0003 is dx 3, dy -2, giving 12 and -8.
            const uint32_t d = static_cast<uint32_t>(motion_[mbAddr]);
            out->mvx = static_cast<int16_t>(4 * static_cast<int16_t>(d & 0xFFFF));
            out->mvy = static_cast<int16_t>(4 * static_cast<int16_t>(d >> 16));
        }
        return 0;
    }
    return inner_->DecideInSlice(slot, mbAddr, sliceType, out);
}

}  // namespace ns_avc
