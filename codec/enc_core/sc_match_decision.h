// The screen-content core's repeats in P pictures: a macroblock that the
// scene analysis found unchanged in one of the picture's references (the
// picture's match map, and the reference-index map saying which) is coded as
// that reference's macroblock at the zero vector without residual, one found
// moved (match map value 2) at its displacement (the motion map: dx in the
// low 16 bits, dy in the high 16 bits, whole samples) without residual;
// every other macroblock, and every I slice, is the wrapped decision's.
//
// Threads: DecideInSlice comes from the slices' threads and only reads the
// maps; Bind on the core's thread between pictures.
#pragma once

#include <cstdint>

#include "codec/enc_core/enc_mb_decision.h"

namespace ns_avc {

class rvcCScMatchDecision : public rvcIMbDecision {
public:
    // matchMap and refIndexMap: one byte per macroblock (null: no repeats);
    // motionMap one word per macroblock (null: no moved macroblocks).
    void Bind(rvcIMbDecision* inner, const uint8_t* matchMap, const uint8_t* refIndexMap, int32_t refCount,
              const int32_t* motionMap = nullptr) {
        inner_ = inner;
        match_ = matchMap;
        refIndex_ = refIndexMap;
        refCount_ = refCount;
        motion_ = motionMap;
    }
    ns_util::rvcResult Decide(int32_t mbAddr, int32_t sliceType, rvcMbDecisionRecord* out) override {
        return inner_->Decide(mbAddr, sliceType, out);
    }
    ns_util::rvcResult BeginSlice(const rvcMbDecisionSlice& slice) override { return inner_->BeginSlice(slice); }
    ns_util::rvcResult DecideInSlice(int32_t slot, int32_t mbAddr, int32_t sliceType,
                                     rvcMbDecisionRecord* out) override;
    void CodedAsSkip(int32_t slot, int32_t mbAddr) override { inner_->CodedAsSkip(slot, mbAddr); }

private:
    rvcIMbDecision* inner_ = nullptr;
    const uint8_t* match_ = nullptr;
    const uint8_t* refIndex_ = nullptr;
    const int32_t* motion_ = nullptr;
    int32_t refCount_ = 0;
};

}  // namespace ns_avc
