// The screen-content core's copies in intra pictures: a macroblock the
// screen analysis found identical to a 16x16 block that its slice has
// already coded is coded as a block copy at that vector; every other
// macroblock, and every P slice, is the wrapped decision's.
//
// Threads: BeginSlice and DecideInSlice come from the slices' threads, one
// slot each (as the core calls any decision); Bind on the core's thread
// between pictures.
#pragma once

#include <array>
#include <cstdint>

#include "codec/enc_analysis/screen_analysis.h"
#include "codec/enc_core/enc_mb_decision.h"

namespace ns_avc {

class rvcCScCopyDecision : public rvcIMbDecision {
public:
    // copies: the analysis' per-macroblock vectors (whole samples, 0 0: none) or null.
    void Bind(rvcIMbDecision* inner, const rvcScMbResult* copies) {
        inner_ = inner;
        copies_ = copies;
    }
    ns_util::rvcResult Decide(int32_t mbAddr, int32_t sliceType, rvcMbDecisionRecord* out) override {
        return inner_->Decide(mbAddr, sliceType, out);
    }
    ns_util::rvcResult BeginSlice(const rvcMbDecisionSlice& slice) override;
    ns_util::rvcResult DecideInSlice(int32_t slot, int32_t mbAddr, int32_t sliceType,
                                     rvcMbDecisionRecord* out) override;
    void CodedAsSkip(int32_t slot, int32_t mbAddr) override { inner_->CodedAsSkip(slot, mbAddr); }

private:
    static constexpr int32_t kSlots = 16;
    rvcIMbDecision* inner_ = nullptr;
    const rvcScMbResult* copies_ = nullptr;
    std::array<const rvcCMbEncoder*, kSlots> encoders_{};
};

}  // namespace ns_avc
