// The transcoder's macroblock encoder: the plain macroblock encoder with
// the transcoder's mode decision (one per encoder), the loading of a
// decoded macroblock as the hint of the output macroblock that shows it
// (TrcLoadMbHint, with the transcoder's QP rules) and two margin routines,
// for I and for P slices, that decide a margin macroblock without a search.
// Every macroblock is coded by the plain encoder's routines (EncodeMb) from
// the record its routine leaves.
//
// Threads: one object per slice job slot, used by the thread that codes
// that slot's slice.
#pragma once

#include <cstdint>
#include <memory>

#include "codec/avc/decoder/trc_vid_helper.h"
#include "codec/avc/transcoder/trc_mode_decision.h"
#include "codec/enc_core/enc_mb_encoder.h"

namespace ns_avc {

namespace trc_error {
// TrcLoadMbHint without decoded arrays, or an address outside them (an
// invalid argument).
inline constexpr ns_util::rvcResult kNullHintArrays = static_cast<ns_util::rvcResult>(0xfe13ffc0u);
}  // namespace trc_error

// QPs of the transcoder's macroblocks: text, exact copies and decoded QPs
// of 0 at 18, macroblocks decided afresh 24.
inline constexpr int32_t kTrcExactQp = 18;
inline constexpr int32_t kTrcComposedQp = 24;

class rvcCTrcScMbEncoder : public rvcCMbEncoder {
public:
    // The decision searches at most this many whole samples; decoded
    // vectors beyond it are decided afresh.
    static constexpr int32_t kSearchRange = 64;

    // Builds the encoder (Init run) and its opened decision; null with
    // *result set when either fails.
    static std::unique_ptr<rvcCTrcScMbEncoder> CreateTrcMbEncoder(uint32_t cpuFlags, int32_t widthMbs,
                                                                  int32_t heightMbs, rvcEncMbState* states,
                                                                  ns_util::rvcResult* result);

    // A slice starts: the decision's view of it, and the switches.
    // refZeroOnly 1: a decoded macroblock that predicts from any reference
    // index but 0 is not followed (the output has one reference).
    // motionReuse 1: the decoded decisions may be followed.
    ns_util::rvcResult SetSlice(const rvcMbDecisionSlice& slice, uint32_t refZeroOnly, uint32_t motionReuse);

    // The macroblock's words in the current composition map and in
    // reference 0's (null: none), the maps' row length and the picture's
    // height in samples. Set before each macroblock.
    void SetComposition(const uint32_t* word, const uint32_t* refWord, int32_t widthMbs, int32_t heightPx);

    // Loads decoded macroblock n of `decoded` (count entries) as the hint
    // of the current macroblock with the kind kindHint, and sets its QP:
    // 18 for text, 24 when it is decided afresh, else the decoded QP; in an
    // I slice 18 with intraQpFlag (the decoder found it an exact copy); a
    // decoded QP of 0 becomes 18 and then makes a P_L0_16x16 hint a P_Skip.
    // The decoded decision is followed only where the macroblock shows the
    // decoded picture (composition kind 1) and motion may be reused. Null
    // arrays or n outside them fail before anything changes.
    ns_util::rvcResult TrcLoadMbHint(const rvcTrcHintEntry* decoded, size_t count, int32_t n, int32_t kindHint,
                                     int32_t intraQpFlag, int32_t sliceType);
    // No decoded macroblock: the current one is decided afresh at qp.
    void TrcClearHint(int32_t qp);
    // The hint of a macroblock that repeats reference 0 in place (zero
    // vector, P_Skip) at qp.
    void TrcRepeatHint(int32_t qp);

    // The decision of a hinted or cleared macroblock (the transcoder's
    // decision at level 1, at the context's QP).
    ns_util::rvcResult DecideMb(int32_t mbAddr, int32_t sliceType, rvcMbDecisionRecord* out);
    // The margin routines. I slices: EncodeFlatMb (a repeat of the margin
    // above or to the left, else black). P slices: where reference 0 showed
    // a margin too (and predicts unweighted, copyAllowed), a copy of it
    // (P_Skip, or P_L0_16x16 at the zero vector without residual when the
    // skip prediction is not zero); else as in I slices. map: the current
    // composition map. Both keep the QP before the macroblock.
    void TrcEncodeIntraSliceMb(int32_t mbAddr, const uint32_t* map, rvcMbDecisionRecord* out) const;
    void TrcEncodeInterSliceMb(int32_t mbAddr, const uint32_t* map, bool copyAllowed, rvcMbDecisionRecord* out) const;
    // A margin macroblock: the I-slice routine in I slices (sliceType 2),
    // else the P-slice one, through the routine selectors below. The core
    // starts and finishes the macroblock around the record this leaves.
    void TrcEncodeMb(int32_t mbAddr, int32_t sliceType, const uint32_t* map, bool copyAllowed,
                     rvcMbDecisionRecord* out) const;
    // The margin routine of each slice kind (the I-slice one ignores
    // copyAllowed), set at construction to TrcEncodeInterSliceMb and
    // TrcEncodeIntraSliceMb.
    using MarginRoutine = void (rvcCTrcScMbEncoder::*)(int32_t mbAddr, const uint32_t* map, bool copyAllowed,
                                                       rvcMbDecisionRecord* out) const;
    MarginRoutine trcInterSliceRoutine() const { return trcInterSliceRoutine_; }
    MarginRoutine trcIntraSliceRoutine() const { return trcIntraSliceRoutine_; }

    const rvcTrcMbContext& context() const { return ctx_; }
    uint32_t refZeroOnly() const { return refZeroOnly_; }
    uint32_t motionReuse() const { return motionReuse_; }
    // Whether the last decided macroblock followed its decoded decision.
    bool followed() const { return decision_ && decision_->followed(); }
    rvcCTrcScModeDecision* decision() { return decision_.get(); }

private:
    rvcCTrcScMbEncoder() = default;
    // TrcEncodeIntraSliceMb in the selectors' form.
    void IntraSliceMargin(int32_t mbAddr, const uint32_t* map, bool, rvcMbDecisionRecord* out) const {
        TrcEncodeIntraSliceMb(mbAddr, map, out);
    }

    MarginRoutine trcInterSliceRoutine_ = &rvcCTrcScMbEncoder::TrcEncodeInterSliceMb;
    MarginRoutine trcIntraSliceRoutine_ = &rvcCTrcScMbEncoder::IntraSliceMargin;
    rvcTrcMbContext ctx_;
    std::unique_ptr<rvcCTrcScModeDecision> decision_;
    uint32_t refZeroOnly_ = 1;
    uint32_t motionReuse_ = 0;
};

}  // namespace ns_avc
