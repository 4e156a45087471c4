#include "codec/enc_core/sc_match_decision.h"

namespace ns_avc {

ns_util::rvcResult rvcCScMatchDecision::DecideInSlice(int32_t slot, int32_t mbAddr, int32_t sliceType,
                                                     rvcMbDecisionRecord* out) {
    if (sliceType == 0 && match_ != nullptr && match_[mbAddr] == 1 && refIndex_[mbAddr] < refCount_) {
        *out = rvcMbDecisionRecord{};
        out->kind = rvcMbChoice::Inter;
        out->refIdx = refIndex_[mbAddr];
        out->noResidual = 1;
        return 0;
    }
    return inner_->DecideInSlice(slot, mbAddr, sliceType, out);
}

}  // namespace ns_avc
