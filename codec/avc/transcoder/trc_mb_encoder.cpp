/*
 * Prepares the coding decision of each output macroblock, either from a decoded macroblock's hint
 * or as a margin. After SetSlice, each macroblock needs SetComposition first, then one of the hint
 * calls, then DecideMb; margins go through TrcEncodeMb instead. The hint calls write ctx_, which
 * the mode decision reads through a pointer, so whatever they leave there steers the next
 * decision.
 */
#include "codec/avc/transcoder/trc_mb_encoder.h"

#include <algorithm>
#include <new>

namespace ns_avc {

std::unique_ptr<rvcCTrcScMbEncoder> rvcCTrcScMbEncoder::CreateTrcMbEncoder(uint32_t cpuFlags, int32_t widthMbs,
                                                                           int32_t heightMbs, rvcEncMbState* states,
                                                                           ns_util::rvcResult* result) {
    ns_util::rvcResult r = 0;
    std::unique_ptr<rvcCTrcScMbEncoder> mb(new (std::nothrow) rvcCTrcScMbEncoder());
    if (!mb) r = md_error::kCreateFailed;
    if (r == 0) r = mb->Init(widthMbs, heightMbs, states);
    if (r == 0) {
        // The decision keeps the address of ctx_, so the encoder must stay at this heap address;
        // returning the unique_ptr moves only the pointer.
        mb->decision_.reset(new (std::nothrow) rvcCTrcScModeDecision(cpuFlags, &mb->ctx_));
        if (!mb->decision_) r = md_error::kCreateFailed;
    }
    if (r == 0) r = mb->decision_->Open();
    if (r == 0) {
        // The decision follows the decoded macroblocks (level 1) and
        // decides the others with the level-4 routines and the cheapest search.
        rvcModeDecisionConfig cfg;
        cfg.decisionLevel = 1;
        cfg.motionLevel = 1;
        cfg.cabac = 1;
        // NeedsRedecision turns this range into quarter samples, 4 * 64 = 256, so a decoded vector
        // component of 260 is not followed.
        cfg.searchRange = kSearchRange;
        r = mb->decision_->SetConfig(&cfg, 26);
    }
    // The result is written on success too, as 0; on failure the partly built encoder is destroyed
    // on return.
    if (result != nullptr) *result = r;
    if (r != 0) return nullptr;
    return mb;
}

ns_util::rvcResult rvcCTrcScMbEncoder::SetSlice(const rvcMbDecisionSlice& slice, uint32_t refZeroOnly,
                                                uint32_t motionReuse) {
    // Only the exact value 1 turns this switch on, whereas any nonzero motionReuse counts.
    refZeroOnly_ = refZeroOnly == 1 ? 1 : 0;
    motionReuse_ = motionReuse != 0 ? 1 : 0;
    return decision_->BeginSlice(slice);
}

void rvcCTrcScMbEncoder::SetComposition(const uint32_t* word, const uint32_t* refWord, int32_t widthMbs,
                                        int32_t heightPx) {
    // The pointers are kept, not the words. NeedsRedecision steps from them to neighbouring
    // macroblocks, so they must point into whole maps that stay valid until the macroblock is
    // decided.
    ctx_.compositionWord = word;
    ctx_.prevCompositionWord = refWord;
    ctx_.widthMbs = widthMbs;
    ctx_.heightPx = heightPx;
}

ns_util::rvcResult rvcCTrcScMbEncoder::TrcLoadMbHint(const rvcTrcHintEntry* decoded, size_t count, int32_t n,
                                                     int32_t kindHint, int32_t intraQpFlag, int32_t sliceType) {
    if (decoded == nullptr || n < 0 || static_cast<size_t>(n) >= count) return trc_error::kNullHintArrays;
    // The low four bits of a composition word hold its kind; the other bits are masked off before
    // the comparison.
    if (ctx_.compositionWord == nullptr || (*ctx_.compositionWord & 15) != 1) {
        // Not the decoded picture's samples here: nothing to follow.
        TrcClearHint(kTrcComposedQp);
        return 0;
    }
    const rvcTrcHintEntry& e = decoded[n];
    for (int32_t b = 0; b < 16; ++b) {
        // Negative modes become 2, DC prediction, which needs no particular neighbour.
        ctx_.intraModes[b] = static_cast<uint8_t>(e.intraModes[b] < 0 ? 2 : e.intraModes[b]);
        ctx_.mvs[b][0] = e.mvs[b][0];
        ctx_.mvs[b][1] = e.mvs[b][1];
    }
    bool otherRef = false;
    for (int32_t q = 0; q < 4; ++q) {
        ctx_.refIdx[q] = static_cast<int8_t>(std::clamp<int32_t>(e.refIdx[q], -1, 31));
        // This tests the index before clamping; -1 and 0 both leave the macroblock followable.
        otherRef = otherRef || e.refIdx[q] > 0;
    }
    ctx_.i16PredMode = e.i16Mode;
    ctx_.chromaPredMode = e.chromaMode;
    ctx_.mbType = static_cast<uint8_t>(kindHint);
    std::fill(std::begin(ctx_.subMbTypes), std::end(ctx_.subMbTypes), uint8_t{0});
    ctx_.redecide = 0;
    ctx_.hintUsable = 1;
    // Any 8x8 block on another reference than 0 cannot be followed: the
    // output predicts from one reference.
    if (motionReuse_ == 0 || (refZeroOnly_ != 0 && otherRef)) {
        // Both guided routines check hintUsable before following, so clearing it sends the
        // macroblock to a full decision.
        ctx_.hintUsable = 0;
        std::fill(std::begin(ctx_.refIdx), std::end(ctx_.refIdx), int8_t{0});
    }
    int32_t q = ctx_.mbType == mdkind::kText ? kTrcExactQp : ctx_.redecide != 0 ? kTrcComposedQp : int32_t{e.qp};
    if (sliceType == 2 && intraQpFlag != 0) {
        q = kTrcExactQp;
    } else if (q == 0) {
        q = kTrcExactQp;
        if (ctx_.mbType == mdkind::kP16x16) ctx_.mbType = mdkind::kSkip;
    }
    ctx_.qp = std::min(q, 51);
    ctx_.chromaQp = rvcChromaQp(ctx_.qp);
    return 0;
}

void rvcCTrcScMbEncoder::TrcClearHint(int32_t qp) {
    // The reset would also wipe what SetComposition stored for this macroblock, so those four
    // fields are carried across it.
    const rvcTrcMbContext kept = ctx_;
    ctx_ = rvcTrcMbContext{};
    ctx_.compositionWord = kept.compositionWord;
    ctx_.prevCompositionWord = kept.prevCompositionWord;
    ctx_.widthMbs = kept.widthMbs;
    ctx_.heightPx = kept.heightPx;
    ctx_.qp = std::clamp(qp, 0, 51);
    ctx_.chromaQp = rvcChromaQp(ctx_.qp);
}

void rvcCTrcScMbEncoder::TrcRepeatHint(int32_t qp) {
    // Clearing comes first because it resets the whole context, including the fields set below.
    TrcClearHint(qp);
    ctx_.mbType = mdkind::kSkip;
    ctx_.redecide = 0;
    ctx_.hintUsable = 1;
}

ns_util::rvcResult rvcCTrcScMbEncoder::DecideMb(int32_t mbAddr, int32_t sliceType, rvcMbDecisionRecord* out) {
    // The QP the hint call chose must be forced before the decision runs, so a hint call has to
    // precede this one.
    decision_->ForceQp(ctx_.qp);
    return decision_->DecideMb(mbAddr, sliceType, out);
}

void rvcCTrcScMbEncoder::TrcEncodeIntraSliceMb(int32_t mbAddr, const uint32_t* map, rvcMbDecisionRecord* out) const {
    // EncodeFlatMb reads map at mbAddr - 1 and one row up, so map is the start of the whole map,
    // unlike the word given to SetComposition. The last QP survives only when a neighbouring
    // margin is repeated; fresh black takes 10, or 34 without an available neighbour.
    decision_->EncodeFlatMb(mbAddr, map, last_qp(), out);
}

void rvcCTrcScMbEncoder::TrcEncodeMb(int32_t mbAddr, int32_t sliceType, const uint32_t* map, bool copyAllowed,
                                     rvcMbDecisionRecord* out) const {
    const MarginRoutine routine = sliceType == 2 ? trcIntraSliceRoutine_ : trcInterSliceRoutine_;
    (this->*routine)(mbAddr, map, copyAllowed, out);
}

void rvcCTrcScMbEncoder::TrcEncodeInterSliceMb(int32_t mbAddr, const uint32_t* map, bool copyAllowed,
                                               rvcMbDecisionRecord* out) const {
    // Kind 0 in the low four bits marks a margin, the only content of reference 0 that may be
    // copied here.
    if (!copyAllowed || ctx_.prevCompositionWord == nullptr || (*ctx_.prevCompositionWord & 15) != 0) {
        // Reference 0 showed something else here (or is weighted): flat.
        TrcEncodeIntraSliceMb(mbAddr, map, out);
        return;
    }
    // A copy of reference 0's black: the encoder codes it as P_Skip where
    // the skip prediction is the zero vector.
    *out = rvcMbDecisionRecord{};
    out->kind = rvcMbChoice::Inter;
    out->noResidual = 1;
    // Carrying the previous QP on leaves no QP difference to code, which P_Skip could not signal.
    out->qp = static_cast<int8_t>(std::clamp(last_qp(), 0, 51));
}

}  // namespace ns_avc
