/*
 * Overrides the wrapped decision with a block copy only in slices of type 2, and only after the
 * slot's own encoder, remembered by BeginSlice, accepts the vector; a slot without a recorded
 * encoder falls through to the wrapped decision.
 */
#include "codec/enc_core/sc_copy_decision.h"

#include "codec/enc_core/enc_mb_encoder.h"

namespace ns_avc {

ns_util::rvcResult rvcCScCopyDecision::BeginSlice(const rvcMbDecisionSlice& slice) {
    // A slot outside 0 to 15 is not recorded but still forwarded, so its macroblocks get no
    // copies.
    if (slice.slot >= 0 && slice.slot < kSlots) encoders_[static_cast<size_t>(slice.slot)] = slice.encoder;
    return inner_->BeginSlice(slice);
}

ns_util::rvcResult rvcCScCopyDecision::DecideInSlice(int32_t slot, int32_t mbAddr, int32_t sliceType,
                                                    rvcMbDecisionRecord* out) {
    const rvcCMbEncoder* mb = slot >= 0 && slot < kSlots ? encoders_[static_cast<size_t>(slot)] : nullptr;
    if (sliceType == 2 && copies_ != nullptr && mb != nullptr) {
        const rvcScMbResult& c = copies_[mbAddr];
        // Whole samples become quarter samples, so dx -16 gives mvx -64.
        const int32_t mvx = 4 * c.dx, mvy = 4 * c.dy;
        if ((c.dx != 0 || c.dy != 0) && mb->CanBlockCopy(mbAddr, mvx, mvy)) {
            *out = rvcMbDecisionRecord{};
            out->kind = rvcMbChoice::BlockCopy;
            out->mvx = static_cast<int16_t>(mvx);
            out->mvy = static_cast<int16_t>(mvy);
            return 0;
        }
    }
    return inner_->DecideInSlice(slot, mbAddr, sliceType, out);
}

}  // namespace ns_avc
