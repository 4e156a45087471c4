// The transcoder's macroblock decision: a macroblock that shows the decoded
// picture follows the decoded macroblock (its kind, intra modes, vectors)
// through the mode decision's guided level, without a search; every other
// macroblock (margins, overlays, changed references, decoded motion that
// cannot be reused) is decided by the searching level.
//
// Threads: as rvcCModeDecisionSet (one slot per slice job); the hints and
// the follow flags are written by the caller's thread between pictures.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "codec/avc/decoder/trc_vid_helper.h"
#include "codec/enc_core/mode_decision.h"

namespace ns_avc {

class rvcCTrcDecision : public rvcIMbDecision {
public:
    static constexpr int32_t kSearchLevel = 2;

    explicit rvcCTrcDecision(uint32_t cpuFlags);
    ns_util::rvcResult Configure();

    // Per picture: the hints by output macroblock and whether each is followed.
    std::vector<rvcMbHint>& hints() { return hints_; }
    std::vector<uint8_t>& follow() { return follow_; }
    // Per picture: the QP of each output macroblock the decision does not
    // code flat (-1: the slice QP).
    std::vector<int8_t>& qps() { return qps_; }
    // Nothing followed (update pictures, blank pictures), every QP the slice's.
    void FollowNothing(size_t mbs) {
        follow_.assign(mbs, 0);
        qps_.assign(mbs, -1);
    }
    // Per picture: the output grid and which macroblocks are margin now and
    // were margin in the last output. Margin macroblocks are coded flat
    // without a search: a copy of the last output where they were margin
    // before, else a prediction from a margin neighbour of the slice, else
    // their black samples as they stand (I_PCM), so they stay exactly black.
    // They keep the QP of the macroblock before them in the slice (no QP
    // difference is coded).
    void SetMargins(int32_t widthMbs, std::vector<uint8_t> now, std::vector<uint8_t> before) {
        widthMbs_ = widthMbs;
        marginNow_ = std::move(now);
        marginBefore_ = std::move(before);
    }
    // Per picture: reference 0 is weighted (the decoded picture's explicit
    // weights), so a copy of it would not be the last output's black: margin
    // macroblocks are then predicted within the picture like new ones.
    void SetWeightedReference(bool weighted) { weightedRef_ = weighted; }
    int32_t followedCount() const;

    ns_util::rvcResult Decide(int32_t mbAddr, int32_t sliceType, rvcMbDecisionRecord* out) override;
    ns_util::rvcResult BeginSlice(const rvcMbDecisionSlice& slice) override;
    ns_util::rvcResult DecideInSlice(int32_t slot, int32_t mbAddr, int32_t sliceType,
                                     rvcMbDecisionRecord* out) override;
    // To the decision that searches or follows the macroblock (as DecideInSlice chose).
    void CodedAsSkip(int32_t slot, int32_t mbAddr) override;

private:
    bool Flat(int32_t slot, int32_t mbAddr, int32_t sliceType, rvcMbDecisionRecord* out) const;

    std::unique_ptr<rvcCModeDecisionSet> guided_, search_;
    int32_t widthMbs_ = 0;
    std::vector<uint8_t> marginNow_, marginBefore_;
    bool weightedRef_ = false;
    int32_t sliceFirst_[rvcCModeDecisionSet::kSlots] = {};
    const rvcEncMbState* sliceStates_[rvcCModeDecisionSet::kSlots] = {};
    std::vector<rvcMbHint> hints_;
    std::vector<uint8_t> follow_;
    std::vector<int8_t> qps_;
};

// QPs of the output macroblocks: text macroblocks and exact copies 18,
// macroblocks composed from overlays 24.
inline constexpr int32_t kTrcExactQp = 18;
inline constexpr int32_t kTrcComposedQp = 24;

// The QP of an output macroblock that shows decoded macroblock e: the
// decoded QP, except 18 for a text macroblock, for a macroblock the decoder
// marked an exact copy (exact) in an intra output picture, and for a decoded
// QP of 0 (an exact copy the decoder's deblocking left alone).
int32_t rvcTrcDecodedQp(const rvcTrcHintEntry& e, bool intraPicture, bool exact);

// The hint of a decoded macroblock.
rvcMbHint rvcTrcHintOf(const rvcTrcHintEntry& e);

// Whether a decoded inter macroblock's motion may be reused in the output:
// reference index 0 everywhere, and every 8x8 block's reference area (with
// the 3 samples the interpolation reads around it) inside macroblocks whose
// word in the previous output's composition map is below 2 (margin or
// decoded picture). (col, row) is the output macroblock; map is W x H.
bool rvcTrcMotionReusable(const rvcTrcHintEntry& e, int32_t col, int32_t row, const std::vector<uint32_t>& prevMap,
                          int32_t W, int32_t H, int32_t searchRange);

}  // namespace ns_avc
